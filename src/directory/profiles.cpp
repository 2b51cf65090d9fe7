/*
 * Builds the column tables of the profile records and lists them by role code. Each accessor holds
 * its table in a function-local static and gets it from ProfileTable, which sets the role's own
 * columns between the shared ones, so the column order is decided in one place.
 * ContactProfileTables asks every accessor for its schema, so its first call builds whichever
 * tables do not exist yet, and FindContactProfileTable searches that list. The statics live until
 * the program ends, which keeps the references and pointers handed out valid.
 */
#include "directory/profiles.hpp"

#include <utility>

namespace directory {

namespace db = core::db;

namespace {

// user_id, short_name, the role's own columns, location .. note, the columns
// that follow note, photo_file_id and the audit columns; user_id refers to
// its users row.
template <class R>
db::ColumnTable<R> ProfileTable(std::string table, std::vector<db::ColumnField<R>> own,
                                std::vector<db::ColumnField<R>> after_note = {}) {
  // R must derive from ProfileFields. It is spelled out in Field<R> because &R::user_id names an
  // inherited member and so has the type of a pointer to a member of the base, from which R could
  // not be deduced.
  std::vector<db::ColumnField<R>> fields = {
      db::Field<R>(db::Id("user_id").PrimaryKey(), &R::user_id),
      db::Field<R>(db::Text("short_name", 120), &R::short_name),
  };
  // The order of the inserts is the order of the columns. For StaffProfile it comes out as
  // user_id, short_name, role_label, location, postcode, street_line, note, photo_file_id, then
  // the audit columns.
  fields.insert(fields.end(), own.begin(), own.end());
  // The elements of a braced list are const, so f is a copy by value; that copy is what can be
  // moved into fields.
  for (auto f :
       {db::Field<R>(db::Text("location", 255), &R::location), db::Field<R>(db::Text("postcode", 32), &R::postcode),
        db::Field<R>(db::Text("street_line", 255), &R::street_line), db::Field<R>(db::Sql("note", "text"), &R::note)}) {
    fields.push_back(std::move(f));
  }
  // Empty unless the role passes a second list: the pilot's weight_kg lands between note and
  // photo_file_id this way.
  fields.insert(fields.end(), after_note.begin(), after_note.end());
  fields.push_back(db::Field<R>(db::Text("photo_file_id", 255), &R::photo_file_id));
  for (auto& f : db::AuditFieldsOf<R>()) fields.push_back(std::move(f));
  // A profile row needs an existing users row, and deleting that user deletes the profile with it.
  return db::ColumnTable<R>(std::move(table), std::move(fields),
                            {.foreign_keys = {db::Reference("user_id", "users", db::FkAction::Cascade)}});
}

// NOT NULL with a default is what lets the record hold a plain bool: no row can carry a NULL to
// decode. The default agrees with the member's own initializer, false.
db::Column Flag(std::string name) { return db::Bool(std::move(name)).NotNull().Default("false"); }
// The same rule for counters: never NULL, and 0 both in the column and in the member's
// initializer.
db::Column Minutes(std::string name) { return db::Int(std::move(name)).NotNull().Default("0"); }

}  // namespace

const db::ColumnTable<PilotProfile>& PilotProfileColumns() {
  using R = PilotProfile;
  // Built once, on the first call. pilot_category is NOT NULL without a default, so its member is
  // a plain string, while the nullable columns decode into optional members.
  static const db::ColumnTable<R> t =
      ProfileTable<R>("pilot_profiles",
                      {
                          db::Field<R>(db::Text("pilot_category", 16).NotNull().Index(), &R::pilot_category),
                          db::Field<R>(db::Text("license_no", 120).Index(), &R::license_no),
                          db::Field<R>(db::Timestamp("license_issued_at"), &R::license_issued_at),
                          db::Field<R>(db::Timestamp("license_expired_at"), &R::license_expired_at),
                          db::Field<R>(db::Text("technician_license_no", 120), &R::technician_license_no),
                          db::Field<R>(Flag("has_ifr_qualification"), &R::has_ifr_qualification),
                          db::Field<R>(Flag("is_chief_pilot"), &R::is_chief_pilot),
                          db::Field<R>(Flag("is_dul"), &R::is_dul),
                          db::Field<R>(Minutes("total_flight_minutes"), &R::total_flight_minutes),
                          db::Field<R>(Minutes("responsible_pilot_minutes"), &R::responsible_pilot_minutes),
                          db::Field<R>(Minutes("second_pilot_minutes"), &R::second_pilot_minutes),
                          db::Field<R>(Minutes("double_command_minutes"), &R::double_command_minutes),
                          db::Field<R>(Minutes("flight_instructor_minutes"), &R::flight_instructor_minutes),
                          db::Field<R>(Minutes("night_flight_minutes"), &R::night_flight_minutes),
                          db::Field<R>(Minutes("ifr_flight_minutes"), &R::ifr_flight_minutes),
                      },
                      {db::Field<R>(db::Decimal("weight_kg", 8, 2), &R::weight_kg)});
  return t;
}

const db::ColumnTable<DoctorProfile>& DoctorProfileColumns() {
  using R = DoctorProfile;
  // No second list is passed, so photo_file_id directly follows note.
  static const db::ColumnTable<R> t = ProfileTable<R>(
      "doctor_profiles", {
                             db::Field<R>(db::Text("medical_license_no", 120).Index(), &R::medical_license_no),
                             db::Field<R>(db::Timestamp("license_issued_at"), &R::license_issued_at),
                             db::Field<R>(db::Timestamp("license_expired_at"), &R::license_expired_at),
                             db::Field<R>(db::Text("specialization", 120), &R::specialization),
                             db::Field<R>(db::Text("sub_specialization", 120), &R::sub_specialization),
                             db::Field<R>(Flag("is_chief_physician"), &R::is_chief_physician),
                         });
  return t;
}

const db::ColumnTable<AirRescuerProfile>& AirRescuerProfileColumns() {
  using R = AirRescuerProfile;
  static const db::ColumnTable<R> t = ProfileTable<R>(
      "air_rescuer_profiles", {
                                  db::Field<R>(Flag("is_chief_physician_in_charge"), &R::is_chief_physician_in_charge),
                                  db::Field<R>(Flag("responsible_flight_rescuer"), &R::responsible_flight_rescuer),
                              });
  return t;
}

const db::ColumnTable<TechnicianProfile>& TechnicianProfileColumns() {
  using R = TechnicianProfile;
  static const db::ColumnTable<R> t = ProfileTable<R>(
      "technician_profiles", {
                                 db::Field<R>(db::Text("license_no", 120).Index(), &R::license_no),
                                 db::Field<R>(Flag("is_chief_technician"), &R::is_chief_technician),
                                 db::Field<R>(Flag("is_responsible_complaints"), &R::is_responsible_complaints),
                             });
  return t;
}

const db::ColumnTable<FlightAssistantProfile>& FlightAssistantProfileColumns() {
  // The role has no columns of its own; the empty list leaves just the shared ones.
  static const db::ColumnTable<FlightAssistantProfile> t =
      ProfileTable<FlightAssistantProfile>("flight_assistant_profiles", {});
  return t;
}

const db::ColumnTable<StaffProfile>& StaffProfileColumns() {
  using R = StaffProfile;
  static const db::ColumnTable<R> t =
      ProfileTable<R>("staff_profiles", {db::Field<R>(db::Text("role_label", 120), &R::role_label)});
  return t;
}

const std::vector<ContactProfileTable>& ContactProfileTables() {
  // An entry refers to the accessor's schema and does not copy it. A role missing from this list
  // is not found by FindContactProfileTable.
  static const std::vector<ContactProfileTable> tables = {
      {kPilotRole, PilotProfileColumns().Schema()},
      {kDoctorRole, DoctorProfileColumns().Schema()},
      {kAirRescuerRole, AirRescuerProfileColumns().Schema()},
      {kTechnicianRole, TechnicianProfileColumns().Schema()},
      {kFlightAssistantRole, FlightAssistantProfileColumns().Schema()},
      {kStaffRole, StaffProfileColumns().Schema()},
  };
  return tables;
}

const ContactProfileTable* FindContactProfileTable(std::string_view role_code) {
  for (const auto& t : ContactProfileTables()) {
    // An exact match: "pilot" is found, "Pilot" or "pilot " is not. The pointer leads into the
    // static list, so the caller must not delete it.
    if (t.role_code == role_code) return &t;
  }
  return nullptr;
}

}  // namespace directory
