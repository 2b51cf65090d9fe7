#pragma once
// The crew profiles of a contact: one row per contact role the contact has
// been given, in that role's table, keyed by the contact's user id (a foreign
// key to users.id, ON UPDATE and ON DELETE CASCADE). Each record is declared
// once by its column table, which gives the migrator its table, and the
// stores its SELECT list and decoder.
//
//   auto rows = db.Query(ctx, "SELECT " + directory::PilotProfileColumns().SelectList() +
//                                 " FROM `pilot_profiles` WHERE `user_id` = ?", {user_id});
//   auto pilot = directory::PilotProfileColumns().Decode(rows->front());
//   for (const auto& t : directory::ContactProfileTables()) ... t.role_code, t.schema.name ...
//
// photo_file_id holds a file id as text, which the file manager counts as a
// reference to the file; is_dul is kept for the schema only: a pilot's DUL
// state comes from its DUL base roles (base_contact_roles with role code
// "dul").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/columns.hpp"
#include "core/schema/record.hpp"

namespace directory {

using core::schema::Id;
using core::schema::TimePoint;

// The six contact role codes, each with its profile table.
inline constexpr std::string_view kPilotRole = "pilot";
inline constexpr std::string_view kDoctorRole = "doctor";
inline constexpr std::string_view kAirRescuerRole = "air_rescuer";
inline constexpr std::string_view kTechnicianRole = "technician";
inline constexpr std::string_view kFlightAssistantRole = "flight_assistant";
inline constexpr std::string_view kStaffRole = "staff";

// The columns every profile has; location .. note come after the role's own
// columns, photo_file_id last before the audit columns.
struct ProfileFields : core::schema::AuditFields {
  Id user_id;
  std::optional<std::string> short_name;
  std::optional<std::string> location;
  std::optional<std::string> postcode;
  std::optional<std::string> street_line;
  std::optional<std::string> note;
  std::optional<std::string> photo_file_id;
};

struct PilotProfile : ProfileFields {
  std::string pilot_category;  // "regular", "freelance", "dry_lease"
  std::optional<std::string> license_no;
  std::optional<TimePoint> license_issued_at;
  std::optional<TimePoint> license_expired_at;
  std::optional<std::string> technician_license_no;
  bool has_ifr_qualification = false;
  bool is_chief_pilot = false;
  bool is_dul = false;
  std::int64_t total_flight_minutes = 0;
  std::int64_t responsible_pilot_minutes = 0;
  std::int64_t second_pilot_minutes = 0;
  std::int64_t double_command_minutes = 0;
  std::int64_t flight_instructor_minutes = 0;
  std::int64_t night_flight_minutes = 0;
  std::int64_t ifr_flight_minutes = 0;
  std::optional<double> weight_kg;
};

struct DoctorProfile : ProfileFields {
  std::optional<std::string> medical_license_no;
  std::optional<TimePoint> license_issued_at;
  std::optional<TimePoint> license_expired_at;
  std::optional<std::string> specialization;
  std::optional<std::string> sub_specialization;
  bool is_chief_physician = false;
};

struct AirRescuerProfile : ProfileFields {
  bool is_chief_physician_in_charge = false;
  bool responsible_flight_rescuer = false;
};

struct TechnicianProfile : ProfileFields {
  std::optional<std::string> license_no;
  bool is_chief_technician = false;
  bool is_responsible_complaints = false;
};

struct FlightAssistantProfile : ProfileFields {};

struct StaffProfile : ProfileFields {
  std::optional<std::string> role_label;
};

const core::db::ColumnTable<PilotProfile>& PilotProfileColumns();
const core::db::ColumnTable<DoctorProfile>& DoctorProfileColumns();
const core::db::ColumnTable<AirRescuerProfile>& AirRescuerProfileColumns();
const core::db::ColumnTable<TechnicianProfile>& TechnicianProfileColumns();
const core::db::ColumnTable<FlightAssistantProfile>& FlightAssistantProfileColumns();
const core::db::ColumnTable<StaffProfile>& StaffProfileColumns();

// A contact role with its profile table.
struct ContactProfileTable {
  std::string_view role_code;
  const core::db::Table& schema;  // its name is the table's
};

// The six in the order pilot, doctor, air_rescuer, technician,
// flight_assistant, staff: the order a contact's profile rows are deleted in.
const std::vector<ContactProfileTable>& ContactProfileTables();

// The profile table of a contact role code (compared as given), or nullptr.
const ContactProfileTable* FindContactProfileTable(std::string_view role_code);

}  // namespace directory
