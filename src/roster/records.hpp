#pragma once
// The stored records of the duty roster and the takeover: roster headers and
// their crew rows, takeover headers with their crew and other people. Each is
// declared once by its column table, which gives the migration its table and
// the stores their SELECT list, insert values and decoder; the takeover's are
// declared in the flights module, which reads them too.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/table.hpp"
#include "core/schema/record.hpp"
#include "flights/takeover_records.hpp"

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

// The crew fields and the takeover records are declared below this module,
// where the flights module reads them too (flights/takeover_records.hpp).
using flights::CrewFields;
using flights::TakeoverAc;
using flights::TakeoverAcColumns;
using flights::TakeoverOtherPerson;
using flights::TakeoverOtherPersonColumns;
using flights::TakeoverRosterCrew;
using flights::TakeoverRosterCrewColumns;

// One person on one roster in one role.
struct DutyRosterCrew : CrewFields {
  Id id;
  Id roster_id;
  Id takeover_ac_id;

  static constexpr std::string_view TableName() { return "duty_roster_crews"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

const core::db::ColumnTable<DutyRoster>& DutyRosterColumns();
const core::db::ColumnTable<DutyRosterCrew>& DutyRosterCrewColumns();

// Every table of this module, for the migration list.
std::vector<core::db::Table> Tables();

}  // namespace roster
