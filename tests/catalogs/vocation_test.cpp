// The vocation catalog: the frame's conformance suite, and what the catalog
// itself promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "catalogs/catalogs.hpp"
#include "catalogs/vocation.hpp"
#include "core/db/migrate_internal.hpp"
#include "core/schema/record.hpp"
#include "identity/permission_catalogue.hpp"
#include "identity/store/user_names.hpp"
#include "kernel/sortkey.hpp"
#include "kernel/userctx.hpp"
#include "support/entity_conformance.hpp"

namespace {

// Runs the shared conformance suite on the vocation entity, then checks its duplicates, character
// set, list order, paging, author names, upgrade and permission keys. Most tests send requests
// through Call and compare the answer with fixed values or with what SQL gives on the same table.
// Others read what the fixture recorded, through TakeStatements for queries and TakeDdl for schema
// changes. Those records span the whole test, so they are emptied just before the step that is
// measured.
struct VocationTraits {
  using Record = catalogs::Vocation;
  static const core::entity::Entity<Record>& Entity() { return catalogs::VocationEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Vocation, catalogs::VocationRouteFile({std::move(pool), std::move(guards)})}};
  }
  static std::string ExtraAttributes() { return ""; }
};

}  // namespace

namespace testentity {
INSTANTIATE_TYPED_TEST_SUITE_P(Vocation, EntityConformance, VocationTraits);
}  // namespace testentity

namespace {

using VocationTest = testentity::EntityConformance<VocationTraits>;

TEST_F(VocationTest, DuplicateNameAnswersCreateFailedWithoutDatabaseText) {
  Create("Pilot");
  // The name is trimmed before it is stored, so " Pilot " meets the existing "Pilot".
  auto again = Call("POST", Base() + "/create", CreateBody(Named(" Pilot ")));
  ASSERT_EQ(again.status, 400);
  EXPECT_EQ(again.Error(0, "title"), "Create failed");
  EXPECT_EQ(again.Error(0, "code"), "VOCATION_CREATE_FAILED");
  EXPECT_EQ(again.Error(0, "error_code"), "4001810");
  EXPECT_EQ(again.Error(0, "detail"), "failed to create vocation");

  // A soft-deleted row keeps its name.
  const std::string other = Create("Winchman");
  ASSERT_EQ(Call("DELETE", Base() + "/delete/" + other).status, 200);
  EXPECT_EQ(Call("POST", Base() + "/create", CreateBody(Named("Winchman"))).status, 400);
  const std::string third = Create("Medic");
  // Renaming onto a taken name fails in the update, so title and detail are the update's, not the
  // create's.
  auto clash = Call("PATCH", Base() + "/update/" + third, UpdateBody(third, Named("Pilot")));
  ASSERT_EQ(clash.status, 400);
  EXPECT_EQ(clash.Error(0, "title"), "Update failed");
  EXPECT_EQ(clash.Error(0, "detail"), "failed to update vocation");
}

// A database made with MariaDB's default character set, latin1: the tables
// the migration creates are utf8mb4 all the same, so text outside latin1 is
// stored and answered unchanged.
class VocationOnLatin1Test : public VocationTest {
 protected:
  // gtest constructs the fixture before it calls SetUp, so the option stands before any set-up
  // step can read it.
  VocationOnLatin1Test() { database_options_ = "CHARACTER SET latin1"; }
};

TEST_F(VocationOnLatin1Test, TextOutsideLatin1IsStoredAndAnsweredUnchanged) {
  // The first letter takes two bytes in UTF-8 and the emoji four, and latin1 has neither. The
  // escape \x81 ends at the "u", which is no hexadecimal digit.
  const std::string name = "\xC5\x81ukasz \xF0\x9F\x98\x80";  // Łukasz 😀
  auto created = Call("POST", Base() + "/create", CreateBody(Named(name)));
  ASSERT_EQ(created.status, 201) << boost::json::serialize(created.body);
  EXPECT_EQ(created.Attributes().at(name_).as_string(), name);
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all")), std::vector<std::string>{name});
  // Counts over the whole database, so a single table left with another collation fails the test,
  // not just `vocations`.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_COLLATION <> 'utf8mb4_unicode_ci'"),
            0);
}

TEST_F(VocationTest, DefaultOrderIsTheCatalogOrder) {
  // Active rows with a positive key come first, by key; then active rows without one; then
  // inactive rows. Alpha is last although its key 0 is the smallest number and its name the first
  // in the alphabet.
  Create("Zulu", R"("sortkey":1)");
  Create("Yankee", R"("sortkey":2)");
  Create("Xray");
  Create("Alpha", R"("is_active":false,"sortkey":0)");
  auto plain = Call("GET", Base() + "/get-all");
  EXPECT_EQ(Names(plain), (std::vector<std::string>{"Zulu", "Yankee", "Xray", "Alpha"}));
  // Descending turns round only the rows with a positive key: Yankee (2) now precedes Zulu (1),
  // while Xray and the inactive Alpha keep their places.
  auto desc = Call("GET", Base() + "/get-all?sort=-sortkey");
  EXPECT_EQ(Names(desc), (std::vector<std::string>{"Yankee", "Zulu", "Xray", "Alpha"}));
  // Sorting by name would put Alpha first, so equal lists show that the parameter had no effect.
  auto dt = Call("GET", Base() + "/get-all/dt?sort=name");  // the datatable keeps the default order
  EXPECT_EQ(Names(dt), Names(plain));
}

TEST_F(VocationTest, APageTooFarOutForAnOffsetIsEmptyWithTheTrueTotal) {
  Create("Pilot");
  Create("Medic");
  const std::string list = Base() + "/get-all";
  // The offset is (page - 1) * limit. With limit 1 it still fits 64 bits, with 100 it does not.
  // The last query is chosen for wrap-around: page - 1 is 2^60, times 16 is 2^64, which wraps to 0
  // and would wrongly answer the first page.
  for (const std::string query :
       {"?page=9223372036854775807&limit=1", "?page=9223372036854775807&limit=100",
        "?page[number]=9223372036854775807&page[size]=100", "?page=1152921504606846977&page[size]=16"}) {
    auto r = Call("GET", list + query);
    ASSERT_EQ(r.status, 200) << query;
    EXPECT_TRUE(r.Data().empty()) << query;
    // The total has to be right although no row came back to carry it.
    EXPECT_EQ(r.Meta().at("total").as_int64(), 2) << query;
  }
  auto last = Call("GET", list + "?page=9223372036854775807&limit=100");
  // The page number is answered as it was asked, not clamped to the last page.
  EXPECT_EQ(last.Meta().at("page_number").as_int64(), INT64_MAX);
  // The datatable takes its page size from `size` and reports the total as `records_total`, so it
  // is checked separately.
  auto dt = Call("GET", list + "/dt?page=9223372036854775807&size=100");
  ASSERT_EQ(dt.status, 200);
  EXPECT_TRUE(dt.Data().empty());
  EXPECT_EQ(dt.Meta().at("records_total").as_int64(), 2);
}

TEST_F(VocationTest, ErrorCodesOfTheFamily) {
  const core::entity::parts::FamilyFields fields{{"name"}, {}};
  const core::entity::ErrorFamily family = catalogs::VocationEntity().errors;
  struct Case {
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {400, "Invalid JSON", "", "VOCATION_INVALID_JSON", "4001804"},
      {400, "List failed", "", "VOCATION_LIST_FAILED", "4001813"},
      {400, "Something", "", "VOCATION_INVALID_PAYLOAD", "4221803"},
      {404, "Not found", "", "VOCATION_NOT_FOUND", "4041801"},
      {409, "Conflict", "", "VOCATION_RELATION_DELETE_ERROR", "4091802"},
      {422, "", "name cannot be empty", "VOCATION_NAME_REQUIRED", "4221809"},
      {422, "", "type is oneof", "VOCATION_INVALID_PAYLOAD", "4221803"},
      {500, "", "", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  // The 400 titled "Something" matches no known title and falls back to the payload code, as does
  // a 422 whose detail names no known field. A 409 maps to the relation error.
  for (const auto& c : cases) {
    auto got = core::entity::parts::InferErrorCode(family, fields, c.status, c.title, c.detail);
    EXPECT_EQ(got.code, c.code) << c.title << c.detail;
    EXPECT_EQ(got.error_code, c.error_code) << c.title << c.detail;
  }
}

// A list reads its page, its total and its authors' names with one
// statement (no batched read of the names besides); a page past the end
// counts with a second one.
TEST_F(VocationTest, AListIsOneStatement) {
  // Three rows fit on the first page, so each first-page case has rows from which to read the
  // total.
  for (const char* n : {"One", "Two", "Three"}) Create(n);
  // Takes the recorded statements and keeps those that touch `vocations` or are the batched read
  // of names. Other statements a request may cause do not count.
  auto on_table = [&] {
    std::vector<std::string> out;
    for (auto& sql : TakeStatements()) {
      // The batched read of authors' names the list no longer needs.
      const bool names = sql.find("FROM `users` WHERE `id` IN (") != std::string::npos;
      if (sql.find("`vocations`") != std::string::npos || names) {
        out.push_back(std::move(sql));
      }
    }
    return out;
  };
  // Page 2 lies past the three rows. No row is there to carry the total, hence the second
  // statement.
  struct Case {
    std::string target;
    std::size_t statements;
  } cases[] = {
      {"/get-all", 1},
      {"/get-all?search=o&sort=-name", 1},
      {"/get-all/dt", 1},
      {"/get-all?page=2", 2},
  };
  for (const auto& c : cases) {
    (void)TakeStatements();
    ASSERT_EQ(Call("GET", Base() + c.target).status, 200);
    // on_table empties the record as it reads it, so it can be called only once for each request.
    EXPECT_EQ(on_table().size(), c.statements) << c.target;
  }
}

// The names of the authors come with the page, as the name lookup gives them.
TEST_F(VocationTest, AuthorNamesFollowTheNameLookup) {
  // A name is first, space, last, with nothing trimmed. "  Erika " and " " give three spaces at
  // the end: one from the first name, the joining one, and the last name itself. The joining space
  // is left out when either part is empty, and "(Unknown)" stands in when both are or when the row
  // is missing.
  struct Case {
    std::string first, last;
    bool has_row;  // the id has a users row
    std::string shown;
  } cases[] = {
      {"Erika", "Muster", true, "Erika Muster"},
      {"  Erika ", " ", true, "  Erika   "},  // exactly as stored
      {"Ann ", "", true, "Ann "},
      {"", "Muster", true, "Muster"},
      {"", "", true, "(Unknown)"},
      {"Ghost", "", false, "(Unknown)"},
  };
  // The getter is global state. GetDisplayName below answers through it, so it has to be wired to
  // this test's pool before the loop.
  kernel::userctx::WireUserNameGetter(identity::NewUserNameLookup(pool_));
  // Rows are created through the frame and not the API, so that the test can choose `created_by`
  // itself.
  const core::entity::Frame<catalogs::Vocation> frame(catalogs::VocationEntity(), pool_);
  const std::string editor = Author();
  int n = 0;
  for (const auto& c : cases) {
    kernel::Id author;
    // Each case gets a fresh id. For Ghost no users row follows, and the create must succeed all
    // the same.
    core::schema::AssignIdIfEmpty(author);
    if (c.has_row) {
      ASSERT_TRUE(pool_
                      ->Exec(ctx_, "INSERT INTO `users` (`id`, `email`, `first_name`, `last_name`) VALUES (?, ?, ?, ?)",
                             {author, "author" + std::to_string(n) + "@example.test", c.first, c.last})
                      .has_value());
    }
    catalogs::Vocation v;
    // The number makes each name unique, Case0 to Case5, and none is contained in another, so the
    // search finds exactly one row. It is raised only here, after the email has used it.
    v.name = "Case" + std::to_string(n++);
    v.created_by = author;
    v.updated_by = user_;
    ASSERT_TRUE(frame.Create(ctx_, v).has_value());
    auto page = Call("GET", Base() + "/get-all?search=" + v.name);
    ASSERT_EQ(page.Data().size(), 1u) << v.name;
    const auto& attributes = page.Data()[0].at("attributes");
    EXPECT_EQ(attributes.at("created_by").as_string(), c.shown) << v.name;
    // The list builds the name on its own path; comparing it with the lookup as well as with the
    // literal keeps the two from drifting apart.
    EXPECT_EQ(attributes.at("created_by").as_string(), kernel::userctx::GetDisplayName(ctx_, author)) << v.name;
    // The editor is a different user from the author, so swapped columns would show.
    EXPECT_EQ(attributes.at("updated_by").as_string(), editor) << v.name;
  }
  // Unwired again, or later tests in this process would look names up through this test's pool.
  kernel::userctx::WireUserNameGetter(nullptr);

  // No author at all: an empty text, in the list and in a write's answer.
  const std::string id = Create("Nobody's");
  Sql("UPDATE `vocations` SET `created_by` = NULL, `updated_by` = NULL WHERE `name` = 'Nobody''s'");
  auto page = Call("GET", Base() + "/get-all?search=Nobody");
  ASSERT_EQ(page.Data().size(), 1u);
  EXPECT_EQ(page.Data()[0].at("attributes").at("created_by").as_string(), "");
  // The rename stamps the caller as editor but must not fill in the missing creator.
  auto renamed = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, Named("Somebody's")));
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.Attributes().at("created_by").as_string(), "");
  EXPECT_EQ(renamed.Attributes().at("updated_by").as_string(), editor);
}

// The list orders through the generated columns and their index; the order
// is the one the four CASE terms give, on a fixture of every kind of row.
TEST_F(VocationTest, IndexedCatalogOrderIsTheCaseOrder) {
  // The rows cover positive, zero, negative and NULL keys, active and inactive, with names that
  // settle ties: Aspen and Cedar share key 3. Hazel's `is_active` of 2 checks a value that is
  // neither 0 nor 1.
  struct Row {
    int active;
    std::optional<int> sortkey;
    const char* name;
  } rows[] = {
      {1, 3, "Cedar"}, {1, 0, "Zinc"},  {1, {}, "Amber"},   {1, -1, "Birch"}, {0, 2, "Dune"},
      {0, {}, "Elm"},  {1, 3, "Aspen"}, {1, 0, "Yew"},      {0, -5, "Fir"},   {1, 10, "Gale"},
      {2, 1, "Hazel"}, {1, {}, "Ivy"},  {1, -7, "Juniper"}, {0, 0, "Kelp"},   {1, 10, "Acacia"},
  };
  int n = 0;
  for (const auto& r : rows) {
    kernel::Id id;
    core::schema::AssignIdIfEmpty(id);
    // Inserted by SQL, since a JSON true or false could not carry the 2. An absent key is bound as
    // an empty Param, which stores NULL.
    ASSERT_TRUE(pool_
                    ->Exec(ctx_, "INSERT INTO `vocations` (`id`, `name`, `sortkey`, `is_active`) VALUES (?, ?, ?, ?)",
                           {id, r.name, r.sortkey ? core::db::Param(*r.sortkey) : core::db::Param(), r.active})
                    .has_value());
    ++n;
  }
  Sql("UPDATE `vocations` SET `deleted_at` = NOW() WHERE `name` = 'Gale'");
  // The reference order: the CASE terms are joined into an ORDER BY and run on the live rows. It
  // queries anew on each call, so it also follows the updates made later.
  auto case_order = [&](bool descending) {
    std::string order;
    for (const auto& term :
         kernel::sortkey::ActivePositiveSortClauses("", "is_active", "sortkey", "name", descending)) {
      order += (order.empty() ? "" : ", ") + term;
    }
    auto got = pool_->Query(ctx_, "SELECT `name` FROM `vocations` WHERE `deleted_at` IS NULL ORDER BY " + order);
    EXPECT_TRUE(got.has_value());
    std::vector<std::string> names;
    for (const auto& row : *got) names.push_back(row.Get<std::string>(0));
    return names;
  };
  // Guards the comparisons below, which two empty lists would pass. Of 15 rows, 14 are left after
  // Gale's soft delete.
  ASSERT_EQ(case_order(false).size(), static_cast<std::size_t>(n - 1));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?limit=100")), case_order(false));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?limit=100&sort=sortkey")), case_order(false));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?limit=100&sort=-sortkey")), case_order(true));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all/dt?limit=100")), case_order(false));
  // A page of it is the same slice.
  auto all = case_order(false);
  // Page 2 of 4 skips (2 - 1) * 4 rows, so it holds entries 4 to 7 of the full order.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?limit=4&page=2")),
            std::vector<std::string>(all.begin() + 4, all.begin() + 8));

  // A change of is_active or sortkey moves the row: the stored columns follow.
  Sql("UPDATE `vocations` SET `sortkey` = -1 WHERE `name` = 'Acacia'");
  Sql("UPDATE `vocations` SET `is_active` = 1 WHERE `name` = 'Kelp'");
  // Acacia has left the rows with a positive key and Kelp has joined the active ones. Stored
  // columns that were not recomputed would leave both in their old places.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?limit=100")), case_order(false));
}

// An existing vocations table, as earlier releases created it, gets the
// generated columns and the list indexes on upgrade; the next start changes
// nothing.
TEST_F(VocationTest, UpgradeAddsTheListIndexesOnce) {
  const core::db::Table declared = core::entity::TableOf(catalogs::VocationEntity());
  // The earlier table is made from today's declaration by taking out the generated columns and
  // then the indexes, so it follows later changes to the ordinary columns by itself.
  core::db::Table earlier = declared;
  std::erase_if(earlier.columns, [](const core::db::Column& c) { return !c.generated.empty(); });
  earlier.indexes.clear();
  Sql("DROP TABLE `vocations`");
  Sql(core::db::CreateTableStatement(earlier));
  // These rows exist before the migration, so the new columns must also be computed for old data.
  // Active "Old a" with key 5 comes first, "Old b" without a key next, and the inactive "Old c"
  // last despite its key 1.
  Sql("INSERT INTO `vocations` (`id`, `name`, `sortkey`, `is_active`) VALUES "
      "(UNHEX('0190a5b2000070008000000000000001'), 'Old b', NULL, 1), "
      "(UNHEX('0190a5b2000070008000000000000002'), 'Old a', 5, 1), "
      "(UNHEX('0190a5b2000070008000000000000003'), 'Old c', 1, 0)");
  (void)TakeDdl();

  auto migrated = core::schema::AutoMigrate(ctx_, *pool_, {declared});
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  // The record was emptied after the table was rebuilt, so what is found here comes from the
  // migration alone.
  EXPECT_FALSE(TakeDdl().empty());
  for (const auto& index : core::db::ResolvedIndexes(declared)) {
    auto has = core::db::HasIndex(ctx_, *pool_, "vocations", index.name);
    ASSERT_TRUE(has.has_value());
    EXPECT_TRUE(*has) << index.name;
  }
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all")), (std::vector<std::string>{"Old a", "Old b", "Old c"}));

  // The second run is checked twice: no schema statement was issued, and the structure reads the
  // same as before.
  const std::string before = Structure();
  auto again = core::schema::AutoMigrate(ctx_, *pool_, {declared});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(TakeDdl(), std::vector<std::string>{});
  EXPECT_EQ(Structure(), before);
}

TEST(VocationCatalog, PermissionKeysAreSeeded) {
  std::vector<std::string> seeded;
  for (const auto& p : identity::PermissionCatalogue()) seeded.push_back(p.key);
  // The check goes one way: each key of the entity must be seeded, while other seeded keys do not
  // matter.
  for (const auto& key : core::entity::PermissionKeys(catalogs::VocationEntity())) {
    EXPECT_NE(std::find(seeded.begin(), seeded.end(), key), seeded.end()) << key;
  }
}

}  // namespace
