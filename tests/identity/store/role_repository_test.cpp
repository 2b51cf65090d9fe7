// The role repository and the user-role functions on MariaDB: permission
// checks that only live roles satisfy, idempotent assignment, the list
// filters, and the order in which a user's roles are written and read.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "identity/store/user_roles.hpp"
#include "kernel/appctx.hpp"
#include "identity/store_fixture.hpp"

namespace {

using identity::Id;
using storetest::IdentityStoreTest;
namespace db = core::db;

class RoleRepositoryTest : public IdentityStoreTest {
 protected:
  // Holds a null handle until SetUp() runs, since the member is constructed before the base
  // fixture has prepared its database. A subclass that uses it earlier would work without a
  // connection.
  identity::DBRoleRepository roles_{db::Handle(nullptr)};
  void SetUp() override {
    // The base must be set up first: Handle() on the next line is taken from what it prepares.
    IdentityStoreTest::SetUp();
    roles_ = identity::DBRoleRepository(Handle());
  }
};

// Contrasts two ways of reading a key. GetPermissionByKey trims and folds its argument, so "
// LAND.Read \t" finds land.read, while HasRolePermission takes the key as given and a leading
// blank makes it answer false. Callers of the check must pass a key that is already clean of
// blanks.
TEST_F(RoleRepositoryTest, PermissionKeysAreFoldedOnlyByTheLookup) {
  auto role = NewRole("pilot");
  auto land = NewPermission("land.read", "Land read");
  ASSERT_TRUE(roles_.AssignPermission(ctx_, role.id, land.id).has_value());

  auto found = roles_.GetPermissionByKey(ctx_, "  LAND.Read \t");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, land.id);

  // The check passes the key on untrimmed (letter case is the column
  // collation's business, as for every text compare).
  auto exact = roles_.HasRolePermission(ctx_, role.id, "land.read");
  auto blank = roles_.HasRolePermission(ctx_, role.id, " land.read");
  ASSERT_TRUE(exact.has_value() && blank.has_value());
  EXPECT_TRUE(*exact);
  EXPECT_FALSE(*blank);

  // A missing row is not an error. The outer result has a value and the optional inside it is
  // empty, so callers have to test both before they use the row.
  const Id unknown = kernel::uuidv7::MustNew();
  auto by_id = roles_.GetRoleByID(ctx_, unknown);
  auto by_name = roles_.GetRoleByName(ctx_, " pilot");
  auto perm_by_id = roles_.GetPermissionByID(ctx_, unknown);
  auto perm_by_key = roles_.GetPermissionByKey(ctx_, "land.write");
  ASSERT_TRUE(by_id.has_value() && by_name.has_value() && perm_by_id.has_value() && perm_by_key.has_value());
  EXPECT_FALSE(by_id->has_value());
  EXPECT_FALSE(by_name->has_value()) << "role names are not trimmed";
  EXPECT_FALSE(perm_by_id->has_value());
  EXPECT_FALSE(perm_by_key->has_value());
}

TEST_F(RoleRepositoryTest, AssigningTwiceAnswersTheStoredLink) {
  auto role = NewRole("staff");
  auto perm = NewPermission("base.read");
  auto first = roles_.AssignPermission(ctx_, role.id, perm.id);
  auto second = roles_.AssignPermission(ctx_, role.id, perm.id);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The second call must answer the id of the stored row. An id generated for the refused insert
  // would name a link that does not exist.
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(second->role_id, role.id);

  auto other = NewPermission("base.write");
  std::atomic<int> ok{0};
  // Sized before the threads start, so that each thread writes its own element and the vector
  // never reallocates; this is why no lock is needed. The loop counter is captured by value for
  // the same purpose, as it changes while the threads run.
  std::vector<Id> ids(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = roles_.AssignPermission(ctx_, role.id, other.id);
      if (r) {
        ids[i] = r->id;
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Checked along with the ids: if all the calls had failed, the eight untouched ids would be
  // equal as well.
  EXPECT_EQ(ok.load(), 8);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // One link for base.read and one for base.write: the eight racing calls left a single row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM role_permissions WHERE role_id = ?", {role.id}), 2);

  // Removing a link or a role that is not there succeeds, so both calls can be repeated.
  EXPECT_TRUE(roles_.RemovePermission(ctx_, role.id, kernel::uuidv7::MustNew()).has_value());
  EXPECT_TRUE(roles_.DeleteRole(ctx_, kernel::uuidv7::MustNew()).has_value());
}

TEST_F(RoleRepositoryTest, ADeletedRoleGrantsNothingThoughItsLinksStay) {
  auto role = NewRole("doctor");
  auto a = NewPermission("hems.read", "Alpha");
  auto b = NewPermission("flight.read", "Bravo");
  // Bravo is assigned first, and its key flight.read also sorts before hems.read. Alpha in front
  // can therefore come from the order by name, not from the order of assignment or of the keys.
  ASSERT_TRUE(roles_.AssignPermission(ctx_, role.id, b.id).has_value());
  ASSERT_TRUE(roles_.AssignPermission(ctx_, role.id, a.id).has_value());
  auto listed = roles_.ListPermissionsByRoleID(ctx_, role.id);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "Alpha") << "by name";

  // Deletes the role by plain SQL, past DeleteRole, so that its two links stay behind. The
  // permission check and the list must then look for the role itself; reading role_permissions
  // alone would still grant hems.read.
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM roles WHERE id = ?", {role.id}).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM role_permissions WHERE role_id = ?", {role.id}), 2);
  auto holds = roles_.HasRolePermission(ctx_, role.id, "hems.read");
  ASSERT_TRUE(holds.has_value());
  EXPECT_FALSE(*holds);
  auto none = roles_.ListPermissionsByRoleID(ctx_, role.id);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto fresh = NewRole("empty");
  auto empty = roles_.ListPermissionsByRoleID(ctx_, fresh.id);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(RoleRepositoryTest, ListsFilterInAnyCaseCountAllMatchesAndPage) {
  for (const char* name : {"Pilot", "Co-Pilot", "pilot_trainee", "Doctor"}) NewRole(name);
  // Distinct creation times, oldest first in the order above.
  Sql("UPDATE roles SET created_at = CASE name WHEN 'Pilot' THEN '2026-01-01' WHEN 'Co-Pilot' THEN '2026-01-02' "
      "WHEN 'pilot_trainee' THEN '2026-01-03' ELSE '2026-01-04' END");

  struct Case {
    const char* what;
    const char* filter;
    const char* sort;
    std::int64_t limit, offset;
    std::vector<std::string> want;
    std::int64_t total;
  };
  // The total counts all matches before paging: limit 1 with offset 1 takes Co-Pilot from
  // pilot_trainee, Co-Pilot, Pilot and still reports 3. A limit of 0 or below reads everything.
  // LIKE wildcards in the filter stay active: "t_a" matches the "tra" in pilot_trainee, which does
  // not contain the literal text "t_a". An empty sort gives newest first, which is why the
  // creation times are set apart above.
  const Case cases[] = {
      {"capitals, newest first, all", "PILOT", "", 0, 0, {"pilot_trainee", "Co-Pilot", "Pilot"}, 3},
      {"limit 0 ignores the offset", "PILOT", "", 0, 2, {"pilot_trainee", "Co-Pilot", "Pilot"}, 3},
      {"a page", "PILOT", "", 1, 1, {"Co-Pilot"}, 3},
      {"negative limit reads all", "", "", -1, 0, {"Doctor", "pilot_trainee", "Co-Pilot", "Pilot"}, 4},
      {"caller's sort clause", "pilot", "name ASC", 0, 0, {"Co-Pilot", "Pilot", "pilot_trainee"}, 3},
      {"underscore is a wildcard", "t_a", "", 0, 0, {"pilot_trainee"}, 1},
      {"percent is a wildcard", "p%t", "name ASC", 0, 0, {"Co-Pilot", "Pilot", "pilot_trainee"}, 3},
      {"not trimmed", " pilot", "", 0, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = roles_.ListRoles(ctx_, c.filter, c.sort, c.limit, c.offset);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(Names(page->items), c.want);
    EXPECT_EQ(page->total, c.total);
  }

  NewPermission("fleet.read", "Fleet Viewer");
  NewPermission("viewer.fleet", "Other");
  NewPermission("roster.read", "Roster");
  // The sort clause reaches the SQL as written, so the column needs its backticks: KEY is a
  // reserved word. The first permission matches FLEET in both name and key and must still be
  // counted once; the second matches by its key alone.
  auto perms = roles_.ListPermissions(ctx_, "FLEET", "`key` ASC", 0, 0);
  ASSERT_TRUE(perms.has_value());
  ASSERT_EQ(perms->items.size(), 2u) << "a name and a key match, each once";
  EXPECT_EQ(perms->items[0].key, "fleet.read");
  EXPECT_EQ(perms->items[1].key, "viewer.fleet");
  EXPECT_EQ(perms->total, 2);
  auto limited = roles_.ListPermissions(ctx_, "FLEET", "`key` ASC", 1, 0);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->items.size(), 1u);
  EXPECT_EQ(limited->total, 2);
}

TEST_F(RoleRepositoryTest, UpdatesStoreEveryColumnAndStampTheActingUser) {
  const Id actor = kernel::uuidv7::MustNew();
  const auto acting = kernel::appctx::WithUserID(ctx_, actor);
  identity::Role role;
  role.name = "technician";
  ASSERT_TRUE(roles_.CreateRole(acting, role).has_value());
  // CreateRole writes the acting user back into the object it was given, so the caller need not
  // read the row again.
  EXPECT_EQ(role.created_by, actor);

  role.description = "Keeps the fleet flying";
  role.code = std::nullopt;
  const Id editor = kernel::uuidv7::MustNew();
  ASSERT_TRUE(roles_.UpdateRole(kernel::appctx::WithUserID(ctx_, editor), role).has_value());
  auto stored = roles_.GetRoleByID(ctx_, role.id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->description, "Keeps the fleet flying");
  EXPECT_FALSE((*stored)->code.has_value());
  EXPECT_EQ((*stored)->created_by, actor);
  EXPECT_EQ((*stored)->updated_by, editor);

  // The update writes all the ordinary columns, so the description left unset here is cleared in
  // the table, yet the creator and the creation time survive although this object does not carry
  // them. A caller that wants to keep a description has to load the role first.
  identity::Role bare;  // as a handler might build it: no audit fields
  bare.id = role.id;
  bare.name = "technician";
  ASSERT_TRUE(roles_.UpdateRole(ctx_, bare).has_value());
  auto kept = roles_.GetRoleByID(ctx_, role.id);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->created_by, actor);
  EXPECT_EQ((*kept)->created_at, (*stored)->created_at);
  EXPECT_FALSE((*kept)->description.has_value());

  // An update with an id that is not stored inserts the row, so success does not prove that the
  // role existed before.
  identity::Role unseen;
  unseen.id = kernel::uuidv7::MustNew();
  unseen.name = "new by update";
  ASSERT_TRUE(roles_.UpdateRole(ctx_, unseen).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM roles WHERE id = ?", {unseen.id}), 1);

  // Keeps the id of the row inserted just above and takes the name of the first role, so the two
  // unique values point at different rows.
  identity::Role clash = unseen;
  clash.name = "technician";
  auto refused = roles_.UpdateRole(ctx_, clash);
  ASSERT_FALSE(refused.has_value()) << "a duplicate name is the database's error, never another row's update";
  auto other = roles_.GetRoleByID(ctx_, role.id);
  ASSERT_TRUE(other.has_value() && other->has_value());
  EXPECT_EQ((*other)->name, "technician");

  auto perm = NewPermission("duty_roster.update");
  perm.requires_pin = true;
  ASSERT_TRUE(roles_.UpdatePermission(ctx_, perm).has_value());
  auto read_back = roles_.GetPermissionByKey(ctx_, "duty_roster.update");
  ASSERT_TRUE(read_back.has_value() && read_back->has_value());
  EXPECT_TRUE((*read_back)->requires_pin);
}

// ---- user roles ----

TEST(NormalizeAssignedRoleIDs, PrimaryFirstThenTheListWithoutRepeatsOrEmptyIds) {
  const Id a = kernel::uuidv7::MustNew(), b = kernel::uuidv7::MustNew(), c = kernel::uuidv7::MustNew();
  struct Case {
    const char* what;
    Id primary;
    std::vector<Id> list;
    std::vector<Id> want;
  };
  // In the first case the primary A leads, B is added, the A and the second B in the list are
  // skipped as repeats, and C follows, giving A, B, C. An empty primary takes no place, so the
  // list then starts with its own first entry.
  const Case cases[] = {
      {"primary A, list B A B C", a, {b, a, b, c}, {a, b, c}},
      {"no primary", Id(), {b}, {b}},
      {"nothing", Id(), {}, {}},
      {"empty ids in the list", a, {Id(), c, Id()}, {a, c}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(identity::NormalizeAssignedRoleIDs(k.primary, k.list), k.want);
  }
}

class UserRolesTest : public IdentityStoreTest {
 protected:
  // Reads the links straight from the table, without the functions under test. Rows written within
  // the same millisecond have equal creation times, so the id settles their order.
  std::vector<Id> Stored(const Id& user) {
    std::vector<Id> out;
    auto rows = pool_->Query(ctx_, "SELECT role_id FROM user_roles WHERE user_id = ? ORDER BY created_at, id", {user});
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Get<Id>(0));
    }
    return out;
  }
  // ReplaceUserRolesTx expects to run inside a transaction and gets the connection belonging to it
  // through in.Get(tx). Passing the outer pool instead would put its statements outside the
  // transaction.
  kernel::Result<void> Replace(const Id& user, const Id& primary, std::vector<Id> list) {
    return Handle().Transact(ctx_, [&](const kernel::Context& tx, const db::Handle& in) {
      return identity::ReplaceUserRolesTx(tx, in.Get(tx), user, primary, list);
    });
  }
};

TEST_F(UserRolesTest, ReplacingWritesTheNormalisedListAndNothingElse) {
  auto a = NewRole("A"), b = NewRole("B"), c = NewRole("C");
  const Id user = kernel::uuidv7::MustNew();
  const Id actor = kernel::uuidv7::MustNew();
  ASSERT_TRUE(Handle()
                  .Transact(kernel::appctx::WithUserID(ctx_, actor),
                            [&](const kernel::Context& tx, const db::Handle& in) {
                              return identity::ReplaceUserRolesTx(tx, in.Get(tx), user, a.id, {b.id, a.id, b.id, c.id});
                            })
                  .has_value());
  // Primary A with the list B, A, B, C is normalised to A, B, C, hence three rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE user_id = ?", {user}), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE created_by = ? AND updated_by = ?", {actor, actor}), 3);

  // A replacement drops the links that are not in the new list: B alone remains of the three, and
  // an empty list without a primary leaves the user with none.
  ASSERT_TRUE(Replace(user, Id(), {b.id}).has_value());
  EXPECT_EQ(Stored(user), std::vector<Id>{b.id});
  ASSERT_TRUE(Replace(user, Id(), {}).has_value());
  EXPECT_TRUE(Stored(user).empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE created_by IS NULL"), 0);

  ASSERT_TRUE(Replace(user, a.id, {}).has_value());
  // Without a user nothing is written, not even for the primary and the list that are given, so
  // the table still has the single row from the call before.
  ASSERT_TRUE(Replace(Id(), b.id, {c.id}).has_value()) << "an empty user id is no error";
  EXPECT_EQ(Stored(user), std::vector<Id>{a.id});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles"), 1);
}

TEST_F(UserRolesTest, AttachShowsThePrimaryFirstAndTheOthersByName) {
  auto zulu = NewRole("zulu"), alpha = NewRole("alpha"), mike = NewRole("mike"), lone = NewRole("lone");
  auto full = NewUser("full@x.test", mike.id, {zulu.id, alpha.id});
  auto single = NewUser("single@x.test", alpha.id);
  // A lone user_roles row that is not the primary is shown alone.
  auto stray = NewUser("stray@x.test", zulu.id);
  // Changes the links alone; the user's own role_id still names zulu. The stored links win over
  // that primary, so lone is shown by itself.
  ASSERT_TRUE(Replace(stray.id, Id(), {lone.id}).has_value());
  // No user_roles rows at all: the stored primary alone.
  auto bare = NewUser("bare@x.test", lone.id);
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM user_roles WHERE user_id = ?", {bare.id}).has_value());

  // The same user appears twice, as two separate objects that must both be filled. The pointers
  // below refer to elements of this vector, so it must not grow once they are taken.
  std::vector<identity::User> users{full, single, stray, bare, full};
  std::vector<identity::User*> list;
  for (auto& u : users) list.push_back(&u);
  // A null entry in the list has to be skipped, not followed.
  list.push_back(nullptr);
  ASSERT_TRUE(identity::AttachAuthUserRoles(ctx_, *pool_, list).has_value());
  // Mike comes first as the primary, then alpha and zulu by name, although the user was created
  // with zulu before alpha.
  EXPECT_EQ(Names(users[0].roles), (std::vector<std::string>{"mike", "alpha", "zulu"}));
  EXPECT_EQ(users[0].role_ids, (std::vector<Id>{mike.id, alpha.id, zulu.id}));
  EXPECT_EQ(Names(users[1].roles), std::vector<std::string>{"alpha"});
  EXPECT_EQ(Names(users[2].roles), std::vector<std::string>{"lone"});
  EXPECT_EQ(Names(users[3].roles), std::vector<std::string>{"lone"});
  EXPECT_EQ(users[4].role_ids, users[0].role_ids) << "a repeated user gets the same roles";

  Sql("DELETE FROM roles WHERE name IN ('lone', 'zulu')");
  // Clears the roles but leaves role_ids from the first call, so the empty role_ids expected below
  // can come only from the second call overwriting them.
  for (auto& u : users) u.roles.clear();
  ASSERT_TRUE(identity::AttachAuthUserRoles(ctx_, *pool_, list).has_value());
  EXPECT_EQ(Names(users[0].roles), (std::vector<std::string>{"mike", "alpha"})) << "vanished roles are dropped";
  EXPECT_TRUE(users[3].roles.empty()) << "a deleted primary is not shown";
  EXPECT_TRUE(users[3].role_ids.empty());

  int statements = 0;
  pool_->SetStatementObserver([&](std::string_view) { ++statements; });
  ASSERT_TRUE(identity::AttachAuthUserRoles(ctx_, *pool_, {}).has_value());
  // An empty list returns before any statement is sent.
  EXPECT_EQ(statements, 0);
  ASSERT_TRUE(identity::AttachAuthUserRoles(ctx_, *pool_, list).has_value());
  // The number of statements does not grow with the list: five users and a null entry take the
  // same two that a single user would.
  EXPECT_EQ(statements, 2) << "one statement for the links, one for the primaries";
}

}  // namespace
