// The before-flight stage on a real server: the fuel rules, the required
// checks of the helicopter's capabilities, the save that rebuilds the row,
// the refusals before any statement, and two first saves at once.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "inspections_fixture.hpp"

namespace inspectionstest {
namespace {

using BeforeRequest = inspections::before_flight::UpsertRequest;

// An unknown unit and an empty one both give the empty unit, so a caller must look at accepted to
// tell them apart: "" is accepted, "LBS" is not.
TEST(NormalizeFuelUnit, FoldsTheThreeUnitsAndTheEmptyText) {
  struct Case {
    const char* in;
    const char* unit;
    bool accepted;
  };
  // Blanks are dropped at the ends but not inside: " Kg " gives KG, while "l t" is refused.
  for (const auto& c : {Case{"lt", "LT", true}, Case{" Kg ", "KG", true}, Case{"pound", "POUND", true},
                        Case{"", "", true}, Case{"  ", "", true}, Case{"LBS", "", false}, Case{"l t", "", false}}) {
    auto got = inspections::before_flight::NormalizeFuelUnit(c.in);
    // The quotes in the message make a blank input visible when a case fails.
    EXPECT_EQ(got.unit, c.unit) << "'" << c.in << "'";
    EXPECT_EQ(got.accepted, c.accepted) << "'" << c.in << "'";
  }
}

class BeforeFlightTest : public InspectionTest {
 protected:
  // Reads one column of the inspection's row as text, so that flags, decimals and strings can be
  // compared with one type. A NULL column comes back as the text NULL. The column name is joined
  // into the statement because a placeholder can bind values but not names, so pass fixed column
  // names.
  std::string Stored(const Id& fi, const std::string& column) {
    auto row = pool_->QueryOne(ctx_,
                               "SELECT COALESCE(CAST(" + column +
                                   " AS CHAR), 'NULL') FROM before_flight_inspections WHERE "
                                   "flight_inspection_id = ?",
                               {fi});
    // A failed read is recorded as a test failure here, and the empty text returned after it lets
    // the test go on to its other columns.
    EXPECT_TRUE(row.has_value()) << column;
    return row ? row->Get<std::string>(0) : "";
  }
};

// Sets the seven checks a fully equipped helicopter requires and leaves the note and the fuel
// fields unset. Cases start from this and take one check away.
BeforeRequest AllChecks() {
  BeforeRequest r;
  r.oil_engine_nr1_checked = r.oil_engine_nr2_checked = r.hydraulic_lh_checked = r.hydraulic_rh_checked = true;
  r.oil_transmission_mgb_checked = r.oil_transmission_igb_checked = r.oil_transmission_tgb_checked = true;
  return r;
}

TEST_F(BeforeFlightTest, RequestsAreRefusedInTheRulesOrderOrStoredAsSent) {
  // Capabilities not named here are false, so this helicopter requires a single check.
  const HelicopterCapabilities nr1_only{.nr1 = true};
  const HelicopterCapabilities all{
      .nr1 = true, .nr2 = true, .lh = true, .rh = true, .mgb = true, .igb = true, .tgb = true};
  // Takes the request by value, so each case edits its own copy and the shared nr1 request stays
  // as it is.
  auto with = [](BeforeRequest r, auto edit) {
    edit(r);
    return r;
  };
  BeforeRequest nr1;
  nr1.oil_engine_nr1_checked = true;
  struct Case {
    const char* name;
    HelicopterCapabilities caps;
    BeforeRequest req;
    Answer refused;                                           // status 0: stored
    std::vector<std::pair<std::string, std::string>> stored;  // column, value
  };
  const Case cases[] = {
      {"unit folded", nr1_only, with(nr1, [](auto& r) { r.fuel_unit = " pound "; }), {}, {{"fuel_unit", "POUND"}}},
      {"unknown unit",
       nr1_only,
       with(nr1, [](auto& r) { r.fuel_unit = "LBS"; }),
       {422, "Invalid fuel_unit", "fuel_unit must be one of: LT, KG, POUND"}},
      {"empty unit", nr1_only, with(nr1, [](auto& r) { r.fuel_unit = ""; }), {}, {{"fuel_unit", "NULL"}}},
      {"no unit, amounts",
       nr1_only,
       with(nr1,
            [](auto& r) {
              // Amounts are accepted without a unit. The added amount of 0 is not negative and is
              // stored as 0.00, which stays distinct from NULL; 120.5 comes back as 120.50 because
              // the column keeps two decimals.
              r.fuel_amount = 120.5;
              r.fuel_added_amount = 0;
            }),
       {},
       {{"fuel_unit", "NULL"}, {"fuel_amount", "120.50"}, {"fuel_added_amount", "0.00"}}},
      {"negative fuel before the unit",
       nr1_only,
       with(BeforeRequest{},
            [](auto& r) {
              // This request breaks three rules at once: a negative amount, an unknown unit and a
              // missing required check. The answer names the amount, which fixes that rule as the
              // first of the three.
              r.fuel_amount = -1;
              r.fuel_unit = "LBS";
            }),
       {422, "Invalid fuel_amount", "fuel_amount cannot be negative"}},
      {"negative added fuel",
       nr1_only,
       with(nr1, [](auto& r) { r.fuel_added_amount = -0.01; }),
       {422, "Invalid fuel_added_amount", "fuel_added_amount cannot be negative"}},
      {"required check missing",
       nr1_only,
       BeforeRequest{},
       {422, "Invalid oil_engine_nr1_checked", "oil_engine_nr1_checked must be true for this helicopter"}},
      {"required check false",
       nr1_only,
       with(nr1, [](auto& r) { r.oil_engine_nr1_checked = false; }),
       {422, "Invalid oil_engine_nr1_checked", "oil_engine_nr1_checked must be true for this helicopter"}},
      {"check of a missing part stored",
       nr1_only,
       with(nr1, [](auto& r) { r.oil_engine_nr2_checked = true; }),
       {},
       {{"oil_engine_nr1_checked", "1"}, {"oil_engine_nr2_checked", "1"}, {"hydraulic_lh_checked", "NULL"}}},
      {"all parts, all checks", all, AllChecks(), {}, {{"oil_transmission_tgb_checked", "1"}}},
      {"all parts, TGB left out",
       all,
       with(AllChecks(), [](auto& r) { r.oil_transmission_tgb_checked.reset(); }),
       {422, "Invalid oil_transmission_tgb_checked", "oil_transmission_tgb_checked must be true for this helicopter"}},
      {"all parts, LH false before RH",
       all,
       with(AllChecks(),
            [](auto& r) {
              // Both hydraulic checks fail, but one refusal is given, for LH, because it is looked
              // at before RH.
              r.hydraulic_lh_checked = false;
              r.hydraulic_rh_checked = false;
            }),
       {422, "Invalid hydraulic_lh_checked", "hydraulic_lh_checked must be true for this helicopter"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own inspection, so a row saved by an earlier case cannot turn this save
    // into an update or disturb the count.
    const Id fi = InspectionOf(c.caps);
    auto saved = before_->Upsert(as_actor_, fi, c.req);
    if (c.refused.status != 0) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(AnswerOf(saved.error()), c.refused);
      // The error's message is the same text as the answer's detail, so logs and clients show the
      // same reason.
      EXPECT_EQ(saved.error().Message(), c.refused.detail);
      // A refused request must not leave even a partly filled row.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM before_flight_inspections WHERE flight_inspection_id = ?", {fi}), 0);
      continue;
    }
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    EXPECT_EQ(saved->flight_inspection_id, fi);
    for (const auto& [column, value] : c.stored) EXPECT_EQ(Stored(fi, column), value) << column;
  }
}

TEST_F(BeforeFlightTest, ASecondSaveKeepsTheRowAndReplacesEveryStageColumn) {
  const Id fi = InspectionOf({.nr1 = true});
  BeforeRequest first;
  first.oil_engine_nr1_checked = true;
  // The first save fills the note and the unit so that the second has something to clear.
  first.note = "topped up";
  first.fuel_unit = "kg";
  auto one = before_->Upsert(as_actor_, fi, first);
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(one->created_by, actor_);
  EXPECT_EQ(one->updated_by, actor_);

  // A second user is needed to see that an update changes updated_by and keeps created_by; with
  // one user both columns would match either way.
  const Id second_actor = kernel::uuidv7::MustNew();
  // The note and the unit are left out on purpose. A save replaces the stage's columns and does
  // not merge, so both must become NULL.
  BeforeRequest second;
  second.oil_engine_nr1_checked = true;
  auto two = before_->Upsert(kernel::appctx::WithUserID(ctx_, second_actor), fi, second);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  // The existing row keeps its id, so references to it stay valid after a later save.
  EXPECT_EQ(two->id, one->id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM before_flight_inspections"), 1);
  // One query checks the kept and the replaced columns together: it matches one row when the id,
  // creator and creation time are those of the first save, the updater is the second user, and the
  // note and unit are NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM before_flight_inspections WHERE id = ? AND created_by = ? AND updated_by = ? "
                  "AND created_at = ? AND note IS NULL AND fuel_unit IS NULL",
                  {one->id, actor_, second_actor, *one->created_at}),
            1);

  auto got = before_->GetByFlightInspectionID(ctx_, fi);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->id, one->id);
  EXPECT_FALSE((*got)->note.has_value());
}

TEST_F(BeforeFlightTest, TheInspectionMustExistAndHaveALiveReserveAircraft) {
  // The request is empty, so a failure here must come from the inspection or its aircraft, looked
  // up before the checks are judged.
  BeforeRequest req;
  auto missing = before_->Upsert(ctx_, kernel::uuidv7::MustNew(), req);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(AnswerOf(missing.error()),
            (Answer{404, "Flight inspection not found", "The specified flight inspection does not exist"}));
  // Reading an unknown inspection is a 404, while a known inspection without a row gives success
  // and an empty optional, as the end of this test shows.
  auto read = before_->GetByFlightInspectionID(ctx_, kernel::uuidv7::MustNew());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(AnswerOf(read.error()).status, 404);

  const Id fi = Inspection();
  // The only reservation is marked deleted, so the inspection exists but leads to no helicopter.
  Reserve(Helicopter({.nr1 = true}), fi, "pending", /*deleted=*/true);
  auto orphan = before_->Upsert(ctx_, fi, req);
  ASSERT_FALSE(orphan.has_value());
  // Status 0 shows that this failure carries no answer for the client, unlike the 404 above.
  EXPECT_EQ(AnswerOf(orphan.error()).status, 0);
  // The error is recognised by identity although its message has gained a prefix, so wrapping must
  // keep the original error reachable.
  EXPECT_TRUE(orphan.error().Is(inspections::ErrHelicopterNotFound()));
  EXPECT_EQ(orphan.error().Message(),
            "failed to get helicopter capabilities: helicopter not found for flight inspection");

  // The read does not need the aircraft: the same inspection whose save just failed can still be
  // read.
  auto none = before_->GetByFlightInspectionID(ctx_, fi);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(BeforeFlightTest, ASaveJoinsTheTransactionItsContextCarries) {
  // Without capabilities no check is required, so a request with nothing but a note can be saved.
  const Id fi = InspectionOf({});
  BeforeRequest req;
  req.note = "rolled back";
  auto done = db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    // The save must be given tx. With ctx_ it would run outside this transaction, and its row
    // would survive the rollback.
    auto saved = before_->Upsert(tx, fi, req);
    // Passing the save's own error on keeps the two failures apart: the message check below would
    // then show that the save failed and not the later step.
    if (!saved) return std::unexpected(saved.error());
    // Returning an error is what makes WithTransaction roll back, taking the successful save with
    // it.
    return kernel::Fail("a later step failed");
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "a later step failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM before_flight_inspections"), 0);
}

// A stand-in store that counts what it is asked.
class CountingStore final : public inspections::before_flight::Repository {
 public:
  // Each of the five overrides adds one and then reports success, so a service that went past the
  // id check would carry on and leave a count above 0.
  int calls = 0;
  kernel::Result<bool> FlightInspectionExists(const kernel::Context&, const Id&) override {
    ++calls;
    return true;
  }
  kernel::Result<HelicopterCapabilities> GetHelicopterCapabilities(const kernel::Context&, const Id&) override {
    ++calls;
    return HelicopterCapabilities{};
  }
  kernel::Result<std::optional<inspections::BeforeFlightInspection>> GetByFlightInspectionID(const kernel::Context&,
                                                                                             const Id&) override {
    ++calls;
    return std::optional<inspections::BeforeFlightInspection>();
  }
  kernel::Result<void> Upsert(const kernel::Context&, inspections::BeforeFlightInspection&) override {
    ++calls;
    return {};
  }
  kernel::Result<std::unordered_map<Id, inspections::BeforeFlightInspection>> GetByFlightInspectionIDs(
      const kernel::Context&, const std::vector<Id>&) override {
    ++calls;
    return std::unordered_map<Id, inspections::BeforeFlightInspection>();
  }
};

TEST(BeforeFlightRefusal, AnUnusableIdIsRefusedBeforeAnyStatement) {
  auto store = std::make_shared<CountingStore>();
  inspections::BeforeFlightInspectionService service(store);
  // A UUID has 16 bytes; this is one short.
  const std::vector<std::uint8_t> fifteen(15, 0x01);
  // The result is either a 15-byte id or, where FromBytes refuses it, the default id. The service
  // must refuse both, so the test holds in either case.
  const Id bad = Id::FromBytes(fifteen).value_or(Id());
  const Answer invalid{400, "Invalid flight_inspection_id", "flight_inspection_id must be a valid UUID"};
  auto saved = service.Upsert(kernel::Context(), bad, {});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(AnswerOf(saved.error()), invalid);
  auto read = service.GetByFlightInspectionID(kernel::Context(), bad);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(AnswerOf(read.error()), invalid);
  // Covers the save and the read together: neither may ask the store anything before the id is
  // checked.
  EXPECT_EQ(store->calls, 0);
}

TEST_F(BeforeFlightTest, TwoFirstSavesAtOnceLeaveOneRowAndOneDuplicateKeyError) {
  // No capabilities means no required checks, so both threads can save an empty request.
  const Id fi = InspectionOf({});
  // Both read "no row" before either writes: the store holds both at the
  // save until both have read.
  class Gate final : public inspections::before_flight::Repository {
   public:
    // Forwards to the real store, so the statements and the duplicate key are the database's own;
    // the read of the row is the one call that also waits.
    explicit Gate(std::shared_ptr<inspections::before_flight::Repository> real) : real_(std::move(real)) {}
    kernel::Result<bool> FlightInspectionExists(const kernel::Context& c, const Id& id) override {
      return real_->FlightInspectionExists(c, id);
    }
    kernel::Result<HelicopterCapabilities> GetHelicopterCapabilities(const kernel::Context& c, const Id& id) override {
      return real_->GetHelicopterCapabilities(c, id);
    }
    kernel::Result<std::optional<inspections::BeforeFlightInspection>> GetByFlightInspectionID(const kernel::Context& c,
                                                                                               const Id& id) override {
      auto got = real_->GetByFlightInspectionID(c, id);
      // The wait comes after the read, so each thread already holds its "no row" when it is let
      // go. Waiting before the read would let one thread insert first, and the other would then
      // find the row and update it.
      read_.arrive_and_wait();
      return got;
    }
    kernel::Result<void> Upsert(const kernel::Context& c, inspections::BeforeFlightInspection& row) override {
      return real_->Upsert(c, row);
    }
    kernel::Result<std::unordered_map<Id, inspections::BeforeFlightInspection>> GetByFlightInspectionIDs(
        const kernel::Context& c, const std::vector<Id>& ids) override {
      return real_->GetByFlightInspectionIDs(c, ids);
    }

   private:
    std::shared_ptr<inspections::before_flight::Repository> real_;
    // Opens when two reads have arrived. A service that read just once, or not at all, in one of
    // the threads would leave the other waiting forever.
    std::barrier<> read_{2};
  };
  inspections::BeforeFlightInspectionService service(std::make_shared<Gate>(before_repo_));
  // Each thread writes its own slot, so the two need no lock.
  kernel::Result<inspections::BeforeFlightInspection> results[2] = {kernel::Fail("not run"), kernel::Fail("not run")};
  {
    // Both threads are joined at the end of this block, so the results are read after both saves
    // have finished.
    std::jthread a([&] { results[0] = service.Upsert(ctx_, fi, {}); });
    std::jthread b([&] { results[1] = service.Upsert(ctx_, fi, {}); });
  }
  // Each success counts as 1. A sum of 2 would mean that the loser's save passed unnoticed, and 0
  // that both failed.
  const int ok = results[0].has_value() + results[1].has_value();
  EXPECT_EQ(ok, 1);
  for (const auto& r : results) {
    if (r) continue;
    // 1062 is the duplicate-key error of MySQL. The loser gets it as an error and its save is not
    // repeated as an update; the number must stay readable through the added message prefix.
    EXPECT_EQ(kernel::DatabaseErrorNumber(r.error()), 1062u);
    EXPECT_TRUE(r.error().Message().starts_with("failed to upsert before flight inspection: ")) << r.error().Message();
  }
  // The winner's row is the one that stays.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM before_flight_inspections WHERE flight_inspection_id = ?", {fi}), 1);
}

}  // namespace
}  // namespace inspectionstest
