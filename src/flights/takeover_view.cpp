#include "flights/takeover_view.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/entity/frame.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"

namespace flights {

namespace db = core::db;

namespace {

const db::ColumnTable<org::Base>& BaseColumns() {
  static const db::ColumnTable<org::Base> t = core::entity::ColumnsOf(org::BaseEntity());
  return t;
}

// The distinct non-empty keys.
template <class Range, class Key>
std::vector<Id> KeysOf(const Range& rows, Key key) {
  std::set<Id> seen;
  std::vector<Id> out;
  for (const auto& r : rows) {
    const Id& k = key(r);
    if (!k.Empty() && seen.insert(k).second) out.push_back(k);
  }
  return out;
}

// The rows of t whose column holds one of keys, in order (from code) when
// given: one statement, none for no keys.
template <class R>
kernel::Result<std::vector<R>> ReadByKeys(const kernel::Context& ctx, db::Executor& x, const db::ColumnTable<R>& t,
                                          std::string_view column, const std::vector<Id>& keys,
                                          std::string_view order = {}) {
  std::vector<R> out;
  if (keys.empty()) return out;
  std::string sql = "SELECT " + t.SelectList() + " FROM " + db::QuoteIdent(t.Table()) + " WHERE " +
                    db::QuoteIdent(column) + " IN (?)";
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  auto rows = x.Query(ctx, sql, {db::In(keys)});
  if (!rows) return std::unexpected(rows.error());
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(t.Decode(r));
  return out;
}

// The rows by their id.
template <class R>
std::map<Id, R> IndexByID(std::vector<R> rows) {
  std::map<Id, R> out;
  for (auto& r : rows) {
    Id id = r.id;
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}

template <class R>
kernel::Result<std::map<Id, R>> ReadByID(const kernel::Context& ctx, db::Executor& x, const db::ColumnTable<R>& t,
                                         const std::vector<Id>& ids) {
  auto rows = ReadByKeys(ctx, x, t, "id", ids);
  if (!rows) return std::unexpected(rows.error());
  return IndexByID(std::move(*rows));
}

template <class R>
std::optional<R> Find(const std::map<Id, R>& rows, const Id& id) {
  if (id.Empty()) return std::nullopt;
  auto it = rows.find(id);
  if (it == rows.end()) return std::nullopt;
  return it->second;
}

// The reserve aircraft with their helicopters and flight inspections.
kernel::Result<std::map<Id, ReserveAc>> ReadReserveAcs(const kernel::Context& ctx, db::Executor& x,
                                                       const std::vector<Id>& ids) {
  auto reserve = ReadByID(ctx, x, ReserveAcColumns(), ids);
  if (!reserve) return reserve;
  std::vector<const ReserveAc*> all;
  for (const auto& [id, ra] : *reserve) all.push_back(&ra);
  auto aircraft = ReadByID(ctx, x, fleet::HelicopterColumns(),
                           KeysOf(all, [](const auto* ra) -> const Id& { return ra->aircraft_id; }));
  if (!aircraft) return std::unexpected(aircraft.error());
  auto inspections = ReadByID(ctx, x, FlightInspectionColumns(),
                              KeysOf(all, [](const auto* ra) -> const Id& { return ra->inspection_id; }));
  if (!inspections) return std::unexpected(inspections.error());
  for (auto& [id, ra] : *reserve) {
    ra.aircraft = Find(*aircraft, ra.aircraft_id);
    ra.inspection = Find(*inspections, ra.inspection_id);
  }
  return reserve;
}

}  // namespace

kernel::Result<void> LoadTakeoverRelations(const kernel::Context& ctx, db::Executor& x,
                                           std::vector<TakeoverAc>& headers, PreloadSet set) {
  if (set == PreloadSet::Header) return {};
  const bool full = set == PreloadSet::Full;
  auto reserve =
      ReadReserveAcs(ctx, x, KeysOf(headers, [](const TakeoverAc& t) -> const Id& { return t.reserve_ac_id; }));
  if (!reserve) return std::unexpected(reserve.error());
  std::map<Id, org::Base> bases;
  std::vector<TakeoverRosterCrew> crews;
  std::vector<TakeoverOtherPerson> people;
  if (full) {
    auto b =
        ReadByID(ctx, x, BaseColumns(), KeysOf(headers, [](const TakeoverAc& t) -> const Id& { return t.base_id; }));
    if (!b) return std::unexpected(b.error());
    bases = std::move(*b);
    const auto ids = KeysOf(headers, [](const TakeoverAc& t) -> const Id& { return t.id; });
    auto c = ReadByKeys(ctx, x, TakeoverRosterCrewColumns(), "takeover_id", ids, "`created_at`, `id`");
    if (!c) return std::unexpected(c.error());
    crews = std::move(*c);
    auto p = ReadByKeys(ctx, x, TakeoverOtherPersonColumns(), "takeover_id", ids, "`created_at`, `id`");
    if (!p) return std::unexpected(p.error());
    people = std::move(*p);
  }

  std::map<Id, TakeoverAc*> by_id;
  for (auto& t : headers) {
    t.reserve_ac = Find(*reserve, t.reserve_ac_id);
    if (!full) continue;
    t.base = Find(bases, t.base_id);
    by_id[t.id] = &t;
  }
  for (auto& c : crews) {
    if (auto it = by_id.find(c.takeover_id); it != by_id.end()) it->second->roster_crews.push_back(std::move(c));
  }
  for (auto& p : people) {
    if (auto it = by_id.find(p.takeover_id); it != by_id.end()) it->second->other_people.push_back(std::move(p));
  }
  return {};
}

kernel::Result<void> PreloadTakeovers(const kernel::Context& ctx, db::Executor& x, std::vector<Flight>& flights,
                                      PreloadSet set) {
  auto headers = ReadByKeys(ctx, x, TakeoverAcColumns(), "id",
                            KeysOf(flights, [](const Flight& f) -> const Id& { return f.takeover_ac_id; }));
  if (!headers) return std::unexpected(headers.error());
  if (auto loaded = LoadTakeoverRelations(ctx, x, *headers, set); !loaded) return loaded;
  const auto takeovers = IndexByID(std::move(*headers));
  for (auto& f : flights) f.takeover = {true, Find(takeovers, f.takeover_ac_id)};
  return {};
}

}  // namespace flights
