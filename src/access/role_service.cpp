/*
 * Adapts the identity module's role repository to the store interface that the entity frame calls,
 * for roles and for permissions. Reads pass through Converted or PageFrom, which turn stored rows
 * into the routes' types and hand failures on unchanged. Updates load the stored row, change a few
 * members and write it back, so the rest of the row survives. Lists accept no condition but the
 * entity's own search, which NameFilterOf turns back into plain text for the repository.
 * RoleService also holds the permissions' frame and runs the transaction of the bulk link routes.
 */
#include <string>
#include <string_view>
#include <variant>

#include "access/roles.hpp"
#include "core/db/handle.hpp"
#include "core/entity/errors.hpp"
#include "core/entity/parts.hpp"
#include "kernel/text.hpp"

namespace access_admin {

namespace e = core::entity;

namespace {

void CopyAudit(const core::schema::AuditFields& from, e::Record& to) {
  to.created_at = from.created_at;
  to.created_by = from.created_by;
  to.updated_at = from.updated_at;
  to.updated_by = from.updated_by;
}

// The stored code is left behind, and a missing description reads as "", so a caller cannot tell
// missing from empty. Update reads the stored row to tell them apart.
Role RoleOf(const identity::Role& stored) {
  Role r;
  r.id = stored.id;
  r.name = stored.name;
  r.description = stored.description.value_or("");
  CopyAudit(stored, r);
  return r;
}

Permission PermissionOf(const identity::Permission& stored) {
  Permission p;
  p.id = stored.id;
  p.name = stored.name;
  p.key = stored.key;
  p.description = stored.description.value_or("");
  p.requires_pin = stored.requires_pin;
  CopyAudit(stored, p);
  return p;
}

// The stored row as the routes show it; none stays none, a failure stays one.
template <class T, class Stored>
kernel::Result<std::optional<T>> Converted(kernel::Result<std::optional<Stored>> found, T (*convert)(const Stored&)) {
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<T>();
  return std::optional<T>(convert(**found));
}

// The name filter of a list: where holds nothing, or exactly the search the
// entity declares (each expression LIKE "%<filter>%").
kernel::Result<std::string> NameFilterOf(const e::Condition& where, const std::vector<std::string>& search) {
  if (where.sql.empty()) return std::string();
  e::Condition declared;
  // Builds the search again with an arbitrary text. The searched value travels as a parameter, so
  // the two sql texts can be compared whatever was searched for.
  e::parts::AddSearch(declared, search, "x");
  const auto* pattern = where.params.empty() ? nullptr : std::get_if<std::string>(&where.params.front().value());
  // Any other condition is refused, because dropping it would list rows it was meant to leave out.
  // The length check keeps size() - 2 below from wrapping around.
  if (where.sql != declared.sql || where.params.size() != search.size() || !pattern || pattern->size() < 2) {
    return kernel::Fail("the role store applies only its name search");
  }
  // Takes off the two % signs: "%adm%" has 5 characters, so 3 are kept from index 1, "adm".
  return pattern->substr(1, pattern->size() - 2);
}

// A page of the repository's list as the frame takes it.
template <class T, class Stored>
kernel::Result<e::Page<T>> PageFrom(kernel::Result<identity::ListPage<Stored>> found, T (*convert)(const Stored&)) {
  if (!found) return std::unexpected(found.error());
  e::Page<T> page;
  // The repository's own total, not the number of rows in this page.
  page.total = found->total;
  for (const auto& item : found->items) page.rows.push_back(convert(item));
  return page;
}

bool Blank(std::string_view s) { return kernel::text::TrimSpace(s).empty(); }

}  // namespace

// Members are initialised in the order the class declares them: pool_, repo_, permissions_. The
// pool may therefore be moved only into the last one; moved earlier, it would reach the later
// members as a null pointer.
RoleService::RoleService(std::shared_ptr<core::db::Pool> pool)
    : pool_(pool),
      repo_(std::make_shared<identity::DBRoleRepository>(core::db::Handle(pool))),
      permissions_(std::make_shared<const e::Frame<Permission>>(PermissionEntity(), std::move(pool))) {}

kernel::Result<void> RoleService::Insert(const kernel::Context& ctx, const Role& r) {
  if (Blank(r.name)) return kernel::Fail(e::Refuse(400, "Create failed", "name is required"));
  identity::Role role;
  role.id = r.id;
  role.name = r.name;
  // Set even when empty, so a new role gets an empty description, not a missing one.
  role.description = r.description;
  role.created_by = r.created_by;
  role.updated_by = r.updated_by;
  return repo_->CreateRole(ctx, role);
}

// The condition is not applied: the row is chosen by id alone.
kernel::Result<void> RoleService::Update(const kernel::Context& ctx, const Role& r, const e::Condition&) {
  if (Blank(r.name)) return kernel::Fail(e::Refuse(400, "Update failed", "name is required"));
  auto stored = repo_->GetRoleByID(ctx, r.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return kernel::Fail(core::db::ErrNotFound());
  identity::Role role = std::move(**stored);
  role.name = r.name;
  // Keeps a missing description missing when none is given: stored none with "" stays none, none
  // with "ops" becomes "ops", and "ops" with "" becomes "".
  if (role.description || !r.description.empty()) role.description = r.description;
  role.updated_by = r.updated_by;
  return repo_->UpdateRole(ctx, role);
}

kernel::Result<bool> RoleService::Remove(const kernel::Context& ctx, const kernel::Id& id, const kernel::Id&,
                                         const e::Condition&) {
  auto stored = repo_->GetRoleByID(ctx, id);
  if (!stored) return std::unexpected(stored.error());
  // The lookup is what tells a missing row from a deleted one; without a row nothing is deleted
  // and the answer is false.
  if (!*stored) return false;
  if (auto gone = repo_->DeleteRole(ctx, id); !gone) return std::unexpected(gone.error());
  return true;
}

kernel::Result<std::optional<Role>> RoleService::Find(const kernel::Context& ctx, const kernel::Id& id,
                                                      const e::Condition&) {
  return GetByID(ctx, id);
}

kernel::Result<e::Page<Role>> RoleService::List(const kernel::Context& ctx, const e::Condition& where,
                                                std::string_view order, std::int64_t limit, std::int64_t offset) {
  auto filter = NameFilterOf(where, RoleEntity().search);
  if (!filter) return std::unexpected(filter.error());
  return PageFrom(repo_->ListRoles(ctx, *filter, order, limit, offset), &RoleOf);
}

kernel::Result<std::optional<Role>> RoleService::GetByID(const kernel::Context& ctx, const kernel::Id& id) {
  return Converted(repo_->GetRoleByID(ctx, id), &RoleOf);
}

kernel::Result<std::optional<Permission>> RoleService::GetPermissionByID(const kernel::Context& ctx,
                                                                         const kernel::Id& id) {
  return Converted(repo_->GetPermissionByID(ctx, id), &PermissionOf);
}

// fn must pass the context it is given to its statements; those run with the outer ctx would not
// belong to a transaction begun here.
kernel::Result<void> RoleService::WithTransaction(
    const kernel::Context& ctx, const std::function<kernel::Result<void>(const kernel::Context&)>& fn) {
  return core::db::WithTransaction(ctx, *pool_, fn);
}

kernel::Result<identity::RolePermission> RoleService::AssignPermission(const kernel::Context& ctx,
                                                                       const kernel::Id& role_id,
                                                                       const kernel::Id& permission_id) {
  return repo_->AssignPermission(ctx, role_id, permission_id);
}

kernel::Result<void> RoleService::RemovePermission(const kernel::Context& ctx, const kernel::Id& role_id,
                                                   const kernel::Id& permission_id) {
  return repo_->RemovePermission(ctx, role_id, permission_id);
}

// ---- permissions ----

kernel::Result<void> PermissionStore::Insert(const kernel::Context&, const Permission&) {
  // Fails without touching the repository; PermissionEntity turns the create route off as well.
  return kernel::Fail("permissions are written by the start-up seeding only");
}

// From p only the id, requires_pin and updated_by are read. Name and key are checked on the stored
// row, since those are the values written back.
kernel::Result<void> PermissionStore::Update(const kernel::Context& ctx, const Permission& p, const e::Condition&) {
  auto stored = repo_->GetPermissionByID(ctx, p.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return kernel::Fail(core::db::ErrNotFound());
  identity::Permission permission = std::move(**stored);
  if (Blank(permission.name)) return kernel::Fail(e::Refuse(400, "Update failed", "name is required"));
  if (Blank(permission.key)) return kernel::Fail(e::Refuse(400, "Update failed", "key is required"));
  permission.requires_pin = p.requires_pin;
  permission.updated_by = p.updated_by;
  return repo_->UpdatePermission(ctx, permission);
}

kernel::Result<bool> PermissionStore::Remove(const kernel::Context&, const kernel::Id&, const kernel::Id&,
                                             const e::Condition&) {
  return kernel::Fail("permissions are written by the start-up seeding only");
}

kernel::Result<std::optional<Permission>> PermissionStore::Find(const kernel::Context& ctx, const kernel::Id& id,
                                                                const e::Condition&) {
  return Converted(repo_->GetPermissionByID(ctx, id), &PermissionOf);
}

kernel::Result<e::Page<Permission>> PermissionStore::List(const kernel::Context& ctx, const e::Condition& where,
                                                          std::string_view order, std::int64_t limit,
                                                          std::int64_t offset) {
  // PermissionEntity searches name and key, so one filter arrives as two parameters; NameFilterOf
  // checks that count and reads the first.
  auto filter = NameFilterOf(where, PermissionEntity().search);
  if (!filter) return std::unexpected(filter.error());
  return PageFrom(repo_->ListPermissions(ctx, *filter, order, limit, offset), &PermissionOf);
}

}  // namespace access_admin
