/*
 * Stores and reads bases through the entity frame. A category type is first turned into the id of
 * its base_categories row; creates and updates store that id, and updates, deletes and reads by id
 * are limited to it, while a list may also span every category. Reads copy the related records the
 * frame hands back into the rows. Contact roles are replaced by a separate function that runs on
 * the caller's transaction. Without a pool there is no frame, and the store's public operations
 * fail with ErrInvalidDB.
 */
#include "org/bases/base_repository.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/entity/frame.hpp"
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

// The scope of every read and write: the category's rows.
core::entity::Condition InCategory(const Id& category) {
  core::entity::Condition scope;
  scope.And("`bases`.`base_category_id` = ?", {category});
  return scope;
}

// Reads what the bases bring along and fills it in.
Result<void> FillBaseRelations(const kernel::Context& ctx, db::Executor& x, std::span<Base> bases,
                               BaseRelationKinds kinds) {
  // The same kinds go to both steps; a kind applied but not loaded would be cleared in the bases.
  auto found = LoadBaseRelations(ctx, x, bases, kinds);
  if (!found) return std::unexpected(found.error());
  ApplyBaseRelations(bases, *found, kinds);
  return {};
}

}  // namespace

Result<Id> BaseCategoryIDByType(const kernel::Context& ctx, db::Executor& db, std::string_view category_type) {
  // A blank type counts as "regular", so a caller that means every category must not come here.
  auto key = NormalizeCategoryType(category_type);
  if (!key) return kernel::Fail(ErrInvalidBaseCategoryType());
  auto row = db.QueryOne(ctx, "SELECT `id` FROM `base_categories` WHERE `key` = ? LIMIT 1",
                         {kernel::text::ToLowerASCII(kernel::text::TrimSpace(*key))});
  // A valid type whose row is missing ends here as an error, which GetBaseByID tells apart by
  // ErrNotFound.
  if (!row) return std::unexpected(row.error());
  return row->Get<Id>(0);
}

// Replaces both roles as a whole: contacts the lists leave out lose their rows, and rows of other
// role codes stay. It needs an open transaction that holds the base's row. Contacts are checked
// before anything is deleted.
Result<void> ReplaceBaseContactRolesTx(const kernel::Context& ctx, db::Executor& tx, const Id& base_id,
                                       std::span<const Id> responsible, std::span<const Id> chief) {
  if (base_id.Empty()) return kernel::Fail("invalid base id");
  std::vector<Id> all(responsible.begin(), responsible.end());
  all.insert(all.end(), chief.begin(), chief.end());
  for (const auto& id : all) {
    // Has to come before DistinctBaseIds, which drops empty ids: the count below would then match,
    // and a row with an empty contact would be inserted.
    if (id.Empty()) return kernel::Fail("invalid contact id");
  }
  const auto distinct = DistinctBaseIds(all);
  if (!distinct.empty()) {
    // A locking read: a delete of one of these users holds its row until it
    // commits, and then this read finds it gone; a user read here cannot be
    // deleted before this write commits.
    auto count =
        tx.QueryOne(ctx, "SELECT COUNT(*) FROM `users` WHERE `id` IN (?) LOCK IN SHARE MODE", {db::In(distinct)});
    if (!count) return std::unexpected(count.error());
    // Compared with the distinct ids, since COUNT(*) sees each user once. With responsible A, B
    // and chief A there are three entries but two users: 2 is expected, and three rows are
    // inserted.
    if (count->Get<std::int64_t>(0) != static_cast<std::int64_t>(distinct.size())) {
      return kernel::Fail("one or more contact ids not found");
    }
  }
  // The base's rows of the two roles are read, then deleted by their ids: a
  // delete by base and role locks the gap of the index it scans, and two
  // saves of new bases that lock one gap and then insert into it deadlock.
  // The save has locked the base's own row, so no other save of the base
  // writes its rows in between.
  auto stored = tx.Query(ctx, "SELECT `id` FROM `base_contact_roles` WHERE `base_id` = ? AND `role_code` IN (?, ?)",
                         {base_id, kRoleResponsibleFlightRescuer, kRoleChiefPhysicianInCharge});
  if (!stored) return std::unexpected(stored.error());
  if (!stored->empty()) {
    std::vector<Id> gone;
    gone.reserve(stored->size());
    for (const auto& row : *stored) gone.push_back(row.Get<Id>(0));
    auto removed = tx.Exec(ctx, "DELETE FROM `base_contact_roles` WHERE `id` IN (?)", {db::In(gone)});
    if (!removed) return std::unexpected(removed.error());
  }
  // Comes after the delete, so that two empty lists clear the base's roles.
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
  // rows.size() is read before the push and so is the index of the new row. The second call goes
  // on where the first ended: after two responsible contacts the first chief takes row_ids[2].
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
  // Categories are off by default, so only the roles are read and set; a photo already in the
  // bases stays.
  return FillBaseRelations(ctx, db, bases, {.photos = false});
}

// ---- BaseStore ----

std::shared_ptr<BaseRepository> NewBaseRepository(std::shared_ptr<core::db::Pool> pool) {
  return std::make_shared<BaseStore>(std::move(pool));
}

BaseStore::BaseStore(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {
  // A null pool is accepted here and reported later by the operations themselves.
  if (pool_) frame_ = std::make_shared<const core::entity::Frame<Base>>(BaseEntity(), pool_);
}

Result<void> BaseStore::CreateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) {
  if (!frame_) return kernel::Fail(db::ErrInvalidDB());
  auto category = BaseCategoryIDByType(ctx, db::DB(ctx, *pool_), category_type);
  if (!category) return std::unexpected(category.error());
  base.base_category_id = *category;
  // Without a user in the context the author fields keep what the caller put there.
  if (const Id actor = kernel::appctx::GetUserID(ctx); !actor.Empty()) base.created_by = base.updated_by = actor;
  if (base.utc.empty()) base.utc = "0";
  return frame_->Create(ctx, base);
}

Result<void> BaseStore::UpdateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) {
  if (!frame_) return kernel::Fail(db::ErrInvalidDB());
  auto category = BaseCategoryIDByType(ctx, db::DB(ctx, *pool_), category_type);
  if (!category) return std::unexpected(category.error());
  base.base_category_id = *category;
  if (const Id actor = kernel::appctx::GetUserID(ctx); !actor.Empty()) base.updated_by = actor;
  // The scope is the same category that is written, so an update cannot move a base to another
  // one: a "hems" base updated as "regular" is outside the rows it may touch.
  return frame_->Update(ctx, base, InCategory(*category));
}

Result<void> BaseStore::WithRowLocked(const kernel::Context& ctx, const Id& id, const Body& fn) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // ReplaceBaseContactRolesTx counts on the base's row being locked, so a body that replaces the
  // roles of a stored base belongs here.
  return db::WithRowLocked(ctx, *pool_, "bases", id, fn);
}

Result<void> BaseStore::InTransaction(const kernel::Context& ctx, const Body& fn) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::WithTransaction(ctx, *pool_, fn);
}

Result<void> BaseStore::DeleteBase(const kernel::Context& ctx, const Id& id, std::string_view category_type) {
  if (!frame_) return kernel::Fail(db::ErrInvalidDB());
  auto category = BaseCategoryIDByType(ctx, db::DB(ctx, *pool_), category_type);
  if (!category) return std::unexpected(category.error());
  return frame_->Delete(ctx, id, kernel::appctx::GetUserID(ctx), InCategory(*category));
}

Result<std::optional<Base>> BaseStore::GetBaseByID(const kernel::Context& ctx, const Id& id,
                                                   std::string_view category_type) {
  if (!frame_) return kernel::Fail(db::ErrInvalidDB());
  auto category = BaseCategoryIDByType(ctx, db::DB(ctx, *pool_), category_type);
  // A category without its row holds no base; any other failure is the read's.
  if (!category && category.error().Is(db::ErrNotFound())) return std::optional<Base>();
  if (!category) return std::unexpected(category.error());
  auto where = InCategory(*category);
  where.And("`bases`.`id` = ?", {id});
  // Asks for no order and no paging, as the id picks out one row. Categories are off, so
  // base_category is not filled and the caller has to go by the type it asked for.
  auto page = Read(ctx, where, {}, 0, 0, false, false);
  if (!page) return std::unexpected(page.error());
  if (page->rows.empty()) return std::optional<Base>();
  return std::optional<Base>(std::move(page->rows.front()));
}

Result<BasePage> BaseStore::ListBases(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                      std::int64_t limit, std::int64_t offset, std::string_view category_type,
                                      std::optional<bool> dul) {
  if (!frame_) return kernel::Fail(db::ErrInvalidDB());
  core::entity::Condition where;
  // Blank is tested first because BaseCategoryIDByType would read it as "regular". Unlike in
  // GetBaseByID, a category without its row is an error here.
  if (!kernel::text::TrimSpace(category_type).empty()) {
    auto category = BaseCategoryIDByType(ctx, db::DB(ctx, *pool_), category_type);
    if (!category) return std::unexpected(category.error());
    where = InCategory(*category);
  }
  core::entity::parts::AddSearch(where, BaseEntity().search, filter);
  // A given false is a filter of its own; only an absent flag lets both values through.
  if (dul) where.And("`bases`.`dul` = ?", {*dul});
  // An offset counts only together with a limit: limit 25 with offset 50 starts at 50, while limit
  // 0 or a negative offset gives 0.
  return Read(ctx, where, sort, limit, limit > 0 && offset > 0 ? offset : 0, true, true);
}

Result<BasePage> BaseStore::Read(const kernel::Context& ctx, const core::entity::Condition& where,
                                 std::string_view order, std::int64_t limit, std::int64_t offset, bool ordered,
                                 bool categories) const {
  auto page = frame_->List(ctx, where, order, limit, offset, ordered);
  if (!page) return std::unexpected(page.error());
  // The pointer form of any_cast gives null instead of throwing, so a page without loaded
  // relations goes on with its rows as they were read.
  if (const auto* found = std::any_cast<BaseRelations>(&page->found)) {
    ApplyBaseRelations(page->rows, *found, {.categories = categories});
  }
  return BasePage{std::move(page->rows), page->total};
}

}  // namespace org
