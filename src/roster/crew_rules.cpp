/*
 * Turns the crew part of a duty roster request into checked crew rows, and holds the clock, date
 * and role rules used on the way. JSON is first read into input structs, where a wrong type fails;
 * the structs then become rows, where ids, dates, names and duplicates are checked. The delete
 * path runs both steps and adds its own rules on shift dates. Refusals are returned as values with
 * a pointer and a detail, and the first one ends the work. The functions share no state beyond
 * constants, and the current time is passed in by the caller.
 */
#include "roster/crew_rules.hpp"

#include <cstdio>
#include <unordered_set>

#include <boost/json.hpp>

#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "org/bases/base_parsing.hpp"

namespace roster {

namespace {

namespace bj = boost::json;
using std::chrono::year_month_day;

constexpr std::string_view kRosterDetailPointer = "/data/attributes/roster_detail";
// Fixed date put before a clock time when a shift is written as text; only the time after it
// carries meaning.
constexpr std::string_view kShiftCarrier = "2000-01-01 ";

DutyRosterValidationError Refusal(std::string_view pointer, std::string_view detail) {
  DutyRosterValidationError e;
  e.pointer = std::string(pointer);
  e.detail = std::string(detail);
  return e;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Does no checking: the caller must have made sure that both positions exist and hold digits.
int TwoDigits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// H:MM:SS or HH:MM:SS with the hour 0 to 23, minutes and seconds 00 to 59.
bool IsClock24(std::string_view s) {
  // The length decides how many hour digits there are; any other length is refused before a
  // character is read.
  const std::size_t hour_len = s.size() == 7 ? 1 : s.size() == 8 ? 2 : 0;
  if (hour_len == 0) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // For "7:05:00" the hour length is 1, so colons are due at 1 and 4, minutes start at 2 and
    // seconds at 5. Digits are confirmed here before TwoDigits relies on them.
    const bool colon = i == hour_len || i == hour_len + 3;
    if (colon ? s[i] != ':' : !IsDigit(s[i])) return false;
  }
  const int hour = hour_len == 1 ? s[0] - '0' : TwoDigits(s, 0);
  return hour <= 23 && TwoDigits(s, hour_len + 1) <= 59 && TwoDigits(s, hour_len + 4) <= 59;
}

// The first token with the clock rule; empty when no clock time.
std::string ShiftSide(std::string_view token) {
  // A token such as "07:00" becomes "07:00:00" before the check. A token that breaks the rule
  // yields an empty side rather than an error.
  std::string clock = normalizeClockOrDefaultForCrew(token, "");
  return IsClock24(clock) ? clock : std::string();
}

// Each side is taken on its own and a blank one leaves the row's date unset. Whether both are
// given, and in the right order, is not decided here; the delete path checks that.
RosterChecked<void> ApplyShiftDate(const std::optional<DutyRosterShiftDate>& shift_date, DutyRosterCrew& row) {
  if (!shift_date) return {};
  if (!kernel::text::TrimSpace(shift_date->date_start).empty()) {
    auto day = parseDateOnlyForCrew(shift_date->date_start);
    if (!day) return std::unexpected(Refusal(kRosterDetailPointer, "ERR_DUTY_ROSTER_SHIFT_DATE_START_FORMAT"));
    row.date_start = *day;
  }
  if (!kernel::text::TrimSpace(shift_date->date_end).empty()) {
    auto day = parseDateOnlyForCrew(shift_date->date_end);
    if (!day) return std::unexpected(Refusal(kRosterDetailPointer, "ERR_DUTY_ROSTER_SHIFT_DATE_END_FORMAT"));
    row.date_end = *day;
  }
  return {};
}

DutyRosterCrew EmptyRow(std::string_view role, std::string_view crew_type, const Id& actor) {
  DutyRosterCrew row;
  row.role_code = std::string(role);
  row.crew_type = std::string(crew_type);
  row.created_by = actor;
  row.updated_by = actor;
  return row;
}

RosterChecked<DutyRosterCrew> BuildAccountRow(const DutyRosterCrewInput& entry, std::string_view role,
                                              std::string_view crew_type, const Id& actor) {
  DutyRosterCrew row = EmptyRow(role, crew_type, actor);
  // A blank id is accepted and leaves user_id at its default.
  const auto id = kernel::text::TrimSpace(entry.id);
  if (!id.empty()) {
    auto parsed = Id::Parse(id);
    // The length test holds ids to the 36-character form, whatever other spellings Id::Parse may
    // take.
    if (id.size() != 36 || !parsed) return std::unexpected(Refusal(kRosterDetailPointer, "crew id is invalid UUID"));
    row.user_id = *parsed;
  }
  if (auto applied = ApplyShiftDate(entry.shift_date, row); !applied) return std::unexpected(applied.error());
  return row;
}

// The shift of a crew row as the duplicate key reads it.
std::string ClockText(const Clock& clock) {
  // An unset clock gives empty text, so it differs from midnight, which gives "00:00:00".
  if (!clock) return "";
  // Wraps at a full day, so 90061 seconds leave 3661 and read as 01:01:01.
  const auto total = clock->count() % 86400;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return buf;
}

// --- the delete body's roster_detail ---

// A member as text: absent or null is empty; another type fails.
bool ReadText(const bj::object& obj, std::string_view key, std::string& out) {
  const auto* v = obj.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// Follows ReadText: a missing or null member leaves out as it was, so the struct's default stands.
bool ReadBool(const bj::object& obj, std::string_view key, bool& out) {
  const auto* v = obj.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

// Unknown members are ignored. An absent or null shift_date leaves the optional unset, while an
// empty object sets it with two blank dates; ApplyShiftDate treats both alike.
bool ReadCrew(const bj::value& v, DutyRosterCrewInput& out) {
  if (!v.is_object()) return false;
  const auto& obj = v.as_object();
  if (!ReadText(obj, "id", out.id)) return false;
  const auto* sd = obj.if_contains("shift_date");
  if (!sd || sd->is_null()) return true;
  if (!sd->is_object()) return false;
  DutyRosterShiftDate date;
  if (!ReadText(sd->as_object(), "date_start", date.date_start) ||
      !ReadText(sd->as_object(), "date_end", date.date_end))
    return false;
  out.shift_date = date;
  return true;
}

bool ReadPilot(const bj::value& v, DutyRosterPilotCrewInput& out) {
  // This must come first: its success proves that v is an object, which the next line depends on.
  if (!ReadCrew(v, out)) return false;
  const auto& obj = v.as_object();
  return ReadBool(obj, "flight_instructor", out.flight_instructor) &&
         ReadBool(obj, "line_checker", out.line_checker) && ReadBool(obj, "supervisor", out.supervisor) &&
         ReadBool(obj, "examiner", out.examiner) && ReadBool(obj, "co_pilot", out.co_pilot) &&
         ReadText(obj, "crew_type", out.crew_type);
}

bool ReadOther(const bj::value& v, DutyRosterOtherPersonInput& out) {
  if (!v.is_object()) return false;
  const auto& obj = v.as_object();
  return ReadText(obj, "name", out.name) && ReadText(obj, "mobile_phone", out.mobile_phone) &&
         ReadText(obj, "email", out.email);
}

// Reads an array through the given item reader; absent or null counts as an empty list. Entries
// read before a bad item stay in out, so the caller must discard the result when this returns
// false.
template <class T, class Read>
bool ReadList(const bj::object& obj, std::string_view key, std::vector<T>& out, Read read) {
  const auto* v = obj.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& item : v->as_array()) {
    T entry;
    if (!read(item, entry)) return false;
    out.push_back(std::move(entry));
  }
  return true;
}

// All five lists are optional, so an empty object is valid. Reading stops at the first list of the
// wrong shape.
bool ReadDetails(const bj::value& v, DutyRosterDetailsInput& out) {
  if (!v.is_object()) return false;
  const auto& obj = v.as_object();
  return ReadList(obj, "pilot", out.pilot, ReadPilot) && ReadList(obj, "doctor", out.doctor, ReadCrew) &&
         ReadList(obj, "rescuer", out.rescuer, ReadCrew) && ReadList(obj, "helper", out.helper, ReadCrew) &&
         ReadList(obj, "other_person", out.other_person, ReadOther);
}

}  // namespace

bool ReadDutyRosterDetails(const bj::value& v, DutyRosterDetailsInput& out) { return ReadDetails(v, out); }

// Makes comparison ignore letter case and outer blanks.
std::string Folded(std::string_view s) { return kernel::text::ToLowerUnicode(kernel::text::TrimSpace(s)); }

// Joins eight parts with bars. A pilot with user U from 2024-05-01 to 2024-05-02 and no shift
// times gives "pilot|main|U||2024-05-01|2024-05-02||". Phone, e-mail and the pilot flags are left
// out, so rows that differ only in those count as the same assignment.
std::string buildDutyRosterCrewDupKey(const DutyRosterCrew& crew) {
  const std::string parts[] = {
      Folded(crew.role_code),
      Folded(crew.crew_type),
      crew.user_id.ToString(),
      Folded(crew.name_label),
      dateToString(crew.date_start),
      dateToString(crew.date_end),
      ClockText(crew.shift_start),
      ClockText(crew.shift_end),
  };
  std::string key = parts[0];
  for (std::size_t i = 1; i < std::size(parts); ++i) key += '|' + parts[i];
  return key;
}

// Rows come out as pilots, doctors, rescuers, helpers, then other persons, each list in input
// order. Duplicates are looked for across the whole payload, but since the role is part of the
// key, one user may appear under two roles or on different dates.
RosterChecked<std::vector<DutyRosterCrew>> BuildDutyRosterCrewRows(const DutyRosterDetailsInput& input,
                                                                   const Id& actor) {
  std::vector<DutyRosterCrew> rows;
  std::unordered_set<std::string> seen;
  auto add = [&](DutyRosterCrew row) -> RosterChecked<void> {
    // The key is taken before the row is moved away. Two entries of one role and crew type with
    // blank ids and equal dates also collide here, since their user ids are both the default.
    if (!seen.insert(buildDutyRosterCrewDupKey(row)).second)
      return std::unexpected(Refusal(kRosterDetailPointer, "duplicate crew assignment in request payload"));
    rows.push_back(std::move(row));
    return {};
  };
  auto add_accounts = [&](const std::vector<DutyRosterCrewInput>& list, std::string_view role) -> RosterChecked<void> {
    for (const auto& entry : list) {
      // Only pilots carry a crew type in the input; the other account roles are fixed to "main".
      auto row = BuildAccountRow(entry, role, "main", actor);
      if (!row) return std::unexpected(row.error());
      if (auto added = add(std::move(*row)); !added) return added;
    }
    return {};
  };

  for (const auto& pilot : input.pilot) {
    const std::string crew_type = normalizeCrewType(pilot.crew_type);
    auto row = BuildAccountRow(pilot, "pilot", crew_type, actor);
    if (!row) return std::unexpected(row.error());
    // The flags apply to additional pilots only. On a main pilot they are dropped without an
    // error.
    if (crew_type == "additional") {
      row->flight_instructor = pilot.flight_instructor;
      row->line_checker = pilot.line_checker;
      row->supervisor = pilot.supervisor;
      row->examiner = pilot.examiner;
      row->co_pilot = pilot.co_pilot;
    }
    if (auto added = add(std::move(*row)); !added) return std::unexpected(added.error());
  }
  // Pointers avoid copying the lists; they stay valid because input outlives the loop.
  for (const auto& [list, role] : {std::pair{&input.doctor, "doctor"}, std::pair{&input.rescuer, "rescuer"},
                                   std::pair{&input.helper, "helper"}}) {
    if (auto added = add_accounts(*list, role); !added) return std::unexpected(added.error());
  }
  for (const auto& other : input.other_person) {
    // Such a person has no user id, so the name is what identifies the row and is required. No
    // dates are set either, so two entries with the same name are duplicates even if their phone
    // numbers differ.
    if (kernel::text::TrimSpace(other.name).empty())
      return std::unexpected(Refusal("/data/attributes/roster_detail/other_person", "other_person name is required"));
    DutyRosterCrew row = EmptyRow("other_person", "main", actor);
    row.name_label = kernel::text::Trimmed(other.name);
    row.mobile_phone = kernel::text::Trimmed(other.mobile_phone);
    row.email = kernel::text::Trimmed(other.email);
    if (auto added = add(std::move(row)); !added) return std::unexpected(added.error());
  }
  return rows;
}

// Builds the crews named in a delete body. An empty list means that the body names no crew, which
// is not an error; a member of the wrong type is.
RosterChecked<std::vector<DutyRosterCrew>> BuildDutyRosterDeleteCrews(std::string_view body, const Id& actor) {
  const auto trimmed = kernel::text::TrimSpace(body);
  if (trimmed.empty() || trimmed == "{}") return std::vector<DutyRosterCrew>{};
  const auto invalid = [] { return std::unexpected(Refusal("/data", "invalid delete payload")); };
  boost::system::error_code ec;
  // With an error code given, malformed JSON is reported through ec instead of an exception.
  const bj::value doc = bj::parse(trimmed, ec);
  if (ec || !doc.is_object()) return invalid();
  // Walks data, attributes, roster_detail. A missing or null step leaves this pointer null or
  // pointing at a JSON null, and both end in an empty list. It points into doc, so doc must stay
  // alive until the details are read.
  const bj::value* detail = nullptr;
  if (const auto* data = doc.as_object().if_contains("data"); data && !data->is_null()) {
    if (!data->is_object()) return invalid();
    if (const auto* attrs = data->as_object().if_contains("attributes"); attrs && !attrs->is_null()) {
      if (!attrs->is_object()) return invalid();
      detail = attrs->as_object().if_contains("roster_detail");
    }
  }
  if (!detail || detail->is_null()) return std::vector<DutyRosterCrew>{};
  DutyRosterDetailsInput input;
  if (!ReadDetails(*detail, input)) return invalid();

  auto rows = BuildDutyRosterCrewRows(input, actor);
  if (!rows) return rows;
  for (const auto& row : *rows) {
    // Other persons have no shift dates to check.
    if (!roleNeedsShiftDateForDelete(row.role_code)) continue;
    // Either both dates or neither: the comparison below reads date_end after testing only
    // date_start, and relies on this check.
    if (row.date_start.has_value() != row.date_end.has_value())
      return std::unexpected(Refusal(kRosterDetailPointer,
                                     "shift_date.date_start and shift_date.date_end must be provided together"));
    // Equal dates pass, so a one-day shift is allowed.
    if (row.date_start && std::chrono::sys_days(*row.date_end) < std::chrono::sys_days(*row.date_start))
      return std::unexpected(Refusal(kRosterDetailPointer, "shift_date.date_end must be >= shift_date.date_start"));
  }
  return rows;
}

// Completes but does not validate: any text of five characters gets ":00", so "07:30" becomes
// "07:30:00", and other lengths are only trimmed. Callers that need a real time must check the
// result with IsClock24.
std::string normalizeClockOrDefaultForCrew(std::string_view input, std::string_view fallback) {
  const auto trimmed = kernel::text::TrimSpace(input);
  if (trimmed.empty()) return std::string(fallback);
  std::string out(trimmed);
  if (out.size() == 5) out += ":00";
  return out;
}

RosterChecked<std::string> normalizeClockInputForCrew(std::string_view input, std::string_view fallback,
                                                      std::string_view pointer) {
  std::string clock = normalizeClockOrDefaultForCrew(input, fallback);
  // Blank passes when both input and fallback are blank. A fallback that is used is checked like
  // input, and "24:00" is refused because the hour ends at 23.
  if (kernel::text::TrimSpace(clock).empty() || IsClock24(clock)) return clock;
  return std::unexpected(Refusal(pointer, "time must be HH:MM or HH:MM:SS"));
}

std::vector<std::string> extractClockTokensForShift(std::string_view text) {
  return org::extractBaseShiftClockTokens(text);
}

// Tokens 07:00 and 19:00 give "07:00:00" and "19:00:00". A single token serves as both start and
// end, tokens after the second are ignored, and no token gives two empty strings.
std::pair<std::string, std::string> ParseDutyRosterShiftRange(std::string_view text) {
  const auto tokens = extractClockTokensForShift(text);
  if (tokens.empty()) return {"", ""};
  std::string start = ShiftSide(tokens[0]);
  std::string end = tokens.size() > 1 ? ShiftSide(tokens[1]) : start;
  return {std::move(start), std::move(end)};
}

// Goes by length alone: "07:00" becomes "2000-01-01 07:00:00" and "07:00:00" gets the same date.
// Anything else, including blank text or a value that already has a date, is returned trimmed.
std::string normalizeRosterShiftForWrite(std::string_view clock) {
  const auto trimmed = kernel::text::TrimSpace(clock);
  if (trimmed.size() == 5) return std::string(kShiftCarrier) + std::string(trimmed) + ":00";
  if (trimmed.size() == 8) return std::string(kShiftCarrier) + std::string(trimmed);
  return std::string(trimmed);
}

// A blank time is written as midnight, whereas the filter version below keeps it blank.
std::string normalizeCrewShiftForWrite(std::string_view clock) {
  if (kernel::text::TrimSpace(clock).empty()) return std::string(kShiftCarrier) + "00:00:00";
  return normalizeRosterShiftForWrite(clock);
}

std::string normalizeCrewShiftForFilter(std::string_view clock) { return normalizeRosterShiftForWrite(clock); }

// The same rule for typed clocks: unset is stored as zero seconds.
Clock normalizeCrewShiftForWrite(const Clock& clock) { return clock ? clock : Clock(std::chrono::seconds(0)); }

// Unset stays unset, so a filter can still tell "no time given" from midnight.
Clock normalizeCrewShiftForFilter(const Clock& clock) { return clock; }

RosterChecked<std::pair<year_month_day, year_month_day>> ParseDutyRosterDateRangeOrDefault(std::string_view from,
                                                                                           std::string_view to,
                                                                                           TimePoint now) {
  using namespace std::chrono;
  const year_month_day today{floor<days>(now)};
  const year_month_day first{today.year(), today.month(), day{1}};
  // Resolves the month's real length, for example 29 February in 2024.
  const year_month_day last{year_month_day_last{today.year(), month_day_last{today.month()}}};
  std::pair<year_month_day, year_month_day> range{first, last};
  // Each bound replaces its default independently: from alone keeps the end of the current month
  // as the other bound, and a blank value counts as not given.
  if (!kernel::text::TrimSpace(from).empty()) {
    auto parsed = parseDateOnlyForCrew(from);
    if (!parsed) return std::unexpected(Refusal("/query/from", "from must be YYYY-MM-DD"));
    range.first = *parsed;
  }
  if (!kernel::text::TrimSpace(to).empty()) {
    auto parsed = parseDateOnlyForCrew(to);
    if (!parsed) return std::unexpected(Refusal("/query/to", "to must be YYYY-MM-DD"));
    range.second = *parsed;
  }
  return range;
}

std::optional<year_month_day> parseDateOnlyForCrew(std::string_view text) {
  const auto s = kernel::text::TrimSpace(text);
  // Length and dashes are checked before the fixed positions are read, so the indexes below stay
  // in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!IsDigit(s[i])) return std::nullopt;
  // The year is built from two pairs: 2024 is 20 * 100 + 24.
  const int y = TwoDigits(s, 0) * 100 + TwoDigits(s, 2);
  const year_month_day day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(TwoDigits(s, 5))},
                           std::chrono::day{static_cast<unsigned>(TwoDigits(s, 8))}};
  // Digits alone do not make a date: 2023-02-29 and month 13 are refused here.
  if (!day.ok()) return std::nullopt;
  return day;
}

// An unset or impossible date gives empty text, which is also how it enters the duplicate key.
std::string dateToString(const Date& day) {
  if (!day || !day->ok()) return "";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day->year()), static_cast<unsigned>(day->month()),
                static_cast<unsigned>(day->day()));
  return buf;
}

// Anything but "additional", in any letter case, falls back to "main", so unknown or blank types
// raise no error.
std::string normalizeCrewType(std::string_view crew_type) {
  return kernel::text::EqualFoldASCII(kernel::text::TrimSpace(crew_type), "additional") ? "additional" : "main";
}

// Both spellings of the other-person role are excluded; every other text, even a blank one, counts
// as assignable.
bool isRoleRangeAssignable(std::string_view role_code) {
  const auto role = kernel::text::TrimSpace(role_code);
  return !kernel::text::EqualFoldASCII(role, "other") && !kernel::text::EqualFoldASCII(role, "other_person");
}

// Deletion follows the same split, so a change to the role rule above also changes which rows have
// their dates checked.
bool roleNeedsShiftDateForDelete(std::string_view role_code) { return isRoleRangeAssignable(role_code); }

}  // namespace roster
