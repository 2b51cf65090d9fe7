#pragma once
// Roles and permissions as administrators keep them under /api/v1/roles: the
// roles on the entity frame, with the permissions' list and PIN switch and
// the links between the two beside them. The rows are the identity module's
// (tables roles, permissions, role_permissions); the guards read them on
// every request, so a change here applies from the next request on.
//
//   core::entity::Mount(v1, access_admin::RoleEntity(), pool, guards);   // the twelve routes
//
// The routes, in this order, each behind its own consuming permission guard:
//   POST   /create                                   role.create             201 role
//   GET    /get-all                                  role.read               list of roles
//   GET    /permissions/get-all                      role.permission.read    list of permissions
//   GET    /get-all/dt                               role.read               datatable of roles
//   GET    /get/:uuid                                role.read               role
//   PATCH  /update/:uuid                             role.update             role
//   PATCH  /permissions/:permission_uuid             role.permission.update  permission (requires_pin only)
//   DELETE /delete/:uuid                             role.delete             role_delete (the roles row only)
//   POST   /:uuid/permissions                        role.permission.assign  200 role_permission
//   DELETE /:uuid/permissions/:permission_uuid       role.permission.remove  role_permission with id ""
//   POST   /:uuid/permissions/assign-bulk            role.permission.assign  list of role_permission
//   POST   /:uuid/permissions/remove-bulk            role.permission.remove  list of role_permission
//
// A role made here carries no code (NULL), so that any number of them fit
// the unique code column; its effective code is its name.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/frame.hpp"
#include "core/entity/store.hpp"
#include "identity/store/role.hpp"

namespace access_admin {

struct Role : core::entity::Record {
  std::string name;
  std::string description;
};

struct Permission : core::entity::Record {
  std::string name;
  std::string key;
  std::string description;
  bool requires_pin = false;
};

// The role entity: type "role", routes under /roles, keys "role.*"; rows in
// the store RoleService over the identity module's role repository.
const core::entity::Entity<Role>& RoleEntity();
// The permissions as the role routes show and switch them (type
// "permission", path parameter permission_uuid); never mounted on their own.
const core::entity::Entity<Permission>& PermissionEntity();

// The role error codes (module "25"): the table the role answers are coded by.
const std::vector<core::entity::ErrorRow>& RoleErrorTable();

// The role store the frame is given, over the identity module's role
// repository: the roles themselves, and the permission lookups and links the
// role routes add. A missing row reads as none (the routes answer 404); a
// failed lookup is the lookup's error.
class RoleService final : public core::entity::Store<Role> {
 public:
  explicit RoleService(std::shared_ptr<core::db::Pool> pool);

  // Refuses a name that is blank ("name is required": 400 "Create failed");
  // the role is stored without a code.
  kernel::Result<void> Insert(const kernel::Context& ctx, const Role& r) override;
  // Name and description over the stored row (its code kept); "name is
  // required" as on create, with "Update failed"; ErrNotFound() without a row.
  kernel::Result<void> Update(const kernel::Context& ctx, const Role& r, const core::entity::Condition&) override;
  // The roles row alone (links and user roles stay).
  kernel::Result<bool> Remove(const kernel::Context& ctx, const kernel::Id& id, const kernel::Id&,
                              const core::entity::Condition&) override;
  kernel::Result<std::optional<Role>> Find(const kernel::Context& ctx, const kernel::Id& id,
                                           const core::entity::Condition&) override;
  // where holds at most the entity's name search (any other condition is
  // refused); order is an ORDER BY text of the entity's sort rules.
  kernel::Result<core::entity::Page<Role>> List(const kernel::Context& ctx, const core::entity::Condition& where,
                                                std::string_view order, std::int64_t limit,
                                                std::int64_t offset) override;

  // ---- beside the roles ----
  kernel::Result<std::optional<Role>> GetByID(const kernel::Context& ctx, const kernel::Id& id);
  kernel::Result<std::optional<Permission>> GetPermissionByID(const kernel::Context& ctx, const kernel::Id& id);
  // The stored link of the pair, inserted unless it is there.
  kernel::Result<identity::RolePermission> AssignPermission(const kernel::Context& ctx, const kernel::Id& role_id,
                                                            const kernel::Id& permission_id);
  kernel::Result<void> RemovePermission(const kernel::Context& ctx, const kernel::Id& role_id,
                                        const kernel::Id& permission_id);
  // Runs fn in one transaction on the store's pool (joining one ctx carries).
  kernel::Result<void> WithTransaction(const kernel::Context& ctx,
                                       const std::function<kernel::Result<void>(const kernel::Context&)>& fn);
  // The permissions' frame (list and update), on the same pool.
  const core::entity::Frame<Permission>& Permissions() const { return *permissions_; }

 private:
  std::shared_ptr<core::db::Pool> pool_;
  std::shared_ptr<identity::RoleRepository> repo_;
  std::shared_ptr<const core::entity::Frame<Permission>> permissions_;
};

// The permissions' store: reads and the requires_pin switch (every other
// column written back as stored); no inserts or deletes.
class PermissionStore final : public core::entity::Store<Permission> {
 public:
  explicit PermissionStore(std::shared_ptr<identity::RoleRepository> repo) : repo_(std::move(repo)) {}

  kernel::Result<void> Insert(const kernel::Context& ctx, const Permission& p) override;
  // requires_pin over the stored row; "name is required" and "key is
  // required" (400 "Update failed") for a stored row without them.
  kernel::Result<void> Update(const kernel::Context& ctx, const Permission& p, const core::entity::Condition&) override;
  kernel::Result<bool> Remove(const kernel::Context& ctx, const kernel::Id& id, const kernel::Id&,
                              const core::entity::Condition&) override;
  kernel::Result<std::optional<Permission>> Find(const kernel::Context& ctx, const kernel::Id& id,
                                                 const core::entity::Condition&) override;
  kernel::Result<core::entity::Page<Permission>> List(const kernel::Context& ctx, const core::entity::Condition& where,
                                                      std::string_view order, std::int64_t limit,
                                                      std::int64_t offset) override;

 private:
  std::shared_ptr<identity::RoleRepository> repo_;
};

// The handlers of the link routes (role_links.cpp).
namespace links {
kernel::Result<void> Assign(const core::entity::Frame<Role>& f, kernel::http::Exchange& ex);
kernel::Result<void> Remove(const core::entity::Frame<Role>& f, kernel::http::Exchange& ex);
kernel::Result<void> AssignBulk(const core::entity::Frame<Role>& f, kernel::http::Exchange& ex);
kernel::Result<void> RemoveBulk(const core::entity::Frame<Role>& f, kernel::http::Exchange& ex);

// A link request's body read: data.type exactly type and the one member,
// required (absent or null fails; a blank text too). Refused with status
// 400 (no JSON:API document) or 422 and its errors; status 0 when read.
struct LinkRequest {
  core::entity::Decoded member;
  int status = 0;
  std::vector<kernel::jsonapi::ErrorObject> errors;
};
LinkRequest ReadLinkRequest(std::string_view body, std::string_view type, std::string_view member,
                            core::entity::Kind kind);
}  // namespace links

}  // namespace access_admin
