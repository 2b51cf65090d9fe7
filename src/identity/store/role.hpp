#pragma once
// Roles, permissions and the links between them as the permission checks and
// the role administration read and write them (tables roles, permissions and
// role_permissions).
//
//   identity::DBRoleRepository roles(core::db::Handle(pool));
//   auto holds = roles.HasRolePermission(ctx, role_id, "land.read");   // only a live role grants
//   auto grant = roles.GetUserPermissionGrant(ctx, user_id, "land.read"); // held, requires_pin
//   auto page = roles.ListRoles(ctx, "PIL", "", 20, 0);               // name filter, default order
//
// Reads of one record answer nullopt (and no error) when no row matches;
// every database error is returned unchanged. Deletes are physical and
// cascade nowhere: a deleted role keeps its role_permissions and user_roles
// rows, but grants nothing, because the permission reads join roles.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/handle.hpp"
#include "identity/store/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace identity {

template <class T>
struct ListPage {
  std::vector<T> items;
  std::int64_t total = 0;  // all matches, whatever the limit and offset
};

// What the permission check of a guarded request needs to know.
struct PermissionGrant {
  bool held = false;          // one of the user's live roles holds the key
  bool requires_pin = false;  // the permission of the key asks for a PIN
};

class RoleRepository {
 public:
  virtual ~RoleRepository() = default;

  // Inserts the pair unless it is stored; either way the stored link.
  virtual kernel::Result<RolePermission> AssignPermission(const kernel::Context& ctx, const Id& role_id,
                                                          const Id& permission_id) = 0;
  // Stamps created_by and updated_by with the acting user when there is one;
  // a fresh id when empty; created_at and updated_at become now.
  virtual kernel::Result<void> CreateRole(const kernel::Context& ctx, Role& role) = 0;
  // The roles row alone; an unknown id is no error.
  virtual kernel::Result<void> DeleteRole(const kernel::Context& ctx, const Id& role_id) = 0;
  virtual kernel::Result<std::optional<Permission>> GetPermissionByID(const kernel::Context& ctx, const Id& id) = 0;
  // The key trimmed and lower-cased.
  virtual kernel::Result<std::optional<Permission>> GetPermissionByKey(const kernel::Context& ctx,
                                                                       std::string_view key) = 0;
  virtual kernel::Result<std::optional<Role>> GetRoleByID(const kernel::Context& ctx, const Id& id) = 0;
  // The name as given: not trimmed, not case-folded.
  virtual kernel::Result<std::optional<Role>> GetRoleByName(const kernel::Context& ctx, std::string_view name) = 0;
  // Whether the role exists and holds the permission of exactly this key.
  virtual kernel::Result<bool> HasRolePermission(const kernel::Context& ctx, const Id& role_id,
                                                 std::string_view key) = 0;
  // The permission check of one request in one statement: whether a live
  // role among the user's primary role (users.role_id) and assigned roles
  // (user_roles) holds the permission of exactly this key, and whether the
  // permission of the key trimmed and lower-cased (as GetPermissionByKey
  // finds it) needs a PIN. An unknown user or key holds nothing; an unknown
  // key needs no PIN. No role row is read beyond the test that it exists.
  virtual kernel::Result<PermissionGrant> GetUserPermissionGrant(const kernel::Context& ctx, const Id& user_id,
                                                                 std::string_view key) = 0;
  // filter: lower-cased (not trimmed) and matched anywhere in the lower-cased
  // name or key, "%" and "_" acting as wildcards. sort_clause: an ORDER BY
  // expression the caller took from its own fixed list, never request text;
  // empty means "created_at DESC". limit <= 0 reads every row.
  virtual kernel::Result<ListPage<Permission>> ListPermissions(const kernel::Context& ctx, std::string_view filter,
                                                               std::string_view sort_clause, std::int64_t limit,
                                                               std::int64_t offset) = 0;
  // The permissions of a live role by name; empty for a deleted role.
  virtual kernel::Result<std::vector<Permission>> ListPermissionsByRoleID(const kernel::Context& ctx,
                                                                          const Id& role_id) = 0;
  // As ListPermissions, on the role name alone.
  virtual kernel::Result<ListPage<Role>> ListRoles(const kernel::Context& ctx, std::string_view name_filter,
                                                   std::string_view sort_clause, std::int64_t limit,
                                                   std::int64_t offset) = 0;
  virtual kernel::Result<void> RemovePermission(const kernel::Context& ctx, const Id& role_id,
                                                const Id& permission_id) = 0;
  // Stores every column under the record's id (updated_by = the acting user
  // when there is one; updated_at = now).
  virtual kernel::Result<void> UpdatePermission(const kernel::Context& ctx, Permission& permission) = 0;
  // As UpdatePermission; an id that is not stored yet is inserted.
  virtual kernel::Result<void> UpdateRole(const kernel::Context& ctx, Role& role) = 0;
};

class DBRoleRepository final : public RoleRepository {
 public:
  explicit DBRoleRepository(core::db::Handle db);

  kernel::Result<RolePermission> AssignPermission(const kernel::Context& ctx, const Id& role_id,
                                                  const Id& permission_id) override;
  kernel::Result<void> CreateRole(const kernel::Context& ctx, Role& role) override;
  kernel::Result<void> DeleteRole(const kernel::Context& ctx, const Id& role_id) override;
  kernel::Result<std::optional<Permission>> GetPermissionByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<Permission>> GetPermissionByKey(const kernel::Context& ctx,
                                                               std::string_view key) override;
  kernel::Result<std::optional<Role>> GetRoleByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<Role>> GetRoleByName(const kernel::Context& ctx, std::string_view name) override;
  kernel::Result<bool> HasRolePermission(const kernel::Context& ctx, const Id& role_id, std::string_view key) override;
  kernel::Result<PermissionGrant> GetUserPermissionGrant(const kernel::Context& ctx, const Id& user_id,
                                                         std::string_view key) override;
  kernel::Result<ListPage<Permission>> ListPermissions(const kernel::Context& ctx, std::string_view filter,
                                                       std::string_view sort_clause, std::int64_t limit,
                                                       std::int64_t offset) override;
  kernel::Result<std::vector<Permission>> ListPermissionsByRoleID(const kernel::Context& ctx,
                                                                  const Id& role_id) override;
  kernel::Result<ListPage<Role>> ListRoles(const kernel::Context& ctx, std::string_view name_filter,
                                           std::string_view sort_clause, std::int64_t limit,
                                           std::int64_t offset) override;
  kernel::Result<void> RemovePermission(const kernel::Context& ctx, const Id& role_id,
                                        const Id& permission_id) override;
  kernel::Result<void> UpdatePermission(const kernel::Context& ctx, Permission& permission) override;
  kernel::Result<void> UpdateRole(const kernel::Context& ctx, Role& role) override;

 private:
  core::db::Handle db_;
};

}  // namespace identity
