// The crew rules: crew rows from a request's roster_detail, crew delete
// filters, shift clocks and ranges, list date ranges and role rules.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "roster/crew_rules.hpp"

namespace {

using namespace std::chrono;
using roster::DutyRosterCrewInput;
using roster::DutyRosterDetailsInput;
using roster::DutyRosterOtherPersonInput;
using roster::DutyRosterPilotCrewInput;
using roster::DutyRosterShiftDate;

// Two valid ids that differ in the last digit only, so a comparison that stops early would take
// them for one person. They are lower case because tests compare them with ToString() and with the
// duplicate key as text.
const char* kX = "018f3abc-def0-7abc-9def-0123456789ab";
const char* kY = "018f3abc-def0-7abc-9def-0123456789ac";

// The parse result is dereferenced unchecked, which holds because the text is a fixed valid id. It
// differs from the crew ids, so a mix-up of actor and crew member would show.
roster::Id Actor() { return *roster::Id::Parse("018f3abc-def0-7abc-9def-00000000000a"); }

// Leaving out the dates gives no shift date at all, which is not the same input as a shift date
// with empty texts.
DutyRosterCrewInput Crew(std::string id, std::optional<DutyRosterShiftDate> dates = std::nullopt) {
  DutyRosterCrewInput c;
  c.id = std::move(id);
  c.shift_date = std::move(dates);
  return c;
}

// All five flags get the same value, so one argument is enough to see whether a row keeps or
// clears them together.
DutyRosterPilotCrewInput Pilot(std::string id, std::string crew_type, bool flags) {
  DutyRosterPilotCrewInput p;
  p.id = std::move(id);
  p.crew_type = std::move(crew_type);
  p.flight_instructor = p.line_checker = p.supervisor = p.examiner = p.co_pilot = flags;
  return p;
}

// Each input breaks one rule, so pointer and detail can be tied to it.
TEST(BuildDutyRosterCrewRows, Refusals) {
  struct Case {
    const char* name;
    DutyRosterDetailsInput input;
    std::string pointer;
    std::string detail;
  };
  // Groups not named in a case stay empty. "Anna" and " anna " collide because names are trimmed
  // and folded before they are compared. The short id is kX without its first character.
  // 2026-02-30 has the right form but is no calendar day, so checking the form alone would let it
  // through. A start without an end is no error in itself here; only its bad month is.
  const std::vector<Case> cases = {
      {"duplicate doctor", {.doctor = {Crew(kX), Crew(kX)}}, "/data/attributes/roster_detail",
       "duplicate crew assignment in request payload"},
      {"blank other person", {.other_person = {{"   ", "1", "a@b.c"}}}, "/data/attributes/roster_detail/other_person",
       "other_person name is required"},
      {"other persons differing in case", {.other_person = {{"Anna", "", ""}, {" anna ", "", ""}}},
       "/data/attributes/roster_detail", "duplicate crew assignment in request payload"},
      {"id abc", {.rescuer = {Crew("abc")}}, "/data/attributes/roster_detail", "crew id is invalid UUID"},
      {"id one character short", {.helper = {Crew(std::string(kX).substr(1))}}, "/data/attributes/roster_detail",
       "crew id is invalid UUID"},
      {"start 2026-13-01", {.doctor = {Crew(kX, DutyRosterShiftDate{"2026-13-01", ""})}},
       "/data/attributes/roster_detail", "ERR_DUTY_ROSTER_SHIFT_DATE_START_FORMAT"},
      {"end 2026-02-30", {.doctor = {Crew(kX, DutyRosterShiftDate{"2026-02-01", "2026-02-30"})}},
       "/data/attributes/roster_detail", "ERR_DUTY_ROSTER_SHIFT_DATE_END_FORMAT"},
  };
  for (const auto& c : cases) {
    auto rows = roster::BuildDutyRosterCrewRows(c.input, Actor());
    ASSERT_FALSE(rows.has_value()) << c.name;
    EXPECT_EQ(rows.error().pointer, c.pointer) << c.name;
    EXPECT_EQ(rows.error().detail, c.detail) << c.name;
    // The refusal carries pointer and detail only; status and title stay unset.
    EXPECT_EQ(rows.error().status, 0) << c.name;
    EXPECT_EQ(rows.error().title, "") << c.name;
  }
}

// Rows come out group by group, pilots first and other persons last, and in input order within a
// group. The indexes below rely on that.
TEST(BuildDutyRosterCrewRows, RowsInOrderWithRolesTypesAndFlags) {
  DutyRosterDetailsInput input{
      .pilot = {Pilot(kX, "main", true), Pilot(kY, "ADDITIONAL ", true), Pilot("", "standby", true)},
      .doctor = {Crew(kX, DutyRosterShiftDate{" 2026-03-18 ", "2026-03-16"})},
      .rescuer = {Crew(kX)},
      .other_person = {{" Anna ", " 0171 ", " a@b.c "}},
  };
  auto rows = roster::BuildDutyRosterCrewRows(input, Actor());
  ASSERT_TRUE(rows.has_value()) << rows.error().detail;
  // Three pilots, a doctor, a rescuer and one other person; the pilot without an id still gets a
  // row.
  ASSERT_EQ(rows->size(), 6u);
  const auto& r = *rows;

  EXPECT_EQ(r[0].role_code, "pilot");
  EXPECT_EQ(r[0].crew_type, "main");
  // The input had all flags set. A main pilot loses them; only an additional pilot keeps them, as
  // the next row shows.
  EXPECT_FALSE(r[0].flight_instructor || r[0].line_checker || r[0].supervisor || r[0].examiner || r[0].co_pilot);
  EXPECT_EQ(r[0].user_id.ToString(), kX);
  EXPECT_EQ(r[0].created_by, Actor());
  EXPECT_EQ(r[0].updated_by, Actor());

  EXPECT_EQ(r[1].crew_type, "additional");
  EXPECT_TRUE(r[1].flight_instructor && r[1].line_checker && r[1].supervisor && r[1].examiner && r[1].co_pilot);

  EXPECT_EQ(r[2].crew_type, "main");  // "standby" is no crew type
  // An empty id is accepted and gives an empty user, whereas a text such as "abc" is refused as an
  // invalid id.
  EXPECT_TRUE(r[2].user_id.Empty());
  EXPECT_EQ(r[2].name_label, "");
  EXPECT_FALSE(r[2].flight_instructor);

  // The same user as doctor and as rescuer; dates kept in any order.
  EXPECT_EQ(r[3].role_code, "doctor");
  // The start lies after the end and is still accepted. The order of the dates is checked for
  // delete bodies, not when rows are built.
  EXPECT_EQ(r[3].date_start, year_month_day(2026y / March / 18));
  EXPECT_EQ(r[3].date_end, year_month_day(2026y / March / 16));
  // kX is pilot, doctor and rescuer at once. The role is part of the duplicate key, so this is no
  // duplicate.
  EXPECT_EQ(r[4].role_code, "rescuer");
  EXPECT_FALSE(r[4].date_start.has_value());

  // Other persons have no user id and are told apart by name; name, phone and e-mail are trimmed.
  EXPECT_EQ(r[5].role_code, "other_person");
  EXPECT_EQ(r[5].crew_type, "main");
  EXPECT_EQ(r[5].name_label, "Anna");
  EXPECT_EQ(r[5].mobile_phone, "0171");
  EXPECT_EQ(r[5].email, "a@b.c");
  EXPECT_TRUE(r[5].user_id.Empty());
}

// The dates belong to the duplicate key: one pilot without dates and again with dates makes two
// assignments.
TEST(BuildDutyRosterCrewRows, SamePilotOnOtherDatesIsNoDuplicate) {
  DutyRosterDetailsInput input{.pilot = {Pilot(kX, "main", false), Pilot(kX, "main", false)}};
  input.pilot[1].shift_date = DutyRosterShiftDate{"2026-03-16", "2026-03-18"};
  EXPECT_TRUE(roster::BuildDutyRosterCrewRows(input, Actor()).has_value());
  // With the same dates on both entries the keys become equal, and the whole input is refused.
  input.pilot[0].shift_date = input.pilot[1].shift_date;
  EXPECT_FALSE(roster::BuildDutyRosterCrewRows(input, Actor()).has_value());
}

// The key has eight parts joined by "|": role, crew type, user, name, start and end date, start
// and end of the shift. Texts are trimmed and folded. An unset part leaves its place empty, so a
// value cannot slide into the place of its neighbour and make different rows look alike.
TEST(BuildDutyRosterCrewRows, DuplicateKeyParts) {
  roster::DutyRosterCrew crew;
  crew.role_code = " Pilot ";
  crew.crew_type = "MAIN";
  crew.user_id = *roster::Id::Parse(kX);
  crew.name_label = " Anna ";
  crew.date_start = 2026y / March / 16;
  crew.shift_start = hours(6);
  EXPECT_EQ(roster::buildDutyRosterCrewDupKey(crew), std::string("pilot|main|") + kX + "|anna|2026-03-16||06:00:00|");
}

// Names fold letter by letter, not only the ASCII ones: two spellings of one
// person in other letter case give one key (the crew rows' duplicate key, the
// roster's replacement and assignment keys, the takeover's crew keys).
TEST(BuildDutyRosterCrewRows, NamesFoldEveryLetter) {
  const struct {
    const char* in;
    const char* folded;
  } cases[] = {
      {" ŠTĚPÁN ", "štěpán"}, {"Ärzte", "ärzte"}, {"ÆSIR Ørsted", "æsir ørsted"},
      {"ΣΩΚΡΑΤΗΣ", "σωκρατησ"}, {"Paul", "paul"},     {"štěpán", "štěpán"},
  };
  // Folding also trims. It looks at one letter at a time: the last Σ becomes σ and not the
  // word-final ς, so two spellings that differ in that letter do not fold to one text.
  for (const auto& c : cases) EXPECT_EQ(roster::Folded(c.in), c.folded) << c.in;

  // Both rows have the same role and no user or dates, so only the name could make the keys
  // differ.
  roster::DutyRosterCrew upper, lower;
  upper.role_code = lower.role_code = "doctor";
  upper.name_label = "ŠTĚPÁN NOVÁK";
  lower.name_label = "štěpán novák";
  EXPECT_EQ(roster::buildDutyRosterCrewDupKey(upper), roster::buildDutyRosterCrewDupKey(lower));
}

// A delete body becomes filter rows. Having nothing to filter by is accepted with zero rows; a
// body that cannot be read is refused at /data, and a broken crew rule at roster_detail.
TEST(BuildDutyRosterDeleteCrews, Bodies) {
  // Opens a body up to the value of shift_date; each case adds that value and closes the doctor
  // entry, the list and the four outer objects.
  const std::string doctor_pre = R"({"data":{"attributes":{"roster_detail":{"doctor":[{"id":")" + std::string(kX) +
                                 R"(","shift_date":)";
  // An empty detail marks a case that must be accepted, and only then is the row count compared.
  struct Case {
    const char* name;
    std::string body;
    std::size_t rows;  // when accepted
    std::string detail;  // when refused
    std::string pointer = "/data/attributes/roster_detail";
  };
  // Stricter than building rows: a doctor needs both dates or neither is enough to be paired, and
  // the end must not lie before the start. Equal rules do not hold for other persons, who are
  // accepted without dates. An error from building the rows, such as the invalid id, comes through
  // unchanged.
  const std::vector<Case> cases = {
      {"empty", "  ", 0, ""},
      {"braces", " {} ", 0, ""},
      {"no roster_detail", R"({"data":{"attributes":{"other":1}}})", 0, ""},
      {"not JSON", "{data", 0, "invalid delete payload", "/data"},
      {"array", "[]", 0, "invalid delete payload", "/data"},
      {"id not a text", R"({"data":{"attributes":{"roster_detail":{"doctor":[{"id":5}]}}}})", 0,
       "invalid delete payload", "/data"},
      {"end only", doctor_pre + R"({"date_end":"2026-03-18"}}]}}}})", 0,
       "shift_date.date_start and shift_date.date_end must be provided together"},
      {"end before start", doctor_pre + R"({"date_start":"2026-03-18","date_end":"2026-03-16"}}]}}}})", 0,
       "shift_date.date_end must be >= shift_date.date_start"},
      {"both in order", doctor_pre + R"({"date_start":"2026-03-16","date_end":"2026-03-18"}}]}}}})", 1, ""},
      {"other person needs no dates", R"({"data":{"attributes":{"roster_detail":{"other_person":[{"name":"A"}]}}}})",
       1, ""},
      {"crew refusal passes", R"({"data":{"attributes":{"roster_detail":{"helper":[{"id":"abc"}]}}}})", 0,
       "crew id is invalid UUID"},
  };
  for (const auto& c : cases) {
    auto rows = roster::BuildDutyRosterDeleteCrews(c.body, Actor());
    if (c.detail.empty()) {
      ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().detail;
      EXPECT_EQ(rows->size(), c.rows) << c.name;
    } else {
      ASSERT_FALSE(rows.has_value()) << c.name;
      EXPECT_EQ(rows.error().detail, c.detail) << c.name;
      EXPECT_EQ(rows.error().pointer, c.pointer) << c.name;
    }
  }
}

TEST(CrewClocks, ClockInput) {
  struct Case {
    const char* input;
    const char* fallback;
    bool ok;
    const char* want;
  };
  // The short form needs two hour digits, but "6:00:00" passes and is returned as typed, without
  // padding. Blank input gives the fallback, which may itself be empty, so success does not mean
  // that there is a clock.
  const Case cases[] = {
      {"6:00", "", false, ""},         {"06:00", "", true, "06:00:00"}, {"6:00:00", "", true, "6:00:00"},
      {"", "", true, ""},              {"  ", "07:00:00", true, "07:00:00"}, {"24:00", "", false, ""},
      {"23:59:59", "", true, "23:59:59"}, {"12:60", "", false, ""},    {"ab:cd", "", false, ""},
  };
  for (const auto& c : cases) {
    auto got = roster::normalizeClockInputForCrew(c.input, c.fallback, "/data/attributes/shift_time/shift_start");
    ASSERT_EQ(got.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.input;
    } else {
      EXPECT_EQ(got.error().detail, "time must be HH:MM or HH:MM:SS");
      EXPECT_EQ(got.error().pointer, "/data/attributes/shift_time/shift_start");
    }
  }
}

// The parser picks clocks out of free text and has no error result; what it cannot read becomes an
// empty text.
TEST(CrewClocks, ShiftRange) {
  struct Case {
    const char* text;
    const char* start;
    const char* end;
  };
  // A single clock serves as start and end. An invalid first clock leaves the start empty and does
  // not move 21:00 into its place. With three clocks the first two count and 20:00 is ignored.
  const Case cases[] = {
      {"06:00-21:00", "06:00:00", "21:00:00"},
      {"06:00:00-21:00:00", "06:00:00", "21:00:00"},
      {" 07:30 ", "07:30:00", "07:30:00"},
      {"25:00-21:00", "", "21:00:00"},
      {"from 06:00 to 18:30:15 and 20:00", "06:00:00", "18:30:15"},
      {"", "", ""},
      {"day shift", "", ""},
  };
  for (const auto& c : cases) {
    auto [start, end] = roster::ParseDutyRosterShiftRange(c.text);
    EXPECT_EQ(start, c.start) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
}

// A clock is stored with the fixed date 2000-01-01. The three functions differ in what they do
// with blank input, so they cannot replace one another.
TEST(CrewClocks, WriteForms) {
  EXPECT_EQ(roster::normalizeRosterShiftForWrite("06:00"), "2000-01-01 06:00:00");
  EXPECT_EQ(roster::normalizeRosterShiftForWrite(" 06:00:30 "), "2000-01-01 06:00:30");
  EXPECT_EQ(roster::normalizeRosterShiftForWrite(""), "");
  // A value that already has the date is returned unchanged, so normalising twice does no harm.
  EXPECT_EQ(roster::normalizeRosterShiftForWrite("2000-01-01 06:00:00"), "2000-01-01 06:00:00");
  // Only the crew write form turns blank into midnight. The filter form below keeps it empty;
  // otherwise a missing clock could not be told from a shift at 00:00.
  EXPECT_EQ(roster::normalizeCrewShiftForWrite(""), "2000-01-01 00:00:00");
  EXPECT_EQ(roster::normalizeCrewShiftForWrite("21:00"), "2000-01-01 21:00:00");
  EXPECT_EQ(roster::normalizeCrewShiftForFilter(" "), "");
  EXPECT_EQ(roster::normalizeCrewShiftForFilter("21:00"), "2000-01-01 21:00:00");
}

TEST(CrewDates, RangeOrDefault) {
  // The current time is passed in, so the default month is fixed. February 2028 is in a leap year,
  // which shows that the last day is worked out and not assumed to be the 28th.
  const auto now = sys_days(2028y / February / 15) + hours(13);
  struct Case {
    const char* from;
    const char* to;
    year_month_day want_from;
    year_month_day want_to;
    const char* pointer;  // when refused
    const char* detail;
  };
  // Each side falls back on its own, to the first or last day of the current month. So
  // "2028-05-10" with no end gives 10 May to 29 February, a range that runs backwards and is not
  // refused here.
  const Case cases[] = {
      {"", "", 2028y / February / 1, 2028y / February / 29, nullptr, nullptr},
      {"2028-05-10", "", 2028y / May / 10, 2028y / February / 29, nullptr, nullptr},
      {" 2028-01-01 ", "2028-03-31", 2028y / January / 1, 2028y / March / 31, nullptr, nullptr},
      {"2028-5-10", "", {}, {}, "/query/from", "from must be YYYY-MM-DD"},
      {"", "2028-02-30", {}, {}, "/query/to", "to must be YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    auto got = roster::ParseDutyRosterDateRangeOrDefault(c.from, c.to, now);
    // A null pointer marks an accepted case; the empty dates of the refused ones are not compared.
    if (!c.pointer) {
      ASSERT_TRUE(got.has_value()) << c.from << "/" << c.to;
      EXPECT_EQ(got->first, c.want_from);
      EXPECT_EQ(got->second, c.want_to);
    } else {
      ASSERT_FALSE(got.has_value()) << c.from << "/" << c.to;
      EXPECT_EQ(got.error().pointer, c.pointer);
      EXPECT_EQ(got.error().detail, c.detail);
    }
  }
}

TEST(CrewDates, DateOnly) {
  EXPECT_EQ(roster::parseDateOnlyForCrew(" 2026-03-16 "), year_month_day(2026y / March / 16));
  EXPECT_EQ(roster::parseDateOnlyForCrew("2028-02-29"), year_month_day(2028y / February / 29));
  // The form is exact and the day must exist: 2027 has no 29 February, a one-digit day is refused,
  // and a time after the date is not cut off.
  for (const char* bad : {"2026-13-01", "2027-02-29", "2026/03/16", "2026-03-1", "", "2026-03-16T00:00"})
    EXPECT_FALSE(roster::parseDateOnlyForCrew(bad).has_value()) << bad;
  EXPECT_EQ(roster::dateToString(year_month_day(2026y / March / 6)), "2026-03-06");
  // No date gives an empty text, the form that the duplicate key uses for an unset part.
  EXPECT_EQ(roster::dateToString(std::nullopt), "");
}

TEST(CrewRoles, TypesAndRanges) {
  for (const char* t : {"additional", " ADDITIONAL ", "Additional"}) EXPECT_EQ(roster::normalizeCrewType(t), "additional");
  // An unknown crew type is not refused but becomes "main", so a misspelt "additional" would cost
  // a pilot the flags.
  for (const char* t : {"", "main", "standby"}) EXPECT_EQ(roster::normalizeCrewType(t), "main");
  // The empty role passes too: the rule excludes the other persons and does not list the allowed
  // roles.
  for (const char* r : {"pilot", "doctor", "rescuer", "helper", ""}) EXPECT_TRUE(roster::isRoleRangeAssignable(r)) << r;
  // Both spellings, "other" and "other_person", are exempt in both rules, trimmed and in any
  // letter case. This matches the delete body above that names another person without dates.
  for (const char* r : {"other", " OTHER_PERSON "}) {
    EXPECT_FALSE(roster::isRoleRangeAssignable(r)) << r;
    EXPECT_FALSE(roster::roleNeedsShiftDateForDelete(r)) << r;
  }
}

}  // namespace
