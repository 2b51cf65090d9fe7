// The after-flight inspection over HTTP (/after-flight-inspection): the
// stage's own refusals, the "afi" checklist rule, the booking it ends and
// starts again, the flight summary, the request checks and a failed
// checklist write that leaves no stage behind.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "inspections/after_flight_api.hpp"
#include "reserve_ac_groups_fixture.hpp"

namespace sectionstest {
namespace {

// Books a second helicopter, h2_, which has no "afi" files, so tests of the stage itself need no
// ticks. Tests of the checklist book h1_ instead, which has the "afi" file afi_. Requests go
// through Api, and Sql and Count work on the same database to prepare rows and to check what a
// request left.
class AfterFlightHTTPTest : public ReserveAcRoutesTest {
 protected:
  void SetUp() override {
    ReserveAcRoutesTest::SetUp();
    // H2: NR1 fitted, no "afi" files.
    h2_ = Helicopter("Christoph 2");
    // NR1 alone is switched on, so a create that ticks the NR2 oil check must be refused for this
    // helicopter.
    Sql("UPDATE helicopters SET nr1 = 1 WHERE id = ?", {h2_.id});
    booking_ = Book(h2_.id, "2026-04-15");
  }

  GroupReply Api(std::string_view method, const std::string& path, const std::string& body = "") {
    return Call(method, "/api/v1/after-flight-inspection" + path, body);
  }
  GroupReply Get(const Id& inspection) { return Api("GET", "/get?inspection_id=" + inspection.ToString()); }
  // The attributes are raw JSON members without outer braces, and are joined by a comma only if
  // there are some: "note":"x" gives {"flight_inspection_id":"...","note":"x"}. Nothing is
  // escaped, so callers pass valid JSON text.
  static std::string Body(const std::string& type, const Id& inspection, const std::string& attributes) {
    return R"({"data":{"type":")" + type + R"(","attributes":{"flight_inspection_id":")" + inspection.ToString() +
           "\"" + (attributes.empty() ? "" : "," + attributes) + "}}}";
  }
  // Builds the file_checklist member in the form Body takes as attributes. An empty list gives
  // "file_checklist":[], which is not the same request as leaving the member out.
  static std::string Items(const std::vector<std::pair<Id, bool>>& items) {
    std::string out = R"("file_checklist":[)";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ",";
      out += R"({"helicopter_file_id":")" + items[i].first.ToString() + R"(","is_done":)" +
             (items[i].second ? "true" : "false") + "}";
    }
    return out + "]";
  }
  static bool InUse(const GroupReply& r) {
    return r.Attributes().at("helicopter").at("attributes").at("is_in_use").as_bool();
  }

  // An ICAO location with the code.
  Id Icao(const std::string& code) {
    const Id id = kernel::uuidv7::MustNew();
    Sql("INSERT INTO icaos (id, name, icao_code) VALUES (?, ?, ?)", {id, code, code});
    return id;
  }
  // A mission of the flight created at time, with its form flown from one
  // location to another.
  void Mission(const Id& flight, const std::string& type, const Id& from, const Id& to, const std::string& time,
               const std::string& take_off = "", const std::string& landing = "", std::int64_t duration = 0) {
    // Mission and form point at each other, so the mission is inserted first without its form,
    // then the form with the mission's id, and the link back is set last.
    const Id mission = kernel::uuidv7::MustNew(), form = kernel::uuidv7::MustNew();
    Sql("INSERT INTO missions (id, flight_id, type, created_at) VALUES (?, ?, ?, ?)",
        {mission, flight, type, At(time)});
    std::string sql =
        "INSERT INTO flight_data (id, mission_id, pilot_id, from_icao_id, to_icao_id, duration, take_off, landing) "
        "VALUES (?, ?, ?, ?, ?, ?, ";
    // The two times are written into the statement, because an empty one has to become NULL and
    // not an empty text. The six placeholders before them take the six bound values in the same
    // order.
    sql += take_off.empty() ? "NULL, " : "'" + take_off + "', ";
    sql += landing.empty() ? "NULL)" : "'" + landing + "')";
    Sql(sql, {form, mission, User("Pia", "Lot"), from, to, duration});
    Sql("UPDATE missions SET flight_data_id = ? WHERE id = ?", {form, mission});
  }

  fleet::Helicopter h2_;
  Booking booking_;
};

TEST_F(AfterFlightHTTPTest, TheStageEndsTheBookingAndItsDeleteStartsItAgain) {
  const Id fi = booking_.reserve.inspection_id;
  // Before the stage exists the read still answers 200, with the flight inspection and the
  // helicopter but without an id or a creation time, so a missing id is how a client tells that
  // nothing has been saved.
  auto before = Get(fi);
  ASSERT_EQ(before.status, 200) << json::serialize(before.body);
  EXPECT_FALSE(before.body.at("data").as_object().contains("id"));
  EXPECT_FALSE(before.Attributes().contains("id"));
  EXPECT_FALSE(before.Attributes().contains("created_at"));
  EXPECT_EQ(before.Attributes().at("flight_inspection_id").as_string(), fi.ToString());
  EXPECT_EQ(before.Attributes().at("flight_inspection").at("attributes").at("inspection_date").as_string(),
            "2026-04-15");
  EXPECT_EQ(before.Attributes().at("total").as_int64(), 0);
  EXPECT_EQ(json::serialize(before.Attributes().at("file_checklist")), "[]");
  EXPECT_TRUE(InUse(before));

  auto nr2 = Api("POST", "/create",
                 Body("last_flights_inspection_create", fi,
                      R"("oil_engine_nr1_checked":true,"oil_engine_nr2_checked":true,"file_checklist":[])"));
  EXPECT_EQ(nr2.status, 422) << json::serialize(nr2.body);
  EXPECT_EQ(nr2.Error("title"), "Invalid oil_engine_nr2_checked");
  EXPECT_EQ(nr2.Error("detail"), "NR2 capability not available on this helicopter");
  // The refused NR2 check must not leave a row, or the valid create that follows would be rejected
  // as a duplicate.
  EXPECT_EQ(Count("after_flight_inspections"), 0);

  // The type is accepted without the "_create" ending as well. The reply uses a different type,
  // after_flight_inspection, and the checks that were not sent are left out of it.
  auto made = Api("POST", "/create",
                  Body("last_flights_inspection", fi,
                       R"("oil_engine_nr1_checked":true,"ac_oil_upload_liter":0.5,"note":"ok","file_checklist":[])"));
  ASSERT_EQ(made.status, 200) << json::serialize(made.body);
  const auto& a = made.Attributes();
  EXPECT_EQ(made.body.at("data").at("type").as_string(), "after_flight_inspection");
  EXPECT_EQ(a.at("id"), made.body.at("data").at("id"));
  EXPECT_EQ(a.at("ac_oil_upload_liter").as_double(), 0.5);
  EXPECT_TRUE(a.at("oil_engine_nr1_checked").as_bool());
  EXPECT_FALSE(a.contains("oil_engine_nr2_checked"));
  EXPECT_EQ(a.at("note").as_string(), "ok");
  EXPECT_TRUE(a.contains("created_at"));
  // Saving the stage ends the booking, which frees the helicopter; the read before it showed the
  // same flag as true.
  EXPECT_FALSE(InUse(made));

  auto again = Api("POST", "/create", Body("last_flights_inspection_create", fi, R"("oil_engine_nr1_checked":true)"));
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.Error("detail"), "after flight inspection already exists");
  EXPECT_EQ(again.Error("pointer"), "/data/attributes/flight_inspection_id");

  auto changed =
      Api("PATCH", "/update", Body("last_flights_inspection_update", fi, R"("oil_engine_nr1_checked":true)"));
  ASSERT_EQ(changed.status, 200) << json::serialize(changed.body);
  EXPECT_FALSE(changed.Attributes().contains("note"));  // a save stores what the request holds

  const std::string del = Body("last_flights_inspection_delete", fi, "");
  auto gone = Api("DELETE", "/delete", del);
  ASSERT_EQ(gone.status, 200) << json::serialize(gone.body);
  // The id in the reply is that of the flight inspection, which the request named, and not the id
  // of the deleted stage.
  EXPECT_EQ(json::serialize(gone.body), R"({"data":{"type":"last_flights_inspection","id":")" + fi.ToString() +
                                            R"(","attributes":{"deleted":true}}})");
  // With the stage gone the booking runs again. A second delete finds no stage and answers 404, so
  // it is not treated as a silent success.
  EXPECT_TRUE(InUse(Get(fi)));
  auto twice = Api("DELETE", "/delete", del);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.Error("detail"), "after flight inspection not found");
}

TEST_F(AfterFlightHTTPTest, TheChecklistMustTickEveryAfiFile) {
  // The second "afi" file is added before the booking, which makes two files that a valid
  // checklist must cover.
  const auto afi2 = File(h1_, "afi", 2);
  const Booking b = Book(h1_.id, "2026-04-15");
  const Id fi = b.reserve.inspection_id;
  const std::string checks = R"("oil_engine_nr1_checked":true)";
  const std::string all = "must include all helicopter files";
  // One file missing and no checklist at all are refused with the same text; a complete list with
  // one file not done has its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Items({{afi_.id, true}}), all},
      {"", all},
      {Items({{afi_.id, true}, {afi2.id, false}}), "must be marked done"},
  };
  for (const auto& [items, detail] : cases) {
    auto refused =
        Api("POST", "/create", Body("last_flights_inspection_create", fi, checks + (items.empty() ? "" : "," + items)));
    EXPECT_EQ(refused.status, 422) << items << ": " << json::serialize(refused.body);
    // The detail is searched for the phrase instead of being compared whole, so other words around
    // it do not matter.
    EXPECT_NE(refused.Error("detail").find(detail), std::string::npos) << items << ": " << refused.Error("detail");
    EXPECT_EQ(refused.Error("pointer"), "/data/attributes/file_checklist") << items;
  }
  EXPECT_EQ(Count("after_flight_inspections"), 0);

  auto made = Api("POST", "/create",
                  Body("last_flights_inspection_create", fi, checks + "," + Items({{afi_.id, true}, {afi2.id, true}})));
  ASSERT_EQ(made.status, 200) << json::serialize(made.body);
  EXPECT_EQ(made.Attributes().at("total").as_int64(), 2);
  EXPECT_EQ(made.Attributes().at("completed").as_int64(), 2);
  const auto& item = made.Attributes().at("file_checklist").at(0).as_object();
  EXPECT_EQ(item.at("helicopter_file_id").as_string(), afi_.id.ToString());
  EXPECT_TRUE(item.contains("download_url"));
  // Each entry offers a link for the download, while the internal id of the attachment is kept out
  // of the reply.
  EXPECT_FALSE(item.contains("file_attachment_id"));
  EXPECT_EQ(made.Attributes().at("done_file_checklist").as_array().size(), 2u);

  // The delete takes the ticks with the stage.
  ASSERT_EQ(Api("DELETE", "/delete", Body("last_flights_inspection", fi, "")).status, 200);
  EXPECT_TRUE(Ticks(fi).empty());
}

TEST_F(AfterFlightHTTPTest, AFailedChecklistWriteLeavesNoStage) {
  const Booking b = Book(h1_.id, "2026-04-15");
  const Id fi = b.reserve.inspection_id;
  // The checklist rule demands ticked files, and this constraint refuses ticked rows, so a request
  // that passes validation fails at the database when its ticks are written.
  Sql("ALTER TABLE flight_inspection_file_checklists ADD CONSTRAINT no_ticks CHECK (is_done = 0)");
  auto failed =
      Api("POST", "/create",
          Body("last_flights_inspection_create", fi, R"("oil_engine_nr1_checked":true,)" + Items({{afi_.id, true}})));
  EXPECT_EQ(failed.status, 400) << json::serialize(failed.body);
  EXPECT_EQ(failed.Error("title"), "Update failed");
  EXPECT_EQ(failed.Error("detail"), "invalid request");  // the driver's text stays in the log
  // The stage and its ticks stand or fall together: neither the row nor the end of the booking may
  // survive the failed write, so the helicopter is still in use.
  EXPECT_EQ(Count("after_flight_inspections"), 0);
  EXPECT_TRUE(InUse(Get(fi)));
}

TEST_F(AfterFlightHTTPTest, RequestChecks) {
  const Id fi = booking_.reserve.inspection_id;
  const Id unknown = kernel::uuidv7::MustNew();
  struct Case {
    std::string method, path, body;
    int status;
    std::string detail, pointer;
  };
  // Reading without an inspection_id is answered like reading with a malformed one. A body that is
  // not complete JSON gives 400, while readable JSON with wrong content gives 422.
  const std::vector<Case> cases = {
      {"GET", "/get?inspection_id=abc", "", 422, "inspection_id is invalid UUID", "/query/inspection_id"},
      {"GET", "/get", "", 422, "inspection_id is invalid UUID", "/query/inspection_id"},
      {"GET", "/get?inspection_id=" + unknown.ToString(), "", 404, "reserve_ac not found for inspection_id", ""},
      {"PATCH", "/update", Body("last_flights_inspection_update", fi, ""), 404, "after flight inspection not found",
       ""},
      {"POST", "/create",
       R"({"data":{"type":"last_flights_inspection_create","attributes":{"flight_inspection_id":"x"}}})", 422,
       "flight_inspection_id is invalid UUID", "/data/attributes/flight_inspection_id"},
      {"POST", "/create", R"({"data":{"type":"last_flights_inspection_update","attributes":{}}})", 422, "type is oneof",
       "/data/attributes/type"},
      {"POST", "/create", Body("last_flights_inspection", fi, R"("ac_oil_upload_liter":-1)"), 422, "", ""},
      {"POST", "/create", R"({"data":)", 400, "", ""},
      // The stage's read refuses an unknown flight inspection; the delete answers it as its failure.
      {"DELETE", "/delete", Body("last_flights_inspection_delete", unknown, ""), 400,
       "The specified flight inspection does not exist", ""},
      {"DELETE", "/delete", R"({"data":{"type":"other","attributes":{"flight_inspection_id":"x"}}})", 422, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << json::serialize(r.body);
    // An empty detail means that the status alone is compared; the pointer of such a case is not
    // looked at either.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.Error("detail"), c.detail) << c.path << " " << c.body;
      EXPECT_EQ(r.Error("pointer"), c.pointer) << c.path << " " << c.body;
    }
  }
  EXPECT_EQ(Count("after_flight_inspections"), 0);

  // A deleted reserve aircraft is no longer found.
  Sql("UPDATE reserve_acs SET deleted_at = NOW(3) WHERE id = ?", {booking_.reserve.id});
  auto deleted = Get(fi);
  EXPECT_EQ(deleted.status, 404);
  EXPECT_EQ(deleted.Error("detail"), "reserve_ac not found for inspection_id");
}

TEST_F(AfterFlightHTTPTest, TheFlightSummary) {
  const Id fi = booking_.reserve.inspection_id;
  // A flight without missions has a route that is null and a total of zero, while mission_type is
  // missing altogether.
  auto empty = Get(fi);
  ASSERT_EQ(empty.status, 200) << json::serialize(empty.body);
  EXPECT_TRUE(empty.Attributes().at("route").is_null());
  EXPECT_EQ(empty.Attributes().at("total_flight").as_int64(), 0);
  EXPECT_FALSE(empty.Attributes().contains("mission_type"));

  const Id a = Icao("EDDA"), b = Icao("EDDB"), c = Icao("EDDC");
  Sql("UPDATE flights SET mission_code = ' M-1 ' WHERE id = ?", {booking_.flight});
  // The first mission is timed by take-off and landing, the second has neither and brings 45
  // minutes as a duration in nanoseconds. Its start EDDB is where the first one ended, so the
  // route joins them and names EDDB once.
  Mission(booking_.flight, " hems ", a, b, "2026-04-15 10:00:00", "2026-04-15 10:00:00", "2026-04-15 11:30:59");
  Mission(booking_.flight, "CAT", b, c, "2026-04-15 11:00:00", "", "", 45LL * 60 * 1000000000);
  auto abc = Get(fi);
  ASSERT_EQ(abc.status, 200) << json::serialize(abc.body);
  const auto& s = abc.Attributes();
  EXPECT_EQ(json::serialize(s.at("route")), R"(["EDDA","EDDB","EDDC"])");
  EXPECT_EQ(json::serialize(s.at("mission_type")), R"(["HEMS","CAT"])");
  EXPECT_EQ(s.at("mission_code").as_string(), "M-1");
  EXPECT_EQ(s.at("total_flight").as_int64(), 2);
  EXPECT_EQ(s.at("flight_data_count").as_int64(), 2);
  // From 10:00:00 to 11:30:59 are 5459 seconds, and 45 minutes are 2700, so the total is 8159. The
  // types are trimmed and put in upper case, and the mission code is trimmed.
  EXPECT_EQ(s.at("flight_time_seconds").as_int64(), 5459 + 2700);

  // Flying back shows that a location is merged just where one leg ends and the next begins: EDDA
  // appears twice in the route. Mission types, by contrast, are listed once however often they
  // occur.
  const Booking back = Book(h1_.id, "2026-04-15");
  Mission(back.flight, "HEMS", a, b, "2026-04-15 10:00:00");
  Mission(back.flight, "HEMS", b, a, "2026-04-15 11:00:00");
  auto aba = Get(back.reserve.inspection_id);
  EXPECT_EQ(json::serialize(aba.Attributes().at("route")), R"(["EDDA","EDDB","EDDA"])");
  EXPECT_EQ(json::serialize(aba.Attributes().at("mission_type")), R"(["HEMS"])");
}

TEST(FlightDataFlightTimeSeconds, LandingElseDuration) {
  const auto at = [](const std::string& t) { return std::optional<core::db::TimePoint>(At(t)); };
  struct Case {
    std::optional<core::db::TimePoint> take_off, landing;
    std::int64_t duration;
    std::int64_t want;
  };
  // Take-off and landing count when both are there and in order; otherwise the duration is used,
  // in nanoseconds and cut to whole seconds, so 1500000000 gives 1. A negative duration gives 0.
  const std::vector<Case> cases = {
      {at("2026-04-15 10:00:00"), at("2026-04-15 11:30:59"), 0, 5459},
      {at("2026-04-15 10:00:00"), std::nullopt, 45LL * 60 * 1000000000, 2700},
      {at("2026-04-15 11:00:00"), at("2026-04-15 10:00:00"), 1500000000, 1},  // landing first: the duration
      {std::nullopt, std::nullopt, -5, 0},
  };
  for (const auto& c : cases) {
    // The record is filled in memory, so the rule is tested without a database.
    flights::FlightData fd;
    fd.take_off = c.take_off;
    fd.landing = c.landing;
    fd.duration = c.duration;
    EXPECT_EQ(inspections::flightDataFlightTimeSeconds(fd), c.want);
  }
}

}  // namespace
}  // namespace sectionstest
