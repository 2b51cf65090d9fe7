// The /bases routes over HTTP on a loopback server: the base store and
// service on a fresh database, the file manager on a fresh moto bucket (the
// test plays the file worker by writing "ready" file rows), a signed-in user
// holding the four base keys.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_fixture.hpp"
#include "files/events/events_handler.hpp"
#include "files/file_manager_service.hpp"
#include "files/storage/moto_file_manager.hpp"
#include "identity/guards.hpp"
#include "org/bases/base_handler.hpp"
#include "../../files/cleanup_race.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace {

namespace json = boost::json;
using kernel::Id;

using testhttp::Answer;

// Puts the real routes in front of the parent fixture's store and service, so a test can send a
// request and then check the rows behind it through pool_. Call signs requests as admin_; Create,
// Update and Made build the JSON around it.
class BaseHTTPTest : public basetest::BaseTest {
 protected:
  void SetUp() override {
    // Must come first: the steps below use the ctx_, pool_ and service_ it prepares.
    basetest::BaseTest::SetUp();
    auto made = storagetest::NewMotoFileManager(ctx_, pool_);
    ASSERT_TRUE(made) << made.error().Message();
    bucket_ = made->bucket;
    storage_ = made->storage;
    file_store_ = made->file_store;
    file_manager_ = made->file_manager;
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    admin_ = accounts_->SignIn("admin@x.test", {"base.create", "base.read", "base.update", "base.delete"});
    handler_ = std::make_shared<org::BaseHandler>(service_, file_manager_, storage_);
    events_ = std::make_shared<files::FileManagerEventsHandler>(files::NewHub(files::kFileStatusHubBuffer));
    // The group adds only /api/v1; the /bases part that Call requests comes from the route file
    // itself.
    auto v1 = router_.Group("/api/v1");
    auto* auth = accounts_->Service();
    // The lambda copies the pointer rather than referring to the local, which ends with SetUp.
    // accounts_, where the pointer comes from, is declared before router_ and so is destroyed
    // after it.
    org::BaseRouteFile(handler_, events_, pool_, {identity::AuthRequired(auth), [auth](std::string key) {
                                                    return identity::PermissionRequired(auth, key);
                                                  }})(v1);
    // Started last, once the routes are registered.
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }

  void TearDown() override {
    // The server goes before the parent's teardown, because its handlers work on the database that
    // teardown ends.
    server_.reset();
    basetest::BaseTest::TearDown();
  }

  // The path is whatever follows /api/v1/bases, query included, so "/get-all?dul=maybe" works as
  // it stands.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = "") {
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/bases" + path,
                              {admin_.AccessCookieHeader(), {"Content-Type", "application/json"}}, body);
    return testhttp::AsJSON(reply);
  }
  // Takes the inside of the attributes object without its braces: "base":"North" becomes
  // {"data":{"type":"base_create","attributes":{"base":"North"}}}.
  Answer Create(const std::string& attributes, const std::string& type = "base_create") {
    return Call("POST", "/create", R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}");
  }
  // The query is appended right after the id, so it has to bring its own question mark.
  Answer Update(const std::string& id, const std::string& attributes, const std::string& query = "") {
    return Call("PATCH", "/update/" + id + query,
                R"({"data":{"type":"base_update","attributes":{)" + attributes + "}}}");
  }
  // A base made over HTTP; gives its id.
  std::string Made(const std::string& attributes) {
    auto a = Create(attributes);
    EXPECT_EQ(a.status, 201) << a.raw;
    // On a refused create the test is marked failed and the caller gets an empty text, which is no
    // usable id for the calls that follow.
    return a.status == 201 ? std::string(a.Data().at("id").as_string()) : std::string();
  }

  // A file the worker has made ready, with its object stored; gives its id.
  Id ReadyFile(const std::string& name) {
    // Uses the file manager's system root folder, looked up once and kept in the parent's folder_.
    if (folder_.Empty()) {
      auto root = file_manager_->GetOrCreateSystemRootFolder(ctx_);
      EXPECT_TRUE(root) << root.error().Message();
      folder_ = root ? root->id : Id();
    }
    files::File file;
    file.folder_id = folder_;
    file.name = file.name_normalized = name;
    file.mime_type = "image/png";
    // The photo test expects this number back as original_size_bytes.
    file.size_bytes = 1234;
    file.bucket = bucket_;
    file.object_key = "files/" + kernel::uuidv7::MustNew().ToString() + ".png";
    file.status = "ready";
    auto made = file_store_->Create(ctx_, file);
    EXPECT_TRUE(made) << made.error().Message();
    return file.id;
  }
  // Reads lifecycle_status, which is a separate column from the processing status: a file can be
  // "ready" and still be "temp" or "deleted" here.
  std::string Lifecycle(const Id& file) {
    auto row = pool_->QueryOne(ctx_, "SELECT `lifecycle_status` FROM `file_files` WHERE `id` = ?", {file});
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::string>(0) : "";
  }
  void SetLifecycle(const Id& file, const std::string& status) {
    // The id is written into the statement as a hexadecimal literal, which the database compares
    // as a binary string.
    Sql("UPDATE file_files SET lifecycle_status = '" + status + "' WHERE id = 0x" + Hex(file));
  }
  // Dropping the dashes turns the 36 characters of a UUID text into 32 hex digits, the 16 bytes of
  // the id.
  static std::string Hex(const Id& id) {
    std::string t = id.ToString();
    std::erase(t, '-');
    return t;
  }
  Id PhotoOf(const std::string& base) {
    // The text is parsed without a check, so pass only the id of a base that was really made.
    auto row = pool_->QueryOne(ctx_, "SELECT `foto_attachment_id` FROM `bases` WHERE `id` = ?", {*Id::Parse(base)});
    EXPECT_TRUE(row) << row.error().Message();
    // A NULL column means the base has no photo and gives an empty id.
    return row ? row->Get<std::optional<Id>>(0).value_or(Id()) : Id();
  }

  std::string bucket_;
  std::shared_ptr<files::storage::FileObjectStorage> storage_;
  std::shared_ptr<files::FileManagerFileRepository> file_store_;
  std::shared_ptr<files::FileManagerService> file_manager_;
  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn admin_;
  std::shared_ptr<org::BaseHandler> handler_;
  std::shared_ptr<files::FileManagerEventsHandler> events_;
  kernel::http::Router router_;
  // Declared last and therefore destroyed first, should TearDown not have reset it already.
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(BaseHTTPTest, RefusalsCarryTheirStatusCodeDetailAndPointer) {
  // One base of each category, so that asking for a base under the wrong category can be tried
  // both ways. Both directions answer 404, as if the base did not exist.
  const std::string id = Made(R"("base":"North")");
  const std::string hems = Made(R"("base":"Air","base_category":"hems")");
  // An empty detail means the text is not checked, as for unreadable JSON; an empty pointer is
  // still compared. In each row the error_code starts with the digits of the status, 4221603 for a
  // 422 for example. The update that sends only base_category is refused as having no attributes:
  // the category selects the base and does not count as a change.
  struct Case {
    std::string label, method, path, body;
    int status;
    std::string code, error_code, detail, pointer;
  } cases[] = {
      {"bad dul", "GET", "/get-all?dul=maybe", "", 422, "BASE_INVALID_PAYLOAD", "4221603", "dul must be true or false",
       "/query/dul"},
      {"bad dul on the datatable", "GET", "/get-all/dt?dul=maybe", "", 422, "BASE_INVALID_PAYLOAD", "4221603",
       "dul must be true or false", "/query/dul"},
      {"bad query category", "GET", "/get-all?category_type=boat", "", 422, "BASE_INVALID_CATEGORY", "4221606",
       "category_type/base_category must be one of: regular, hems", "/query/category_type"},
      {"only base_category", "PATCH", "/update/" + id,
       R"({"data":{"type":"base_update","attributes":{"base_category":"regular"}}})", 422, "BASE_ATTRIBUTES_REQUIRED",
       "4221607", "at least one attribute must be provided", "/data/attributes"},
      {"25:00", "PATCH", "/update/" + id,
       R"({"data":{"type":"base_update","attributes":{"default_shift_start":"25:00"}}})", 422, "BASE_INVALID_TIME",
       "4221614", "time must be HH:MM or HH:MM:SS", "/data/attributes/default_shift_start"},
      {"no range", "POST", "/create",
       R"({"data":{"type":"base","attributes":{"base":"X","default_shift_time":"morning"}}})", 422, "BASE_INVALID_TIME",
       "4221614", "default_shift_time must contain HH:MM or HH:MM:SS range", "/data/attributes/default_shift_time"},
      {"bad contact id", "POST", "/create",
       R"({"data":{"type":"base","attributes":{"base":"X","responsible_flight_rescuer_contact_ids":["x"]}}})", 422,
       "BASE_INVALID_CONTACT_IDS", "4221613", "value is invalid UUID",
       "/data/attributes/responsible_flight_rescuer_contact_ids"},
      {"bad file_uuid", "POST", "/create", R"({"data":{"type":"base","attributes":{"base":"X","file_uuid":"nope"}}})",
       422, "BASE_INVALID_UUID", "4221605", "file_uuid is invalid UUID", "/data/attributes/file_uuid"},
      {"blank name", "POST", "/create", R"({"data":{"type":"base","attributes":{"base":"   "}}})", 422,
       "BASE_NAME_REQUIRED", "4221608", "base is required", "/data/attributes/base"},
      {"no name", "POST", "/create", R"({"data":{"type":"base","attributes":{}}})", 422, "BASE_NAME_REQUIRED",
       "4221608", "base is required", "/data/attributes/base"},
      {"blank name on update", "PATCH", "/update/" + id, R"({"data":{"type":"base_update","attributes":{"base":" "}}})",
       422, "BASE_NAME_REQUIRED", "4221608", "base cannot be empty", "/data/attributes/base"},
      {"bad body category", "POST", "/create",
       R"({"data":{"type":"base","attributes":{"base":"X","base_category":"boat"}}})", 422, "BASE_INVALID_CATEGORY",
       "4221606", "base_category must be one of: regular, hems", "/data/attributes/base_category"},
      {"bad creator", "POST", "/create", R"({"data":{"type":"base","attributes":{"base":"X","created_by":"x"}}})", 422,
       "BASE_INVALID_UUID", "4221605", "invalid UUID", "/data/attributes/created_by"},
      {"bad updater on update", "PATCH", "/update/" + id,
       R"({"data":{"type":"base_update","attributes":{"updated_by":"x"}}})", 422, "BASE_INVALID_UUID", "4221605",
       "invalid UUID", "/data/attributes/updated_by"},
      {"not JSON", "POST", "/create", "{", 400, "BASE_INVALID_JSON", "4001604", "", ""},
      {"a float sort key", "POST", "/create", R"({"data":{"type":"base","attributes":{"base":"X","sortkey":1.5}}})",
       400, "BASE_INVALID_JSON", "4001604", "", ""},
      {"bad path id", "GET", "/get/nope", "", 422, "BASE_INVALID_UUID", "4221605", "uuid is invalid UUID",
       "/path/uuid"},
      {"hems base as regular", "GET", "/get/" + hems, "", 404, "BASE_NOT_FOUND", "4041601", "base not found", ""},
      {"regular base as hems", "GET", "/get/" + id + "?category_type=hems", "", 404, "BASE_NOT_FOUND", "4041601",
       "hems base not found", ""},
      {"update of a hems base as regular", "PATCH", "/update/" + hems,
       R"({"data":{"type":"base_update","attributes":{"notes":"n"}}})", 404, "BASE_NOT_FOUND", "4041601",
       "base not found", ""},
      {"bad type", "POST", "/create", R"({"data":{"type":"helicopter","attributes":{"base":"X"}}})", 422,
       "BASE_INVALID_PAYLOAD", "4221603", "type is oneof", "/data/attributes/type"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    // Stops at the first wrong status, because the checks below need an errors array in the body.
    ASSERT_EQ(a.status, c.status) << c.label << ": " << a.raw;
    ASSERT_EQ(a.body.at("errors").as_array().size(), 1u) << c.label;
    EXPECT_EQ(a.Error("status"), std::to_string(c.status)) << c.label;
    EXPECT_EQ(a.Error("code"), c.code) << c.label;
    EXPECT_EQ(a.Error("error_code"), c.error_code) << c.label;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error("detail"), c.detail) << c.label;
    }
    EXPECT_EQ(a.Error("pointer"), c.pointer) << c.label;
  }
  // Still only the two bases from the top: no refused create left a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases"), 2);
}

TEST_F(BaseHTTPTest, ACreateShowsItsDefaultsAndTheTypeNeverPicksTheCategory) {
  // The request type says "hems_base" but no base_category is sent, so the base must come out
  // regular. The blanks around the name are there to be trimmed.
  auto a = Create(R"("base":" Süd ","base_abbreviation":"S","sortkey":3)", "hems_base");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.Data().at("type").as_string(), "base");
  const auto& at = a.Attributes();
  EXPECT_EQ(at.at("base").as_string(), "Süd");
  EXPECT_EQ(at.at("base_category").as_string(), "regular");
  EXPECT_EQ(at.at("sortkey").as_int64(), 3);
  for (const char* flag : {"sms_alert", "checklist", "dry", "control_center", "dul"}) {
    EXPECT_FALSE(at.at(flag).as_bool()) << flag;
  }
  EXPECT_TRUE(at.at("is_active").as_bool());
  // Compared as serialized text, so the order of start and end counts as well as the values.
  EXPECT_EQ(json::serialize(at.at("shift_time")), R"({"start":"06:00","end":"21:00"})");
  EXPECT_EQ(at.at("utc").as_string(), "0");
  // Without a value these keys are left out altogether, neither null nor an empty list.
  EXPECT_FALSE(at.contains("foto"));
  EXPECT_FALSE(at.contains("address"));
  EXPECT_FALSE(at.contains("responsible_flight_rescuer_contact_ids"));
  // The acting user, shown by name where the name lookup knows one.
  EXPECT_EQ(at.at("created_by").as_string(), admin_.user.id.ToString()) << a.raw;

  // A single time instead of a range serves as both start and end.
  auto noon = Create(R"("base":"Noon","default_shift_time":"12:00","is_active":false)");
  ASSERT_EQ(noon.status, 201) << noon.raw;
  EXPECT_EQ(json::serialize(noon.Attributes().at("shift_time")), R"({"start":"12:00","end":"12:00"})");
  EXPECT_FALSE(noon.Attributes().at("is_active").as_bool());

  // The category is accepted in upper case. A null sort key is shown as null rather than left out.
  auto hems = Create(R"("base":"Heli","base_category":"HEMS","sortkey":null)");
  ASSERT_EQ(hems.status, 201) << hems.raw;
  EXPECT_EQ(hems.Data().at("type").as_string(), "hems_base");
  EXPECT_TRUE(hems.Attributes().at("sortkey").is_null());
  const std::string id(hems.Data().at("id").as_string());
  // The category has to be named, since a get without it looks for a regular base and would answer
  // 404.
  auto got = Call("GET", "/get/" + id + "?category_type=hems");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.Data().at("type").as_string(), "hems_base");
}

TEST_F(BaseHTTPTest, AnUpdateChangesOnlyWhatItSends) {
  const Id contact = MakeUser("Rita", "Rescuer");
  // The same contact is given in both roles, so that emptying one role later can show the other
  // untouched. The first list also holds an empty text, which must be dropped rather than refused.
  const std::string id =
      Made(R"("base":"North","sortkey":5,"responsible_flight_rescuer_contact_ids":[")" + contact.ToString() +
           R"(",""],"chief_physician_in_charge_contact_ids":[")" + contact.ToString() + "\"]");
  // Only a null sort key: it is cleared, the rest stays; data.id is never compared.
  auto cleared =
      Call("PATCH", "/update/" + id, R"({"data":{"type":"base","id":"someone-else","attributes":{"sortkey":null}}})");
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_TRUE(cleared.Attributes().at("sortkey").is_null());
  EXPECT_EQ(cleared.Attributes().at("base").as_string(), "North");
  const auto& people = cleared.Attributes().at("responsible_flight_rescuers").as_array();
  // One person and not two: the empty text in the list made no contact.
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(json::serialize(people[0]),
            R"({"id":")" + contact.ToString() + R"(","first_name":"Rita","last_name":"Rescuer"})");

  // A blank start leaves the stored start; the end comes from the combined text.
  auto shift = Update(id, R"("default_shift_start":"","default_shift_time":"07:00-19:30")");
  ASSERT_EQ(shift.status, 200) << shift.raw;
  // The stored shift was the default 06:00 to 21:00. Only the end moves to 19:30, and the 07:00 of
  // the combined text does not become the start.
  EXPECT_EQ(json::serialize(shift.Attributes().at("shift_time")), R"({"start":"06:00","end":"19:30"})");

  // An empty list removes that role's contacts; the other role's stay.
  auto emptied = Update(id, R"("responsible_flight_rescuer_contact_ids":[])");
  ASSERT_EQ(emptied.status, 200) << emptied.raw;
  // Both the id list and the list of names disappear for that role, instead of staying as empty
  // arrays.
  EXPECT_FALSE(emptied.Attributes().contains("responsible_flight_rescuer_contact_ids"));
  EXPECT_FALSE(emptied.Attributes().contains("responsible_flight_rescuers"));
  EXPECT_EQ(emptied.Attributes().at("chief_physician_in_charge_contact_ids").as_array().size(), 1u);
  // The audit ids are checked but never stored: the acting user is the updater.
  auto audited = Update(id, R"("created_by":")" + contact.ToString() + R"(","notes":"n")");
  ASSERT_EQ(audited.status, 200) << audited.raw;
  EXPECT_EQ(audited.Attributes().at("created_by").as_string(), admin_.user.id.ToString());
  EXPECT_EQ(audited.Attributes().at("updated_by").as_string(), admin_.user.id.ToString());
}

// Two updates of one base at the same moment, one of the name and one of
// the notes: both changes stay, whichever commits first.
TEST_F(BaseHTTPTest, ConcurrentUpdatesOfTwoFieldsBothStay) {
  const std::string id = Made(R"("base":"Raced","notes":"first")");
  ASSERT_FALSE(id.empty());
  for (int round = 0; round < 6; ++round) {
    // New texts in each round, so the row check below cannot be met by values left from the round
    // before.
    const std::string name = "Raced " + std::to_string(round), notes = "notes " + std::to_string(round);
    // Each callable fills one answer, and both are read only after AtOnce has returned.
    Answer named, noted;
    testenv::AtOnce({[&] { named = Update(id, R"("base":")" + name + "\""); },
                     [&] { noted = Update(id, R"("notes":")" + notes + "\""); }});
    ASSERT_EQ(named.status, 200) << named.raw;
    ASSERT_EQ(noted.status, 200) << noted.raw;
    // One row must hold both new values. If either update wrote back the whole base as it had read
    // it, the other's change would be lost and the count would be 0.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `bases` WHERE `id` = ? AND `base` = ? AND `notes` = ?",
                    {*Id::Parse(id), name, notes}),
              1)
        << "round " << round;
  }
}

TEST_F(BaseHTTPTest, TheListIsUnpagedAndTheDatatableBoundsItsPage) {
  // 101 regular bases are one more than the largest datatable page of 100. With the hems base
  // below the total is 102.
  for (int i = 0; i < 101; ++i) MakeBase("Base " + std::to_string(1000 + i));
  MakeBase("Air", "hems");

  // The paging parameters are ignored: 102 rows come back, and page_size simply equals the total.
  auto all = Call("GET", "/get-all?page=2&size=5&limit=3");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body.at("data").as_array().size(), 102u);
  EXPECT_EQ(json::serialize(all.body.at("meta")), R"({"page_number":1,"page_size":102,"total":102})");
  int hems = 0;
  // The comparison yields a bool that adds 1 for a hems base and 0 otherwise.
  for (const auto& r : all.body.at("data").as_array()) hems += r.at("type").as_string() == "hems_base";
  EXPECT_EQ(hems, 1);

  // The filter also goes by the name "category" and takes the spelling "hems-base".
  auto only_hems = Call("GET", "/get-all?category=hems-base");
  ASSERT_EQ(only_hems.status, 200);
  EXPECT_EQ(only_hems.body.at("data").as_array().size(), 1u);
  EXPECT_EQ(Call("GET", "/get-all?search=nothing-like-it").body.at("data").as_array().size(), 0u);

  // How the row counts come about: a limit of 0 is passed over and size=500 is cut to 100; a limit
  // of 7 wins over size; page -3 is read as page 1 with the default size of 20. Page 6 of 20
  // starts after 100 rows and finds the last 2 of 102. A size that is no number falls back to 20.
  struct Case {
    std::string query;
    std::size_t rows;
    // Without a draw parameter the draw repeats the page in use: 1 for page -3, 2 for page 2. With
    // a category filter both totals count that category only, 101 here.
    std::string meta;
  } cases[] = {
      {"?limit=0&size=500", 100, R"({"draw":1,"records_total":102,"records_filtered":102})"},
      {"?limit=7&size=500", 7, R"({"draw":1,"records_total":102,"records_filtered":102})"},
      {"?page=-3&sort=-base", 20, R"({"draw":1,"records_total":102,"records_filtered":102})"},
      {"?page=6&size=20&draw=9", 2, R"({"draw":9,"records_total":102,"records_filtered":102})"},
      {"?page=2&size=x&category_type=regular", 20, R"({"draw":2,"records_total":101,"records_filtered":101})"},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", "/get-all/dt" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << a.raw;
    EXPECT_EQ(a.body.at("data").as_array().size(), c.rows) << c.query;
    EXPECT_EQ(json::serialize(a.body.at("meta")), c.meta) << c.query;
  }
}

TEST_F(BaseHTTPTest, ThePhotoFollowsTheBaseThroughTheFileManager) {
  // The file starts without an attachment. Creating the base with its id has to make one.
  const Id front = ReadyFile("front.png");
  auto made = Create(R"("base":"North","file_uuid":")" + front.ToString() + "\"");
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string id(made.Data().at("id").as_string());
  const auto& foto = made.Attributes().at("foto").as_object();
  const std::string attachment(foto.at("uuid").as_string());
  // The bucket was made for this test, so its name in the link shows that the link leads to this
  // storage.
  EXPECT_NE(std::string(foto.at("download_url").as_string()).find(bucket_), std::string::npos) << made.raw;
  EXPECT_EQ(foto.at("original_size_bytes").as_int64(), 1234);
  EXPECT_FALSE(foto.contains("thumbnail_download_url"));
  EXPECT_EQ(Lifecycle(front), "active");
  // The attachment must point back to the base by its id as text and be marked as the primary
  // photo.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE id = ? AND ref_type = 'base_photo' AND ref_id = ? AND "
                  "category = 'photo' AND is_primary = 1",
                  {*Id::Parse(attachment), id}),
            1);

  // The front end's round trip keeps the photo.
  auto kept = Update(id, R"("file_uuid":")" + attachment + "\"");
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.Attributes().at("foto").at("uuid").as_string(), attachment);
  // A second row would mean that the attachment id had been treated as a new file to attach.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 1);

  // Another base's attachment is no photo of this one: it is taken as a file
  // id, which names no file.
  const Id other_file = ReadyFile("other.png");
  const std::string other = Made(R"("base":"South","file_uuid":")" + other_file.ToString() + "\"");
  // This is a real attachment, only of another base, so the refusal below turns on whose photo it
  // is.
  const Id other_attachment = PhotoOf(other);
  auto taken = Update(id, R"("file_uuid":")" + other_attachment.ToString() + "\"");
  EXPECT_EQ(taken.status, 400) << taken.raw;
  EXPECT_EQ(taken.Error("title"), "Update failed");
  EXPECT_EQ(taken.Error("code"), "BASE_UPDATE_FAILED");
  // The refused update leaves the photo as it was.
  EXPECT_EQ(PhotoOf(id).ToString(), attachment);

  // A file id attaches that file. The previous file is reconciled: still
  // referenced by its attachment, it is active again (it was set back to
  // temp to see that).
  const Id side = ReadyFile("side.png");
  SetLifecycle(front, "temp");
  auto swapped = Update(id, R"("file_uuid":")" + side.ToString() + "\"");
  ASSERT_EQ(swapped.status, 200) << swapped.raw;
  // The new file gets an attachment of its own, so the id shown changes with it.
  EXPECT_NE(swapped.Attributes().at("foto").at("uuid").as_string(), attachment);
  EXPECT_EQ(Lifecycle(side), "active");
  EXPECT_EQ(Lifecycle(front), "active");

  // "" clears the photo and reconciles its file.
  SetLifecycle(side, "temp");
  auto cleared = Update(id, R"("file_uuid":"")");
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_FALSE(cleared.Attributes().contains("foto"));
  // The base row itself has lost the reference; the photo is not merely missing from the answer.
  EXPECT_TRUE(PhotoOf(id).Empty());
  EXPECT_EQ(Lifecycle(side), "active");

  // A delete reconciles the removed base's photo file.
  const Id back = ReadyFile("back.png");
  const std::string third = Made(R"("base":"East","file_uuid":")" + back.ToString() + "\"");
  // Set back to temp first, because creating the base had made the file active and the check after
  // the delete would otherwise prove nothing.
  SetLifecycle(back, "temp");
  auto gone = Call("DELETE", "/delete/" + third);
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(Lifecycle(back), "active");
}

// Eight rounds of the orphan clean-up racing an update that makes an
// orphaned file the base's photo, the update started a little later each
// round. Whichever wins: the photo is set and its file active, or the update
// is refused as for a file id naming no file and the photo stays; no base
// ever names a photo whose file is gone.
TEST_F(BaseHTTPTest, APhotoSetWhileTheCleanupRemovesItsFileIsKeptOrRefused) {
  const std::string id = Made(R"("base":"North")");
  ASSERT_FALSE(id.empty());
  int set = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Id file = ReadyFile("race-" + std::to_string(round) + ".png");
    // Turns the new file into one the clean-up will remove. Without this there would be nothing to
    // race for.
    ASSERT_TRUE(pool_->Exec(ctx_, filestest::kOrphanedLongAgo, {file}));
    // The photo left by the last round the update won, or an empty id if it has won none yet.
    const Id before = PhotoOf(id);
    Answer updated;
    // The round number is handed over to shift the start of the update. The lambda writes the
    // answer, which is read only after both sides have finished.
    auto cleaned = filestest::CleanupRacing(*file_manager_, ctx_, round, [&] {
      updated = Update(id, R"("file_uuid":")" + file.ToString() + "\"");
    });
    ASSERT_TRUE(cleaned) << cleaned.error().Message();
    // Losing a file to the update must not count as a failed removal.
    EXPECT_EQ(cleaned->failed, 0);
    if (updated.status == 200) {
      ++set;
      // The update won: the base's photo is an attachment of exactly this file, and the file is no
      // longer up for removal.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE id = ? AND file_id = ?", {PhotoOf(id), file}), 1);
      EXPECT_EQ(Lifecycle(file), "active");
    } else {
      ASSERT_EQ(updated.status, 400) << updated.raw;
      EXPECT_EQ(updated.Error("detail"), "file not found");
      EXPECT_EQ(PhotoOf(id), before);
      // The clean-up won: the file row remains but is marked deleted, and no attachment may have
      // been left for it.
      EXPECT_EQ(Lifecycle(file), "deleted");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE file_id = ?", {file}), 0);
    }
    // Looks across the whole bases table, so damage from an earlier round would show here too.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM bases b JOIN attachments a ON a.id = b.foto_attachment_id "
                    "JOIN file_files f ON f.id = a.file_id WHERE f.lifecycle_status = 'deleted'"),
              0);
  }
  // Recorded but not asserted, since timing decides who wins and either result is allowed.
  RecordProperty("photos_that_won", set);
}

TEST_F(BaseHTTPTest, ACreateWaitsForAFileStillInProcessing) {
  const Id file = ReadyFile("late.png");
  // Takes the ready file back to processing before the create starts, so the create finds it
  // unfinished.
  Sql("UPDATE file_files SET status = 'processing' WHERE id = 0x" + Hex(file));
  // The worker finishes the file while the create waits for it.
  std::thread worker([&] {
    // The pause gives the create time to arrive and find the file still in processing; a shorter
    // one could finish the file first and leave nothing to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto done = pool_->Exec(ctx_, "UPDATE file_files SET status = 'ready' WHERE id = ?", {file});
    EXPECT_TRUE(done) << done.error().Message();
  });
  auto made = Create(R"("base":"Late","file_uuid":")" + file.ToString() + "\"");
  // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a thread
  // that was not joined ends the whole program.
  worker.join();
  ASSERT_EQ(made.status, 201) << made.raw;
  // The waiting must end in one attachment, not in one for each attempt.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE file_id = ?", {file}), 1);

  // A file that failed processing is refused at once.
  const Id failed = ReadyFile("failed.png");
  Sql("UPDATE file_files SET status = 'failed' WHERE id = 0x" + Hex(failed));
  auto refused = Create(R"("base":"Failed","file_uuid":")" + failed.ToString() + "\"");
  ASSERT_EQ(refused.status, 422) << refused.raw;
  EXPECT_EQ(refused.Error("detail"), "cannot resolve attachment from file_uuid");
  EXPECT_EQ(refused.Error("pointer"), "/data/attributes/file_uuid");
  EXPECT_EQ(refused.Error("code"), "BASE_INVALID_PAYLOAD");
  // The refusal comes with nothing stored: no base without its photo is left behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases WHERE base = 'Failed'"), 0);
}

TEST_F(BaseHTTPTest, DeleteAnswers) {
  const std::string hems = Made(R"("base":"Air","base_abbreviation":"A","base_category":"hems")");
  // The delete takes the category under the name base_category, where the get above used
  // category_type.
  auto gone = Call("DELETE", "/delete/" + hems + "?base_category=hems");
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.Data().at("type").as_string(), "hems_base_delete");
  EXPECT_EQ(gone.Data().at("id").as_string(), hems);
  std::vector<std::string> keys;
  // Collected in the order of the answer, so the comparison fixes the order of the keys as well as
  // their set.
  for (const auto& [k, v] : gone.Attributes()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"base", "base_abbreviation", "base_category", "created_at", "created_by",
                                            "deleted_at", "deleted_by", "updated_at", "updated_by"}));
  EXPECT_EQ(gone.Attributes().at("base_category").as_string(), "hems");
  EXPECT_EQ(gone.Attributes().at("deleted_by").as_string(), admin_.user.id.ToString());
  EXPECT_FALSE(gone.Attributes().at("deleted_at").as_string().empty());

  // A fresh id that no base has. The delete still answers 200, with a short body that says only
  // that it is deleted, and not 404.
  const std::string unknown = kernel::uuidv7::MustNew().ToString();
  auto none = Call("DELETE", "/delete/" + unknown);
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(json::serialize(none.body),
            R"({"data":{"type":"base_delete","id":")" + unknown + R"(","attributes":{"deleted":true}}})");

  const std::string used = Made(R"("base":"Used")");
  // The test creates the referencing table itself, so it must not already be among the fixture's
  // tables. The foreign key has no ON DELETE clause, so the database will not drop a base row
  // while a handover points to it.
  Sql("CREATE TABLE shift_handovers (id BINARY(16) PRIMARY KEY, base_id BINARY(16) NULL, deleted_at DATETIME(3) NULL, "
      "CONSTRAINT fk_shift_handovers_base FOREIGN KEY (base_id) REFERENCES bases (id))");
  ASSERT_TRUE(pool_
                  ->Exec(ctx_, "INSERT INTO shift_handovers (id, base_id) VALUES (?, ?)",
                         {kernel::uuidv7::MustNew(), *Id::Parse(used)})
                  .has_value());
  auto refused = Call("DELETE", "/delete/" + used);
  ASSERT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.Error("title"), "Delete failed");
  EXPECT_EQ(refused.Error("code"), "BASE_DELETE_FAILED");
  EXPECT_EQ(refused.Error("error_code"), "4001611");
  // The reason has to name what still uses the base in plain words, "shift handovers" rather than
  // the table name.
  EXPECT_NE(refused.Error("detail").find("shift handovers"), std::string::npos) << refused.raw;
  // The refused delete leaves the base readable.
  EXPECT_EQ(Call("GET", "/get/" + used).status, 200);
}

TEST_F(BaseHTTPTest, EveryRouteAsksForItsOwnPermission) {
  // Signed in with the read key alone: the three reading routes must open and the three writing
  // routes must not.
  auto reader = accounts_->SignIn("reader@x.test", {"base.read"});
  const std::string id = Made(R"("base":"North")");
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {{"GET", "/get-all", 200}, {"GET", "/get-all/dt", 200},     {"GET", "/get/" + id, 200},
               {"POST", "/create", 403}, {"PATCH", "/update/" + id, 403}, {"DELETE", "/delete/" + id, 403}};
  for (const auto& c : cases) {
    // Goes round Call, which would send the admin's cookie. The body holds no data, yet the
    // writing routes answer 403 rather than complain about it, so the permission is judged first.
    auto reply = testhttp::Do(server_->port(), c.method, "/api/v1/bases" + c.path, {reader.AccessCookieHeader()}, "{}");
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << reply.body;
  }
  // Without a cookie the answer is 401, not signed in, as opposed to 403 for a user who lacks the
  // key.
  EXPECT_EQ(testhttp::Do(server_->port(), "GET", "/api/v1/bases/get-all").status, 401);
  // The event stream is the file manager's, behind base.read.
  {
    // An event stream stays open, so the test reads from a raw connection up to the first message
    // instead of waiting for a full reply. The message starts with a colon, which makes it a
    // comment in the event stream format. The block closes the connection before the next request.
    testhttp::Conn conn(server_->port());
    conn.Send(testhttp::RequestText("GET", "/api/v1/bases/events", {reader.AccessCookieHeader()}));
    EXPECT_TRUE(conn.ReadUntil(": connected\n\n", std::chrono::seconds(5))) << conn.Raw();
  }
  // The file manager's own read key does not open the stream under /bases, even though the same
  // events handler serves it.
  auto nobody = accounts_->SignIn("nobody@x.test", {"file_manager.read"});
  EXPECT_EQ(testhttp::Do(server_->port(), "GET", "/api/v1/bases/events", {nobody.AccessCookieHeader()}).status, 403);
}

}  // namespace
