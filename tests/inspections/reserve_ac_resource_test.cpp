// The "reserve_ac" resource and its last daily inspection info: the order
// and presence of the attributes, the authors by the name lookup, and the
// UTC date and time texts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "inspections/reserve_ac_resource.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/userctx.hpp"
#include "kernel/uuid.hpp"
#include "sections_fixture.hpp"

namespace sectionstest {
namespace {

namespace json = boost::json;
using kernel::handlers::IDString;

// A name lookup that knows one user.
class OneName final : public kernel::userctx::UserNameGetter, public kernel::userctx::UserFullNameGetter {
 public:
  OneName(Id id, std::string name) : id_(id), name_(std::move(name)) {}
  // Both lookups give the same name, so the tests do not depend on whether the last or the full
  // name is asked for.
  kernel::Result<std::string> GetLastName(const kernel::Context&, const Id& id) override { return Name(id); }
  kernel::Result<std::string> GetFullName(const kernel::Context&, const Id& id) override { return Name(id); }

 private:
  // An unknown user is a success with an empty name, not an error. That is the case in which the
  // resource has to fall back to the id.
  std::string Name(const Id& id) const { return id == id_ ? name_ : std::string(); }
  Id id_;
  std::string name_;
};

// The members come in the order of the parsed text, so comparing this list checks the order as
// well as the presence.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(ReserveAcLastDailyInfo, UTCDateAndClockOrFourEmptyTexts) {
  // The time is 21:30:59 in UTC, and the seconds are cut off, not rounded up to 21:31. In a zone
  // two hours ahead the clock would read 23:30, so a local time would show. The blanks around the
  // names are there to be trimmed.
  inspections::LastDailyInspection last{
      .name = " Anna Alt ", .short_name = " AA ", .at = At("2026-04-17 21:30:59")};  // 2026-04-17T23:30:59+02:00
  auto info = inspections::reserveAcLastDailyInfo(last);
  EXPECT_EQ(info.name, "Anna Alt");
  EXPECT_EQ(info.short_name, "AA");
  EXPECT_EQ(info.date, "17.04.2026");
  EXPECT_EQ(info.utc_time, "21:30");
  auto none = inspections::reserveAcLastDailyInfo(std::nullopt);
  // The four texts joined are empty only if each of them is.
  EXPECT_EQ(none.name + none.short_name + none.date + none.utc_time, "");
}

TEST(ReserveAcResource, AttributesInOrderWithAuthorsByNameOrId) {
  const Id known = kernel::uuidv7::MustNew();
  const Id unknown = kernel::uuidv7::MustNew();
  const Id flight = kernel::uuidv7::MustNew();
  inspections::ReserveAc ra;
  ra.id = kernel::uuidv7::MustNew();
  ra.status = "onprogress";
  ra.aircraft_id = kernel::uuidv7::MustNew();
  ra.inspection_id = kernel::uuidv7::MustNew();
  ra.created_at = At("2026-04-15 06:00:00");
  ra.updated_at = At("2026-04-15 07:30:00");
  ra.created_by = known;
  ra.updated_by = unknown;
  const auto ctx = kernel::userctx::WithGetter(kernel::Context(), std::make_shared<OneName>(known, "Anna Alt"));
  // The names are read once, before the resource is written, for a list of reserve aircraft; here
  // the pointer and the 1 make a list of one. Writing the resource then needs no lookup.
  const auto read = inspections::ReserveAcAuthorNames(ctx, {&ra, 1});
  ASSERT_TRUE(read.has_value());
  const auto& names = *read;

  std::string out;
  // The inspection part is not given, so the key list below has to lack it.
  inspections::reserveAcResource(out, ra,
                                 {.flight_id = flight,
                                  .helicopter = inspections::AircraftSummary{.id = IDString(ra.aircraft_id)},
                                  .last_daily_inspection = inspections::reserveAcLastDailyInfo(std::nullopt)},
                                 names);
  const auto doc = json::parse(out).as_object();
  EXPECT_EQ(doc.at("type").as_string(), "reserve_ac");
  EXPECT_EQ(doc.at("id").as_string(), IDString(ra.id));
  const auto& a = doc.at("attributes").as_object();
  EXPECT_EQ(Keys(a), (std::vector<std::string>{"status", "helicopter_id", "helicopter", "last_daily_inspection",
                                               "flight_id", "created_at", "created_by", "updated_at", "updated_by"}));
  EXPECT_EQ(a.at("status").as_string(), "onprogress");
  EXPECT_EQ(a.at("flight_id").as_string(), IDString(flight));
  EXPECT_EQ(a.at("created_at").as_string(), "2026-04-15T06:00:00Z");
  EXPECT_EQ(a.at("created_by").as_string(), "Anna Alt");
  // The lookup knows no name for this user, so the id stands in its place and the author is not
  // lost.
  EXPECT_EQ(a.at("updated_by").as_string(), IDString(unknown));
  EXPECT_EQ(json::serialize(a.at("last_daily_inspection")), R"({"name":"","short_name":"","date":"","utc_time":""})");

  // Deleted, no parts given, no creator: the deletion shows, the rest is
  // left out.
  ra.created_by = Id();
  ra.deleted_at = At("2026-04-16 08:00:00");
  // The names were read before this field was set. The deleter still gets a name because the same
  // user was the creator at that time.
  ra.deleted_by = known;
  ra.aircraft_id = Id();
  // The string is used again, so it is emptied to hold the second resource alone.
  out.clear();
  inspections::reserveAcResource(out, ra, {}, names);
  // The parsed value gets a name of its own because d refers into it and would dangle on a
  // temporary.
  const json::value deleted = json::parse(out);
  const auto& d = deleted.at("attributes").as_object();
  // The empty creator drops out, while helicopter_id stays in place as an empty text. The parts
  // not given, such as the flight and the helicopter, leave no key.
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"status", "helicopter_id", "created_at", "updated_at", "updated_by",
                                               "deleted_at", "deleted_by"}));
  EXPECT_EQ(d.at("helicopter_id").as_string(), "");
  EXPECT_EQ(d.at("deleted_at").as_string(), "2026-04-16T08:00:00Z");
  EXPECT_EQ(d.at("deleted_by").as_string(), "Anna Alt");
}

// The helicopter answers' summary, read through the service as the
// helicopter resource reads it.
class HelicopterSummaryTest : public SectionsTest {};

TEST_F(HelicopterSummaryTest, AHelicopterWithStageRowsIsInspectedClearedByItsInspectorWithItsCounts) {
  auto h = Helicopter();
  const Id inspector = User("Ina", "Inspektor");
  const Id fi = Inspection();
  // This row ties the inspection to the helicopter. The summary is asked for by the helicopter's
  // id alone, so it has to find the stage and the ticks through it.
  Reserve(h.id, fi);
  Stage("before_flight_inspections", fi, inspector, "2026-04-15 05:47:00");
  auto a = File(h, "bfi", 1);
  auto b = File(h, "fpwb", 1);
  Tick(fi, a.id, true);
  // A tick set to false still counts as an entry: the total is 2 over both kinds of file, and 1 is
  // completed. The status is "inspected_cleared" all the same, so an open file does not hold it
  // back.
  Tick(fi, b.id, false);
  auto s = reserve_->GetLastDailyInspectionSummaryByHelicopterID(ctx_, h.id);
  // There are two layers to check: the outer one tells whether the read worked, the inner one
  // whether there is an inspection at all.
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->status, "inspected_cleared");
  EXPECT_EQ((*s)->inspector_name, "Ina Inspektor");
  EXPECT_EQ((*s)->inspected_at, At("2026-04-15 05:47:00"));
  EXPECT_EQ((*s)->inspection_files_checklist_completed, 1);
  EXPECT_EQ((*s)->inspection_files_checklist_total, 2);
}

}  // namespace
}  // namespace sectionstest
