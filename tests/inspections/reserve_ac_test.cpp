// The reserve aircraft store on a real server: the status rule, the soft
// delete, the existence probes, the reads with their relations and the list.
#include <gtest/gtest.h>

#include <algorithm>

#include "inspections_fixture.hpp"

namespace inspectionstest {
namespace {

// Blanks at either end and letter case are dropped before the comparison, so "Approved \t" gives
// "approved". Nothing else is forgiven: "in_progress" differs from "onprogress" and falls to
// "pending", like the empty text and "closed".
TEST(ReserveAcStatus, NormalizeReserveAcStatusKeepsTheTwoKnownValuesAndMakesTheRestPending) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : {Case{"ONPROGRESS", "onprogress"}, Case{" approved", "approved"}, Case{"", "pending"},
                        Case{"in_progress", "pending"}, Case{"closed", "pending"}, Case{"Approved \t", "approved"}}) {
    // The quotes in the message make an empty or blank-padded input visible when a case fails.
    EXPECT_EQ(inspections::NormalizeReserveAcStatus(c.in), c.out) << "'" << c.in << "'";
  }
}

class ReserveAcTest : public InspectionTest {};

TEST_F(ReserveAcTest, CreateNormalisesTheStatusAndTheReadsBringTheHelicopterAndInspection) {
  const Id heli = Helicopter({.nr1 = true});
  const Id fi = Inspection();
  auto ra = Reserve(heli, fi, "APPROVED");
  EXPECT_FALSE(ra.id.Empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reserve_acs WHERE status = 'approved'"), 1);
  // This row needs an inspection of its own: fi is already taken by ra, and a second row on it
  // would be refused by the unique key. The returned struct carries the corrected status, not the
  // one asked for.
  auto closed = Reserve(heli, Inspection(), "closed");
  EXPECT_EQ(closed.status, "pending");

  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // lambdas have different types and the braced list has no common element type. For the same
  // reason both take both ids and ignore the one they don't need.
  for (auto read : {+[](inspections::ReserveAcRepository&r, const kernel::Context&c, const Id&id, const Id&) {
                      return r.GetByID(c, id);
                    },
                    +[](inspections::ReserveAcRepository&r, const kernel::Context&c, const Id&, const Id&fi) {
                      return r.GetActiveByInspectionID(c, fi);
                    }}) {
    auto got = read(*reserve_repo_, ctx_, ra.id, fi);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Two layers have to be opened: the result says whether the read worked, the optional inside
    // says whether a row was found. Both are asserted before the dereferences below.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->id, ra.id);
    // This comparison is made in C++, letter by letter, so it pins the lower-case spelling
    // whatever collation the SQL count above compares with.
    EXPECT_EQ((*got)->status, "approved");
    ASSERT_TRUE((*got)->aircraft.has_value());
    EXPECT_EQ((*got)->aircraft->id, heli);
    // nr1 is no column of the reserve aircraft but was set on the helicopter, so it shows that the
    // helicopter's own row was read and not just its id copied over.
    EXPECT_TRUE((*got)->aircraft->nr1);
    ASSERT_TRUE((*got)->inspection.has_value());
    EXPECT_EQ((*got)->inspection->id, fi);
  }
}

TEST_F(ReserveAcTest, DeleteIsSoftOnceAndLeavesTheInspectionAlone) {
  const Id fi = Inspection();
  auto ra = Reserve(Helicopter(), fi);
  ASSERT_TRUE(reserve_repo_->Delete(ctx_, ra.id, actor_).has_value());
  // The row stays in the table, and the actor is stamped both as deleter and as last updater.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reserve_acs WHERE id = ? AND deleted_at IS NOT NULL AND deleted_by = ? "
                  "AND updated_by = ?",
                  {ra.id, actor_, actor_}),
            1);
  // The time is read back from the row, so the later comparison uses exactly what the server
  // stored and not a clock value of finer precision.
  auto stamped = pool_->QueryOne(ctx_, "SELECT deleted_at FROM reserve_acs WHERE id = ?", {ra.id});
  ASSERT_TRUE(stamped.has_value());
  const auto first = stamped->Get<db::TimePoint>(0);

  // Again, and for an id no row has: no error, nothing changes.
  ASSERT_TRUE(reserve_repo_->Delete(ctx_, ra.id, kernel::uuidv7::MustNew()).has_value());
  ASSERT_TRUE(reserve_repo_->Delete(ctx_, kernel::uuidv7::MustNew(), actor_).has_value());
  // The second delete came with another actor, so an overwritten stamp would show in deleted_by
  // even if both calls fell into the same instant.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reserve_acs WHERE id = ? AND deleted_at = ? AND deleted_by = ?",
                  {ra.id, first, actor_}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_inspections WHERE id = ?", {fi}), 1);

  // Both reads treat the soft-deleted row as absent: they succeed with an empty optional and don't
  // report an error.
  auto got = reserve_repo_->GetByID(ctx_, ra.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  auto active = reserve_repo_->GetActiveByInspectionID(ctx_, fi);
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE(active->has_value());
}

TEST_F(ReserveAcTest, ProbesAnswerEmptyIdsWithoutAQuery) {
  const Id heli = Helicopter();
  const Id fi = Inspection();
  auto ra = Reserve(heli, fi);
  // Taking the recorded statements also empties the record, so the inserts of the set-up above
  // don't count in the check below.
  TakeStatements();
  const Id bad = FifteenBytes();
  EXPECT_EQ(reserve_repo_->AircraftExists(ctx_, bad).value(), false);
  EXPECT_EQ(reserve_repo_->FlightInspectionExists(ctx_, bad).value(), false);
  EXPECT_EQ(reserve_repo_->ExistsActiveByInspectionID(ctx_, bad, ra.id).value(), false);
  auto none = reserve_repo_->GetActiveByInspectionID(ctx_, bad);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The answers alone would look the same if the server had been asked and found nothing. Only the
  // empty record proves that these ids are answered before a statement is sent.
  EXPECT_TRUE(TakeStatements().empty());

  EXPECT_TRUE(reserve_repo_->AircraftExists(ctx_, heli).value());
  EXPECT_FALSE(reserve_repo_->AircraftExists(ctx_, kernel::uuidv7::MustNew()).value());
  EXPECT_TRUE(reserve_repo_->FlightInspectionExists(ctx_, fi).value());
  EXPECT_FALSE(reserve_repo_->FlightInspectionExists(ctx_, kernel::uuidv7::MustNew()).value());

  // The row's own id left out: no other live row holds the inspection.
  EXPECT_TRUE(reserve_repo_->ExistsActiveByInspectionID(ctx_, fi, Id()).value());
  // The one row on the inspection is ra itself, so leaving out its id leaves none. That lets a
  // caller ask on behalf of a row that is already stored.
  EXPECT_FALSE(reserve_repo_->ExistsActiveByInspectionID(ctx_, fi, ra.id).value());
  // An id that belongs to no row excludes nothing, so ra is still found.
  EXPECT_TRUE(reserve_repo_->ExistsActiveByInspectionID(ctx_, fi, kernel::uuidv7::MustNew()).value());
  ASSERT_TRUE(reserve_repo_->Delete(ctx_, ra.id, actor_).has_value());
  // The probe looks at live rows only. False here doesn't mean the inspection is free again: the
  // unique key also counts deleted rows, as the next test shows.
  EXPECT_FALSE(reserve_repo_->ExistsActiveByInspectionID(ctx_, fi, Id()).value());
}

TEST_F(ReserveAcTest, TheInspectionBelongsToOneReserveAircraftForEver) {
  const Id heli = Helicopter();
  const Id fi = Inspection();
  Reserve(heli, fi, "pending", /*deleted=*/true);
  inspections::ReserveAc second;
  second.aircraft_id = heli;
  second.inspection_id = fi;
  auto refused = reserve_repo_->Create(ctx_, second);
  ASSERT_FALSE(refused.has_value());
  // 1062 is the server's duplicate-key error. The key on inspection_id takes no notice of
  // deleted_at, so a soft-deleted row keeps its inspection taken.
  EXPECT_EQ(kernel::DatabaseErrorNumber(refused.error()), 1062u);
}

TEST_F(ReserveAcTest, UpdateSavesEveryColumnOrInsertsANewRow) {
  const Id heli = Helicopter();
  auto ra = Reserve(heli, Inspection());
  auto got = reserve_repo_->GetByID(ctx_, ra.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The edit starts from a full read, so the columns left alone go back with their stored values.
  auto row = **got;
  row.status = "onprogress";
  row.notes = "hangar 2";
  ASSERT_TRUE(reserve_repo_->Update(ctx_, row).has_value());
  // created_at is compared with the value from the first save: an update must not move it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reserve_acs WHERE id = ? AND status = 'onprogress' AND notes = 'hangar 2' "
                  "AND created_at = ?",
                  {ra.id, *ra.created_at}),
            1);

  inspections::ReserveAc fresh;
  // No row has this id, so Update has nothing to change and inserts instead, keeping the id given
  // here.
  fresh.id = kernel::uuidv7::MustNew();
  fresh.aircraft_id = heli;
  fresh.inspection_id = Inspection();
  ASSERT_TRUE(reserve_repo_->Update(ctx_, fresh).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reserve_acs WHERE id = ?", {fresh.id}), 1);
}

TEST_F(ReserveAcTest, ListFiltersCountsAndPages) {
  const Id heli = Helicopter();
  std::vector<inspections::ReserveAc> rows;
  for (auto status : {"approved", "approved", "pending", "onprogress"}) {
    rows.push_back(Reserve(heli, Inspection(), status));
  }
  // The deleted row also has status "approved"; if the list counted it, the first total below
  // would be 3 and the last one 7.
  Reserve(heli, Inspection(), "approved", /*deleted=*/true);

  // The search text is trimmed and matched without regard to case. The 1 caps the page, while
  // total still counts both approved rows; a cap of 0, as in the calls below, returns them all.
  auto approved = reserve_repo_->List(ctx_, " APPROVED ", "created_at DESC", 1, 0);
  ASSERT_TRUE(approved.has_value()) << approved.error().Message();
  EXPECT_EQ(approved->total, 2);
  ASSERT_EQ(approved->rows.size(), 1u);
  EXPECT_EQ(approved->rows[0].status, "approved");
  // Unlike the two single reads, the list leaves the relations unloaded.
  EXPECT_FALSE(approved->rows[0].aircraft.has_value());

  // Ids match as hexadecimal digits without dashes: one reserve aircraft
  // with such an id, one with such an inspection.
  inspections::ReserveAc by_id;
  by_id.id = *Id::Parse("019D7000-0000-7000-8000-0000000000a1");
  by_id.aircraft_id = heli;
  by_id.inspection_id = Inspection();
  ASSERT_TRUE(reserve_repo_->Create(ctx_, by_id).has_value());
  inspections::FlightInspection fi;
  // The searched digits sit inside the last group here, 0000000019d0, so the match has to look
  // anywhere in the id and not just at its start.
  fi.id = *Id::Parse("00000000-0000-7000-8000-0000000019d0");
  fi.inspection_date = db::NowUTC();
  ASSERT_TRUE(inspections_->CreateDraft(ctx_, fi).has_value());
  Reserve(heli, fi.id);
  auto by_hex = reserve_repo_->List(ctx_, "019d", "", 0, 0);
  ASSERT_TRUE(by_hex.has_value());
  EXPECT_EQ(by_hex->total, 2);
  EXPECT_EQ(by_hex->rows.size(), 2u);
  // A text that is neither in a status nor in an id gives an empty list, not an error.
  auto nothing = reserve_repo_->List(ctx_, "zz", "", 0, 0);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->total, 0);

  auto all = reserve_repo_->List(ctx_, "", "status ASC", 0, 0);
  ASSERT_TRUE(all.has_value());
  // Four rows from the loop, by_id and the one on fi make 6; the deleted one is left out.
  EXPECT_EQ(all->total, 6);
  ASSERT_EQ(all->rows.size(), 6u);
  // Equal neighbours pass is_sorted, so rows that share a status may come in any order.
  EXPECT_TRUE(std::is_sorted(all->rows.begin(), all->rows.end(),
                             [](const auto& a, const auto& b) { return a.status < b.status; }));
}

}  // namespace
}  // namespace inspectionstest
