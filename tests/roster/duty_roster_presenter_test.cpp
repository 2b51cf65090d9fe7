// The duty roster read view on hand-made reads: role buckets, shift and date
// rules, pilot flags, grouping and empty groups, the flight references' rule.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kernel/uuid.hpp"
#include "roster/duty_roster_handler.hpp"
#include "roster/duty_roster_presenter.hpp"

namespace {

namespace json = boost::json;
using kernel::Id;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// The names of no authors: these headers name none.
const kernel::handlers::UUIDStringsOrEmpty& NoNames() {
  // The lookup runs once, on first use, with an empty list of ids. The static object lives until
  // the program ends, so the returned reference stays valid.
  static const auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(kernel::Context::Background(), {}).value();
  return names;
}

// The name has spaces around it, and an empty role is the default, which makes the presenter fall
// back on the role code.
roster::CrewView PresenterCrew(const std::string& role_code, const std::string& role = "") {
  roster::CrewView c;
  c.id = kernel::uuidv7::MustNew();
  c.role_code = role_code;
  c.role = role;
  c.name = " Name ";
  return c;
}

// Each crew member stands for one rule, and only the helper has a shift of their own, so a
// shift_time on anyone else would have to come from a wrong fallback.
TEST(DutyRosterPresenterTest, BucketsShiftsAndPilotFlags) {
  roster::HeaderView h;
  h.id = kernel::uuidv7::MustNew();
  h.base_id = kernel::uuidv7::MustNew();
  // The surrounding spaces must be gone in the output, which is expected to read "Zurich".
  h.base_name = " Zurich ";
  h.duty_date = year(2026) / month(3) / day(2);
  auto doctor = PresenterCrew("doctor");
  // The bucket's name can differ from the role code: flight_assistant is listed under helper, and
  // air_rescuer below under rescuer.
  auto helper = PresenterCrew("flight_assistant");
  helper.shift_start = "08:00:00";
  auto rescuer = PresenterCrew("air_rescuer");
  auto other = PresenterCrew("other_person", "other_person");
  auto pilot = PresenterCrew("pilot");
  // The crew type is trimmed and put in lower case, so this comes out as "additional".
  pilot.crew_type = " Additional ";
  pilot.examiner = true;
  const auto r = roster::dutyRosterResource(h, {doctor, helper, rescuer, other, pilot}, "hems", NoNames());
  const auto doc = json::parse(roster::RosterResourceJSON(r));
  EXPECT_EQ(doc.at("type"), "duty_roster");
  const auto& a = doc.at("attributes");
  EXPECT_EQ(a.at("bases").at("base_name"), "Zurich");
  EXPECT_EQ(a.at("duty_date"), "2026-03-02");
  const auto& d = a.at("roster_detail");
  // A doctor without a shift on a roster without one: a shift_date, no shift_time.
  EXPECT_TRUE(d.at("doctor").at(0).at("shift_date").as_object().empty());
  EXPECT_FALSE(d.at("doctor").at(0).as_object().contains("shift_time"));
  EXPECT_EQ(d.at("doctor").at(0).at("role"), "doctor");
  EXPECT_EQ(d.at("helper").at(0).at("shift_time").at("shift_start"), "08:00:00");
  EXPECT_EQ(d.at("rescuer").as_array().size(), 1u);
  EXPECT_EQ(d.at("other_person").at(0).at("role"), "other_person");
  // Unlike a doctor, who gets an empty shift_date, another person has no such member at all.
  EXPECT_FALSE(d.at("other_person").at(0).as_object().contains("shift_date"));
  const auto& p = d.at("pilot").at(0);
  EXPECT_EQ(p.at("crew_type"), "additional");
  EXPECT_EQ(p.at("examiner"), true);
  // A flag that was not set is still written, as false.
  EXPECT_EQ(p.at("co_pilot"), false);
  EXPECT_FALSE(p.as_object().contains("shift_time"));
}

TEST(DutyRosterPresenterTest, GroupsThenEmptyGroupsInBaseListOrder) {
  roster::HeaderView h1, h2, h3;
  const Id a = kernel::uuidv7::MustNew(), b = kernel::uuidv7::MustNew(), c = kernel::uuidv7::MustNew();
  h1.base_id = h2.base_id = a;
  h3.base_id = b;
  h1.id = kernel::uuidv7::MustNew();
  h2.id = kernel::uuidv7::MustNew();
  h3.id = kernel::uuidv7::MustNew();
  // The roster of base b stands between the two of base a, so grouping must gather rosters that
  // are not adjacent. The groups keep the order in which their bases first appear: a, then b.
  std::vector<roster::DutyRosterResource> rs = {roster::dutyRosterResource(h1, {}, "base", NoNames()),
                                                roster::dutyRosterResource(h3, {}, "base", NoNames()),
                                                roster::dutyRosterResource(h2, {}, "base", NoNames())};
  // Base a is in the list but already has a group, so only c is added, behind the existing groups
  // and without rosters.
  auto groups = roster::mergeEmptyRosterGroups(roster::groupRostersByBase(rs, "base"),
                                               {{.id = c, .base_name = "C"}, {.id = a, .base_name = "A"}}, "base");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].type, "base_roster_group");
  EXPECT_EQ(groups[0].rosters.size(), 2u);
  EXPECT_EQ(groups[1].bases.id, b.ToString());
  EXPECT_EQ(groups[2].bases.id, c.ToString());
  EXPECT_TRUE(groups[2].rosters.empty());
}

TEST(DutyRosterPresenterTest, FlightReferenceReplacement) {
  // The first argument is the reference held so far, the second the candidate. A flight replaces
  // nothing, and one with a helicopter replaces one without; an equal or poorer candidate does
  // not.
  const roster::rosterFlightMeta none{}, flight{.FlightID = "f", .Helicopter = {}},
      heli{.FlightID = "g", .Helicopter = {.id = "r"}};
  EXPECT_TRUE(roster::shouldReplaceRosterFlightMeta(none, flight));
  EXPECT_TRUE(roster::shouldReplaceRosterFlightMeta(flight, heli));
  EXPECT_FALSE(roster::shouldReplaceRosterFlightMeta(heli, flight));
  EXPECT_FALSE(roster::shouldReplaceRosterFlightMeta(flight, flight));
  // Case and outer spaces do not matter to either function. For the base type, "regular" is not
  // read as "base" but falls to "hems".
  EXPECT_EQ(roster::roleBucket(" Flight_Assistant "), "helper");
  EXPECT_EQ(roster::normalizeRosterBaseType(" BASE "), "base");
  EXPECT_EQ(roster::normalizeRosterBaseType("regular"), "hems");
}

}  // namespace
