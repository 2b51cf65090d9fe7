// The directory routes: one valid request each (see support/route_requests.hpp).
#include "support/route_requests.hpp"

namespace testenv {

namespace {

// The pilot role the contact routes resolve by its code.
const char* const kPilotRole =
    "INSERT IGNORE INTO `roles` (`id`, `code`, `name`, `created_at`, `updated_at`) VALUES "
    "(UNHEX(REPLACE(UUID(), '-', '')), 'pilot', 'pilot', NOW(3), NOW(3))";

// The seeded roles are no contact roles: the user of the request becomes a
// pilot, whose profile holds the licence and the chief flags.
const char* const kPilot =
    "UPDATE `users` SET `role_id` = (SELECT `id` FROM `roles` WHERE `code` = 'pilot' LIMIT 1) WHERE `id` = "
    "UNHEX(REPLACE('{users}', '-', ''))";

// A complete Microsoft Entra sign-on with a stored secret.
const char* const kEntraSettings =
    "INSERT INTO `master_setting_values` (`setting_key`, `value`, `is_encrypted`, `created_at`, `updated_at`) VALUES "
    "('MS_ENTRA_TENANT_ID', 'tenant', 0, NOW(3), NOW(3)), ('MS_ENTRA_CLIENT_ID', 'client', 0, NOW(3), NOW(3)), "
    "('MS_ENTRA_CLIENT_SECRET', 'stored-secret', 0, NOW(3), NOW(3)), "
    "('MS_ENTRA_REDIRECT_URL', 'https://app.example.com/sso/callback', 0, NOW(3), NOW(3)), "
    "('MS_ENTRA_AUTHORITY', 'https://login.example.com/', 0, NOW(3), NOW(3)), "
    "('MS_ENTRA_SCOPES', 'openid,email', 0, NOW(3), NOW(3)) "
    "ON DUPLICATE KEY UPDATE `value` = `value`";

}  // namespace

// Some entries need rows that the seeding does not give and bring them as setup statements, the
// fifth value of an entry. An entry without a body must therefore pass an empty string first, as
// the GET of the Microsoft sign-on does. Where both pilot statements are given, kPilotRole has to
// come before kPilot: the second looks up the role by its code, and without that row the subquery
// yields NULL instead of a role id. The {users} in kPilot resolves to the same id as in the
// target, so the user made a pilot is the one the request changes.
std::vector<RouteRequest> DirectoryRouteRequests() {
  // The contact delete names user 17 and the delete of the users routes user 16, so the two can
  // run over the same tables without asking for the same row. The status and bulk updates set
  // is_active to true, which keeps users 0 and 1 active for the other entries. Both sign-on
  // entries run kEntraSettings, which leaves settings already stored as they are, including the
  // scopes an earlier PUT wrote. The PUT ends its scopes with the send's number, so that each send
  // asks for a new value: n = 5 gives openid,email,n5.
  return {
      {"POST",
       "/api/v1/contacts/create",
       "/api/v1/contacts/create",
       R"({"data":{"type":"contact_create","attributes":{"email":"contact{n}@example.com","username":"contact{n}",)"
       R"("first_name":"First {n}","last_name":"Last {n}","pilot":{"pilot_category":"regular","short_name":"P{n}"}}}})",
       {kPilotRole}},
      {"GET", "/api/v1/contacts/get-all", "/api/v1/contacts/get-all"},
      {"GET", "/api/v1/contacts/get-all/dt", "/api/v1/contacts/get-all/dt"},
      {"GET", "/api/v1/contacts/:user_id", "/api/v1/contacts/{users}"},
      {"PATCH", "/api/v1/contacts/:user_id", "/api/v1/contacts/{users}",
       R"({"data":{"type":"contact_update","attributes":{"first_name":"First {n}","mobile_phone":"+49 {n}"}}})"},
      {"DELETE", "/api/v1/contacts/:user_id", "/api/v1/contacts/{users.17}"},
      {"PATCH", "/api/v1/contacts/:user_id/status", "/api/v1/contacts/{users}/status",
       R"({"data":{"type":"contact_status_update","attributes":{"is_active":true}}})"},
      {"PATCH",
       "/api/v1/contacts/:user_id/role",
       "/api/v1/contacts/{users}/role",
       R"({"data":{"type":"contact_role_update","attributes":{"role_code":"pilot"}}})",
       {kPilotRole}},
      {"PATCH", "/api/v1/contacts/:user_id/pilot-category", "/api/v1/contacts/{users}/pilot-category",
       R"({"data":{"type":"contact_pilot_category_update","attributes":{"pilot_category":"regular"}}})"},
      {"PATCH", "/api/v1/contacts/:user_id/license", "/api/v1/contacts/{users}/license",
       R"({"data":{"type":"contact_license_update","attributes":{"license_no":"L-{n}"}}})", {kPilotRole, kPilot}},
      {"PATCH", "/api/v1/contacts/:user_id/chief-flags", "/api/v1/contacts/{users}/chief-flags",
       R"({"data":{"type":"contact_chief_flags_update","attributes":{"is_chief_pilot":false}}})", {kPilotRole, kPilot}},
      {"PATCH", "/api/v1/contacts/:user_id/responsible-complaints", "/api/v1/contacts/{users}/responsible-complaints",
       R"({"data":{"type":"contact_responsible_complaints_update","attributes":{"is_responsible_complaints":true}}})"},
      {"POST", "/api/v1/contacts/bulk-update", "/api/v1/contacts/bulk-update",
       R"({"data":{"type":"contact_bulk_update","attributes":{"user_ids":["{users}","{users.1}"],"is_active":true}}})"},
      {"GET", "/api/v1/master-settings/get", "/api/v1/master-settings/get"},
      {"POST", "/api/v1/master-settings/create", "/api/v1/master-settings/create",
       R"({"data":{"type":"master_settings","attributes":{"company_name":"Company {n}","title":"Title {n}"}}})"},
      {"PATCH", "/api/v1/master-settings/update/:uuid", "/api/v1/master-settings/update/{master_settings}",
       R"({"data":{"type":"master_settings","id":"{master_settings}","attributes":{"subtitle":"Subtitle {n}"}}})"},
      {"DELETE", "/api/v1/master-settings/delete/:uuid", "/api/v1/master-settings/delete/{master_settings.16}"},
      {"GET", "/api/v1/master-settings/sso/microsoft", "/api/v1/master-settings/sso/microsoft", "", {kEntraSettings}},
      // The stored secret stays: the authority is the stored one.
      {"PUT",
       "/api/v1/master-settings/sso/microsoft",
       "/api/v1/master-settings/sso/microsoft",
       R"({"data":{"type":"master_settings","attributes":{"MS_ENTRA_TENANT_ID":"tenant","MS_ENTRA_CLIENT_ID":"client",)"
       R"("MS_ENTRA_REDIRECT_URL":"https://app.example.com/sso/callback",)"
       R"("MS_ENTRA_AUTHORITY":"https://login.example.com/","MS_ENTRA_SCOPES":"openid,email,n{n}"}}})",
       {kEntraSettings}},
      {"GET", "/api/v1/branding/logo", "/api/v1/branding/logo"},
      {"GET", "/api/v1/branding/login-cover", "/api/v1/branding/login-cover"},
      {"GET", "/api/v1/branding/login-content", "/api/v1/branding/login-content"},
      {"GET", "/api/v1/public/branding/email-logo", "/api/v1/public/branding/email-logo"},
  };
}

}  // namespace testenv
