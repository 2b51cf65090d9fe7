// The administered users against MariaDB and the moto bucket: the store's
// reads and writes, the user routes over HTTP through the identity guards,
// the profile pictures through the file manager, and the administrator rule.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../files/service_fixture.hpp"
#include "access/user_name_cache.hpp"
#include "access/user_routes.hpp"
#include "access/users.hpp"
#include "core/routes/routes.hpp"
#include "identity/guards.hpp"
#include "identity/seed.hpp"
#include "kernel/translate.hpp"
#include "kernel/uuid.hpp"
#include "../files/cleanup_race.hpp"
#include "support/entity_conformance.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace {

using testentity::Answer;
namespace json = boost::json;

// Given to the admin and the manager role alike, so where the two accounts get different answers
// the cause is the role itself and not a missing permission.
constexpr const char* kUserKeys[] = {"user.create", "user.read", "user.update", "user.delete"};

// Puts the user routes, behind the real guards, on top of the file service fixture. Requests go
// through Call to a local server, while the tests check the outcome through users_ or by SQL on
// the same pool. Both ways are needed: the answer shows what a client sees, the rows show what was
// really kept.
class UsersTest : public filestest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal assertion ends just the function it stands in, so a failed base SetUp or migration
    // returns here normally. Without these checks the set-up would go on with a missing pool or
    // missing tables.
    if (HasFatalFailure()) return;
    testauth::MigrateIdentityTables(*pool_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(identity::SeedPermissions(ctx_, *pool_).has_value());
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    const std::vector<std::string> keys(std::begin(kUserKeys), std::end(kUserKeys));
    admin_role_ = accounts_->Role("admin", keys);
    // Same permissions as admin under another name; the administrator rule at the end of the file
    // is tested on this difference.
    manager_role_ = accounts_->Role("manager", keys);
    admin_ = accounts_->SignIn(accounts_->User("admin@x.test", admin_role_.id));
    manager_ = accounts_->SignIn(accounts_->User("manager@x.test", manager_role_.id));
    crew_ = accounts_->Role("crew");
    pilot_ = accounts_->Role("pilot");
    auto repository = std::make_shared<access_admin::UserRepository>(pool_);
    users_ = std::make_shared<access_admin::UserService>(repository);
    // The cache reads through the same repository as the service, so the names it gives come from
    // the rows the tests create.
    names_ = access_admin::NewUserNameCache(access_admin::NewUserNameRepository(repository),
                                            access_admin::kDefaultUserNameTTL);
    kernel::userctx::WireUserNameGetter(names_);
    Mount(service_);
  }
  // Undone in reverse: the process-wide getter is cleared before its cache stops, and the server
  // goes before the base fixture takes down what its handlers use. names_ is tested because SetUp
  // may have returned before making it.
  void TearDown() override {
    kernel::userctx::WireUserNameGetter(nullptr);
    if (names_) names_->Stop();
    server_.reset();
    ServiceTest::TearDown();
  }

  // Builds the router and server anew from the current users_ and the given file manager. A test
  // that replaces either must call this again, since the routes keep what they were mounted with.
  // A null file manager is allowed and leaves pictures unconfigured.
  void Mount(std::shared_ptr<files::FileManagerService> file_manager) {
    // The running server was built over app_, so it has to end before app_ is replaced.
    server_.reset();
    app_ = kernel::http::Router();
    const identity::AuthService* auth = accounts_->Service();
    core::routes::RouteDependencies deps;
    deps.route_files[core::routes::RouteSlot::User].push_back(access_admin::UserRouteFile(
        {.pool = pool_,
         .guards = {identity::AuthRequired(auth),
                    [auth](std::string key) { return identity::PermissionRequired(auth, key); }},
         .users = users_,
         .file_manager = std::move(file_manager),
         .storage = storage_}));
    core::routes::RegisterRoutes(app_, deps);
    server_ = std::make_unique<testhttp::TestServer>(app_);
  }

  // Sends a request as the admin unless who names another account. A body that is not JSON is
  // recorded as a failure but does not stop the test: the answer then holds a null body beside the
  // status and the raw text, so check the status before reading members.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = {},
              const testauth::SignedIn* who = nullptr) {
    std::vector<std::pair<std::string, std::string>> headers = {(who ? *who : admin_).AccessCookieHeader()};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/users" + path, headers, body);
    Answer a{.status = reply.status, .raw = reply.body};
    std::error_code ec;
    a.body = json::parse(reply.body, ec);
    EXPECT_FALSE(ec) << method << " " << path << ": " << reply.body;
    return a;
  }

  // Wraps ready-made attribute text in the request document. The id "-" stands for no id member at
  // all, while an empty string would send an empty one. Nothing is escaped, so callers pass valid
  // JSON: Body("user", "\"a\":1") gives {"data":{"type":"user","attributes":{"a":1}}}.
  static std::string Body(const std::string& type, const std::string& attributes, const std::string& id = "-") {
    const std::string with_id = id == "-" ? "" : R"("id":")" + id + R"(",)";
    return R"({"data":{"type":")" + type + R"(",)" + with_id + R"("attributes":{)" + attributes + "}}}";
  }

  // The attributes of a valid create with the crew role as primary, then more.
  std::string CreateAttrs(const std::string& email, const std::string& more = {}) {
    return R"("email":")" + email + R"(","username":"user_)" + email.substr(0, email.find('@')) +
           R"(","first_name":"Ann","last_name":"Berg","role_id":")" + crew_.id.ToString() + "\"" +
           (more.empty() ? "" : "," + more);
  }

  // Gives the new user's id, or an empty string when the create was refused. The failure is
  // recorded without stopping the caller, so callers assert that the id is not empty before using
  // it.
  std::string Create(const std::string& email, const std::string& more = {}) {
    auto a = Call("POST", "/create", Body("user_create", CreateAttrs(email, more)));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }

  Id IdOf(const std::string& text) { return kernel::Id::Parse(text).value(); }

  // The roles of the user's user_roles rows, as a set.
  std::set<Id> RoleRows(const std::string& user) {
    auto rows = pool_->Query(ctx_, "SELECT `role_id` FROM `user_roles` WHERE `user_id` = ?", {IdOf(user)});
    EXPECT_TRUE(rows.has_value());
    std::set<Id> out;
    // A failed query is recorded above and then read as no rows, so the caller still gets a set.
    // Being a set, it tells which roles have a row but not their order or whether one is repeated.
    for (const auto& r : rows ? *rows : std::vector<core::db::Row>{}) out.insert(r.Get<Id>(0));
    return out;
  }

  // The user's roles as read, primary first.
  std::vector<Id> RolesRead(const std::string& user) {
    auto read = users_->GetByID(ctx_, IdOf(user));
    EXPECT_TRUE(read.has_value() && read->has_value());
    // Both a missing user and a user without role_ids come back as an empty list; the first has
    // already been recorded as a failure.
    return read && *read ? (*read)->role_ids.value_or(std::vector<Id>{}) : std::vector<Id>{};
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  identity::Role admin_role_, manager_role_, crew_, pilot_;
  testauth::SignedIn admin_, manager_;
  std::shared_ptr<access_admin::UserService> users_;
  std::shared_ptr<access_admin::UserNameCache> names_;
  kernel::http::Router app_;
  std::unique_ptr<testhttp::TestServer> server_;
};

// ---- the store ----

TEST_F(UsersTest, StoreListsCountsFiltersAndSortsOnlyByItsKeys) {
  for (const char* email : {"a1@x.test", "b2@x.test", "c3@x.test"}) ASSERT_FALSE(Create(email).empty());
  // Counted in the table because the accounts made by SetUp are users too: with the admin, the
  // manager and the three above there are at least five.
  const std::int64_t all = Count("SELECT COUNT(*) FROM `users`");

  // Limit 0 reads every row and ignores the offset.
  auto page = users_->List(ctx_, "", "", 0, 5);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(static_cast<std::int64_t>(page->rows.size()), all);
  EXPECT_EQ(page->total, all);

  // "%" matches everyone, "_" any one character.
  auto percent = users_->List(ctx_, "%", "", 0, 0);
  ASSERT_TRUE(percent.has_value());
  EXPECT_EQ(percent->total, all);
  auto underscore = users_->List(ctx_, "b_@", "", 0, 0);
  ASSERT_TRUE(underscore.has_value());
  ASSERT_EQ(underscore->rows.size(), 1u);
  EXPECT_EQ(underscore->rows.front().email, "b2@x.test");

  // Only the exact keys order; " email" and "Email" give no ORDER BY at all.
  auto descending = users_->List(ctx_, "@x.test", "-email", 2, 0);
  ASSERT_TRUE(descending.has_value());
  ASSERT_EQ(descending->rows.size(), 2u);
  EXPECT_EQ(descending->rows[0].email, "manager@x.test");
  EXPECT_EQ(descending->rows[1].email, "c3@x.test");
  EXPECT_EQ(descending->total, all);
  for (const char* sort : {" email", "Email", ""}) {
    // Empties the record of earlier statements, so that the loop below looks at those of this one
    // List call.
    TakeStatements();
    ASSERT_TRUE(users_->List(ctx_, "", sort, 10, 0).has_value());
    for (const auto& sql : TakeStatements()) {
      if (sql.find("FROM `users`") == std::string::npos) continue;  // the page, not its roles
      EXPECT_EQ(sql.find("ORDER BY"), std::string::npos) << sort << ": " << sql;
    }
  }

  // An id nobody has is a success with empty text, not an error; the name cache relies on that to
  // tell an unknown user from a failed read.
  auto unknown = users_->Repository()->GetLastNameByID(ctx_, kernel::uuidv7::MustNew());
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, "");
}

TEST_F(UsersTest, StoreKeepsThePrimaryRoleFirstAndEachRoleOnce) {
  // [B, A, B] with primary A stores A then B.
  const std::string id = Create("roles@x.test", R"("role_ids":[")" + pilot_.id.ToString() + R"(",")" +
                                                    crew_.id.ToString() + R"(",")" + pilot_.id.ToString() + R"("])");
  ASSERT_FALSE(id.empty());
  // The set proves that both roles have rows; the list from the read proves the order and that the
  // pilot role, sent twice, appears once.
  EXPECT_EQ(RoleRows(id), (std::set<Id>{crew_.id, pilot_.id}));
  EXPECT_EQ(RolesRead(id), (std::vector<Id>{crew_.id, pilot_.id}));
  auto shown = Call("GET", "/get/" + id);
  ASSERT_EQ(shown.status, 200) << shown.raw;
  // With two roles the answer carries role_ids and leaves role_id out. The user with a single role
  // further down is shown with role_id instead.
  EXPECT_FALSE(shown.Attributes().contains("role_id"));
  ASSERT_EQ(shown.Attributes().at("role_ids").as_array().size(), 2u);
  EXPECT_EQ(shown.Attributes().at("role_ids").as_array()[0].as_string(), crew_.id.ToString());
  EXPECT_EQ(shown.Attributes().at("role").at("name").as_string(), "crew");
  EXPECT_EQ(shown.Attributes().at("roles").as_array().size(), 2u);

  // A user with one user_roles row of another role than the primary: the
  // update of the phone alone adds the primary role's row, first.
  Sql("DELETE FROM `user_roles` WHERE `user_id` = UNHEX(REPLACE('" + id + "', '-', '')) AND `role_id` = UNHEX('" +
      std::string(crew_.id.ToString()).erase(8, 1).erase(12, 1).erase(16, 1).erase(20, 1) + "')");
  EXPECT_EQ(RoleRows(id), (std::set<Id>{pilot_.id}));
  // The outer spaces are trimmed and the inner one stays: " +49 1 " is stored as "+49 1". No role
  // is sent, so the row for crew that comes back below is written from the user's own primary
  // role.
  auto phone = Call("PATCH", "/update/" + id, Body("user_update", R"("mobile_phone":" +49 1 ")", id));
  ASSERT_EQ(phone.status, 200) << phone.raw;
  EXPECT_EQ(phone.Attributes().at("mobile_phone").as_string(), "+49 1");
  EXPECT_EQ(RoleRows(id), (std::set<Id>{crew_.id, pilot_.id}));
  EXPECT_EQ(RolesRead(id), (std::vector<Id>{crew_.id, pilot_.id}));

  // A primary role that names no role: shown with an empty name, no rows of
  // missing roles.
  const Id ghost = kernel::uuidv7::MustNew();
  // The create does not ask whether the role exists; it succeeds and echoes the id with an empty
  // name.
  auto orphan = Call("POST", "/create",
                     Body("user", R"("email":"ghost@x.test","username":"ghost","first_name":"G","last_name":"H",)"
                                  R"("role_id":")" +
                                      ghost.ToString() + "\""));
  ASSERT_EQ(orphan.status, 201) << orphan.raw;
  EXPECT_EQ(orphan.Attributes().at("role_id").as_string(), ghost.ToString());
  EXPECT_EQ(orphan.Attributes().at("role").at("id").as_string(), ghost.ToString());
  EXPECT_EQ(orphan.Attributes().at("role").at("name").as_string(), "");
  // UNHEX wants 32 digits without dashes. The dashes stand at 8, 13, 18 and 23, and each erase
  // moves the rest one place left, so the positions to erase are 8, 12, 16 and 20. With the
  // ghost's rows gone, the read below can take the role from the user row alone.
  Sql("DELETE FROM `user_roles` WHERE `role_id` = UNHEX('" +
      std::string(ghost.ToString()).erase(8, 1).erase(12, 1).erase(16, 1).erase(20, 1) + "')");
  auto listed = users_->GetByID(ctx_, IdOf(std::string(orphan.One().at("id").as_string())));
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  EXPECT_EQ((*listed)->role_name, "");
  ASSERT_EQ((*listed)->roles.size(), 1u);  // the primary alone, from the join
  EXPECT_EQ((*listed)->roles.front().id, ghost);
}

TEST_F(UsersTest, DuplicateEmailFailsWithoutTheDatabasesTextAndTheSameUsernameTwiceIsAccepted) {
  ASSERT_FALSE(Create("dup@x.test").empty());
  // The same attributes as the first create, so the username repeats as well; the second half of
  // the test shows that the e-mail alone is what gets refused.
  auto again = Call("POST", "/create", Body("user", CreateAttrs("dup@x.test")));
  ASSERT_EQ(again.status, 400) << again.raw;
  EXPECT_EQ(again.Error(0, "title"), "Create failed");
  EXPECT_EQ(again.Error(0, "detail"), "failed to create user");
  EXPECT_EQ(again.Error(0, "code"), "USER_CREATE_FAILED");
  EXPECT_EQ(again.Error(0, "error_code"), "4000406");
  // MariaDB reports a broken unique key with a text that starts "Duplicate entry", so the word's
  // absence shows that the database's message did not reach the client.
  EXPECT_EQ(again.raw.find("Duplicate"), std::string::npos);
  // The username of dup@ is "user_dup": a second user may have it.
  auto same_name = Call("POST", "/create",
                        Body("user", R"("email":"other@x.test","username":"user_dup","first_name":"A","last_name":"B",)"
                                     R"("role_id":")" +
                                         crew_.id.ToString() + "\""));
  EXPECT_EQ(same_name.status, 201) << same_name.raw;
}

TEST_F(UsersTest, DeleteRemovesPicturesAndRolesAndAnUnknownIdIsNoError) {
  const std::string id = Create("gone@x.test", R"("role_ids":[")" + pilot_.id.ToString() + R"("])");
  ASSERT_FALSE(id.empty());
  const files::File file = StoredFile(Root(), "face.png");
  // image_uuid takes the id of a stored file. The update makes an attachment between the file and
  // the user, and it is the attachment that the counts here look for.
  auto pictured = Call("PATCH", "/update/" + id, Body("user", R"("image_uuid":")" + file.id.ToString() + "\"", id));
  ASSERT_EQ(pictured.status, 200) << pictured.raw;
  // ref_id is compared with the id's text, whereas the id column of users is bound as a parsed Id.
  // Mixing the two forms up would make a count of 0 pass for the wrong reason.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `attachments` WHERE `ref_type` = 'user_profile' AND `ref_id` = ?", {id}), 1);

  auto gone = Call("DELETE", "/delete/" + id);
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.One().at("type").as_string(), "user_delete");
  EXPECT_TRUE(gone.One().at("attributes").at("deleted").as_bool());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `attachments` WHERE `ref_type` = 'user_profile' AND `ref_id` = ?", {id}), 0);
  EXPECT_TRUE(RoleRows(id).empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `id` = ?", {IdOf(id)}), 0);
  // The picture's file is no longer used by anything.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM `file_files` WHERE `id` = ? AND `lifecycle_status` = 'orphan_pending'", {file.id}),
      1);

  auto unknown = Call("DELETE", "/delete/" + kernel::uuidv7::MustNew().ToString());
  EXPECT_EQ(unknown.status, 200) << unknown.raw;
  // A well-formed id that names nobody is accepted, but text that is no id at all is refused
  // before any delete.
  EXPECT_EQ(Call("DELETE", "/delete/nope").status, 422);
}

// A user whom another module's rows still name (the application wires that
// check; here a stand-in names one user) is refused as the contact delete
// refuses it, and keeps everything.
TEST_F(UsersTest, DeleteRefusedByTheDeleteCheckKeepsTheUser) {
  const std::string id = Create("named@x.test", R"("role_ids":[")" + pilot_.id.ToString() + R"("])");
  ASSERT_FALSE(id.empty());
  const Id named = IdOf(id);
  // The check below refers to this and to named, both locals of the test, so no delete may be sent
  // once the body has returned.
  bool locked = false;
  users_ = std::make_shared<access_admin::UserService>(std::make_shared<access_admin::UserRepository>(
      pool_, [&](const kernel::Context&, core::db::Executor&, const Id& user) -> kernel::Result<void> {
        // The check runs in the delete's transaction, on the locked row: a
        // locking read from another connection cannot have it.
        if (user != named) return {};
        // NOWAIT makes the read fail at once when the row is locked, and that failure is the proof
        // wanted here. A waiting read would stall the test: the delete holds the lock and cannot
        // go on until this check returns.
        locked = !pool_->Query(ctx_, "SELECT `id` FROM `users` WHERE `id` = ? FOR UPDATE NOWAIT", {user}).has_value();
        return kernel::Fail(kernel::apperrors::NewDeleteConflictError({"bases"}));
      }));
  // The routes mounted by SetUp still hold the old service, so without this the delete would run
  // with no check at all.
  Mount(service_);
  auto refused = Call("DELETE", "/delete/" + id);
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.Error(0, "title"), "Delete failed");
  EXPECT_EQ(refused.Error(0, "detail"),
            "cannot delete this data because it is currently used by bases. please remove the relation first");
  EXPECT_EQ(refused.Error(0, "code"), "USER_DELETE_FAILED");
  EXPECT_TRUE(locked);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `id` = ?", {named}), 1);
  // Crew as the primary role and pilot as the further one: both rows must still be there after the
  // refusal.
  EXPECT_EQ(RoleRows(id).size(), 2u);
  const std::string other = Create("free@x.test");
  EXPECT_EQ(Call("DELETE", "/delete/" + other).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `id` = ?", {IdOf(other)}), 0);
}

// The update applies its fields to the row as it is when the write runs: a
// deactivation and an e-mail verification committed meanwhile stay.
TEST_F(UsersTest, AnUpdateKeepsWhatAnotherRequestChangedMeanwhile) {
  const std::string id = Create("race@x.test");
  ASSERT_FALSE(id.empty());
  auto tx = core::db::Begin(ctx_, *pool_);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  // Takes the row lock before the request starts, so the update's write has to wait until this
  // transaction ends.
  ASSERT_TRUE((*tx)->Exec(ctx_, "SELECT `id` FROM `users` WHERE `id` = ? FOR UPDATE", {IdOf(id)}).has_value());
  auto update = std::async(std::launch::async, [&] {
    return Call("PATCH", "/update/" + id, Body("user", R"("first_name":"Changed")", id));
  });
  // The update has read the row and now waits for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE((*tx)
                  ->Exec(ctx_,
                         "UPDATE `users` SET `is_active` = 0, `email_verified_at` = UTC_TIMESTAMP(3) "
                         "WHERE `id` = ?",
                         {IdOf(id)})
                  .has_value());
  // The commit has to come before update.get(): the request waits for this lock, so waiting for
  // its answer first would block both.
  ASSERT_TRUE((*tx)->Commit().has_value());
  auto answered = update.get();
  ASSERT_EQ(answered.status, 200) << answered.raw;
  EXPECT_EQ(answered.Attributes().at("first_name").as_string(), "Changed");
  EXPECT_TRUE(answered.Attributes().contains("email_verified_at"));
  // Had the update written back the whole row as it first read it, is_active would be 1 again and
  // the verification time empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `id` = ? AND `is_active` = 0 AND `email_verified_at` IS NOT NULL",
                  {IdOf(id)}),
            1);

  // Two updates of different fields at once both land.
  auto first = std::async(std::launch::async,
                          [&] { return Call("PATCH", "/update/" + id, Body("user", R"("last_name":"Racer")", id)); });
  auto second = std::async(std::launch::async,
                           [&] { return Call("PATCH", "/update/" + id, Body("user", R"("mobile_phone":"112")", id)); });
  // Both requests are under way before either result is awaited. If each wrote all columns from
  // its own earlier read, the later write would undo the other's field and the count below would
  // be 0.
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `id` = ? AND `last_name` = 'Racer' AND `mobile_phone` = '112'",
                  {IdOf(id)}),
            1);
}

// ---- HTTP ----

TEST_F(UsersTest, CreateAndUpdateAnswerTheEdgeCasesOfTheirBodies) {
  const std::string existing = Create("edge@x.test");
  ASSERT_FALSE(existing.empty());
  const std::string crew = crew_.id.ToString();
  // One request and the answer expected for it. The id goes straight to Body, so the default "-"
  // of the creates sends no id, while each update has to name the user it changes, as the body's
  // id is compared with the one in the path.
  struct Case {
    std::string name;
    std::string method;  // POST create, PATCH update of existing
    std::string attributes;
    int status;
    std::string detail;  // expected detail ("" to skip)
    std::string code;    // expected code ("" to skip)
    std::string id = "-";
  } cases[] = {
      {"role_ids absent", "POST", CreateAttrs("r1@x.test"), 201, "", ""},
      {"role_ids null", "POST", CreateAttrs("r2@x.test", R"("role_ids":null)"), 201, "", ""},
      {"role_ids empty", "POST", CreateAttrs("r3@x.test", R"("role_ids":[])"), 422,
       "role_ids must contain at least one role", "USER_ROLE_IDS_REQUIRED"},
      {"role_ids padded", "POST", CreateAttrs("r4@x.test", R"("role_ids":[" )" + pilot_.id.ToString() + R"( "])"), 201,
       "", ""},
      {"role_ids bad", "POST", CreateAttrs("r5@x.test", R"("role_ids":["x"])"), 422,
       "role_ids contains an invalid UUID", "USER_ROLE_IDS_INVALID"},
      {"role_id padded", "POST",
       R"("email":"r6@x.test","username":"abc","first_name":"A","last_name":"B","role_id":" )" + crew + R"( ")", 422,
       "role_id is invalid UUID", "USER_VALIDATION_FAILED"},
      {"timezone absent", "POST", CreateAttrs("t1@x.test"), 201, "", ""},
      {"timezone empty", "POST", CreateAttrs("t2@x.test", R"("timezone":"")"), 422, "timezone cannot be empty",
       "USER_TIMEZONE_INVALID"},
      {"timezone unknown", "POST", CreateAttrs("t3@x.test", R"("timezone":"Mars/Olympus")"), 422,
       "timezone must be a valid IANA timezone", "USER_TIMEZONE_INVALID"},
      {"timezone path", "POST", CreateAttrs("t4@x.test", R"("timezone":"../../etc/passwd")"), 422,
       "timezone must be a valid IANA timezone", "USER_TIMEZONE_INVALID"},
      {"username short", "POST",
       R"("email":"u1@x.test","username":"ab","first_name":"A","last_name":"B","role_id":")" + crew + "\"", 422,
       "username is min", "USER_VALIDATION_FAILED"},
      {"email bad", "POST",
       R"("email":"nope","username":"abc","first_name":"A","last_name":"B","role_id":")" + crew + "\"", 422,
       "email is email", "USER_VALIDATION_FAILED"},
      {"image number", "POST", CreateAttrs("i1@x.test", R"("image_uuid":5)"), 400, "", "USER_INVALID_JSON"},
      {"update image null", "PATCH", R"("image_uuid":null)", 200, "", "", existing},
      {"update image empty", "PATCH", R"("image_uuid":"")", 200, "", "", existing},
      {"update image number", "PATCH", R"("image_uuid":7)", 400, "", "USER_INVALID_JSON", existing},
      {"update id upper case", "PATCH", R"("first_name":"X")", 422, "id does not match path uuid",
       "USER_VALIDATION_FAILED", testentity::Upper(existing)},
      {"update username only", "PATCH", R"("username":"renamed")", 422, "at least one attribute must be provided",
       "USER_VALIDATION_FAILED", existing},
      {"update email empty", "PATCH", R"("email":"")", 422, "email cannot be empty", "USER_VALIDATION_FAILED",
       existing},
      {"update email blank", "PATCH", R"("email":"  ")", 422, "email is email", "USER_VALIDATION_FAILED", existing},
      {"update email bad", "PATCH", R"("email":"nope")", 422, "email is email", "USER_VALIDATION_FAILED", existing},
      {"create email empty", "POST",
       R"("email":"","username":"abc","first_name":"A","last_name":"B","role_id":")" + crew + "\"", 422,
       "email is required", "USER_VALIDATION_FAILED"},
      {"update first_name blank", "PATCH", R"("first_name":"  ")", 422, "first_name cannot be empty",
       "USER_VALIDATION_FAILED", existing},
      {"update timezone", "PATCH", R"("timezone":"Mars/Olympus")", 422, "timezone must be a valid IANA timezone",
       "USER_TIMEZONE_INVALID", existing},
  };
  // Some neighbouring cases differ on purpose. A padded entry in role_ids is taken but a padded
  // role_id is refused. An empty e-mail fails as empty, while two spaces fail as no e-mail
  // address. The id is compared as text, so the same id in upper case does not match the path. A
  // username alone does not count as a change.
  for (const auto& c : cases) {
    const bool create = c.method == "POST";
    auto a = create ? Call("POST", "/create", Body("user_create", c.attributes))
                    : Call("PATCH", "/update/" + existing, Body("user_update", c.attributes, c.id));
    // A wrong status ends the test, since detail and code would mean little after it; a wrong
    // detail or code is recorded and the next case still runs.
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.name;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(a.Error(0, "code"), c.code) << c.name;
    }
    // One mistake must give one error, so a handler that went on validating after the first
    // refusal would show up here.
    if (c.status >= 400) {
      EXPECT_EQ(a.Errors().size(), 1u) << c.name << ": " << a.raw;
    }
  }
  // The empty e-mail of an update is refused at its own member.
  auto empty = Call("PATCH", "/update/" + existing, Body("user_update", R"("email":"")", existing));
  ASSERT_EQ(empty.status, 422) << empty.raw;
  EXPECT_EQ(empty.Error(0, "pointer"), "/data/attributes/email");
  // An absent timezone is stored as UTC, a padded role id is taken.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `email` = 't1@x.test' AND `timezone` = 'UTC'"), 1);
  auto padded = users_->GetByEmail(ctx_, "r4@x.test");
  ASSERT_TRUE(padded.has_value() && padded->has_value());
  // The request had crew as role_id and just pilot in role_ids; the read gives both, because the
  // primary role is put in front of the list.
  EXPECT_EQ((*padded)->role_ids, (std::vector<Id>{crew_.id, pilot_.id}));
  // A refused update wrote nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `email` = 'edge@x.test' AND `username` = 'user_edge'"), 1);
}

TEST_F(UsersTest, ResourceShowsItsAttributesInOrder) {
  const std::string id = Create("shown@x.test", R"("mobile_phone":" 0170 ","timezone":"Europe/Berlin")");
  ASSERT_FALSE(id.empty());
  auto a = Call("GET", "/get/" + id);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.One().at("type").as_string(), "user");
  std::vector<std::string> keys;
  // The parsed object keeps its members in the order of the text, so comparing lists checks the
  // order of the attributes as well as their presence. Members without a value, such as
  // profile_picture for this user, are left out and not sent as null.
  for (const auto& kv : a.Attributes()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "username", "first_name", "last_name", "mobile_phone", "timezone",
                                            "role_id", "created_by", "totp_enabled", "is_previously_configured",
                                            "webauthn_configured", "linked_sso", "pin_configured", "role", "roles"}));
  EXPECT_EQ(a.Attributes().at("mobile_phone").as_string(), "0170");
  EXPECT_EQ(a.Attributes().at("timezone").as_string(), "Europe/Berlin");
  // The creator by name (the admin account is "First Last").
  EXPECT_EQ(a.Attributes().at("created_by").as_string(), "First Last");
  EXPECT_EQ(Call("GET", "/get/" + kernel::uuidv7::MustNew().ToString()).Error(0, "detail"), "user not found");
  // Malformed ids are reported against the path and not the body, which a GET does not have.
  EXPECT_EQ(Call("GET", "/get/x").Error(0, "pointer"), "/path/uuid");

  // The event stream needs its hub, and every route its permission.
  EXPECT_EQ(Call("GET", "/events").status, 503);
  const testauth::SignedIn nobody = accounts_->SignIn("nobody@x.test", {});
  // The malformed id in "/get/x" also answers 403 here, although the admin gets an error about the
  // path for it. The permission is therefore checked before the id is read.
  for (const char* path : {"/events", "/get-all", "/get/x"}) {
    EXPECT_EQ(Call("GET", path, {}, &nobody).status, 403) << path;
  }
}

TEST_F(UsersTest, ListAndDatatableReadTheirPageKeys) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Create("p" + std::to_string(i) + "@x.test").empty());
  const std::int64_t all = Count("SELECT COUNT(*) FROM `users`");
  // A page size of 0 gives every row, 500 is cut to 100, and page number -3 becomes 1. In the
  // datatable form, page 2 with limit 2 gives two rows, which needs at least four users; the three
  // above plus the admin and the manager make five. Its draw value follows the page number.
  struct Case {
    std::string query;
    std::size_t rows;
    std::string meta;
  } cases[] = {
      {"/get-all?page[size]=0", static_cast<std::size_t>(all),
       R"({"page_number":1,"page_size":0,"total":)" + std::to_string(all) + "}"},
      {"/get-all?page[size]=500", static_cast<std::size_t>(all),
       R"({"page_number":1,"page_size":100,"total":)" + std::to_string(all) + "}"},
      {"/get-all?page[number]=-3&page[size]=2", 2,
       R"({"page_number":1,"page_size":2,"total":)" + std::to_string(all) + "}"},
      {"/get-all?filter[email]=p1@", 1, R"({"page_number":1,"page_size":20,"total":1})"},
      {"/get-all/dt?limit=0&size=50", static_cast<std::size_t>(all),
       R"({"draw":1,"records_total":)" + std::to_string(all) + R"(,"records_filtered":)" + std::to_string(all) + "}"},
      {"/get-all/dt?page=2&limit=2", 2,
       R"({"draw":2,"records_total":)" + std::to_string(all) + R"(,"records_filtered":)" + std::to_string(all) + "}"},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.raw;
    EXPECT_EQ(a.Data().size(), c.rows) << c.query;
    // Compared as text, so the order of the members in meta is checked along with their values.
    EXPECT_EQ(json::serialize(a.body.at("meta")), c.meta) << c.query;
  }
}

// ---- pictures ----

TEST_F(UsersTest, PicturesAreReusedReplacedAndKeptOnARefusedUpdate) {
  const std::string id = Create("face@x.test");
  ASSERT_FALSE(id.empty());
  const files::File first = StoredFile(Root(), "first.png");
  const files::File second = StoredFile(Root(), "second.png");
  // Sends image_uuid as the only attribute, so whatever changes between two calls comes from the
  // picture handling. The value may be a file id or an attachment id.
  auto Picture = [&](const std::string& value) {
    return Call("PATCH", "/update/" + id, Body("user", R"("image_uuid":")" + value + "\"", id));
  };
  auto Pictures = [&] {
    return Count("SELECT COUNT(*) FROM `attachments` WHERE `ref_type` = 'user_profile' AND `ref_id` = ?", {id});
  };

  auto set = Picture(first.id.ToString());
  ASSERT_EQ(set.status, 200) << set.raw;
  const auto& picture = set.Attributes().at("profile_picture").as_object();
  // Copied into a string of its own because the value is needed long after this answer, for
  // comparison with the later ones.
  const std::string attachment(picture.at("uuid").as_string());
  EXPECT_FALSE(picture.at("download_url").as_string().empty());
  EXPECT_TRUE(picture.contains("original_size_bytes"));

  // The same file again reuses its attachment; so does the attachment's id.
  for (const std::string& value : {first.id.ToString(), attachment}) {
    auto again = Picture(value);
    ASSERT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(again.Attributes().at("profile_picture").at("uuid").as_string(), attachment);
  }
  // Three updates have named the same file by now, and one attachment serves them all.
  EXPECT_EQ(Pictures(), 1);

  // A refused update (an unknown time zone) leaves the picture as it is.
  auto refused = Call("PATCH", "/update/" + id,
                      Body("user", R"("timezone":"Mars/Olympus","image_uuid":")" + second.id.ToString() + "\"", id));
  // The request carries a good picture and a bad time zone. The count alone could not rule out a
  // swap of one attachment for another, so the user row is checked for the first attachment's id
  // as well.
  ASSERT_EQ(refused.status, 422) << refused.raw;
  EXPECT_EQ(Pictures(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `id` = ? AND `profile_attachment_id` = ?",
                  {IdOf(id), IdOf(attachment)}),
            1);

  // Another file replaces the picture: the old attachment goes, its file is reconciled.
  auto replaced = Picture(second.id.ToString());
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  // A new attachment id together with a count of 1 means that the old attachment was removed and
  // not merely left unused.
  EXPECT_NE(replaced.Attributes().at("profile_picture").at("uuid").as_string(), attachment);
  EXPECT_EQ(Pictures(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `file_files` WHERE `id` = ? AND `lifecycle_status` = 'active'", {second.id}),
            1);
  // The replaced file keeps its row and is marked for the clean-up; the update itself does not
  // delete it.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM `file_files` WHERE `id` = ? AND `lifecycle_status` = 'orphan_pending'", {first.id}),
      1);

  // null clears it.
  auto cleared = Call("PATCH", "/update/" + id, Body("user", R"("image_uuid":null)", id));
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  // A cleared picture is missing from the answer, not present as null.
  EXPECT_FALSE(cleared.Attributes().contains("profile_picture"));
}

// Eight rounds of the orphan clean-up racing an update that makes an
// orphaned file the user's picture, the update started a little later each
// round. Whichever wins: the picture is set and its file active with its
// objects, or the update is refused as for a file id naming no file and
// leaves no attachment; no user ever names a picture whose file is gone.
TEST_F(UsersTest, APictureSetWhileTheCleanupRemovesItsFileIsKeptOrRefused) {
  const std::string id = Create("race@x.test");
  ASSERT_FALSE(id.empty());
  int set = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "race-" + std::to_string(round) + ".png";
    // Each round has a file of its own, so its outcome cannot be mixed up with that of a round
    // before.
    const files::File file = StoredFile(Root(), name);
    ASSERT_TRUE(pool_->Exec(ctx_, filestest::kOrphanedLongAgo, {file.id}));
    Answer updated;
    // The lambda writes into updated, which may be read once CleanupRacing has returned and the
    // request is finished.
    auto cleaned = filestest::CleanupRacing(*service_, ctx_, round, [&] {
      updated = Call("PATCH", "/update/" + id, Body("user", R"("image_uuid":")" + file.id.ToString() + "\"", id));
    });
    ASSERT_TRUE(cleaned) << cleaned.error().Message();
    // Losing the race to the update is a normal result for the clean-up and must not be counted as
    // a failure.
    EXPECT_EQ(cleaned->failed, 0);
    const auto row = Reload(file);
    if (updated.status == 200) {
      ++set;
      // The join goes through to the file id because the user may still carry the picture of an
      // earlier round; it has to be this round's file that is set.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` u JOIN `attachments` a ON a.`id` = u.`profile_attachment_id` "
                      "WHERE u.`id` = ? AND a.`file_id` = ?",
                      {IdOf(id), file.id}),
                1);
      EXPECT_EQ(row.lifecycle_status, "active");
      // The row alone is not enough: a clean-up that removed the stored object and then left the
      // row active would pass the check above.
      EXPECT_TRUE(ObjectExists(file.object_key));
    } else {
      // The other permitted outcome is exactly this refusal. Any other status, such as a server
      // error from a lock conflict, ends the test.
      ASSERT_EQ(updated.status, 400) << updated.raw;
      EXPECT_NE(updated.raw.find("file not found"), std::string::npos) << updated.raw;
      EXPECT_EQ(row.lifecycle_status, "deleted");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM `attachments` WHERE `file_id` = ?", {file.id}), 0);
    }
    // Looks at all users after either outcome, so it also covers a picture kept from an earlier
    // round when this round's update was refused.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` u JOIN `attachments` a ON a.`id` = u.`profile_attachment_id` "
                    "JOIN `file_files` f ON f.`id` = a.`file_id` WHERE f.`lifecycle_status` = 'deleted'"),
              0);
  }
  // Which side wins depends on timing, so the number is recorded with the test result and not
  // asserted. A value of 0 or 8 means that one of the two outcomes was not exercised.
  RecordProperty("pictures_that_won", set);
}

TEST_F(UsersTest, AnotherRecordsAttachmentIsNotBoundAndAFailedCreateLeavesNoAttachment) {
  const std::string mine = Create("mine@x.test");
  const std::string theirs = Create("theirs@x.test");
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(theirs.empty());
  const files::File file = StoredFile(Root(), "theirs.png");
  auto set = Call("PATCH", "/update/" + theirs, Body("user", R"("image_uuid":")" + file.id.ToString() + "\"", theirs));
  ASSERT_EQ(set.status, 200) << set.raw;
  // This is the id of the attachment, not of the file. An attachment id is accepted for the user
  // it belongs to, as the test of reused pictures shows, so it is the owner that makes the
  // difference here.
  const std::string foreign(set.Attributes().at("profile_picture").at("uuid").as_string());

  // Their attachment id is taken as a file id, which names no file: refused,
  // and nothing is bound to me.
  auto bound = Call("PATCH", "/update/" + mine, Body("user", R"("image_uuid":")" + foreign + "\"", mine));
  ASSERT_EQ(bound.status, 400) << bound.raw;
  EXPECT_EQ(bound.Error(0, "detail"), "file not found");
  // The answer alone would not show a reference written before the refusal, so the column itself
  // is checked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `id` = ? AND `profile_attachment_id` IS NULL", {IdOf(mine)}), 1);

  // A create that fails (a duplicate e-mail) takes the attachment made for it along.
  const files::File fresh = StoredFile(Root(), "fresh.png");
  // The whole table is counted because a failed create leaves no user id by which to look for its
  // attachment.
  const std::int64_t before = Count("SELECT COUNT(*) FROM `attachments`");
  auto failed = Call("POST", "/create",
                     Body("user", CreateAttrs("mine@x.test", R"("image_uuid":")" + fresh.id.ToString() + "\"")));
  ASSERT_EQ(failed.status, 400) << failed.raw;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `attachments`"), before);

  // Without a file manager a picture cannot be set.
  Mount(nullptr);
  // The file exists and a picture could be made from it, so the refusal can come just from the
  // missing file manager.
  auto unconfigured =
      Call("PATCH", "/update/" + mine, Body("user", R"("image_uuid":")" + fresh.id.ToString() + "\"", mine));
  ASSERT_EQ(unconfigured.status, 400) << unconfigured.raw;
  EXPECT_EQ(unconfigured.Error(0, "title"), "Update failed");
  EXPECT_EQ(unconfigured.Error(0, "detail"), "file manager service is not configured");
}

// ---- the administrator role ----

TEST_F(UsersTest, OnlyAnAdministratorGivesTheAdministratorRole) {
  const std::string admin_role = admin_role_.id.ToString();
  // The manager holds user.create, so the request passes the permission guard. The answer is
  // therefore a 422 from the rule about roles and not a 403.
  auto as_primary = Call("POST", "/create",
                         Body("user", R"("email":"n1@x.test","username":"n1x","first_name":"A","last_name":"B",)"
                                      R"("role_id":")" +
                                          admin_role + "\""),
                         &manager_);
  ASSERT_EQ(as_primary.status, 422) << as_primary.raw;
  EXPECT_EQ(as_primary.Error(0, "detail"), "only admin can assign the admin role");
  // The pointer names role_ids although this request sent the role as role_id; both ways of giving
  // the role are reported at the same member.
  EXPECT_EQ(as_primary.Error(0, "pointer"), "/data/attributes/role_ids");
  // Here the primary role is crew, which the manager may give, so the refusal comes from the entry
  // in role_ids alone.
  auto as_further = Call("POST", "/create",
                         Body("user", CreateAttrs("n2@x.test", R"("role_ids":[")" + admin_role + R"("])")), &manager_);
  ASSERT_EQ(as_further.status, 422) << as_further.raw;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `email` IN ('n1@x.test', 'n2@x.test')"), 0);

  // Other roles are the manager's to give; the administrator gives any.
  EXPECT_EQ(Call("POST", "/create", Body("user", CreateAttrs("n3@x.test")), &manager_).status, 201);
  EXPECT_EQ(
      Call("POST", "/create", Body("user", CreateAttrs("n4@x.test", R"("role_ids":[")" + admin_role + R"("])"))).status,
      201);
}

}  // namespace
