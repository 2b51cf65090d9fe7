#include "org/bases/base_repository.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/entity/parts.hpp"
#include "core/schema/reference_guard.hpp"
#include "kernel/appctx.hpp"
#include "kernel/sortkey.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"
#include "org/bases/base_relations.hpp"

namespace org {

namespace db = core::db;
using kernel::Result;

namespace {

// The Catalog order over is_active, sortkey and base, qualified by the table.
const std::string& BaseDefaultOrder() {
  static const std::string order = [] {
    std::string out;
    for (const auto& term :
         kernel::sortkey::ActivePositiveSortClauses("bases", "is_active", "sortkey", "base", false)) {
      out += (out.empty() ? "" : ", ") + term;
    }
    return out;
  }();
  return order;
}

// What the list's search text is matched against.
const std::vector<std::string>& BaseSearchColumns() {
  static const std::vector<std::string> columns = {"`base`",  "`base_abbreviation`", "`address`",
                                                   "`email`", "`landline_number`",   "`mobile_number`"};
  return columns;
}

// Reads what the bases bring along and fills it in.
Result<void> FillBaseRelations(const kernel::Context& ctx, db::Executor& x, std::span<Base> bases,
                               BaseRelationKinds kinds) {
  auto found = LoadBaseRelations(ctx, x, bases, kinds);
  if (!found) return std::unexpected(found.error());
  ApplyBaseRelations(bases, *found, kinds);
  return {};
}

// The statement's rows decoded.
Result<std::vector<Base>> ReadBases(const kernel::Context& ctx, db::Executor& x, const std::string& sql,
                                    db::Params params) {
  auto rows = x.Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  std::vector<Base> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(BaseColumns().Decode(r));
  return out;
}

}  // namespace

Result<Id> BaseCategoryIDByType(const kernel::Context& ctx, db::Executor& db, std::string_view category_type) {
  auto key = NormalizeCategoryType(category_type);
  if (!key) return kernel::Fail(ErrInvalidBaseCategoryType());
  auto row = db.QueryOne(ctx, "SELECT `id` FROM `base_categories` WHERE `key` = ? LIMIT 1",
                         {kernel::text::ToLowerASCII(kernel::text::TrimSpace(*key))});
  if (!row) return std::unexpected(row.error());
  return row->Get<Id>(0);
}

Result<void> ReplaceBaseContactRolesTx(const kernel::Context& ctx, db::Executor& tx, const Id& base_id,
                                       std::span<const Id> responsible, std::span<const Id> chief) {
  if (base_id.Empty()) return kernel::Fail("invalid base id");
  std::vector<Id> all(responsible.begin(), responsible.end());
  all.insert(all.end(), chief.begin(), chief.end());
  for (const auto& id : all) {
    if (id.Empty()) return kernel::Fail("invalid contact id");
  }
  const auto distinct = DistinctBaseIds(all);
  if (!distinct.empty()) {
    auto count = tx.QueryOne(ctx, "SELECT COUNT(*) FROM `users` WHERE `id` IN (?)", {db::In(distinct)});
    if (!count) return std::unexpected(count.error());
    if (count->Get<std::int64_t>(0) != static_cast<std::int64_t>(distinct.size())) {
      return kernel::Fail("one or more contact ids not found");
    }
  }
  auto removed = tx.Exec(ctx, "DELETE FROM `base_contact_roles` WHERE `base_id` = ? AND `role_code` IN (?, ?)",
                         {base_id, kRoleResponsibleFlightRescuer, kRoleChiefPhysicianInCharge});
  if (!removed) return std::unexpected(removed.error());
  if (all.empty()) return {};

  const Id actor = kernel::appctx::GetUserID(ctx);
  const auto now = db::NowUTC();
  const auto& columns = BaseContactRoleColumns();
  // The rows of one save share created_at; their ids, ascending in the
  // order of the lists, keep that order on reading (new ids of one
  // millisecond are not ordered by themselves).
  std::vector<Id> row_ids(all.size());
  for (auto& id : row_ids) id = kernel::uuidv7::MustNew();
  std::sort(row_ids.begin(), row_ids.end());
  std::vector<db::Params> rows;
  rows.reserve(all.size());
  auto add = [&](std::span<const Id> ids, std::string_view code) {
    for (const auto& contact : ids) {
      rows.push_back(columns.Values({.id = row_ids[rows.size()],
                                     .base_id = base_id,
                                     .contact_id = contact,
                                     .role_code = std::string(code),
                                     .created_by = actor,
                                     .updated_by = actor,
                                     .created_at = now,
                                     .updated_at = now}));
    }
  };
  add(responsible, kRoleResponsibleFlightRescuer);
  add(chief, kRoleChiefPhysicianInCharge);
  auto inserted = db::Insert(ctx, tx, columns.Table(), columns.Names(), std::move(rows), {.timestamps = false});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

Result<void> LoadBaseContactRoles(const kernel::Context& ctx, db::Executor& db, std::span<Base> bases) {
  return FillBaseRelations(ctx, db, bases, {.photos = false});
}

// ---- BaseStore ----

std::shared_ptr<BaseRepository> NewBaseRepository(std::shared_ptr<core::db::Pool> pool) {
  return std::make_shared<BaseStore>(std::move(pool));
}

Result<void> BaseStore::CreateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto category = BaseCategoryIDByType(ctx, db::DB(ctx, *pool_), category_type);
  if (!category) return std::unexpected(category.error());
  base.base_category_id = *category;
  if (const Id actor = kernel::appctx::GetUserID(ctx); !actor.Empty()) base.created_by = base.updated_by = actor;
  const bool active = base.is_active;
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> Result<void> {
    auto& x = db::DB(tx, *pool_);
    core::schema::AssignIdIfEmpty(base.id);
    base.created_at = base.updated_at = db::NowUTC();
    base.deleted_at.reset();
    base.deleted_by = Id();
    if (base.utc.empty()) base.utc = "0";
    const auto& columns = BaseColumns();
    auto inserted = db::Insert(tx, x, columns.Table(), columns.Names(), {columns.Values(base)}, {.timestamps = false});
    if (!inserted) return std::unexpected(inserted.error());
    auto again = x.Exec(tx, "UPDATE `bases` SET `is_active` = ? WHERE `id` = ?", {active, base.id});
    if (!again) return std::unexpected(again.error());
    return ReplaceBaseContactRolesTx(tx, x, base.id, base.responsible_flight_rescuer_contact_ids,
                                     base.chief_physician_in_charge_contact_ids);
  });
}

Result<void> BaseStore::UpdateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto category = BaseCategoryIDByType(ctx, db::DB(ctx, *pool_), category_type);
  if (!category) return std::unexpected(category.error());
  base.base_category_id = *category;
  if (const Id actor = kernel::appctx::GetUserID(ctx); !actor.Empty()) base.updated_by = actor;
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> Result<void> {
    auto& x = db::DB(tx, *pool_);
    base.updated_at = db::NowUTC();
    std::vector<std::pair<std::string, db::Param>> values;
    for (const auto& f : BaseColumns().Fields()) {
      const auto& name = f.Name();
      if (name == "id" || name == "deleted_at" || name == "deleted_by") continue;
      values.emplace_back(name, f.get(base));
    }
    const std::string live = "`id` = ? AND `base_category_id` = ? AND `deleted_at` IS NULL";
    auto done = db::Update(tx, x, "bases", std::move(values), live, {base.id, *category}, false);
    if (!done) return std::unexpected(done.error());
    if (done->affected_rows == 0) {
      // Nothing changed: the row is gone, or was written with these very values.
      auto left = x.QueryOne(tx, "SELECT COUNT(*) FROM `bases` WHERE " + live, {base.id, *category});
      if (!left) return std::unexpected(left.error());
      if (left->Get<std::int64_t>(0) == 0) return kernel::Fail(db::ErrNotFound());
    }
    return ReplaceBaseContactRolesTx(tx, x, base.id, base.responsible_flight_rescuer_contact_ids,
                                     base.chief_physician_in_charge_contact_ids);
  });
}

Result<void> BaseStore::DeleteBase(const kernel::Context& ctx, const Id& id, std::string_view category_type) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  auto category = BaseCategoryIDByType(ctx, x, category_type);
  if (!category) return std::unexpected(category.error());
  if (auto ok = core::schema::EnsureNoReferenceBeforeDelete(ctx, x, "bases", id); !ok) return ok;
  const auto now = db::NowUTC();
  std::string set = "`deleted_at` = ?, `updated_at` = ?";
  db::Params params{now, now};
  if (const Id actor = kernel::appctx::GetUserID(ctx); !actor.Empty()) {
    set += ", `deleted_by` = ?, `updated_by` = ?";
    params.insert(params.end(), {actor, actor});
  }
  params.insert(params.end(), {id, *category});
  auto done =
      x.Exec(ctx, "UPDATE `bases` SET " + set + " WHERE `id` = ? AND `base_category_id` = ? AND `deleted_at` IS NULL",
             std::move(params));
  if (!done) return std::unexpected(core::schema::MapDeleteConstraintError(done.error()));
  return {};
}

Result<std::optional<Base>> BaseStore::GetBaseByID(const kernel::Context& ctx, const Id& id,
                                                   std::string_view category_type) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  auto category = BaseCategoryIDByType(ctx, x, category_type);
  if (!category) return std::unexpected(category.error());
  auto rows = ReadBases(ctx, x,
                        "SELECT " + BaseColumns().SelectList() +
                            " FROM `bases` WHERE `id` = ? AND `base_category_id` = ? AND `deleted_at` IS NULL LIMIT 1",
                        {id, *category});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Base>();
  if (auto ok = FillBaseRelations(ctx, x, *rows, {}); !ok) return std::unexpected(ok.error());
  return std::optional<Base>(std::move(rows->front()));
}

Result<BasePage> BaseStore::ListBases(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                      std::int64_t limit, std::int64_t offset, std::string_view category_type,
                                      std::optional<bool> dul) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  core::entity::Condition where;
  where.And("`deleted_at` IS NULL");
  if (!kernel::text::TrimSpace(category_type).empty()) {
    auto category = BaseCategoryIDByType(ctx, x, category_type);
    if (!category) return std::unexpected(category.error());
    where.And("`base_category_id` = ?", {*category});
  }
  core::entity::parts::AddSearch(where, BaseSearchColumns(), filter);
  if (dul) where.And("`dul` = ?", {*dul});
  db::Params params = where.params;
  auto total = x.QueryOne(ctx, "SELECT COUNT(*) FROM `bases` WHERE " + where.sql, params);
  if (!total) return std::unexpected(total.error());
  std::string sql = "SELECT " + BaseColumns().SelectList() + " FROM `bases` WHERE " + where.sql + " ORDER BY " +
                    (sort.empty() ? BaseDefaultOrder() : std::string(sort));
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(offset > 0 ? offset : 0);
  }
  auto rows = ReadBases(ctx, x, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  if (auto ok = FillBaseRelations(ctx, x, *rows, {.categories = true}); !ok) return std::unexpected(ok.error());
  return BasePage{std::move(*rows), total->Get<std::int64_t>(0)};
}

}  // namespace org
