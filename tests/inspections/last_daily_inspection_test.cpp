// The reserve aircraft service on a real server: the two reads of a
// helicopter's last daily inspection (which inspection, which stage, who
// and when, the base and the checklist counts), the status normalised on
// the writes, and the list's sort allow-list.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fleet/helicopters/helicopter_resource.hpp"
#include "kernel/handler_helpers.hpp"
#include "sections_fixture.hpp"

namespace sectionstest {
namespace {

using kernel::handlers::IDString;

// The three tables Stage() can write a row to, named so that each test shows which stage it saves.
// Where one inspection has rows in several of them, the table decides before the time does: the
// tests below expect the after-flight and the preparation rows to beat a before-flight row that
// was saved later.
constexpr const char* kBefore = "before_flight_inspections";
constexpr const char* kPrep = "flight_prep_checks";
constexpr const char* kAfter = "after_flight_inspections";

// Wraps the two reads so that a test handles a plain optional. A read that fails is recorded as a
// test failure and then becomes nullopt, so a test expecting "no inspection" cannot pass on a
// failed query.
class LastDailyInspectionTest : public SectionsTest {
 protected:
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // there is an inspection. The message after << is evaluated only when the expectation fails, so
  // error() is not touched on success.
  std::optional<inspections::LastDailyInspection> Last(const Id& helicopter) {
    auto got = reserve_->GetLastDailyInspectionByHelicopterID(ctx_, helicopter);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? *got : std::nullopt;
  }
  std::optional<inspections::LastDailyInspectionSummary> Summary(const Id& helicopter) {
    auto got = reserve_->GetLastDailyInspectionSummaryByHelicopterID(ctx_, helicopter);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? *got : std::nullopt;
  }
};

// Needs no server, because NormalizeSort only turns text into an ORDER BY list. Its output is
// built from known column names, and a key it does not know gives the default instead of an error.
TEST(ReserveAcSort, TheAllowListAndTheDefault) {
  struct Case {
    const char* sort;
    const char* order;
  };
  // For " -updated_at " the blanks go first, then the minus selects DESC. Sorting by status adds
  // created_at in the same direction, which orders rows of equal status. The match is
  // case-sensitive: "Status" is unknown and falls back to "created_at DESC", just like "name" and
  // the empty key.
  for (const auto& c :
       {Case{"status", "status ASC, created_at ASC"}, Case{"-status", "status DESC, created_at DESC"},
        Case{"created_at", "created_at ASC"}, Case{" -updated_at ", "updated_at DESC"},
        Case{"Status", "created_at DESC"}, Case{"name", "created_at DESC"}, Case{"", "created_at DESC"}}) {
    EXPECT_EQ(inspections::reserve_ac::NormalizeSort(c.sort), c.order) << "'" << c.sort << "'";
  }
}

// Both reads must pick the inspection by its own date and not by when a stage was saved. The stage
// of the 14th is saved on the 16th at 12:00, yet the 15th wins with its save of 07:00.
TEST_F(LastDailyInspectionTest, TheNewestInspectionDayWinsOverTheNewestSave) {
  auto h = Helicopter();
  const Id a = User("Anna", "Alt");
  const Id b = User("Bert", "Brandt");
  const Id day14 = Inspection("2026-04-14 00:00:00");
  const Id day15 = Inspection("2026-04-15 00:00:00");
  Reserve(h.id, day14);
  Reserve(h.id, day15);
  Stage(kBefore, day14, a, "2026-04-16 12:00:00");  // saved later
  Stage(kBefore, day15, b, "2026-04-15 07:00:00");
  // A deleted reserve aircraft on a later day does not count.
  const Id day16 = Inspection("2026-04-16 00:00:00");
  // The row is deleted only after its stage exists, so it would win by inspection day if the reads
  // did not leave out deleted reserve aircraft.
  auto gone = Reserve(h.id, day16);
  Stage(kBefore, day16, a, "2026-04-16 08:00:00");
  ASSERT_TRUE(reserve_->Delete(ctx_, gone.id, a).has_value());

  auto last = Last(h.id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->name, "Bert Brandt");
  EXPECT_EQ(last->at, At("2026-04-15 07:00:00"));
  auto summary = Summary(h.id);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->inspection_id, IDString(day15));
  EXPECT_EQ(summary->inspector_id, IDString(b));
}

// The stages of one inspection are ranked by kind. Each half gives the stage that should win the
// earlier time, so a read that simply took the latest save would return Anna in both.
TEST_F(LastDailyInspectionTest, TheAfterFlightStageWinsThenThePreparationCheckWhateverTheirTimes) {
  const Id a = User("Anna", "Alt");
  const Id b = User("Bert", "Brandt");
  const Id c = User("Carl", "Cordes");

  auto h1 = Helicopter();
  const Id fi1 = Inspection();
  Reserve(h1.id, fi1);
  Stage(kBefore, fi1, a, "2026-04-15 09:00:00");
  Stage(kAfter, fi1, b, "2026-04-15 07:00:00");  // earlier than the before-flight save
  auto last = Last(h1.id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->name, "Bert Brandt");
  EXPECT_EQ(last->at, At("2026-04-15 07:00:00"));

  // A second helicopter keeps the rows of the first half out of this read.
  auto h2 = Helicopter();
  const Id fi2 = Inspection();
  Reserve(h2.id, fi2);
  Stage(kBefore, fi2, a, "2026-04-15 09:00:00");
  Stage(kPrep, fi2, c, "2026-04-15 06:00:00");
  last = Last(h2.id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->name, "Carl Cordes");
  EXPECT_EQ(last->at, At("2026-04-15 06:00:00"));
  auto summary = Summary(h2.id);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->inspector_name, "Carl Cordes");
  EXPECT_EQ(summary->inspected_at, At("2026-04-15 06:00:00"));
}

// The two reads differ when no stage is saved: the plain one has nothing to report, while the
// summary falls back to the updater and update time of the reserve aircraft, here jdoe at 05:30.
TEST_F(LastDailyInspectionTest, WithoutAStageOnlyTheSummaryCountsTheReserveAircraftByItsOwnUpdate) {
  auto h = Helicopter();
  const Id editor = User("", "", "jdoe");  // no names: the username shows
  const Id fi = Inspection();
  Reserve(h.id, fi, editor, "2026-04-15 05:30:00");

  EXPECT_FALSE(Last(h.id).has_value());
  auto summary = Summary(h.id);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->status, "inspected_cleared");
  EXPECT_EQ(summary->inspection_id, IDString(fi));
  EXPECT_EQ(summary->inspector_id, IDString(editor));
  EXPECT_EQ(summary->inspector_name, "jdoe");
  EXPECT_EQ(summary->inspected_at, At("2026-04-15 05:30:00"));
  EXPECT_EQ(summary->inspection_files_checklist_total, 0);
  EXPECT_EQ(summary->inspection_files_checklist_completed, 0);
  // No base: empty texts and the type "base".
  EXPECT_EQ(summary->base_id, "");
  EXPECT_EQ(summary->base_name, "");
  EXPECT_EQ(summary->base_abbreviation, "");
  EXPECT_EQ(summary->base_type, "base");

  // A stage whose updater is no user: the plain read drops the row.
  Stage(kBefore, fi, kernel::uuidv7::MustNew(), "2026-04-15 07:00:00");
  // The new stage names an unknown user, so the plain read still finds nothing. The summary keeps
  // its row and moves from 05:30 to the stage's 07:00, which shows that a stage takes precedence
  // over the fallback even without a matching user.
  EXPECT_FALSE(Last(h.id).has_value());
  summary = Summary(h.id);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->inspected_at, At("2026-04-15 07:00:00"));
}

TEST_F(LastDailyInspectionTest, ProfilesBaseAndChecklistCountsOfTheSummary) {
  auto h = Helicopter();
  const Id pilot = User(" Petra ", "Pohl");
  // An empty text in the pilot profile counts as missing, so the short name and licence come from
  // the technician profile. The padded values here and in the base below check that the summary
  // trims them and puts the base type in lower case.
  Profile("pilot_profiles", pilot, "", "");
  Profile("technician_profiles", pilot, "PPO", " LIC-7 ");
  const Id base = Base(" Christoph Base ", " CB ", " HEMS");
  const Id fi = Inspection();
  Reserve(h.id, fi, Id(), "2026-04-15 06:00:00", base);
  Stage(kBefore, fi, pilot, "2026-04-15 08:15:00");
  // Files 1 and 2 are ticked as done and file 3 gets a row that is not done, giving 2 completed of
  // 3.
  for (int i = 0; i < 3; ++i) Tick(fi, File(h, "bfi", i + 1).id, i < 2);

  auto last = Last(h.id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->name, "Petra  Pohl");  // first and last joined by one blank, then trimmed
  EXPECT_EQ(last->short_name, "PPO");

  auto summary = Summary(h.id);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->inspector_id, IDString(pilot));
  EXPECT_EQ(summary->inspector_license_no, "LIC-7");
  EXPECT_EQ(summary->base_id, IDString(base));
  EXPECT_EQ(summary->base_name, "Christoph Base");
  EXPECT_EQ(summary->base_abbreviation, "CB");
  EXPECT_EQ(summary->base_type, "hems");
  EXPECT_EQ(summary->inspection_files_checklist_total, 3);
  EXPECT_EQ(summary->inspection_files_checklist_completed, 2);

  // A pilot's own short name and licence come first.
  ASSERT_TRUE(
      pool_->Exec(ctx_, "UPDATE pilot_profiles SET short_name = 'PP', license_no = 'P-1' WHERE user_id = ?", {pilot}));
  EXPECT_EQ(Last(h.id)->short_name, "PP");
  EXPECT_EQ(Summary(h.id)->inspector_license_no, "P-1");
}

TEST_F(LastDailyInspectionTest, TheServiceIsTheHelicopterAnswersProvider) {
  auto h = Helicopter();
  const Id pilot = User("Petra", "Pohl");
  const Id fi = Inspection();
  Reserve(h.id, fi);
  Stage(kBefore, fi, pilot, "2026-04-15 08:15:00");
  for (int i = 0; i < 2; ++i) Tick(fi, File(h, "bfi", i + 1).id, i < 1);

  // This assignment compiles only if the service implements the provider interface. The pointer
  // does not own anything; reserve_ keeps the service alive during the call.
  fleet::HelicopterLastDailyInspectionProvider* provider = reserve_.get();
  auto r = fleet::helicopterResourceWithStorage(ctx_, nullptr, provider, h, false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const auto doc = boost::json::parse(fleet::HelicopterResourceJSON(*r));
  const auto& ldi = doc.at("attributes").at("last_daily_inspection");
  EXPECT_EQ(ldi.at("status").as_string(), "inspected_cleared");
  EXPECT_TRUE(ldi.at("inspector").at("name").as_string().starts_with("Petra"));
  // The same saved time appears twice in the answer: as a full UTC timestamp and as hours and
  // minutes.
  EXPECT_EQ(ldi.at("inspected_at").as_string(), "2026-04-15T08:15:00Z");
  EXPECT_EQ(ldi.at("utc_time").as_string(), "08:15");
  EXPECT_EQ(ldi.at("inspection_files_checklist").at("completed").as_int64(), 1);
  EXPECT_EQ(ldi.at("inspection_files_checklist").at("total").as_int64(), 2);
}

TEST_F(LastDailyInspectionTest, EmptyIdsAskNothingAndAHelicopterWithoutReserveAircraftHasNone) {
  // The first call discards the statements recorded during set-up, so the check after the two
  // reads sees only what they sent. Empty ids must be answered without a query.
  TakeStatements();
  EXPECT_FALSE(Last(Id()).has_value());
  EXPECT_FALSE(Summary(Id()).has_value());
  EXPECT_TRUE(TakeStatements().empty());
  auto h = Helicopter();
  EXPECT_FALSE(Last(h.id).has_value());
  EXPECT_FALSE(Summary(h.id).has_value());
}

TEST_F(LastDailyInspectionTest, WritesNormaliseTheStatusAndTheListSortsByTheAllowList) {
  auto h = Helicopter();
  inspections::ReserveAc ra{.status = " APPROVED ", .aircraft_id = h.id, .inspection_id = Inspection()};
  ASSERT_TRUE(reserve_->Create(ctx_, ra).has_value());
  // Create writes the normalised status back into the object it is given: " APPROVED " is trimmed
  // and put in lower case.
  EXPECT_EQ(ra.status, "approved");
  inspections::ReserveAc other{.status = "onprogress", .aircraft_id = h.id, .inspection_id = Inspection()};
  ASSERT_TRUE(reserve_->Create(ctx_, other).has_value());
  // "done" is not kept as a status, and the write stores "pending" instead. The count below reads
  // the table, so it checks the stored value and not just the object in memory.
  other.status = "done";
  ASSERT_TRUE(reserve_->Update(ctx_, other).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reserve_acs WHERE id = ? AND status = 'pending'", {other.id}), 1);

  // Fixed times make the order by creation certain, since two creates in a row may be too close to
  // tell apart. The second row gets 07:00 and the first 06:00, so the second is the newer one.
  ASSERT_TRUE(
      pool_->Exec(ctx_, "UPDATE reserve_acs SET created_at = ? WHERE id = ?", {At("2026-04-15 07:00:00"), other.id}));
  ASSERT_TRUE(
      pool_->Exec(ctx_, "UPDATE reserve_acs SET created_at = ? WHERE id = ?", {At("2026-04-15 06:00:00"), ra.id}));

  // "approved" sorts before "pending"; a key outside the list: newest first.
  for (const auto& [sort, first] :
       {std::pair{"-status", other.id}, std::pair{"status", ra.id}, std::pair{"Status", other.id},
        std::pair{"-created_at", other.id}, std::pair{"created_at", ra.id}}) {
    auto page = reserve_->List(ctx_, "", sort, 0, 0);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    ASSERT_EQ(page->rows.size(), 2u);
    EXPECT_EQ(page->rows[0].id, first) << sort;
  }
}

}  // namespace
}  // namespace sectionstest
