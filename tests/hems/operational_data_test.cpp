// HEMS operational data: the frame's conformance suite, and what the record
// itself promises: its link sets written in one transaction with the row,
// id lists de-duplicated by text, times read in any offset, refused
// references answered on their field, the update of a row deleted meanwhile,
// authors as ids, and the lifecycle of the attached files kept in step by the
// real file manager.
#include "hems/operational_data.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogs/catalogs.hpp"
#include "catalogs/vocation.hpp"
#include "files/file_manager_service.hpp"
#include "files/file_repository.hpp"
#include "hems/forces_present.hpp"
#include "hems/hems.hpp"
#include "operational_data_tables.hpp"
#include "support/entity_conformance.hpp"
#include "support/at_once.hpp"
#include "support/instant_cases.hpp"

namespace {

namespace e = core::entity;
using hems::HEMSOperationalData;

// The file manager the routes were mounted with, for the lifecycle cases.
std::shared_ptr<files::FileManagerService> g_file_manager;

struct OperationalDataTraits {
  using Record = HEMSOperationalData;
  static const e::Entity<Record>& Entity() {
    static const auto entity = hems::HEMSOperationalDataEntity(nullptr);
    return entity;
  }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    g_file_manager = std::make_shared<files::FileManagerService>(
        std::make_shared<files::FileManagerFolderRepository>(pool),
        std::make_shared<files::FileManagerFileRepository>(pool),
        std::make_shared<files::FileManagerAttachmentRepository>(pool), files::FileManagerServiceDependencies{});
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::HEMSOperationalData,
         hems::HEMSOperationalDataRouteFile({.pool = pool, .guards = guards, .file_manager = g_file_manager})},
        {core::routes::RouteSlot::Vocation, catalogs::VocationRouteFile({.pool = pool, .guards = guards})}};
  }
  static std::string ExtraAttributes() { return R"("time":"2026-03-12T05:04:05+02:00")"; }
  static std::vector<core::db::Table> MoreTables() {
    auto tables = hemstest::OperationalDataTables();
    std::erase_if(tables, [](const core::db::Table& t) { return t.name == "hems_operational_data"; });  // the suite's
    tables.push_back(e::TableOf(hems::ForcesPresentEntity()));
    return tables;
  }
};

class OperationalDataTest : public testentity::EntityConformance<OperationalDataTraits> {
 protected:
  void TearDown() override {
    EntityConformance::TearDown();
    g_file_manager.reset();
  }

  std::string Base() const { return "/api/v1/hems-operational-data"; }
  static std::string Of(const std::string& attributes) {
    return R"({"data":{"type":"hems_operational_data","attributes":{)" + attributes + "}}}";
  }
  static std::string At(const std::string& location, const std::string& more = {}) {
    return R"("time":"2026-03-12T03:04:05Z","location":")" + location + "\"" + (more.empty() ? "" : "," + more);
  }
  // Creates a record; its id.
  std::string Make(const std::string& location, const std::string& more = {}) {
    auto a = Call("POST", Base() + "/create", Of(At(location, more)));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }
  // A catalog row of this name; its id.
  template <class R>
  std::string AddNamed(const e::Entity<R>& entity, const std::string& name) {
    const e::Frame<R> frame(entity, pool_);
    R r;
    r.name = name;
    EXPECT_TRUE(frame.Create(ctx_, r).has_value());
    return r.id.ToString();
  }
  std::string ForcePresent(const std::string& name) { return AddNamed(hems::ForcesPresentEntity(), name); }
  std::string Vocation(const std::string& name) { return AddNamed(catalogs::VocationEntity(), name); }
  std::int64_t Rows() { return Count("SELECT COUNT(*) FROM `hems_operational_data`"); }
  std::int64_t ForceLinks(const std::string& id = {}) {
    if (id.empty()) return Count("SELECT COUNT(*) FROM `hems_operational_data_forces_present`");
    return Count("SELECT COUNT(*) FROM `hems_operational_data_forces_present` WHERE `operational_data_id` = ?",
                 {kernel::Id::Parse(id).value()});
  }
  std::int64_t FileLinks() { return Count("SELECT COUNT(*) FROM `hems_operational_files`"); }
  // The link rows of a record: id and created_at, in id order.
  std::vector<std::string> LinkRows(const std::string& table, const std::string& id) {
    auto rows = pool_->Query(ctx_,
                             "SELECT HEX(`id`), CAST(`created_at` AS CHAR) FROM `" + table +
                                 "` WHERE `operational_data_id` = ? ORDER BY `id`",
                             {kernel::Id::Parse(id).value()});
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Get<std::string>(0) + "@" + r.Get<std::string>(1));
    }
    return out;
  }
  static std::vector<std::string> Ids(const boost::json::value& v) {
    std::vector<std::string> out;
    for (const auto& id : v.as_array()) out.emplace_back(id.as_string());
    return out;
  }
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  // A file made "ready" as the processing worker would, and an attachment of
  // it made through the file manager; the attachment's id.
  struct Attached {
    std::string file, attachment;
  };
  Attached ReadyFileAttached(const std::string& name) {
    auto root = g_file_manager->GetOrCreateSystemRootFolder(ctx_);
    EXPECT_TRUE(root.has_value());
    files::File f;
    f.folder_id = root ? root->id : kernel::Id();
    f.name = f.name_normalized = name;
    f.mime_type = "text/plain";
    f.bucket = "test";
    f.object_key = "files/t/" + name;
    f.status = "ready";
    f.created_by = user_;
    files::FileManagerFileRepository store(pool_);
    auto made = store.Create(ctx_, f);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    auto attached = g_file_manager->CreateAttachment(
        ctx_, {.file_id = f.id, .ref_type = "hems_operational_file", .ref_id = name, .actor_id = user_});
    EXPECT_TRUE(attached.has_value()) << attached.error().Message();
    return {f.id.ToString(), attached ? attached->id.ToString() : std::string()};
  }
  std::string Lifecycle(const std::string& file) {
    auto row =
        pool_->QueryOne(ctx_, "SELECT `lifecycle_status`, `orphaned_at` IS NULL FROM `file_files` WHERE `id` = ?",
                        {kernel::Id::Parse(file).value()});
    EXPECT_TRUE(row.has_value());
    if (!row) return "";
    return row->Get<std::string>(0) + (row->Get<std::int64_t>(1) ? "" : " (orphaned)");
  }
  void SetLifecycle(const std::string& file, const std::string& status) {
    ASSERT_TRUE(pool_
                    ->Exec(ctx_,
                           "UPDATE `file_files` SET `lifecycle_status` = ?, `orphaned_at` = NOW(3) WHERE `id` = ?",
                           {status, kernel::Id::Parse(file).value()})
                    .has_value());
  }
};

const std::string kUnknown = "0190a5b2-0000-7000-8000-0000000000ff";

TEST_F(OperationalDataTest, CreateAnswersTheWholeRecordNestedInItsOrder) {
  const std::string fire = ForcePresent("Fire brigade");
  auto a = Call("POST", Base() + "/create",
                Of(R"("time":" 2026-03-12T05:04:05.250+02:00 ","location":"  Alpine pass ","notes":" icy ",)"
                   R"("fog":true,"temperature":-3.5,"altitude":2104,"force_present_ids":[")" +
                   fire + R"("],"terrain_index":"Paved road")"));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_TRUE(a.nested);
  EXPECT_EQ(a.One().at("type").as_string(), "hems_operational_data");
  const auto& attrs = a.Attributes();
  std::vector<std::string> keys;
  for (const auto& m : attrs) keys.emplace_back(m.key());
  const std::vector<std::string> expected = {"time",
                                             "force_present_ids",
                                             "location",
                                             "notes",
                                             "darkness",
                                             "false_information",
                                             "fog",
                                             "precipitation",
                                             "mountain_use",
                                             "wind",
                                             "nfo_search",
                                             "landing_site_search",
                                             "temperature",
                                             "altitude",
                                             "terrain_index",
                                             "rope_recovery",
                                             "night_flight",
                                             "instrument_flight",
                                             "additional_info",
                                             "created_at",
                                             "created_by",
                                             "updated_at",
                                             "updated_by"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(attrs.at("time").as_string(), "2026-03-12T03:04:05Z");
  EXPECT_EQ(attrs.at("location").as_string(), "Alpine pass");
  EXPECT_EQ(attrs.at("notes").as_string(), "icy");
  EXPECT_EQ(attrs.at("additional_info").as_string(), "");
  EXPECT_EQ(Ids(attrs.at("force_present_ids")), std::vector<std::string>{fire});
  EXPECT_NE(a.raw.find(R"("temperature":-3.5,"altitude":2104,)"), std::string::npos) << a.raw;
  // Authors are the users' ids, not their names.
  EXPECT_EQ(attrs.at("created_by").as_string(), user_.ToString());
  EXPECT_EQ(attrs.at("updated_by").as_string(), user_.ToString());
  const std::string id(a.One().at("id").as_string());
  EXPECT_EQ(Column(id, "`postcode` = '' AND `additional_info` = '' AND `temperature` = -3.5"), 1);

  auto got = Call("GET", Base() + "/get/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.nested);
  EXPECT_EQ(got.Attributes().at("time").as_string(), "2026-03-12T03:04:05Z");
  auto listed = Call("GET", Base() + "/get-all");
  ASSERT_EQ(listed.status, 200);
  EXPECT_FALSE(listed.nested);
  EXPECT_EQ(listed.Data().at(0).at("attributes").at("created_by").as_string(), user_.ToString());

  auto gone = Call("DELETE", Base() + "/delete/" + id);
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.raw, R"({"data":{"type":"hems_operational_data_delete","attributes":{"deleted":true}}})");
  EXPECT_EQ(ForceLinks(id), 1);  // the soft delete leaves the links
  EXPECT_EQ(Call("GET", Base() + "/get/" + id).status, 404);
}

TEST_F(OperationalDataTest, TimesInEveryOffsetAndWhatIsRefused) {
  struct Case {
    std::string given, shown;  // shown empty: refused
  } cases[] = {
      {"2026-03-12T05:04:05+02:00", "2026-03-12T03:04:05Z"},
      {"2026-03-12T03:04:05.987654Z", "2026-03-12T03:04:05Z"},
      {"2026-03-12T03:04:05Z", "2026-03-12T03:04:05Z"},
      {"2026-03-11T22:04:05-05:00", "2026-03-12T03:04:05Z"},
      {"  2026-03-12T03:04:05Z\\t", "2026-03-12T03:04:05Z"},
      {"2026-03-12", ""},
      {"yesterday", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", Base() + "/create", Of(R"("location":"Pass","time":")" + c.given + "\""));
    if (c.shown.empty()) {
      ASSERT_EQ(a.status, 422) << c.given << ": " << a.raw;
      ASSERT_EQ(a.Errors().size(), 1u);
      EXPECT_EQ(a.Error(0, "detail"), "time must be in RFC3339 format") << c.given;
      EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/time");
      EXPECT_EQ(a.Error(0, "code"), "VALIDATION_ERROR");
      continue;
    }
    ASSERT_EQ(a.status, 201) << c.given << ": " << a.raw;
    EXPECT_EQ(a.Attributes().at("time").as_string(), c.shown) << c.given;
    const std::string id(a.One().at("id").as_string());
    EXPECT_EQ(Column(id, "`time` = '2026-03-12 03:04:05' OR `time` LIKE '2026-03-12 03:04:05%'"), 1) << c.given;
  }
  // The update reads it alike.
  const std::string id = Make("Pass");
  auto refused = Call("PATCH", Base() + "/update/" + id, Of(R"("time":"2026-03-12")"));
  ASSERT_EQ(refused.status, 422);
  EXPECT_EQ(refused.Error(0, "detail"), "time must be in RFC3339 format");
}

// Every instant a datetime column holds is stored and shown exactly, on
// create and on update; any other is refused on its field and writes nothing.
TEST_F(OperationalDataTest, BoundaryTimesAreStoredExactlyOrRefused) {
  const std::string kept = Make("Kept");
  for (const auto& c : testinstants::BoundaryCases()) {
    SCOPED_TRACE(c.text);
    const auto rows = Rows();
    auto a = Call("POST", Base() + "/create", Of(R"("location":"Pass","time":")" + c.text + "\""));
    auto u = Call("PATCH", Base() + "/update/" + kept,
                  R"({"data":{"type":"hems_operational_data","id":")" + kept + R"(","attributes":{"time":")" + c.text +
                      R"("}}})");
    if (c.Refused()) {
      for (const auto* r : {&a, &u}) {
        ASSERT_EQ(r->status, 422) << r->raw;
        ASSERT_EQ(r->Errors().size(), 1u);
        EXPECT_EQ(r->Error(0, "detail"), "time must be in RFC3339 format");
        EXPECT_EQ(r->Error(0, "pointer"), "/data/attributes/time");
      }
      EXPECT_EQ(Rows(), rows);
      EXPECT_EQ(Column(kept, "`time` = '2026-03-12 03:04:05'"), 1);
      continue;
    }
    ASSERT_EQ(a.status, 201) << a.raw;
    ASSERT_EQ(u.status, 200) << u.raw;
    EXPECT_EQ(a.Attributes().at("time").as_string(), c.shown);
    EXPECT_EQ(u.Attributes().at("time").as_string(), c.shown);
    EXPECT_EQ(Column(std::string(a.One().at("id").as_string()), "`time` = '" + c.stored + "'"), 1);
    EXPECT_EQ(Column(kept, "`time` = '" + c.stored + "'"), 1);
    auto got = Call("GET", Base() + "/get/" + kept);
    EXPECT_EQ(got.Attributes().at("time").as_string(), c.shown);
    // Back to the first time, for the refusals that follow.
    ASSERT_EQ(Call("PATCH", Base() + "/update/" + kept,
                   R"({"data":{"type":"hems_operational_data","id":")" + kept +
                       R"(","attributes":{"time":"2026-03-12T03:04:05Z"}}})")
                  .status,
              200);
  }
}

// Entries trimmed, blanks skipped, repeats dropped by their text: two letter
// cases of one id are two links, which the unique index refuses.
TEST_F(OperationalDataTest, IdListCases) {
  const std::string f = ForcePresent("Police");
  struct Case {
    std::string what, list;
    int status;
    std::string detail, pointer;
    std::int64_t links;  // written by a 201
  } cases[] = {
      {"one id three ways", "\"" + f + "\",\" " + f + " \",\"\"", 201, "", "", 1},
      {"two letter cases", "\"" + f + "\",\"" + Upper(f) + "\"", 400, "", "", 0},
      {"not a UUID", R"("x")", 422, "force_present_ids contains invalid UUID", "/data/attributes/force_present_ids", 0},
      {"an unknown id", "\"" + f + "\",\"" + kUnknown + "\"", 422,
       "one or more force_present_ids reference data that does not exist", "/data/attributes/force_present_ids", 0},
  };
  for (const auto& c : cases) {
    const std::int64_t rows = Rows(), links = ForceLinks();
    auto a = Call("POST", Base() + "/create", Of(At("Case", R"("force_present_ids":[)" + c.list + "]")));
    ASSERT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    if (c.status == 201) {
      EXPECT_EQ(ForceLinks(std::string(a.One().at("id").as_string())), c.links) << c.what;
      continue;
    }
    // Nothing is written, the row included.
    EXPECT_EQ(Rows(), rows) << c.what;
    EXPECT_EQ(ForceLinks(), links) << c.what;
    ASSERT_EQ(a.Errors().size(), 1u) << c.what;
    if (c.status == 400) {
      EXPECT_EQ(a.Error(0, "title"), "Create failed") << c.what;
      EXPECT_EQ(a.Error(0, "code"), "INVALID_REQUEST") << c.what;
      continue;
    }
    EXPECT_EQ(a.Error(0, "title"), "Validation error") << c.what;
    EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.what;
    EXPECT_EQ(a.Error(0, "pointer"), c.pointer) << c.what;
    EXPECT_EQ(a.Error(0, "code"), "VALIDATION_ERROR") << c.what;
  }
}

// Every reference that names no row is answered on its own field, on create
// and on update, and nothing of the write stays.
TEST_F(OperationalDataTest, RefusedReferencesAnswerOnTheirField) {
  struct Case {
    std::string member, pointer, detail;
  } cases[] = {
      {R"("land_id":")" + kUnknown + "\"", "/data/attributes/land_id", "land_id references data that does not exist"},
      {R"("vocation_id":")" + kUnknown + "\"", "/data/attributes/vocation_id",
       "vocation_id references data that does not exist"},
      {R"("state_id":")" + kUnknown + "\"", "/data/attributes/state_id",
       "state_id references data that does not exist"},
      {R"("force_present_ids":[")" + kUnknown + "\"]", "/data/attributes/force_present_ids",
       "one or more force_present_ids reference data that does not exist"},
      {R"("file_attachment_ids":[")" + kUnknown + "\"]", "/data/attributes/file_attachment_ids",
       "one or more file_attachment_ids reference data that does not exist"},
  };
  const std::string kept = Make("Kept");
  for (const auto& c : cases) {
    auto created = Call("POST", Base() + "/create", Of(At("Refused", c.member)));
    ASSERT_EQ(created.status, 422) << c.member << ": " << created.raw;
    EXPECT_EQ(created.Error(0, "detail"), c.detail);
    EXPECT_EQ(created.Error(0, "pointer"), c.pointer);
    auto updated = Call("PATCH", Base() + "/update/" + kept, Of(R"("location":"Changed",)" + c.member));
    ASSERT_EQ(updated.status, 422) << c.member << ": " << updated.raw;
    EXPECT_EQ(updated.Error(0, "detail"), c.detail);
    EXPECT_EQ(updated.Error(0, "pointer"), c.pointer);
  }
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Column(kept, "`location` = 'Kept'"), 1);

  // A reference that is no UUID, and the first refusal alone.
  auto bad = Call("POST", Base() + "/create",
                  Of(At("Bad", R"("vocation_id":"nope","land_id":"also nope","force_present_ids":["x"])")));
  ASSERT_EQ(bad.status, 422);
  ASSERT_EQ(bad.Errors().size(), 1u);
  EXPECT_EQ(bad.Error(0, "detail"), "invalid UUID");
  EXPECT_EQ(bad.Error(0, "pointer"), "/data/attributes/land_id");
}

// Lists left out keep their link rows (ids and times); a list given, even
// empty, replaces the set; a blank reference clears it; null is no attribute.
TEST_F(OperationalDataTest, UpdatesOfLinksAndReferences) {
  const std::string fire = ForcePresent("Fire"), police = ForcePresent("Police");
  const std::string voc = Vocation("Alpine rescue");
  const std::string id =
      Make("Scene", R"("vocation_id":")" + voc + R"(","force_present_ids":[")" + fire + "\",\"" + police + "\"]");
  const auto before = LinkRows("hems_operational_data_forces_present", id);
  ASSERT_EQ(before.size(), 2u);

  auto kept =
      Call("PATCH", Base() + "/update/" + id, Of(R"("notes":"kept","darkness":false,"force_present_ids":null)"));
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_TRUE(kept.nested);
  EXPECT_EQ(LinkRows("hems_operational_data_forces_present", id), before);
  EXPECT_EQ(Ids(kept.Attributes().at("force_present_ids")), (std::vector<std::string>{fire, police}));
  EXPECT_EQ(kept.Attributes().at("vocation_id").as_string(), voc);

  for (const std::string alone : {R"("land_id":null)", R"("force_present_ids":null,"notes":null)"}) {
    auto none = Call("PATCH", Base() + "/update/" + id, Of(alone));
    ASSERT_EQ(none.status, 422) << alone;
    EXPECT_EQ(none.Error(0, "detail"), "at least one attribute must be provided");
    EXPECT_EQ(none.Error(0, "pointer"), "/data/attributes");
  }

  auto emptied = Call("PATCH", Base() + "/update/" + id, Of(R"("force_present_ids":[],"vocation_id":" ")"));
  ASSERT_EQ(emptied.status, 200) << emptied.raw;
  EXPECT_EQ(ForceLinks(id), 0);
  EXPECT_FALSE(emptied.Attributes().contains("force_present_ids"));
  EXPECT_FALSE(emptied.Attributes().contains("vocation_id"));
  EXPECT_EQ(Column(id, "`vocation_id` IS NULL"), 1);

  auto blank = Call("PATCH", Base() + "/update/" + id, Of(R"("location":"  ")"));
  ASSERT_EQ(blank.status, 422);
  EXPECT_EQ(blank.Error(0, "detail"), "location cannot be empty");
  EXPECT_EQ(blank.Error(0, "pointer"), "/data/attributes/location");
  auto blank_create = Call("POST", Base() + "/create", Of(R"("time":"2026-03-12T03:04:05Z","location":"  ")"));
  ASSERT_EQ(blank_create.status, 422);
  EXPECT_EQ(blank_create.Error(0, "detail"), "location is required");
}

// An unknown id is answered 404 only once the body has passed its checks.
TEST_F(OperationalDataTest, UpdateOfAnUnknownIdAfterTheBodyChecks) {
  const std::string path = Base() + "/update/" + kUnknown;
  EXPECT_EQ(Call("PATCH", path, "not json").status, 400);
  EXPECT_EQ(Call("PATCH", path, R"({"data":{"type":"other","attributes":{"notes":"x"}}})").status, 422);
  auto none = Call("PATCH", path, Of(""));
  ASSERT_EQ(none.status, 422);
  EXPECT_EQ(none.Error(0, "detail"), "at least one attribute must be provided");
  auto unknown = Call("PATCH", path, Of(R"("notes":"x")"));
  ASSERT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error(0, "title"), "Not found");
  EXPECT_EQ(unknown.Error(0, "detail"), "hems operational data not found");
  EXPECT_EQ(unknown.Error(0, "code"), "DATA_NOT_FOUND");
  EXPECT_EQ(Call("PATCH", Base() + "/update/nope", Of(R"("notes":"x")")).Error(0, "detail"), "uuid is invalid UUID");
}

// The store: a create without links writes the row alone; an unknown forces
// present id fails the link insert with 1452 and leaves nothing; an update
// whose row was deleted after it was read writes nothing, its links included.
TEST_F(OperationalDataTest, StoreWritesInOneTransaction) {
  const e::Frame<HEMSOperationalData> frame(OperationalDataTraits::Entity(), pool_);
  HEMSOperationalData bare;
  bare.time = core::db::NowUTC();
  bare.location = "Bare";
  ASSERT_TRUE(frame.Create(ctx_, bare).has_value());
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(ForceLinks() + FileLinks(), 0);

  HEMSOperationalData ghost = bare;
  ghost.id = kernel::Id();
  ghost.location = "Ghost";
  ghost.force_present_ids = {kernel::Id::Parse(kUnknown).value()};
  auto failed = frame.Create(ctx_, ghost);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(failed.error()), 1452u);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(ForceLinks(), 0);

  const std::string fire = ForcePresent("Fire");
  const std::string id = Make("Raced", R"("force_present_ids":[")" + fire + "\"]");
  auto read = frame.Get(ctx_, kernel::Id::Parse(id).value());
  ASSERT_TRUE(read.has_value() && read->has_value());
  HEMSOperationalData late = **read;
  ASSERT_EQ(Call("DELETE", Base() + "/delete/" + id).status, 200);  // between the read and the write
  late.location = "Written late";
  late.force_present_ids = {};
  auto written = frame.Update(ctx_, late);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().Is(core::db::ErrNotFound()));
  EXPECT_EQ(Column(id, "`location` = 'Raced'"), 1);
  EXPECT_EQ(ForceLinks(id), 1);  // the deleted record's links are left as they were
}

// The files behind the linked attachments follow the links: made active
// after the create; reconciled when an update drops them or the record is
// deleted, which keeps a file active while its attachment row references it.
TEST_F(OperationalDataTest, AttachedFilesFollowTheLinks) {
  const auto one = ReadyFileAttached("one.txt"), two = ReadyFileAttached("two.txt");
  // As if an earlier clean-up had found them unreferenced.
  SetLifecycle(one.file, "orphan_pending");
  SetLifecycle(two.file, "temp");

  auto created = Call("POST", Base() + "/create",
                      Of(At("Files", R"("file_attachment_ids":[")" + one.attachment + "\",\"" + two.attachment +
                                         "\",\"" + one.attachment + "\"]")));
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(Lifecycle(one.file), "active");
  EXPECT_EQ(Lifecycle(two.file), "active");
  const std::string id(created.One().at("id").as_string());
  const auto& files_shown = created.Attributes().at("files").as_array();
  ASSERT_EQ(files_shown.size(), 2u);
  EXPECT_EQ(files_shown[0].at("file_attachment_id").as_string(), one.attachment);
  EXPECT_EQ(files_shown[1].at("file_attachment_id").as_string(), two.attachment);
  EXPECT_FALSE(created.Attributes().contains("file_attachment_ids"));
  const auto link_rows = LinkRows("hems_operational_files", id);
  ASSERT_EQ(link_rows.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    std::string hex = Upper(std::string(files_shown[i].at("id").as_string()));
    std::erase(hex, '-');
    EXPECT_EQ(hex, link_rows[i].substr(0, 32));  // the link row's own id
  }

  // The update drops "two": its file is reconciled, and since its attachment
  // row still references it, it stays active (no orphaned time).
  SetLifecycle(two.file, "orphan_pending");
  auto dropped = Call("PATCH", Base() + "/update/" + id, Of(R"("file_attachment_ids":[")" + one.attachment + "\"]"));
  ASSERT_EQ(dropped.status, 200) << dropped.raw;
  EXPECT_EQ(dropped.Attributes().at("files").as_array().size(), 1u);
  EXPECT_EQ(Lifecycle(two.file), "active");
  EXPECT_EQ(FileLinks(), 1);

  // Once its attachment is gone as well, nothing references the file: the
  // next reconciliation leaves it orphan_pending.
  ASSERT_TRUE(g_file_manager->DeleteAttachment(ctx_, kernel::Id::Parse(two.attachment).value()).has_value());
  EXPECT_EQ(Lifecycle(two.file), "orphan_pending (orphaned)");

  // The delete reconciles the files of the links read before it.
  SetLifecycle(one.file, "temp");
  ASSERT_EQ(Call("DELETE", Base() + "/delete/" + id).status, 200);
  EXPECT_EQ(Lifecycle(one.file), "active");
  EXPECT_EQ(FileLinks(), 1);  // the soft delete leaves the link row
}

// Eight rounds of a create naming an attachment racing the removal of that
// attachment followed by the orphan clean-up of its file, the create
// started a little later each round. Whichever wins, no live link names an
// attachment whose file is gone and no removed file is marked active: the
// create links the attachment (its file active) or is refused on the field
// as for an attachment that names nothing.
TEST_F(OperationalDataTest, ALinkRacingTheRemovalOfItsAttachmentNeverRevivesAGoneFile) {
  int linked = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto a = ReadyFileAttached("race-" + std::to_string(round) + ".txt");
    const kernel::Id attachment = kernel::Id::Parse(a.attachment).value();
    kernel::Result<files::FileCleanupStats> cleaned;
    testentity::Answer created;
    testenv::AtOnce({[&] {
                       ASSERT_TRUE(g_file_manager->DeleteAttachment(ctx_, attachment).has_value());
                       ASSERT_TRUE(pool_->Exec(ctx_,
                                               "UPDATE `file_files` SET `orphaned_at` = NOW(3) - INTERVAL 1 DAY "
                                               "WHERE `id` = ? AND `lifecycle_status` = 'orphan_pending'",
                                               {kernel::Id::Parse(a.file).value()}));
                       cleaned = g_file_manager->CleanupOrphanPendingFiles(ctx_, core::db::NowUTC(),
                                                                           std::chrono::hours(1), 0, false);
                     },
                     [&] {
                       std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
                       created = Call("POST", Base() + "/create",
                                      Of(At("Race", R"("file_attachment_ids":[")" + a.attachment + "\"]")));
                     }});
    ASSERT_TRUE(cleaned) << cleaned.error().Message();
    if (created.status == 201) {
      ++linked;
    } else {
      ASSERT_EQ(created.status, 422) << created.raw;
      EXPECT_NE(created.raw.find("one or more file_attachment_ids reference data that does not exist"),
                std::string::npos)
          << created.raw;
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `hems_operational_files` l JOIN `attachments` a ON a.`id` = "
                    "l.`file_attachment_id` JOIN `file_files` f ON f.`id` = a.`file_id` "
                    "WHERE f.`lifecycle_status` = 'deleted'"),
              0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `file_files` WHERE `lifecycle_deleted_at` IS NOT NULL AND "
                    "`lifecycle_status` <> 'deleted'"),
              0);
  }
  RecordProperty("links_that_won", linked);
}

// A vocation that a soft-deleted record still names cannot be deleted, and
// the refusal names the operational data.
TEST_F(OperationalDataTest, AVocationNamedByADeletedRecordIsKept) {
  const std::string voc = Vocation("Mountain rescue");
  const std::string id = Make("Named", R"("vocation_id":")" + voc + "\"");
  ASSERT_EQ(Call("DELETE", Base() + "/delete/" + id).status, 200);
  auto admin = accounts_->SignIn("admin@example.test", {"vocation.delete"});
  auto reply =
      testhttp::Do(server_->port(), "DELETE", "/api/v1/vocation/delete/" + voc, {admin.AccessCookieHeader()}, "");
  ASSERT_EQ(reply.status, 409) << reply.body;
  EXPECT_NE(reply.body.find("hems operational data"), std::string::npos) << reply.body;
}

}  // namespace

namespace testentity {
INSTANTIATE_TYPED_TEST_SUITE_P(HEMSOperationalData, EntityConformance, OperationalDataTraits);
}  // namespace testentity
