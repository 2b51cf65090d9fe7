// The HEMS operation categories: the frame's conformance suite (without the
// cases of Catalog columns and notes they lack), the type's checks on create
// and update, the search over name and type, lists without ORDER BY, the Get
// route and deletes without the reference guard, all answered with the
// general codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "hems/hems.hpp"
#include "hems/operation_category.hpp"
#include "support/entity_conformance.hpp"

namespace {

// Feeds one entity to the conformance suite. The typed suite is instantiated with it, and
// CategoryTest is built from it too, so the shared cases and the ones written here run over the
// same entity and route file.
struct CategoryTraits {
  using Record = hems::HEMSOperationCategory;
  static const core::entity::Entity<Record>& Entity() { return hems::HEMSOperationCategoryEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::HEMSOperationCategory,
         hems::HEMSOperationCategoryRouteFile({std::move(pool), std::move(guards)})}};
  }
  // A create without a type is refused with "type is required", so a body holding a name alone
  // would not do for this entity. This fragment supplies a valid type.
  static std::string ExtraAttributes() { return R"("type":"first")"; }
};

}  // namespace

namespace testentity {
// GoogleTest wants a type-parameterized suite instantiated in the namespace it was registered in,
// hence the step out of the anonymous namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(HEMSOperationCategory, EntityConformance, CategoryTraits);
}  // namespace testentity

namespace {

using CategoryTest = testentity::EntityConformance<CategoryTraits>;

// Deriving from one concrete instantiation of the typed fixture lets plain TEST_F cases use Call,
// Base, Names, Sql and Count without typed-test syntax.
class CategoryCases : public CategoryTest {
 protected:
  // A create body with exactly these attributes (no type added).
  static std::string Body(const std::string& attributes) {
    // The raw string opens three objects, so the three braces at the end close attributes, data
    // and the document. An empty argument gives an empty attributes object.
    return R"({"data":{"type":"hems_operation_category","attributes":{)" + attributes + "}}}";
  }
  // Creates a category over HTTP and returns its id. Name and type are pasted into the JSON
  // unescaped, so they must hold no quotes or backslashes. A refused create fails the test without
  // stopping it and returns an empty id.
  std::string Make(const std::string& name, const std::string& type) {
    auto a = Call("POST", Base() + "/create", Body(R"("name":")" + name + R"(","type":")" + type + R"(")"));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }
  // Reads the type straight from the table, so a case can tell what was written from what the
  // answer merely repeats.
  std::string Stored(const std::string& id) {
    auto row = pool_->QueryOne(ctx_, "SELECT `type` FROM `hems_operation_categories` WHERE `id` = ?",
                               {kernel::Id::Parse(id).value()});
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<std::string>(0) : std::string();
  }
  // The SELECTs of the table's rows run since the last call.
  std::vector<std::string> Selects() {
    std::vector<std::string> out;
    for (auto& sql : TakeStatements()) {
      // The qualified name column marks a read of rows; a plain COUNT of the table does not
      // mention it and is passed over.
      if (sql.starts_with("SELECT") && sql.find("`hems_operation_categories`.`name`") != std::string::npos)
        out.push_back(std::move(sql));
    }
    return out;
  }
};

// The helper accepts more than the routes do: " First " is valid here, while TypeOnCreateAndUpdate
// shows a create refusing both "First" and " first ".
TEST(HEMSOperationCategoryType, TrimmedAndLowerCasedIsOneOfThree) {
  for (const char* valid : {"first", "secondary", "misuse", " First ", "MISUSE", "\tsecondary\n"}) {
    EXPECT_TRUE(hems::IsValidHEMSOperationCategoryType(valid)) << valid;
  }
  // Only the ends are trimmed and the whole word must match: "mis use" keeps its inner space, and
  // "firsts" is not accepted for starting with "first".
  for (const char* invalid : {"", " ", "primary", "first secondary", "mis use", "firsts"}) {
    EXPECT_FALSE(hems::IsValidHEMSOperationCategoryType(invalid)) << invalid;
  }
}

// The cases run in order against one row created as "first". The refused updates must leave it so,
// until the one to "secondary" goes through; moving that case up would break the stored values
// expected after it.
TEST_F(CategoryCases, TypeOnCreateAndUpdate) {
  const std::string id = Make("Primary flight", "first");
  // A well-formed id that no row has, so an update gets past the id's parsing and shows which
  // check answers first.
  const std::string missing = "0190a5b2-0000-7000-8000-0000000000ff";
  const std::string oneof = "type is oneof";
  const std::string three = "type must be one of: first, secondary, misuse";
  const std::string one_attribute = "at least one attribute must be provided";
  // An empty type reads "type is required" on create but lists the three values on update. The
  // cases with the missing id show the order of checks: an empty or all-null body answers 422
  // before the row is looked up, and only a body with a real value reaches the 404.
  struct Case {
    std::string method, target, attributes;
    int status;
    // Cases that leave out the last members get empty strings. An empty pointer or stored value
    // means that check is skipped below.
    std::string detail, pointer, stored;  // stored: the type the row holds afterwards
  } cases[] = {
      {"POST", "/create", R"("name":"A","type":"First")", 422, oneof, "/data/attributes/type"},
      {"POST", "/create", R"("name":"A","type":" first ")", 422, oneof, "/data/attributes/type"},
      {"POST", "/create", R"("name":"A","type":"")", 422, "type is required", "/data/attributes/type"},
      {"POST", "/create", R"("name":"A")", 422, "type is required", "/data/attributes/type"},
      {"POST", "/create", R"("name":"  ","type":"misuse")", 422, "name is required", "/data/attributes/name"},
      {"POST", "/create", R"("name":"A","type":"misuse")", 201, "", "", "misuse"},
      {"PATCH", "/update/" + id, R"("type":"")", 422, three, "/data/attributes/type", "first"},
      {"PATCH", "/update/" + id, R"("type":"FIRST")", 422, oneof, "/data/attributes/type", "first"},
      {"PATCH", "/update/" + id, R"("type":" misuse")", 422, oneof, "/data/attributes/type", "first"},
      // Only the first of the entity's own refusals is answered.
      {"PATCH", "/update/" + id, R"("name":" ","type":"")", 422, "name cannot be empty", "/data/attributes/name",
       "first"},
      {"PATCH", "/update/" + id, R"("type":"secondary")", 200, "", "", "secondary"},
      {"PATCH", "/update/" + missing, "", 422, one_attribute, "/data/attributes"},
      {"PATCH", "/update/" + missing, R"("name":null,"type":null)", 422, one_attribute, "/data/attributes"},
      {"PATCH", "/update/" + missing, R"("type":"misuse")", 404, "hems operation category not found", ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.target + " " + c.attributes;
    auto a = Call(c.method, Base() + c.target, Body(c.attributes));
    // Fatal, because a case that went wrong may have changed the row the following ones rely on.
    ASSERT_EQ(a.status, c.status) << label << " " << a.raw;
    if (c.status >= 400) {
      // One error even where both name and type are wrong, as in the update with a blank name and
      // an empty type.
      ASSERT_EQ(a.Errors().size(), 1u) << label << " " << a.raw;
      EXPECT_EQ(a.Error(0, "detail"), c.detail) << label;
      if (!c.pointer.empty()) {
        EXPECT_EQ(a.Error(0, "pointer"), c.pointer) << label;
      }
      const std::string code = c.status == 404 ? "DATA_NOT_FOUND" : "VALIDATION_ERROR";
      EXPECT_EQ(a.Error(0, "code"), code) << label;
      EXPECT_EQ(a.Error(0, "error_code"), c.status == 404 ? "4040002" : "4220003") << label;
    } else {
      EXPECT_EQ(a.Attributes().at("type").as_string(), c.stored) << label;
    }
    if (!c.stored.empty()) {
      // A create is checked on the new row named in its answer, an update on the row made at the
      // top.
      const std::string row = c.method == "POST" ? std::string(a.One().at("id").as_string()) : id;
      EXPECT_EQ(Stored(row), c.stored) << label;
    }
  }
  // An update of the type alone keeps the name.
  auto got = Call("GET", Base() + "/get/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Attributes().at("name").as_string(), "Primary flight");
  EXPECT_EQ(got.Attributes().at("type").as_string(), "secondary");
}

TEST_F(CategoryCases, SearchMatchesNameAndType) {
  Make("Scene flight", "first");
  Make("Transfer", "secondary");
  Make("False alarm", "misuse");
  Make("Dismissed", "secondary");
  auto names = [&](const std::string& query) {
    auto got = Names(Call("GET", Base() + "/get-all?" + query));
    // These lists carry no ORDER BY, so the rows' order is not fixed and the names are sorted
    // before comparing.
    std::sort(got.begin(), got.end());
    return got;
  };
  // "mis" is found inside the name "Dismissed" and in the type "misuse" of "False alarm", so the
  // match covers both columns and need not start the text.
  EXPECT_EQ(names("search=mis"), (std::vector<std::string>{"Dismissed", "False alarm"}));
  // With both keys given, filter[search] wins: had "nothing" been used, the list would be empty.
  EXPECT_EQ(names("filter[search]=mis&search=nothing"), (std::vector<std::string>{"Dismissed", "False alarm"}));
  // The query decodes to a single percent sign. No name or type holds one, yet the four rows come
  // back, so it is not matched as a literal character.
  EXPECT_EQ(names("search=%25").size(), 4u);
  EXPECT_EQ(names("filter[name]=mis").size(), 4u);  // not a search key here
  // Upper case still finds the two "secondary" rows. The total follows the search as well: it is
  // 2, not the 4 rows in the table.
  auto dt = Call("GET", Base() + "/get-all/dt?search=SECOND");
  EXPECT_EQ(dt.Meta().at("records_total").as_int64(), 2);
  EXPECT_EQ(dt.Meta().at("records_filtered").as_int64(), 2);
}

TEST_F(CategoryCases, ListsWithoutASortRuleHaveNoOrderBy) {
  Make("Bravo", "first");
  Make("Alpha", "misuse");
  // A sort counts only as one exact key with an optional leading minus. "name,type", "Name" and
  // "title" are not refused; they answer 200 with an unordered list.
  struct Case {
    std::string target;
    bool ordered;
  } cases[] = {
      {"/get-all", false},           {"/get-all?sort=title", false},   {"/get-all?sort=name,type", false},
      {"/get-all?sort=Name", false}, {"/get-all?sort=-name", true},    {"/get-all?sort=type", true},
      {"/get-all/dt", false},        {"/get-all/dt?sort=name", false},  // the datatable never sorts
  };
  for (const auto& c : cases) {
    (void)TakeStatements();
    auto a = Call("GET", Base() + c.target);
    ASSERT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.Data().size(), 2u) << c.target;
    const auto selects = Selects();
    // Without this check the loop below would pass when no statement had been recorded.
    ASSERT_FALSE(selects.empty()) << c.target;
    for (const auto& sql : selects) {
      EXPECT_EQ(sql.find("ORDER BY") != std::string::npos, c.ordered) << c.target << ": " << sql;
    }
  }
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=-name")), (std::vector<std::string>{"Bravo", "Alpha"}));
}

TEST_F(CategoryCases, GetDeleteAndTheResource) {
  const std::string id = Make("Scene flight", "first");
  auto got = Call("GET", Base() + "/get/" + id);
  ASSERT_EQ(got.status, 200);
  std::vector<std::string> keys;
  for (const auto& member : got.Attributes()) keys.emplace_back(member.key());
  // Vectors are compared, so the order of the members is checked along with their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "created_at", "updated_at", "created_by", "updated_by"}));
  Sql("UPDATE `hems_operation_categories` SET `created_by` = NULL, `updated_by` = NULL");
  keys.clear();
  auto anonymous = Call("GET", Base() + "/get/" + id);
  for (const auto& member : anonymous.Attributes()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "created_at", "updated_at"}));  // no authors: left out

  // Rows of another table name the category: the delete runs no guard.
  Sql("CREATE TABLE `test_hems_operations` (`id` binary(16) PRIMARY KEY, `category_id` binary(16) NULL, "
      "CONSTRAINT `fk_test_hems_operations_category` FOREIGN KEY (`category_id`) REFERENCES "
      "`hems_operation_categories` (`id`) ON UPDATE CASCADE ON DELETE SET NULL)");
  // The same key serves as the referring row's own id and as its category_id.
  const auto key = kernel::Id::Parse(id).value();
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO `test_hems_operations` VALUES (?, ?)", {key, key}).has_value());
  for (int i = 0; i < 2; ++i) {  // again for a deleted row
    auto deleted = Call("DELETE", Base() + "/delete/" + id);
    ASSERT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(deleted.One().at("type").as_string(), "hems_operation_category_delete");
  }
  // The reference is still there because the delete only marks the category. Removing the row
  // would have fired ON DELETE SET NULL and made this count 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_hems_operations` WHERE `category_id` = ?", {key}), 1);

  auto gone = Call("GET", Base() + "/get/" + id);
  ASSERT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Error(0, "detail"), "hems operation category not found");
  EXPECT_EQ(gone.Error(0, "code"), "DATA_NOT_FOUND");
  EXPECT_EQ(gone.Error(0, "error_code"), "4040002");
  // Text that is no UUID is refused as 422, unlike the 404 for a well-formed id whose row is gone.
  auto bad = Call("GET", Base() + "/get/nope");
  ASSERT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error(0, "detail"), "uuid is invalid UUID");
  EXPECT_EQ(bad.Error(0, "code"), "VALIDATION_ERROR");
  // A body that is not JSON gets 400 with its own code, apart from the 422 given for attributes
  // that parse but break a rule.
  auto invalid = Call("POST", Base() + "/create", "{");
  ASSERT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.Error(0, "code"), "INVALID_REQUEST");
  EXPECT_EQ(invalid.Error(0, "error_code"), "4000001");
}

}  // namespace
