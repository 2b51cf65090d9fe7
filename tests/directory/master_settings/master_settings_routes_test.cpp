// The /master-settings routes over HTTP on MariaDB and the moto bucket: the
// public read of the row in force, the writes with their logo and cover
// files (ready images only) and the files' lifecycle, the delete, and the
// Microsoft Entra settings with the sealed secret shown masked.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../files/cleanup_race.hpp"
#include "../../files/counting_storage.hpp"
#include "../../files/service_fixture.hpp"
#include "core/routes/routes.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "directory/master_settings/master_settings_routes.hpp"
#include "identity/guards.hpp"
#include "identity/seed.hpp"
#include "identity/store/records.hpp"
#include "kernel/base64.hpp"
#include "kernel/uuid.hpp"
#include "support/at_once.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace {

namespace json = boost::json;

// An answer with its body parsed.
using testhttp::Answer;

// Fixture that runs the routes behind a real HTTP server. A request passes from Call through the
// router and guards to the service, which works on the same database pool the tests query
// directly. So a test can compare what an answer says with what the tables hold.
class MasterSettingsRoutesTest : public filestest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // An ASSERT in a called function returns from that function only. Without this check, and the
    // same one after the identity tables, SetUp would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    testauth::MigrateIdentityTables(*pool_);
    if (HasFatalFailure()) return;
    auto done =
        core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(directory::MasterSettingsTables()));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    // The sign-in must come after the identity tables exist and before Mount, because Mount takes
    // the guards' service from accounts_ and Call takes its cookie from admin_.
    admin_ = accounts_->SignIn("admin@x.test",
                               {"master_settings.create", "master_settings.update", "master_settings.delete"});
    identity::AESGCMProtector::Key key;
    key.fill(3);
    Mount(service_, std::make_shared<identity::AESGCMProtector>(key));
  }
  // The server goes before the base fixture is torn down, so no handler is still running on the
  // pool, storage or file service that the base provides.
  void TearDown() override {
    server_.reset();
    ServiceTest::TearDown();
  }

  // Builds service, router and server anew over the same pool, so a test can call it again in
  // mid-course with other parts and still find its rows. A null file_manager makes file references
  // answer 503; a null protector makes storing a new Entra secret fail.
  void Mount(std::shared_ptr<files::FileManagerService> file_manager,
             std::shared_ptr<identity::SecretProtector> protector) {
    // The running server was built from app_, which the next line overwrites, so it has to be gone
    // first.
    server_.reset();
    app_ = kernel::http::Router();
    settings_ = std::make_shared<directory::MasterSettingsService>(directory::NewMasterSettingsRepository(pool_),
                                                                   std::move(protector));
    const identity::AuthService* auth = accounts_->Service();
    core::routes::RouteDependencies deps;
    deps.route_files[core::routes::RouteSlot::MasterSettings].push_back(directory::MasterSettingsRouteFile(
        {.pool = pool_,
         .guards = {identity::AuthRequired(auth),
                    [auth](std::string key) { return identity::PermissionRequired(auth, key); }},
         .service = settings_,
         .file_manager = std::move(file_manager),
         .storage = storage_}));
    core::routes::RegisterRoutes(app_, deps);
    server_ = std::make_unique<testhttp::TestServer>(app_);
  }

  // Sends one request below /api/v1/master-settings and returns the parsed answer. Without a body
  // no Content-Type is sent, and signed_in = false leaves out the access cookie. A failed check
  // here does not stop the test, so callers still assert the status themselves.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = {}, bool signed_in = true) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (signed_in) headers.push_back(admin_.AccessCookieHeader());
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/master-settings" + path, headers, body);
    auto a = testhttp::AsJSON(reply);
    EXPECT_FALSE(a.body.is_string()) << method << " " << path << ": " << reply.body;
    return a;
  }

  // Builds the request text by joining strings, with nothing escaped: attributes is the inside of
  // the JSON object, without its braces. An id of "-" means no data.id at all, which differs from
  // an empty one. For example, type "t" and attributes "a":1 give
  // {"data":{"type":"t","attributes":{"a":1}}}.
  static std::string Body(const std::string& type, const std::string& attributes, const std::string& id = "-") {
    const std::string with_id = id == "-" ? "" : R"("id":")" + id + R"(",)";
    return R"({"data":{"type":")" + type + R"(",)" + with_id + R"("attributes":{)" + attributes + "}}}";
  }

  // Returns the new row's id, or an empty string when the answer was not 201. The check in here
  // does not end the calling test, so callers that go on to use the id assert first that it is not
  // empty.
  std::string Create(const std::string& attributes) {
    auto a = Call("POST", "/create", Body("master_settings_create", attributes));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }

  // Puts the same id text in the path and in data.id, since the route refuses a request where the
  // two differ, even if only in letter case.
  Answer Update(const std::string& id, const std::string& attributes) {
    return Call("PATCH", "/update/" + id, Body("master_settings_update", attributes, id));
  }

  // A ready file of the given MIME type.
  files::File Image(const std::string& name, const std::string& mime = "image/png",
                    const std::string& status = "ready") {
    // StoredFile takes no MIME type here, so the type is written to the table afterwards. The
    // returned File is not read again and may still carry the earlier type; the routes judge by
    // the table.
    files::File f = StoredFile(Root(), name, status);
    auto done = pool_->Exec(ctx_, "UPDATE `file_files` SET `mime_type` = ? WHERE `id` = ?", {mime, f.id});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return f;
  }

  // Reads the state from the table and not from f, which is a copy made before the request under
  // test. The tests expect temp for a file not yet in use, active once a row names it,
  // orphan_pending after its release and deleted after the clean-up.
  std::string Lifecycle(const files::File& f) {
    auto row = pool_->QueryOne(ctx_, "SELECT `lifecycle_status` FROM `file_files` WHERE `id` = ?", {f.id});
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<std::string>(0) : std::string();
  }

  // Tells a key that is left out from one that is null, because the answers use both: an empty
  // title is left out, while a missing logo or cover is null. Use it for string attributes only,
  // as as_string() does not accept other kinds.
  static std::string Text(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return "<absent>";
    if (it->value().is_null()) return "<null>";
    return std::string(it->value().as_string());
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn admin_;
  // Kept beside the server so a test can call the service directly, for instance to read the
  // opened Entra secret, which the routes show only masked. Mount replaces it.
  std::shared_ptr<directory::MasterSettingsService> settings_;
  kernel::http::Router app_;
  // Declared last and so destroyed first: the server ends before the router it serves and before
  // the accounts its guards point to.
  std::unique_ptr<testhttp::TestServer> server_;
};

// ---- the public read ----

TEST_F(MasterSettingsRoutesTest, ThePublicReadNeedsNoSignInAndShowsTheRowInForce) {
  // With no row at all the read still answers 200 with an empty id, not 404. Comparing the raw
  // text also fixes the order of the keys, the nulls of the file fields, and that title and
  // subtitle are left out.
  auto empty = Call("GET", "/get", {}, false);
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.raw,
            R"({"data":{"type":"master_settings","id":"","attributes":{"company_name":"","logo_file_uuid":null,)"
            R"("logo_url":null,"cover_file_uuid":null,"cover_url":null}}})");

  // Every other route asks for the sign-in.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/create"},
           {"GET", "/sso/microsoft"},
           {"PUT", "/sso/microsoft"},
           {"DELETE", "/delete/" + kernel::uuidv7::MustNew().ToString()}}) {
    // These calls carry no body, and the delete names a row that does not exist. That they get 401
    // and not 400 or 200 shows that the sign-in is checked before the request's content.
    EXPECT_EQ(Call(method, path, {}, false).status, 401) << method << " " << path;
  }

  const std::string older = Create(R"("company_name":"Older Air")");
  // The row in force is the one updated last, so the two rows need clearly different times. With
  // equal times either could be shown and the test would pass or fail by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string newer = Create(R"("company_name":"Newer Air","title":"Welcome")");
  auto shown = Call("GET", "/get", {}, false);
  ASSERT_EQ(shown.status, 200) << shown.raw;
  EXPECT_EQ(shown.One().at("id").as_string(), newer);
  EXPECT_EQ(Text(shown.Attributes(), "title"), "Welcome");
  EXPECT_EQ(Text(shown.Attributes(), "subtitle"), "<absent>");

  // Updating the older row makes it the one in force.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The older row is changed in its subtitle only, so it can win only through its update time; its
  // creation time is still the earlier one.
  ASSERT_EQ(Update(older, R"("subtitle":"Back again")").status, 200);
  shown = Call("GET", "/get", {}, false);
  EXPECT_EQ(shown.One().at("id").as_string(), older);
  EXPECT_EQ(Text(shown.Attributes(), "subtitle"), "Back again");
}

// ---- writes and their files ----

TEST_F(MasterSettingsRoutesTest, FileReferencesMustNameReadyImagesAndRefusalsWriteNothing) {
  // One file for each way to be refused, and one that must pass. The type "image/PNG;
  // charset=binary" is accepted further down, so neither upper case nor a parameter after the
  // semicolon may keep a file from counting as an image.
  const files::File pending = Image("pending.png", "image/png", "processing");
  const files::File record = Image("record.pdf", "application/pdf");
  const files::File picture = Image("picture.png", "image/PNG; charset=binary");
  struct Case {
    std::string name;
    std::string attributes;
    int status;
    std::string detail;
    std::string code;
  };
  // Ends in a comma so that a file attribute can follow directly. With a valid company name in
  // place, the file reference is the only thing left to refuse.
  const std::string ok = R"("company_name":"Air",)";
  // Each case has one fault. In the last one the logo is valid and only the cover is wrong, which
  // lets the checks after the loop show that a good file is not marked active when its neighbour
  // is refused.
  const std::vector<Case> cases = {
      {"blank name", R"("company_name":"   ")", 422, "company_name is required",
       "MASTER_SETTINGS_COMPANY_NAME_REQUIRED"},
      {"logo not a uuid", ok + R"("logo_file_uuid":"nope")", 422, "logo_file_uuid is invalid UUID",
       "MASTER_SETTINGS_INVALID_UUID"},
      {"logo unknown", ok + R"("logo_file_uuid":")" + kernel::uuidv7::MustNew().ToString() + "\"", 422,
       "logo_file_uuid is not found", "MASTER_SETTINGS_LOGO_FILE_INVALID"},
      {"logo not ready", ok + R"("logo_file_uuid":")" + pending.id.ToString() + "\"", 422,
       "logo_file_uuid is not ready. finalize upload via /api/v1/file-manager/files/create",
       "MASTER_SETTINGS_LOGO_FILE_INVALID"},
      {"logo not an image", ok + R"("logo_file_uuid":")" + record.id.ToString() + "\"", 422,
       "logo_file_uuid is not an image", "MASTER_SETTINGS_LOGO_FILE_INVALID"},
      {"cover not an image",
       ok + R"("logo_file_uuid":")" + picture.id.ToString() + R"(","cover_file_uuid":")" + record.id.ToString() + "\"",
       422, "cover_file_uuid is not an image", "MASTER_SETTINGS_COVER_FILE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call("POST", "/create", Body("master_settings", c.attributes));
    ASSERT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.Error("detail", 0), c.detail);
    EXPECT_EQ(a.Error("code", 0), c.code);
    EXPECT_EQ(a.Error("status", 0), std::to_string(c.status));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `master_settings`"), 0);
  // The picture was named as logo in a refused request. Still being temp means that the files are
  // marked only when the whole write goes through.
  EXPECT_EQ(Lifecycle(picture), "temp");

  // A ready image becomes the logo: shown with its addresses, marked active.
  auto made =
      Call("POST", "/create", Body("master_settings", ok + R"("logo_file_uuid":")" + picture.id.ToString() + "\""));
  ASSERT_EQ(made.status, 201) << made.raw;
  const auto& attrs = made.Attributes();
  EXPECT_EQ(Text(attrs, "logo_file_uuid"), picture.id.ToString());
  EXPECT_NE(Text(attrs, "logo_url").find("http"), std::string::npos) << made.raw;
  EXPECT_TRUE(attrs.contains("logo_original_size_bytes"));
  EXPECT_EQ(Text(attrs, "cover_file_uuid"), "<null>");
  EXPECT_EQ(Text(attrs, "cover_url"), "<null>");
  // The author is shown by name, first and last joined by a blank, and not by the user's id.
  EXPECT_EQ(Text(attrs, "created_by"), "First Last");
  EXPECT_EQ(Text(attrs, "deleted_at"), "<absent>");
  EXPECT_EQ(Lifecycle(picture), "active");
}

TEST_F(MasterSettingsRoutesTest, WithoutFileManagerAFileReferenceIsUnavailable) {
  // Replaces the server from SetUp with one that has no file manager. The cover's id is random and
  // belongs to no file, yet the answer is 503 and not "not found": the missing service is noticed
  // before the file is looked up.
  Mount(nullptr, nullptr);
  auto a = Call("POST", "/create",
                Body("master_settings",
                     R"("company_name":"Air","cover_file_uuid":")" + kernel::uuidv7::MustNew().ToString() + "\""));
  ASSERT_EQ(a.status, 503) << a.raw;
  EXPECT_EQ(a.Error("title", 0), "File manager unavailable");
  EXPECT_EQ(a.Error("detail", 0), "file manager service is not configured");
  EXPECT_EQ(a.Error("code", 0), "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(a.Error("pointer", 0), "/data/attributes/cover_file_uuid");
}

TEST_F(MasterSettingsRoutesTest, UpdatesCheckTheirBodyAndReplaceOnlyWhatIsGiven) {
  const std::string id = Create(R"("company_name":"Air","title":"Hello","subtitle":"World")");
  ASSERT_FALSE(id.empty());
  std::string upper = id;
  // Makes the same UUID in capitals, equal by value but not as text. The cast matters because
  // toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string path_id, body;
    int status;
    std::string detail, code;
  };
  // An empty body or detail here is a mark for the loop: an empty body is built from path_id,
  // needed where the random id exists only inside the table, and an empty detail is not compared.
  // The "x" case uses the same text in path and data.id, so a mismatch cannot be the cause of its
  // refusal.
  const std::vector<Case> cases = {
      {"path not a uuid", "x", Body("master_settings", R"("title":"a")", "x"), 422, "uuid is invalid UUID",
       "MASTER_SETTINGS_INVALID_UUID"},
      {"no data.id", id, Body("master_settings", R"("title":"a")"), 422, "id is required",
       "MASTER_SETTINGS_ID_REQUIRED"},
      {"data.id in another case", id, Body("master_settings", R"("title":"a")", upper), 422,
       "id does not match path uuid", "MASTER_SETTINGS_ID_MISMATCH"},
      {"only nulls", id, Body("master_settings", R"("title":null,"logo_file_uuid":null)", id), 422,
       "at least one attribute must be provided", "MASTER_SETTINGS_ATTRIBUTES_REQUIRED"},
      {"blank name", id, Body("master_settings", R"("company_name":" ")", id), 422, "company_name cannot be empty",
       "MASTER_SETTINGS_COMPANY_NAME_REQUIRED"},
      {"unknown row", kernel::uuidv7::MustNew().ToString(), "", 404, "master settings not found",
       "MASTER_SETTINGS_NOT_FOUND"},
      {"not json", id, "{", 400, "", "MASTER_SETTINGS_INVALID_JSON"},
  };
  // Taken by value, because the loop fills in the body of a case that left it empty.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.body.empty()) c.body = Body("master_settings", R"("title":"a")", c.path_id);
    auto a = Call("PATCH", "/update/" + c.path_id, c.body);
    ASSERT_EQ(a.status, c.status) << a.raw;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error("detail", 0), c.detail);
    }
    EXPECT_EQ(a.Error("code", 0), c.code);
  }

  // A title given as "" empties it; the rest stays.
  auto titled = Update(id, R"("title":"")");
  ASSERT_EQ(titled.status, 200) << titled.raw;
  // Once emptied, the title is left out of the answer. Compare the "only nulls" case above, where
  // a null counts as not given: "" clears a text, null leaves it as it is.
  EXPECT_EQ(Text(titled.Attributes(), "title"), "<absent>");
  EXPECT_EQ(Text(titled.Attributes(), "subtitle"), "World");
  EXPECT_EQ(Text(titled.Attributes(), "company_name"), "Air");
}

// Two updates of one row at the same moment, one of the title and one of
// the subtitle: both changes stay, whichever commits first.
TEST_F(MasterSettingsRoutesTest, ConcurrentUpdatesOfTitleAndSubtitleBothStay) {
  const std::string id = Create(R"("company_name":"Air","title":"Hello","subtitle":"World")");
  ASSERT_FALSE(id.empty());
  // One round may happen to run the two requests one after the other, so there are several. Each
  // round uses new texts: if one update wrote back the old value of the other's field, the row
  // would hold a text of the round before and the count would be 0.
  for (int round = 0; round < 6; ++round) {
    const std::string title = "Title " + std::to_string(round), subtitle = "Subtitle " + std::to_string(round);
    Answer titled, subtitled;
    // Each lambda writes to its own Answer, so the threads share no result. Both must have ended
    // before the statuses below are read.
    testenv::AtOnce({[&] { titled = Update(id, R"("title":")" + title + "\""); },
                     [&] { subtitled = Update(id, R"("subtitle":")" + subtitle + "\""); }});
    ASSERT_EQ(titled.status, 200) << titled.raw;
    ASSERT_EQ(subtitled.status, 200) << subtitled.raw;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `master_settings` WHERE `id` = ? AND `title` = ? AND `subtitle` = ?",
                    {kernel::Id::Parse(id).value(), title, subtitle}),
              1)
        << "round " << round;
  }
}

TEST_F(MasterSettingsRoutesTest, TheStoredLogoAddressServesUntilAManagedLogoReplacesIt) {
  const kernel::Id id = kernel::uuidv7::MustNew();
  auto inserted = pool_->Exec(ctx_,
                              "INSERT INTO `master_settings` (`id`, `company_name`, `title`, `subtitle`, `logo_url`, "
                              "`created_at`, `updated_at`) VALUES (?, 'Legacy Air', '', '', "
                              "'  https://cdn.example/logo.png ', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                              {id});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  auto shown = Call("GET", "/get", {}, false);
  ASSERT_EQ(shown.status, 200) << shown.raw;
  EXPECT_EQ(Text(shown.Attributes(), "logo_url"), "https://cdn.example/logo.png");
  EXPECT_EQ(Text(shown.Attributes(), "logo_file_uuid"), "<null>");

  // Clearing the (absent) logo file keeps the stored address.
  auto cleared = Update(id.ToString(), R"("logo_file_uuid":"  ")");
  // A text of blanks means "remove the logo file" and is not refused as an invalid UUID. As there
  // was no file to remove, the stored address has to survive.
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_EQ(Text(cleared.Attributes(), "logo_url"), "https://cdn.example/logo.png");

  // A managed logo replaces it; the old cover and logo files are swapped.
  const files::File first = Image("first.png");
  const files::File second = Image("second.jpg", "image/jpeg");
  auto managed = Update(id.ToString(), R"("logo_file_uuid":")" + first.id.ToString() + R"(","cover_file_uuid":")" +
                                           second.id.ToString() + "\"");
  ASSERT_EQ(managed.status, 200) << managed.raw;
  EXPECT_NE(Text(managed.Attributes(), "logo_url"), "https://cdn.example/logo.png");
  // The column itself is emptied, not just hidden behind the file's address. Otherwise the old
  // address could come back once the managed logo is removed. No id is needed in the query, as the
  // table holds a single row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `master_settings` WHERE `logo_url` IS NULL"), 1);
  EXPECT_EQ(Lifecycle(first), "active");
  EXPECT_EQ(Lifecycle(second), "active");

  // The second file changes places in one request: it is dropped as cover and taken as logo. It
  // must stay active, because the row still names it, while the first file loses its only use and
  // is released. Releasing the old files without looking at the new ones would orphan the logo now
  // in use.
  auto swapped = Update(id.ToString(), R"("logo_file_uuid":")" + second.id.ToString() + R"(","cover_file_uuid":"")");
  ASSERT_EQ(swapped.status, 200) << swapped.raw;
  EXPECT_EQ(Text(swapped.Attributes(), "cover_file_uuid"), "<null>");
  EXPECT_EQ(Lifecycle(first), "orphan_pending");
  EXPECT_EQ(Lifecycle(second), "active");
}

TEST_F(MasterSettingsRoutesTest, DeleteAnswersTheSameTwiceAndReleasesTheFiles) {
  const files::File logo = Image("logo.png");
  const std::string id = Create(R"("company_name":"Air","logo_file_uuid":")" + logo.id.ToString() + "\"");
  ASSERT_FALSE(id.empty());
  // The second round meets a row that is already deleted and must give the same answer, so a
  // client may repeat the request without harm.
  for (int i = 0; i < 2; ++i) {
    auto gone = Call("DELETE", "/delete/" + id);
    ASSERT_EQ(gone.status, 200) << gone.raw;
    EXPECT_EQ(gone.raw, R"({"data":{"type":"master_settings_delete","attributes":{"deleted":true}}})");
  }
  // The row stays in the table, marked with the time and the user who deleted it. Its logo is
  // released all the same, as the next check shows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `master_settings` WHERE `deleted_at` IS NOT NULL AND `deleted_by` = ?",
                  {admin_.user.id}),
            1);
  EXPECT_EQ(Lifecycle(logo), "orphan_pending");
  // Being lenient about rows already gone does not extend to the id's form: text that is no UUID
  // is refused.
  EXPECT_EQ(Call("DELETE", "/delete/nope").status, 422);
}

// Eight rounds of the orphan clean-up racing an update that makes an
// orphaned image the logo, the update started a little later each round and
// the object store slowed down. Whichever wins: the logo is set and its file
// active with its objects, or the update is refused as for a file not found
// and changes nothing; no row ever names a file whose objects are gone.
TEST_F(MasterSettingsRoutesTest, ALogoSetWhileTheCleanupRemovesItsFileIsKeptOrRefused) {
  // Wraps the fixture's storage and makes each delete take 40 ms longer. That widens the stretch
  // in which the clean-up is at work on the file and the update can arrive in between.
  auto slow = std::make_shared<filestest::CountingStorage>(storage_);
  slow->delete_delay = std::chrono::milliseconds(40);
  auto file_manager = NewService({.storage = slow});
  identity::AESGCMProtector::Key key;
  key.fill(3);
  // The routes get the same file service that runs the clean-up below, so update and clean-up meet
  // on the same file rows and the same slowed storage.
  Mount(file_manager, std::make_shared<identity::AESGCMProtector>(key));
  const std::string id = Create(R"("company_name":"Air")");
  ASSERT_FALSE(id.empty());
  const kernel::Id row_id = kernel::Id::Parse(id).value();
  int set = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const files::File logo = Image("race-" + std::to_string(round) + ".png");
    // Gives the new file the state that makes it due for clean-up. It is done afresh each round,
    // since the round before has left its own file either active or deleted.
    ASSERT_TRUE(pool_->Exec(ctx_, filestest::kOrphanedLongAgo, {logo.id}));
    Answer updated;
    // The update runs inside the callback and its answer is kept outside, to be judged after the
    // race is over. The round number sets how late the update starts, so the rounds meet the
    // clean-up at different points.
    auto cleaned = filestest::CleanupRacing(*file_manager, ctx_, round, [&] {
      updated = Update(id, R"("logo_file_uuid":")" + logo.id.ToString() + "\"");
    });
    ASSERT_TRUE(cleaned) << cleaned.error().Message();
    EXPECT_EQ(cleaned->failed, 0);
    const auto named = Count("SELECT COUNT(*) FROM `master_settings` WHERE `id` = ? AND `logo_file_id` = ?",
                             {row_id, logo.id});
    if (updated.status == 200) {
      ++set;
      EXPECT_EQ(named, 1);
      EXPECT_EQ(Lifecycle(logo), "active");
      // Asks the object store itself, because a row marked active would not show that the clean-up
      // had already removed the content.
      EXPECT_TRUE(ObjectExists(logo.object_key));
    } else {
      ASSERT_EQ(updated.status, 422) << updated.raw;
      EXPECT_NE(updated.raw.find("logo_file_uuid is not found"), std::string::npos) << updated.raw;
      // A refusal may still leave the row naming the logo of an earlier round that won, so only
      // this round's file is counted here.
      EXPECT_EQ(named, 0);
      EXPECT_EQ(Lifecycle(logo), "deleted");
    }
    // Looks at every settings row and whatever logo it names, and so also covers a logo kept from
    // an earlier round, which the checks above do not.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `master_settings` ms JOIN `file_files` f ON f.`id` = ms.`logo_file_id` "
                    "WHERE f.`lifecycle_status` = 'deleted'"),
              0);
  }
  // The number of wins depends on timing, so it is recorded with the test result and not asserted.
  RecordProperty("logos_that_won", set);
}

// ---- the Entra settings ----

std::string EntraBody(const std::string& secret, const std::string& tenant = "tenant-1",
                      const std::string& redirect = "https://hems.example/cb") {
  std::string attrs = R"("MS_ENTRA_TENANT_ID":")" + tenant +
                      R"(","MS_ENTRA_CLIENT_ID":"client-1","MS_ENTRA_REDIRECT_URL":")" + redirect +
                      R"(","MS_ENTRA_AUTHORITY":"https://login.example","MS_ENTRA_SCOPES":"openid, profile")";
  // "-" leaves the secret out altogether, while any other text, an empty one included, is sent as
  // given. The authority above lacks its closing slash and the scopes have a blank after the
  // comma, so that the tests can see both being normalised.
  if (secret != "-") attrs += R"(,"MS_ENTRA_CLIENT_SECRET":")" + secret + "\"";
  return R"({"data":{"type":"master_settings_microsoft_entra_upsert","attributes":{)" + attrs + "}}}";
}

TEST_F(MasterSettingsRoutesTest, TheEntraSecretIsSealedShownMaskedAndKeptWhenSentBackMasked) {
  auto none = Call("GET", "/sso/microsoft");
  ASSERT_EQ(none.status, 404) << none.raw;
  EXPECT_EQ(none.Error("detail", 0), "microsoft entra sso settings not found");

  auto first = Call("PUT", "/sso/microsoft", EntraBody("-"));
  ASSERT_EQ(first.status, 422) << first.raw;
  EXPECT_EQ(first.Error("detail", 0), "MS_ENTRA_CLIENT_SECRET is required for initial setup");
  // This refusal depends on what is already stored and not on the body's form alone, and the error
  // names no field. Attributes missing from the body do get a pointer, as the next test shows.
  EXPECT_FALSE(first.Errors().at(0).as_object().contains("source"));

  const std::string secret = "top-secret-value";
  auto stored = Call("PUT", "/sso/microsoft", EntraBody(secret));
  ASSERT_EQ(stored.status, 200) << stored.raw;
  // The settings are stored as separate key and value rows, so there is no single row whose id
  // could be shown.
  EXPECT_FALSE(stored.One().contains("id"));
  EXPECT_EQ(Text(stored.Attributes(), "MS_ENTRA_CLIENT_SECRET"), "********");
  EXPECT_EQ(Text(stored.Attributes(), "MS_ENTRA_AUTHORITY"), "https://login.example/");
  EXPECT_EQ(Text(stored.Attributes(), "MS_ENTRA_SCOPES"), "openid,profile");

  // Reads the stored secret past the service and checks its flag on every call, so each use below
  // also confirms that the value is still marked as encrypted.
  auto sealed = [&] {
    auto row = pool_->QueryOne(ctx_,
                               "SELECT `value`, `is_encrypted` FROM `master_setting_values` WHERE "
                               "`setting_key` = 'MS_ENTRA_CLIENT_SECRET'");
    EXPECT_TRUE(row.has_value());
    EXPECT_TRUE(row && row->Get<bool>(1));
    return row ? row->Get<std::string>(0) : std::string();
  };
  const std::string value = sealed();
  EXPECT_EQ(value.find(secret), std::string::npos);
  auto bytes = kernel::base64::DecodeStd(value);
  ASSERT_TRUE(bytes.has_value());
  // AES-GCM keeps the text's length and adds a 12-byte nonce and a 16-byte tag. The secret here
  // has 16 characters, so 12 + 16 + 16 = 44 bytes are expected after decoding the base64.
  EXPECT_EQ(bytes->size(), 12 + secret.size() + 16);

  // The masked text sent back, or no secret at all, keeps the secret.
  for (const std::string& again : {std::string("********"), std::string("-")}) {
    auto kept = Call("PUT", "/sso/microsoft", EntraBody(again));
    ASSERT_EQ(kept.status, 200) << kept.raw;
    // Compares the sealed text itself, so the stored value must be left untouched. If the eight
    // stars were taken for a new secret, the text would differ.
    EXPECT_EQ(sealed(), value);
  }
  auto read = Call("GET", "/sso/microsoft");
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(Text(read.Attributes(), "MS_ENTRA_CLIENT_SECRET"), "********");
  // The routes never show the secret in full, so only the service can prove that the original, and
  // not the mask, is what opens.
  auto runtime = settings_->LoadMicrosoftEntraRuntimeConfig(ctx_);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().Message();
  EXPECT_EQ(runtime->ClientSecret, secret);
}

TEST_F(MasterSettingsRoutesTest, EntraRefusalsAreValidationErrorsAndOtherFailuresUpsertFailures) {
  auto missing =
      Call("PUT", "/sso/microsoft", R"({"data":{"type":"master_settings","attributes":{"MS_ENTRA_CLIENT_ID":"c"}}})");
  ASSERT_EQ(missing.status, 422) << missing.raw;
  EXPECT_EQ(missing.Error("detail", 0), "MS_ENTRA_TENANT_ID is required");
  EXPECT_EQ(missing.Error("pointer", 0), "/data/attributes/MS_ENTRA_TENANT_ID");
  EXPECT_EQ(missing.Error("code", 0), "MASTER_SETTINGS_ID_REQUIRED");
  // The four are tenant, redirect URL, authority and scopes, reported together. The secret is
  // missing too but is not among them: whether it is needed depends on what is stored, which is
  // judged in a later step.
  EXPECT_EQ(missing.Errors().size(), 4u);  // all but the client id

  auto blank = Call("PUT", "/sso/microsoft", EntraBody("s3cret", "   "));
  ASSERT_EQ(blank.status, 422) << blank.raw;
  EXPECT_EQ(blank.Error("detail", 0), "MS_ENTRA_TENANT_ID is required");
  // The tenant is present but blank, so it passes the check for missing attributes and is refused
  // later by the service. That is why the same detail comes without a pointer here.
  EXPECT_FALSE(blank.Errors().at(0).as_object().contains("source"));

  auto scheme = Call("PUT", "/sso/microsoft", EntraBody("s3cret", "t", "ftp://hems.example/cb"));
  ASSERT_EQ(scheme.status, 422) << scheme.raw;
  EXPECT_EQ(scheme.Error("detail", 0), "MS_ENTRA_REDIRECT_URL must be a valid absolute URL");
  EXPECT_EQ(scheme.Error("code", 0), "MASTER_SETTINGS_INVALID_PAYLOAD");

  auto type = Call("PUT", "/sso/microsoft", R"({"data":{"type":"other","attributes":{}}})");
  ASSERT_EQ(type.status, 422) << type.raw;

  // With no protector a valid request fails on the server's side, so the answer is 400 "Upsert
  // failed" and not a 422 validation error.
  Mount(service_, nullptr);
  auto unsealed = Call("PUT", "/sso/microsoft", EntraBody("s3cret"));
  ASSERT_EQ(unsealed.status, 400) << unsealed.raw;
  EXPECT_EQ(unsealed.Error("title", 0), "Upsert failed");
  EXPECT_EQ(unsealed.Error("detail", 0), "secret protector not configured");
  EXPECT_EQ(unsealed.Error("code", 0), "MASTER_SETTINGS_MICROSOFT_ENTRA_UPSERT_FAILED");
  // Covers the whole test: neither the refusals nor the last failure stored anything, not even the
  // five settings that need no sealing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `master_setting_values`"), 0);
}

TEST(MasterSettingsErrorCodes, FollowStatusTitleAndDetail) {
  struct Case {
    int status;
    std::string title, detail, code;
  };
  // The 400 rows show the title choosing the code, and the 422 rows, which share one title, show
  // the detail choosing it. "db down" matches no known detail and falls back to the invalid
  // payload code, as does "type is oneof".
  const std::vector<Case> cases = {
      {400, "Invalid JSON", "", "MASTER_SETTINGS_INVALID_JSON"},
      {400, "Get failed", "", "MASTER_SETTINGS_GET_FAILED"},
      {400, "Upsert failed", "", "MASTER_SETTINGS_MICROSOFT_ENTRA_UPSERT_FAILED"},
      {400, "Validation error", "db down", "MASTER_SETTINGS_INVALID_PAYLOAD"},
      {404, "Not found", "", "MASTER_SETTINGS_NOT_FOUND"},
      {503, "File manager unavailable", "", "INTERNAL_SERVER_ERROR"},
      {422, "Validation error", "MS_ENTRA_CLIENT_ID is required", "MASTER_SETTINGS_ID_REQUIRED"},
      {422, "Validation error", "company_name cannot be empty", "MASTER_SETTINGS_COMPANY_NAME_REQUIRED"},
      {422, "Validation error", "cover_file_uuid is not found", "MASTER_SETTINGS_COVER_FILE_INVALID"},
      {422, "Validation error", "type is oneof", "MASTER_SETTINGS_INVALID_PAYLOAD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory::inferMasterSettingsErrorCode(c.status, c.title, c.detail).code, c.code)
        << c.status << " " << c.title << " " << c.detail;
  }
  // The catalogue's own number, also where its status differs from the answer's.
  EXPECT_EQ(directory::inferMasterSettingsErrorCode(400, "Validation error", "x").error_code, "4222002");
}

// The authors' names are shown exactly as stored, as users, roles and
// contacts show them.
TEST_F(MasterSettingsRoutesTest, AuthorsAreShownAsStored) {
  // The name is changed after the sign-in, so the answers must take it from the users table. First
  // name "Ann " with an empty last name tells the possible joins apart: trimming would give "Ann",
  // and a blank added regardless would give two at the end.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_, "UPDATE `users` SET `first_name` = 'Ann ', `last_name` = '' WHERE `id` = ?",
                         {admin_.user.id})
                  .has_value());
  auto made = Call("POST", "/create", Body("master_settings_create", R"("company_name":"Air")"));
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(Text(made.Attributes(), "created_by"), "Ann ");
  auto updated = Update(std::string(made.One().at("id").as_string()), R"("title":"T")");
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(Text(updated.Attributes(), "created_by"), "Ann ");
  EXPECT_EQ(Text(updated.Attributes(), "updated_by"), "Ann ");
}

}  // namespace
