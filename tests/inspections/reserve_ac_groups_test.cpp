// The helicopter overview GET /reserve-acs/get-all and /get-all/dt: the
// date window, who sees which booking, the status and counts, the search,
// the paging, the parts of one group and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "inspections/reserve_ac_groups.hpp"
#include "reserve_ac_groups_fixture.hpp"

namespace sectionstest {
namespace {

// The helpers find a group by its helicopter's id instead of by position, so a case holds whatever
// order the page lists the fleet in.
class ReserveAcGroupsTest : public ReserveAcRoutesTest {
 protected:
  // The query goes into the path as it is, so a case brings its own "?" and its own escapes such
  // as %20. With no user given, the null goes on to Call, and the cases below count on the user it
  // then picks to see flights it is not on the crew of.
  GroupReply List(const std::string& query, const testauth::SignedIn* who = nullptr) {
    return Call("GET", "/api/v1/reserve-acs/get-all" + query, "", who);
  }
  // The group of the helicopter in an answer.
  static const json::object* Group(const GroupReply& r, const Id& helicopter) {
    // The result points into the reply's parsed body, so the reply has to outlive it. Null means
    // that the page does not hold the helicopter, which says nothing about its booking.
    for (const auto& g : r.Data()) {
      const auto& h = g.at("attributes").at("helicopter").as_object();
      if (h.at("id").as_string() == helicopter.ToString()) return &g.at("attributes").as_object();
    }
    return nullptr;
  }
  // There are three outcomes: "missing" when the helicopter is not in the answer, "" when it is
  // listed without a booking, and otherwise the flight's id. Keeping the first two apart stops a
  // lost helicopter from passing as an unbooked one.
  static std::string BookedFlight(const GroupReply& r, const Id& helicopter) {
    const auto* g = Group(r, helicopter);
    if (!g) return "missing";
    const auto& h = g->at("helicopter").as_object();
    // An unbooked helicopter has no booking_details member at all, and at() would throw on it.
    if (!h.contains("booking_details")) return "";
    return std::string(h.at("booking_details").at("flight_id").as_string());
  }
};

// One helicopter is booked on two days in a row, so the flight shown tells which day of the window
// was used.
TEST_F(ReserveAcGroupsTest, TheWindowDecidesWhichFlightBooks) {
  const Booking b15 = Book(h1_.id, "2026-04-15");
  const Booking b16 = Book(h1_.id, "2026-04-16");
  struct Case {
    std::string query;
    std::string flight;  // the booking flight, "" for none
  };
  // The first window holds both bookings and the later one, of the 16th, is shown. With from alone
  // the window is that one day, so the 15th is shown. The blanks written as %20 around a date are
  // trimmed. The window from the 17th to the 20th holds neither booking.
  const std::vector<Case> cases = {
      {"?from=2026-04-15&to=2026-04-16", b16.flight.ToString()},       {"?from=2026-04-15", b15.flight.ToString()},
      {"?from=2026-04-15&to=2026-04-10", b15.flight.ToString()},  // to before from: the day from alone
      {"?from=%202026-04-16%20&to=2026-04-20", b16.flight.ToString()}, {"?from=2026-04-17&to=2026-04-20", ""},
  };
  for (const auto& c : cases) {
    auto r = List(c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << json::serialize(r.body);
    EXPECT_EQ(BookedFlight(r, h1_.id), c.flight) << c.query;
    // The count is of helicopters, not of bookings: the window from the 15th to the 16th holds two
    // bookings of H1 and still counts 1.
    EXPECT_EQ(r.Meta().at("booked_count").as_int64(), c.flight.empty() ? 0 : 1) << c.query;
  }
  // The meta repeats the dates as they were asked, even though a to before from plays no part in
  // the choice of the flight.
  auto echoed = List("?from=2026-04-15&to=2026-04-10");
  EXPECT_EQ(echoed.Meta().at("from").as_string(), "2026-04-15");
  EXPECT_EQ(echoed.Meta().at("to").as_string(), "2026-04-10");

  // No window: today in UTC, echoed in both.
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  // The text needs ten characters and the closing zero, as in "2026-04-15". The padding in the
  // format matters, because the answer is compared as text and a month 4 has to read "04".
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02u-%02u", static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                static_cast<unsigned>(today.day()));
  auto plain = List("");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Meta().at("from").as_string(), day);
  EXPECT_EQ(plain.Meta().at("to").as_string(), day);
  EXPECT_EQ(plain.Meta().at("timezone").as_string(), "UTC");
  EXPECT_EQ(BookedFlight(plain, h1_.id), "");

  // The day is real but in the wrong form. The refusal has to quote the text that was sent, so
  // that the caller can tell which value was meant.
  auto bad = List("?from=15.04.2026");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error("title"), "List failed");
  EXPECT_NE(bad.Error("detail").find("15.04.2026"), std::string::npos) << bad.Error("detail");
  // A good from does not excuse a bad to. This one has the right form but names a month 13, so
  // checking the form alone would let it through.
  EXPECT_EQ(List("?from=2026-04-15&to=2026-13-01").status, 400);
}

// Both users ask for the same day with the same booking, so a difference between the answers comes
// from who asks.
TEST_F(ReserveAcGroupsTest, OnlyAdministratorsSeeFlightsOffTheirCrew) {
  Book(h1_.id, "2026-04-15");
  auto admin = List("?from=2026-04-15");
  ASSERT_EQ(admin.status, 200) << json::serialize(admin.body);
  EXPECT_NE(BookedFlight(admin, h1_.id), "");
  auto pilot = List("?from=2026-04-15", &pilot_);
  ASSERT_EQ(pilot.status, 200) << json::serialize(pilot.body);
  // The expected value is "" and not "missing": the pilot still gets the helicopter in the list,
  // only its booking is held back.
  EXPECT_EQ(BookedFlight(pilot, h1_.id), "");
  // The count follows what the caller may see. Counting the hidden booking would give it away
  // through the meta.
  EXPECT_EQ(pilot.Meta().at("booked_count").as_int64(), 0);

  // On the flight's duty roster as crew, the pilot sees it too.
  const Booking crewed = Book(h1_.id, "2026-04-16");
  // The id is made here because two rows need it: the roster, which names the flight, and the crew
  // entry, which names the roster and the pilot. Together they lead from the user to the flight.
  const Id roster = kernel::uuidv7::MustNew();
  Sql("INSERT INTO duty_rosters (id, flight_id, base_id, duty_date) VALUES (?, ?, ?, '2026-04-16')",
      {roster, crewed.flight, Base("Base", "B", "crew-test")});
  Sql("INSERT INTO duty_roster_crews (id, roster_id, user_id, role_code) VALUES (?, ?, ?, 'pilot')",
      {kernel::uuidv7::MustNew(), roster, pilot_.user.id});
  // The window now holds the booking of the 15th, which has no roster, and the one of the 16th
  // with the pilot on its crew. The second one is what the pilot gets.
  auto seen = List("?from=2026-04-15&to=2026-04-16", &pilot_);
  EXPECT_EQ(BookedFlight(seen, h1_.id), crewed.flight.ToString());

  // This request goes around the helpers: it uses a path under /open and sends no headers, so no
  // session goes with it. The answer has to be a 401 that names the missing context, not an empty
  // list.
  auto anonymous = testhttp::Do(server_->port(), "GET", "/open/reserve-acs/get-all", {}, "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(anonymous.body.find("missing auth context"), std::string::npos) << anonymous.body;
}

// Four helicopters cover the mixes of booked and on the ground: H1 is booked, Christoph 2 is
// booked and on the ground, Christoph 3 is on the ground only, and Phoenix is neither.
TEST_F(ReserveAcGroupsTest, StatusCountsAndSearch) {
  const auto aog_booked = Helicopter("Christoph 2");
  const auto aog_free = Helicopter("Christoph 3");
  const auto h145 = Helicopter("Phoenix");
  Sql("UPDATE helicopters SET air_on_ground = 1 WHERE id IN (?, ?)", {aog_booked.id, aog_free.id});
  Sql("UPDATE helicopters SET type = 'H145' WHERE id = ?", {h145.id});
  Book(h1_.id, "2026-04-15");
  Book(aog_booked.id, "2026-04-15");

  auto r = List("?from=2026-04-15");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  // A helicopter that is not in the answer reads as "missing", so a lost group fails with a clear
  // text instead of a null pointer.
  const auto status = [&](const Id& id) {
    const auto* g = Group(r, id);
    return g ? std::string(g->at("helicopter").at("status").as_string()) : "missing";
  };
  EXPECT_EQ(status(h1_.id), "booked");
  // Being on the ground outranks a booking in the status, yet the same helicopter still counts as
  // booked below.
  EXPECT_EQ(status(aog_booked.id), "aog");
  EXPECT_EQ(status(aog_free.id), "aog");
  EXPECT_EQ(status(h145.id), "available");
  const auto& m = r.Meta();
  EXPECT_EQ(m.at("total").as_int64(), 4);
  EXPECT_EQ(m.at("total_helicopters").as_int64(), 4);
  // The two counts split the fleet by booking and not by the status text. H1 and Christoph 2 make
  // the 2 booked ones. Christoph 3 and Phoenix make the 2 available ones, although Christoph 3
  // shows "aog", so the counts add up to the total of 4.
  EXPECT_EQ(m.at("booked_count").as_int64(), 2);
  EXPECT_EQ(m.at("available_count").as_int64(), 2);

  // The search can be given under either name. The first text is trimmed and matches the type H145
  // in lower case, the second matches the start of the designation Phoenix in upper case.
  for (const std::string query : {"?from=2026-04-15&filter[search]=%20h145%20", "?from=2026-04-15&search=PHOEN"}) {
    auto found = List(query);
    ASSERT_EQ(found.status, 200);
    ASSERT_EQ(found.Data().size(), 1u) << query;
    EXPECT_TRUE(Group(found, h145.id)) << query;
    // The search comes before the counting: of four helicopters only the one found is left in the
    // total and in the available count.
    EXPECT_EQ(found.Meta().at("total").as_int64(), 1);
    EXPECT_EQ(found.Meta().at("available_count").as_int64(), 1);
  }
  // The text matches Christoph 1, 2 and 3, and of these the first two are booked.
  auto christoph = List("?from=2026-04-15&search=christoph");
  EXPECT_EQ(christoph.Meta().at("total").as_int64(), 3);
  EXPECT_EQ(christoph.Meta().at("booked_count").as_int64(), 2);
}

TEST_F(ReserveAcGroupsTest, PagesAreCutAfterCounting) {
  for (int i = 0; i < 44; ++i) Helicopter("Fleet " + std::to_string(i));  // 45 with H1
  // A page size of 500 is cut to 100 and not refused. The fleet of 45 fits into that one page.
  auto big = List("?page[size]=500");
  ASSERT_EQ(big.status, 200);
  EXPECT_EQ(big.Meta().at("page_size").as_int64(), 100);
  EXPECT_EQ(big.Data().size(), 45u);
  // Two pages of 20 take the first 40, which leaves 5 for the third. The total stays 45, because
  // it is taken before the page is cut.
  auto third = List("?page[number]=3&page[size]=20");
  EXPECT_EQ(third.Data().size(), 5u);
  EXPECT_EQ(third.Meta().at("total").as_int64(), 45);
  EXPECT_EQ(third.Meta().at("page_number").as_int64(), 3);
  // The short names page and limit work like page[number] and page[size]. Page 4 would begin after
  // 60 helicopters, past the end of 45, and gives an empty list.
  EXPECT_EQ(List("?page=4&limit=20").Data().size(), 0u);

  // The second route pages the same groups but reports its counts under other names and adds draw,
  // a number that the caller sends to match an answer to its request.
  auto dt = Call("GET", "/api/v1/reserve-acs/get-all/dt?page=2&limit=10&draw=7");
  ASSERT_EQ(dt.status, 200) << json::serialize(dt.body);
  EXPECT_EQ(dt.Data().size(), 10u);
  const auto& m = dt.Meta();
  EXPECT_EQ(m.at("draw").as_int64(), 7);
  EXPECT_EQ(m.at("records_total").as_int64(), 45);
  // No search is given, so nothing is filtered out and both record counts are the whole fleet.
  EXPECT_EQ(m.at("records_filtered").as_int64(), 45);
  EXPECT_EQ(m.at("page_number").as_int64(), 2);
  // Without a draw in the query the page number takes its place, here 3.
  EXPECT_EQ(Call("GET", "/api/v1/reserve-acs/get-all/dt?page=3").Meta().at("draw").as_int64(), 3);
}

// The insert names the checks in another order than the alphabet, so the sorted answer cannot come
// from the order of the columns by chance. The values alternate, so a value under the wrong name
// would show.
TEST_F(ReserveAcGroupsTest, TheBfiListsItsChecksByName) {
  const Booking b = Book(h1_.id, "2026-04-15");
  Sql("INSERT INTO before_flight_inspections (id, flight_inspection_id, oil_engine_nr1_checked, "
      "oil_engine_nr2_checked, hydraulic_lh_checked, hydraulic_rh_checked, oil_transmission_mgb_checked, "
      "oil_transmission_igb_checked, oil_transmission_tgb_checked) VALUES (?, ?, 1, 0, 1, 0, 1, 0, 1)",
      {kernel::uuidv7::MustNew(), b.reserve.inspection_id});

  auto r = List("?from=2026-04-15");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  std::vector<std::string> members;
  // A JSON object keeps the order of its members, so this list is the order in the answer. The
  // files are skipped because they are no check.
  for (const auto& m : Group(r, h1_.id)->at("bfi").as_object()) {
    if (m.key() != "files") members.push_back(std::string(m.key()) + "=" + json::serialize(m.value()));
  }
  // The whole list is compared, which also shows that the fuel columns, not set by the insert,
  // give no member. The values have to be true and false, not the 1 and 0 of the table.
  EXPECT_EQ(members, (std::vector<std::string>{
                         "hydraulic_lh_checked=true", "hydraulic_rh_checked=false", "oil_engine_nr1_checked=true",
                         "oil_engine_nr2_checked=false", "oil_transmission_igb_checked=false",
                         "oil_transmission_mgb_checked=true", "oil_transmission_tgb_checked=true"}));
}

// The names and the mission code are stored with blanks around them, and the answer has to show
// them trimmed.
TEST_F(ReserveAcGroupsTest, TheGroupOfABookedHelicopter) {
  const Id updater = User(" Anna ", " Maria Crew ");
  const Booking b = Book(h1_.id, "2026-04-15", updater);
  Sql("UPDATE flights SET mission_code = ' M-041526-001 ' WHERE id = ?", {b.flight});
  // The row names no user in updated_by. It fills the bfi part of the group but does not count as
  // an inspection by someone, which the check of the last inspection below depends on.
  Sql("INSERT INTO before_flight_inspections (id, flight_inspection_id, fuel_amount, fuel_unit, "
      "oil_engine_nr1_checked) VALUES (?, ?, 400, 'KG', 1)",
      {kernel::uuidv7::MustNew(), b.reserve.inspection_id});

  auto r = List("?from=2026-04-15");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  // H1 is the only helicopter here, so the first entry is its group. The group carries no id of
  // its own; its identity is the helicopter inside.
  const auto& data = r.Data().at(0).as_object();
  EXPECT_EQ(data.at("type").as_string(), "helicopter_reserve_group");
  EXPECT_FALSE(data.contains("id"));
  const auto* g = Group(r, h1_.id);
  ASSERT_TRUE(g);
  const auto& h = g->at("helicopter").as_object();
  EXPECT_EQ(h.at("designation").as_string(), "Christoph 1");
  const auto& d = h.at("booking_details").as_object();
  EXPECT_EQ(d.at("reserve_ac_id").as_string(), b.reserve.id.ToString());
  EXPECT_EQ(d.at("mission_code").as_string(), "M-041526-001");
  EXPECT_EQ(d.at("duty_date").as_string(), "2026-04-15");
  EXPECT_EQ(d.at("booked_at").as_string(), "2026-04-15T06:00:00Z");
  // Comparing the serialized text also fixes the order of the members and rules out further ones.
  EXPECT_EQ(json::serialize(d.at("booked_by")), R"({"id":")" + updater.ToString() + R"(","name":"Anna Maria Crew"})");

  // No recorded stage by a user: the reserve aircraft's own update.
  const auto& last = g->at("last_daily_inspection").as_object();
  EXPECT_EQ(last.at("id").as_string(), b.reserve.id.ToString());
  EXPECT_EQ(last.at("inspection_by").at("id").as_string(), updater.ToString());
  EXPECT_EQ(last.at("inspection_by").at("short_name").as_string(), "AC");
  EXPECT_EQ(last.at("inspection_at").as_string(), "2026-04-15T06:00:00Z");

  const auto& bfi = g->at("bfi").as_object();
  // A JSON number may be held as an integer or as a double, and to_number takes both. Asking for
  // one kind directly would tie the check to how the amount was written.
  EXPECT_EQ(bfi.at("fuel_amount").to_number<double>(), 400);
  EXPECT_EQ(bfi.at("fuel_unit").as_string(), "KG");
  EXPECT_TRUE(bfi.at("oil_engine_nr1_checked").as_bool());
  // A check that was not recorded is left out. This differs from one recorded as 0, which is shown
  // as false.
  EXPECT_FALSE(bfi.contains("hydraulic_lh_checked"));
  ASSERT_EQ(bfi.at("files").as_array().size(), 2u);
  const auto& file = bfi.at("files").at(0).as_object();
  EXPECT_EQ(file.at("id").as_string(), bfi1_.id.ToString());
  // The address is signed and not the same on each run, so it is only checked for not being empty.
  EXPECT_NE(file.at("url").as_string(), "");
  EXPECT_EQ(file.at("file_name").as_string().size() > 0, true);
  const auto& fpwb = g->at("fpwb").as_object();
  EXPECT_FALSE(fpwb.contains("notam_briefing"));  // no preparation check
  EXPECT_EQ(fpwb.at("files").as_array().size(), 1u);

  // A recorded stage by a user: that inspection, without the inspector's id.
  const Id inspector = User("Ben", "Pilot");
  // The stage is recorded at 18:00, after the reserve aircraft's own update at 06:00. Name and
  // time below come from the stage, while the outer id stays that of the reserve aircraft.
  Stage("after_flight_inspections", b.reserve.inspection_id, inspector, "2026-04-15 18:00:00");
  auto after = List("?from=2026-04-15");
  const auto& by_stage = Group(after, h1_.id)->at("last_daily_inspection").as_object();
  EXPECT_EQ(by_stage.at("id").as_string(), b.reserve.id.ToString());
  EXPECT_TRUE(by_stage.at("inspection_by").at("id").is_null());
  EXPECT_EQ(by_stage.at("inspection_by").at("name").as_string(), "Ben Pilot");
  EXPECT_EQ(by_stage.at("inspection_at").as_string(), "2026-04-15T18:00:00Z");

  // Another day: not booked, the inspection still shown, its id null.
  auto other = List("?from=2026-04-20");
  const auto& unbooked = Group(other, h1_.id)->at("last_daily_inspection").as_object();
  EXPECT_TRUE(unbooked.at("id").is_null());
  EXPECT_EQ(unbooked.at("inspection_by").at("name").as_string(), "Ben Pilot");
  // The fuel belongs to the inspection of the booked flight, so it goes when the day shows no
  // booking.
  EXPECT_FALSE(Group(other, h1_.id)->at("bfi").as_object().contains("fuel_amount"));

  // A helicopter never inspected: null ids and time, empty names.
  const auto fresh = Helicopter("Fresh");
  auto latest = List("?from=2026-04-20");
  ASSERT_TRUE(Group(latest, fresh.id));
  // The whole text is compared to show that the members stay in place with null or "" and are not
  // dropped.
  EXPECT_EQ(json::serialize(Group(latest, fresh.id)->at("last_daily_inspection")),
            R"({"id":null,"inspection_by":{"id":null,"name":"","short_name":""},"inspection_at":null})");
}

// Every part a group shows from rows of its own, over two pages: two booked
// helicopters (one inspected by a recorded stage, with before-flight and
// preparation rows; one by its reserve aircraft's own update, with a
// preparation row), an AOG one inspected on an earlier day, a bare one; the
// same updater on two reserve aircraft. The answers are compared whole, with the ids named, the
// signed addresses left out and the file times fixed.
TEST_F(ReserveAcGroupsTest, TheGroupsOfAPageWhole) {
  const Id anna = User(" Anna ", " Maria Crew ");
  const Id ben = User("Ben", "Pilot");
  Profile("pilot_profiles", ben, "BP", "L-1");
  const auto h2 = Helicopter("Christoph 2");
  const auto h3 = Helicopter("Christoph 3");
  const auto h4 = Helicopter("Christoph 4");
  const auto h2_bfi = File(h2, "bfi", 1, "h2-bfi.pdf");
  // The file with number 2 is stored before the one with number 1. The answer lists number 1
  // first, so the files follow this number and not the order in which they were stored.
  const auto h2_fpwb = File(h2, "fpwb", 2, "h2-fpwb.pdf");
  const auto h2_fpwb_first = File(h2, "fpwb", 1, "h2-fpwb-first.pdf");
  Sql("UPDATE helicopters SET air_on_ground = 1 WHERE id = ?", {h3.id});
  // There is no WHERE, so the update also reaches the files that the fixture made. It has to come
  // after the last File call, or a later file would keep its own time and differ from the expected
  // text.
  Sql("UPDATE helicopter_files SET updated_at = '2026-04-01 08:00:00', updated_by = ?", {anna});

  const Booking b1 = Book(h1_.id, "2026-04-15", anna);
  Sql("UPDATE flights SET mission_code = ' M-041526-001 ' WHERE id = ?", {b1.flight});
  Sql("INSERT INTO before_flight_inspections (id, flight_inspection_id, fuel_amount, fuel_unit, fuel_added_amount, "
      "oil_engine_nr1_checked, hydraulic_lh_checked, updated_at, updated_by) VALUES (?, ?, 400, 'KG', 20, 1, 0, "
      "'2026-04-15 07:00:00', ?)",
      {kernel::uuidv7::MustNew(), b1.reserve.inspection_id, ben});
  // Ben recorded the before-flight row at 07:00 and this one at 07:30. The later one decides, so
  // the answer gives 07:30 as the time of the last inspection.
  Sql("INSERT INTO flight_prep_checks (id, flight_inspection_id, notam_briefing, weather_briefing, "
      "operational_flight_plan, updated_at, updated_by) VALUES (?, ?, 1, 0, 1, '2026-04-15 07:30:00', ?)",
      {kernel::uuidv7::MustNew(), b1.reserve.inspection_id, ben});
  const Booking b2 = Book(h2.id, "2026-04-16", anna);
  Sql("UPDATE flights SET mission_code = 'M-041626-002' WHERE id = ?", {b2.flight});
  // This row is from 07:00 but names no user, so it does not count as an inspection by someone.
  // Christoph 2 falls back to the update by Anna at 06:00. Its three zeros still have to show as
  // false in the fpwb part.
  Sql("INSERT INTO flight_prep_checks (id, flight_inspection_id, notam_briefing, weather_briefing, "
      "operational_flight_plan, updated_at) VALUES (?, ?, 0, 0, 0, '2026-04-16 07:00:00')",
      {kernel::uuidv7::MustNew(), b2.reserve.inspection_id});
  // The booking lies before the window, so Christoph 3 shows none and its last inspection has a
  // null id, but the inspector and the time of that day remain.
  const Booking earlier = Book(h3.id, "2026-04-01", ben);
  Stage("after_flight_inspections", earlier.reserve.inspection_id, ben, "2026-04-01 18:00:00");

  // The ids are new on each run, so the expected texts hold names in their place. An id missing
  // from this list would stay in the answer and break the comparison. The name ra3 is in neither
  // expected text, so it would show up if the booking outside the window got in.
  const std::vector<std::pair<Id, std::string>> named = {{h1_.id, "h1"},
                                                         {h2.id, "h2"},
                                                         {h3.id, "h3"},
                                                         {h4.id, "h4"},
                                                         {anna, "anna"},
                                                         {ben, "ben"},
                                                         {b1.reserve.id, "ra1"},
                                                         {b2.reserve.id, "ra2"},
                                                         {earlier.reserve.id, "ra3"},
                                                         {b1.flight, "f1"},
                                                         {b2.flight, "f2"},
                                                         {bfi1_.id, "h1-bfi1"},
                                                         {bfi2_.id, "h1-bfi2"},
                                                         {fpwb_.id, "h1-fpwb"},
                                                         {h2_bfi.id, "h2-bfi"},
                                                         {h2_fpwb.id, "h2-fpwb"},
                                                         {h2_fpwb_first.id, "h2-fpwb-first"}};
  // A lambda that returns a string cannot use ASSERT, which returns without a value, so a wrong
  // status is only noted and the text comparison goes on.
  const auto shown = [&](const std::string& query) {
    auto r = List(query);
    EXPECT_EQ(r.status, 200) << json::serialize(r.body);
    std::string text = json::serialize(r.body);
    for (const auto& [id, name] : named) {
      // The search starts again from the front after each replacement. It ends because the name
      // put in does not contain the id.
      for (std::size_t at = text.find(id.ToString()); at != std::string::npos; at = text.find(id.ToString())) {
        text.replace(at, id.ToString().size(), "<" + name + ">");
      }
    }
    // The pattern asks for at least one character, so an empty address is not replaced and fails
    // the comparison. The regex is static so that it is built only once for both pages.
    static const std::regex signed_url(R"re("url":"[^"]+")re");
    return std::regex_replace(text, signed_url, R"("url":"<signed>")");
  };
  // The three string pieces join into one text, one for each group. The meta counts all four
  // helicopters, although the page shows three.
  EXPECT_EQ(
      shown("?from=2026-04-15&to=2026-04-16&page[size]=3"),
      std::string(
          R"json({"data":[{"type":"helicopter_reserve_group","attributes":{"helicopter":{"id":"<h1>","designation":"Christoph 1","identifier":"D-H1","type":"EC135","status":"booked","booking_details":{"reserve_ac_id":"<ra1>","flight_id":"<f1>","mission_code":"M-041526-001","duty_date":"2026-04-15","booked_at":"2026-04-15T06:00:00Z","booked_by":{"id":"<anna>","name":"Anna Maria Crew"}}},"last_daily_inspection":{"id":"<ra1>","inspection_by":{"id":null,"name":"Ben Pilot","short_name":"BP"},"inspection_at":"2026-04-15T07:30:00Z"},"bfi":{"fuel_added_amount":20,"fuel_amount":400,"fuel_unit":"KG","hydraulic_lh_checked":false,"oil_engine_nr1_checked":true,"files":[{"id":"<h1-bfi1>","file_name":"1-doc.pdf","url":"<signed>","uploaded_at":"2026-04-01T08:00:00Z","uploaded_by":"<anna>"},{"id":"<h1-bfi2>","file_name":"2-doc.pdf","url":"<signed>","uploaded_at":"2026-04-01T08:00:00Z","uploaded_by":"<anna>"}]},"fpwb":{"notam_briefing":true,"weather_briefing":false,"operational_flight_plan":true,"files":[{"id":"<h1-fpwb>","file_name":"3-doc.pdf","url":"<signed>","uploaded_at":"2026-04-01T08:00:00Z","uploaded_by":"<anna>"}]}}},)json"
          R"json({"type":"helicopter_reserve_group","attributes":{"helicopter":{"id":"<h2>","designation":"Christoph 2","identifier":"D-H2","type":"EC135","status":"booked","booking_details":{"reserve_ac_id":"<ra2>","flight_id":"<f2>","mission_code":"M-041626-002","duty_date":"2026-04-16","booked_at":"2026-04-16T06:00:00Z","booked_by":{"id":"<anna>","name":"Anna Maria Crew"}}},"last_daily_inspection":{"id":"<ra2>","inspection_by":{"id":"<anna>","name":"Anna Maria Crew","short_name":"AC"},"inspection_at":"2026-04-16T06:00:00Z"},"bfi":{"files":[{"id":"<h2-bfi>","file_name":"5-h2-bfi.pdf","url":"<signed>","uploaded_at":"2026-04-01T08:00:00Z","uploaded_by":"<anna>"}]},"fpwb":{"notam_briefing":false,"weather_briefing":false,"operational_flight_plan":false,"files":[{"id":"<h2-fpwb-first>","file_name":"7-h2-fpwb-first.pdf","url":"<signed>","uploaded_at":"2026-04-01T08:00:00Z","uploaded_by":"<anna>"},{"id":"<h2-fpwb>","file_name":"6-h2-fpwb.pdf","url":"<signed>","uploaded_at":"2026-04-01T08:00:00Z","uploaded_by":"<anna>"}]}}},)json"
          R"json({"type":"helicopter_reserve_group","attributes":{"helicopter":{"id":"<h3>","designation":"Christoph 3","identifier":"D-H3","type":"EC135","status":"aog"},"last_daily_inspection":{"id":null,"inspection_by":{"id":null,"name":"Ben Pilot","short_name":"BP"},"inspection_at":"2026-04-01T18:00:00Z"},"bfi":{"files":[]},"fpwb":{"files":[]}}}],"meta":{"page_number":1,"page_size":3,"total":4,"from":"2026-04-15","to":"2026-04-16","timezone":"UTC","booked_count":2,"available_count":2,"total_helicopters":4}})json"));
  // Three of the four were on the first page, which leaves one. Apart from the page number the
  // meta is the same as before, since the counts do not depend on the page.
  EXPECT_EQ(
      shown("?from=2026-04-15&to=2026-04-16&page[size]=3&page[number]=2"),
      std::string(
          R"json({"data":[{"type":"helicopter_reserve_group","attributes":{"helicopter":{"id":"<h4>","designation":"Christoph 4","identifier":"D-H4","type":"EC135","status":"available"},"last_daily_inspection":{"id":null,"inspection_by":{"id":null,"name":"","short_name":""},"inspection_at":null},"bfi":{"files":[]},"fpwb":{"files":[]}}}],"meta":{"page_number":2,"page_size":3,"total":4,"from":"2026-04-15","to":"2026-04-16","timezone":"UTC","booked_count":2,"available_count":2,"total_helicopters":4}})json"));
}

TEST(ShortNameFromFullName, Initials) {
  struct Case {
    std::string name, want;
  };
  // The initials are those of the first and the last word, so "Anna Maria Crew" gives AC without
  // the M, and a single word gives one letter. Extra blanks do not count as words. The last two
  // names begin with letters of two bytes in UTF-8, so cutting or raising single bytes would break
  // them.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"   ", ""},
                                         {"anna", "A"},
                                         {" anna  crew ", "AC"},
                                         {"Anna Maria Crew", "AC"},
                                         {"łukasz ämter", "ŁÄ"},
                                         {"Ørjan", "Ø"}}) {
    // The quotes around the name make an empty one and one of blanks tell apart in the failure
    // text.
    EXPECT_EQ(inspections::shortNameFromFullName(c.name), c.want) << "'" << c.name << "'";
  }
}

}  // namespace
}  // namespace sectionstest
