// The file manager's file, entity image and attachment endpoints over HTTP
// against MariaDB and moto, with signed-in users holding chosen permissions;
// the test plays the browser (the PUT to the presigned address) and the
// processing worker (status moves on the rows).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <map>
#include <tuple>
#include <vector>

#include "files/error_mapping.hpp"
#include "files/errors.hpp"
#include "files/http_fixture.hpp"

namespace {

namespace json = boost::json;
using files::Id;
using ::testing::HasSubstr;

// Adds nothing to the HTTP fixture, which supplies writer_, the stores and the recorded
// helicopters, bases and users. A test may swap service_ for another one, but then has to mount
// the routes again.
class FileEndpointsTest : public filestest::HTTPTest {};

// Follows one file by its id through create, read, rename and move, so each step depends on the
// one before it. The second half turns to the upload intents and needs one completed by the create
// and one still pending.
TEST_F(FileEndpointsTest, TheUploadRoadEndToEnd) {
  auto docs = Folder("Docs");
  // Kept by name because the cancel request further down sends it again, by then as an intent that
  // the create has completed.
  const std::string intent = Intent("report.txt");
  auto created = Call(writer_, "POST", "/files/create",
                      CreateBody(intent, " report.txt ", R"(,"folder_id":")" + docs.id.ToString() + "\""));
  ASSERT_EQ(created.status, 201) << json::serialize(created.body);
  // The whole object is compared, so a missing or an extra member fails too. The order of the
  // members does not matter to the comparison.
  EXPECT_EQ(created.body.at("meta"), (json::value{{"total", 1}, {"success", 1}, {"failed", 0}, {"partial_success", false}}));
  const auto& item = created.body.at("data").at(0).as_object();
  EXPECT_EQ(item.at("message"), "created");
  const auto& file = item.at("resource").as_object();
  const std::string file_id(file.at("id").as_string());
  EXPECT_EQ(Str(file.at("attributes").at("folder_id")), docs.id.ToString());
  // Nobody plays the processing worker in this test, so the file stays at uploaded. The read, the
  // rename and the move below therefore also show that they work on a file that is not ready.
  EXPECT_EQ(file.at("attributes").at("status"), "uploaded");

  auto got = Call(writer_, "GET", "/files/get/" + file_id);
  ASSERT_EQ(got.status, 200);
  const auto& detail = got.body.at("data").at("attributes").as_object();
  EXPECT_EQ(Str(detail.at("location").at("folder_id")), docs.id.ToString());
  // The signature parameter tells a presigned link from the plain address of the object.
  EXPECT_THAT(std::string(detail.at("download_url").as_string()), HasSubstr("X-Amz-Signature"));
  EXPECT_TRUE(detail.contains("audit"));

  // The update route takes more than one type: file_manager_file here and file_manager_file_update
  // in the move below. The id in the body has to repeat the one in the path.
  auto renamed = Call(writer_, "PATCH", "/files/update/" + file_id,
                      R"({"data":{"type":"file_manager_file","id":")" + file_id + R"(","attributes":{"name":"final.txt"}}})");
  ASSERT_EQ(renamed.status, 200) << json::serialize(renamed.body);
  EXPECT_EQ(renamed.body.at("data").at("attributes").at("name"), "final.txt");
  // A blank folder_id moves the file to the top level: no location then.
  auto top = Call(writer_, "PATCH", "/files/update/" + file_id,
                  R"({"data":{"type":"file_manager_file_update","id":")" + file_id + R"(","attributes":{"folder_id":" "}}})");
  ASSERT_EQ(top.status, 200) << json::serialize(top.body);
  // Checked with contains because location is left out altogether for a file at the top level, not
  // sent as null.
  EXPECT_FALSE(Call(writer_, "GET", "/files/get/" + file_id).body.at("data").at("attributes").as_object().contains("location"));

  // Cancel always answers 200; the completed intent is refused in its item.
  const std::string pending = Intent("later.txt");
  auto cancel = Call(writer_, "DELETE", "/files/cancel-upload",
                     R"({"data":[{"type":"file_manager_file_cancel_upload","attributes":{"upload_intent_uuid":")" +
                         pending + R"("}},{"type":"file_manager_file_cancel_upload","attributes":{"upload_intent_uuid":")" +
                         intent + R"("}}]})");
  EXPECT_EQ(cancel.status, 200) << json::serialize(cancel.body);
  // The results stand in the order of the request: index 0 is the pending intent, index 1 the
  // completed one. One success and one refusal make partial_success true.
  EXPECT_EQ(cancel.body.at("data").at(0).at("resource").at("attributes").at("status"), "canceled");
  EXPECT_EQ(cancel.body.at("data").at(1).at("error").at("status"), 409);
  EXPECT_EQ(cancel.body.at("meta").at("partial_success"), true);

  // A create of the cancelled intent: a one-item request answers its item's status.
  auto expired = Call(writer_, "POST", "/files/create", CreateBody(pending, "x.txt"));
  EXPECT_EQ(expired.status, 409) << json::serialize(expired.body);
  EXPECT_EQ(expired.body.at("data").at(0).at("error").at("status"), 409);
  EXPECT_EQ(expired.body.at("data").at(0).at("error").at("code"), "FILE_MANAGER_UPLOAD_INTENT_CONFLICT");
  EXPECT_EQ(expired.body.at("data").at(0).at("error").at("title"), "Upload intent conflict");
}

// Covers two levels of failure. A fault in the request as a whole gives a single entry under
// errors and its own status; a fault in one item of a list is reported inside that item under
// data, and the other items still run.
TEST_F(FileEndpointsTest, BodyAndItemChecks) {
  // An empty detail, pointer or code means that the case does not compare that member; the status
  // is compared in all of them.
  struct Case {
    std::string what, method, path, body;
    int status;
    std::string detail, pointer, code;
  };
  // Left open right after size_bytes so that each use supplies the value and the closing braces:
  // "5" in quotes makes a string, which fails the whole body with 400, while -1 further down is a
  // number and fails just its item.
  const std::string intent_item = R"({"type":"file_manager_file_upload_intent","attributes":{"name":"a.txt","content_type":"text/plain","size_bytes":)";
  // The last case reads the id that the PATCH cases use and gets 404, so no such file exists.
  // Their 422 answers thus show that the body is checked before the file is looked up.
  const std::vector<Case> cases = {
      {"not JSON", "POST", "/files/upload", "{", 400, "", "", "INVALID_REQUEST"},
      {"empty object", "POST", "/files/upload", "{}", 422, "data must be an array", "/data", "FILE_MANAGER_VALIDATION_FAILED"},
      {"data an object", "POST", "/files/create", R"({"data":{}})", 422, "data must be an array", "/data", ""},
      {"empty list", "DELETE", "/files/cancel-upload", R"({"data":[]})", 422, "data must contain at least one item", "/data", ""},
      {"size of the wrong kind", "POST", "/files/upload", R"({"data":[)" + intent_item + R"("5"}}]})", 400, "", "", "INVALID_REQUEST"},
      {"bad path id", "GET", "/files/get/not-a-uuid", "", 422, "uuid is invalid UUID", "/path/uuid", ""},
      {"id in other case", "PATCH", "/files/update/018f3abc-def0-7abc-9def-0123456789ab",
       R"({"data":{"type":"file_manager_file","id":"018F3ABC-DEF0-7ABC-9DEF-0123456789AB","attributes":{"name":"x"}}})", 422,
       "id does not match path uuid", "/data/id", ""},
      {"no attribute", "PATCH", "/files/update/018f3abc-def0-7abc-9def-0123456789ab",
       R"({"data":{"type":"file_manager_file","id":"018f3abc-def0-7abc-9def-0123456789ab","attributes":{"name":null}}})", 422,
       "at least one attribute must be provided", "/data/attributes", ""},
      {"bad folder", "PATCH", "/files/update/018f3abc-def0-7abc-9def-0123456789ab",
       R"({"data":{"type":"file_manager_file","id":"018f3abc-def0-7abc-9def-0123456789ab","attributes":{"folder_id":"x"}}})", 422,
       "folder_id is invalid UUID", "/data/attributes/folder_id", ""},
      {"missing file", "GET", "/files/get/018f3abc-def0-7abc-9def-0123456789ab", "", 404, "file not found", "",
       "FILE_MANAGER_FILE_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Call(writer_, c.method, c.path, c.body);
    ASSERT_EQ(a.status, c.status) << json::serialize(a.body);
    const auto& e = Error(a);
    EXPECT_EQ(a.body.at("errors").as_array().size(), 1u);
    if (!c.detail.empty()) {
      EXPECT_EQ(Str(e.at("detail")), c.detail);
    }
    if (!c.pointer.empty()) {
      EXPECT_EQ(Str(e.at("source").at("pointer")), c.pointer);
    }
    if (!c.code.empty()) {
      EXPECT_EQ(Str(e.at("code")), c.code);
    }
  }

  // Per item: each check with its text; one good item makes it 207.
  const std::string items = R"({"data":[)" + intent_item + R"(-1}},)" +
                            R"({"type":" file_manager_file_upload_intent ","attributes":{"name":"b.txt","content_type":"text/plain","size_bytes":2}},)" +
                            R"({"type":"FILE_MANAGER_FILE_UPLOAD_INTENT","attributes":{"name":"c","content_type":"t","size_bytes":1}},)" +
                            R"({"type":"file_manager_file_upload_intent","attributes":{"name":" ","content_type":"t"}},)" +
                            R"({"type":"file_manager_file_upload_intent","attributes":{"name":"d"}}]})";
  // Five items go in and just the second is good, which gives the counts 5, 1 and 4 checked at the
  // end.
  auto mixed = Call(writer_, "POST", "/files/upload", items);
  ASSERT_EQ(mixed.status, 207) << json::serialize(mixed.body);
  const auto& data = mixed.body.at("data").as_array();
  EXPECT_EQ(data[0].at("error").at("detail"), "size_bytes must be greater than or equal to 0");
  EXPECT_EQ(data[0].at("error").at("code"), "FILE_MANAGER_VALIDATION_FAILED");
  // This item's type has blanks around it and is accepted, while the upper-case type of the next
  // item is refused: the type is trimmed but its case counts.
  EXPECT_EQ(data[1].at("success"), true);
  // Both forms pass: no required_headers at all, or a set without host. A browser fills in Host
  // itself and does not let a script set it, so asking the client for it could not be met.
  EXPECT_FALSE(data[1].at("resource").at("attributes").as_object().contains("required_headers") &&
               data[1].at("resource").at("attributes").at("required_headers").as_object().contains("host"));
  EXPECT_EQ(data[2].at("error").at("detail"), "type must be file_manager_file_upload_intent");
  // A name of blanks counts as missing. The item has no size_bytes either, yet the name is what
  // gets reported.
  EXPECT_EQ(data[3].at("error").at("detail"), "name is required");
  EXPECT_EQ(data[4].at("error").at("detail"), "content_type is required");
  EXPECT_EQ(mixed.body.at("meta"), (json::value{{"total", 5}, {"success", 1}, {"failed", 4}, {"partial_success", true}}));

  auto creates = Call(writer_, "POST", "/files/create",
                      R"({"data":[{"type":"file_manager_file","attributes":{"upload_intent_uuid":"x","name":"a"}},)"
                      R"({"type":"file_manager_file","attributes":{"upload_intent_uuid":"018f3abc-def0-7abc-9def-0123456789ab","name":"a","folder_id":"nope"}}]})");
  EXPECT_EQ(creates.status, 200);  // none succeeded, more than one item
  EXPECT_EQ(creates.body.at("data").at(0).at("error").at("detail"), "upload_intent_uuid is invalid UUID");
  // The intent id of this item is well formed but belongs to no intent. The answer still names
  // folder_id, so the form of the ids is checked before the intent is looked up.
  EXPECT_EQ(creates.body.at("data").at(1).at("error").at("detail"), "folder_id is invalid UUID");
  // A created item carries a message, as the upload test above checks; a failed one has no such
  // member at all.
  EXPECT_FALSE(creates.body.at("data").at(0).as_object().contains("message"));
}

TEST_F(FileEndpointsTest, ADatabaseFailureAnswersWithoutItsText) {
  auto docs = Folder("Docs");
  auto file = StoredFile(docs, "a.txt");
  // Refuses any update of the table, so the rename passes the checks of the request and fails in
  // the database. SQLSTATE 45000 is the general class for errors raised by SQL code itself.
  Sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON file_files FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'secret internal text'");
  auto a = Call(writer_, "PATCH", "/files/update/" + file.id.ToString(),
                R"({"data":{"type":"file_manager_file","id":")" + file.id.ToString() + R"(","attributes":{"name":"b.txt"}}})");
  ASSERT_EQ(a.status, 400) << json::serialize(a.body);
  EXPECT_EQ(Error(a).at("title"), "Update failed");
  // A fixed text stands in for the database's message. The mapping test at the end of the file
  // expects the opposite of a plain unknown error, whose own text is kept in the detail.
  EXPECT_EQ(Error(a).at("detail"), "file manager action failed");
  EXPECT_EQ(Error(a).at("code"), "FILE_MANAGER_ACTION_FAILED");
  EXPECT_EQ(Error(a).at("error_code"), "4002112");
  // Searches the whole serialized body, so the text may not turn up in another member either.
  EXPECT_EQ(json::serialize(a.body).find("secret"), std::string::npos);
}

// A loopback port that nothing listens on: bound, read and closed again.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr was zeroed and no port was set, so the bind asks for port 0 and the system picks a free
  // one. listen is never called, which is why a connection to the port is refused even before the
  // socket is closed.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Writes the port the system chose back into addr, where the return below reads it.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The socket address holds the port in network byte order; without the conversion a
  // little-endian machine would return the two bytes swapped.
  return ntohs(addr.sin_port);
}

// The uploads are made while the store is up; then the store is gone (the
// service's storage points at a closed port), and every route that has to
// reach it answers 503 without a word of the storage client's text.
TEST_F(FileEndpointsTest, AnUnreachableStoreAnswers503WithoutTheClientsText) {
  const Id heli = kernel::uuidv7::MustNew();
  // The aircraft has to be known, or its create would be answered with "aircraft not found" and
  // would not show what an unreachable store does.
  helicopters_->records[heli] = {"D-HABC"};
  const std::string plain = Intent("scan.txt");
  const std::string picture = Intent("p.png", "image/png", "x", "/files/upload-aircraft-image");
  const std::string pending = Intent("later.txt");

  // A copy, so that cfg_ keeps the address of the running store; the endpoint is the one setting
  // that changes.
  auto cfg = cfg_;
  cfg.Endpoint = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto dead = std::make_shared<files::storage::FileObjectStorage>(cfg, files::storage::ResolveCredentials(cfg));
  // The order matters: service_ is replaced first and the routes are mounted afterwards, so that
  // the requests below run against the service with the dead store. The three intents above had to
  // be made before this point.
  service_ = NewService({.outbox = true, .storage = dead});
  Mount({.helicopters = helicopters_, .bases = bases_, .users = users_});

  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"POST", "/files/create", CreateBody(plain, "scan.txt")},
      {"POST", "/files/create-aircraft-image", CreateBody(picture, "p.png", R"(,"aircraft_uuid":")" + heli.ToString() + "\"")},
      {"DELETE", "/files/cancel-upload",
       R"({"data":[{"type":"file_manager_file_cancel_upload","attributes":{"upload_intent_uuid":")" + pending + "\"}}]}"},
  };
  for (const auto& [method, path, body] : cases) {
    auto a = Call(writer_, method, path, body);
    EXPECT_EQ(a.status, 503) << path << ": " << a.raw;
    // Looks through the raw answer for the store's address, for words of a connection error and
    // for the names of S3 operations, so a leak outside the parsed members is found as well.
    for (const char* text : {"127.0.0.1", "connect", "s3 ", "HeadObject", "DeleteObject"}) {
      EXPECT_EQ(a.raw.find(text), std::string::npos) << path << " shows " << text << ": " << a.raw;
    }
  }
  // Nothing was made of the uploads: no file row, the intents still pending.
  auto files = pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM file_files", {});
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->Get<std::int64_t>(0), 0);
  auto pending_rows = pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM file_upload_intents WHERE status = 'pending'", {});
  ASSERT_TRUE(pending_rows.has_value());
  // The three intents are the ones for scan.txt, p.png and later.txt. The last one counts too: a
  // cancel that cannot reach the store must leave its intent pending, so that it can be cancelled
  // again.
  EXPECT_EQ(pending_rows->Get<std::int64_t>(0), 3);
}

// Walks the write routes with a user who holds nothing but file_manager.read. A new write route
// belongs in this list, since nothing here finds it by itself.
TEST_F(FileEndpointsTest, AReaderIsRefusedEveryWriteRoute) {
  auto reader = accounts_->SignIn("reader@x.test", {"file_manager.read"});
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"POST", "/files/create"}, {"POST", "/files/create-aircraft-image"}, {"POST", "/files/create-base-image"},
      {"POST", "/files/create-dul-image"}, {"POST", "/files/create-user-image"}, {"POST", "/files/upload"},
      {"POST", "/files/upload-aircraft-image"}, {"POST", "/files/upload-base-image"},
      {"POST", "/files/upload-dul-image"}, {"POST", "/files/upload-user-image"}, {"DELETE", "/files/cancel-upload"},
      {"PATCH", "/files/update/018f3abc-def0-7abc-9def-0123456789ab"}, {"POST", "/attachments/create"},
      {"DELETE", "/attachments/delete/018f3abc-def0-7abc-9def-0123456789ab"}};
  for (const auto& [method, path] : writes) {
    SCOPED_TRACE(method + " " + path);
    // An empty object is no valid body; the writer gets 422 for it on /files/upload in an earlier
    // test. The 403 here therefore shows that the permission is checked before the body.
    auto a = Call(reader, method, path, "{}");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(Error(a).at("detail"), "insufficient permission");
  }
  // The counter-check: with the read permission the request gets past the gate and as far as the
  // lookup, which finds no file and answers 404 instead of 403.
  EXPECT_EQ(Call(reader, "GET", "/files/get/018f3abc-def0-7abc-9def-0123456789ab").status, 404);
}

// The live files of a picture's folder, by id text.
std::vector<std::string> LiveIn(files::FileManagerService& service, const kernel::Context& ctx, const Id& folder) {
  std::vector<std::string> ids;
  auto listed = service.ListFilesByFolder(ctx, folder, "name", 0, 0);
  // An ASSERT is possible only in a function that returns void, so the failure is recorded here
  // and the rows are read behind an if. After a failed listing the caller gets an empty list.
  EXPECT_TRUE(listed.has_value());
  if (listed) {
    for (const auto& f : listed->rows) ids.push_back(f.id.ToString());
  }
  return ids;
}

// The variable current holds the id of the picture that should be the folder's one live file. Each
// step either leaves it in place or replaces it and then updates current, so the steps depend on
// their order.
TEST_F(FileEndpointsTest, AnAircraftFolderKeepsOnePicture) {
  const Id heli = kernel::uuidv7::MustNew();
  helicopters_->records[heli] = {"D-HXYZ"};
  auto item = [&](const std::string& intent) {
    return R"({"type":"file_manager_file_create","attributes":{"upload_intent_uuid":")" + intent +
           R"(","name":"photo.png","aircraft_uuid":")" + heli.ToString() + R"("}})";
  };
  // Wraps a single item, so the request answers with the status of that item: 201 or 404, not the
  // 207 of a mixed list.
  auto body = [&](const std::string& intent) { return R"({"data":[)" + item(intent) + "]}"; };
  // Counts all rows of the table, trashed ones included, so a new file left behind in the trash by
  // a failed replacement shows up here though LiveIn would miss it.
  auto files_count = [&] {
    auto row = pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM file_files", {});
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<std::int64_t>(0) : -1;
  };

  // Two items for the aircraft in one request: the second meets the first,
  // which has only been uploaded.
  auto first = Call(writer_, "POST", "/files/create-aircraft-image",
                    R"({"data":[)" + item(Intent("p.png", "image/png", "x", "/files/upload-aircraft-image")) + "," +
                        item(Intent("p2.png", "image/png")) + "]}");
  ASSERT_EQ(first.status, 207) << json::serialize(first.body);
  EXPECT_TRUE(first.body.at("data").at(0).at("success").as_bool());
  EXPECT_EQ(first.body.at("data").at(1).at("error").at("status"), 404);
  EXPECT_EQ(first.body.at("data").at(1).at("error").at("detail"), "file not found");
  std::string current(first.body.at("data").at(0).at("resource").at("id").as_string());
  auto aircraft = service_->GetFolderByParentAndName(ctx_, Root().id, "aircraft");
  // Two checks in one: the first fails when the query failed, the second when the query ran but
  // found no folder.
  ASSERT_TRUE(aircraft && *aircraft);
  auto folder = service_->GetFolderByParentAndName(ctx_, (*aircraft)->id, "d-hxyz");
  ASSERT_TRUE(folder && *folder);
  // The folder keeps the spelling of the registration, while the lookup above found it by the
  // lower-case name.
  EXPECT_EQ((*folder)->name, "D-HXYZ");
  const Id folder_id = (*folder)->id;
  EXPECT_EQ(LiveIn(*service_, ctx_, folder_id), std::vector<std::string>{current});

  // An earlier picture on its way refuses the new one and nothing is made;
  // a ready one, or one whose processing failed, gives way to it for good.
  struct Case {
    std::string status;
    bool replaced;
  };
  // The refused states come first and leave current as it is. The failed round then replaces it,
  // and the ready round works on the picture made in the failed round.
  for (const Case& c : std::vector<Case>{{"uploaded", false},
                                         {"processing", false},
                                         {"validated", false},
                                         {"failed", true},
                                         {"ready", true}}) {
    SCOPED_TRACE(c.status);
    // Plays the worker by writing the status straight into the row. The id goes in as a hex
    // literal, which MariaDB reads as raw bytes.
    Run("UPDATE file_files SET status = '" + c.status + "' WHERE id = 0x" + HexOf(*Id::Parse(current)));
    // Read before the request because a replacement purges the row, and its object key is still
    // needed afterwards to check that the object is gone.
    auto earlier = file_store_->GetByIDAny(ctx_, *Id::Parse(current));
    ASSERT_TRUE(earlier && *earlier);
    const std::string intent = Intent("q.png", "image/png");
    const auto before = files_count();
    auto next = Call(writer_, "POST", "/files/create-aircraft-image", body(intent));
    // The stored object is deleted in the background after the row, so the check with ObjectExists
    // below would race with that deletion without this wait.
    service_->WaitForBackgroundTasks();
    if (!c.replaced) {
      EXPECT_EQ(next.status, 404) << json::serialize(next.body);
      EXPECT_EQ(next.body.at("data").at(0).at("error").at("title"), "Not found");
      EXPECT_EQ(next.body.at("data").at(0).at("error").at("detail"), "file not found");
      EXPECT_EQ(files_count(), before);
      EXPECT_EQ(LiveIn(*service_, ctx_, folder_id), std::vector<std::string>{current});
      continue;
    }
    ASSERT_EQ(next.status, 201) << json::serialize(next.body);
    const std::string made(next.body.at("data").at(0).at("resource").at("id").as_string());
    EXPECT_EQ(LiveIn(*service_, ctx_, folder_id), std::vector<std::string>{made});
    auto gone = file_store_->GetByIDAny(ctx_, *Id::Parse(current));
    ASSERT_TRUE(gone.has_value());
    // A good result with nothing in it means that there is no row. LiveIn alone could not tell a
    // purged row from a trashed one.
    EXPECT_FALSE(gone->has_value()) << "the earlier row is purged, not left in the trash";
    EXPECT_FALSE(ObjectExists((*earlier)->object_key));
    current = made;
  }

  // A create that fails keeps the current picture.
  MakeReady(current);
  auto unknown_intent = Call(writer_, "POST", "/files/create-aircraft-image",
                             body(kernel::uuidv7::MustNew().ToString()));
  EXPECT_NE(unknown_intent.status, 201);
  EXPECT_EQ(LiveIn(*service_, ctx_, folder_id), std::vector<std::string>{current});

  // An earlier picture that the database refuses to remove: the new one
  // goes again and the request fails as a whole, without the database's text.
  Run("CREATE TRIGGER file_files_no_trash BEFORE UPDATE ON file_files FOR EACH ROW BEGIN "
      "IF NEW.status = 'trashed' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'trash is locked'; END IF; END");
  const auto before_stuck = files_count();
  auto stuck = Call(writer_, "POST", "/files/create-aircraft-image", body(Intent("s.png", "image/png")));
  // Dropped before the checks, because a failed ASSERT leaves the test at once and would skip the
  // drop.
  Run("DROP TRIGGER file_files_no_trash");
  ASSERT_EQ(stuck.status, 400) << json::serialize(stuck.body);
  EXPECT_EQ(Error(stuck).at("title"), "Replace failed");
  EXPECT_EQ(json::serialize(stuck.body).find("trash is locked"), std::string::npos);
  EXPECT_EQ(LiveIn(*service_, ctx_, folder_id), std::vector<std::string>{current});
  // The same count as before means that the new file's row was removed again, not merely trashed.
  EXPECT_EQ(files_count(), before_stuck);

  // Without helicopter.update nothing is created or removed.
  auto plain = accounts_->SignIn("plain@x.test", {"file_manager.create", "file_manager.read"});
  // The intent is made by the same user, so that the missing permission is what stops the create
  // and not an intent of somebody else. The refusal stands in the item, not under errors.
  auto refused = Call(plain, "POST", "/files/create-aircraft-image",
                      body(IntentOf(plain, "s.png", "image/png", "x", "/files/upload-aircraft-image")));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.at("data").at(0).at("error").at("detail"), "insufficient permission");
  EXPECT_EQ(service_->ListFilesByFolder(ctx_, (*folder)->id, "name", 0, 0)->rows.size(), 1u);

  // Refusals of the image checks.
  auto pdf = Call(writer_, "POST", "/files/upload-dul-image",
                  R"({"data":[{"type":"file_manager_file_upload_intent","attributes":{"name":"a.pdf","content_type":"application/pdf","size_bytes":1}}]})");
  EXPECT_EQ(pdf.status, 422);
  EXPECT_EQ(pdf.body.at("data").at(0).at("error").at("detail"), "content_type must be image/* for base image upload");
  // The aircraft id is freshly made and has no record, while the intent is valid, so the lookup of
  // the aircraft is what fails.
  auto unknown = Call(writer_, "POST", "/files/create-aircraft-image",
                      R"({"data":[{"type":"file_manager_file","attributes":{"upload_intent_uuid":")" + Intent("z.png", "image/png") +
                          R"(","name":"z.png","aircraft_uuid":")" + kernel::uuidv7::MustNew().ToString() + R"("}}]})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.at("data").at(0).at("error").at("detail"), "aircraft not found");
}

// Base and user pictures go through the same replacement as aircraft ones.
TEST_F(FileEndpointsTest, BaseAndUserPicturesAreReplacedTheSameWay) {
  const Id base = kernel::uuidv7::MustNew();
  bases_->records[base] = {"hems", {"South"}};
  users_->records[writer_.user.id] = {"writer", "", ""};  // the writer's own picture
  // Each entry holds the route, the name of the attribute that carries the owner's id, and that
  // id; the steps in the loop are the same for both.
  for (const auto& [route, member, id] : std::vector<std::tuple<std::string, std::string, Id>>{
           {"/files/create-base-image", "base_uuid", base}, {"/files/create-user-image", "user_uuid", writer_.user.id}}) {
    SCOPED_TRACE(route);
    // Makes a fresh intent on each call, since a completed intent cannot be used for a second
    // file.
    auto create = [&] {
      return Call(writer_, "POST", route,
                  R"({"data":[{"type":"file_manager_file","attributes":{"upload_intent_uuid":")" +
                      Intent("p.png", "image/png") + R"(","name":"p.png",")" + member + R"(":")" + id.ToString() +
                      R"("}}]})");
    };
    auto first = create();
    ASSERT_EQ(first.status, 201) << json::serialize(first.body);
    const std::string first_id(first.body.at("data").at(0).at("resource").at("id").as_string());
    auto stored = file_store_->GetByIDAny(ctx_, *Id::Parse(first_id));
    ASSERT_TRUE(stored && *stored);
    // Taken from the stored row, so this test does not depend on how the folders of bases and
    // users are named.
    const Id folder = (*stored)->folder_id;

    // The first picture is still at uploaded, so this create is refused. After MakeReady the same
    // call succeeds and the first picture gives way.
    auto early = create();
    EXPECT_EQ(early.status, 404) << json::serialize(early.body);
    EXPECT_EQ(early.body.at("data").at(0).at("error").at("detail"), "file not found");
    EXPECT_EQ(LiveIn(*service_, ctx_, folder), std::vector<std::string>{first_id});

    MakeReady(first_id);
    auto next = create();
    ASSERT_EQ(next.status, 201) << json::serialize(next.body);
    EXPECT_EQ(LiveIn(*service_, ctx_, folder),
              std::vector<std::string>{std::string(next.body.at("data").at(0).at("resource").at("id").as_string())});
  }
}

TEST_F(FileEndpointsTest, BaseAndUserFoldersAndMissingServices) {
  const Id base = kernel::uuidv7::MustNew();
  bases_->records[base] = {"regular", {"North / Field"}};
  const Id user = kernel::uuidv7::MustNew();
  users_->records[user] = {"Crew Ärzte 1", "", ""};
  auto create = [&](const std::string& route, const std::string& member, const Id& id) {
    return Call(writer_, "POST", route,
                R"({"data":[{"type":"file_manager_file","attributes":{"upload_intent_uuid":")" + Intent("p.png", "image/png") +
                    R"(","name":"p.png",")" + member + R"(":")" + id.ToString() + R"("}}]})");
  };
  auto refused = create("/files/create-base-image", "base_uuid", base);
  EXPECT_EQ(refused.status, 422);  // the folder rules refuse a "/"
  EXPECT_EQ(refused.body.at("data").at(0).at("error").at("detail"), "invalid name");
  // Overwrites the record, and the same create now succeeds: the name is read anew for each
  // request.
  bases_->records[base] = {"regular", {"North"}};
  EXPECT_EQ(create("/files/create-base-image", "base_uuid", base).status, 201);
  auto bases = service_->GetFolderByParentAndName(ctx_, Root().id, "bases");
  ASSERT_TRUE(bases && *bases);
  auto regular = service_->GetFolderByParentAndName(ctx_, (*bases)->id, "regular");
  ASSERT_TRUE(regular && *regular);
  // The path is bases, then the kind from the record, then the name. As with the aircraft, the
  // lower-case name finds the folder.
  EXPECT_TRUE(service_->GetFolderByParentAndName(ctx_, (*regular)->id, "north")->has_value());

  EXPECT_EQ(create("/files/create-user-image", "user_uuid", user).status, 201);
  auto users = service_->GetFolderByParentAndName(ctx_, Root().id, "user");
  ASSERT_TRUE(users && *users);
  // The user's name is lower-cased, and the blank and the Ä after it leave a single "-": "Crew
  // Ärzte 1" becomes crew-rzte-1. The id is added behind it, so two users whose names come out the
  // same still get separate folders.
  EXPECT_TRUE(service_->GetFolderByParentAndName(ctx_, (*users)->id, "crew-rzte-1-" + user.ToString())->has_value());

  // Mounts the routes again without helicopters, bases or users.
  Mount({});
  // The intent id "x" is invalid and no aircraft is named, yet the answer is 503: the missing
  // service is noticed before the items are checked, and the request fails as a whole.
  auto a = Call(writer_, "POST", "/files/create-aircraft-image", CreateBody("x", "y"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Error(a).at("detail"), "aircraft service is not configured");
  auto dul = Call(writer_, "POST", "/files/create-dul-image",
                  R"({"data":[{"type":"file_manager_file","attributes":{"upload_intent_uuid":"018f3abc-def0-7abc-9def-0123456789ab","name":"d","dul_uuid":")" +
                      kernel::uuidv7::MustNew().ToString() + R"("}}]})");
  EXPECT_EQ(dul.status, 503);
  // Unlike on the aircraft route, the missing service is reported inside the item here, which is
  // why this request needs well-formed ids.
  EXPECT_EQ(dul.body.at("data").at(0).at("error").at("title"), "DUL service unavailable");
}

TEST_F(FileEndpointsTest, Attachments) {
  auto docs = Folder("Docs");
  auto file = StoredFile(docs, "a.pdf");
  // file_id and ref_type come with blanks around them and ref_type with a capital letter. The
  // answer shows helicopter, so the value is trimmed and lower-cased before it is stored;
  // sort_order is left out and becomes 0.
  auto created = Call(writer_, "POST", "/attachments/create",
                      R"({"data":{"type":"file_manager_attachment","attributes":{"file_id":" )" + file.id.ToString() +
                          R"( ","ref_type":" Helicopter ","ref_id":"h-1"}}})");
  ASSERT_EQ(created.status, 201) << json::serialize(created.body);
  const auto& res = created.body.at("data").as_object();
  const std::string id(res.at("id").as_string());
  EXPECT_EQ(res.at("attributes").at("ref_type"), "helicopter");
  EXPECT_EQ(res.at("attributes").at("sort_order"), 0);
  EXPECT_EQ(Reload(file).lifecycle_status, "active");

  struct Case {
    std::string body, detail, pointer;
  };
  // The last case repeats the file and the reference of the attachment made above and is refused
  // as a duplicate, so that attachment must still exist here. An empty pointer is not compared.
  for (const auto& c : std::vector<Case>{
           {R"({"data":{"type":"file_manager_attachment","attributes":{"ref_type":"t","ref_id":"1"}}})", "invalid attachment payload", ""},
           {R"({"data":{"type":"file_manager_attachment","attributes":{"file_id":"x","ref_type":"t","ref_id":"1"}}})", "file_id is invalid UUID", "/data/attributes/file_id"},
           {R"({"data":{"type":"file_manager_attachment","attributes":{"file_id":")" + file.id.ToString() + R"(","ref_type":"t","ref_id":"1","sort_order":-1}}})",
            "sort_order must be greater than or equal to 0", "/data/attributes/sort_order"},
           {R"({"data":{"type":"file_manager_attachment","attributes":{"file_id":")" + file.id.ToString() + R"(","ref_type":"helicopter","ref_id":"h-1"}}})",
            "attachment already exists for this reference", ""}}) {
    SCOPED_TRACE(c.detail);
    auto a = Call(writer_, "POST", "/attachments/create", c.body);
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(Str(Error(a).at("detail")), c.detail);
    if (!c.pointer.empty()) {
      EXPECT_EQ(Str(Error(a).at("source").at("pointer")), c.pointer);
    }
  }
  auto listed = Call(writer_, "GET", "/attachments/get-all?ref_type=helicopter&ref_id=h-1&page[size]=250");
  ASSERT_EQ(listed.status, 200);
  // The request asked for 250 per page, and the answer reports the 100 that was used.
  EXPECT_EQ(listed.body.at("meta"), (json::value{{"page_number", 1}, {"page_size", 100}, {"total", 1}}));
  // Pages too far out for an offset: empty, with the true total and the page asked for.
  for (const char* size : {"1", "100"}) {
    // The page is the largest 64-bit number. With a size of 1 the offset, (page - 1) * size, is
    // 9223372036854775806 and still fits; with 100 the product overflows. Both have to end in an
    // empty page, not in an error or in rows from a wrapped offset.
    auto far =
        Call(writer_, "GET",
             std::string("/attachments/get-all?ref_type=helicopter&ref_id=h-1&page=9223372036854775807&limit=") + size);
    ASSERT_EQ(far.status, 200) << size;
    EXPECT_TRUE(far.body.at("data").as_array().empty()) << size;
    EXPECT_EQ(far.body.at("meta").at("total"), 1) << size;
    EXPECT_EQ(far.body.at("meta").at("page_number"), INT64_MAX) << size;
  }
  auto missing_ref = Call(writer_, "GET", "/attachments/get-all?ref_type=helicopter");
  EXPECT_EQ(missing_ref.status, 422);
  EXPECT_EQ(Error(missing_ref).at("source").at("pointer"), "/query/ref_type");
  EXPECT_EQ(Call(writer_, "GET", "/attachments/get/" + id).status, 200);
  EXPECT_EQ(Call(writer_, "GET", "/attachments/get/bad").status, 422);

  auto removed = Call(writer_, "DELETE", "/attachments/delete/" + id);
  ASSERT_EQ(removed.status, 200);
  // Compared as text, so the members, their order and the absence of an id are all fixed.
  EXPECT_EQ(json::serialize(removed.body),
            R"({"data":{"type":"file_manager_attachment_delete","attributes":{"detached":true}}})");
  // The file has lost its one attachment and goes from active to orphan_pending; the file itself
  // stays.
  EXPECT_EQ(Reload(file).lifecycle_status, "orphan_pending");
  // A second delete of the same id is an error, not a repeated success.
  auto gone = Call(writer_, "DELETE", "/attachments/delete/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Error(gone).at("title"), "Attachment not found");
}

// Calls the mapping functions directly, without a server or a database. The first table goes from
// an error to a status, title and code; the second from a status and texts to a code and its
// number.
TEST(FileManagerErrorMapping, RowsAndInference) {
  struct Row {
    kernel::Error err;
    int status;
    std::string title, code;
  };
  const std::vector<Row> rows = {
      {files::WrapDetail(files::ErrFileTooLarge(), "max 10 bytes"), 422, "Validation error", "FILE_MANAGER_VALIDATION_FAILED"},
      {files::ErrFolderNotFound(), 404, "Not found", "FILE_MANAGER_FOLDER_NOT_FOUND"},
      {files::ErrAttachmentNotFound(), 404, "Attachment not found", "FILE_MANAGER_ATTACHMENT_NOT_FOUND"},
      {files::ErrUploadIntentNotFound(), 404, "Upload intent not found", "FILE_MANAGER_UPLOAD_INTENT_NOT_FOUND"},
      {files::ErrUploadIntentExpired(), 409, "Upload intent conflict", "FILE_MANAGER_UPLOAD_INTENT_CONFLICT"},
      {files::ErrUploadObjectNotFound(), 422, "Validation error", "FILE_MANAGER_VALIDATION_FAILED"},
      {files::ErrAttachmentRepositoryDisabled(), 503, "Attachment service unavailable",
       "FILE_MANAGER_ATTACHMENT_SERVICE_UNAVAILABLE"},
      {kernel::Error("something else"), 400, "Move failed", "FILE_MANAGER_ACTION_FAILED"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err.Message());
    // Each error is wrapped once more before the call, so the mapping has to look through the
    // chain and not just at the outermost error. "Move failed" is the fallback title and shows up
    // just for the error the mapping does not know.
    auto a = files::mapFileManagerActionError("Move failed", kernel::Error::Wrap("step", r.err));
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.title, r.title);
    EXPECT_EQ(a.code, r.code);
    // The detail keeps the text of the whole chain, with the outer step in front.
    EXPECT_EQ(a.detail, "step: " + r.err.Message());
  }
  struct Inference {
    int status;
    std::string title, detail, code, number;
  };
  // The status narrows the choice and the words decide: "folder" in a 404 detail picks the folder
  // code in either case of its first letter, while a 401 ignores the same word. What matches
  // nothing falls back to FILE_MANAGER_ACTION_FAILED with 4002112, even when the status is 500 or
  // 503.
  for (const auto& c : std::vector<Inference>{
           {400, "Invalid JSON", "x", "INVALID_REQUEST", "4000001"},
           {400, "Get failed", "x", "FILE_MANAGER_ACTION_FAILED", "4002112"},
           {401, "whatever", "folder", "USER_UNAUTHORIZED", "4010103"},
           {404, "Not found", "aircraft not found", "FILE_MANAGER_FILE_NOT_FOUND", "4042106"},
           {404, "Not found", "Folder not found", "FILE_MANAGER_FOLDER_NOT_FOUND", "4042105"},
           {409, "Conflict", "the upload intent is gone", "FILE_MANAGER_UPLOAD_INTENT_CONFLICT", "4092110"},
           {503, "DUL service unavailable", "", "FILE_MANAGER_ACTION_FAILED", "4002112"},
           {503, "Storage unavailable", "", "FILE_MANAGER_STORAGE_UNAVAILABLE", "5032101"},
           {500, "x", "y", "FILE_MANAGER_ACTION_FAILED", "4002112"}}) {
    SCOPED_TRACE(c.title + " " + c.detail);
    auto code = files::inferFileManagerCode(c.status, c.title, c.detail);
    EXPECT_EQ(code.code, c.code);
    EXPECT_EQ(code.error_code, c.number);
  }
  EXPECT_EQ(files::sanitizeFolderName("Crew Ärzte 1"), "crew-rzte-1");
  // Nothing usable is left of blanks and dashes, so the fixed name user takes their place and the
  // result is never empty here.
  EXPECT_EQ(files::sanitizeFolderName(" -- "), "user");
}

}  // namespace
