#include "flights/takeover_view.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/entity/frame.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"

namespace flights {

namespace db = core::db;

const db::ColumnTable<Takeover>& TakeoverViewColumns() {
  using T = Takeover;
  static const db::ColumnTable<T> t(
      "takeover_acs", db::Fields<T>({db::Field(db::Id("id"), &T::id), db::Field(db::Id("base_id"), &T::base_id),
                                     db::Field(db::Id("reserve_ac_id"), &T::reserve_ac_id)},
                                    db::AuditFieldsOf<T>(), db::SoftDeleteFieldsOf<T>(false)));
  return t;
}

const db::ColumnTable<TakeoverReserveAc>& TakeoverReserveAcViewColumns() {
  using R = TakeoverReserveAc;
  static const db::ColumnTable<R> t(
      "reserve_acs",
      db::Fields<R>(
          {db::Field(db::Id("id"), &R::id), db::Field(db::Text("status", 20), &R::status),
           db::Field(db::Id("base_id"), &R::base_id), db::Field(db::Id("helicopter_id"), &R::aircraft_id),
           db::Field(db::Id("inspection_id"), &R::inspection_id), db::Field(db::Sql("notes", "text"), &R::notes)},
          db::AuditFieldsOf<R>(), db::SoftDeleteFieldsOf<R>(false)));
  return t;
}

const db::ColumnTable<TakeoverInspection>& TakeoverInspectionViewColumns() {
  using I = TakeoverInspection;
  static const db::ColumnTable<I> t(
      "flight_inspections",
      db::Fields<I>({db::Field(db::Id("id"), &I::id), db::Field(db::Date("inspection_date"), &I::inspection_date),
                     db::Field(db::Text("status", 20), &I::status)},
                    db::AuditFieldsOf<I>()));
  return t;
}

const db::ColumnTable<TakeoverCrew>& TakeoverCrewViewColumns() {
  using C = TakeoverCrew;
  const auto flag = [](std::string name) { return db::Sql(std::move(name), "tinyint(1)"); };
  static const db::ColumnTable<C> t(
      "takeover_roster_crews",
      db::Fields<C>(
          {db::Field(db::Id("id"), &C::id), db::Field(db::Id("takeover_id"), &C::takeover_id),
           db::Field(db::Timestamp("confirm_at"), &C::confirm_at), db::Field(db::Text("role_code", 64), &C::role_code),
           db::Field(db::Text("crew_type", 32), &C::crew_type), db::Field(db::Id("user_id"), &C::user_id),
           db::Field(db::Text("name_label", 191), &C::name_label),
           db::Field(db::Text("mobile_phone", 64), &C::mobile_phone), db::Field(db::Text("email", 191), &C::email),
           db::Field(db::Date("date_start"), &C::date_start), db::Field(db::Date("date_end"), &C::date_end),
           db::Field(db::Time("shift_start"), &C::shift_start), db::Field(db::Time("shift_end"), &C::shift_end),
           db::Field(flag("flight_instructor"), &C::flight_instructor),
           db::Field(flag("line_checker"), &C::line_checker), db::Field(flag("supervisor"), &C::supervisor),
           db::Field(flag("examiner"), &C::examiner), db::Field(flag("co_pilot"), &C::co_pilot)},
          db::AuditFieldsOf<C>(), db::SoftDeleteFieldsOf<C>(false)));
  return t;
}

const db::ColumnTable<TakeoverPerson>& TakeoverPersonViewColumns() {
  using P = TakeoverPerson;
  static const db::ColumnTable<P> t(
      "takeover_other_people",
      db::Fields<P>(
          {db::Field(db::Id("id"), &P::id), db::Field(db::Id("takeover_id"), &P::takeover_id),
           db::Field(db::Text("name", 191), &P::name), db::Field(db::Text("mobile_phone", 64), &P::mobile_phone),
           db::Field(db::Text("email", 191), &P::email)},
          db::AuditFieldsOf<P>(), db::SoftDeleteFieldsOf<P>(false)));
  return t;
}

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

// The rows of t whose column holds one of keys: one statement, none for no
// keys.
template <class R>
kernel::Result<std::vector<R>> ReadByKeys(const kernel::Context& ctx, db::Executor& x, const db::ColumnTable<R>& t,
                                          std::string_view column, const std::vector<Id>& keys) {
  std::vector<R> out;
  if (keys.empty()) return out;
  auto rows = x.Query(ctx,
                      "SELECT " + t.SelectList() + " FROM " + db::QuoteIdent(t.Table()) + " WHERE " +
                          db::QuoteIdent(column) + " IN (?)",
                      {db::In(keys)});
  if (!rows) return std::unexpected(rows.error());
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(t.Decode(r));
  return out;
}

// The rows by their id.
template <class R>
kernel::Result<std::map<Id, R>> ReadByID(const kernel::Context& ctx, db::Executor& x, const db::ColumnTable<R>& t,
                                         const std::vector<Id>& ids) {
  auto rows = ReadByKeys(ctx, x, t, "id", ids);
  if (!rows) return std::unexpected(rows.error());
  std::map<Id, R> out;
  for (auto& r : *rows) {
    Id id = r.id;
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}

template <class R>
std::optional<R> Find(const std::map<Id, R>& rows, const Id& id) {
  if (id.Empty()) return std::nullopt;
  auto it = rows.find(id);
  if (it == rows.end()) return std::nullopt;
  return it->second;
}

// The reserve aircraft with their helicopters and flight inspections.
kernel::Result<std::map<Id, TakeoverReserveAc>> ReadReserveAcs(const kernel::Context& ctx, db::Executor& x,
                                                               const std::vector<Id>& ids) {
  auto reserve = ReadByID(ctx, x, TakeoverReserveAcViewColumns(), ids);
  if (!reserve) return reserve;
  std::vector<const TakeoverReserveAc*> all;
  for (const auto& [id, ra] : *reserve) all.push_back(&ra);
  auto aircraft = ReadByID(ctx, x, fleet::HelicopterColumns(),
                           KeysOf(all, [](const auto* ra) -> const Id& { return ra->aircraft_id; }));
  if (!aircraft) return std::unexpected(aircraft.error());
  auto inspections = ReadByID(ctx, x, TakeoverInspectionViewColumns(),
                              KeysOf(all, [](const auto* ra) -> const Id& { return ra->inspection_id; }));
  if (!inspections) return std::unexpected(inspections.error());
  for (auto& [id, ra] : *reserve) {
    ra.aircraft = {true, Find(*aircraft, ra.aircraft_id)};
    ra.inspection = {true, Find(*inspections, ra.inspection_id)};
  }
  return reserve;
}

// The rows of t by takeover_id, grouped by it.
template <class R>
kernel::Result<std::map<Id, std::vector<R>>> ReadByTakeover(const kernel::Context& ctx, db::Executor& x,
                                                            const db::ColumnTable<R>& t, const std::vector<Id>& ids) {
  auto rows = ReadByKeys(ctx, x, t, "takeover_id", ids);
  if (!rows) return std::unexpected(rows.error());
  std::map<Id, std::vector<R>> out;
  for (auto& r : *rows) out[r.takeover_id].push_back(std::move(r));
  return out;
}

}  // namespace

kernel::Result<void> PreloadTakeovers(const kernel::Context& ctx, db::Executor& x, std::vector<Flight>& flights,
                                      PreloadSet set) {
  const bool full = set == PreloadSet::Full;
  auto takeovers = ReadByID(ctx, x, TakeoverViewColumns(),
                            KeysOf(flights, [](const Flight& f) -> const Id& { return f.takeover_ac_id; }));
  if (!takeovers) return std::unexpected(takeovers.error());
  std::vector<const Takeover*> all;
  for (const auto& [id, t] : *takeovers) all.push_back(&t);
  const std::vector<Id> takeover_ids = KeysOf(all, [](const Takeover* t) -> const Id& { return t->id; });

  auto reserve = ReadReserveAcs(ctx, x, KeysOf(all, [](const Takeover* t) -> const Id& { return t->reserve_ac_id; }));
  if (!reserve) return std::unexpected(reserve.error());
  std::map<Id, org::Base> bases;
  std::map<Id, std::vector<TakeoverCrew>> crews;
  std::map<Id, std::vector<TakeoverPerson>> people;
  if (full) {
    auto b = ReadByID(ctx, x, BaseColumns(), KeysOf(all, [](const Takeover* t) -> const Id& { return t->base_id; }));
    if (!b) return std::unexpected(b.error());
    bases = std::move(*b);
    auto c = ReadByTakeover(ctx, x, TakeoverCrewViewColumns(), takeover_ids);
    if (!c) return std::unexpected(c.error());
    crews = std::move(*c);
    auto p = ReadByTakeover(ctx, x, TakeoverPersonViewColumns(), takeover_ids);
    if (!p) return std::unexpected(p.error());
    people = std::move(*p);
  }

  for (auto& [id, t] : *takeovers) {
    t.reserve_ac = {true, Find(*reserve, t.reserve_ac_id)};
    if (!full) continue;
    t.base = {true, Find(bases, t.base_id)};
    t.roster_crews.loaded = true;
    t.other_people.loaded = true;
    if (auto it = crews.find(id); it != crews.end()) t.roster_crews.value = it->second;
    if (auto it = people.find(id); it != people.end()) t.other_people.value = it->second;
  }
  for (auto& f : flights) f.takeover = {true, Find(*takeovers, f.takeover_ac_id)};
  return {};
}

}  // namespace flights
