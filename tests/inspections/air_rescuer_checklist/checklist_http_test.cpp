// The /air-rescuer-checklist routes over HTTP on a loopback server, the
// checklist service on a fresh database, a signed-in user holding the four
// checklist keys.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "checklist_fixture.hpp"
#include "identity/guards.hpp"
#include "inspections/air_rescuer_checklist/checklist_handler.hpp"
#include "kernel/database_error.hpp"
#include "kernel/translate.hpp"
#include "support/at_once.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace {

namespace json = boost::json;
using kernel::Id;

// Gives a JSON string without its quotes, so that it can be compared with Id::ToString(). Anything
// else is serialized, so a wrong type shows up as a readable mismatch instead of a throw from
// as_string(). For example, the JSON string "abc" gives abc and the number 5 gives 5.
std::string Str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

using testhttp::Answer;

// Puts the checklist service of the base fixture behind a real HTTP server. Tests arrange rows
// directly through MakeBase and MakeChecklist, build a request body with Doc, send it with Call,
// and read the parsed Answer. Count and TakeStatements then look at the database behind the same
// service.
class ChecklistHTTPTest : public checklisttest::ChecklistTest {
 protected:
  // The base SetUp must run first, since the accounts need pool_ and the handler needs service_.
  // The routes are mounted on router_ before the server is started with it.
  void SetUp() override {
    checklisttest::ChecklistTest::SetUp();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    // The user holds the create, read, update and delete keys, so the refusals tested below come
    // from the checklist code and not from a missing permission.
    user_ = accounts_->SignIn("rescuer@x.test", {"air_rescuer_checklist.create", "air_rescuer_checklist.read",
                                                 "air_rescuer_checklist.update", "air_rescuer_checklist.delete"});
    handler_ = std::make_shared<inspections::AirRescuerChecklistHandler>(service_);
    auto v1 = router_.Group("/api/v1");
    auto* auth = accounts_->Service();
    // The routes get two guards: one that demands a signed-in user, and a function that makes a
    // permission guard for the key a route names. Both work with the raw pointer auth obtained
    // from accounts_, so accounts_ has to stay alive as long as requests are served.
    inspections::AirRescuerChecklistRouteFile(
        handler_, {identity::AuthRequired(auth), [auth](std::string key) {
                     return identity::PermissionRequired(auth, key);
                   }})(v1);
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }
  // The server goes first, so that no request can still be using the service or the pool while the
  // base fixture takes the database down.
  void TearDown() override {
    server_.reset();
    checklisttest::ChecklistTest::TearDown();
  }

  // The path is what follows /air-rescuer-checklist, including any query string. The session
  // cookie goes with each call, so no test here covers an anonymous request.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = "") {
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/air-rescuer-checklist" + path,
                              {user_.AccessCookieHeader(), {"Content-Type", "application/json"}}, body);
    return testhttp::AsJSON(reply);
  }
  // Wraps attributes in the data envelope the routes expect. The text is pasted in unescaped, so
  // attributes must already be valid JSON and type and id must need no escaping. An empty id
  // leaves the member out: Doc("t", "{}") gives {"data":{"type":"t","attributes":{}}}.
  static std::string Doc(const std::string& type, const std::string& attributes, const std::string& id = "") {
    return R"({"data":{"type":")" + type + "\"" + (id.empty() ? "" : R"(,"id":")" + id + "\"") +
           R"(,"attributes":)" + attributes + "}}";
  }
  // Here checklists is the text of a JSON array, pasted in as it stands.
  Answer Create(const Id& base, const std::string& checklists) {
    return Call("POST", "/create",
                Doc("air_rescuer_checklist_create",
                    R"({"base_id":")" + base.ToString() + R"(","checklists":)" + checklists + "}"));
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn user_;
  std::shared_ptr<inspections::AirRescuerChecklistHandler> handler_;
  kernel::http::Router router_;
  std::unique_ptr<testhttp::TestServer> server_;
};

// Scopes come in as English day names, are stored as German codes and are answered in both. Monday
// is MO in either language, so Tuesday carries the proof: "tuesday" is answered as TU with DI
// beside it, and the count at the end finds DI in the table.
TEST_F(ChecklistHTTPTest, CreateStoresFoldedScopesAndAnswersEnglishCodes) {
  // The blanks around the abbreviation are there to be trimmed: the answer must show "ALP".
  const Id base = MakeBase("Alpha", "hems", [](org::Base& b) { b.base_abbreviation = " ALP "; });
  auto a = Create(base, R"([{"scope_code":"monday","title":" Morning ","items":[{"name":" Oxygen "},{"name":"Bag"}]},
                            {"scope_code":"tuesday","title":"Noon","position":7}])");
  ASSERT_EQ(a.status, 201) << a.raw;
  const auto& list = a.Data().as_array();
  ASSERT_EQ(list.size(), 2u);
  const auto& first = list[0].at("attributes");
  EXPECT_EQ(list[0].at("type"), "air_rescuer_checklist");
  EXPECT_EQ(first.at("scope_code"), "MO");
  EXPECT_EQ(first.at("scope_code_de"), "MO");
  EXPECT_EQ(first.at("title"), "Morning");
  // The first checklist was sent without a position and gets 1, while the second keeps the 7 it
  // asked for.
  EXPECT_EQ(first.at("position"), 1);
  EXPECT_EQ(first.at("bases").at("base_abbreviation"), "ALP");
  EXPECT_EQ(first.at("bases").at("base_category"), "hems");
  ASSERT_EQ(first.at("items").as_array().size(), 2u);
  EXPECT_EQ(first.at("items").at(0).at("name"), "Oxygen");
  // Items without a position are numbered in the order sent, so "Bag" gets 2.
  EXPECT_EQ(first.at("items").at(1).at("position"), 2);
  // A new checklist has no updater, and the member is left out of the answer, not sent as null.
  EXPECT_FALSE(first.as_object().contains("updated_by"));
  EXPECT_TRUE(first.as_object().contains("created_at"));
  const auto& second = list[1].at("attributes");
  EXPECT_EQ(second.at("scope_code"), "TU");
  EXPECT_EQ(second.at("scope_code_de"), "DI");
  EXPECT_EQ(second.at("position"), 7);
  EXPECT_TRUE(second.at("items").as_array().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM air_rescuer_checklists WHERE scope_code = 'DI'"), 1);
}

TEST_F(ChecklistHTTPTest, Refusals) {
  const Id base = MakeBase("Alpha");
  // A base that exists but has its checklist flag off. Creating on it must answer 404, just as if
  // there were no such base.
  const Id off = MakeBase("Off", "hems", [](org::Base& b) { b.checklist = false; });
  const Id c = MakeChecklist(base, "MO", "c", 1, {1, 2});
  auto items = repo_->ListChecklistItemsByChecklistIDs(ctx_, {c});
  ASSERT_TRUE(items.has_value() && items->size() == 2);
  // A real item id, used with a checklist id that does not exist. The reorder must still answer
  // 404, so an item is looked up only within the checklist named in the path.
  const std::string item = (*items)[0].id.ToString();
  const std::string missing = kernel::uuidv7::MustNew().ToString();
  // A valid entry, so that in the cases using it only the base can be the reason for the refusal.
  const std::string entry = R"([{"scope_code":"MO","title":"t"}])";
  struct Case {
    std::string name, method, path, body;
    int status;
    // An empty detail means the text is not compared, as for the malformed JSON. The pointer and
    // both codes are compared even when empty, so an empty pointer demands that the answer gives
    // none.
    std::string detail, pointer, code, error_code;
  };
  // Some cases pin the order of checks. An empty update of a missing checklist is 404, so
  // existence comes before the attribute check; for an item it is the reverse and answers 422. In
  // "validator" the base id is bad too, yet the missing list is reported. In "reorder twice" the
  // second id is padded with blanks and still counts as a duplicate, so ids are trimmed before
  // they are compared. Pointers carry the zero-based index of the bad entry, as in
  // checklists/1/title.
  const Case cases[] = {
      {"scope CAT", "POST", "/create",
       Doc("air_rescuer_checklist_create", R"({"base_id":")" + base.ToString() + R"(","checklists":[{"scope_code":"CAT","title":"t"}]})"),
       422, "scope_code is invalid", "/data/attributes/checklists/0/scope_code", "AIR_RESCUER_CHECKLIST_SCOPE_INVALID",
       "4222707"},
      {"checklist flag off", "POST", "/create",
       Doc("air_rescuer_checklist_create", R"({"base_id":")" + off.ToString() + R"(","checklists":)" + entry + "}"), 404,
       "base not found", "", "AIR_RESCUER_CHECKLIST_BASE_NOT_FOUND", "4042711"},
      {"blank title", "POST", "/create",
       Doc("air_rescuer_checklist_create",
           R"({"base_id":")" + base.ToString() + R"(","checklists":[{"scope_code":"MO","title":"t"},{"scope_code":"MO","title":"   "}]})"),
       422, "title is required", "/data/attributes/checklists/1/title", "AIR_RESCUER_CHECKLIST_TITLE_REQUIRED",
       "4222709"},
      {"blank item name", "POST", "/create",
       Doc("air_rescuer_checklist_create",
           R"({"base_id":")" + base.ToString() + R"(","checklists":[{"scope_code":"MO","title":"t","items":[{"name":"a"},{"name":" "}]}]})"),
       422, "name is required", "/data/attributes/checklists/0/items/1/name", "AIR_RESCUER_CHECKLIST_NAME_REQUIRED",
       "4222710"},
      {"bad base id", "POST", "/create",
       Doc("air_rescuer_checklist_create", R"({"base_id":"nope","checklists":)" + entry + "}"), 422,
       "base_id is invalid UUID", "/data/attributes/base_id", "AIR_RESCUER_CHECKLIST_INVALID_UUID", "4222705"},
      {"validator", "POST", "/create", Doc("air_rescuer_checklist_create", R"({"base_id":"x"})"), 422,
       "checklists is required", "/data/attributes/checklists", "AIR_RESCUER_CHECKLIST_VALIDATION_FAILED", "4222717"},
      {"invalid json", "POST", "/create", R"({"data":)", 400, "", "", "AIR_RESCUER_CHECKLIST_INVALID_JSON", "4002704"},
      {"wrong json type", "POST", "/create", Doc("air_rescuer_checklist_create", R"({"base_id":5})"), 400,
       "data.attributes.base_id: expected a string", "", "AIR_RESCUER_CHECKLIST_INVALID_JSON", "4002704"},
      {"empty new_items", "PATCH", "/update/" + c.ToString(),
       Doc("air_rescuer_checklist_update", R"({"new_items":[]})"), 422, "new_items must contain at least 1 item",
       "/data/attributes/new_items", "AIR_RESCUER_CHECKLIST_VALIDATION_FAILED", "4222717"},
      {"no attribute", "PATCH", "/update/" + c.ToString(), Doc("air_rescuer_checklist_update", "{}"), 422,
       "at least one attribute must be provided", "/data/attributes", "AIR_RESCUER_CHECKLIST_VALIDATION_FAILED",
       "4222717"},
      {"no attribute, missing checklist", "PATCH", "/update/" + missing, Doc("air_rescuer_checklist_update", "{}"),
       404, "air rescuer checklist not found", "", "AIR_RESCUER_CHECKLIST_NOT_FOUND", "4042701"},
      {"update scope invalid", "PATCH", "/update/" + c.ToString(),
       Doc("air_rescuer_checklist_update", R"({"scope_code":"overview"})"), 422, "scope_code is invalid",
       "/data/attributes/scope_code", "AIR_RESCUER_CHECKLIST_SCOPE_INVALID", "4222707"},
      {"id mismatch", "PATCH", "/update/" + c.ToString(),
       Doc("air_rescuer_checklist_update", R"({"title":"x"})", missing), 422, "id does not match path uuid", "/data/id",
       "AIR_RESCUER_CHECKLIST_ID_MISMATCH", "4222706"},
      {"bad path uuid", "GET", "/get/abc", "", 422, "uuid is invalid UUID", "/path/uuid",
       "AIR_RESCUER_CHECKLIST_INVALID_UUID", "4222705"},
      {"reorder twice", "PATCH", "/" + c.ToString() + "/items/reorder",
       Doc("air_rescuer_checklist_item_reorder",
           R"({"items":[{"item_uuid":")" + item + R"(","position":2},{"item_uuid":" )" + item + R"( ","position":1}]})"),
       422, "item_uuid must be unique", "/data/attributes/items/1/item_uuid", "AIR_RESCUER_CHECKLIST_VALIDATION_FAILED",
       "4222717"},
      {"reorder missing checklist", "PATCH", "/" + missing + "/items/reorder",
       Doc("air_rescuer_checklist_item_reorder", R"({"items":[{"item_uuid":")" + item + R"(","position":2}]})"), 404,
       "air rescuer checklist item not found", "", "AIR_RESCUER_CHECKLIST_ITEM_NOT_FOUND", "4042702"},
      {"item update empty on missing item", "PATCH", "/items/update/" + missing,
       Doc("air_rescuer_checklist_item_update", "{}"), 422, "at least one attribute must be provided",
       "/data/attributes", "AIR_RESCUER_CHECKLIST_VALIDATION_FAILED", "4222717"},
      {"item update missing item", "PATCH", "/items/update/" + missing,
       Doc("air_rescuer_checklist_item_update", R"({"name":"x"})"), 404, "air rescuer checklist item not found", "",
       "AIR_RESCUER_CHECKLIST_ITEM_NOT_FOUND", "4042702"},
      {"delete missing", "DELETE", "/delete/" + missing, "", 404, "air rescuer checklist not found", "",
       "AIR_RESCUER_CHECKLIST_NOT_FOUND", "4042701"},
  };
  for (const auto& k : cases) {
    auto a = Call(k.method, k.path, k.body);
    // Stops at the first wrong status and prints the raw reply, because the error members checked
    // below mean little if the request was not refused as expected.
    ASSERT_EQ(a.status, k.status) << k.name << ": " << a.raw;
    if (!k.detail.empty()) {
      EXPECT_EQ(a.Error("detail"), k.detail) << k.name;
    }
    EXPECT_EQ(a.Error("pointer"), k.pointer) << k.name;
    EXPECT_EQ(a.Error("code"), k.code) << k.name;
    EXPECT_EQ(a.Error("error_code"), k.error_code) << k.name;
    // The error object repeats the status as text, so 422 must appear as "422".
    EXPECT_EQ(a.Error("status"), std::to_string(k.status)) << k.name;
  }
  // None of the refusals wrote a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM air_rescuer_checklists"), 1);
  // Deletes the one checklist made at the start, which the refused requests must have left in
  // place.
  auto deleted = Call("DELETE", "/delete/" + c.ToString());
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  // Compared as raw text, which also fixes the order of the members and that no id is sent.
  EXPECT_EQ(deleted.raw, R"({"data":{"type":"air_rescuer_checklist_delete","attributes":{"deleted":true}}})");
  // Deleting twice is not silently accepted: once deleted, the checklist is answered like one that
  // never existed.
  auto again = Call("DELETE", "/delete/" + c.ToString());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Error("title"), "Delete failed");
}

TEST_F(ChecklistHTTPTest, ItemsAppendReorderUpdateDelete) {
  const Id c = MakeChecklist(MakeBase("Alpha"), "MO", "c", 1, {1, 2, 3});
  // The checklist holds three items at positions 1 to 3. "x" names no position and goes behind
  // them at 4, while "y" keeps its own 9.
  auto made = Call("POST", "/" + c.ToString() + "/items/create",
                   Doc("air_rescuer_checklist_item_create", R"({"items":[{"name":"x"},{"name":"y","position":9}]})"));
  ASSERT_EQ(made.status, 201) << made.raw;
  ASSERT_EQ(made.Data().as_array().size(), 2u);
  EXPECT_EQ(made.Data().at(0).at("type"), "air_rescuer_checklist_item");
  EXPECT_EQ(made.Data().at(0).at("attributes").at("position"), 4);
  EXPECT_EQ(Str(made.Data().at(0).at("attributes").at("checklist_id")), c.ToString());
  const std::string x = std::string(made.Data().at(0).at("id").as_string());

  auto reordered = Call("PATCH", "/" + c.ToString() + "/items/reorder",
                        Doc("air_rescuer_checklist_item_reorder", R"({"items":[{"item_uuid":")" + x + R"(","position":0}]})"));
  ASSERT_EQ(reordered.status, 200) << reordered.raw;
  // Position 0 is 1; by position, then name: "item 0", then "x".
  EXPECT_EQ(Str(reordered.Data().at("attributes").at("items").at(1).at("id")), x);
  EXPECT_EQ(reordered.Data().at("attributes").at("items").at(1).at("position"), 1);

  // A position below 1 is raised to 1, so -2 is stored as 1, and the name is trimmed. The id in
  // the body is allowed because it equals the one in the path.
  auto updated = Call("PATCH", "/items/update/" + x, Doc("air_rescuer_checklist_item_update", R"({"position":-2,"name":" z "})", x));
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.Data().at("attributes").at("name"), "z");
  EXPECT_EQ(updated.Data().at("attributes").at("position"), 1);

  // Only the position is sent, so scope and title must keep their values. The 0 becomes 1, as it
  // does for items.
  auto header = Call("PATCH", "/update/" + c.ToString(), Doc("air_rescuer_checklist_update", R"({"position":0})"));
  ASSERT_EQ(header.status, 200) << header.raw;
  EXPECT_EQ(header.Data().at("attributes").at("scope_code"), "MO");
  EXPECT_EQ(header.Data().at("attributes").at("title"), "c");
  EXPECT_EQ(header.Data().at("attributes").at("position"), 1);

  auto removed = Call("DELETE", "/items/delete/" + x);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.Data().at("type"), "air_rescuer_checklist_item_delete");
  auto got = Call("GET", "/get/" + c.ToString());
  ASSERT_EQ(got.status, 200) << got.raw;
  // Three items at the start plus "x" and "y" make five; without the deleted "x" four are left.
  EXPECT_EQ(got.Data().at("attributes").at("items").as_array().size(), 4u);
}

// Two updates of one checklist at the same moment, one of the title and one
// of the position: both changes stay, whichever commits first.
TEST_F(ChecklistHTTPTest, ConcurrentUpdatesOfTitleAndPositionBothStay) {
  const Id c = MakeChecklist(MakeBase("Raced"), "MO", "c", 1, {1});
  const std::string path = "/update/" + c.ToString();
  // Repeated because a single round may happen to run one after the other. Title and position are
  // new in each round: round 0 writes "title 0" and 2, and the checklist starts at position 1, so
  // a lost change cannot hide behind an equal old value.
  for (int round = 0; round < 6; ++round) {
    const std::string title = "title " + std::to_string(round);
    const std::int64_t position = round + 2;
    Answer titled, placed;
    // Each request writes its own answer, so the two share nothing on the test's side and meet
    // only in the server and the database.
    testenv::AtOnce(
        {[&] { titled = Call("PATCH", path, Doc("air_rescuer_checklist_update", R"({"title":")" + title + "\"}")); },
         [&] {
           placed = Call("PATCH", path,
                         Doc("air_rescuer_checklist_update", "{\"position\":" + std::to_string(position) + "}"));
         }});
    ASSERT_EQ(titled.status, 200) << titled.raw;
    ASSERT_EQ(placed.status, 200) << placed.raw;
    // One row must hold both new values. An update that wrote back all columns from an earlier
    // read would restore the other request's old value, and the count would be 0.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `air_rescuer_checklists` WHERE `id` = ? AND `title` = ? AND `position` = ? "
                    "AND `scope_code` = 'MO'",
                    {c, title, position}),
              1)
        << "round " << round;
  }
}

TEST_F(ChecklistHTTPTest, GroupedListing) {
  // The sort keys run against the alphabet: Beta has 1 and Alpha 2. Beta coming first below
  // therefore proves the order by key and not by name.
  const Id alpha = MakeBase("Alpha", "hems", [](org::Base& b) { b.sortkey = 2; });
  const Id beta = MakeBase("Beta", "hems", [](org::Base& b) { b.sortkey = 1; });
  // A base of another category without checklists. It still counts in the full listing and drops
  // out when the category is filtered.
  const Id regular = MakeBase("Gamma", "regular");
  const Id hidden = MakeBase("Hidden", "hems");
  const Id mo = MakeChecklist(alpha, "MO", "monday check", 1, {1, 2});
  // Given as DS and expected below as DL, the English code of the same scope.
  MakeChecklist(alpha, "DS", "deadline check", 1);
  MakeChecklist(hidden, "MO", "hidden check", 1);
  // The flag is turned off only now, because a checklist cannot be created on a base without it.
  // From here on the base and its checklist must be missing from the listings, which leaves three
  // bases.
  Sql("UPDATE bases SET checklist = 0 WHERE base = 'Hidden'");
  (void)regular;

  auto all = Call("GET", "/get-all");
  ASSERT_EQ(all.status, 200) << all.raw;
  EXPECT_EQ(all.body.at("meta").at("total_bases"), 3);
  const auto& groups = all.Data().as_array();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(Str(groups[0].at("id")), "base-" + beta.ToString());  // by sort key
  EXPECT_EQ(groups[0].at("type"), "air_rescuer_checklist_group");
  // A base without checklists still gets the full set of 14 tabs. Its first tab leaves out groups
  // altogether, while the others carry an empty checklists array.
  const auto& empty_tabs = groups[0].at("attributes").at("tabs").as_array();
  ASSERT_EQ(empty_tabs.size(), 14u);
  EXPECT_FALSE(empty_tabs[0].as_object().contains("groups"));
  EXPECT_TRUE(empty_tabs[1].at("checklists").as_array().empty());
  const auto& tabs = groups[1].at("attributes").at("tabs").as_array();
  ASSERT_EQ(tabs.size(), 14u);
  // The first tab is a summary with one group for each scope that has checklists, here MO and DL.
  // Its checklists come without their items; those are found in the tab of the scope itself, as
  // for MO below.
  EXPECT_EQ(tabs[0].at("scope_code"), "CAT");
  EXPECT_EQ(tabs[0].at("scope_code_name_de"), "Category");
  ASSERT_EQ(tabs[0].at("groups").as_array().size(), 2u);
  EXPECT_EQ(tabs[0].at("groups").at(0).at("scope_code_de"), "MO");
  EXPECT_EQ(tabs[0].at("groups").at(1).at("scope_code"), "DL");
  EXPECT_FALSE(tabs[0].at("groups").at(0).at("checklists").at(0).as_object().contains("checklist_items"));
  EXPECT_EQ(tabs[1].at("scope_code"), "DA");
  EXPECT_EQ(tabs[2].at("scope_code"), "MO");
  EXPECT_EQ(Str(tabs[2].at("checklists").at(0).at("id")), mo.ToString());
  EXPECT_EQ(tabs[2].at("checklists").at(0).at("checklist_items").as_array().size(), 2u);
  // Searches the whole reply, so the hidden checklist may not turn up under any tab or group.
  EXPECT_EQ(all.raw.find("hidden check"), std::string::npos);

  // In this filter "overview" is a valid scope and gives the summary tab alone, although an update
  // refuses it as a checklist's scope. Index 1 is again Alpha, which has both groups.
  auto overview = Call("GET", "/get-all?scope_code=overview");
  ASSERT_EQ(overview.status, 200) << overview.raw;
  EXPECT_EQ(overview.Data().at(1).at("attributes").at("tabs").as_array().size(), 1u);
  EXPECT_EQ(overview.Data().at(1).at("attributes").at("tabs").at(0).at("groups").as_array().size(), 2u);

  // Drops the statements recorded so far, so that the count below covers the next request alone.
  TakeStatements();
  auto monday = Call("GET", "/get-all?scope_code=monday");
  ASSERT_EQ(monday.status, 200) << monday.raw;
  const auto& only = monday.Data().at(1).at("attributes").at("tabs").as_array();
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].at("scope_code"), "MO");
  std::size_t reads = 0;
  for (const auto& sql : TakeStatements()) {
    // Statements that touch neither the checklist tables nor bases are left out of the count.
    if (sql.find("air_rescuer_checklist") != std::string::npos || sql.find("FROM bases") != std::string::npos) ++reads;
  }
  // The number of reads must not grow with the number of bases. One query for the bases and one
  // more for each of the three listed would already make four.
  EXPECT_LE(reads, 3u);

  // When both filters are given, category_type decides and the unknown base_category does no harm:
  // Alpha and Beta remain. An unknown category_type is refused, as the next call shows.
  auto hems = Call("GET", "/get-all?base_category=foo&category_type=hems");
  ASSERT_EQ(hems.status, 200) << hems.raw;
  EXPECT_EQ(hems.body.at("meta").at("total_bases"), 2);
  auto bad = Call("GET", "/get-all?category_type=foo");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error("pointer"), "/query/category_type");
  auto bad_scope = Call("GET", "/get-all?scope_code=xyz");
  EXPECT_EQ(bad_scope.status, 422);
  EXPECT_EQ(bad_scope.Error("code"), "AIR_RESCUER_CHECKLIST_SCOPE_INVALID");
  auto bad_base = Call("GET", "/get-all?base_id=abc");
  EXPECT_EQ(bad_base.Error("detail"), "base_id is invalid UUID");
  // The name filter finds part of a name and ignores case: "ALP" matches Alpha only.
  auto by_name = Call("GET", "/get-all?base_name=ALP");
  EXPECT_EQ(by_name.body.at("meta").at("total_bases"), 1);

  // A limit of 0 does not mean an empty page; all three bases come back. Without page and draw in
  // the query, draw is answered as 1.
  auto page = Call("GET", "/get-all/dt?limit=0&size=500");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.Data().as_array().size(), 3u);
  EXPECT_EQ(page.body.at("meta").at("draw"), 1);
  EXPECT_EQ(page.body.at("meta").at("records_total"), 3);
  // Page 2 of three bases at two a page holds the one that is left. As no draw is sent, the page
  // number is answered in its place.
  auto second = Call("GET", "/get-all/dt?page=2&size=2");
  ASSERT_EQ(second.Data().as_array().size(), 1u);
  EXPECT_EQ(second.body.at("meta").at("draw"), 2);
  // A page past the end is an empty list and no error, and the totals still count all three bases.
  // A draw that is sent wins over the page number.
  auto past = Call("GET", "/get-all/dt?page=9&size=2&draw=4");
  EXPECT_TRUE(past.Data().as_array().empty());
  EXPECT_EQ(past.body.at("meta").at("records_filtered"), 3);
  EXPECT_EQ(past.body.at("meta").at("draw"), 4);
}

TEST_F(ChecklistHTTPTest, DatatablePagesByAtMostAHundred) {
  // One base more than the largest page. Counting from 1000 keeps the numbers equally long, so the
  // names sort as text in the order they were made.
  for (int i = 0; i < 101; ++i) MakeBase("Base " + std::to_string(1000 + i));
  // Page 0 is read as page 1, and the requested size of 500 yields no more than 100 rows.
  auto page = Call("GET", "/get-all/dt?limit=0&size=500&page=0");
  ASSERT_EQ(page.status, 200) << page.raw.substr(0, 200);
  EXPECT_EQ(page.Data().as_array().size(), 100u);
  EXPECT_EQ(page.body.at("meta").at("draw"), 1);
  EXPECT_EQ(page.body.at("meta").at("records_total"), 101);
  // With the limit cut to 100, page 2 skips 100 bases and shows the last one. If 500 were taken as
  // it is, this page would be empty.
  auto rest = Call("GET", "/get-all/dt?limit=500&page=2");
  EXPECT_EQ(rest.Data().as_array().size(), 1u);
}

// Calls the mapping directly, with no server or database.
TEST(AirRescuerChecklistErrorCodes, TableAndMapping) {
  struct Case {
    int status;
    std::string title, detail, code, error_code;
  };
  // For status 400 the title picks the code, and an unknown title falls back to the invalid
  // payload code, whose number does not start with 400. For 404 and 422 the detail text decides,
  // so rewording such a message can change the code a client sees. The 409 and 503 rows get the
  // general internal code.
  const Case cases[] = {
      {400, "Invalid JSON", "x", "AIR_RESCUER_CHECKLIST_INVALID_JSON", "4002704"},
      {400, "Get failed", "x", "AIR_RESCUER_CHECKLIST_LIST_FAILED", "4002715"},
      {400, "Reorder failed", "x", "AIR_RESCUER_CHECKLIST_REORDER_FAILED", "4002716"},
      {400, "Something else", "x", "AIR_RESCUER_CHECKLIST_INVALID_PAYLOAD", "4222703"},
      {404, "Not found", "air rescuer checklist item not found", "AIR_RESCUER_CHECKLIST_ITEM_NOT_FOUND", "4042702"},
      {422, "Validation error", "scope_code is required", "AIR_RESCUER_CHECKLIST_SCOPE_REQUIRED", "4222708"},
      {409, "Update failed", "x", "INTERNAL_SERVER_ERROR", "5000005"},
      {503, "List failed", "x", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  for (const auto& c : cases) {
    auto got = inspections::inferAirRescuerChecklistErrorCode(c.status, c.title, c.detail);
    EXPECT_EQ(got.code, c.code) << c.status << " " << c.title;
    EXPECT_EQ(got.error_code, c.error_code) << c.status << " " << c.title;
  }
  // A lock wait time-out answers 409 with the general internal code.
  auto answer = kernel::apperrors::BuildServiceErrorObject(
      "Update failed",
      kernel::Error(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout exceeded")),
      "air rescuer checklist not found");
  EXPECT_EQ(answer.status, 409);
  // Feeds the title and detail just built into the mapping, so the two steps are tested as a chain
  // and not only with texts written by hand.
  auto code = inspections::inferAirRescuerChecklistErrorCode(answer.status, answer.object.title, answer.object.detail);
  EXPECT_EQ(code.code, "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(code.error_code, "5000005");
}

}  // namespace
