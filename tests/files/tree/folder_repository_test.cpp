// The folder tree store on MariaDB: subtree moves, their refusals and
// rollbacks, crossed concurrent moves, purge and restore.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "files/errors.hpp"
#include "kernel/database_error.hpp"
#include "files/store_fixture.hpp"

namespace {

using filestest::Id;
namespace db = core::db;

// Drives the folder store directly and checks the rows it leaves behind. Each test builds folders
// through the fixture, changes them through folders_, and reads the outcome back, because a Folder
// held in a local variable keeps the values it had when it was fetched. Rows that ordinary moves
// would not produce, such as a misleading path or a parent cycle, are written first and then
// moved. Tree takes a snapshot of names, paths and depths, while Move supplies the common move
// parameters with actor_ as the updating user.
class FolderStoreTest : public filestest::StoreTest {
 protected:
  // path_cache and depth of every folder, by name.
  std::map<std::string, std::pair<std::string, int>> Tree() {
    // The query has no deleted_at condition, so trashed folders are part of the snapshot. That
    // lets the tests check trashed descendants as well.
    auto rows = pool_->Query(ctx_, "SELECT name, path_cache, depth FROM file_folders");
    EXPECT_TRUE(rows.has_value());
    std::map<std::string, std::pair<std::string, int>> out;
    // Names are the keys, so two folders of one name would leave a single entry. A test that calls
    // this needs a distinct name for each folder.
    for (const auto& r : *rows) out[r.Get<std::string>(0)] = {r.Get<std::string>(1), r.Get<int>(2)};
    return out;
  }

  // Takes only the id and the default name from f, so a stale copy will do. An empty target means
  // the top level. The name is also passed as the normalized name without any folding, so a clash
  // at this level needs the same spelling.
  kernel::Result<files::Folder> Move(const files::Folder& f, const Id& target, std::string name = {}) {
    if (name.empty()) name = f.name;
    return folders_->MoveSubtree(ctx_, {.id = f.id,
                                        .target_parent_id = target,
                                        .target_name = name,
                                        .target_name_normalized = name,
                                        .updated_by = actor_});
  }

  Id actor_ = kernel::uuidv7::MustNew();
};

TEST_F(FolderStoreTest, MoveRewritesTheSubtreeAndLeavesLookAlikePathsAlone) {
  auto a = MakeFolder("A");
  auto docs = MakeFolder("Docs");
  auto x = MakeFolder("X", &docs);
  auto y = MakeFolder("Y", &x);
  auto trashed = MakeFolder("T", &x);
  // Trashed before the move, so that the rewrite is shown to follow parent ids through trashed
  // rows too.
  ASSERT_TRUE(folders_->Delete(ctx_, trashed.id, actor_, std::nullopt).has_value());
  auto old = MakeFolder("DocsOld");
  auto old_x = MakeFolder("OldX", &old);
  // A child of Docs whose cached path only looks like it lies below it.
  auto stray = Reload(old_x);
  // Only parent, name and path change here; the stored depth stays 1, which is also right for a
  // child of Docs. "/DocsOld/X" begins with the text "/Docs" but not with the segment, so a plain
  // prefix replacement would damage it.
  stray.parent_id = docs.id;
  stray.name = "Stray";
  stray.path_cache = "/DocsOld/X";
  ASSERT_TRUE(folders_->Update(ctx_, stray).has_value());
  // A's cached path carries a trailing slash.
  auto a_row = Reload(a);
  // Joining this path and the name without care for the slash would give "/A//Docs".
  a_row.path_cache = "/A/";
  ASSERT_TRUE(folders_->Update(ctx_, a_row).has_value());

  auto moved = Move(docs, a.id);
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->path_cache, "/A/Docs");
  EXPECT_EQ(moved->depth, 1);
  EXPECT_EQ(moved->parent_id, a.id);

  auto tree = Tree();
  EXPECT_EQ(tree["Docs"], (std::pair<std::string, int>{"/A/Docs", 1}));
  EXPECT_EQ(tree["X"], (std::pair<std::string, int>{"/A/Docs/X", 2}));
  EXPECT_EQ(tree["Y"], (std::pair<std::string, int>{"/A/Docs/X/Y", 3}));
  EXPECT_EQ(tree["T"], (std::pair<std::string, int>{"/A/Docs/X/T", 3}));  // trashed, rewritten too
  // Depth and path are handled separately: Stray is reached through its parent id, so its depth
  // goes from 1 to 2 with Docs, while its path stays because it does not lie below "/Docs".
  EXPECT_EQ(tree["Stray"], (std::pair<std::string, int>{"/DocsOld/X", 2}));
  EXPECT_EQ(tree["DocsOld"], (std::pair<std::string, int>{"/DocsOld", 0}));
  // The move stamps the updating user on descendants too, not just on the folder that was moved.
  EXPECT_EQ(Reload(y).updated_by, actor_);

  // Back to the top level under a new name: depths drop, never below 0.
  moved = Move(*moved, {}, "Papers");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  tree = Tree();
  EXPECT_EQ(tree["Papers"], (std::pair<std::string, int>{"/Papers", 0}));
  // The prefix "/A/Docs" gives way to "/Papers", and the depth falls by the same one level as the
  // moved folder's: 3 - 1 = 2.
  EXPECT_EQ(tree["Y"], (std::pair<std::string, int>{"/Papers/X/Y", 2}));
  EXPECT_EQ(tree["Stray"], (std::pair<std::string, int>{"/DocsOld/X", 1}));
}

TEST_F(FolderStoreTest, RefusedMovesLeaveTheTreeUntouched) {
  auto docs = MakeFolder("Docs");
  auto x = MakeFolder("X", &docs);
  auto y = MakeFolder("Y", &x);
  auto other = MakeFolder("Other");
  auto gone = MakeFolder("Gone");
  ASSERT_TRUE(folders_->Delete(ctx_, gone.id, actor_, std::nullopt).has_value());
  // Taken after Gone is trashed, so that any later difference can only come from the refused
  // moves.
  const auto before = Tree();

  struct Case {
    const char* what;
    files::Folder folder;
    Id target;
    std::string name;
    const kernel::Error& error;
  } cases[] = {
      {"into itself", docs, docs.id, "Docs", files::ErrInvalidMove()},
      {"into its child", docs, x.id, "Docs", files::ErrInvalidMove()},
      {"into a grandchild", docs, y.id, "Docs", files::ErrInvalidMove()},
      {"into a trashed folder", docs, gone.id, "Docs", db::ErrNotFound()},
      {"into a missing folder", docs, kernel::uuidv7::MustNew(), "Docs", db::ErrNotFound()},
      {"onto a sibling's name", other, {}, "Docs", db::ErrDuplicatedKey()},
      {"a trashed folder", gone, {}, "Gone", db::ErrNotFound()},
  };
  for (const auto& c : cases) {
    // The copy of Gone in the table dates from before its deletion. The refusal therefore rests on
    // the stored row, as Move passes on just the id.
    auto moved = Move(c.folder, c.target, c.name);
    ASSERT_FALSE(moved.has_value()) << c.what;
    EXPECT_TRUE(moved.error().Is(c.error)) << c.what << ": " << moved.error().Message();
  }
  EXPECT_EQ(Tree(), before);

  // Its own current name is no clash.
  EXPECT_TRUE(Move(docs, {}, "Docs").has_value());
}

TEST_F(FolderStoreTest, CrossedConcurrentMovesNeverMakeACycle) {
  // The interleaving of the two threads is not controlled, so several rounds raise the chance of a
  // real overlap. The round number keeps the names apart, since earlier folders stay in the table.
  for (int round = 0; round < 5; ++round) {
    auto a = MakeFolder("A" + std::to_string(round));
    auto b = MakeFolder("B" + std::to_string(round));
    // Both start as failures, so a move that never ran cannot count as passed. Each thread writes
    // its own result, and they are read only after both joins.
    kernel::Result<files::Folder> ab = kernel::Fail("not run"), ba = kernel::Fail("not run");
    std::thread t1([&] { ab = Move(a, b.id); });
    std::thread t2([&] { ba = Move(b, a.id); });
    t1.join();
    t2.join();
    EXPECT_FALSE(ab.has_value() && ba.has_value()) << "both moves passed: A and B now contain each other";
    // The loser is refused as a move into its own subtree, never by a
    // deadlock between the two.
    ASSERT_TRUE(ab.has_value() || ba.has_value());
    // Once one move has passed, say A into B, the other would put B into its own child A, which is
    // why the loser must see the invalid move error.
    const auto& lost = ab ? ba : ab;
    EXPECT_TRUE(lost.error().Is(files::ErrInvalidMove())) << lost.error().Message();
    EXPECT_TRUE(Reload(a).parent_id.Empty() || Reload(b).parent_id.Empty());
  }
}

TEST_F(FolderStoreTest, StoredCyclesEndTheWalkAndTheRewrite) {
  auto a = MakeFolder("A");
  auto b = MakeFolder("B", &a);
  auto c = MakeFolder("C");
  // A and B point at each other, which no operation here writes.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE file_folders SET parent_id = ? WHERE id = ?", {b.id, a.id}));
  // The search upwards from B never meets an empty parent, so it has to stop by itself. C ends up
  // at "/A/B/C".
  auto moved = Move(c, b.id);  // walks B -> A -> B ...
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  auto inside = Move(Reload(b), a.id, "B2");  // A lies below B through the cycle
  ASSERT_FALSE(inside.has_value());
  EXPECT_TRUE(inside.error().Is(files::ErrInvalidMove()));
  auto out = Move(Reload(a), {}, "A2");  // rewrites below A: B, C, and A again
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // C's path went from "/A/B/C" to "/A2/B/C", so the rewrite got past B and still ended after
  // meeting A again.
  EXPECT_EQ(Reload(c).path_cache, "/A2/B/C");
}

TEST_F(FolderStoreTest, PurgeTakesOnlyTrashedRowsWithoutChildren) {
  auto docs = MakeFolder("Docs");
  auto x = MakeFolder("X", &docs);
  // A live folder is reported as not found although its row exists: purge looks among trashed rows
  // only.
  auto live = folders_->Purge(ctx_, docs.id);
  ASSERT_FALSE(live.has_value());
  EXPECT_TRUE(live.error().Is(db::ErrNotFound()));

  ASSERT_TRUE(folders_->Delete(ctx_, docs.id, actor_, std::nullopt).has_value());
  auto twice = folders_->Delete(ctx_, docs.id, actor_, std::nullopt);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(db::ErrNotFound()));
  // A trashed row carries its own id as name slot instead of "live", which takes it out of the
  // competition for the name.
  EXPECT_EQ(Reload(docs).name_slot, docs.id.ToString());
  EXPECT_EQ(Reload(x).name_slot, "live");  // the row alone, never its children

  auto refused = folders_->Purge(ctx_, docs.id);
  ASSERT_FALSE(refused.has_value());
  // This refusal comes from the database and keeps its error number. X still points at Docs, and
  // being trashed does not release Docs from its children.
  EXPECT_EQ(kernel::DatabaseErrorNumber(refused.error()), 1451u);
  EXPECT_TRUE(folders_->GetByIDAny(ctx_, docs.id)->has_value());

  // Children have to go first: with X purged, nothing refers to Docs any more and its purge
  // succeeds.
  ASSERT_TRUE(folders_->Delete(ctx_, x.id, actor_, std::nullopt).has_value());
  ASSERT_TRUE(folders_->Purge(ctx_, x.id).has_value());
  ASSERT_TRUE(folders_->Purge(ctx_, docs.id).has_value());
  // A missing row is a successful lookup with an empty value, not an error; hence the two levels
  // of access.
  EXPECT_FALSE(folders_->GetByIDAny(ctx_, docs.id)->has_value());
}

TEST_F(FolderStoreTest, RestoreAndLists) {
  auto docs = MakeFolder("Docs");
  ASSERT_TRUE(folders_->Delete(ctx_, docs.id, actor_, std::nullopt).has_value());
  auto again = MakeFolder("Docs");  // the name is free once the first is trashed
  auto clash = folders_->Restore(ctx_, docs.id, actor_);
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().Is(db::ErrDuplicatedKey()));
  EXPECT_TRUE(Reload(docs).deleted_at.has_value());

  auto trash = folders_->ListTrash(ctx_, "name ASC", 0, 3);
  ASSERT_TRUE(trash.has_value());
  EXPECT_EQ(trash->total, 1);
  EXPECT_EQ(trash->rows.size(), 1u);
  auto top = folders_->ListByParent(ctx_, {}, "", 0, 0);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->total, 1);

  // Trashing the second Docs frees the name, so the restore refused above now succeeds.
  ASSERT_TRUE(folders_->Delete(ctx_, again.id, actor_, std::nullopt).has_value());
  ASSERT_TRUE(folders_->Restore(ctx_, docs.id, actor_).has_value());
  EXPECT_EQ(Reload(docs).name_slot, "live");
  auto live = folders_->Restore(ctx_, docs.id, actor_);
  ASSERT_FALSE(live.has_value());
  EXPECT_TRUE(live.error().Is(db::ErrNotFound()));
  // Two rows are named Docs at this point, one live and one trashed; the id shows that the lookup
  // picks the live one.
  EXPECT_EQ((*folders_->GetByParentAndName(ctx_, {}, "Docs"))->id, docs.id);
}

}  // namespace
