/*
 * Writes the reference roles, permissions, their links and a few trial users, in a form that can
 * be run again and again. Rows are matched by the tables' unique keys: a new row takes a fresh id,
 * an existing one keeps its id and has only the columns named in the statement's tail changed.
 * Roles and permissions must be seeded before the links between them, and roles before the roster
 * users, because the later steps look up ids that the earlier ones stored. Only the roster users
 * run in a transaction opened here; the other steps work directly on the pool.
 */
#include "identity/seed.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "identity/permission_catalogue.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace identity {

namespace db = core::db;

namespace {

struct RoleSeed {
  std::string_view name;
  std::string_view description;
};

// Each name is stored as both code and name. The link seeding finds "admin", "staff" and "pilot"
// by these names, so a rename here must be made there too; the row under the old name is not
// removed.
constexpr std::array<RoleSeed, 8> kRoles = {{
    {"admin", "Full access to all resources."},
    {"staff", "Operational access with limited admin rights."},
    {"user", "Regular end-user access."},
    {"pilot", "HEMS pilot contact role."},
    {"doctor", "HEMS doctor contact role."},
    {"air_rescuer", "HEMS air rescuer contact role."},
    {"technician", "HEMS technician contact role."},
    {"flight_assistant", "HEMS flight assistant contact role."},
}};

// Each key must exist in the permissions table, or the seeding of links stops at it. Taking a key
// off the list doesn't revoke it where it was already granted, since links are only added. The
// array size must match the entries: a larger one would leave empty keys at the end to be looked
// up.
constexpr std::array<std::string_view, 32> kStaffPermissions = {
    "user.read",
    "role.read",
    "role.permission.read",
    "helicopter.read",
    "flight_inspection.read",
    "flight.read",
    "reserve_ac.read",
    "facility.read",
    "base.read",
    "hems_base.read",
    "medicine.read",
    "vocation.read",
    "opc.read",
    "forces_present.read",
    "hospital.read",
    "health_insurance_companies.read",
    "federal_state.read",
    "icao.read",
    "land.read",
    "master_settings.read",
    "file_manager.read",
    "duty_roster.read",
    "air_rescuer_checklist.read",
    "flight_prep_check.create",
    "flight_prep_check.read",
    "flight_prep_check.update",
    "audit.read",
    "insurance_patient_data.read",
    "patient_data.read",
    "operation.read",
    "operation_category.read",
    "hems_operation.read",
};

constexpr std::array<std::string_view, 2> kPilotPermissions = {"flight.read", "duty_roster.read"};

// The local part forms the e-mail address, by which an existing user is recognised; changing it
// creates another user and leaves the old one. The role code is compared in normalized form.
struct RosterSeed {
  std::string_view local_part;
  std::string_view first_name;
  std::string_view last_name;
  std::string_view mobile_phone;
  std::string_view role_code;
};

constexpr std::array<RosterSeed, 5> kRosterUsers = {{
    {"pilot.main", "Pilot", "Main", "+620001", "pilot"},
    {"pilot.additional", "Pilot", "Additional", "+620002", "pilot"},
    {"doctor.main", "Doctor", "Main", "+620003", "doctor"},
    {"rescuer.main", "Rescuer", "Main", "+620004", "air_rescuer"},
    {"helper.main", "Helper", "Main", "+620005", "flight_assistant"},
}};

std::string Normalize(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

using kernel::text::Trimmed;

// A fresh id for a row that may turn out to exist; none of the duplicate clauses here takes over
// the new id, so it is then discarded.
db::Param NewId() { return db::Param(kernel::uuidv7::MustNew()); }

// Inserts a link row (id, <a>, <b>); an existing pair is left as it is.
kernel::Result<void> InsertPair(const kernel::Context& ctx, db::Executor& ex, std::string_view table, std::string first,
                                std::string second, const kernel::Id& a, const kernel::Id& b) {
  // Setting id to itself changes nothing but turns a duplicate into a success. INSERT IGNORE would
  // also hide other errors, which still surface this way.
  auto done = db::Insert(ctx, ex, table, {"id", std::move(first), std::move(second)}, {{NewId(), a, b}},
                         {.tail = "ON DUPLICATE KEY UPDATE `id` = `id`"});
  if (!done) return std::unexpected(done.error());
  return {};
}

// The id has to be read back, because a role stored by an earlier run keeps its first id.
kernel::Result<kernel::Id> RoleIdByName(const kernel::Context& ctx, db::Executor& ex, std::string_view name) {
  auto row = ex.QueryOne(ctx, "SELECT `id` FROM `roles` WHERE `name` = ? LIMIT 1", {name});
  if (!row) return std::unexpected(row.error());
  return row->Get<kernel::Id>(0);
}

// Reads the table rather than the catalogue, so permissions added by other means are granted as
// well. A failure stops the loop, and the pairs inserted before it stay when ex is the pool.
kernel::Result<void> AssignAllPermissionsToRole(const kernel::Context& ctx, db::Executor& ex, std::string_view role) {
  auto roleId = RoleIdByName(ctx, ex, role);
  if (!roleId) return std::unexpected(roleId.error());
  auto permissions = ex.Query(ctx, "SELECT `id` FROM `permissions`");
  if (!permissions) return std::unexpected(permissions.error());
  for (const auto& p : *permissions) {
    auto done = InsertPair(ctx, ex, "role_permissions", "role_id", "permission_id", *roleId, p.Get<kernel::Id>(0));
    if (!done) return done;
  }
  return {};
}

// Looks up both ids for each key, so every call costs two reads and one insert.
kernel::Result<void> AssignPermissionToRole(const kernel::Context& ctx, db::Executor& ex, std::string_view role,
                                            std::string_view key) {
  auto roleId = RoleIdByName(ctx, ex, role);
  if (!roleId) return std::unexpected(roleId.error());
  auto permission = ex.QueryOne(ctx, "SELECT `id` FROM `permissions` WHERE `key` = ? LIMIT 1", {key});
  if (!permission) return std::unexpected(permission.error());
  return InsertPair(ctx, ex, "role_permissions", "role_id", "permission_id", *roleId, permission->Get<kernel::Id>(0));
}

}  // namespace

kernel::Result<void> SeedUsersTimezoneDefault(const kernel::Context& ctx, db::Pool& pool) {
  // The condition spares any zone already set, so a repeated run changes no user's choice.
  auto done = pool.Exec(ctx, "UPDATE `users` SET `timezone` = ? WHERE `timezone` IS NULL OR `timezone` = ''", {"UTC"});
  if (!done) return std::unexpected(done.error());
  return {};
}

kernel::Result<void> SeedRoles(const kernel::Context& ctx, db::Pool& pool) {
  std::vector<db::Params> rows;
  for (const auto& r : kRoles) rows.push_back({NewId(), r.name, r.name, r.description});
  // The name is left out of the update: a role found by its code keeps the name it has.
  auto done = db::Insert(ctx, pool, "roles", {"id", "code", "name", "description"}, std::move(rows),
                         {.tail = "ON DUPLICATE KEY UPDATE `code` = VALUES(`code`), "
                                  "`description` = VALUES(`description`)"});
  if (!done) return std::unexpected(done.error());
  return {};
}

kernel::Result<void> SeedPermissions(const kernel::Context& ctx, db::Pool& pool) {
  std::vector<db::Params> rows;
  for (const auto& p : PermissionCatalogue()) rows.push_back({NewId(), p.name, p.key, p.description, p.requires_pin});
  // The key is not updated either, so a row matched by its name keeps its old key.
  auto done =
      db::Insert(ctx, pool, "permissions", {"id", "name", "key", "description", "requires_pin"}, std::move(rows),
                 {.tail = "ON DUPLICATE KEY UPDATE `name` = VALUES(`name`), "
                          "`description` = VALUES(`description`)"});
  if (!done) return std::unexpected(done.error());
  return {};
}

kernel::Result<void> SeedRolePermissions(const kernel::Context& ctx, db::Pool& pool) {
  // Admin is linked to what the table holds at this moment, so a permission inserted later reaches
  // it only at the next run. A failure part-way leaves the earlier links, and running again fills
  // in the rest.
  if (auto done = AssignAllPermissionsToRole(ctx, pool, "admin"); !done) return done;
  for (auto key : kStaffPermissions) {
    if (auto done = AssignPermissionToRole(ctx, pool, "staff", key); !done) return done;
  }
  for (auto key : kPilotPermissions) {
    if (auto done = AssignPermissionToRole(ctx, pool, "pilot", key); !done) return done;
  }
  return {};
}

kernel::Result<void> SeedRosterUsers(const kernel::Context& ctx, db::Pool& pool) {
  return db::WithTransaction(ctx, pool, [&](const kernel::Context& tx) -> kernel::Result<void> {
    // Every statement below goes through ex and tx rather than the pool, so that all of them
    // belong to the one transaction.
    auto& ex = db::DB(tx, pool);

    // Distinct codes for the query: the five users give four, as two of them are pilots.
    std::vector<std::string> codes;
    for (const auto& seed : kRosterUsers) {
      auto code = Normalize(seed.role_code);
      if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
    auto roles =
        ex.Query(tx, "SELECT `id`, `code`, `name` FROM `roles` WHERE LOWER(`code`) IN (?) OR LOWER(`name`) IN (?)",
                 {db::In(codes), db::In(codes)});
    if (!roles) return std::unexpected(roles.error());
    std::map<std::string, kernel::Id> roleIds;
    for (const auto& r : *roles) {
      auto code = Normalize(r.Get<std::string>(1));
      // A role is filed under its code, or under its name when the code is blank: code "" with
      // name "Pilot" gives "pilot". A role that has a code is not filed under its name, even if
      // the name is what the query matched.
      roleIds[code.empty() ? Normalize(r.Get<std::string>(2)) : code] = r.Get<kernel::Id>(0);
    }

    const auto now = db::NowUTC();
    for (const auto& seed : kRosterUsers) {
      auto role = roleIds.find(Normalize(seed.role_code));
      if (role == roleIds.end() || role->second.Empty()) continue;
      const std::string email = Normalize(std::string(seed.local_part) + "@" + std::string(kRosterSeedMailDomain));
      // For an existing address, id, username and created_at stay, while the listed columns return
      // to the seeded values; a trial user who was deactivated becomes active again.
      auto done = db::Insert(
          tx, ex, "users",
          {"id", "email", "first_name", "last_name", "mobile_phone", "username", "role_id", "timezone", "is_active",
           "email_verified_at", "created_at", "updated_at"},
          {{NewId(), email, Trimmed(seed.first_name), Trimmed(seed.last_name), Trimmed(seed.mobile_phone), nullptr,
            role->second, "UTC", true, now, now, now}},
          {.tail = "ON DUPLICATE KEY UPDATE `first_name` = VALUES(`first_name`), `last_name` = VALUES(`last_name`), "
                   "`mobile_phone` = VALUES(`mobile_phone`), `timezone` = VALUES(`timezone`), "
                   "`role_id` = VALUES(`role_id`), `is_active` = VALUES(`is_active`), "
                   "`email_verified_at` = VALUES(`email_verified_at`), `updated_at` = VALUES(`updated_at`)"});
      if (!done) return std::unexpected(done.error());
      // The id generated for the insert is not the stored one when the user already existed, so
      // the link must use the id read here.
      auto user = ex.QueryOne(tx, "SELECT `id` FROM `users` WHERE `email` = ? LIMIT 1", {email});
      if (!user) return std::unexpected(user.error());
      // Adds the link for the seeded role and leaves the user's other role links alone, although
      // role_id above is overwritten.
      if (auto linked = InsertPair(tx, ex, "user_roles", "user_id", "role_id", user->Get<kernel::Id>(0), role->second);
          !linked) {
        return linked;
      }
    }
    return {};
  });
}

bool RosterSeedRequested(std::string_view value) { return Normalize(value) == "true"; }

bool RosterSeedRequested() {
  const char* value = std::getenv("SEED_ROSTER_USERS");
  // An unset variable gives a null pointer, which must not reach the string_view constructor.
  return value != nullptr && RosterSeedRequested(std::string_view(value));
}

}  // namespace identity
