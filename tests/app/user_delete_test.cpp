// Deleting a user, by the user route and by the contact route, as the
// application wires them: the rows that are the user's own in tables without
// a foreign key (credentials, device sessions, links, profile pictures, file
// status pushes) go with the user, and a takeover naming the user as crew
// refuses the delete until the crew row is gone, also when the two race.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/registry.hpp"
#include "app/wiring.hpp"
#include "kernel/translate.hpp"
#include "kernel/uuid.hpp"
#include "roster/takeover_service.hpp"
#include "support/at_once.hpp"
#include "support/database_fixture.hpp"
#include "support/signed_in.hpp"

namespace {

namespace db = core::db;
using kernel::Id;
using namespace std::chrono_literals;

constexpr const char* kOwnTables[] = {
    "user_roles",
    "user_identities",
    "user_microsoft_oauth_tokens",
    "password_reset_tokens",
    "security_pin_reset_tokens",
    "user_email_login_otps",
    "user_totp",
    "user_webauthn_credentials",
    "file_status_realtime_events",
};

class UserDeleteTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto migrated = app::BootstrapData(ctx_, *pool_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
    auto repos = app::initializeRepositories(pool_);
    ASSERT_TRUE(repos.has_value()) << repos.error().Message();
    repos_ = std::move(*repos);
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
  }

  // A row of table with the given values and a made-up value for every
  // other column that needs one, so that the cases follow the schema.
  void Row(const std::string& table, std::map<std::string, db::Param> given) {
    auto columns = pool_->Query(ctx_,
                                "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                                "DATABASE() AND TABLE_NAME = ? AND IS_NULLABLE = 'NO' AND COLUMN_DEFAULT IS NULL AND "
                                "EXTRA NOT LIKE '%GENERATED%'",
                                {table});
    ASSERT_TRUE(columns.has_value()) << columns.error().Message();
    for (const auto& c : *columns) {
      const auto name = c.Get<std::string>(0);
      const auto type = c.Get<std::string>(1);
      if (given.contains(name)) continue;
      if (type.find("binary") != std::string::npos || type.find("blob") != std::string::npos) {
        given[name] = kernel::uuidv7::MustNew();
      } else if (type.find("char") != std::string::npos || type.find("text") != std::string::npos) {
        given[name] = kernel::uuidv7::MustNew().ToString().substr(24);  // the random end
      } else if (type == "datetime" || type == "timestamp") {
        given[name] = db::NowUTC();
      } else {
        given[name] = 0;
      }
    }
    std::vector<std::string> names;
    db::Params values;
    for (auto& [name, value] : given) {
      names.push_back(name);
      values.push_back(std::move(value));
    }
    auto inserted = db::Insert(ctx_, *pool_, table, names, {values}, {.timestamps = false});
    ASSERT_TRUE(inserted.has_value()) << table << ": " << inserted.error().Message();
  }

  Id Takeover() {
    const Id id = kernel::uuidv7::MustNew();
    Row("takeover_acs", {{"id", id}});
    return id;
  }
  Id Crew(const Id& takeover, const Id& user) {
    const Id id = kernel::uuidv7::MustNew();
    Row("takeover_roster_crews", {{"id", id},
                                  {"takeover_id", takeover},
                                  {"user_id", user},
                                  {"role_code", std::string("pilot")},
                                  {"crew_type", std::string("main")}});
    return id;
  }

  // A profile picture of the user: a file attached to the user and named by
  // the users row.
  void Picture(const Id& user) {
    const Id folder = kernel::uuidv7::MustNew(), file = kernel::uuidv7::MustNew(),
             attachment = kernel::uuidv7::MustNew();
    Row("file_folders", {{"id", folder}});
    Row("file_files", {{"id", file}, {"folder_id", folder}, {"status", std::string("ready")}});
    Row("attachments", {{"id", attachment},
                        {"file_id", file},
                        {"ref_type", std::string("user_profile")},
                        {"ref_id", user.ToString()}});
    auto named = pool_->Exec(ctx_, "UPDATE users SET profile_attachment_id = ? WHERE id = ?", {attachment, user});
    ASSERT_TRUE(named.has_value()) << named.error().Message();
  }

  // The two delete routes' stores.
  std::vector<std::pair<const char*, std::function<kernel::Result<void>(const Id&)>>> Deletes() {
    return {{"user delete", [this](const Id& id) { return repos_.User->Delete(ctx_, id); }},
            {"contact delete", [this](const Id& id) { return repos_.Contact->DeleteContact(ctx_, id); }}};
  }

  app::Repositories repos_;
  std::unique_ptr<testauth::Accounts> accounts_;
};

TEST_F(UserDeleteTest, TheUsersOwnRowsGoWithTheUser) {
  int n = 0;
  for (const auto& [route, remove] : Deletes()) {
    SCOPED_TRACE(route);
    const auto gone_user = accounts_->User("gone" + std::to_string(n) + "@x.test");
    const auto kept_user = accounts_->User("kept" + std::to_string(n++) + "@x.test");
    const Id gone = gone_user.id, kept = kept_user.id;
    // Two device sessions and an invitation link of the user being deleted,
    // one session of the other one.
    const std::int64_t entries_before = Count("SELECT COUNT(*) FROM auth_runtime_tokens");
    accounts_->SignIn(gone_user);
    accounts_->SignIn(gone_user, "Mozilla/5.0 (iPhone)");
    const identity::TokenValue id_value(gone.Data().begin(), gone.Data().end());
    ASSERT_TRUE(accounts_->Tokens()->Set(ctx_, "auth:invite:" + std::string(64, 'a' + n), id_value, 1h).has_value());
    const std::int64_t gone_entries = Count("SELECT COUNT(*) FROM auth_runtime_tokens") - entries_before;
    ASSERT_GE(gone_entries, 5);  // per session its record and refresh entry, the list, the link
    accounts_->SignIn(kept_user);
    const std::int64_t entries_with_kept = Count("SELECT COUNT(*) FROM auth_runtime_tokens");
    for (const char* table : kOwnTables) {
      for (const Id& user : {gone, kept}) {
        if (Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = ?", {user}) == 0) {
          Row(table, {{"user_id", user}});
        }
      }
    }
    for (const Id& user : {gone, kept}) Picture(user);
    auto done = remove(gone);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ?", {gone}), 0);
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM attachments WHERE ref_type = 'user_profile' AND ref_id = ?", {gone.ToString()}), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users u JOIN attachments a ON a.id = u.profile_attachment_id WHERE "
                    "u.id = ? AND a.ref_type = 'user_profile' AND a.ref_id = ?",
                    {kept, kept.ToString()}),
              1);
    for (const char* table : kOwnTables) {
      EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = ?", {gone}), 0) << table;
      EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = ?", {kept}), 1) << table;
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens"), entries_with_kept - gone_entries);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key LIKE ? OR value = ?",
                    {"%" + gone.ToString() + "%", db::Blob(id_value.begin(), id_value.end())}),
              0);
  }
}

// A live takeover's crew row names a record's person: the delete is refused
// as the bases' contact roles refuse it, and deletes nothing. Rows no read
// shows any more (a removed crew row, a deleted takeover's) only lose the
// user's id, and the user goes.
TEST_F(UserDeleteTest, ALiveTakeoverCrewRowRefusesTheDelete) {
  int n = 0;
  for (const auto& [route, remove] : Deletes()) {
    SCOPED_TRACE(route);
    const Id user = accounts_->User("crew" + std::to_string(n++) + "@x.test").id;
    Row("user_totp", {{"user_id", user}});
    const Id takeover = Takeover();
    const Id live = Crew(takeover, user);
    const Id deleted_takeover = Takeover();
    const Id of_deleted_takeover = Crew(deleted_takeover, user);
    ASSERT_TRUE(
        pool_->Exec(ctx_, "UPDATE takeover_acs SET deleted_at = NOW(3) WHERE id = ?", {deleted_takeover}).has_value());

    auto refused = remove(user);
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(kernel::apperrors::AsDeleteConflict(refused.error()), nullptr) << refused.error().Message();
    EXPECT_EQ(refused.error().Message(),
              "cannot delete this data because it is currently used by takeover roster crews. please remove the "
              "relation first");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ?", {user}), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_totp WHERE user_id = ?", {user}), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM takeover_roster_crews WHERE user_id = ?", {user}), 2);

    ASSERT_EQ(Count("SELECT COUNT(*) FROM takeover_roster_crews WHERE id = ?", {live}), 1);
    auto removed = pool_->Exec(ctx_, "UPDATE takeover_roster_crews SET deleted_at = NOW(3) WHERE id = ?", {live});
    ASSERT_TRUE(removed.has_value()) << removed.error().Message();
    auto done = remove(user);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ?", {user}), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM takeover_roster_crews WHERE user_id = ?", {user}), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM takeover_roster_crews WHERE id IN (?, ?) AND user_id IS NULL",
                    {live, of_deleted_takeover}),
              2);
  }
}

// A takeover write that puts a user in its crew races the user's delete, by
// both delete routes and both takeover writes, two rounds each: exactly one
// of the two wins. Either the delete is refused as above and the crew row
// stays, or the user is gone, the takeover is refused and writes nothing,
// and no live crew row names the user.
TEST_F(UserDeleteTest, ATakeoverNamingTheUserAndItsDeleteNeverBothWin) {
  roster::TakeoverService takeovers(pool_);
  const Id actor = accounts_->User("actor@x.test").id;
  auto input = [&](const Id& crew) {
    roster::TakeoverCreateInput in;
    in.DutyDate = std::chrono::sys_days(std::chrono::year(2026) / 4 / 15);
    in.HasDutyDate = true;
    if (!crew.Empty()) in.RosterDetail.pilot.push_back({{.id = crew.ToString()}});
    in.HasRosterDetail = true;
    in.ActorUserID = actor;
    return in;
  };
  const auto deletes = Deletes();
  int deleted = 0, refused = 0;
  for (int round = 0; round < 8; ++round) {
    const auto& [route, remove] = deletes[round % 2];
    const bool replace = round % 4 >= 2;
    SCOPED_TRACE(std::string(route) + (replace ? " against a replace" : " against a create") + ", round " +
                 std::to_string(round));
    const Id user = accounts_->User("racer" + std::to_string(round) + "@x.test").id;
    Id flight;
    if (replace) {
      auto made = takeovers.Create(ctx_, input({}));
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      flight = made->FlightID;
    }
    const std::int64_t takeovers_before = Count("SELECT COUNT(*) FROM takeover_acs");
    kernel::Result<void> gone = kernel::Fail("not run");
    kernel::Result<roster::TakeoverCreateResult> written = kernel::Fail("not run");
    // The delete starts a little later from round to round, so that it meets
    // the takeover at different steps, before and after its crew rows.
    const auto lag = std::chrono::milliseconds(4 * (round / 2));
    testenv::AtOnce({[&] {
                       std::this_thread::sleep_for(lag);
                       gone = remove(user);
                     },
                     [&] {
                       written =
                           replace ? takeovers.Replace(ctx_, flight, input(user)) : takeovers.Create(ctx_, input(user));
                     }});
    const std::int64_t live_crews = Count(
        "SELECT COUNT(*) FROM takeover_roster_crews c JOIN takeover_acs t ON t.id = c.takeover_id "
        "WHERE c.user_id = ? AND c.deleted_at IS NULL AND t.deleted_at IS NULL",
        {user});
    if (gone.has_value()) {
      ++deleted;
      ASSERT_FALSE(written.has_value()) << "both won";
      EXPECT_EQ(written.error().Message(), "crew id does not exist");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ?", {user}), 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM takeover_roster_crews WHERE user_id = ?", {user}), 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM takeover_acs"), takeovers_before);
    } else {
      ++refused;
      ASSERT_TRUE(written.has_value()) << "both lost: " << written.error().Message() << " / " << gone.error().Message();
      ASSERT_NE(kernel::apperrors::AsDeleteConflict(gone.error()), nullptr) << gone.error().Message();
      EXPECT_EQ(gone.error().Message(),
                "cannot delete this data because it is currently used by takeover roster crews. please remove the "
                "relation first");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ?", {user}), 1);
      EXPECT_EQ(live_crews, 1);
    }
  }
  // Which one wins is up to the server; the counts show both were seen.
  RecordProperty("deletes_won", deleted);
  RecordProperty("takeovers_won", refused);
}

}  // namespace
