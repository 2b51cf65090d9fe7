/*
 * Reads takeover headers and attaches their relations in batches, so the number of statements
 * depends on the preload set and not on the number of rows. PreloadTakeovers starts from flights
 * and reads the headers joined with their single relations; LoadTakeoverRelations starts from
 * headers the caller already holds and reads those relations by key. Both use LoadPeople for the
 * crew rows and other people. Joined rows are decoded by position, so a select list and the
 * offsets that read it must change together. The first failed query ends the read and its error is
 * returned.
 */
#include "flights/takeover_view.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/entity/frame.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"
#include "flights/records.hpp"

namespace flights {

namespace db = core::db;

namespace {

// Derived from the base entity's own declaration, and used for both selecting and decoding, so the
// two agree on column order.
const db::ColumnTable<org::Base>& BaseColumns() {
  static const db::ColumnTable<org::Base> t = core::entity::ColumnsOf(org::BaseEntity());
  return t;
}

// The distinct non-empty keys.
template <class Range, class Key>
std::vector<Id> KeysOf(const Range& rows, Key key) {
  // The set finds repeats while the vector keeps the order of first appearance: keys A, empty, B,
  // A give A, B.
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
  // Leaving early also avoids an empty IN list, which MySQL rejects as a syntax error.
  if (keys.empty()) return out;
  // The keys are bound as a parameter and the column name is quoted, but the order text enters the
  // statement as written. It must stay a constant from code, never a value from a request.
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
    // The id is copied out first, because moving the record moves its id as well. Should two rows
    // share an id, emplace keeps the first.
    Id id = r.id;
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}

// An id without a row is no error: it is absent from the map, and Find then gives none.
template <class R>
kernel::Result<std::map<Id, R>> ReadByID(const kernel::Context& ctx, db::Executor& x, const db::ColumnTable<R>& t,
                                         const std::vector<Id>& ids) {
  auto rows = ReadByKeys(ctx, x, t, "id", ids);
  if (!rows) return std::unexpected(rows.error());
  return IndexByID(std::move(*rows));
}

// Returns a copy, since several headers or flights may name the same row. Moving it out would
// leave the second one with an emptied record.
template <class R>
std::optional<R> Find(const std::map<Id, R>& rows, const Id& id) {
  if (id.Empty()) return std::nullopt;
  auto it = rows.find(id);
  if (it == rows.end()) return std::nullopt;
  return it->second;
}

// A reserve aircraft with its helicopter and its flight inspection, as the
// columns of one read that joins them to `ra`.
constexpr std::string_view kReserveJoins =
    " LEFT JOIN `helicopters` h ON h.`id` = ra.`helicopter_id`"
    " LEFT JOIN `flight_inspections` fi ON fi.`id` = ra.`inspection_id`";

// The order ra, h, fi is what DecodeReserve counts on, and the aliases are those of kReserveJoins.
std::string ReserveSelectList() {
  return ReserveAcColumns().SelectList("ra") + ", " + fleet::HelicopterColumns().SelectList("h") + ", " +
         FlightInspectionColumns().SelectList("fi");
}

// The number of columns ReserveSelectList adds, so that a reader can find what follows them.
std::size_t ReserveWidth() {
  return ReserveAcColumns().Fields().size() + fleet::HelicopterColumns().Fields().size() +
         FlightInspectionColumns().Fields().size();
}

// The reserve aircraft of ReserveSelectList at first in the row.
std::optional<ReserveAc> DecodeReserve(const db::Row& row, std::size_t first) {
  auto ra = DecodeJoined(ReserveAcColumns(), row, first);
  // Without a reserve aircraft there is nothing to attach to, so the other two blocks are not
  // decoded.
  if (!ra) return ra;
  const std::size_t helicopter = first + ReserveAcColumns().Fields().size();
  ra->aircraft = DecodeJoined(fleet::HelicopterColumns(), row, helicopter);
  // With first at 9 and, say, 12 reserve and 20 helicopter columns, the helicopter starts at 21
  // and the inspection at 41.
  ra->inspection =
      DecodeJoined(FlightInspectionColumns(), row, helicopter + fleet::HelicopterColumns().Fields().size());
  return ra;
}

// The reserve aircraft with their helicopters and flight inspections: one
// statement, none for no ids.
kernel::Result<std::map<Id, ReserveAc>> ReadReserveAcs(const kernel::Context& ctx, db::Executor& x,
                                                       const std::vector<Id>& ids) {
  std::map<Id, ReserveAc> out;
  if (ids.empty()) return out;
  // The left joins keep a reserve aircraft in the result even when its helicopter or inspection
  // finds no match.
  auto rows = x.Query(ctx,
                      "SELECT " + ReserveSelectList() + " FROM `reserve_acs` ra" + std::string(kReserveJoins) +
                          " WHERE ra.`id` IN (?)",
                      {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    if (auto ra = DecodeReserve(r, 0)) {
      Id id = ra->id;
      out.emplace(std::move(id), std::move(*ra));
    }
  }
  return out;
}

// The crew rows and other people of the headers, oldest first, and
// has_people from them.
kernel::Result<void> LoadPeople(const kernel::Context& ctx, db::Executor& x, std::vector<TakeoverAc>& headers) {
  const auto ids = KeysOf(headers, [](const TakeoverAc& t) -> const Id& { return t.id; });
  // The id settles ties between equal created_at values. Rows are handed out in result order
  // below, so each header's list keeps this order.
  auto crews = ReadByKeys(ctx, x, TakeoverRosterCrewColumns(), "takeover_id", ids, "`created_at`, `id`");
  if (!crews) return std::unexpected(crews.error());
  auto people = ReadByKeys(ctx, x, TakeoverOtherPersonColumns(), "takeover_id", ids, "`created_at`, `id`");
  if (!people) return std::unexpected(people.error());
  std::map<Id, TakeoverAc*> by_id;
  // These pointers lead into the caller's vector, so nothing may add or remove headers until the
  // loops are done. Ids should be distinct, as a repeated one keeps only the last header.
  for (auto& t : headers) by_id[t.id] = &t;
  for (auto& c : *crews) {
    // Rows are appended, so the lists must be empty on entry or people would show twice.
    if (auto it = by_id.find(c.takeover_id); it != by_id.end()) it->second->roster_crews.push_back(std::move(c));
  }
  for (auto& p : *people) {
    if (auto it = by_id.find(p.takeover_id); it != by_id.end()) it->second->other_people.push_back(std::move(p));
  }
  for (auto& t : headers) t.has_people = !t.roster_crews.empty() || !t.other_people.empty();
  return {};
}

// The headers of ids with the relations of set that sit beside the header
// (the reserve aircraft, and for the full set the base) in one statement;
// the short set also tells has_people there.
kernel::Result<std::vector<TakeoverAc>> ReadHeaders(const kernel::Context& ctx, db::Executor& x,
                                                    const std::vector<Id>& ids, PreloadSet set) {
  std::vector<TakeoverAc> out;
  if (ids.empty()) return out;
  const auto& headers = TakeoverAcColumns();
  std::string select = headers.SelectList("ta");
  std::string from = " FROM `takeover_acs` ta";
  if (set != PreloadSet::Header) {
    select += ", " + ReserveSelectList();
    from += " LEFT JOIN `reserve_acs` ra ON ra.`id` = ta.`reserve_ac_id`" + std::string(kReserveJoins);
  }
  if (set == PreloadSet::Full) {
    select += ", " + BaseColumns().SelectList("b");
    from += " LEFT JOIN `bases` b ON b.`id` = ta.`base_id`";
  }
  if (set == PreloadSet::Short) {
    // This value takes the position that the base columns have in the full set. The two sets never
    // meet in one statement, so after_reserve serves both.
    select +=
        ", EXISTS (SELECT 1 FROM `takeover_roster_crews` c WHERE c.`takeover_id` = ta.`id`) OR "
        "EXISTS (SELECT 1 FROM `takeover_other_people` p WHERE p.`takeover_id` = ta.`id`)";
  }
  // There is no ORDER BY, so the headers come back in no promised order; PreloadTakeovers matches
  // them by id.
  auto rows = x.Query(ctx, "SELECT " + select + from + " WHERE ta.`id` IN (?)", {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  const std::size_t reserve_at = headers.Fields().size();
  const std::size_t after_reserve = reserve_at + ReserveWidth();
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    TakeoverAc t = headers.Decode(r);
    if (set != PreloadSet::Header) t.reserve_ac = DecodeReserve(r, reserve_at);
    if (set == PreloadSet::Full) t.base = DecodeJoined(BaseColumns(), r, after_reserve);
    if (set == PreloadSet::Short) t.has_people = r.Get<std::int64_t>(after_reserve) != 0;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// If a later read fails, the headers keep the relations that earlier reads have already filled.
kernel::Result<void> LoadTakeoverRelations(const kernel::Context& ctx, db::Executor& x,
                                           std::vector<TakeoverAc>& headers, PreloadSet set) {
  if (set == PreloadSet::Header) return {};
  auto reserve =
      ReadReserveAcs(ctx, x, KeysOf(headers, [](const TakeoverAc& t) -> const Id& { return t.reserve_ac_id; }));
  if (!reserve) return std::unexpected(reserve.error());
  for (auto& t : headers) t.reserve_ac = Find(*reserve, t.reserve_ac_id);
  if (set != PreloadSet::Full) return {};
  auto bases =
      ReadByID(ctx, x, BaseColumns(), KeysOf(headers, [](const TakeoverAc& t) -> const Id& { return t.base_id; }));
  if (!bases) return std::unexpected(bases.error());
  for (auto& t : headers) t.base = Find(*bases, t.base_id);
  return LoadPeople(ctx, x, headers);
}

// The flights are touched only after every read has succeeded, so an error leaves them unchanged.
kernel::Result<void> PreloadTakeovers(const kernel::Context& ctx, db::Executor& x, std::vector<Flight>& flights,
                                      PreloadSet set) {
  auto headers =
      ReadHeaders(ctx, x, KeysOf(flights, [](const Flight& f) -> const Id& { return f.takeover_ac_id; }), set);
  if (!headers) return std::unexpected(headers.error());
  if (set == PreloadSet::Full) {
    // This must run before the headers move into the map, because Find copies them from there with
    // their lists.
    if (auto loaded = LoadPeople(ctx, x, *headers); !loaded) return loaded;
  }
  const auto takeovers = IndexByID(std::move(*headers));
  // The flag is true even for a flight with no takeover, which tells "none" apart from "not read".
  for (auto& f : flights) f.takeover = {true, Find(takeovers, f.takeover_ac_id)};
  return {};
}

}  // namespace flights
