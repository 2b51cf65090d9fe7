// DUL notices over HTTP on the real stores: the number the database gives,
// the refusals of a create and their codes, the images replaced inside the
// notice's transaction (also when the file manager fails half-way), the
// base scope and the grouping of the lists, the download addresses, and the
// file manager's DUL image folders found through the notices.
#include "catalogs/dul.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/dul_sources.hpp"
#include "catalogs/catalogs.hpp"
#include "core/routes/routes.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "directory/contact_repository.hpp"
#include "directory/directory.hpp"
#include "files/file_handler.hpp"
#include "files/file_repository.hpp"
#include "files/records.hpp"
#include "files/routes.hpp"
#include "files/storage/file_object_storage.hpp"
#include "files/storage/storage_fixture.hpp"
#include "identity/store/records.hpp"
#include "kernel/appctx.hpp"
#include "kernel/uuid.hpp"
#include "org/bases/base_repository.hpp"
#include "org/records.hpp"
#include "org/seed.hpp"
#include "support/database_fixture.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace {

namespace json = boost::json;
using kernel::Id;

// Every role of the fixture is given this same list, so a difference between what two users see
// cannot come from their permissions. The file manager key is included because the last test posts
// to a file manager route mounted behind the same guards.
const std::vector<std::string> kKeys = {"dul.create", "dul.read", "dul.update", "dul.delete", "file_manager.create"};

// The file manager, failing the CreateAttachment call of one number (1 the
// first) when asked to.
class FailingFileManager final : public catalogs::DULFileManager {
 public:
  explicit FailingFileManager(std::shared_ptr<catalogs::DULFileManager> real) : real_(std::move(real)) {}

  kernel::Result<std::optional<files::Attachment>> GetAttachmentByID(const kernel::Context& ctx,
                                                                     const Id& id) override {
    return real_->GetAttachmentByID(ctx, id);
  }
  kernel::Result<std::optional<files::File>> GetFileByID(const kernel::Context& ctx, const Id& id) override {
    return real_->GetFileByID(ctx, id);
  }
  kernel::Result<files::Page<files::Attachment>> ListAttachmentsByReference(
      const kernel::Context& ctx, const files::ListAttachmentsParams& params) override {
    return real_->ListAttachmentsByReference(ctx, params);
  }
  kernel::Result<void> DeleteAttachment(const kernel::Context& ctx, const Id& id) override {
    return real_->DeleteAttachment(ctx, id);
  }
  kernel::Result<files::Attachment> CreateAttachment(const kernel::Context& ctx,
                                                     const files::CreateAttachmentParams& params) override {
    // While fail_at is 0 the condition stops at its first half and creates stays unchanged. With
    // fail_at = 2 the first call reaches the real manager, the second returns the error without
    // writing a row, and the third passes again, because the counter is compared for equality and
    // not for "at least".
    if (fail_at > 0 && ++creates == fail_at) return kernel::Fail("attachment store unavailable");
    return real_->CreateAttachment(ctx, params);
  }

  // Tests set both fields directly. The count runs on across requests while fail_at is set, so
  // creates has to go back to 0 before each request that is meant to fail; fail_at itself stays
  // armed until it is changed.
  int fail_at = 0;
  int creates = 0;

 private:
  std::shared_ptr<catalogs::DULFileManager> real_;
};

// Each test works on a migrated database with three signed-in users and a running server. Requests
// go through the routes, while helpers such as AttachmentRows and DULRole use the pool directly,
// so a test can compare an answer with what the tables hold.
class DULTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure inside the base SetUp only leaves that function. Without this check the code
    // below would go on with a pool that may not have been opened.
    if (HasFatalFailure()) return;
    // The tables of every module go into one list before the migration list is built, so
    // references between modules, such as a base role pointing at a base, are ordered together and
    // not module by module.
    std::vector<core::db::Table> tables;
    for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables(), directory::Tables(), org::Tables(),
                      catalogs::Tables()}) {
      tables.insert(tables.end(), part.begin(), part.end());
    }
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    // This needs the migrated tables and must precede the first call of Base(), which creates its
    // bases under the category code "hems".
    ASSERT_TRUE(org::SeedBaseCategories(ctx_, *pool_).has_value());

    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    const auto admin_role = accounts_->Role("admin", kKeys);
    const auto pilot_role = accounts_->Role("pilot", kKeys);
    const auto staff_role = accounts_->Role("staff", kKeys);
    admin_ = accounts_->SignIn(accounts_->User("admin@x.test", admin_role.id));
    staff_ = accounts_->SignIn(accounts_->User("staff@x.test", staff_role.id));
    pilot_ = accounts_->SignIn(accounts_->User("pilot@x.test", pilot_role.id));
    // Service calls made without a request have no session to take the user from, so Base() passes
    // this context, which carries the administrator's id.
    as_admin_ = kernel::appctx::WithUserID(ctx_, admin_.user.id);

    bases_ = org::NewBaseService(org::NewBaseRepository(pool_));
    contacts_ = std::make_shared<directory::ContactService>(directory::NewContactRepository(pool_), nullptr);
    // One service stands behind both the notices' file manager and the file manager's own routes,
    // so files and attachments made through either are seen by the other. Only the notices' side
    // goes through the failing wrapper.
    file_service_ = std::make_shared<files::FileManagerService>(
        std::make_shared<files::FileManagerFolderRepository>(pool_),
        std::make_shared<files::FileManagerFileRepository>(pool_),
        std::make_shared<files::FileManagerAttachmentRepository>(pool_), files::FileManagerServiceDependencies{});
    // The wrapper is kept in a field because Mount hands the same object to the routes: a test can
    // set fail_at after the server is up and the next request meets it.
    file_manager_ = std::make_shared<FailingFileManager>(catalogs::NewDULFileManager(file_service_));
    Mount(nullptr);
  }

  void Mount(std::shared_ptr<files::DownloadURLStorage> storage) {
    // The running server was built from router_, so it is shut down before the router is replaced.
    // This also lets a test call Mount a second time with other dependencies, as the download test
    // does to add a storage.
    server_.reset();
    router_ = kernel::http::Router();
    auto* auth = accounts_->Service();
    const core::entity::Guards guards = catalogs::IdentityGuards(auth);
    catalogs::DULRouteContext context{.pool = pool_,
                                      .guards = guards,
                                      .bases = app::NewDULBaseLister(bases_),
                                      .contacts = app::NewDULContactReader(contacts_),
                                      .file_manager = file_manager_,
                                      .storage = storage};
    // The file handler gets a notice lookup over the same pool, which is how an upload for a
    // notice's image folder can tell whether that notice exists.
    files::FileManagerHandlers handlers{
        std::make_shared<files::FileManagerFileHandler>(file_service_, nullptr,
                                                        files::ImageRecordLookups{.duls = catalogs::NewDULLookup(pool_)}),
        std::make_shared<files::FileManagerAttachmentHandler>(file_service_),
        std::make_shared<files::FileManagerFolderHandler>(file_service_, nullptr), nullptr};
    core::routes::RouteDependencies deps;
    deps.route_files[core::routes::RouteSlot::DUL].push_back(catalogs::DULRouteFile(context));
    deps.route_files[core::routes::RouteSlot::FileManager].push_back(
        [handlers, guards](kernel::http::Router& v1) { files::RegisterFileManagerRoutes(v1, handlers, guards); });
    core::routes::RegisterRoutes(router_, deps);
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }

  using Answer = testhttp::Answer;
  Answer Call(const testauth::SignedIn& who, std::string_view method, const std::string& path,
              const std::string& body = "") {
    // The path is given without the "/api/v1" prefix. The JSON content type is sent with every
    // method, also with GET and DELETE, whose body is empty by default.
    return testhttp::AsJSON(testhttp::Do(server_->port(), method, "/api/v1" + path,
                                         {who.AccessCookieHeader(), {"Content-Type", "application/json"}}, body));
  }
  // Without a named user the request is the staff member's, so notices made by Make() carry that
  // id as created_by and reads follow the scope of a non-pilot.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = "") {
    return Call(staff_, method, path, body);
  }

  // The attributes are raw JSON text without their braces and nothing is escaped, which lets a
  // test send wrong types or values. Creates use the default type "dul"; updates have to pass
  // "dul_update".
  static std::string Body(const std::string& attributes, const std::string& type = "dul") {
    return R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}";
  }
  // The result is a complete and valid set of attributes as long as name and base are valid. The
  // text in more is joined with a comma here, so it must not begin with one.
  static std::string Attrs(const std::string& name, const Id& base, const std::string& more = {}) {
    return R"("name":")" + name + R"(","date":"2026-03-12","base_id":")" + base.ToString() + "\"" +
           (more.empty() ? "" : "," + more);
  }
  static std::string List(const std::vector<std::string>& ids) {
    std::string out = "[";
    // The text starts as "[" with length 1, so only the first id is written without a comma: {a,
    // b} gives ["a","b"], and an empty list gives [], which an update reads as "remove all
    // images".
    for (const auto& id : ids) out += (out.size() > 1 ? ",\"" : "\"") + id + "\"";
    return out + "]";
  }
  static std::string Images(const std::vector<std::string>& ids) { return "\"file_uuid\":" + List(ids); }

  // The resource of a create, get or update answer (under data.data).
  static const json::object& Resource(const Answer& a) { return a.body.at("data").at("data").as_object(); }
  // The reference points into the answer's body, so the answer has to be held in a variable for as
  // long as the attributes are read.
  static const json::object& Attributes(const Answer& a) { return Resource(a).at("attributes").as_object(); }
  static const json::object& Error(const Answer& a) { return testhttp::FirstError(a); }
  static std::string Str(const json::value& v) { return testhttp::Str(v); }

  // A created notice; its id.
  std::string Make(const std::string& name, const Id& base, const std::string& more = {}) {
    // A helper that returns a value cannot use ASSERT, so a refused create is recorded with EXPECT
    // and answered with an empty id. The test then goes on, and later failures may only follow
    // from this one.
    auto a = Call("POST", "/dul/create", Body(Attrs(name, base, more)));
    EXPECT_EQ(a.status, 201) << json::serialize(a.body);
    return a.status == 201 ? Str(Resource(a).at("id")) : std::string();
  }
  std::int64_t No(const std::string& id) {
    auto a = Call("GET", "/dul/get/" + id);
    EXPECT_EQ(a.status, 200) << json::serialize(a.body);
    return a.status == 200 ? Attributes(a).at("no").as_int64() : -1;
  }
  // The uuid of each image of a notice, in order.
  std::vector<std::string> ImageIds(const std::string& id) {
    auto a = Call("GET", "/dul/get/" + id);
    std::vector<std::string> out;
    // Another status gives an empty list without failing the test, so a caller expecting images
    // has to check the size, as the image test does before it takes the second id.
    if (a.status != 200) return out;
    for (const auto& image : Attributes(a).at("images").as_array()) out.push_back(Str(image.at("uuid")));
    return out;
  }
  // The (file id, primary) of a notice's attachment rows by sort order.
  std::vector<std::pair<std::string, bool>> AttachmentRows(const std::string& id) {
    // The rows are read from the table and not from an answer, and the query has no condition
    // beyond the reference. An empty result therefore means that no attachment row of the notice
    // is left at all.
    auto rows = pool_->Query(
        ctx_, "SELECT file_id, is_primary FROM attachments WHERE ref_type = 'dul' AND ref_id = ? ORDER BY sort_order",
        {id});
    EXPECT_TRUE(rows.has_value());
    std::vector<std::pair<std::string, bool>> out;
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(r.Get<Id>(0).ToString(), r.Get<bool>(1));
    }
    return out;
  }

  // A live base of the category "hems"; its id.
  Id Base(const std::string& name, bool dul) {
    org::Base b;
    b.base_name = name;
    b.dul = dul;
    // The service writes the new id into b, which is why b.id is returned and not something taken
    // from the result.
    auto made = bases_->CreateBase(as_admin_, b, "hems");
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return b.id;
  }
  // A DUL base role of the user.
  void DULRole(const Id& base, const Id& user) {
    // The user's id is stored as contact_id, since the scope of a pilot is found by looking for
    // base roles under the id of the signed-in user.
    auto r = pool_->Exec(ctx_,
                         "INSERT INTO base_contact_roles (id, base_id, contact_id, role_code) VALUES (?, ?, ?, 'dul')",
                         {kernel::uuidv7::MustNew(), base, user});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }

  // A file in the given status, as the processing worker leaves it; its id.
  std::string StoredFile(const std::string& name, const std::string& status = "ready") {
    // Only the database row is made; no bytes are uploaded, and the object key is made up from the
    // name. The root folder is fetched or created, so several files of one test share it. The size
    // of 42 comes back in the download test as original_size_bytes.
    auto root = file_service_->GetOrCreateSystemRootFolder(ctx_);
    EXPECT_TRUE(root.has_value());
    files::File f;
    f.folder_id = root ? root->id : Id();
    f.name = f.name_normalized = name;
    f.mime_type = "image/png";
    f.bucket = "test";
    f.object_key = "files/t/" + name;
    f.size_bytes = 42;
    f.status = status;
    f.created_by = staff_.user.id;
    files::FileManagerFileRepository store(pool_);
    auto made = store.Create(ctx_, f);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return f.id.ToString();
  }
  std::string AttachmentOf(const std::string& file, const std::string& ref_type, const std::string& ref_id) {
    // The service is called directly, past the failing wrapper, so this call neither fails on
    // demand nor counts as one of its creates.
    auto a = file_service_->CreateAttachment(
        ctx_, {.file_id = Id::Parse(file).value(), .ref_type = ref_type, .ref_id = ref_id, .actor_id = staff_.user.id});
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    return a ? a->id.ToString() : std::string();
  }

  // The groups of a list answer: base name -> the notices' names in order.
  static std::vector<std::pair<std::string, std::vector<std::string>>> Groups(const Answer& a) {
    // Groups and names keep the order of the answer, and a base without notices stays in the
    // result with an empty list, so a comparison checks the order and the empty groups as well.
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& g : a.body.at("data").as_array()) {
      std::vector<std::string> names;
      for (const auto& d : g.at("duls").as_array()) names.push_back(Str(d.at("attributes").at("name")));
      out.emplace_back(Str(g.at("base").at("name")), std::move(names));
    }
    return out;
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn admin_, staff_, pilot_;
  kernel::Context as_admin_;
  std::shared_ptr<org::BaseService> bases_;
  std::shared_ptr<directory::ContactService> contacts_;
  std::shared_ptr<files::FileManagerService> file_service_;
  std::shared_ptr<FailingFileManager> file_manager_;
  // Members are destroyed in reverse order, so the server declared below goes before the router it
  // was built from. Swapping the two would turn that round.
  kernel::http::Router router_;
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(DULTest, NumbersRiseAcrossBasesAndAfterDeletes) {
  const Id north = Base("North", true), south = Base("South", true);
  const std::string a = Make("A", north), b = Make("B", south);
  EXPECT_LT(No(a), No(b));
  // The number has to be read before the delete, because a deleted notice answers 404. C is
  // compared with this value: a number taken from the highest remaining notice would hand B's
  // number out again and fail here.
  const std::int64_t before = No(b);
  auto gone = Call("DELETE", "/dul/delete/" + b);
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(Str(gone.body.at("data").at("type")), "dul_delete");
  EXPECT_EQ(Call("DELETE", "/dul/delete/" + b).status, 200);  // already gone: still 200
  const std::string c = Make("C", north);
  EXPECT_GT(No(c), before);

  auto deleted = Call("GET", "/dul/get/" + b);
  ASSERT_EQ(deleted.status, 404);
  EXPECT_EQ(Str(Error(deleted).at("detail")), "dul not found");
  EXPECT_EQ(Str(Error(deleted).at("code")), "DUL_NOT_FOUND");
  EXPECT_EQ(Str(Error(deleted).at("error_code")), "4042901");
  auto bad = Call("GET", "/dul/get/nope");
  ASSERT_EQ(bad.status, 422);
  EXPECT_EQ(Str(Error(bad).at("detail")), "id is invalid UUID");
  EXPECT_EQ(Str(Error(bad).at("source").at("pointer")), "/path/id");

  // The resource: its attributes in order, the base with its category, the
  // authors as ids.
  auto got = Call("GET", "/dul/get/" + a);
  ASSERT_EQ(got.status, 200);
  // The JSON object keeps the members in the order in which they were sent, so comparing the key
  // lists checks the order of the attributes too. The notice has no info text, and the answer then
  // leaves that key out.
  std::vector<std::string> keys;
  for (const auto& kv : Attributes(got)) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"no", "name", "date", "base", "images", "created_at", "created_by",
                                            "updated_at", "updated_by"}));
  EXPECT_EQ(Str(Attributes(got).at("date")), "2026-03-12");
  EXPECT_EQ(Str(Attributes(got).at("base").at("id")), north.ToString());
  EXPECT_EQ(Str(Attributes(got).at("base").at("name")), "North");
  EXPECT_EQ(Str(Attributes(got).at("base").at("category")), "HEMS Base");
  EXPECT_EQ(Str(Attributes(got).at("created_by")), staff_.user.id.ToString());
  EXPECT_TRUE(Attributes(got).at("images").as_array().empty());
}

TEST_F(DULTest, CreateRefusalsOneAtATime) {
  const Id base = Base("North", true);
  struct Case {
    std::string attributes, detail, pointer, code, error_code;
  };
  // The second case is wrong in two ways, an impossible date and a malformed base_id, and expects
  // the base_id answer: the id is checked before the date. The overlong name is the only case with
  // a general code, while the other three carry DUL codes.
  const std::vector<Case> cases = {
      {R"("name":"A","date":"2026-02-30","base_id":")" + base.ToString() + "\"",
       "date must use format YYYY-MM-DD", "/data/attributes/date", "DUL_DATE_INVALID", "4222910"},
      {R"("name":"A","date":"2026-02-30","base_id":"x")", "base_id is invalid UUID", "/data/attributes/base_id",
       "DUL_INVALID_UUID", "4222904"},
      {Attrs("  ", base), "name is required", "/data/attributes/name", "DUL_VALIDATION_FAILED", "4222905"},
      {Attrs(std::string(129, 'n'), base), "name is max", "/data/attributes/name", "VALIDATION_ERROR", "4220003"},
  };
  for (const auto& c : cases) {
    const std::string& attributes = c.attributes;
    auto a = Call("POST", "/dul/create", Body(attributes));
    ASSERT_EQ(a.status, 422) << attributes << " " << json::serialize(a.body);
    ASSERT_EQ(a.body.at("errors").as_array().size(), 1u) << json::serialize(a.body);
    EXPECT_EQ(Str(Error(a).at("detail")), c.detail) << attributes;
    EXPECT_EQ(Str(Error(a).at("source").at("pointer")), c.pointer) << attributes;
    EXPECT_EQ(Str(Error(a).at("code")), c.code) << attributes;
    EXPECT_EQ(Str(Error(a).at("error_code")), c.error_code) << attributes;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duls"), 0);

  // An update stores a name that trims to nothing.
  const std::string id = Make("Kept", base);
  auto blank = Call("PATCH", "/dul/update/" + id, Body(R"("name":"  ")", "dul_update"));
  ASSERT_EQ(blank.status, 200) << json::serialize(blank.body);
  EXPECT_EQ(Str(Attributes(blank).at("name")), "");
}

TEST_F(DULTest, ImagesAreResolvedOnceEachAndOnlyFromDULAttachments) {
  const Id base = Base("North", true);
  const std::string f1 = StoredFile("one.png"), f2 = StoredFile("two.png");
  const std::string busy = StoredFile("busy.png", "processing");

  // The list f2, f1, f2 gives two rows, f2 then f1: a repeated file keeps its first place, and the
  // first file becomes the primary one.
  const std::string id = Make("Pictures", base, Images({f2, f1, f2}));
  EXPECT_EQ(AttachmentRows(id), (std::vector<std::pair<std::string, bool>>{{f2, true}, {f1, false}}));
  EXPECT_EQ(ImageIds(id).size(), 2u);

  struct Refused {
    std::vector<std::string> entries;
    std::string detail;
  };
  // This attachment exists and its file is ready, but it belongs to another kind of record. Its id
  // must therefore be refused as not found and not be resolved to f1.
  const std::string foreign = AttachmentOf(f1, "hems_operational_file", "x-1");
  // The index in the detail counts from 0 and names the entry at fault, so {f1, "bad"} complains
  // about file_uuid[1]. These refusals are answered with 400 and the create's own title, unlike
  // the 422 of the attribute checks.
  for (const auto& c : std::vector<Refused>{{{busy}, "file is not ready for attachment"},
                                            {{f1, "bad"}, "file_uuid[1] is invalid UUID"},
                                            {{foreign}, "file_uuid[0] not found"},
                                            {{f1, kernel::uuidv7::MustNew().ToString()}, "file_uuid[1] not found"}}) {
    auto a = Call("POST", "/dul/create", Body(Attrs("Refused", base, Images(c.entries))));
    ASSERT_EQ(a.status, 400) << json::serialize(a.body);
    EXPECT_EQ(Str(Error(a).at("title")), "Create failed");
    EXPECT_EQ(Str(Error(a).at("detail")), c.detail);
    EXPECT_EQ(Str(Error(a).at("code")), "DUL_CREATE_FAILED");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duls"), 1);

  // Another notice's image stands for its file; that notice keeps it.
  const std::string other_image = ImageIds(id).at(1);
  // The second image of the first notice is f1, which is not primary there. As the only image of
  // the copy it becomes primary, so the flag follows the place in the new list and is not taken
  // over from the source.
  const std::string copy = Make("Copy", base, "\"image_attachment_ids\":" + List({other_image}));
  EXPECT_EQ(AttachmentRows(copy), (std::vector<std::pair<std::string, bool>>{{f1, true}}));
  EXPECT_EQ(AttachmentRows(id).size(), 2u);

  // No key keeps the images, an empty list removes them.
  auto kept = Call("PATCH", "/dul/update/" + id, Body(R"("info":" note ")", "dul_update"));
  ASSERT_EQ(kept.status, 200) << json::serialize(kept.body);
  EXPECT_EQ(Str(Attributes(kept).at("info")), "note");
  EXPECT_EQ(Attributes(kept).at("images").as_array().size(), 2u);
  auto cleared = Call("PATCH", "/dul/update/" + id, Body("\"file_uuid\":[]", "dul_update"));
  ASSERT_EQ(cleared.status, 200);
  EXPECT_TRUE(Attributes(cleared).at("images").as_array().empty());
  EXPECT_TRUE(AttachmentRows(id).empty());
}

TEST_F(DULTest, AFailedImageReplacementLeavesTheOldImages) {
  const Id base = Base("North", true);
  const std::string f1 = StoredFile("one.png"), f2 = StoredFile("two.png"), f3 = StoredFile("three.png");
  const std::string id = Make("Pictures", base, Images({f1}));
  const auto before = AttachmentRows(id);

  // The first new attachment, f2, is written and the second, f3, fails. The old rows can only be
  // found unchanged afterwards if the written f2 row was rolled back with everything else of the
  // update.
  file_manager_->creates = 0;
  file_manager_->fail_at = 2;
  auto failed = Call("PATCH", "/dul/update/" + id, Body(R"("name":"Renamed",)" + Images({f2, f3}), "dul_update"));
  ASSERT_EQ(failed.status, 400) << json::serialize(failed.body);
  EXPECT_EQ(Str(Error(failed).at("title")), "Update failed");
  EXPECT_EQ(Str(Error(failed).at("code")), "DUL_UPDATE_FAILED");
  EXPECT_EQ(Str(Error(failed).at("detail")).find("unavailable"), std::string::npos);  // the cause stays in the log
  EXPECT_EQ(AttachmentRows(id), before);
  auto got = Call("GET", "/dul/get/" + id);
  // The new name came in the same request as the images, so it has to be dropped together with
  // them.
  EXPECT_EQ(Str(Attributes(got).at("name")), "Pictures");

  // A failed create leaves neither the notice nor any attachment.
  file_manager_->creates = 0;
  // fail_at is still 2, so f3 fails again. Without the reset above, the counter would go from 2 to
  // 3 and 4 and the create would succeed. The one attachment counted below is the f1 row of the
  // first notice.
  auto none = Call("POST", "/dul/create", Body(Attrs("New", base, Images({f2, f3}))));
  ASSERT_EQ(none.status, 400);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duls"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE ref_type = 'dul'"), 1);
}

TEST_F(DULTest, ScopeAndGrouping) {
  const Id enabled = Base("Enabled", true), other = Base("Other", true), disabled = Base("Disabled", false);
  Make("E1", enabled);
  Make("O1", other);
  Make("D1", disabled);
  using Groups_ = std::vector<std::pair<std::string, std::vector<std::string>>>;
  const Groups_ dul_bases = {{"Enabled", {"E1"}}, {"Other", {"O1"}}};
  const Groups_ every = {{"Enabled", {"E1"}}, {"Other", {"O1"}}, {"Disabled", {"D1"}}};

  auto seen = [&](const testauth::SignedIn& who) {
    auto a = Call(who, "GET", "/dul/get-all");
    EXPECT_EQ(a.status, 200) << json::serialize(a.body);
    return a.status == 200 ? Groups(a) : Groups_{};
  };
  // An administrator and a non-pilot see the DUL bases.
  EXPECT_EQ(seen(admin_), dul_bases);
  EXPECT_EQ(seen(staff_), dul_bases);
  // A pilot without DUL base roles: the scope ends empty and narrows nothing,
  // the DUL bases' groups first.
  EXPECT_EQ(seen(pilot_), every);

  // A pilot with roles on an enabled and a disabled base sees the enabled one.
  DULRole(enabled, pilot_.user.id);
  // The role on the disabled base must not show in the next list: as long as some base of the
  // pilot's roles is enabled, only the enabled ones count.
  DULRole(disabled, pilot_.user.id);
  EXPECT_EQ(seen(pilot_), (Groups_{{"Enabled", {"E1"}}}));
  EXPECT_EQ(seen(admin_), dul_bases);

  // The staff member sees every DUL base as a group, also without notices.
  auto only = Call(staff_, "GET", "/dul/get-all?search=O1");
  // The search narrows the notices but not the groups, so Enabled stays with an empty list. That
  // is why total counts 1 notice while total_bases counts 2.
  EXPECT_EQ(Groups(only), (Groups_{{"Enabled", {}}, {"Other", {"O1"}}}));
  EXPECT_EQ(only.body.at("meta").at("total").as_int64(), 1);
  EXPECT_EQ(only.body.at("meta").at("total_bases").as_int64(), 2);

  // With no base enabled, the pilot sees the notices of the role bases.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE bases SET dul = 0", {}).has_value());
  // The base Other is missing from the expected groups because the pilot has no role there: with
  // every base disabled, the role bases alone decide.
  auto unscoped = seen(pilot_);
  std::sort(unscoped.begin(), unscoped.end());  // groups in the order of the rows' base ids
  EXPECT_EQ(unscoped, (Groups_{{"Disabled", {"D1"}}, {"Enabled", {"E1"}}}));
}

TEST_F(DULTest, PagesKeepTheEmptyGroupsAndTheDatatableSorts) {
  const Id north = Base("North", true), south = Base("South", true);
  for (int i = 0; i < 3; ++i) Make("N" + std::to_string(i), north);
  Make("S0", south);

  auto page2 = Call("GET", "/dul/get-all?page[size]=2&page[number]=2");
  ASSERT_EQ(page2.status, 200) << json::serialize(page2.body);
  // The default order is by base, then number.
  const bool north_first = north < south;
  using Groups_ = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The order of the two base ids is not assumed. With North first the four rows are N0 N1 | N2
  // S0, so page 2 holds N2 and S0. With South first they are S0 N0 | N1 N2, and page 2 has no
  // South row, yet its group is still listed. The groups keep the order North, South in both
  // cases.
  const Groups_ expected = north_first ? Groups_{{"North", {"N2"}}, {"South", {"S0"}}}
                                        : Groups_{{"North", {"N1", "N2"}}, {"South", {}}};
  EXPECT_EQ(Groups(page2), expected);
  const auto& meta = page2.body.at("meta").as_object();
  EXPECT_EQ(meta.at("page_number").as_int64(), 2);
  EXPECT_EQ(meta.at("page_size").as_int64(), 2);
  EXPECT_EQ(meta.at("total").as_int64(), 4);
  EXPECT_EQ(meta.at("total_bases").as_int64(), 2);

  // S0 was made last and N2 just before it, so the two highest numbers belong to different bases.
  // The sort picks which rows are on the page; the groups are still listed North first.
  auto dt = Call("GET", "/dul/get-all/dt?sort=-no&limit=2");
  ASSERT_EQ(dt.status, 200);
  EXPECT_EQ(Groups(dt), (Groups_{{"North", {"N2"}}, {"South", {"S0"}}}));
  const auto& dt_meta = dt.body.at("meta").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : dt_meta) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"draw", "page_number", "page_size", "records_filtered", "records_total",
                                            "total", "total_bases"}));
  EXPECT_EQ(dt_meta.at("draw").as_int64(), 1);
  EXPECT_EQ(dt_meta.at("records_total").as_int64(), 4);
}

TEST_F(DULTest, DownloadAddressesLastFifteenMinutes) {
  auto cfg = storagetest::MotoConfig();
  cfg.AutoCreateBucket = true;
  auto storage = files::storage::NewFileObjectStorage(ctx_, cfg);
  ASSERT_TRUE(storage) << storage.error().Message();
  // SetUp mounted the routes without a storage, so they have to be mounted again before an image
  // can carry a download address.
  Mount(*storage);
  const Id base = Base("North", true);
  const std::string id = Make("Pictures", base, Images({StoredFile("one.png")}));
  auto got = Call("GET", "/dul/get/" + id);
  ASSERT_EQ(got.status, 200);
  const auto& image = Attributes(got).at("images").at(0).as_object();
  // The signed address states its lifetime in seconds, and 900 seconds are the fifteen minutes.
  // The address is only inspected and not fetched, since no object was uploaded for the file.
  EXPECT_NE(Str(image.at("download_url")).find("X-Amz-Expires=900"), std::string::npos) << Str(image.at("download_url"));
  EXPECT_EQ(image.at("original_size_bytes").as_int64(), 42);
  EXPECT_FALSE(image.contains("thumbnail_download_url"));
}

TEST_F(DULTest, TheFileManagerFindsNoticesForTheirImageFolders) {
  auto a = Call("POST", "/file-manager/files/create-dul-image",
                R"({"data":[{"type":"file_manager_file","attributes":{"upload_intent_uuid":")" +
                    kernel::uuidv7::MustNew().ToString() + R"(","name":"d","dul_uuid":")" +
                    kernel::uuidv7::MustNew().ToString() + R"("}}]})");
  ASSERT_NE(a.status, 503) << json::serialize(a.body);
  // Each entry of the request gets its own result, so the refusal is read from the first element
  // of data and not from a top-level errors list. The notice id was freshly made, so the lookup
  // passed in by Mount cannot find it.
  EXPECT_EQ(Str(a.body.at("data").at(0).at("error").at("detail")), "dul not found") << json::serialize(a.body);
}

}  // namespace
