#pragma once
// The rules that turn a request's crew part ("roster_detail") into crew rows,
// read a crew delete filter, parse and default shift clocks and date ranges,
// and classify roles. They hold no state and touch no database. A refused
// input comes back as a DutyRosterValidationError.
//
//   auto rows = roster::BuildDutyRosterCrewRows(input, actor);
//   if (!rows) return Refuse(rows.error().pointer, rows.error().detail);
//   auto [start, end] = roster::ParseDutyRosterShiftRange("06:00-21:00");  // "06:00:00", "21:00:00"
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "roster/records.hpp"

namespace boost::json {
class value;
}

namespace roster {

// One refused input: the JSON pointer and the message. status and title are
// left for the caller that answers the refusal.
struct DutyRosterValidationError {
  int status = 0;
  std::string title;
  std::string pointer;
  std::string detail;
};

template <class T>
using RosterChecked = std::expected<T, DutyRosterValidationError>;

// "shift_date": days "YYYY-MM-DD", each optional.
struct DutyRosterShiftDate {
  std::string date_start;
  std::string date_end;
};

// A crew member with an account: "id" is the user's UUID text, may be empty.
struct DutyRosterCrewInput {
  std::string id;
  std::optional<DutyRosterShiftDate> shift_date;
};

struct DutyRosterPilotCrewInput : DutyRosterCrewInput {
  bool flight_instructor = false;
  bool line_checker = false;
  bool supervisor = false;
  bool examiner = false;
  bool co_pilot = false;
  std::string crew_type;  // "main" or "additional"
};

// A person without an account.
struct DutyRosterOtherPersonInput {
  std::string name;
  std::string mobile_phone;
  std::string email;
};

// The JSON object "roster_detail".
struct DutyRosterDetailsInput {
  std::vector<DutyRosterPilotCrewInput> pilot;
  std::vector<DutyRosterCrewInput> doctor;
  std::vector<DutyRosterCrewInput> rescuer;
  std::vector<DutyRosterCrewInput> helper;
  std::vector<DutyRosterOtherPersonInput> other_person;
};

// The crew rows of the input, pilots first, then doctors, rescuers, helpers
// and other persons, each list in request order; created_by and updated_by
// are the actor. The first refusal ends the build. A crew member without an
// own shift gets none here; the writes store 00:00:00 for it.
RosterChecked<std::vector<DutyRosterCrew>> BuildDutyRosterCrewRows(const DutyRosterDetailsInput& input,
                                                                   const Id& actor);

// The JSON object "roster_detail" of a request body (absent or null members
// are empty); false when it or one of its members has another JSON type.
bool ReadDutyRosterDetails(const boost::json::value& v, DutyRosterDetailsInput& out);

// The delete filters of a crew delete body
// {"data": {"attributes": {"roster_detail": {...}}}}. An empty body, "{}"
// or a body without roster_detail gives none.
RosterChecked<std::vector<DutyRosterCrew>> BuildDutyRosterDeleteCrews(std::string_view body, const Id& actor);

// s trimmed, every letter lower-cased by its Unicode simple case mapping
// ("ŠTĚPÁN" and "štěpán" fold alike): the form in which the roster's keys
// compare codes, names, phones and e-mail addresses.
std::string Folded(std::string_view s);

// The duplicate key of a crew row: role, crew type, user, name, days and
// shifts, folded and joined by "|".
std::string buildDutyRosterCrewDupKey(const DutyRosterCrew& crew);

// The trimmed input, the default when empty, HH:MM completed to HH:MM:SS.
std::string normalizeClockOrDefaultForCrew(std::string_view input, std::string_view fallback);

// normalizeClockOrDefaultForCrew, accepted when empty or a 24-hour clock
// H:MM:SS or HH:MM:SS; else refused at pointer.
RosterChecked<std::string> normalizeClockInputForCrew(std::string_view input, std::string_view fallback,
                                                      std::string_view pointer);

// The start and end clocks "HH:MM:SS" of a shift text such as "06:00-21:00"
// or "07:30" (both sides the same); a side that is no clock time is empty.
std::pair<std::string, std::string> ParseDutyRosterShiftRange(std::string_view text);

// At most two clock tokens HH:MM or HH:MM:SS found left to right.
std::vector<std::string> extractClockTokensForShift(std::string_view text);

// A roster shift as written: "2000-01-01 HH:MM:SS" for a clock, empty for
// none, any other text unchanged.
std::string normalizeRosterShiftForWrite(std::string_view clock);
// A crew shift as inserted or compared: none becomes "2000-01-01 00:00:00".
std::string normalizeCrewShiftForWrite(std::string_view clock);
// A crew shift of a delete filter: none stays empty (no condition).
std::string normalizeCrewShiftForFilter(std::string_view clock);
// The same two rules on a crew record's shift: none becomes 00:00:00 for
// writing and stays none for a filter.
Clock normalizeCrewShiftForWrite(const Clock& clock);
Clock normalizeCrewShiftForFilter(const Clock& clock);

// The list range: from and to (both included), defaulting to the first and
// the last day of the UTC month of now.
RosterChecked<std::pair<std::chrono::year_month_day, std::chrono::year_month_day>> ParseDutyRosterDateRangeOrDefault(
    std::string_view from, std::string_view to, TimePoint now);

// A trimmed "YYYY-MM-DD" as a calendar day; none when it is not one.
std::optional<std::chrono::year_month_day> parseDateOnlyForCrew(std::string_view text);

// "YYYY-MM-DD" of a set day, empty for none.
std::string dateToString(const Date& day);

// "additional" (trimmed, any case) gives "additional", anything else "main".
std::string normalizeCrewType(std::string_view crew_type);
// Whether a role takes a date range: every role but "other" and
// "other_person" (trimmed, any case).
bool isRoleRangeAssignable(std::string_view role_code);
// A crew delete filter of such a role needs both days or none.
bool roleNeedsShiftDateForDelete(std::string_view role_code);

}  // namespace roster
