#pragma once
// The stored records of the duty roster and the takeover: roster headers and
// their crew rows, takeover headers with their crew and other people. Each is
// declared once by its column table, which gives the migration its table and
// the stores their SELECT list, insert values and decoder.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/table.hpp"
#include "core/schema/record.hpp"

namespace roster {

using core::schema::Id;
using core::schema::TimePoint;
using Date = std::optional<std::chrono::year_month_day>;
// A time of day, to the second; none is NULL.
using Clock = std::optional<std::chrono::seconds>;

// The crew list of one base for one day.
struct DutyRoster : core::schema::AuditFields {
  Id id;
  Id flight_id;  // the flight opened for a regular-base roster
  Id base_id;
  std::chrono::year_month_day duty_date{};
  std::optional<TimePoint> deleted_at;
  Id deleted_by;

  static constexpr std::string_view TableName() { return "duty_rosters"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// What a crew row holds of one person in one role: the account (empty for a
// person without one), the free name and contacts of a person without an
// account, the date range of a ranged assignment, the person's own shift,
// and the pilot qualifications, kept for additional pilots.
struct CrewFields : core::schema::AuditFields {
  std::string role_code;
  std::string crew_type = "main";
  Id user_id;
  std::string name_label;  // empty for account holders
  std::string mobile_phone;
  std::string email;
  std::optional<TimePoint> confirm_at;
  Date date_start;
  Date date_end;
  Clock shift_start;
  Clock shift_end;
  bool flight_instructor = false;
  bool line_checker = false;
  bool supervisor = false;
  bool examiner = false;
  bool co_pilot = false;
  std::optional<TimePoint> deleted_at;
  Id deleted_by;
};

// One person on one roster in one role.
struct DutyRosterCrew : CrewFields {
  Id id;
  Id roster_id;
  Id takeover_ac_id;

  static constexpr std::string_view TableName() { return "duty_roster_crews"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// The takeover records, declared with their relations in roster/takeover.hpp.
struct TakeoverAc;
struct TakeoverRosterCrew;
struct TakeoverOtherPerson;

const core::db::ColumnTable<DutyRoster>& DutyRosterColumns();
const core::db::ColumnTable<DutyRosterCrew>& DutyRosterCrewColumns();
const core::db::ColumnTable<TakeoverAc>& TakeoverAcColumns();
const core::db::ColumnTable<TakeoverRosterCrew>& TakeoverRosterCrewColumns();
const core::db::ColumnTable<TakeoverOtherPerson>& TakeoverOtherPersonColumns();

// Every table of this module, for the migration list.
std::vector<core::db::Table> Tables();

}  // namespace roster
