// The file checklist store and service on a real server: the order of an
// inspection's ticks, the search over hexadecimal ids and the tick, the sort
// allow-list, and the keys that refuse a second pair and a missing file.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel/database_error.hpp"
#include "sections_fixture.hpp"

namespace sectionstest {
namespace {

class FileChecklistTest : public SectionsTest {
 protected:
  // Stamps the row's creation time.
  void CreatedAt(const Id& row, const std::string& time) {
    // Written with plain SQL because rows ticked in quick succession would otherwise have nearly
    // equal times, leaving the order to chance.
    auto done = pool_->Exec(ctx_, "UPDATE flight_inspection_file_checklists SET created_at = ? WHERE id = ?",
                            {At(time), row});
    // A fatal assertion returns from this helper only; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }
};

TEST(FileChecklistSort, TheAllowListAndTheDefault) {
  struct Case {
    const char* sort;
    const char* order;
  };
  // A leading minus turns the order to DESC, and is_done takes created_at in the same direction as
  // its tie-break, so "-is_done" becomes "is_done DESC, created_at DESC". Blanks around a key are
  // dropped, but case counts. Whatever is not on the list, the SQL fragment included, is replaced
  // whole by created_at DESC and so does not reach the ORDER BY text.
  for (const auto& c : {Case{"is_done", "is_done ASC, created_at ASC"}, Case{"-is_done", "is_done DESC, created_at DESC"},
                        Case{" created_at ", "created_at ASC"}, Case{"-updated_at", "updated_at DESC"},
                        Case{"IS_DONE", "created_at DESC"}, Case{"", "created_at DESC"},
                        Case{"id; DROP TABLE x", "created_at DESC"}}) {
    EXPECT_EQ(inspections::file_checklist::NormalizeSort(c.sort), c.order) << "'" << c.sort << "'";
  }
}

TEST_F(FileChecklistTest, AnInspectionsTicksComeNotDoneFirstEachGroupOldestFirst) {
  auto h = Helicopter();
  const Id fi = Inspection();
  std::vector<Id> files;
  for (int i = 0; i < 4; ++i) files.push_back(File(h, "bfi", i + 1).id);
  auto done_new = Tick(fi, files[0], true);
  auto open_new = Tick(fi, files[1], false);
  auto done_old = Tick(fi, files[2], true);
  auto open_old = Tick(fi, files[3], false);
  // Uses the same file and is not done, so it would show up near the front if the list were
  // filtered by file or not at all.
  Tick(Inspection(), files[0], false);  // another inspection's row
  // The times run against the order of creation: the first row made is the newest. Sorting by id
  // or by insertion would therefore fail. Expected are the open rows of 06:00 and 08:00, then the
  // done rows of 07:00 and 09:00, although 07:00 is earlier than 08:00.
  CreatedAt(done_new.id, "2026-04-15 09:00:00");
  CreatedAt(open_new.id, "2026-04-15 08:00:00");
  CreatedAt(done_old.id, "2026-04-15 07:00:00");
  CreatedAt(open_old.id, "2026-04-15 06:00:00");

  auto rows = checklist_->ListByInspectionID(ctx_, fi);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::vector<Id> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<Id>{open_old.id, open_new.id, done_old.id, done_new.id}));

  // Discards the statements recorded so far, so the check after the loop sees only what the calls
  // with an empty id sent.
  TakeStatements();
  for (const Id& bad : {Id()}) {
    auto none = checklist_->ListByInspectionID(ctx_, bad);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(*checklist_->FlightInspectionExists(ctx_, bad));
    EXPECT_FALSE(*checklist_->HelicopterFileExists(ctx_, bad));
  }
  // An empty id is answered without asking the database at all.
  EXPECT_TRUE(TakeStatements().empty());
  EXPECT_TRUE(*checklist_->FlightInspectionExists(ctx_, fi));
  EXPECT_TRUE(*checklist_->HelicopterFileExists(ctx_, files[0]));
  // fi is a stored id, but of an inspection, so the lookup must be made among the helicopter
  // files.
  EXPECT_FALSE(*checklist_->HelicopterFileExists(ctx_, fi));
}

TEST_F(FileChecklistTest, SearchMatchesHexadecimalIdsAndTheTickAndTheSortAndPagingApply) {
  auto h = Helicopter();
  const Id fi = Inspection();
  std::vector<inspections::FlightInspectionFileChecklist> rows;
  // Rows 0, 2 and 4 are done, rows 1 and 3 are open.
  for (int i = 0; i < 5; ++i) rows.push_back(Tick(fi, File(h, "fpwb", i + 1).id, i % 2 == 0));

  // "1": every done row, and every row with a 1 among its ids' digits.
  auto ones = checklist_->List(ctx_, " 1 ", "", 0, 0);
  ASSERT_TRUE(ones.has_value()) << ones.error().Message();
  // The ids are new in each run, so the number of matches has to be worked out here; it is at
  // least 3, for the done rows.
  std::int64_t expected = 0;
  // Turns the 36-character text into its 32 hexadecimal digits, the form the search compares with.
  auto hex = [](const Id& id) {
    std::string t = id.ToString();
    std::erase(t, '-');
    return t;
  };
  for (const auto& r : rows) {
    // Joining the three ids is fine for a one-character term; a longer one could match across the
    // seam between two ids.
    if (r.is_done || (hex(r.id) + hex(r.flight_inspection_id) + hex(r.helicopter_file_id)).find('1') !=
                         std::string::npos) {
      ++expected;
    }
  }
  EXPECT_EQ(ones->total, expected);
  EXPECT_EQ(static_cast<std::int64_t>(ones->rows.size()), expected);

  // A whole id without dashes matches; with its dashes never.
  auto plain = checklist_->List(ctx_, hex(rows[1].id), "", 0, 0);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->total, 1);
  auto dashed = checklist_->List(ctx_, rows[1].id.ToString(), "", 0, 0);
  ASSERT_TRUE(dashed.has_value());
  EXPECT_EQ(dashed->total, 0);

  // -is_done: the three done rows first; limit 0 reads every row; the
  // total ignores the page.
  auto all = checklist_->List(ctx_, "", "-is_done", 0, 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->rows.size(), 5u);
  EXPECT_TRUE(all->rows[0].is_done && all->rows[1].is_done && all->rows[2].is_done);
  EXPECT_FALSE(all->rows[3].is_done || all->rows[4].is_done);
  // The full order is done, done, done, open, open. Skipping two and taking two leaves one done
  // row and one open row, so the page crosses the border between the groups.
  auto page = checklist_->List(ctx_, "", "-is_done", 2, 2);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, 5);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_TRUE(page->rows[0].is_done);
  EXPECT_FALSE(page->rows[1].is_done);
}

TEST_F(FileChecklistTest, KeysRefuseASecondPairAndAMissingFileAndTheDeleteIsForGood) {
  auto h = Helicopter();
  const Id fi = Inspection();
  const Id file = File(h, "afi", 1).id;
  auto row = Tick(fi, file, false);

  // Differs from the stored row in the tick alone, which shows that the unique key covers file and
  // inspection and leaves is_done out.
  inspections::FlightInspectionFileChecklist twin{.is_done = true, .helicopter_file_id = file,
                                                  .flight_inspection_id = fi};
  auto dup = checklist_->Create(ctx_, twin);
  ASSERT_FALSE(dup.has_value());
  // 1062 is the MySQL and MariaDB number for a duplicate key.
  EXPECT_EQ(kernel::DatabaseErrorNumber(dup.error()), 1062u) << dup.error().Message();

  // The inspection exists and the file id is new, so only the reference to the file can fail; 1452
  // is the number for a missing parent row.
  inspections::FlightInspectionFileChecklist orphan{.helicopter_file_id = kernel::uuidv7::MustNew(),
                                                    .flight_inspection_id = fi};
  auto missing = checklist_->Create(ctx_, orphan);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(missing.error()), 1452u) << missing.error().Message();

  row.is_done = true;
  ASSERT_TRUE(checklist_->Update(ctx_, row).has_value());
  auto got = checklist_->GetByID(ctx_, row.id);
  // Two layers to check: the outer result says the query worked, the inner optional that a row was
  // found.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->is_done);

  ASSERT_TRUE(checklist_->Delete(ctx_, row.id).has_value());
  // Counts in the table itself, so a row merely marked as deleted would still be seen.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_inspection_file_checklists WHERE id = ?", {row.id}), 0);
  // Deleting an id that is already gone succeeds, so a repeated delete is no error.
  ASSERT_TRUE(checklist_->Delete(ctx_, row.id).has_value());
}

}  // namespace
}  // namespace sectionstest
