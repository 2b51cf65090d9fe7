// The checklist store and service on a real database: position numbering,
// transactions that roll back whole, the row lock, deletes.
#include <gtest/gtest.h>

#include <algorithm>

#include "checklist_fixture.hpp"
#include "core/db/db.hpp"
#include "support/at_once.hpp"

namespace {

using checklisttest::ChecklistTest;
using kernel::Id;
namespace arc = inspections::air_rescuer_checklist;

// Leaves the other fields at their defaults, so the item has no checklist yet. Position 0 stands
// for "no position given" and is what makes the service number the item.
inspections::AirRescuerChecklistItem Item(const std::string& name, std::int64_t position = 0) {
  inspections::AirRescuerChecklistItem item;
  item.name = name;
  item.position = position;
  return item;
}

TEST_F(ChecklistTest, BulkNumbersChecklistsAfterTheLastLiveOne) {
  // The next number comes from the live checklists of the same base and scope. In MO those hold 1
  // and 4, so the batch starts at 5; the deleted 9 and the 20 under DI must not count.
  const Id base = MakeBase("Alpha");
  MakeChecklist(base, "MO", "one", 1);
  MakeChecklist(base, "MO", "four", 4);
  const Id gone = MakeChecklist(base, "MO", "nine", 9);
  // The delete has to succeed for the numbers below to mean anything: with 9 still live, the batch
  // would start at 10.
  ASSERT_TRUE(service_->DeleteChecklist(ctx_, gone, actor_).has_value());
  MakeChecklist(base, "DI", "other scope", 20);

  std::vector<arc::ChecklistCreateInput> in(2);
  for (auto& i : in) {
    i.checklist.hems_base_id = base;
    i.checklist.scope_code = "MO";
    i.checklist.title = "new";
    i.checklist.position = 0;
  }
  ASSERT_TRUE(service_->CreateBulk(ctx_, in).has_value());
  // CreateBulk writes the chosen positions back into its input, so they are read here without a
  // query. The second entry gets 6 because it counts the first.
  EXPECT_EQ(in[0].checklist.position, 5);
  EXPECT_EQ(in[1].checklist.position, 6);
  // A base without checklists starts at 1.
  const Id first = MakeChecklist(MakeBase("Empty"), "MO", "first");
  EXPECT_EQ(Count("SELECT position FROM air_rescuer_checklists WHERE id = ?", {first}), 1);
}

TEST_F(ChecklistTest, ItemNumbering) {
  const Id base = MakeBase("Alpha");
  // Inserted one at a time: each positionless item counts those before it.
  EXPECT_EQ(ItemPositions(MakeChecklist(base, "MO", "a", 1, {5, 0, 0})), (std::vector<std::int64_t>{5, 6, 7}));
  // The first item finds none before it and gets 1, the second keeps its given 1, and the third
  // gets one more than the highest, 2. Two items may share a position.
  EXPECT_EQ(ItemPositions(MakeChecklist(base, "MO", "b", 2, {0, 1, 0})), (std::vector<std::int64_t>{1, 1, 2}));

  // Appended: one read of the next position before all are inserted.
  const Id c = MakeChecklist(base, "MO", "c", 3, {1, 2, 3});
  // An empty header makes this call append items without changing the checklist's own fields.
  std::optional<inspections::AirRescuerChecklist> none;
  std::vector<inspections::AirRescuerChecklistItem> appended = {Item("x"), Item("y", 9), Item("z")};
  // This call takes the checklist from each item, so the id must be set first;
  // CreateChecklistItems below gets it as an argument.
  for (auto& i : appended) i.checklist_id = c;
  ASSERT_TRUE(service_->UpdateChecklistWithNewItems(ctx_, none, appended).has_value());
  // The next position is read once, as 4. So x gets 4, y keeps its 9, and z gets 5, not 10. The
  // list comes back in the order of insertion, not sorted by position.
  EXPECT_EQ(ItemPositions(c), (std::vector<std::int64_t>{1, 2, 3, 4, 9, 5}));

  std::vector<inspections::AirRescuerChecklistItem> more = {Item("p"), Item("q")};
  ASSERT_TRUE(service_->CreateChecklistItems(ctx_, c, more).has_value());
  // The highest position is now y's 9, so the two items get 10 and 11, again written back into the
  // caller's vector.
  EXPECT_EQ(more[0].position, 10);
  EXPECT_EQ(more[1].position, 11);
}

TEST_F(ChecklistTest, FailedBulkLeavesNoRow) {
  const Id base = MakeBase("Alpha");
  std::vector<arc::ChecklistCreateInput> in(2);
  in[0].checklist.hems_base_id = base;
  in[0].checklist.scope_code = "MO";
  in[0].checklist.title = "fine";
  // The first entry is valid and has items, so its rows could be written before the second entry
  // fails; the rollback has to take them too.
  in[0].items = {Item("a"), Item("b")};
  in[1].checklist.hems_base_id = base;
  in[1].checklist.scope_code = "MO";
  in[1].checklist.title = std::string(151, 't');  // longer than the column
  EXPECT_FALSE(service_->CreateBulk(ctx_, in).has_value());
  // Neither count filters on deletion, so rows that were merely marked as deleted would show up as
  // well.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM air_rescuer_checklists"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM air_rescuer_checklist_items"), 0);
}

TEST_F(ChecklistTest, ReorderWithAForeignItemChangesNothing) {
  const Id base = MakeBase("Alpha");
  const Id mine = MakeChecklist(base, "MO", "mine", 1, {1, 2});
  const Id theirs = MakeChecklist(base, "MO", "theirs", 2, {1});
  auto items = repo_->ListChecklistItemsByChecklistIDs(ctx_, {mine, theirs});
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  // Either checklist may come first in the result. With the rows grouped by checklist, two are
  // mine and one is theirs, so indices 0 and 2 belong to different checklists.
  const Id first = (*items)[0].checklist_id == mine ? (*items)[0].id : (*items)[2].id;
  const Id foreign = (*items)[0].checklist_id == theirs ? (*items)[0].id : (*items)[2].id;

  // The valid item comes first, so a move to 7 made before the foreign item is refused must be
  // undone.
  auto refused = service_->ReorderChecklistItems(ctx_, mine, {{first, 7}, {foreign, 8}}, actor_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(core::db::ErrNotFound()));
  EXPECT_EQ(ItemPositions(mine), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ItemPositions(theirs), (std::vector<std::int64_t>{1}));

  // The item already stands at 1, so raising -3 to 1 leaves its position as it was, and the call
  // must still succeed.
  ASSERT_TRUE(service_->ReorderChecklistItems(ctx_, mine, {{first, -3}}, actor_).has_value());
  EXPECT_EQ(ItemPositions(mine), (std::vector<std::int64_t>{1, 2}));  // below 1 is 1
}

TEST_F(ChecklistTest, ConcurrentAppendsGetDistinctPositions) {
  const Id c = MakeChecklist(MakeBase("Alpha"), "MO", "c", 1);
  constexpr int kWriters = 4;
  // Each writer appends one item without a position. Reading the next number and inserting must
  // happen under the row lock: two writers that both read an empty checklist would both take 1.
  const auto ok = testenv::AtOnce(kWriters, [&](int w) {
    std::vector<inspections::AirRescuerChecklistItem> items = {Item("w" + std::to_string(w))};
    return service_->CreateChecklistItems(ctx_, c, items).has_value();
  });
  for (int w = 0; w < kWriters; ++w) EXPECT_TRUE(ok[w]) << w;
  auto positions = ItemPositions(c);
  // Which writer gets which number is up to timing, so the set of numbers is compared and not
  // their order.
  std::sort(positions.begin(), positions.end());
  EXPECT_EQ(positions, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(ChecklistTest, DeleteTakesTheItemsAndASecondOneIsNotFound) {
  const Id base = MakeBase("Alpha");
  const Id c = MakeChecklist(base, "MO", "c", 1, {1, 2});
  ASSERT_TRUE(service_->DeleteChecklist(ctx_, c, actor_).has_value());
  // The two counts belong together: no item is live, yet both rows are still there and carry the
  // actor who deleted them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM air_rescuer_checklist_items WHERE deleted_at IS NULL"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM air_rescuer_checklist_items WHERE deleted_by = ?", {actor_}), 2);
  auto again = service_->DeleteChecklist(ctx_, c, actor_);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(core::db::ErrNotFound()));
  // Reading a deleted checklist is not an error: the call succeeds with an empty optional, while
  // the second delete above fails with not found.
  auto read = service_->GetChecklistByID(ctx_, c);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

TEST_F(ChecklistTest, UpdatesKeepBaseAndChecklistAndNeedALiveRow) {
  const Id base = MakeBase("Alpha");
  const Id c = MakeChecklist(base, "MO", "c", 1, {1});
  std::optional<inspections::AirRescuerChecklist> header = inspections::AirRescuerChecklist{};
  header->id = c;
  // The header names another base, which the update must ignore; scope and title are the fields
  // meant to change.
  header->hems_base_id = MakeBase("Other");
  header->scope_code = "DI";
  header->title = "renamed";
  header->position = 0;
  std::vector<inspections::AirRescuerChecklistItem> none;
  ASSERT_TRUE(service_->UpdateChecklistWithNewItems(ctx_, header, none).has_value());
  // The same values again change no row and still succeed.
  ASSERT_TRUE(service_->UpdateChecklistWithNewItems(ctx_, header, none).has_value());
  auto read = service_->GetChecklistByID(ctx_, c);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->hems_base_id, base);
  EXPECT_EQ((*read)->scope_code, "DI");
  // The 0 in the header is not stored: the row still reads 1.
  EXPECT_EQ((*read)->position, 1);

  auto items = repo_->ListChecklistItemsByChecklistIDs(ctx_, {c});
  ASSERT_TRUE(items.has_value() && items->size() == 1);
  inspections::AirRescuerChecklistItem item;
  item.id = (*items)[0].id;
  // The item names another checklist, and the update must not move it there. The count below finds
  // it still under c at position 1.
  item.checklist_id = MakeChecklist(base, "MO", "elsewhere");
  item.name = "renamed";
  ASSERT_TRUE(service_->UpdateChecklistItem(ctx_, item).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM air_rescuer_checklist_items WHERE checklist_id = ? AND position = 1", {c}), 1);

  ASSERT_TRUE(service_->DeleteChecklist(ctx_, c, actor_).has_value());
  // The same item could be updated a moment ago; deleting its checklist deleted the item too, so
  // now it is not found.
  auto gone = service_->UpdateChecklistItem(ctx_, item);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(core::db::ErrNotFound()));
}

}  // namespace
