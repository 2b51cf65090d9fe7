// The /helicopter-files routes on a loopback server: the upload road end to
// end with moto and the file worker's stand-in, the single and bulk forms,
// updates, the paged list of collections, the refused delete and reads
// that fail.
#include <atomic>
#include <iostream>

#include "kernel/database_error.hpp"

#include "helicopter_file_fixture.hpp"
#include "support/at_once.hpp"

namespace fleettest {
namespace {

// Adds the whole upload in one call and the request bodies of the single and bulk forms to the
// fixture.
class HelicopterFileHTTPTest : public HelicopterFileTest {
 protected:
  void TearDown() override {
    // Printed only for tests that went through CreateOne, as the value stays 0 otherwise.
    if (longest_create_.count() > 0) std::cout << "longest create wait: " << longest_create_.count() << " ms\n";
    HelicopterFileTest::TearDown();
  }

  // A helicopter file made through the upload road; gives its resource.
  json::object Upload(const fleet::Helicopter& h, const std::string& section, const std::string& name) {
    // Arguments run from the inside out: the bytes are uploaded first, then the intent is turned
    // into a helicopter file.
    auto a = CreateOne(CreateItem(UploadedIntent(name), h.id, section, name));
    EXPECT_EQ(a.status, 201) << json::serialize(a.body);
    // An empty object stands for a failed upload. Callers check for it before they read fields,
    // since reading a missing key would throw.
    return a.status == 201 ? a.body.at("data").as_object() : json::object{};
  }

  // An array under data selects the bulk form, while an object there, as in Patch, selects the
  // single one.
  static std::string Bulk(const json::array& items) { return json::serialize(json::object{{"data", items}}); }

  Answer Patch(const json::object& data) {
    return Call("PATCH", "/update", json::serialize(json::object{{"data", data}}));
  }
  static json::object UpdateItem(const std::string& id, json::object attributes) {
    return {{"type", "helicopter_file_update"}, {"id", id}, {"attributes", std::move(attributes)}};
  }
};

// Follows a file from the announced upload to its place in the helicopter's collection, checking
// the answers and the attachment row behind them.
TEST_F(HelicopterFileHTTPTest, TheUploadRoadFromIntentToCollection) {
  // The spaces around the designation are deliberate: the answers below show it without them.
  auto h = MakeHelicopter(" Christoph 11 ");

  // Only the answer of the upload route is looked at here; no bytes are sent for this intent.
  // Upload makes its own below.
  auto upload = Call("POST", "/upload", json::serialize(json::object{{"data", UploadItem("checklist.pdf", 13)}}));
  ASSERT_EQ(upload.status, 201) << json::serialize(upload.body);
  EXPECT_EQ(Str(upload.body.at("data").at("type")), "helicopter_file_upload_intent");
  EXPECT_EQ(Str(upload.body.at("data").at("attributes").at("method")), "PUT");

  auto first = Upload(h, "bfi", "checklist.pdf");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Str(first.at("type")), "helicopter_file");
  const auto& attrs = first.at("attributes").as_object();
  // The request names no position. The first file of the section gets 1 and the second, further
  // down, gets 2.
  EXPECT_EQ(attrs.at("position").as_int64(), 1);
  EXPECT_EQ(Str(attrs.at("section")), "bfi");
  EXPECT_EQ(Str(attrs.at("attachment").at("file_name")), "checklist.pdf");
  EXPECT_FALSE(Str(attrs.at("attachment").at("download_url")).empty());
  EXPECT_EQ(Str(attrs.at("helicopter").at("name")), "Christoph 11");
  // A new row has one person behind both fields, as nobody has changed it yet.
  EXPECT_EQ(Str(attrs.at("created_by")), Str(attrs.at("updated_by")));
  // The attributes in key order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : attrs) keys.emplace_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // Read straight from the table, as the answer does not show how the attachment is tied to the
  // helicopter: by its id as text, under the category of helicopter files, and not as the primary
  // one.
  auto attachment = pool_->QueryOne(ctx_,
                                    "SELECT ref_type, ref_id, category, is_primary FROM attachments WHERE id = ?",
                                    {*Id::Parse(Str(attrs.at("attachment").at("id")))});
  ASSERT_TRUE(attachment.has_value()) << attachment.error().Message();
  EXPECT_EQ(attachment->Get<std::string>(0), "helicopter");
  EXPECT_EQ(attachment->Get<std::string>(1), h.id.ToString());
  EXPECT_EQ(attachment->Get<std::string>(2), "helicopter_file");
  EXPECT_FALSE(attachment->Get<bool>(3));

  auto second = Upload(h, "bfi", "manual.pdf");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.at("attributes").at("position").as_int64(), 2);

  auto got = Call("GET", "/get/" + h.id.ToString());
  ASSERT_EQ(got.status, 200) << json::serialize(got.body);
  const auto& collection = got.body.at("data").as_object();
  EXPECT_EQ(Str(collection.at("type")), "helicopter_file_collection");
  // The collection is put together from rows and is not stored, so it carries no id of its own.
  EXPECT_FALSE(collection.contains("id"));
  EXPECT_EQ(Str(collection.at("attributes").at("helicopter").at("name")), "Christoph 11");
  const auto& groups = collection.at("attributes").at("files").as_object();
  // Both files of section bfi land in the group \"before\", and the other two groups are present
  // though empty.
  ASSERT_EQ(groups.at("before").as_array().size(), 2u);
  EXPECT_TRUE(groups.at("prepare").as_array().empty());
  EXPECT_TRUE(groups.at("after").as_array().empty());
  const auto& item = groups.at("before").at(0).as_object();
  EXPECT_EQ(Str(item.at("helicopter_file_id")), Str(first.at("id")));
  // Unlike the attributes of a single file, the fields of an entry in a collection come in a fixed
  // order that is not alphabetical.
  std::vector<std::string> order;
  for (const auto& [k, v] : item) order.emplace_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"helicopter_file_id", "section", "position", "attachment", "created_at",
                                             "created_by", "updated_at", "updated_by"}));

  // A helicopter without files: three empty lists and its designation.
  auto empty = MakeHelicopter("Christoph 12");
  auto none = Call("GET", "/get/" + empty.id.ToString());
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(Str(none.body.at("data").at("attributes").at("helicopter").at("name")), "Christoph 12");
  // Compared as text, which pins the order of the groups and shows that an empty group is a list
  // and not null.
  EXPECT_EQ(json::serialize(none.body.at("data").at("attributes").at("files")),
            R"({"before":[],"prepare":[],"after":[]})");

  // A well-formed id without a helicopter gives 404, while text that is no UUID is refused with
  // 422 before it can be looked up.
  auto unknown = Call("GET", "/get/" + kernel::uuidv7::MustNew().ToString());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Str(Error(unknown).at("error_code")), "4040318");
  auto bad = Call("GET", "/get/nope");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(Str(Error(bad).at("code")), "HELICOPTER_FILE_INVALID_UUID");
}

TEST_F(HelicopterFileHTTPTest, BulkListsAreCountedAndAnsweredPerItem) {
  auto h = MakeHelicopter("Christoph 13");
  struct Case {
    std::size_t items;
    int status;
    std::string detail;
  };
  // The limits are tested from both sides: 0 and 21 items are refused as a whole with an error on
  // /data, and 20 is the largest list that goes through.
  for (const auto& c : {Case{0, 422, "data must contain at least one item"},
                        Case{21, 422, "too many items in one request"}, Case{20, 201, ""}}) {
    json::array items;
    for (std::size_t i = 0; i < c.items; ++i) items.push_back(UploadItem("f" + std::to_string(i) + ".pdf", 10));
    auto a = Call("POST", "/upload", Bulk(items));
    ASSERT_EQ(a.status, c.status) << c.items << json::serialize(a.body);
    if (c.status == 422) {
      EXPECT_EQ(Str(Error(a).at("detail")), c.detail);
      EXPECT_EQ(Str(Error(a).at("source").at("pointer")), "/data");
      EXPECT_EQ(Str(Error(a).at("error_code")), "4220319");
    } else {
      EXPECT_EQ(a.body.at("meta").at("success").as_int64(), 20);
      // Index 19 is the last of the 20, so the list was answered to its end.
      EXPECT_EQ(Str(a.body.at("data").at(19).at("resource").at("type")), "helicopter_file_upload_intent");
    }
  }

  // One success among failures: 207, the item's own status and codes.
  const std::string intent = UploadedIntent("a.pdf");
  // The bulk form trims the section, so \" bfi\" is accepted and stored as \"bfi\". The second
  // item uses a section that does not exist, although \"before\" is the name of a group in the
  // collection.
  auto mixed = Call("POST", "/create",
                    Bulk({CreateItem(intent, h.id, " bfi", "a.pdf"), CreateItem(intent, h.id, "before", "b.pdf")}));
  ASSERT_EQ(mixed.status, 207) << json::serialize(mixed.body);
  EXPECT_EQ(json::serialize(mixed.body.at("meta")), R"({"failed":1,"partial_success":true,"success":1,"total":2})");
  EXPECT_EQ(Str(mixed.body.at("data").at(0).at("resource").at("attributes").at("section")), "bfi");
  const auto& failed = mixed.body.at("data").at(1).as_object();
  EXPECT_FALSE(failed.at("success").as_bool());
  EXPECT_FALSE(failed.contains("resource"));
  // Compared as text to hold the order of the fields inside an item's error.
  EXPECT_EQ(json::serialize(failed.at("error")),
            R"({"status":422,"code":"HELICOPTER_FILE_SECTION_INVALID","error_code":"4220322",)"
            R"("title":"Validation error","detail":"section is invalid"})");

  // No success: the first failure of 400 or more, whatever follows.
  auto none = Call("POST", "/create",
                   Bulk({CreateItem(kernel::uuidv7::MustNew().ToString(), h.id, "bfi", "c.pdf"),
                         CreateItem(intent, h.id, "before", "d.pdf"), CreateItem(intent, Id(), "bfi", "e.pdf")}));
  ASSERT_EQ(none.status, 400) << json::serialize(none.body);
  EXPECT_EQ(Str(none.body.at("data").at(0).at("error").at("code")), "HELICOPTER_FILE_CREATE_FAILED");
  EXPECT_EQ(Str(none.body.at("data").at(2).at("error").at("detail")), "helicopter_id is invalid UUID");
  EXPECT_EQ(Str(none.body.at("data").at(2).at("error").at("error_code")), "4220321");

  // The single form of the same section is refused by the validator.
  auto single = CreateOne(CreateItem(UploadedIntent("f.pdf"), h.id, " bfi", "f.pdf"));
  ASSERT_EQ(single.status, 422);
  EXPECT_EQ(Str(Error(single).at("detail")), "section is oneof");

  // Size 0: the single form's required rule refuses it, the bulk item goes
  // on to the file manager.
  auto zero = Call("POST", "/upload", json::serialize(json::object{{"data", UploadItem("z.pdf", 0)}}));
  ASSERT_EQ(zero.status, 422);
  EXPECT_EQ(Str(Error(zero).at("detail")), "size_bytes is required");
  // For size 0 the outcome is left to the file manager, so only the title of a possible failure is
  // checked, to show that the item got that far. A size of -1 is stopped by the item's own rule.
  auto zero_bulk = Call("POST", "/upload", Bulk({UploadItem("z.pdf", 0), UploadItem("y.pdf", -1)}));
  const auto& reached = zero_bulk.body.at("data").at(0).as_object();
  if (!reached.at("success").as_bool()) {
    EXPECT_EQ(Str(reached.at("error").at("title")), "Upload intent failed");
  }
  EXPECT_EQ(Str(zero_bulk.body.at("data").at(1).at("error").at("detail")),
            "size_bytes must be greater than or equal to 0");

  // A body that does not fit the record.
  auto wrong = Call("POST", "/create", R"({"data":[{"type":"helicopter_file","attributes":{"position":"1"}}]})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(Str(Error(wrong).at("code")), "HELICOPTER_FILE_INVALID_JSON");
  auto not_json = Call("POST", "/upload", "{");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(Str(Error(not_json).at("title")), "Invalid JSON");
}

// Cancelling reports each item on its own and keeps the status 200 even when one of them fails,
// unlike create, which answers a mixed list with 207.
TEST_F(HelicopterFileHTTPTest, CancelAnswers200WithEveryItemsOutcome) {
  const std::string a = UploadedIntent("a.pdf"), b = UploadedIntent("b.pdf");
  auto cancel = [](const std::string& intent) {
    return json::object{{"type", "helicopter_file_cancel_upload"},
                        {"attributes", json::object{{"upload_intent_uuid", intent}}}};
  };
  // The unknown intent stands between two real ones, so the success of the third item shows that a
  // failure does not end the run.
  auto answer = Call("POST", "/cancel-upload", Bulk({cancel(a), cancel(kernel::uuidv7::MustNew().ToString()), cancel(b)}));
  ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
  EXPECT_EQ(Str(answer.body.at("data").at(0).at("resource").at("attributes").at("status")), "canceled");
  EXPECT_EQ(answer.body.at("data").at(1).at("error").at("status").as_int64(), 404);
  EXPECT_TRUE(answer.body.at("data").at(2).at("success").as_bool());
  EXPECT_EQ(answer.body.at("meta").at("failed").as_int64(), 1);

  // This route has no single form: an object under data is refused even though the same item is
  // fine inside a list.
  auto single = Call("POST", "/cancel-upload", json::serialize(json::object{{"data", cancel(a)}}));
  ASSERT_EQ(single.status, 422);
  EXPECT_EQ(Str(Error(single).at("detail")), "data must be an array");
}

// A service without a file manager must refuse what needs one with a clear message and go on
// serving the rest.
TEST_F(HelicopterFileHTTPTest, WithoutAFileManagerTheUploadRoadIsRefused) {
  auto h = MakeHelicopter("Christoph 17");
  // Made before the routes are swapped. The helper talks to the fixture's own file manager, so it
  // does not depend on the service under test.
  auto row = Row(h, "bfi", 1);
  // A fresh service over the same store, on which WithFileManagerService is not called.
  Mount(std::make_shared<fleet::HelicopterFileService>(store_));
  const std::string intent = kernel::uuidv7::MustNew().ToString();
  struct Case {
    std::string path;
    std::string body;
    std::string title;
  };
  // The cancel item has no attributes at all and still gets the answer about the file manager, so
  // that check comes before the checks of the items.
  for (const auto& c :
       {Case{"/upload", Bulk({UploadItem("a.pdf", 3)}), "Upload failed"},
        Case{"/cancel-upload", Bulk({json::object{{"type", "helicopter_file_cancel_upload"}}}), "Cancel upload failed"},
        Case{"/create", json::serialize(json::object{{"data", CreateItem(intent, h.id, "bfi", "a.pdf")}}),
             "Create failed"}}) {
    auto a = Call("POST", c.path, c.body);
    ASSERT_EQ(a.status, 400) << c.path << json::serialize(a.body);
    EXPECT_EQ(Str(Error(a).at("title")), c.title);
    EXPECT_EQ(Str(Error(a).at("detail")), "file manager service is not configured");
    EXPECT_EQ(Str(Error(a).at("code")), "HELICOPTER_FILE_CREATE_FAILED");
  }
  // The bulk create reports the refusal inside the item, whereas the bulk forms of upload and
  // cancel above report it for the whole request.
  auto bulk = Call("POST", "/create", Bulk({CreateItem(intent, h.id, "bfi", "a.pdf")}));
  ASSERT_EQ(bulk.status, 400);
  EXPECT_EQ(Str(bulk.body.at("data").at(0).at("error").at("title")), "Create failed");
  // Reads and a rename-free update still work; a rename cannot.
  EXPECT_EQ(Call("GET", "/get/" + h.id.ToString()).status, 200);
  // The name belongs to the stored file, so changing it needs the file manager. The position is a
  // field of the row itself and can be changed without one.
  auto renamed = Patch(UpdateItem(row.id.ToString(), {{"file_name", "b.pdf"}}));
  EXPECT_EQ(renamed.status, 400);
  EXPECT_EQ(Str(Error(renamed).at("code")), "HELICOPTER_FILE_UPDATE_FAILED");
  EXPECT_EQ(Patch(UpdateItem(row.id.ToString(), {{"position", 2}})).status, 200);
}

// Walks through the fields one after another on the same row, so each step starts from what the
// one before it left.
TEST_F(HelicopterFileHTTPTest, UpdateRenamesMovesAndRepositions) {
  auto h = MakeHelicopter("Christoph 14");
  auto other = MakeHelicopter("Christoph 15");
  auto row = Upload(h, "bfi", "old.pdf");
  ASSERT_FALSE(row.empty());
  const std::string id = Str(row.at("id"));

  auto renamed = Patch(UpdateItem(id, {{"file_name", " new.pdf "}}));
  ASSERT_EQ(renamed.status, 200) << json::serialize(renamed.body);
  EXPECT_EQ(Str(renamed.body.at("data").at("attributes").at("attachment").at("file_name")), "new.pdf");

  // Two fields change in one request, and a negative position is taken as it is.
  auto moved = Patch(UpdateItem(id, {{"helicopter_id", other.id.ToString()}, {"position", -2}}));
  ASSERT_EQ(moved.status, 200) << json::serialize(moved.body);
  const auto& attrs = moved.body.at("data").at("attributes");
  EXPECT_EQ(Str(attrs.at("helicopter").at("id")), other.id.ToString());
  EXPECT_EQ(Str(attrs.at("helicopter").at("name")), "Christoph 15");
  EXPECT_EQ(attrs.at("position").as_int64(), -2);

  // Blank text for the helicopter counts as not given and leaves the row where it is, while \"x\"
  // is refused below. A blank file name is not treated this way but is an error.
  auto blank = Patch(UpdateItem(id, {{"helicopter_id", "   "}}));
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(Str(blank.body.at("data").at("attributes").at("helicopter").at("id")), other.id.ToString());

  // No attributes: still a write of updated_by and updated_at.
  Run("UPDATE helicopter_files SET updated_at = '2020-01-01 00:00:00', updated_by = NULL WHERE id = 0x" +
      Hex(*Id::Parse(id)));
  auto touched = Patch(UpdateItem(id, {}));
  ASSERT_EQ(touched.status, 200);
  EXPECT_NE(Str(touched.body.at("data").at("attributes").at("updated_at")), "2020-01-01T00:00:00Z");
  EXPECT_FALSE(Str(touched.body.at("data").at("attributes").at("updated_by")).empty());

  struct Refusal {
    json::object attributes;
    int status;
    std::string code;
  };
  // Each refusal comes from a different rule and carries its own code: an empty section, a
  // helicopter id that is no UUID, and a file name that is blank once trimmed.
  for (const auto& r : {Refusal{{{"section", ""}}, 422, "HELICOPTER_FILE_INVALID_PAYLOAD"},
                        Refusal{{{"helicopter_id", "x"}}, 422, "HELICOPTER_FILE_INVALID_UUID"},
                        Refusal{{{"file_name", " "}}, 422, "HELICOPTER_FILE_FILE_NAME_REQUIRED"}}) {
    auto a = Patch(UpdateItem(id, r.attributes));
    EXPECT_EQ(a.status, r.status) << json::serialize(r.attributes);
    EXPECT_EQ(Str(Error(a).at("code")), r.code) << json::serialize(a.body);
  }
  // An update of an unknown id is a 404, unlike a delete, which answers 200 for one.
  auto missing = Patch(UpdateItem(kernel::uuidv7::MustNew().ToString(), {}));
  EXPECT_EQ(missing.status, 404);

  // Bulk: all succeed gives 200; an invalid item its first rule.
  auto bulk = Call("PATCH", "/update",
                   Bulk({UpdateItem(id, {{"section", "afi"}}), UpdateItem(id, {{"position", 3}})}));
  ASSERT_EQ(bulk.status, 200) << json::serialize(bulk.body);
  EXPECT_EQ(Str(bulk.body.at("data").at(1).at("resource").at("attributes").at("section")), "afi");
  // Only the rule on the type is reported, as an item stops at the first rule it breaks.
  auto refused = Call("PATCH", "/update", Bulk({json::object{{"type", "x"}, {"id", id}}}));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(Str(refused.body.at("data").at(0).at("error").at("detail")), "type is oneof");
}

// Updates of one helicopter file at the same moment, each of another field
// (the section, the position, the name of its file): every change stays,
// whichever commits first.
TEST_F(HelicopterFileHTTPTest, ConcurrentUpdatesOfDifferentFieldsAllStay) {
  auto h = MakeHelicopter("Christoph 16");
  auto row = Upload(h, "bfi", "start.pdf");
  ASSERT_FALSE(row.empty());
  const std::string id = Str(row.at("id"));
  // Position and name get a new value in every round, and the section alternates between bfi and
  // afi, so a change overwritten with an older value is visible. In round 0 the section is the one
  // the file already had.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string section = round % 2 ? "afi" : "bfi";
    const std::int64_t position = 10 + round;
    const std::string name = "round-" + std::to_string(round) + ".pdf";
    // Three requests run at once and the index picks the one field each of them sends. All must
    // succeed, so none may be refused for meeting another.
    const auto answers = testenv::AtOnce(3, [&](int i) {
      json::object attributes;
      if (i == 0) attributes = {{"section", section}};
      if (i == 1) attributes = {{"position", position}};
      if (i == 2) attributes = {{"file_name", name}};
      return Patch(UpdateItem(id, std::move(attributes)));
    });
    for (const auto& a : answers) ASSERT_EQ(a.status, 200) << json::serialize(a.body);
    // Read after all three have answered. A single answer may have been put together before the
    // other two were committed, so it could not show the final state.
    auto stored = store_->GetByID(ctx_, *Id::Parse(id));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->section, section);
    EXPECT_EQ((*stored)->position, position);
    // The name is kept with the stored file and not on this row, so the way leads over the
    // attachment.
    auto file = pool_->QueryOne(ctx_,
                                "SELECT f.name FROM helicopter_files hf JOIN attachments a ON a.id = "
                                "hf.file_attachment_id JOIN file_files f ON f.id = a.file_id WHERE hf.id = ?",
                                {(*stored)->id});
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->Get<std::string>(0), name);
  }
}

// A page counts helicopters, not files, and each helicopter comes with all of its files.
TEST_F(HelicopterFileHTTPTest, ListPagesCollectionsOfHelicopters) {
  std::vector<fleet::Helicopter> helicopters;
  for (int i = 0; i < 3; ++i) helicopters.push_back(MakeHelicopter("H" + std::to_string(i)));
  // Rows in the default order: section, position; helicopters interleaved.
  Row(helicopters[0], "afi", 1);
  Row(helicopters[1], "afi", 2);
  Row(helicopters[0], "bfi", 1);
  Row(helicopters[2], "bfi", 2);
  Row(helicopters[1], "fpwb", 1);
  Row(helicopters[0], "fpwb", 2);

  auto page = [&](const std::string& query) {
    auto a = Call("GET", "/get-all" + query);
    EXPECT_EQ(a.status, 200) << json::serialize(a.body);
    return a;
  };
  // Six rows belong to three helicopters, so the total is 3. H0 comes first because of its row at
  // afi 1 and H1 second because of afi 2. H0 shows all three files although rows of other
  // helicopters lie between them.
  auto first = page("?page[size]=2");
  EXPECT_EQ(json::serialize(first.body.at("meta")), R"({"page_number":1,"page_size":2,"total":3})");
  ASSERT_EQ(first.body.at("data").as_array().size(), 2u);
  const auto& h0 = first.body.at("data").at(0).at("attributes").as_object();
  EXPECT_EQ(Str(h0.at("helicopter").at("name")), "H0");
  EXPECT_EQ(h0.at("files").at("after").as_array().size(), 1u);
  EXPECT_EQ(h0.at("files").at("before").as_array().size(), 1u);
  EXPECT_EQ(h0.at("files").at("prepare").as_array().size(), 1u);
  EXPECT_EQ(Str(first.body.at("data").at(1).at("attributes").at("helicopter").at("name")), "H1");

  // The 0 in page[number] does not win over the plain page=2, and the plain size works as well.
  // The second page of two holds the one helicopter that is left.
  auto second = page("?page[number]=0&page=2&size=2");
  ASSERT_EQ(second.body.at("data").as_array().size(), 1u);
  EXPECT_EQ(Str(second.body.at("data").at(0).at("attributes").at("helicopter").at("name")), "H2");
  EXPECT_EQ(second.body.at("meta").at("page_number").as_int64(), 2);

  // Values out of range are brought into it instead of refused: a size of 500 becomes 100 and page
  // 0 becomes page 1. A page beyond the end is an empty list with status 200.
  EXPECT_EQ(page("?page[size]=500").body.at("meta").at("page_size").as_int64(), 100);
  EXPECT_EQ(page("?page=0").body.at("meta").at("page_number").as_int64(), 1);
  EXPECT_TRUE(page("?page=9").body.at("data").as_array().empty());
  // The search ignores case and finds the rows of section fpwb. They belong to H1 and H0, hence 2.
  auto searched = page("?filter[search]=FPWB");
  EXPECT_EQ(searched.body.at("meta").at("total").as_int64(), 2);
}

// The foreign key of another table keeps the file in use, and the route has to turn that into a
// readable refusal.
TEST_F(HelicopterFileHTTPTest, DeleteIsRefusedWhileAChecklistRowPointsAtTheFile) {
  auto h = MakeHelicopter("Christoph 16");
  auto row = Row(h, "bfi", 1);
  auto there = db::HasTable(ctx_, *pool_, "flight_inspection_file_checklists");
  ASSERT_TRUE(there.has_value());
  // Created only if the migrations have not done so. The foreign key is the point of the table
  // here, as nothing else in it would stop the delete.
  if (!*there) {
    Run("CREATE TABLE flight_inspection_file_checklists (id binary(16) PRIMARY KEY, helicopter_file_id binary(16), "
        "CONSTRAINT fk_flight_inspection_file_checklists_helicopter_file FOREIGN KEY (helicopter_file_id) "
        "REFERENCES helicopter_files (id))");
  }
  // The ids are written into the statement as hex literals, which fit the binary(16) columns
  // directly.
  Run("INSERT INTO flight_inspection_file_checklists (id, helicopter_file_id) VALUES (0x" +
      Hex(kernel::uuidv7::MustNew()) + ", 0x" + Hex(row.id) + ")");
  auto body = [](const std::string& id) {
    return json::serialize(json::object{{"data", json::object{{"type", "helicopter_file_delete"}, {"id", id}}}});
  };

  auto refused = Call("DELETE", "/delete", body(row.id.ToString()));
  ASSERT_EQ(refused.status, 400) << json::serialize(refused.body);
  EXPECT_EQ(Str(Error(refused).at("code")), "HELICOPTER_FILE_DELETE_FAILED");
  EXPECT_EQ(Str(Error(refused).at("error_code")), "4000326");
  // Only a part of the text is compared: the message has to name what still uses the file, in
  // words and not by the name of the table.
  EXPECT_NE(Str(Error(refused).at("detail")).find("flight inspection file checklists"), std::string::npos);
  auto kept = store_->GetByID(ctx_, row.id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->has_value());

  // Deleting what is not there counts as done and gets the same answer as a real delete.
  auto unknown = Call("DELETE", "/delete", body(kernel::uuidv7::MustNew().ToString()));
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(json::serialize(unknown.body), R"({"data":{"type":"helicopter_file_delete","attributes":{"deleted":true}}})");
  // There is no bulk delete, so even an empty list is refused, with 400 and not with the 422 that
  // a malformed id gets.
  auto array = Call("DELETE", "/delete", R"({"data":[]})");
  EXPECT_EQ(array.status, 400);
  auto bad = Call("DELETE", "/delete", body("nope"));
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(Str(Error(bad).at("source").at("pointer")), "/data/id");
}

// A read that fails is a failure of the route, never an empty name or a row
// shown as it was sent: the answer is the route's "... failed" 400, and an
// update or delete that failed leaves the row as it was.
TEST_F(HelicopterFileHTTPTest, AReadThatFailsFailsTheRouteAndChangesNothing) {
  auto h = MakeHelicopter("Christoph 20");
  // Has no files, so its name can only come from a read of the helicopter itself. That is the read
  // the last case lets fail.
  auto bare = MakeHelicopter("Christoph 21");
  // The position 4 and the section bfi both differ from what the update sends, 9 and afi, so any
  // part of it that stayed would be seen.
  auto row = Row(h, "bfi", 4);
  const std::string id = row.id.ToString();
  const std::string update =
      json::serialize(json::object{{"data", UpdateItem(id, {{"section", "afi"}, {"position", 9}})}});
  const std::string remove =
      json::serialize(json::object{{"data", json::object{{"type", "helicopter_file_delete"}, {"id", id}}}});
  // A part of the statement's text that picks out the read of a single row by its id.
  constexpr std::string_view kRowRead = "FROM `helicopter_files` WHERE `id` = ? ORDER BY";

  struct Case {
    std::string name;
    std::string method, path, body;
    std::string_view statement;  // the statement that fails, by a part of its text
    int occurrence;              // the first run of it that fails (1: every run); a lock wait
                                 // timeout makes the transaction run again
    std::string title;
  };
  // Two cases let the first matching read pass and fail the second, which comes after the row was
  // written. They show that the write is undone when only the answer cannot be put together. The
  // others fail at the first read.
  for (const auto& c : {
           Case{"the update's read-back", "PATCH", "/update", update, kRowRead, 2, "Update failed"},
           Case{"the update's attachment read-back", "PATCH", "/update", update, "FROM `attachments` WHERE `id` IN", 2,
                "Update failed"},
           Case{"the delete's read of the row", "DELETE", "/delete", remove, kRowRead, 1, "Delete failed"},
           Case{"the delete's read of the file", "DELETE", "/delete", remove, "FROM `file_files`", 1, "Delete failed"},
           Case{"the helicopter's name", "GET", "/get/" + bare.id.ToString(), "", "SELECT `helicopters`.`id`", 1,
                "Get failed"},
       }) {
    SCOPED_TRACE(c.name);
    // Shared with the function below, which is copied into the pool and called from the server's
    // side, and read again here once the request is over. Hence a shared pointer to an atomic.
    auto seen = std::make_shared<std::atomic<int>>(0);
    pool_->SetStatementFault([c, seen](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
      // The count goes up only for matching statements. With an occurrence of 2 the first match
      // gives 1, which is less, and passes; the second gives 2 and fails, as does every later one,
      // so a repeated transaction cannot succeed.
      if (sql.find(c.statement) == std::string_view::npos || ++*seen < c.occurrence) return std::nullopt;
      // 1205 is the lock wait timeout of MariaDB and MySQL, a failure that can hit any statement
      // and says nothing about the data.
      return kernel::Error(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout exceeded"));
    });
    auto a = Call(c.method, c.path, c.body);
    // Taken away before the row is read below, because that read could match the same text and
    // fail as well.
    pool_->SetStatementFault(nullptr);
    // Guards against a case that passes for the wrong reason: if the text no longer matched
    // anything, the fault would never have been raised.
    EXPECT_GE(seen->load(), c.occurrence) << "the statement did not run";
    EXPECT_EQ(a.status, 400) << json::serialize(a.body);
    EXPECT_EQ(Str(Error(a).at("title")), c.title) << json::serialize(a.body);
    // The cause stays on the server, and the client sees only the route's own words.
    EXPECT_EQ(json::serialize(a.body).find("Lock wait"), std::string::npos) << "the driver's text was sent";
    auto kept = store_->GetByID(ctx_, row.id);
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    ASSERT_TRUE(kept->has_value()) << "the row was deleted";
    EXPECT_EQ((*kept)->section, "bfi");
    EXPECT_EQ((*kept)->position, 4);
  }
  // Without a failure each of them goes through.
  auto named = Call("GET", "/get/" + bare.id.ToString());
  ASSERT_EQ(named.status, 200) << json::serialize(named.body);
  EXPECT_EQ(Str(named.body.at("data").at("attributes").at("helicopter").at("name")), "Christoph 21");
  // The same bodies as in the cases above now succeed, so the failures came from the fault and not
  // from the requests. The delete comes last because the update needs the row.
  EXPECT_EQ(Call("PATCH", "/update", update).status, 200);
  EXPECT_EQ(Call("DELETE", "/delete", remove).status, 200);
  auto gone = store_->GetByID(ctx_, row.id);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace fleettest
