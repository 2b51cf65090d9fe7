// The folder tree of the file manager service against MariaDB: creating and
// moving folders, the hidden root that no operation shows or changes, the
// merged root view, and a subtree's way into the trash and back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "files/errors.hpp"
#include "files/service_fixture.hpp"
#include "support/at_once.hpp"

namespace {

using files::Id;

// Checks the folder service by calling it and then reloading the stored rows, since returned and
// local folders do not follow later changes. Refusals are compared by error kind, and by full text
// where one kind covers several reasons. Moves state through parent_provided whether the parent is
// to change: with it and an empty parent the folder goes to the top level, without it the call is
// a rename in place. Trash tests delete a subtree, alter its surroundings and restore it,
// including under concurrent renames and with a database trigger that fails the restore partway.
// The last test needs no database and checks two path and root helpers.
class FolderTreeTest : public filestest::ServiceTest {};

TEST_F(FolderTreeTest, CreateAndMoveEdgeCases) {
  auto a = Folder("A");
  auto b = Folder("B", &a);  // /A/B
  auto docs = Folder("Docs");
  auto other = Folder("Other");
  auto trashed = Folder("Bin");
  ASSERT_TRUE(service_->DeleteFolder(ctx_, trashed.id, actor_));
  auto old_reports = Folder("Reports");
  ASSERT_TRUE(service_->DeleteFolder(ctx_, old_reports.id, actor_));

  auto deep = service_->CreateFolderNode(ctx_, {.name = "C", .parent_id = b.id, .actor_id = actor_});
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_EQ(deep->depth, 2);
  EXPECT_EQ(deep->path_cache, "/A/B/C");

  struct CreateCase {
    std::string what, name;
    Id parent;
    const kernel::Error* want;  // nullptr: created
  };
  // One tree serves the whole table, and just the second "Reports" is added to it. The "DOCS" and
  // reserved name rows show that both comparisons ignore case.
  const std::vector<CreateCase> creates = {
      {"inside a trashed folder", "x", trashed.id, &files::ErrFolderNotFound()},
      {"inside a missing folder", "x", kernel::uuidv7::MustNew(), &files::ErrFolderNotFound()},
      {"same name in other case", "DOCS", Id(), &files::ErrDuplicateName()},
      {"a trashed sibling does not block", "Reports", Id(), nullptr},
      {"slash", "a/b", Id(), &files::ErrInvalidName()},
      {"reserved", "__SYSTEM_ROOT_FILES__", Id(), &files::ErrReservedName()},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.what);
    auto made = service_->CreateFolderNode(ctx_, {.name = c.name, .parent_id = c.parent, .actor_id = actor_});
    if (c.want == nullptr) {
      EXPECT_TRUE(made) << made.error().Message();
    } else {
      ASSERT_FALSE(made);
      EXPECT_TRUE(made.error().Is(*c.want)) << made.error().Message();
    }
  }

  struct MoveCase {
    std::string what;
    Id folder;
    // A set with only a name leaves parent_provided false, so the folder stays where it is and is
    // renamed.
    files::MoveFolderParams params;
    const kernel::Error* want;
    // Several refusals share ErrInvalidMove, so the text tells them apart, for example a trashed
    // folder from a trashed destination.
    std::string text;  // the whole error text when not empty
  };
  // The successful rename comes last, so the refused cases before it all run on an unchanged tree.
  // "docs" equals "Docs" once case is ignored, so it passes only if a folder's own row does not
  // count as a clash.
  const std::vector<MoveCase> moves = {
      {"into itself", a.id, {.parent_id = a.id, .parent_provided = true}, &files::ErrInvalidMove(), "invalid folder move"},
      {"into its descendant", a.id, {.parent_id = deep->id, .parent_provided = true}, &files::ErrInvalidMove(), ""},
      {"a trashed folder", trashed.id, {.name = "x"}, &files::ErrInvalidMove(),
       "invalid folder move: folder in trash cannot be moved"},
      {"into a trashed folder", docs.id, {.parent_id = trashed.id, .parent_provided = true}, &files::ErrInvalidMove(),
       "invalid folder move: destination folder in trash cannot be used"},
      {"into a missing folder", docs.id, {.parent_id = kernel::uuidv7::MustNew(), .parent_provided = true},
       &files::ErrFolderNotFound(), ""},
      {"onto a live sibling's name", docs.id, {.name = "other"}, &files::ErrDuplicateName(), ""},
      {"a missing folder", kernel::uuidv7::MustNew(), {.name = "x"}, &files::ErrFolderNotFound(), ""},
      {"a case change in place", docs.id, {.name = "docs"}, nullptr, ""},
  };
  for (const auto& c : moves) {
    SCOPED_TRACE(c.what);
    // The table is const, so the acting user is filled in on a copy.
    auto params = c.params;
    params.actor_id = actor_;
    auto moved = service_->MoveFolderNode(ctx_, c.folder, params);
    if (c.want == nullptr) {
      EXPECT_TRUE(moved) << moved.error().Message();
      continue;
    }
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().Is(*c.want)) << moved.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(moved.error().Message(), c.text);
    }
  }

  // To the top level: depths drop, paths follow, the trashed child too.
  auto inner_trashed = Folder("Old", &b);
  ASSERT_TRUE(service_->DeleteFolder(ctx_, inner_trashed.id, actor_));
  // No parent together with parent_provided means the top level, and the missing name keeps "B".
  auto top = service_->MoveFolderNode(ctx_, b.id, {.parent_provided = true, .actor_id = actor_});
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(top->depth, 0);
  EXPECT_EQ(top->path_cache, "/B");
  // The prefix "/A/B" becomes "/B", so "/A/B/C" turns into "/B/C" and the depth goes from 2 to 1.
  EXPECT_EQ(Reload(*deep).path_cache, "/B/C");
  EXPECT_EQ(Reload(*deep).depth, 1);
  EXPECT_EQ(Reload(inner_trashed).path_cache, "/B/Old");
}

TEST_F(FolderTreeTest, TheHiddenRootIsNeverShownMovedOrRemoved) {
  const auto root = Root();
  auto inside = Folder("inside");
  // The hidden root is accepted as a destination; it is only as the subject of an operation that
  // it is refused. This also gives it a real child for the next step.
  ASSERT_TRUE(service_->MoveFolderNode(ctx_, inside.id, {.parent_id = root.id, .parent_provided = true, .actor_id = actor_}));

  // The second set would also be a move into the root's own child. The expected error is still
  // "not found", so the check for the root has to come before the check for cycles.
  for (auto params : {files::MoveFolderParams{.name = "visible"},
                      files::MoveFolderParams{.parent_id = inside.id, .parent_provided = true}}) {
    auto moved = service_->MoveFolderNode(ctx_, root.id, params);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().Is(files::ErrFolderNotFound()));
  }
  EXPECT_TRUE(service_->DeleteFolder(ctx_, root.id, actor_).error().Is(files::ErrFolderNotFound()));
  // Written by SQL because the service has just refused to trash the root. With the row marked as
  // trashed, the refusals of restore and purge cannot be put down to it being live.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE file_folders SET deleted_at = NOW(3) WHERE id = ?", {root.id}));
  EXPECT_TRUE(service_->RestoreFolder(ctx_, root.id, Id(), false, actor_).error().Is(files::ErrFolderNotFound()));
  EXPECT_TRUE(service_->PurgeFolderNode(ctx_, root.id).error().Is(files::ErrFolderNotFound()));
  // Undone before the lookups, so that they face a live root and still have to hide it.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE file_folders SET deleted_at = NULL WHERE id = ?", {root.id}));

  // Lookups answer with success and an empty value, the same as for a folder that does not exist.
  EXPECT_FALSE(service_->GetFolderByID(ctx_, root.id)->has_value());
  EXPECT_FALSE(service_->GetFolderByIDAny(ctx_, root.id)->has_value());
  EXPECT_FALSE(service_->GetFolderByParentAndName(ctx_, Id(), "__system_root_files__")->has_value());
  Folder("Visible");
  // This listing shows the top level alone, without the root's children; ListNodesByParent is the
  // one that merges the two.
  auto top = service_->ListFoldersByParent(ctx_, Id(), "name", 0, 0);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->rows.size(), 1u);  // "inside" lives in the root now
  EXPECT_EQ(top->rows[0].name, "Visible");
  EXPECT_EQ(top->total, 1);
  // The root is still the same row, neither renamed nor moved.
  EXPECT_EQ(Reload(root).name, "__system_root_files__");
  EXPECT_TRUE(Reload(root).parent_id.Empty());
}

TEST_F(FolderTreeTest, TheRootViewMergesTheTopLevelWithTheHiddenRoot) {
  // Asked before the test calls Root() or creates anything, the root view must be an empty success
  // and not an error.
  auto empty = service_->ListNodesByParent(ctx_, Id());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->folders.empty());
  EXPECT_TRUE(empty->files.empty());

  const auto root = Root();
  Folder("Zeta");
  auto alpha = Folder("alpha");
  ASSERT_TRUE(service_->MoveFolderNode(ctx_, alpha.id, {.parent_id = root.id, .parent_provided = true, .actor_id = actor_}));
  // The leading space is trimmed when the folder is created, so the view below lists it as "beta".
  Folder(" beta");
  StoredFile(root, "top.txt");
  // Still being uploaded: under a temporary name slot, not shown.
  MakeFile(root, "uploading.txt");
  // A name slot other than "live" is what keeps the file out of the view; its name and parent are
  // as valid as those of top.txt.
  Sql("UPDATE file_files SET name_slot = UUID() WHERE name = 'uploading.txt'");

  auto view = service_->ListNodesByParent(ctx_, Id());
  ASSERT_TRUE(view) << view.error().Message();
  std::vector<std::string> names;
  for (const auto& f : view->folders) names.push_back(f.name);
  // One order runs across both sources and ignores case: alpha comes from the hidden root, beta
  // and Zeta from the top level. A bytewise sort would put Zeta first.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "Zeta"}));
  ASSERT_EQ(view->files.size(), 1u);
  EXPECT_EQ(view->files[0].name, "top.txt");

  // Only the empty id stands for the root view; an unknown id is an error and not an empty
  // listing.
  EXPECT_TRUE(service_->ListNodesByParent(ctx_, kernel::uuidv7::MustNew()).error().Is(files::ErrFolderNotFound()));
}

TEST_F(FolderTreeTest, SubtreeDeleteAndRestore) {
  auto p = Folder("P");
  auto old = Folder("Old", &p);
  auto sub = Folder("Sub", &old);
  auto gone = Folder("Gone", &old);
  auto ready = StoredFile(sub, "ready.txt");
  auto processing = StoredFile(sub, "processing.txt", "processing");
  auto alone = StoredFile(old, "alone.txt");
  // Trashed on their own before the folder was.
  ASSERT_TRUE(service_->DeleteFolder(ctx_, gone.id, actor_));
  ASSERT_TRUE(service_->DeleteFile(ctx_, alone.id, actor_));
  // Kept to show that trashing the parent later does not overwrite the time at which Gone was
  // trashed.
  const auto gone_deleted = Reload(gone).deleted_at;

  ASSERT_TRUE(service_->DeleteFolder(ctx_, old.id, actor_));
  EXPECT_TRUE(Reload(old).deleted_at);
  EXPECT_TRUE(Reload(sub).deleted_at);
  EXPECT_TRUE(Reload(sub).purge_at);  // the retention's time
  EXPECT_EQ(Reload(gone).deleted_at, gone_deleted);
  EXPECT_EQ(Reload(ready).status, "trashed");
  // Deleting the folder passes over a file that is still processing: it keeps its status and gets
  // no deletion time, although its folder is now in the trash.
  EXPECT_EQ(Reload(processing).status, "processing");
  EXPECT_FALSE(Reload(processing).deleted_at);

  // The former parent is renamed while Old is in the trash.
  ASSERT_TRUE(service_->MoveFolderNode(ctx_, p.id, {.name = "Q", .actor_id = actor_}));
  // A live folder of the same name at the old place blocks the restore.
  auto clash = Folder("old", &p);
  // "old" clashes with "Old" because case is ignored, and the refused restore must leave the
  // folder in the trash.
  EXPECT_TRUE(service_->RestoreFolder(ctx_, old.id, Id(), false, actor_).error().Is(files::ErrDuplicateName()));
  EXPECT_TRUE(Reload(old).deleted_at);
  ASSERT_TRUE(service_->DeleteFolder(ctx_, clash.id, actor_));

  // The empty id and false name no destination, so the folder returns to its former parent. That
  // parent is now Q, which makes the path "/Q/Old" and not the "/P/Old" it was trashed under.
  ASSERT_TRUE(service_->RestoreFolder(ctx_, old.id, Id(), false, actor_));
  EXPECT_EQ(Reload(old).path_cache, "/Q/Old");
  EXPECT_EQ(Reload(sub).path_cache, "/Q/Old/Sub");
  // Counted down from the top level: Q is 0, Old is 1, Sub is 2.
  EXPECT_EQ(Reload(sub).depth, 2);
  EXPECT_FALSE(Reload(sub).deleted_at);
  EXPECT_FALSE(Reload(gone).deleted_at);  // trashed before, back with the folder
  EXPECT_EQ(Reload(gone).name_slot, "live");
  EXPECT_EQ(Reload(ready).status, "ready");
  // Like Gone, this file was trashed separately beforehand, and restoring the folder brings it
  // back all the same.
  EXPECT_EQ(Reload(alone).status, "ready");
  EXPECT_EQ(Reload(alone).name_slot, "live");
  EXPECT_EQ(Reload(old).updated_by, actor_);

  // A folder whose parent is trashed stays in the trash.
  ASSERT_TRUE(service_->DeleteFolder(ctx_, sub.id, actor_));
  ASSERT_TRUE(service_->DeleteFolder(ctx_, old.id, actor_));
  // Sub's parent Old is trashed too, so there is no live place to return to. The next line
  // differs: P is live, so the complaint is that it is not in the trash.
  EXPECT_TRUE(service_->RestoreFolder(ctx_, sub.id, Id(), false, actor_).error().Is(files::ErrFolderNotFound()));
  EXPECT_TRUE(service_->RestoreFolder(ctx_, p.id, Id(), false, actor_).error().Is(files::ErrFolderNotInTrash()));
}

// Whether each folder of the chain sits where its parent's path and depth
// say, live.
void ExpectPlacedUnder(const files::Folder& parent, const std::vector<files::Folder>& chain) {
  // The chain must run from the top down, each folder being the child of the one before it. Pass
  // freshly loaded folders, as stale copies would be compared with outdated paths.
  const files::Folder* above = &parent;
  for (const auto& f : chain) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(f.deleted_at);
    EXPECT_EQ(f.name_slot, "live");
    EXPECT_EQ(f.parent_id, above->id);
    EXPECT_EQ(f.path_cache, above->path_cache + "/" + f.name);
    EXPECT_EQ(f.depth, above->depth + 1);
    // The folder just checked becomes the parent for the next. Below "/Q0" at depth 0, A2 must be
    // "/Q0/A2" at depth 1, and then B "/Q0/A2/B" at depth 2.
    above = &f;
  }
}

// A restore at the same moment as a rename of the former parent and a rename
// of the restored folder (tried until the folder is out of the trash): the
// subtree comes back whole, under both new names, in every round.
TEST_F(FolderTreeTest, ARestoreRacingRenamesAboveAndInsideItsSubtreeKeepsEveryChange) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = std::to_string(round);
    auto p = Folder("P" + tag);
    auto a = Folder("A", &p);
    auto b = Folder("B", &a);
    auto c = Folder("C", &b);
    auto file = StoredFile(c, "deep.txt");
    ASSERT_TRUE(service_->DeleteFolder(ctx_, a.id, actor_));

    // A default Result<void> is a success, so parent_renamed changes only on failure. The folder
    // result needs an explicit error, so that an attempt that never ran is noticed.
    kernel::Result<void> restored, parent_renamed;
    kernel::Result<files::Folder> renamed = std::unexpected(kernel::Error("not tried"));
    // Each action writes a result of its own, so they share no variable that would need a lock.
    testenv::AtOnce({
        [&] { restored = service_->RestoreFolder(ctx_, a.id, Id(), false, actor_); },
        [&] {
          auto r = service_->MoveFolderNode(ctx_, p.id, {.name = "Q" + tag, .actor_id = actor_});
          if (!r) parent_renamed = std::unexpected(r.error());
        },
        [&] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          do {
            renamed = service_->MoveFolderNode(ctx_, a.id, {.name = "A2", .actor_id = actor_});
            // While A is in the trash its rename is refused as an invalid move, and that is the
            // one error worth another try. Success or a different error ends the loop, and the
            // assertions below report it. The deadline keeps a failed restore from holding the
            // test forever.
            if (renamed || !renamed.error().Is(files::ErrInvalidMove())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          } while (std::chrono::steady_clock::now() < until);
        },
    });
    ASSERT_TRUE(restored) << restored.error().Message();
    ASSERT_TRUE(parent_renamed) << parent_renamed.error().Message();
    ASSERT_TRUE(renamed) << renamed.error().Message();

    const auto q = Reload(p);
    EXPECT_EQ(q.path_cache, "/Q" + tag);
    EXPECT_EQ(Reload(a).name, "A2");
    ExpectPlacedUnder(q, {Reload(a), Reload(b), Reload(c)});
    // Both renames have to show up in the deepest folder: in round 0 "/P0/A/B/C" becomes
    // "/Q0/A2/B/C". If the restore wrote back paths it had read before a rename, the old name
    // would reappear here.
    EXPECT_EQ(Reload(c).path_cache, "/Q" + tag + "/A2/B/C");
    EXPECT_EQ(Reload(file).status, "ready");
    EXPECT_FALSE(Reload(file).deleted_at);
  }
}

// A restore that fails on its last row, a folder or a file deep in the
// subtree, leaves every row as the trash left it.
TEST_F(FolderTreeTest, ARestoreRefusedMidwayWritesNothing) {
  struct Case {
    const char* name;
    const char* table;  // the refused row's table
  };
  for (const Case& c : {Case{"deepest folder", "file_folders"}, Case{"file of the deepest folder", "file_files"}}) {
    SCOPED_TRACE(c.name);
    auto p = Folder(std::string("P ") + c.name);
    auto a = Folder("A", &p);
    auto b = Folder("B", &a);
    auto top_file = StoredFile(a, "top.txt");
    auto deep_file = StoredFile(b, "deep.txt");
    ASSERT_TRUE(service_->DeleteFolder(ctx_, a.id, actor_));
    // With the parent renamed, the restore has new paths to write as well as deletion marks to
    // clear, so a partial write would show in either.
    ASSERT_TRUE(service_->MoveFolderNode(ctx_, p.id, {.name = std::string("Q ") + c.name, .actor_id = actor_}));
    // Read after the rename, since moving a parent also rewrites the paths of trashed folders
    // below it.
    const auto a_before = Reload(a), b_before = Reload(b);
    const auto top_before = Reload(top_file);
    const Id refused = std::string_view(c.table) == "file_folders" ? b.id : deep_file.id;
    // The trigger raises an error when the chosen row is updated to a null deleted_at, which is
    // what a restore does to it. Other rows pass, so earlier writes of the same restore have to be
    // rolled back. The ids are stored as bytes, hence the text form without dashes goes through
    // UNHEX.
    Run(std::string("CREATE TRIGGER `restore_refused` BEFORE UPDATE ON `") + c.table +
        "` FOR EACH ROW BEGIN IF OLD.`id` = UNHEX(REPLACE('" + refused.ToString() +
        "', '-', '')) AND NEW.`deleted_at` IS NULL THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");

    EXPECT_FALSE(service_->RestoreFolder(ctx_, a.id, Id(), false, actor_));
    // Dropped before the checks, because the next case creates a trigger of the same name and the
    // final restore must get through.
    Run("DROP TRIGGER `restore_refused`");
    for (const auto& [before, now] : {std::pair{a_before, Reload(a)}, std::pair{b_before, Reload(b)}}) {
      SCOPED_TRACE(before.name);
      EXPECT_EQ(now.deleted_at, before.deleted_at);
      EXPECT_EQ(now.name_slot, before.name_slot);
      EXPECT_EQ(now.path_cache, before.path_cache);
      // An unchanged update time shows that the row was not written, or that the write was rolled
      // back, even if the other values happen to agree.
      EXPECT_EQ(now.updated_at, before.updated_at);
    }
    EXPECT_EQ(Reload(top_file).status, "trashed");
    EXPECT_EQ(Reload(top_file).updated_at, top_before.updated_at);
    EXPECT_EQ(Reload(deep_file).status, "trashed");

    // Without the refusal the same restore goes through.
    ASSERT_TRUE(service_->RestoreFolder(ctx_, a.id, Id(), false, actor_));
    ExpectPlacedUnder(Reload(p), {Reload(a), Reload(b)});
    EXPECT_EQ(Reload(deep_file).status, "ready");
  }
}

TEST_F(FolderTreeTest, AFolderFromTheHiddenRootComesBackAtTheTopLevel) {
  const auto root = Root();
  auto f = Folder("Loose");
  auto moved = service_->MoveFolderNode(ctx_, f.id, {.parent_id = root.id, .parent_provided = true, .actor_id = actor_});
  ASSERT_TRUE(moved);
  // Inside the hidden root the stored path does contain the root's name, so the restore has to
  // drop that segment and not just reuse the path.
  EXPECT_EQ(moved->path_cache, "/__system_root_files__/Loose");
  ASSERT_TRUE(service_->DeleteFolder(ctx_, f.id, actor_));
  ASSERT_TRUE(service_->RestoreFolder(ctx_, f.id, Id(), false, actor_));
  // The former parent is not used here: a folder trashed in the hidden root returns with no parent
  // at all.
  EXPECT_TRUE(Reload(f).parent_id.Empty());
  EXPECT_EQ(Reload(f).depth, 0);
  EXPECT_EQ(Reload(f).path_cache, "/Loose");
}

TEST(FolderPathPrefix, OnlyWholeSegmentsAreReplaced) {
  // "/Reports2" starts with the text "/Reports", but the next character is not a slash, so it is a
  // different folder. In "/Reports/2024" the prefix ends at a slash and only the rest, "/2024", is
  // kept.
  EXPECT_EQ(files::ReplaceFolderPathPrefix("/Reports2", "/Reports", "/X"), "/Reports2");
  EXPECT_EQ(files::ReplaceFolderPathPrefix("/Reports", "/Reports", "/X"), "/X");
  EXPECT_EQ(files::ReplaceFolderPathPrefix("/Reports/2024", "/Reports", "/X"), "/X/2024");
  // An empty prefix matches nothing; otherwise "/X" would be put in front of every path.
  EXPECT_EQ(files::ReplaceFolderPathPrefix("/Reports", "", "/X"), "/Reports");
  files::Folder root;
  // Surrounding spaces and case are ignored even in the normalized name, so a row stored loosely
  // is still recognised as the root.
  root.name_normalized = " __System_Root_Files__ ";
  EXPECT_TRUE(files::isSystemRootFolder(&root));
  // The name alone is not enough: a folder of that name below some parent is not the hidden root.
  root.parent_id = kernel::uuidv7::MustNew();
  EXPECT_FALSE(files::isSystemRootFolder(&root));
  EXPECT_FALSE(files::isSystemRootFolder(nullptr));
}

}  // namespace
