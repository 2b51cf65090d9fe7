// The after-flight stage on a real server: oil first, then per capability
// the required check and the missing-part rule, the save, and the delete.
#include <gtest/gtest.h>

#include "inspections_fixture.hpp"

namespace inspectionstest {
namespace {

using AfterRequest = inspections::after_flight::UpsertRequest;

// Each test makes its own inspection with InspectionOf and drives the after-flight service through
// after_. It then counts rows with plain SQL, so that both the answer and what the table holds are
// checked.
class AfterFlightTest : public InspectionTest {};

TEST_F(AfterFlightTest, RequestsOnAnNR1AndMGBHelicopter) {
  AfterRequest base;
  base.oil_engine_nr1_checked = true;
  base.oil_transmission_mgb_checked = true;
  // Copies the accepted base request and applies one edit to the copy. Each case therefore differs
  // from a storable request only by its edit, and base itself stays unchanged for the next case.
  auto with = [&](auto edit) {
    AfterRequest r = base;
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    AfterRequest req;
    Answer refused;  // status 0: stored
  };
  const Case cases[] = {
      {"the two checks", base, {}},
      {"NR2 true",
       with([](auto& r) { r.oil_engine_nr2_checked = true; }),
       {422, "Invalid oil_engine_nr2_checked", "NR2 capability not available on this helicopter"}},
      {"NR2 false", with([](auto& r) { r.oil_engine_nr2_checked = false; }), {}},
      {"NR1 absent, NR2 true",
       with([](auto& r) {
         // Breaks two rules at once. The expected answer names NR1, which pins that a missing
         // required check is reported before a capability the helicopter lacks.
         r.oil_engine_nr1_checked.reset();
         r.oil_engine_nr2_checked = true;
       }),
       {422, "Invalid oil_engine_nr1_checked", "oil_engine_nr1_checked must be true for this helicopter"}},
      {"TGB true",
       with([](auto& r) { r.oil_transmission_tgb_checked = true; }),
       {422, "Invalid oil_transmission_tgb_checked", "TGB capability not available on this helicopter"}},
      {"negative oil before the checks",
       with([](auto& r) {
         // Also two faults in one request: the negative amount must win over the missing NR1
         // check.
         r.ac_oil_upload_liter = -0.5;
         r.oil_engine_nr1_checked.reset();
       }),
       {422, "Invalid ac_oil_upload_liter", "ac_oil_upload_liter cannot be negative"}},
      {"no oil added", with([](auto& r) { r.ac_oil_upload_liter = 0; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new inspection for each case, so a row stored by an earlier case cannot change the counts
    // below.
    const Id fi = InspectionOf({.nr1 = true, .mgb = true});
    auto saved = after_->Upsert(as_actor_, fi, c.req);
    if (c.refused.status != 0) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(AnswerOf(saved.error()), c.refused);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM after_flight_inspections WHERE flight_inspection_id = ?", {fi}), 0);
      continue;
    }
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    EXPECT_EQ(saved->created_by, actor_);
    // The <=> operator is equality that also holds for two NULLs. In "the two checks" NR2 is
    // unset, and a plain = against NULL would match no row. It also keeps "NR2 false", stored as
    // 0, apart from NULL.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM after_flight_inspections WHERE flight_inspection_id = ? AND "
                    "oil_engine_nr1_checked = 1 AND oil_transmission_mgb_checked = 1 AND "
                    "oil_engine_nr2_checked <=> ? AND ac_oil_upload_liter <=> ?",
                    {fi, c.req.oil_engine_nr2_checked, c.req.ac_oil_upload_liter}),
              1);
  }
}

TEST_F(AfterFlightTest, ASecondSaveUpdatesTheRowAndADeleteRemovesIt) {
  const Id fi = InspectionOf({});
  AfterRequest req;
  req.note = "all fine";
  req.ac_oil_upload_liter = 1.25;
  auto one = after_->Upsert(as_actor_, fi, req);
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  // Saved under ctx_ instead of as_actor_, so the created_by test below shows that an update keeps
  // the first creator. The empty request must also clear the note and the oil amount: a save
  // replaces the fields, it does not merge them.
  auto two = after_->Upsert(ctx_, fi, AfterRequest{});
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(two->id, one->id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM after_flight_inspections WHERE id = ? AND created_by = ? AND note IS NULL "
                  "AND ac_oil_upload_liter IS NULL",
                  {one->id, actor_}),
            1);

  ASSERT_TRUE(after_->DeleteByFlightInspectionID(ctx_, fi).has_value());
  // Two layers: the outer value says that the read worked, the inner one whether a row exists. A
  // missing row is a success with an empty inner value.
  auto got = after_->GetByFlightInspectionID(ctx_, fi);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // Nothing left to delete is no error; an unknown inspection is refused.
  ASSERT_TRUE(after_->DeleteByFlightInspectionID(ctx_, fi).has_value());
  auto unknown = after_->DeleteByFlightInspectionID(ctx_, kernel::uuidv7::MustNew());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(AnswerOf(unknown.error()),
            (Answer{404, "Flight inspection not found", "The specified flight inspection does not exist"}));
  auto invalid = after_->GetByFlightInspectionID(ctx_, FifteenBytes());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(AnswerOf(invalid.error()).status, 400);
}

TEST_F(AfterFlightTest, ANegativeOilAmountIsRefusedByTheTableToo) {
  const Id fi = InspectionOf({});
  // Goes around the service, so its own check for negative oil cannot answer first. The inspection
  // exists and the id is new, which leaves -1 as the value to refuse.
  auto refused = pool_->Exec(ctx_,
                             "INSERT INTO after_flight_inspections (id, flight_inspection_id, ac_oil_upload_liter) "
                             "VALUES (?, ?, -1)",
                             {kernel::uuidv7::MustNew(), fi});
  ASSERT_FALSE(refused.has_value());
  // Compares the exact number, so an insert that fails for another reason does not pass.
  EXPECT_EQ(kernel::DatabaseErrorNumber(refused.error()), 4025u);
}

}  // namespace
}  // namespace inspectionstest
