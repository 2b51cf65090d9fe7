/*
 * Declares how roles and permissions are served by the entity frame: fields, sort keys, list
 * parameters, routes, error codes and stores. RoleEntity carries the extra routes; those for links
 * go to the handlers in links, those for permissions to the frame that RoleService holds. That
 * inner frame is described by PermissionEntity, which switches its own standard routes off and is
 * reached through the role routes. The tables and entities are function-local statics, built on
 * the first call and shared by reference afterwards.
 */
#include "access/roles.hpp"

#include "core/entity/parts.hpp"
#include "core/entity/relations.hpp"

namespace access_admin {

namespace e = core::entity;

// Row order counts: a narrow row stands before the general one of its status, and Otherwise closes
// each status. "permission_uuid is invalid" must precede "uuid is invalid", because the longer
// phrase contains the shorter. With 404, "permission not found" has its own row, while "role not
// found" falls to ROLE_NOT_FOUND.
const std::vector<e::ErrorRow>& RoleErrorTable() {
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"invalid json"}, "ROLE_INVALID_JSON"},
      {400, e::Title, {"create failed"}, "ROLE_CREATE_FAILED"},
      {400, e::Title, {"update failed"}, "ROLE_PERMISSION_UPDATE_FAILED", e::Detail, {"permission"}},
      {400, e::Title, {"update failed"}, "ROLE_UPDATE_FAILED"},
      {400, e::Title, {"delete failed"}, "ROLE_DELETE_FAILED"},
      {400, e::Title, {"assign failed"}, "ROLE_ASSIGN_FAILED"},
      {400, e::Title, {"remove failed"}, "ROLE_REMOVE_FAILED"},
      {400, e::Title, {"list failed"}, "ROLE_PERMISSION_LIST_FAILED", e::Detail, {"permission"}},
      {400, e::Title, {"list failed"}, "ROLE_LIST_FAILED"},
      {400, e::Otherwise, {}, "ROLE_INVALID_PAYLOAD"},
      {404, e::Detail, {"permission not found"}, "ROLE_PERMISSION_NOT_FOUND"},
      {404, e::Otherwise, {}, "ROLE_NOT_FOUND"},
      {422, e::Detail, {"permission_uuid is invalid", "permission_id is invalid uuid"}, "ROLE_INVALID_PERMISSION_UUID"},
      {422, e::Detail, {"uuid is invalid"}, "ROLE_INVALID_UUID"},
      {422, e::Detail, {"id is required"}, "ROLE_ID_REQUIRED"},
      {422, e::Detail, {"id does not match"}, "ROLE_ID_MISMATCH"},
      {422, e::Detail, {"at least one attribute"}, "ROLE_ATTRIBUTES_REQUIRED"},
      {422, e::Detail, {"name cannot be empty"}, "ROLE_NAME_REQUIRED"},
      {422, e::Detail, {"permission_id cannot be empty"}, "ROLE_PERMISSION_ID_REQUIRED"},
      {422, e::Detail, {"permission_ids must not be empty"}, "ROLE_PERMISSION_IDS_EMPTY"},
      {422, e::Detail, {"requires_pin is required"}, "ROLE_PERMISSION_REQUIRES_PIN_REQUIRED"},
      {422, e::Otherwise, {}, "ROLE_INVALID_PAYLOAD"},
  };
  return table;
}

namespace {

// The sort allow-list: the exact key ascending, "-" and the key descending.
std::vector<kernel::sortkey::SortRule> RoleSortRules(std::initializer_list<const char*> keys) {
  std::vector<kernel::sortkey::SortRule> rules;
  for (const char* key : keys) {
    // The key doubles as the column name, so a new key must be a column of the entity's table. It
    // comes from the lists in this code, not from the request.
    const std::string column = core::db::QuoteIdent(key);
    rules.push_back({{key}, column + " ASC", column + " DESC"});
  }
  return rules;
}

// Both lists read filter[name], page[number] and page[size] (0 or less:
// every row); the datatable keeps the frame's keys.
e::ListRules RoleListRules() {
  // Used by both entities and by the route documentation below, so a parameter renamed here
  // changes in the lists and in their description together.
  return {.search = {"filter[name]"},
          .page = {"page[number]"},
          .size = {"page[size]"},
          .pick = e::FirstNumber,
          .non_positive = e::ReadAll};
}

// The routes beside the role's own, as the role routes' handlers.
e::ExtraRoute<Role> PermissionRoute(std::string method, std::string path, std::string key, e::Standard follows,
                                    bool list) {
  // The flag is captured by value, because the handler is kept in the entity long after this
  // function has returned.
  e::FrameHandler<Role> handler = [list](const e::Frame<Role>& f, kernel::http::Exchange& ex) {
    // Steps from the role frame to the permissions' frame through the store, so the request is
    // answered with the permission's type, fields and error table. The cast relies on RoleEntity's
    // store factory making a RoleService.
    const auto& permissions = static_cast<RoleService&>(*f.store()).Permissions();
    return list ? permissions.HandleList(ex) : permissions.HandleUpdate(ex);
  };
  auto doc = list ? e::detail::RouteDocFor("permission", "List", "", 200, "ListDocument", "",
                                           e::detail::ListKeys(RoleListRules()))
                  : e::detail::RouteDocFor("permission", "Update", "UpdateRequest", 200, "Resource", "permission_uuid");
  // follows places the route behind a standard one: the permission list after the role list, the
  // permission update after the role update. LinkRoute leaves it at its default.
  return {.method = std::move(method),
          .path = std::move(path),
          .permission = std::move(key),
          .handler = std::move(handler),
          .doc = std::move(doc),
          .follows = follows};
}

e::ExtraRoute<Role> LinkRoute(std::string method, std::string path, std::string key, e::FrameHandler<Role> handler,
                              std::string summary, std::string body) {
  return {.method = std::move(method),
          .path = std::move(path),
          .permission = std::move(key),
          .handler = std::move(handler),
          .doc = e::detail::RouteDocFor("role_permission", summary, body, 200, "Resource", "uuid")};
}

}  // namespace

const e::Entity<Role>& RoleEntity() {
  // Single and bulk link routes share a permission key per direction, role.permission.assign or
  // role.permission.remove, so a grant covers both forms. The store factory must keep making a
  // RoleService, since PermissionRoute and the link handlers cast the frame's store to it.
  static const e::Entity<Role> entity{
      .type = "role",
      .table = "roles",
      .route = "/roles",
      .permission = "role",
      .errors = {.module = "25", .prefix = "ROLE", .table = RoleErrorTable()},
      .fields =
          {
              // A blank name passes here and is refused by the store (400).
              e::Attr("name", &Role::name).Size(64).NotNull().Unique().Rules(e::Write::Create, "required"),
              e::Attr("description", &Role::description).Size(255).OmitEmpty(),
              e::UserName<Role>("created_by", &Role::created_by),
          },
      .sort = RoleSortRules({"name", "created_at", "updated_at"}),
      .default_order = "`created_at` DESC",
      .search = {"`name`"},
      .rules = {.hard_delete = true, .reference_guard = false, .own_table = false},
      .hooks = {.before_write = [](const kernel::Context&, e::Write write,
                                   Role& r) -> std::vector<kernel::jsonapi::ErrorObject> {
        // A name given blank (a stored role always has one).
        if (write == e::Write::Update && r.name.empty()) {
          // Answers 422 with a pointer to the attribute, before RoleService::Update could refuse
          // the same name with a plain 400.
          return {e::parts::Invalid("name cannot be empty", "/data/attributes/name")};
        }
        // An empty list lets the write go on. Creates also end here, as their name is checked by
        // the field's rule and by the store.
        return {};
      }},
      .store = [](std::shared_ptr<core::db::Pool> pool) { return std::make_shared<RoleService>(std::move(pool)); },
      .list = RoleListRules(),
      .routes =
          {
              .get = true,
              .after =
                  {
                      PermissionRoute("GET", "/permissions/get-all", "role.permission.read", e::Standard::List, true),
                      PermissionRoute("PATCH", "/permissions/:permission_uuid", "role.permission.update",
                                      e::Standard::Update, false),
                      LinkRoute("POST", "/:uuid/permissions", "role.permission.assign", links::Assign, "Assign",
                                "RolePermissionRequest"),
                      LinkRoute("DELETE", "/:uuid/permissions/:permission_uuid", "role.permission.remove",
                                links::Remove, "Remove", ""),
                      LinkRoute("POST", "/:uuid/permissions/assign-bulk", "role.permission.assign", links::AssignBulk,
                                "Assign bulk", "RoleAssignPermissionBulkRequest"),
                      LinkRoute("POST", "/:uuid/permissions/remove-bulk", "role.permission.remove", links::RemoveBulk,
                                "Remove bulk", "RoleRemovePermissionBulkRequest"),
                  },
          },
      .audit = {.shown = {e::CreatedAt, e::UpdatedAt}},
  };
  return entity;
}

const e::Entity<Permission>& PermissionEntity() {
  // The role table, with the permission's own failures first.
  static const std::vector<e::ErrorRow> table = [] {
    // These rows ask for the title alone, while the role table also wants "permission" in the
    // detail. A failed list whose detail lacks that word is thus ROLE_PERMISSION_LIST_FAILED here
    // but ROLE_LIST_FAILED for roles.
    std::vector<e::ErrorRow> rows = {
        {400, e::Title, {"list failed"}, "ROLE_PERMISSION_LIST_FAILED"},
        {400, e::Title, {"update failed"}, "ROLE_PERMISSION_UPDATE_FAILED"},
    };
    // Appended behind the two rows above, so those win over the role rows with the same titles.
    rows.insert(rows.end(), RoleErrorTable().begin(), RoleErrorTable().end());
    return rows;
  }();
  // requires_pin is the one field not marked read-only, matching PermissionStore::Update, which
  // takes no other attribute from the request. The update route is off here, yet HandleUpdate is
  // still called by PermissionRoute and finds its id under the parameter name permission_uuid.
  static const e::Entity<Permission> entity{
      .type = "permission",
      .table = "permissions",
      .route = "/roles",
      .permission = "role.permission",
      .errors = {.module = "25", .prefix = "ROLE", .table = table},
      .fields =
          {
              e::Attr("name", &Permission::name).Size(64).ReadOnly(),
              e::Attr("key", &Permission::key).Size(64).ReadOnly(),
              e::Attr("description", &Permission::description).Size(255).OmitEmpty().ReadOnly(),
              e::Attr("requires_pin", &Permission::requires_pin).RequiredAlways(),
          },
      .not_found = "permission not found",
      .sort = RoleSortRules({"name", "key", "created_at", "updated_at"}),
      .default_order = "`created_at` DESC",
      .search = {"`name`", "`key`"},
      .rules = {.hard_delete = true, .reference_guard = false, .own_table = false},
      .store =
          [](std::shared_ptr<core::db::Pool> pool) {
            // Makes a repository of its own, apart from the one in RoleService, but over the same
            // pool, which RoleService hands to this frame.
            return std::make_shared<PermissionStore>(
                std::make_shared<identity::DBRoleRepository>(core::db::Handle(std::move(pool))));
          },
      .list = RoleListRules(),
      .routes = {.create = false,
                 .list = false,
                 .datatable = false,
                 .update = false,
                 .remove = false,
                 .param = "permission_uuid"},
      .audit = {.shown = {e::CreatedAt, e::UpdatedAt}},
  };
  return entity;
}

}  // namespace access_admin
