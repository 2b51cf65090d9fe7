#include "roster/takeover.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/db/save.hpp"
#include "core/entity/frame.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"

namespace roster {

namespace db = core::db;
using kernel::Result;

namespace {

const db::ColumnTable<org::Base>& BaseColumns() {
  static const db::ColumnTable<org::Base> t = core::entity::ColumnsOf(org::BaseEntity());
  return t;
}

// The rows of t whose column holds one of the ids, in the order given (from
// code); none without a statement for no ids.
template <class R>
Result<std::vector<R>> ReadWhereIn(const kernel::Context& ctx, db::Executor& x, const db::ColumnTable<R>& t,
                                   std::string_view column, const std::vector<Id>& ids, std::string_view order = {}) {
  std::vector<R> out;
  if (ids.empty()) return out;
  std::string sql = "SELECT " + t.SelectList() + " FROM " + db::QuoteIdent(t.Table()) + " WHERE " +
                    db::QuoteIdent(column) + " IN (?)";
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  auto rows = x.Query(ctx, sql, {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(t.Decode(r));
  return out;
}

// The records of t with the ids, by id.
template <class R>
Result<std::unordered_map<Id, R>> ReadByID(const kernel::Context& ctx, db::Executor& x, const db::ColumnTable<R>& t,
                                           const std::vector<Id>& ids) {
  auto rows = ReadWhereIn(ctx, x, t, "id", ids);
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<Id, R> out;
  for (auto& r : *rows) {
    const Id id = r.id;
    out.emplace(id, std::move(r));
  }
  return out;
}

// The distinct non-empty values of member over the records.
template <class R, class M>
std::vector<Id> IdsOf(const std::vector<R>& records, M member) {
  std::vector<Id> out;
  for (const auto& r : records) {
    const Id& id = r.*member;
    if (!id.Empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// The reserve aircraft with the ids, each with its helicopter and its flight
// inspection, by id; nothing filtered on deleted_at.
Result<std::unordered_map<Id, inspections::ReserveAc>> ReadReserves(const kernel::Context& ctx, db::Executor& x,
                                                                     const std::vector<Id>& ids) {
  auto reserves = ReadByID(ctx, x, inspections::ReserveAcColumns(), ids);
  if (!reserves) return reserves;
  std::vector<inspections::ReserveAc> all;
  for (const auto& [id, ra] : *reserves) all.push_back(ra);
  auto aircraft = ReadByID(ctx, x, fleet::HelicopterColumns(), IdsOf(all, &inspections::ReserveAc::aircraft_id));
  if (!aircraft) return std::unexpected(aircraft.error());
  auto checks =
      ReadByID(ctx, x, inspections::FlightInspectionColumns(), IdsOf(all, &inspections::ReserveAc::inspection_id));
  if (!checks) return std::unexpected(checks.error());
  for (auto& [id, ra] : *reserves) {
    if (auto a = aircraft->find(ra.aircraft_id); a != aircraft->end()) ra.aircraft = a->second;
    if (auto c = checks->find(ra.inspection_id); c != checks->end()) ra.inspection = c->second;
  }
  return reserves;
}

// Fills the relations of the headers: one statement per relation.
Result<void> LoadRelations(const kernel::Context& ctx, db::Executor& x, std::vector<TakeoverAc>& acs) {
  if (acs.empty()) return {};
  auto bases = ReadByID(ctx, x, BaseColumns(), IdsOf(acs, &TakeoverAc::base_id));
  if (!bases) return std::unexpected(bases.error());
  auto reserves = ReadReserves(ctx, x, IdsOf(acs, &TakeoverAc::reserve_ac_id));
  if (!reserves) return std::unexpected(reserves.error());
  const auto ids = IdsOf(acs, &TakeoverAc::id);
  auto crews = ReadWhereIn(ctx, x, TakeoverRosterCrewColumns(), "takeover_id", ids, "`created_at`, `id`");
  if (!crews) return std::unexpected(crews.error());
  auto people = ReadWhereIn(ctx, x, TakeoverOtherPersonColumns(), "takeover_id", ids, "`created_at`, `id`");
  if (!people) return std::unexpected(people.error());
  std::unordered_map<Id, TakeoverAc*> byID;
  for (auto& ac : acs) {
    byID[ac.id] = &ac;
    if (auto b = bases->find(ac.base_id); b != bases->end()) ac.base = b->second;
    if (auto r = reserves->find(ac.reserve_ac_id); r != reserves->end()) ac.reserve_ac = r->second;
  }
  for (auto& c : *crews) byID[c.takeover_id]->roster_crews.push_back(std::move(c));
  for (auto& p : *people) byID[p.takeover_id]->other_people.push_back(std::move(p));
  return {};
}

}  // namespace

Result<void> TakeoverRepository::Create(const kernel::Context& ctx, TakeoverAc& ac) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::InsertRecord(ctx, db::DB(ctx, *pool_), TakeoverAcColumns(), ac);
}

Result<void> TakeoverRepository::Delete(const kernel::Context& ctx, const Id& id, const Id& actor) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto done = db::SoftDeleteByID(ctx, db::DB(ctx, *pool_), "takeover_acs", id, actor);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::optional<TakeoverAc>> TakeoverRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  auto found =
      inspections::FindOne(ctx, x, TakeoverAcColumns(), "`id` = ? AND `deleted_at` IS NULL ORDER BY `id`", {id});
  if (!found || !*found) return found;
  std::vector<TakeoverAc> one{std::move(**found)};
  if (auto loaded = LoadRelations(ctx, x, one); !loaded) return std::unexpected(loaded.error());
  return std::optional<TakeoverAc>(std::move(one.front()));
}

Result<takeover::Page> TakeoverRepository::List(const kernel::Context& ctx, std::int64_t limit, std::int64_t offset) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  auto page = inspections::ReadPage(ctx, x, TakeoverAcColumns(), " WHERE `deleted_at` IS NULL", {},
                                    "`created_at` DESC", limit, offset);
  if (!page) return page;
  if (auto loaded = LoadRelations(ctx, x, page->rows); !loaded) return std::unexpected(loaded.error());
  return page;
}

Result<void> TakeoverRepository::Update(const kernel::Context& ctx, TakeoverAc& ac) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::SaveByID(ctx, db::DB(ctx, *pool_), TakeoverAcColumns(), ac);
}

}  // namespace roster
