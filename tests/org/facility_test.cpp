// Facilities: the frame's conformance suite, and what the catalogue itself
// promises (its one general refusal of a blank category or name, defaults,
// the category filter, its page chains, its codes, the get route).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/entity/frame.hpp"
#include "org/facility.hpp"
#include "org/places.hpp"
#include "support/entity_conformance.hpp"

namespace {

// Ties the shared conformance suite to facilities: the suite takes the record type, the entity,
// the routes and the extra create attributes from here, and FacilityTest below runs on the same
// traits.
struct FacilityTraits {
  using Record = org::Facility;
  static const core::entity::Entity<Record>& Entity() { return org::FacilityEntity(); }
  // The pool and the guards come in by value and are moved on into the route file, so neither may
  // be used here after the map is built.
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Facility, org::FacilityRouteFile(std::move(pool), std::move(guards))}};
  }
  // The text is a bare JSON member without braces, ready to be spliced into an attributes object.
  // A facility needs both a category and a name, so the name has to come with the create.
  static std::string ExtraAttributes() { return R"("name":"Sling")"; }
};

}  // namespace

namespace testentity {
// Stands in testentity because the macro looks up names that the registration of the suite
// generated in that namespace. The first argument becomes the prefix of the test names.
INSTANTIATE_TYPED_TEST_SUITE_P(Facility, EntityConformance, FacilityTraits);
}  // namespace testentity

namespace {

using FacilityBase = testentity::EntityConformance<FacilityTraits>;

class FacilityTest : public FacilityBase {
 protected:
  // Takes the members of the attributes object as raw JSON text and adds the envelope around them.
  // Nothing is escaped, so a quote inside a value must be written escaped by the caller. The type
  // can be swapped to provoke a refusal.
  testentity::Answer Post(const std::string& attributes, const std::string& type = "facility") {
    return Call("POST", Base() + "/create", R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}");
  }
  // Creates a facility and hands back its id, or an empty string when the create was refused. A
  // comma goes before the extra members only when there are some, since a trailing comma would
  // spoil the JSON.
  std::string Made(const std::string& category, const std::string& name, const std::string& more = {}) {
    auto a = Post(R"("category":")" + category + R"(","name":")" + name + "\"" + (more.empty() ? "" : "," + more));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do. The id is therefore read only on a 201.
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }
  // Keeps the order of the answer, so a test can check sorting with it.
  static std::vector<std::string> FacilityNames(const testentity::Answer& a) {
    std::vector<std::string> out;
    for (const auto& r : a.Data()) out.emplace_back(r.at("attributes").at("name").as_string());
    return out;
  }
};

TEST_F(FacilityTest, ABlankCategoryOrNameIsOneGeneralRefusal) {
  // Blank category, blank name, then both. The last case shows that two blanks still give one
  // error and not one for each field.
  for (const std::string attrs :
       {R"("category":"   ","name":"Sling")", R"("category":"sling","name":" ")", R"("category":" ","name":" ")"}) {
    auto a = Post(attrs);
    ASSERT_EQ(a.status, 422) << attrs << " " << a.raw;
    // Fatal, because the lines after it read the error at index 0.
    ASSERT_EQ(a.Errors().size(), 1u) << attrs;
    EXPECT_EQ(a.Error(0, "title"), "Validation error");
    EXPECT_EQ(a.Error(0, "detail"), "category and name are required");
    EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes");
    EXPECT_EQ(a.Error(0, "code"), "VALIDATION_ERROR");
    EXPECT_EQ(a.Error(0, "error_code"), "4220003");
  }
  // Missing ones are the validator's, with the facility's codes.
  auto missing = Post(R"("category":"sling")");
  ASSERT_EQ(missing.status, 422);
  EXPECT_EQ(missing.Error(0, "detail"), "name is required");
  EXPECT_EQ(missing.Error(0, "code"), "FACILITY_NAME_REQUIRED");
  // On update a blank one is refused by name.
  const std::string id = Made("sling", "Long line");
  // Unlike the create, the update points at the single attribute and uses a code of its own field.
  auto blank = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("category":" ")"));
  ASSERT_EQ(blank.status, 422);
  EXPECT_EQ(blank.Error(0, "detail"), "category cannot be empty");
  EXPECT_EQ(blank.Error(0, "pointer"), "/data/attributes/category");
  EXPECT_EQ(blank.Error(0, "code"), "FACILITY_CATEGORY_REQUIRED");
  // The one row is "Long line": the three blank creates and the one without a name stored nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `facilities`"), 1);
}

TEST_F(FacilityTest, DefaultsOfACreate) {
  const std::string off = Made("fuel", "Truck 1", R"("is_active":false)");
  // An explicit false must survive as 0 and not be overwritten by the default, which is 1 in the
  // next create.
  EXPECT_EQ(Column(off, "`is_active`"), 0);
  auto a = Post(R"("category":" fuel ","name":" Truck 2 ")");
  ASSERT_EQ(a.status, 201) << a.raw;
  const std::string id(a.One().at("id").as_string());
  // The whole condition is evaluated in SQL for this row and gives 1 only if every part holds. It
  // keeps two kinds of absence apart: type and electric are stored as empty strings, length as
  // NULL.
  EXPECT_EQ(Column(id, "`type` = '' AND `electric` = '' AND `length` IS NULL AND `is_active` = 1"), 1);
  const auto& shown = a.Attributes();
  EXPECT_EQ(shown.at("category").as_string(), "fuel");
  EXPECT_EQ(shown.at("type").as_string(), "");
  EXPECT_EQ(shown.at("electric").as_string(), "");  // always shown
  // The sort key is present with a null value, while the unset length, weight, note and deleted_at
  // below are missing from the object altogether.
  EXPECT_TRUE(shown.at("sortkey").is_null());
  for (const char* key : {"length", "weight", "note", "deleted_at"}) EXPECT_FALSE(shown.contains(key)) << key;
  // The time is written in UTC, which the closing Z marks.
  EXPECT_EQ(std::string(shown.at("updated_at").as_string()).back(), 'Z');
  // The type may become empty.
  auto typed = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("type":"diesel")"));
  EXPECT_EQ(typed.Attributes().at("type").as_string(), "diesel");
  // A single space is trimmed to the empty string and accepted here, whereas the same value for
  // the category is refused.
  auto untyped = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("type":" ")"));
  ASSERT_EQ(untyped.status, 200);
  EXPECT_EQ(untyped.Attributes().at("type").as_string(), "");
}

TEST_F(FacilityTest, CodesOfUpdateChecksAndOfABadType) {
  const std::string id = Made("sling", "Cargo hook");
  // Each body is sent to the path of the same existing facility, so the differences in the answers
  // come from the body alone. The first case shows that the ids are compared as text: the same
  // UUID in capitals does not match the path.
  struct Case {
    std::string body;
    std::string detail, code, error_code;
  } cases[] = {
      {UpdateBody(kernel::text::ToUpperASCII(id), R"("name":"X")"), "id does not match path uuid",
       "FACILITY_INVALID_PAYLOAD", "4221003"},
      {UpdateBody(" ", R"("name":"X")"), "id is required", "FACILITY_INVALID_PAYLOAD", "4221003"},
      {UpdateBody(id, ""), "at least one attribute must be provided", "FACILITY_ATTRIBUTES_REQUIRED", "4221006"},
      {R"({"data":{"type":"sling","id":")" + id + R"(","attributes":{"name":"X"}}})", "type is oneof",
       "FACILITY_TYPE_REQUIRED", "4221009"},
  };
  for (const auto& c : cases) {
    auto a = Call("PATCH", Base() + "/update/" + id, c.body);
    ASSERT_EQ(a.status, 422) << c.body << " " << a.raw;
    EXPECT_EQ(a.Error(0, "detail"), c.detail);
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.detail;
    EXPECT_EQ(a.Error(0, "error_code"), c.error_code) << c.detail;
  }
  // "equipment" serves as a category elsewhere in these tests but is no resource type, so the
  // create refuses it with the code the update uses.
  auto created = Post(R"("category":"sling","name":"X")", "equipment");
  ASSERT_EQ(created.status, 422);
  EXPECT_EQ(created.Error(0, "code"), "FACILITY_TYPE_REQUIRED");
}

TEST_F(FacilityTest, ListChainsCategoryAndSearch) {
  // Six slings with a length and one truck with a weight make the 7 rows that the totals below
  // count from. The truck's category is sent with spaces around it and is found later as "fuel".
  for (int i = 0; i < 6; ++i) Made("sling", "Sling " + std::to_string(i), R"("length":"30 m")");
  Made(" fuel ", "Truck", R"("weight":"12 t")");
  struct Case {
    // A limit that is 0 or no number gives way to size, a size above 100 is cut to 100, and a page
    // below 1 becomes 1. With size 5, page 2 of 7 rows holds the last 2. The category is trimmed
    // and must match in full, so "fue" finds nothing.
    std::string query;
    std::int64_t page_number, page_size, total;
    std::size_t rows;
  } cases[] = {
      {"size=500", 1, 100, 7, 7},
      {"limit=0&size=5", 1, 5, 7, 5},
      {"limit=x&size=5&page=2", 2, 5, 7, 2},
      {"page=-3&limit=2", 1, 2, 7, 2},
      {"category=%20fuel%20", 1, 20, 1, 1},
      {"category=fue", 1, 20, 0, 0},
      {"search=30%20m", 1, 20, 6, 6},  // the length
      {"search=2%20", 1, 20, 1, 1},    // untrimmed: "2 " of the weight, not Sling 2
      {"search=Sling&category=fuel", 1, 20, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", Base() + "/get-all?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.Meta().at("page_number").as_int64(), c.page_number) << c.query;
    EXPECT_EQ(a.Meta().at("page_size").as_int64(), c.page_size) << c.query;
    // The total counts the rows that pass the filters before paging: size 5 shows 5 rows but still
    // reports 7.
    EXPECT_EQ(a.Meta().at("total").as_int64(), c.total) << c.query;
    EXPECT_EQ(a.Data().size(), c.rows) << c.query;
  }
  auto dt = Call("GET", Base() + "/get-all/dt?category=fuel&page=3");
  ASSERT_EQ(dt.status, 200);
  // The page number of the query comes back as draw. The total stays 1 although a third page lies
  // beyond the single fuel row.
  EXPECT_EQ(dt.Meta().at("draw").as_int64(), 3);
  EXPECT_EQ(dt.Meta().at("records_total").as_int64(), 1);
  // The datatable takes no sort; the list does.
  EXPECT_EQ(FacilityNames(Call("GET", Base() + "/get-all/dt?sort=-name&limit=1")).front(), "Sling 0");
  // Truck sorts after the slings by name, so it leads once the descending sort is applied.
  EXPECT_EQ(FacilityNames(Call("GET", Base() + "/get-all?sort=-name&limit=1")).front(), "Truck");
  EXPECT_EQ(FacilityNames(Call("GET", Base() + "/get-all?sort=Name&limit=1")).front(), "Sling 0");
}

TEST_F(FacilityTest, GetOfADeletedFacilityIsNotFound) {
  const std::string id = Made("equipment", "Winch");
  auto got = Call("GET", Base() + "/get/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Attributes().at("name").as_string(), "Winch");
  ASSERT_EQ(Call("DELETE", Base() + "/delete/" + id).status, 200);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/get/" + id}, {"PATCH", "/update/" + id}}) {
    // The body is a valid update, so the 404 of the PATCH comes from the deleted row and not from
    // a failed check of the payload.
    auto a = Call(method, Base() + path, UpdateBody(id, R"("name":"Winch 2")"));
    ASSERT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.Error(0, "title"), "Not found");
    EXPECT_EQ(a.Error(0, "detail"), "facility not found");
    EXPECT_EQ(a.Error(0, "code"), "FACILITY_NOT_FOUND");
    EXPECT_EQ(a.Error(0, "error_code"), "4041001");
  }
}

}  // namespace
