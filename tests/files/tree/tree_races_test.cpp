// Writes of the folder tree racing each other on MariaDB, each round a fresh
// race: every round ends as one of the orders in which the two writes could
// have run one after the other, and none ends in a deadlock or a lock wait
// the server broke off.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "files/errors.hpp"
#include "files/service_fixture.hpp"
#include "kernel/database_error.hpp"
#include "support/at_once.hpp"

namespace {

using files::Id;

constexpr int kRaceRounds = 8;

// Whether the server ended the transaction to break a deadlock (1213) or a
// lock wait (1205).
bool BrokenOffByServer(const kernel::Error& err) {
  const auto number = kernel::DatabaseErrorNumber(err);
  return number == 1213 || number == 1205;
}

template <class T>
std::string RaceOutcome(const kernel::Result<T>& r) {
  return r ? "done" : r.error().Message();
}

// The refusals a move gets from a target that is in the trash or gone.
bool RefusedAsTarget(const kernel::Error& err) {
  return err.Is(files::ErrFolderNotFound()) || err.Is(files::ErrInvalidMove());
}

class TreeRaceTest : public filestest::ServiceTest {
 protected:
  bool Exists(const files::Folder& f) { return Count("SELECT COUNT(*) FROM file_folders WHERE id = ?", {f.id}) == 1; }
  bool Exists(const files::File& f) { return Count("SELECT COUNT(*) FROM file_files WHERE id = ?", {f.id}) == 1; }

  kernel::Result<files::Folder> MoveInto(const files::Folder& f, const files::Folder& target) {
    return service_->MoveFolderNode(ctx_, f.id, {.parent_id = target.id, .parent_provided = true, .actor_id = actor_});
  }
};

// A move of an outside folder into a folder two levels down a subtree, at the
// same moment as the subtree's delete, restore or purge.
TEST_F(TreeRaceTest, AMoveIntoASubtreeRacingItsTrashCycle) {
  struct Case {
    const char* what;
    bool trashed_before;  // the subtree is in the trash when the race starts
    std::function<kernel::Result<void>(const Id&)> write;
  };
  const Case cases[] = {
      {"delete", false, [&](const Id& id) { return service_->DeleteFolder(ctx_, id, actor_); }},
      {"restore", true, [&](const Id& id) { return service_->RestoreFolder(ctx_, id, Id(), false, actor_); }},
      {"purge", true, [&](const Id& id) { return service_->PurgeFolderNode(ctx_, id); }},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < kRaceRounds; ++round) {
      SCOPED_TRACE(std::string(c.what) + " round " + std::to_string(round));
      const std::string tag = std::string(c.what) + std::to_string(round);
      auto r = Folder("R" + tag);
      auto a = Folder("A", &r);
      auto t = Folder("T", &a);
      auto side = Folder("S", &r);
      Folder("S1", &side);
      StoredFile(t, "t.txt");
      auto f = Folder("F" + tag);
      Folder("F1", &f);
      if (c.trashed_before) {
        ASSERT_TRUE(service_->DeleteFolder(ctx_, r.id, actor_));
      }

      kernel::Result<files::Folder> moved = std::unexpected(kernel::Error("not run"));
      kernel::Result<void> written = std::unexpected(kernel::Error("not run"));
      testenv::AtOnce({[&] { moved = MoveInto(f, t); }, [&] { written = c.write(r.id); }});

      EXPECT_FALSE(!moved && BrokenOffByServer(moved.error())) << RaceOutcome(moved);
      EXPECT_FALSE(!written && BrokenOffByServer(written.error())) << RaceOutcome(written);
      // Whichever ran first, the subtree's write succeeds.
      EXPECT_TRUE(written) << RaceOutcome(written);
      if (!written) continue;
      if (!moved) {
        EXPECT_TRUE(RefusedAsTarget(moved.error())) << RaceOutcome(moved);
      }
      const std::string what = c.what;
      if (what == "purge") {
        EXPECT_FALSE(moved) << "a move into the trash went through";
        EXPECT_FALSE(Exists(t));
      }
      const auto now = Reload(f);
      if (moved) {
        // The move came first (delete) or second (restore).
        EXPECT_EQ(now.parent_id, t.id);
        EXPECT_EQ(now.path_cache, "/R" + tag + "/A/T/F" + tag);
        EXPECT_EQ(now.deleted_at.has_value(), what == "delete") << "the folder moved in is trashed with the subtree";
      } else {
        EXPECT_TRUE(now.parent_id.Empty());
        EXPECT_FALSE(now.deleted_at);
      }
      if (what != "purge") {
        EXPECT_EQ(Reload(t).deleted_at.has_value(), what == "delete");
      }
    }
  }
}

// A into B's child while B goes into A's child: one move wins, the other is
// refused as a move into the folder's own subtree.
TEST_F(TreeRaceTest, CrossedMovesIntoEachOthersChild) {
  for (int round = 0; round < kRaceRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = std::to_string(round);
    auto a = Folder("A" + tag);
    auto a1 = Folder("A1", &a);
    auto b = Folder("B" + tag);
    auto b1 = Folder("B1", &b);
    kernel::Result<files::Folder> ab = std::unexpected(kernel::Error("not run"));
    kernel::Result<files::Folder> ba = std::unexpected(kernel::Error("not run"));
    testenv::AtOnce({[&] { ab = MoveInto(a, b1); }, [&] { ba = MoveInto(b, a1); }});

    ASSERT_NE(ab.has_value(), ba.has_value()) << RaceOutcome(ab) << " / " << RaceOutcome(ba);
    const auto& lost = ab ? ba : ab;
    EXPECT_TRUE(lost.error().Is(files::ErrInvalidMove())) << lost.error().Message();
    const auto& [winner, target, loser] = ab ? std::tuple{a, b1, b} : std::tuple{b, a1, a};
    EXPECT_EQ(Reload(winner).parent_id, target.id);
    EXPECT_TRUE(Reload(loser).parent_id.Empty());
  }
}

// The replace of a picture at the same moment as the delete of a folder two
// levels above it, and as the purge of that folder when the picture finished
// processing after the folder went to the trash.
TEST_F(TreeRaceTest, APictureReplaceRacingAnAncestorsDeleteAndPurge) {
  for (const bool purge : {false, true}) {
    for (int round = 0; round < kRaceRounds; ++round) {
      SCOPED_TRACE(std::string(purge ? "purge" : "delete") + " round " + std::to_string(round));
      auto r = Folder(std::string(purge ? "P" : "D") + std::to_string(round));
      auto u = Folder("users", &r);
      auto pictures = Folder("user", &u);
      auto picture = StoredFile(pictures, "old.png", purge ? "processing" : "ready");
      if (purge) {
        ASSERT_TRUE(service_->DeleteFolder(ctx_, r.id, actor_));
        ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE file_files SET status = 'ready' WHERE id = ?", {picture.id}));
        picture.status = "ready";
      }

      kernel::Result<void> replaced = std::unexpected(kernel::Error("not run"));
      kernel::Result<void> written = std::unexpected(kernel::Error("not run"));
      testenv::AtOnce({[&] { replaced = service_->RemoveEarlierPicture(ctx_, picture, actor_); },
                       [&] {
                         written =
                             purge ? service_->PurgeFolderNode(ctx_, r.id) : service_->DeleteFolder(ctx_, r.id, actor_);
                       }});

      EXPECT_FALSE(!replaced && BrokenOffByServer(replaced.error())) << RaceOutcome(replaced);
      EXPECT_FALSE(!written && BrokenOffByServer(written.error())) << RaceOutcome(written);
      EXPECT_TRUE(written) << RaceOutcome(written);
      if (!written) continue;
      if (!replaced) {
        EXPECT_TRUE(replaced.error().Is(files::ErrFileNotFound())) << RaceOutcome(replaced);
      }
      if (purge || replaced) {
        EXPECT_FALSE(Exists(picture));
      } else {
        // The delete came first and took the picture into the trash.
        EXPECT_EQ(Reload(picture).status, "trashed");
      }
      EXPECT_EQ(Exists(pictures), !purge);
    }
  }
}

// A folder made inside an empty folder of a subtree while the subtree goes to
// the trash. The empty folder Y sits between X and Z in id order, one level
// further down than X's child, so the delete's locking read of X's children
// covers the index gap the new child's row goes into.
TEST_F(TreeRaceTest, ACreateInsideASubtreeRacingItsDelete) {
  for (int round = 0; round < kRaceRounds; ++round) {
    SCOPED_TRACE(round);
    auto r = Folder("R" + std::to_string(round));
    auto x = Folder("X", &r);
    auto y = Folder("Y", &r);
    auto z = Folder("Z", &r);
    Folder("X1", &x);
    ASSERT_TRUE(MoveInto(y, z));

    kernel::Result<files::Folder> created = std::unexpected(kernel::Error("not run"));
    kernel::Result<void> deleted = std::unexpected(kernel::Error("not run"));
    testenv::AtOnce(
        {[&] { created = service_->CreateFolderNode(ctx_, {.name = "N", .parent_id = y.id, .actor_id = actor_}); },
         [&] { deleted = service_->DeleteFolder(ctx_, r.id, actor_); }});

    EXPECT_FALSE(!created && BrokenOffByServer(created.error())) << RaceOutcome(created);
    EXPECT_FALSE(!deleted && BrokenOffByServer(deleted.error())) << RaceOutcome(deleted);
    EXPECT_TRUE(deleted) << RaceOutcome(deleted);
    if (!deleted) continue;
    if (created) {
      // The create came first: its folder went to the trash with the rest.
      EXPECT_TRUE(Reload(*created).deleted_at);
    } else {
      EXPECT_TRUE(created.error().Is(files::ErrFolderNotFound())) << RaceOutcome(created);
    }
  }
}

}  // namespace
