// The access routes: one valid request each (see support/route_requests.hpp).
#include "support/route_requests.hpp"

namespace testenv {

// The entries rest on the seeded rows alone, as none has a setup statement. Reads and updates name
// row 0 of users, roles and permissions, while the deletes name row 16, so a delete does not take
// away the row that another entry reads or changes. Nothing here puts a deleted row back: a test
// that sends a delete twice over the same tables names a row that the first send was asked to
// remove.
std::vector<RouteRequest> AccessRouteRequests() {
  return {
      {"POST", "/api/v1/users/create", "/api/v1/users/create",
       R"({"data":{"type":"user","attributes":{"email":"user{n}@example.com","username":"user{n}",)"
       R"("first_name":"First {n}","last_name":"Last {n}","timezone":"Europe/Berlin","role_id":"{roles}",)"
       R"("role_ids":["{roles}","{roles.1}"]}}})"},
      {"GET", "/api/v1/users/get-all", "/api/v1/users/get-all"},
      {"GET", "/api/v1/users/get-all/dt", "/api/v1/users/get-all/dt"},
      {"GET", "/api/v1/users/get/:uuid", "/api/v1/users/get/{users}"},
      {"PATCH", "/api/v1/users/update/:uuid", "/api/v1/users/update/{users}",
       R"({"data":{"type":"user","id":"{users}","attributes":{"first_name":"First {n}","mobile_phone":"+49 {n}"}}})"},
      {"DELETE", "/api/v1/users/delete/:uuid", "/api/v1/users/delete/{users.16}"},
      {"POST", "/api/v1/roles/create", "/api/v1/roles/create",
       R"({"data":{"type":"role","attributes":{"name":"Role {n}","description":"made {n}"}}})"},
      {"GET", "/api/v1/roles/get-all", "/api/v1/roles/get-all"},
      {"GET", "/api/v1/roles/permissions/get-all", "/api/v1/roles/permissions/get-all"},
      {"GET", "/api/v1/roles/get-all/dt", "/api/v1/roles/get-all/dt"},
      {"GET", "/api/v1/roles/get/:uuid", "/api/v1/roles/get/{roles}"},
      {"PATCH", "/api/v1/roles/update/:uuid", "/api/v1/roles/update/{roles}",
       R"({"data":{"type":"role","id":"{roles}","attributes":{"description":"changed {n}"}}})"},
      // Never true: the administrator signs in without a PIN.
      {"PATCH", "/api/v1/roles/permissions/:permission_uuid", "/api/v1/roles/permissions/{permissions}",
       R"({"data":{"type":"permission","id":"{permissions}","attributes":{"requires_pin":false}}})"},
      {"DELETE", "/api/v1/roles/delete/:uuid", "/api/v1/roles/delete/{roles.16}"},
      // The links of roles and permissions that no other row uses, so that
      // the administrator's rights stay as they are.
      {"POST", "/api/v1/roles/:uuid/permissions", "/api/v1/roles/{roles.17}/permissions",
       R"({"data":{"type":"role_permission","attributes":{"permission_id":"{permissions.17}"}}})"},
      {"DELETE", "/api/v1/roles/:uuid/permissions/:permission_uuid",
       "/api/v1/roles/{roles.17}/permissions/{permissions.16}"},
      {"POST", "/api/v1/roles/:uuid/permissions/assign-bulk", "/api/v1/roles/{roles.18}/permissions/assign-bulk",
       R"({"data":{"type":"role_assign_permission_bulk","attributes":{"permission_ids":["{permissions.18}",)"
       R"("{permissions.19}"]}}})"},
      {"POST", "/api/v1/roles/:uuid/permissions/remove-bulk", "/api/v1/roles/{roles.19}/permissions/remove-bulk",
       R"({"data":{"type":"role_remove_permission_bulk","attributes":{"permission_ids":["{permissions.18}",)"
       R"("{permissions.19}"]}}})"},
      {"GET", "/api/v1/audit-logs/get-all", "/api/v1/audit-logs/get-all"},
  };
}

}  // namespace testenv
