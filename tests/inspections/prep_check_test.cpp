// The flight preparation check on a real server: the first row, the flag
// merge, and the refusals.
#include <gtest/gtest.h>

#include "inspections_fixture.hpp"

namespace inspectionstest {
namespace {

using PrepRequest = inspections::prep_check::UpsertRequest;

class PrepCheckTest : public InspectionTest {
 protected:
  // Reads the three flags as one string of digits in the order notam, weather, flight plan: "110"
  // means the first two are set. It goes straight to the table, so the checks do not depend on
  // what the service returns. A missing row fails the test and gives "".
  std::string Flags(const Id& fi) {
    auto row = pool_->QueryOne(ctx_,
                               "SELECT CONCAT(notam_briefing, weather_briefing, operational_flight_plan) FROM "
                               "flight_prep_checks WHERE flight_inspection_id = ?",
                               {fi});
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<std::string>(0) : "";
  }
};

// The returned number is the count of rows created, so a repeated call gives 0 and leaves the
// existing row alone. Both user columns come from the actor in the context.
TEST_F(PrepCheckTest, InitializeChecksCreatesOneRowOfFalseFlagsOnce) {
  const Id fi = Inspection();
  EXPECT_EQ(prep_->InitializeChecks(as_actor_, fi).value(), 1);
  EXPECT_EQ(prep_->InitializeChecks(as_actor_, fi).value(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_prep_checks WHERE flight_inspection_id = ? AND created_by = ? AND "
                  "updated_by = ?",
                  {fi, actor_, actor_}),
            1);
  EXPECT_EQ(Flags(fi), "000");
}

TEST_F(PrepCheckTest, UpsertMergesTheFlagsThatAreSent) {
  const Id fi = Inspection();
  // An empty request still creates the row, with all flags false. Its id is kept to show that the
  // later upserts change this row and do not add another.
  auto empty = prep_->UpsertByFlightInspection(ctx_, fi, {});
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(Flags(fi), "000");

  struct Step {
    PrepRequest req;
    const char* flags;
  };
  // The steps build on each other: 000, 100, 110, 011, 011. A flag left out keeps its value while
  // an explicit false clears it, which is how the third step drops notam, keeps weather and sets
  // the flight plan.
  for (const auto& s : {Step{{.notam_briefing = true}, "100"}, Step{{.weather_briefing = true}, "110"},
                        Step{{.notam_briefing = false, .operational_flight_plan = true}, "011"}, Step{{}, "011"}}) {
    auto saved = prep_->UpsertByFlightInspection(as_actor_, fi, s.req);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    EXPECT_EQ(saved->id, empty->id);
    EXPECT_EQ(Flags(fi), s.flags);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_prep_checks WHERE updated_by = ?", {actor_}), 1);

  // A first write with flags: false plus the ones given.
  const Id other = Inspection();
  ASSERT_TRUE(prep_->UpsertByFlightInspection(ctx_, other, {.weather_briefing = true}).has_value());
  EXPECT_EQ(Flags(other), "010");

  // UpdateCheck takes the id of the check itself, not of the inspection, and merges in the same
  // way: 011 becomes 010.
  auto updated = prep_->UpdateCheck(ctx_, empty->id, {.operational_flight_plan = false});
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(Flags(fi), "010");

  auto got = prep_->GetByFlightInspection(ctx_, fi);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->weather_briefing);
}

TEST_F(PrepCheckTest, RefusalsCarryTheirStatusTitleAndDetail) {
  const std::vector<std::uint8_t> ten(10, 0x02);
  struct Case {
    const char* name;
    kernel::Error err;
    Answer answer;
  };
  // Turns an unexpected success into an error with its own text, so the case fails on comparison
  // and error() is not read from a successful result.
  auto error_of = [](const auto& result) { return result ? kernel::Error("succeeded") : result.error(); };
  // The calls run while this array is built, before the loop compares anything. The count after
  // the loop therefore covers all of them and shows that no refusal left a row behind.
  const Case cases[] = {
      {"update of no row",
       error_of(prep_->UpdateCheck(ctx_, kernel::uuidv7::MustNew(), {})),
       {404, "Not found", "flight prep check not found"}},
      {"update by a 10-byte id",
       error_of(prep_->UpdateCheck(ctx_, Id::FromBytes(ten).value_or(Id()), {})),
       {400, "Invalid ID", "check_id must be a valid UUID"}},
      {"read of no inspection",
       error_of(prep_->GetByFlightInspection(ctx_, kernel::uuidv7::MustNew())),
       {404, "Not found", "flight inspection not found"}},
      {"initialise by an unusable id",
       error_of(prep_->InitializeChecks(ctx_, FifteenBytes())),
       {400, "Invalid ID", "flight_inspection_id must be a valid UUID"}},
      {"upsert of no inspection",
       error_of(prep_->UpsertByFlightInspection(ctx_, kernel::uuidv7::MustNew(), {})),
       {404, "Not found", "flight inspection not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswerOf(c.err), c.answer);
    EXPECT_EQ(c.err.Message(), c.answer.detail);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_prep_checks"), 0);

  // An inspection without a stage row reads as none.
  auto none = prep_->GetByFlightInspection(ctx_, Inspection());
  // An existing inspection without a check is a success holding an empty optional, unlike the 404
  // for an inspection that does not exist.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace inspectionstest
