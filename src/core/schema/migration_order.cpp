/*
 * Turns the declared tables, in whatever order they come, into the list the migrator works
 * through. A first pass over a fixed array of names picks out the declared tables, a second over
 * the declarations appends those the array lacks, and a last one registers the names still open as
 * awaited. The passes share a set of the names already added, which drops duplicates and tells the
 * last pass what is left.
 */
#include "core/schema/migration_order.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>

namespace core::schema {

namespace {

// The count must match the names: a larger one would leave empty names at the end, which would
// then be awaited as tables, and a smaller one does not compile. Referenced tables need not come
// first: flight_data stands before no_icao_codes, to which its hospital keys point.
constexpr std::array<std::string_view, 76> kOrder = {
    "roles",
    "permissions",
    "users",
    "user_roles",
    "email_outbox_messages",
    "pilot_profiles",
    "doctor_profiles",
    "air_rescuer_profiles",
    "technician_profiles",
    "flight_assistant_profiles",
    "staff_profiles",
    "role_permissions",
    "user_identities",
    "user_microsoft_oauth_tokens",
    "user_totp",
    "user_email_login_otps",
    "user_webauthn_credentials",
    "password_reset_tokens",
    "security_pin_reset_tokens",
    "auth_runtime_tokens",
    "queue_idempotency_records",
    "helicopters",
    "flight_inspections",
    "flights",
    "flight_data",
    "missions",
    "reserve_acs",
    "helicopter_files",
    "before_flight_inspections",
    "after_flight_inspections",
    "flight_prep_checks",
    "flight_inspection_file_checklists",
    "takeover_acs",
    "takeover_roster_crews",
    "takeover_other_people",
    "fleet_statuses",
    "maintenance_schedules",
    "fleet_status_files",
    "fleet_status_service_logs",
    "facilities",
    "file_folders",
    "file_files",
    "attachments",
    "file_upload_intents",
    "file_processing_outbox_messages",
    "file_status_realtime_events",
    "base_categories",
    "bases",
    "base_contact_roles",
    "duls",
    "medicine_groups",
    "motor_reactions",
    "medicine_motor_reactions",
    "medicines",
    "vocations",
    "hems_opcs",
    "forces_present",
    "no_icao_codes",
    "health_insurance_companies",
    "federal_states",
    "icaos",
    "lands",
    "hems_operational_data",
    "hems_operational_data_forces_present",
    "hems_operational_files",
    "hems_operation_categories",
    "hems_operations",
    "master_settings",
    "master_setting_values",
    "duty_rosters",
    "duty_roster_crews",
    "air_rescuer_checklists",
    "air_rescuer_checklist_items",
    "audit_logs",
    "insurance_patient_data",
    "patient_data",
};

}  // namespace

std::span<const std::string_view> MigrationOrder() { return kOrder; }

core::db::MigrationList BuildMigrationList(const std::vector<core::db::Table>& declared) {
  core::db::MigrationList list;
  std::set<std::string, std::less<>> taken;
  auto take = [&](const core::db::Table& t) {
    // The first declaration of a name wins; a later one is dropped even when its columns differ.
    if (taken.insert(t.name).second) list.Add(t);
  };
  // With users, roles and a table x outside the order declared, this pass adds roles, then users,
  // the next adds x, and the other 74 names are awaited.
  for (auto name : kOrder) {
    auto it = std::find_if(declared.begin(), declared.end(), [&](const auto& t) { return t.name == name; });
    if (it != declared.end()) take(*it);
  }
  for (const auto& t : declared) {
    if (std::find(kOrder.begin(), kOrder.end(), t.name) == kOrder.end()) take(t);
  }
  // The ordered tables that no module declares yet arrive later.
  for (auto name : kOrder) {
    if (!taken.count(name)) list.Await(std::string(name));
  }
  return list;
}

}  // namespace core::schema
