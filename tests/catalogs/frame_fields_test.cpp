// The frame's field kinds and field options on one test entity that declares
// them all: instants, dates, clock times, seconds, reals and decimals,
// integer widths, nullable and normalised texts, hidden and database-assigned
// columns, blank and null per field, validator rules per write and an input
// list that is no column. The suite runs it twice: with the frame's update
// checks and first refusals only, and with the update's relaxed variants.
// The declaration is test-only, shaped like the vocation catalog so that its
// error codes are in the catalogue.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/entity/member.hpp"
#include "support/entity_conformance.hpp"

namespace {

namespace e = core::entity;

// The level, the instants and dates sit in std::optional, so null is distinct from zero for them,
// while duration, pax_count and no are plain integers starting at 0. weight starts as "kept", so a
// record that nobody fills in still carries a recognisable text.
struct Kinds : e::Record {
  std::string name;
  std::string note;
  std::string code;
  std::string category;
  std::optional<core::db::TimePoint> take_off;
  std::optional<std::chrono::year_month_day> birth_date;
  std::optional<std::chrono::seconds> shift_start;
  std::int64_t duration = 0;
  double consumption = 0;
  double max_n1 = 0;
  std::int64_t pax_count = 0;
  std::int64_t no = 0;
  std::optional<std::int64_t> level;
  std::string weight = "kept";
  kernel::Id opc_id;
  kernel::Id land_id;
  std::string phone;
  std::string email;
  // Wrapped in Member rather than held as a bare vector because a vector alone cannot tell a
  // missing list, an explicit null and an empty list apart; SeeRoleIds reads that difference.
  e::body::Member<std::vector<std::string>> role_ids;
};

// What the last write's before_write hook saw of role_ids.
std::string g_role_ids;

// Binds each wire name to a member of Kinds. Options chain on the entry they follow, and rules are
// given per write: category and email repeat theirs for create and update, whereas role_ids has a
// rule for create only.
std::vector<e::Field<Kinds>> KindsFields() {
  // Space-separated because it is appended directly to "oneof=". The match is case-sensitive:
  // "misuse" passes, while "First" and "Misuse" are refused in the tests below.
  const std::string kinds = "first secondary misuse";
  return {
      e::Attr("name", &Kinds::name).Size(64).NotNull().Required().Searchable().Sortable(),
      e::Attr("note", &Kinds::note).Size(255).OmitEmpty().Searchable(),
      e::Attr("code", &Kinds::code).Size(10).NullWhenEmpty().Normalize(e::Lower),
      e::Attr("category", &Kinds::category)
          .Size(32)
          .Rules(e::Write::Create, "omitempty,oneof=" + kinds)
          .Rules(e::Write::Update, "omitempty,oneof=" + kinds),
      e::Attr("take_off", &Kinds::take_off).Message("invalid RFC3339 datetime"),
      e::Attr("birth_date", &Kinds::birth_date).OmitEmpty(),
      e::Attr("shift_start", &Kinds::shift_start),
      e::Attr("duration", &Kinds::duration).Seconds(),
      e::Attr("consumption", &Kinds::consumption).Decimal(10, 2),
      e::Attr("max_n1", &Kinds::max_n1),
      e::Attr("pax_count", &Kinds::pax_count).Bits(16),
      e::Attr("no", &Kinds::no).Unsigned().Bits(32).Assigned(),
      e::Attr("level", &Kinds::level).Unsigned().Bits(8),
      e::Attr("weight", &Kinds::weight).Size(32).Hidden(),
      e::Attr("opc_id", &Kinds::opc_id).BlankRefused().Message("opc_id must name an OPC entry"),
      e::Attr("land_id", &Kinds::land_id).NullClears().OmitEmpty(),
      e::Attr("phone", &Kinds::phone).Size(32).NullClears().OmitEmpty(),
      e::Attr("email", &Kinds::email)
          .Size(191)
          .OmitEmpty()
          .Rules(e::Write::Create, "omitempty,email")
          .Rules(e::Write::Update, "omitempty,email"),
      e::Input("role_ids", &Kinds::role_ids).Rules(e::Write::Create, "omitempty,max=2,dive,uuid"),
  };
}

// Runs as the before_write hook and leaves its finding in g_role_ids, where the test reads it
// after the call returns. The list is dereferenced only in the Value state, so an empty array
// gives "0" and not "null".
std::vector<kernel::jsonapi::ErrorObject> SeeRoleIds(const kernel::Context&, e::Write, Kinds& k) {
  switch (k.role_ids.state()) {
    case e::body::State::Absent:
      g_role_ids = "absent";
      break;
    case e::body::State::Null:
      g_role_ids = "null";
      break;
    case e::body::State::Value:
      g_role_ids = std::to_string(k.role_ids->size());
      break;
  }
  // A note with exactly this text yields two refusals at once, which makes the effect of
  // first_refusal_only observable: the client should get one of them.
  if (k.note == "refuse twice") {
    return {{.title = "Validation error", .detail = "first hook refusal"},
            {.title = "Validation error", .detail = "second hook refusal"}};
  }
  // An empty list of errors lets the write go ahead.
  return {};
}

// Built on the first call and kept until the program ends, so the returned reference stays valid
// for routes and traits that hold on to it.
const e::Entity<Kinds>& KindsEntity() {
  static const e::Entity<Kinds> entity{
      .type = "vocation",
      .table = "test_field_kinds",
      .route = "/vocation",
      .permission = "vocation",
      .errors = {.module = "18", .prefix = "VOCATION"},
      .fields = KindsFields(),
      .rules = {.first_refusal_only = true},
      .hooks = {.before_write = SeeRoleIds},
  };
  return entity;
}

// The same entity with the update's relaxed variants.
const e::Entity<Kinds>& RelaxedEntity() {
  static const e::Entity<Kinds> entity = [] {
    // A copy, so the strict entity stays as declared. Type, table, route, fields and hook are the
    // same, which means both suites work on test_field_kinds.
    e::Entity<Kinds> relaxed = KindsEntity();
    // Replaces the whole rules object instead of adjusting it: first_refusal_only is not carried
    // over from KindsEntity and falls back to its default.
    relaxed.rules = {.update_checks_id = false,
                     .update_needs_attribute = false,
                     .update_takes_create_type = true,
                     .update_nulls = e::Rules::Nulls::Count};
    return relaxed;
  }();
  return entity;
}

// Takes the accessor function as a template argument, so each entity gets a distinct traits type
// for the typed suite, and the entity is built only when Declared is called.
template <const e::Entity<Kinds>& (*Declared)()>
struct KindsTraits {
  using Record = Kinds;
  static const e::Entity<Record>& Entity() { return Declared(); }
  // The route function captures pool and guards by value because it is run after this method has
  // returned; its copy of the shared pointer keeps the pool alive.
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Vocation,
         [pool, guards](kernel::http::Router& v1) { e::Mount(v1, Declared(), pool, guards); }}};
  }
  static std::string ExtraAttributes() { return ""; }
};

using StrictTraits = KindsTraits<KindsEntity>;
using RelaxedTraits = KindsTraits<RelaxedEntity>;

}  // namespace

namespace testentity {
// Typed suites have to be instantiated in the namespace that registered them, hence testentity.
// The two prefixes keep the generated test names apart.
INSTANTIATE_TYPED_TEST_SUITE_P(FieldKinds, EntityConformance, StrictTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(FieldKindsRelaxedUpdate, EntityConformance, RelaxedTraits);
}  // namespace testentity

namespace {

using KindsTest = testentity::EntityConformance<StrictTraits>;

TEST_F(KindsTest, ValidatorRulesAnswerTogetherInTheirOwnWords) {
  // The name is empty, "First" has the wrong case, "nope" is no address and three roles exceed
  // max=2. The roles are no UUIDs either, but only the max failure is expected for that list.
  auto a = Call("POST", Base() + "/create",
                CreateBody(R"("name":"","category":"First","email":"nope","role_ids":["a","b","c"])", "other"));
  ASSERT_EQ(a.status, 422) << boost::json::serialize(a.body);
  // Collected into pairs so that one comparison checks the texts, the pointers, their number and
  // their order.
  std::vector<std::pair<std::string, std::string>> got;
  for (std::size_t i = 0; i < a.Errors().size(); ++i) got.emplace_back(a.Error(i, "detail"), a.Error(i, "pointer"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"type is oneof", "/data/attributes/type"},         {"name is required", "/data/attributes/name"},
      {"category is oneof", "/data/attributes/category"}, {"email is email", "/data/attributes/email"},
      {"role_ids is max", "/data/attributes/role_ids"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(a.Error(2, "code"), "VOCATION_INVALID_PAYLOAD");

  // One element is within max=2, so the check gets as far as dive and applies uuid to the element
  // itself.
  auto elements = Call("POST", Base() + "/create", CreateBody(R"("name":"E","role_ids":["not-a-uuid"])"));
  ASSERT_EQ(elements.status, 422);
  EXPECT_NE(elements.Error(0, "detail").find("is uuid"), std::string::npos) << elements.Error(0, "detail");

  // The update's own rules: an absent member passes omitempty, a wrong one fails.
  const std::string id = Create("Ruled", R"("category":"misuse")");
  auto absent = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("name":"Ruled again")"));
  EXPECT_EQ(absent.status, 200);
  auto wrong = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("category":"Misuse")"));
  ASSERT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.Error(0, "detail"), "category is oneof");
}

TEST_F(KindsTest, InputsTellAbsentNullAndEmptyApartAndAreNoColumn) {
  // Each member text brings its own leading comma because it is appended straight after the name.
  struct Case {
    std::string member;
    std::string seen;
  } cases[] = {{"", "absent"},
               {R"(,"role_ids":null)", "null"},
               {R"(,"role_ids":[])", "0"},
               {R"(,"role_ids":["0190a5b2-0000-7000-8000-000000000001"])", "1"}};
  int n = 0;
  for (const auto& c : cases) {
    // Cleared before each call, so a value left by the previous case cannot pass for this one if
    // the hook does not run.
    g_role_ids.clear();
    auto a = Call("POST", Base() + "/create", CreateBody(Named("Input " + std::to_string(n++)) + c.member));
    ASSERT_EQ(a.status, 201) << c.member;
    EXPECT_EQ(g_role_ids, c.seen) << c.member;
    EXPECT_FALSE(a.Attributes().contains("role_ids"));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                  "table_name = 'test_field_kinds' AND column_name = 'role_ids'"),
            0);
  // These have the wrong shape for a list of strings, so they get 400 and "Invalid JSON", not the
  // 422 of a failed rule. In the second, a single number among strings is enough.
  for (const std::string bad : {R"("role_ids":"x")", R"("role_ids":["a",1])", R"("role_ids":{})"}) {
    auto a = Call("POST", Base() + "/create", CreateBody(Named("Bad") + "," + bad));
    ASSERT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.Error(0, "title"), "Invalid JSON");
  }
}

TEST_F(KindsTest, NormalisedNullableTextAndHookRefusalsFirstOnly) {
  const std::string id = Create("Coded", R"("code":"  AbC ")");
  EXPECT_EQ(Column(id, "`code` = 'abc'"), 1);
  // NullWhenEmpty turns the empty text into null, checked both in the answer and in the stored
  // row.
  auto emptied = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("code":"")"));
  ASSERT_EQ(emptied.status, 200);
  EXPECT_TRUE(emptied.Attributes().at("code").is_null());
  EXPECT_EQ(Column(id, "`code` IS NULL"), 1);

  auto twice = Call("POST", Base() + "/create", CreateBody(Named("Hooked") + R"(,"note":"refuse twice")"));
  ASSERT_EQ(twice.status, 422);
  ASSERT_EQ(twice.Errors().size(), 1u);
  EXPECT_EQ(twice.Error(0, "detail"), "first hook refusal");
}

}  // namespace
