#pragma once
// The records of the takeover side of a flight, declared here, below the
// modules that write them, so that flights reads the same records: the
// flight inspection and the reserve aircraft (written by the inspections
// module), the takeover header with its crew rows and other people (written
// by the roster module). Each is declared once by its column table, which
// gives the migration its table (listed by the writing module's Tables()),
// the SELECT list, the insert values and the decoder. The roster and
// inspections modules name them in their own namespaces.
//
//   takeover_acs ──reserve_ac_id──▶ reserve_acs ──inspection_id──▶ flight_inspections
//        ▲                               └──helicopter_id──▶ helicopters
//        ├──takeover_id── takeover_roster_crews
//        └──takeover_id── takeover_other_people
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/table.hpp"
#include "core/schema/record.hpp"
#include "fleet/helicopters/helicopter.hpp"
#include "org/bases/base.hpp"

namespace flights {

using core::schema::Id;
using core::schema::TimePoint;

// ---- inspections ----

// The head record of the three stages of one reserve aircraft. Rows are never
// deleted.
struct FlightInspection : core::schema::AuditFields {
  Id id;
  TimePoint inspection_date{};   // a calendar day: midnight UTC
  std::string status = "Draft";  // "Draft", "InProgress" or "Completed"; writers store "Draft"

  static constexpr std::string_view TableName() { return "flight_inspections"; }
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// One helicopter held in reserve for one flight inspection. Soft-deleted.
struct ReserveAc : core::schema::AuditFields {
  Id id;
  std::string status = "pending";  // "pending", "onprogress" or "approved"
  Id base_id;                      // written by the takeover only
  Id aircraft_id;                  // helicopter_id
  Id inspection_id;
  std::optional<std::string> notes;  // written by the takeover only
  std::optional<TimePoint> deleted_at;
  Id deleted_by;

  // Filled only by the reads that say they preload them.
  std::optional<fleet::Helicopter> aircraft;
  std::optional<FlightInspection> inspection;

  static constexpr std::string_view TableName() { return "reserve_acs"; }
  // A new UUIDv7 when the id is empty, and the status through
  // NormalizeReserveAcStatus.
  void BeforeCreate();
};

// "approved" and "onprogress" (trimmed, any case) as they are; every other
// text, the empty one included, "pending".
std::string NormalizeReserveAcStatus(std::string_view status);

// ---- roster ----

// What a crew row holds of one person in one role: the account (empty for a
// person without one), the free name and contacts of a person without an
// account, the date range of a ranged assignment, the person's own shift,
// and the pilot qualifications, kept for additional pilots. The rows of the
// takeover and of the duty roster (roster module) share it.
struct CrewFields : core::schema::AuditFields {
  std::string role_code;
  std::string crew_type = "main";
  Id user_id;
  std::string name_label;  // empty for account holders
  std::string mobile_phone;
  std::string email;
  std::optional<TimePoint> confirm_at;
  std::optional<std::chrono::year_month_day> date_start;
  std::optional<std::chrono::year_month_day> date_end;
  std::optional<std::chrono::seconds> shift_start;  // a time of day, to the second; none is NULL
  std::optional<std::chrono::seconds> shift_end;
  bool flight_instructor = false;
  bool line_checker = false;
  bool supervisor = false;
  bool examiner = false;
  bool co_pilot = false;
  std::optional<TimePoint> deleted_at;
  Id deleted_by;
};

// One person in one role of a takeover. The takeover transaction writes
// role_code "pilot", "doctor", "rescuer" or "helper", the empty texts for
// name and contacts and NULL dates and shifts; confirm_at is never set.
struct TakeoverRosterCrew : CrewFields {
  Id id;
  Id takeover_id;

  static constexpr std::string_view TableName() { return "takeover_roster_crews"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// A person without an account who took part in a takeover.
struct TakeoverOtherPerson : core::schema::AuditFields {
  Id id;
  Id takeover_id;
  std::string name;
  std::string mobile_phone;
  std::string email;
  std::optional<TimePoint> deleted_at;
  Id deleted_by;

  static constexpr std::string_view TableName() { return "takeover_other_people"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// The header of a shift takeover. It has no duty date, notes or helicopter
// of its own: the date is its flight's, the notes and the helicopter are
// its reserve aircraft's.
struct TakeoverAc : core::schema::AuditFields {
  Id id;
  Id base_id;
  Id reserve_ac_id;
  std::optional<TimePoint> deleted_at;
  Id deleted_by;

  // The relations, filled by the reads that load them (LoadTakeoverRelations)
  // and never written. None is filtered on deleted_at: a soft-deleted base or
  // reserve aircraft is still there, and the two lists hold every row of the
  // takeover, soft-deleted ones included (oldest first). base and reserve_ac
  // are none when the header names none, the row is gone or the read did
  // not load them.
  std::optional<org::Base> base;
  std::optional<ReserveAc> reserve_ac;  // with its aircraft and inspection
  std::vector<TakeoverRosterCrew> roster_crews;
  std::vector<TakeoverOtherPerson> other_people;
  // Whether a crew row or another person (soft-deleted ones count) names
  // the takeover: what the two lists would show, also for the reads that
  // leave them empty (the short preload set).
  bool has_people = false;

  static constexpr std::string_view TableName() { return "takeover_acs"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

const core::db::ColumnTable<FlightInspection>& FlightInspectionColumns();
const core::db::ColumnTable<ReserveAc>& ReserveAcColumns();
const core::db::ColumnTable<TakeoverAc>& TakeoverAcColumns();
const core::db::ColumnTable<TakeoverRosterCrew>& TakeoverRosterCrewColumns();
const core::db::ColumnTable<TakeoverOtherPerson>& TakeoverOtherPersonColumns();

// The column groups of CrewFields, for the crew tables of R.
namespace crew_columns {

namespace db = core::db;

// The free name and contacts of a person without an account.
template <class R>
std::vector<db::ColumnField<R>> ContactFieldsOf() {
  return {db::Field<R>(db::Text("name_label", 191), &CrewFields::name_label),
          db::Field<R>(db::Text("mobile_phone", 64), &CrewFields::mobile_phone),
          db::Field<R>(db::Text("email", 191), &CrewFields::email)};
}

// The date range and the person's own shift; then the five pilot flags,
// tinyint(1) NOT NULL DEFAULT 0, the audit columns and the soft delete.
template <class R>
std::vector<db::ColumnField<R>> RangeAndFlagFieldsOf() {
  const auto flag = [](std::string name) { return db::Sql(std::move(name), "tinyint(1)").NotNull().Default("0"); };
  return db::Fields<R>(
      {db::Field<R>(db::Date("date_start"), &CrewFields::date_start),
       db::Field<R>(db::Date("date_end"), &CrewFields::date_end),
       db::Field<R>(db::Time("shift_start"), &CrewFields::shift_start),
       db::Field<R>(db::Time("shift_end"), &CrewFields::shift_end),
       db::Field<R>(flag("flight_instructor"), &CrewFields::flight_instructor),
       db::Field<R>(flag("line_checker"), &CrewFields::line_checker),
       db::Field<R>(flag("supervisor"), &CrewFields::supervisor), db::Field<R>(flag("examiner"), &CrewFields::examiner),
       db::Field<R>(flag("co_pilot"), &CrewFields::co_pilot)},
      db::AuditFieldsOf<R>(), db::SoftDeleteFieldsOf<R>(false));
}

// role_code varchar(64) NOT NULL and crew_type varchar(32) NOT NULL DEFAULT 'main'.
template <class R>
std::vector<db::ColumnField<R>> RoleFieldsOf() {
  return {db::Field<R>(db::Text("role_code", 64).NotNull(), &CrewFields::role_code),
          db::Field<R>(db::Text("crew_type", 32).NotNull().Default("'main'"), &CrewFields::crew_type)};
}

}  // namespace crew_columns

}  // namespace flights
