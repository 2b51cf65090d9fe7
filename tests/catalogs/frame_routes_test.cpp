// Routes and resources as an entity declares them: a path parameter of its
// own name, extra routes before and after the standard ones, a public route
// in its own group, a second group with the lists, an own handler for a
// standard route, bare paths; audit attributes chosen, placed and shown as
// {id, name}, a resource type per row and the lexical key order. The
// AttributeWriter's reals, nested scopes and key orders are tested on their
// own. The declarations are test-only, under the OPC family so that their
// error codes are in the catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/entity_conformance.hpp"

namespace {

namespace e = core::entity;

// The JSON attribute names differ from the members: name travels as "title", and kind also decides
// the resource type of each row.
struct Routed : e::Record {
  std::string name;
  std::string kind;
};

// Answers 200 with a text that must already be valid JSON. The tests find it under "data" in the
// body, so callers pass the inner value only, such as {"rows":1}, without an envelope of their
// own.
kernel::Result<void> SendData(kernel::http::Exchange& ex, std::string data) {
  e::parts::SendDocument(ex.Res(), 200, data);
  return {};
}

// The entity is a function-local static, built on the first call and shared by reference
// afterwards. The function itself, not its result, is the template argument of the traits, so
// nothing is built during static initialisation.
const e::Entity<Routed>& RoutedEntity() {
  static const e::Entity<Routed> entity{
      .type = "opc",
      .table = "test_routed_entries",
      .route = "/opc",
      .permission = "opc",
      .errors = {.module = "22", .prefix = "OPC"},
      .fields =
          {
              e::Attr("title", &Routed::name).Size(64).NotNull().Required().Searchable().Sortable(),
              e::Attr("kind", &Routed::kind).Size(16),
          },
      .routes =
          {
              .get = true,
              .param = "entry_id",
              .before = {{.method = "GET",
                          .path = "/summary",
                          .permission = "opc.read",
                          .handler =
                              [](const e::Frame<Routed>& frame, kernel::http::Exchange& ex) {
                                // Only the total of this page is read, never its rows. A failed
                                // list is handed on as the handler's own error, so nothing has
                                // been sent at that point.
                                auto page = frame.List(ex.Ctx(), {}, "", 0, 0);
                                if (!page) return kernel::Result<void>(std::unexpected(page.error()));
                                return SendData(ex, "{\"rows\":" + std::to_string(page->total) + "}");
                              }}},
              .after = {{.method = "POST",
                         .path = "/:entry_id/touch",
                         .permission = "opc.update",
                         .handler =
                             [](const e::Frame<Routed>& frame, kernel::http::Exchange& ex) {
                               // A malformed id skips the lookup and yields a default result,
                               // which is a success holding an empty optional. That way a bad id,
                               // a failed lookup and an absent row all meet in the one check below
                               // and give the same 404. The order in that check matters: the
                               // result has to be tested before it is dereferenced.
                               auto id = kernel::Id::Parse(ex.Param("entry_id"));
                               auto row = id ? frame.Get(ex.Ctx(), *id) : kernel::Result<std::optional<Routed>>();
                               if (!row || !*row) {
                                 return frame.Errors(ex, 404, {{.title = "Not found", .detail = "opc not found"}});
                               }
                               return SendData(ex, "{\"touched\":\"" + (*row)->name + "\"}");
                             }},
                        {.method = "GET",
                         .path = "/get-all/count",
                         .permission = "opc.read",
                         .handler = [](const e::Frame<Routed>&,
                                       kernel::http::Exchange& ex) { return SendData(ex, "{\"counted\":true}"); },
                         .follows = e::Standard::List}},
              .open = {{.method = "GET",
                        .path = "/public",
                        .handler = [](const e::Frame<Routed>&,
                                      kernel::http::Exchange& ex) { return SendData(ex, "{\"public\":true}"); }}},
              .alias = "/opc-alias",
              .own = {{.route = e::Standard::Delete,
                       .handler =
                           [](const e::Frame<Routed>&, kernel::http::Exchange& ex) {
                             // Touches no row, and the "deleted":false marks the answer as this
                             // handler's. The test relies on both to tell it from the standard
                             // delete.
                             return SendData(ex, R"({"type":"opc_delete","attributes":{"deleted":false}})");
                           }}},
          },
      .audit = {.shown = {e::CreatedBy, e::CreatedAt, e::UpdatedAt}, .omit_empty = true, .authors = e::AuthorIdAndName},
      .resource_type = [](const Routed& r) { return r.kind == "hems" ? std::string("hems_opc") : std::string("opc"); },
      .attribute_order = e::KeyOrder::Lexical,
  };
  return entity;
}

using RoutedTraits = testentity::MountedTraits<Routed, RoutedEntity, core::routes::RouteSlot::Opc>;

// Get, update and delete at "/:id"; the audit attributes after the name.
struct Plain : e::Record {
  std::string name;
  std::string note;
};

// The title is declared before the note and the audit block is anchored to the title, so the
// expected output has the audit attributes between the two fields rather than at the end.
const e::Entity<Plain>& BareEntity() {
  static const e::Entity<Plain> entity{
      .type = "opc",
      .table = "test_bare_entries",
      .route = "/opc",
      .permission = "opc",
      .errors = {.module = "22", .prefix = "OPC"},
      .fields =
          {
              e::Attr("title", &Plain::name).Size(64).NotNull().Required().Searchable().Sortable(),
              e::Attr("note", &Plain::note).Size(255).OmitEmpty().Searchable().Sortable(),
          },
      .routes = {.get = true, .param = "id", .bare = true},
      .audit = {.after = "title"},
  };
  return entity;
}

using BareTraits = testentity::MountedTraits<Plain, BareEntity, core::routes::RouteSlot::Opc>;

// GET /get/:uuid right behind the create; the fields' own checks in an order
// of their own, the first refusal only.
struct Ordered : e::Record {
  std::string name;
  kernel::Id ref;
  // An empty optional stands for no date, and OmitEmpty then leaves the attribute out of the
  // answer.
  std::optional<std::chrono::year_month_day> day;
};

// The check order names title and day but not ref. A field left out of that list is still checked,
// after the listed ones: with a good day and a blank ref the refusal is the one for ref.
// BlankRefused is what makes a sent "" an error.
const e::Entity<Ordered>& OrderedEntity() {
  static const e::Entity<Ordered> entity{
      .type = "opc",
      .table = "test_ordered_entries",
      .route = "/opc",
      .permission = "opc",
      .errors = {.module = "22", .prefix = "OPC"},
      .fields =
          {
              e::Attr("title", &Ordered::name).Size(64).NotNull().Required().Searchable().Sortable(),
              e::Attr("ref", &Ordered::ref).OmitEmpty().BlankRefused(),
              e::Attr("day", &Ordered::day).OmitEmpty(),
          },
      .rules = {.first_refusal_only = true, .check_order = {.create = {"title", "day"}, .update = {"title", "day"}}},
      .routes = {.get = true, .get_first = true},
  };
  return entity;
}

using OrderedTraits = testentity::MountedTraits<Ordered, OrderedEntity, core::routes::RouteSlot::Opc>;

}  // namespace

namespace testentity {
// The macro refers to names generated by the suite's registration without qualifying them, so it
// has to stand in the suite's own namespace. The first argument becomes part of the test names and
// must differ between instantiations of the same suite.
INSTANTIATE_TYPED_TEST_SUITE_P(Bare, EntityConformance, BareTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(Ordered, EntityConformance, OrderedTraits);
}  // namespace testentity

namespace {

using RoutedTest = testentity::EntityConformance<RoutedTraits>;
using BareTest = testentity::EntityConformance<BareTraits>;
using OrderedTest = testentity::EntityConformance<OrderedTraits>;

// Using an alias as the fixture gives these tests a suite name of their own, apart from the typed
// suite built on the same template.
TEST_F(OrderedTest, GetFollowsTheCreateAndChecksRunInTheDeclaredOrder) {
  std::vector<std::string> order;
  for (const auto& r : app_.Routes()) {
    // The slash at the end of the prefix matters: "/api/v1/opc-alias/..." would match without it.
    // HEAD entries are dropped so that the list holds the declared methods only.
    if (r.pattern.starts_with("/api/v1/opc/") && r.method != "HEAD") order.push_back(r.method + " " + r.pattern);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"POST /api/v1/opc/create", "GET /api/v1/opc/get/:uuid",
                                             "GET /api/v1/opc/get-all", "GET /api/v1/opc/get-all/dt",
                                             "PATCH /api/v1/opc/update/:uuid", "DELETE /api/v1/opc/delete/:uuid"}));

  const std::string id = Create("Checked");
  // Each case is refused, so the row never changes and one id serves them all. In the first, all
  // three values are bad and the title stands last in the body, yet its refusal wins: the order of
  // the body plays no part. In the third, 2024-02-29 is a real leap day and passes, which lets the
  // check reach ref.
  struct Case {
    std::string attributes, detail;
  } cases[] = {
      {R"("ref":"x","day":"x","title":" ")", "title cannot be empty"},
      {R"("ref":"x","day":"x")", "day must be in YYYY-MM-DD format"},  // the day first, though declared later
      {R"("ref":"","day":"2024-02-29")", "ref is invalid UUID"},
  };
  for (const auto& c : cases) {
    auto a = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, c.attributes));
    ASSERT_EQ(a.status, 422) << c.attributes;
    // With several bad values in one body, a single error shows that checking stopped at the first
    // refusal.
    ASSERT_EQ(a.Errors().size(), 1u);
    EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.attributes;
  }
  // Create has an order list separate from the one for update, so it is tried as well: the title
  // is good, ref and day are both bad, and day is reported.
  auto refused = Call("POST", Base() + "/create", CreateBody(Named("New") + R"(,"ref":"x","day":"x")"));
  ASSERT_EQ(refused.status, 422);
  EXPECT_EQ(refused.Error(0, "detail"), "day must be in YYYY-MM-DD format");
}

// Boost.JSON iterates a parsed object in the order its members were read, so this list shows the
// order on the wire. Comparing two objects directly would ignore order. The keys are copied, so
// the result may outlive the object.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

TEST_F(RoutedTest, ExtraPublicAliasAndOwnRoutes) {
  // This is the only row the test creates. The totals of 1 below, and the live row counted after
  // the delete, all depend on that.
  const std::string id = Create("Main", R"("kind":"hems")");
  // Well formed but never created, so it passes parsing and reaches the lookup.
  const std::string missing = "0190a5b2-0000-7000-8000-0000000000ad";

  // Before the standard routes, after them, and with the entity's parameter.
  auto summary = Call("GET", Base() + "/summary");
  ASSERT_EQ(summary.status, 200);
  EXPECT_EQ(summary.body.at("data").at("rows").as_int64(), 1);
  auto touched = Call("POST", Base() + "/" + id + "/touch");
  ASSERT_EQ(touched.status, 200);
  EXPECT_EQ(touched.body.at("data").at("touched").as_string(), "Main");
  EXPECT_EQ(Call("POST", Base() + "/" + missing + "/touch").status, 404);
  auto bad = Call("GET", Base() + "/get/nope");
  ASSERT_EQ(bad.status, 422);
  // The declared parameter name shows up in the message and in the pointer, not a fixed "uuid" or
  // "id".
  EXPECT_EQ(bad.Error(0, "detail"), "entry_id is invalid UUID");
  EXPECT_EQ(bad.Error(0, "pointer"), "/path/entry_id");
  EXPECT_EQ(bad.Error(0, "code"), "OPC_INVALID_UUID");
  // The path names an existing row and the body another id, so the two disagree while each is
  // valid by itself.
  auto mismatch = Call("PATCH", Base() + "/update/" + id, UpdateBody(missing, Named("X")));
  EXPECT_EQ(mismatch.Error(0, "detail"), "id does not match path entry_id");

  // Guards stay on every guarded route, the extra ones included.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/summary"}, {"POST", "/" + id + "/touch"}, {"GET", "/get-all"}}) {
    EXPECT_EQ(Call(method, Base() + path, "", Caller::Anonymous).status, 401) << path;
    EXPECT_EQ(Call(method, Base() + path, "", Caller::Unprivileged).status, 403) << path;
  }
  // The public route runs no guard, though the guarded group covers its path.
  auto open = Call("GET", Base() + "/public", "", Caller::Anonymous);
  ASSERT_EQ(open.status, 200);
  EXPECT_TRUE(open.body.at("data").at("public").as_bool());

  // The second group serves the two lists, behind the same guards.
  auto alias = Call("GET", "/api/v1/opc-alias/get-all");
  ASSERT_EQ(alias.status, 200);
  EXPECT_EQ(alias.Data().size(), 1u);
  EXPECT_EQ(Call("GET", "/api/v1/opc-alias/get-all/dt").Meta().at("records_total").as_int64(), 1);
  EXPECT_EQ(Call("GET", "/api/v1/opc-alias/get-all", "", Caller::Anonymous).status, 401);
  // Creating through the second group finds no route, since that group carries the lists alone.
  EXPECT_EQ(Raw("POST", "/api/v1/opc-alias/create").status, 404);

  // The own delete answers in place of the frame's, behind its guard.
  auto own = Call("DELETE", Base() + "/delete/" + id);
  ASSERT_EQ(own.status, 200);
  EXPECT_FALSE(own.Attributes().at("deleted").as_bool());
  // The status alone could not show that the standard delete was bypassed; the row still being
  // live does. It also lets the same path be called again below.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_routed_entries` WHERE `deleted_at` IS NULL"), 1);
  EXPECT_EQ(Call("DELETE", Base() + "/delete/" + id, "", Caller::Unprivileged).status, 403);

  // A route that follows a standard one is registered right behind it.
  EXPECT_TRUE(Call("GET", Base() + "/get-all/count").body.at("data").at("counted").as_bool());
  EXPECT_EQ(Call("GET", Base() + "/get-all/count", "", Caller::Unprivileged).status, 403);
  std::vector<std::string> order;
  for (const auto& r : app_.Routes()) {
    if (r.pattern.starts_with("/api/v1/opc/") && r.method != "HEAD") order.push_back(r.method + " " + r.pattern);
  }
  const auto list = std::find(order.begin(), order.end(), "GET /api/v1/opc/get-all");
  // Both checks must come before the dereference, in this order: list + 1 is valid only once list
  // is known not to be the end.
  ASSERT_NE(list, order.end());
  ASSERT_NE(list + 1, order.end());
  EXPECT_EQ(*(list + 1), "GET /api/v1/opc/get-all/count");

  // The API document lists them all under their paths.
  std::error_code ec;
  // This overload reports a parse failure through ec instead of throwing, so ec is checked before
  // the document is used. The paths reference points into doc, which has to outlive it.
  auto doc = boost::json::parse(core::routes::SwaggerDocument(app_), ec);
  ASSERT_FALSE(ec);
  const auto& paths = doc.at("paths").as_object();
  // The document writes a path parameter in braces, so ":entry_id" in a route is looked up here as
  // "{entry_id}".
  for (const char* path : {"/api/v1/opc/summary", "/api/v1/opc/{entry_id}/touch", "/api/v1/opc/public",
                           "/api/v1/opc/get/{entry_id}", "/api/v1/opc-alias/get-all", "/api/v1/opc-alias/get-all/dt"}) {
    EXPECT_TRUE(paths.contains(path)) << path;
  }
}

TEST_F(RoutedTest, AuditAttributesTypePerRowAndLexicalOrder) {
  const std::string hems = Create("Heli base", R"("kind":"hems")");
  auto got = Call("GET", Base() + "/get/" + hems);
  ASSERT_EQ(got.status, 200) << boost::json::serialize(got.body);
  EXPECT_EQ(got.One().at("type").as_string(), "hems_opc");
  const auto& attributes = got.Attributes();
  // Sorted by key, although title is declared before kind and created_by is chosen before
  // created_at. The update's author is missing because it is not among the shown attributes.
  EXPECT_EQ(Keys(attributes), (std::vector<std::string>{"created_at", "created_by", "kind", "title", "updated_at"}));
  const auto& by = attributes.at("created_by").as_object();
  EXPECT_EQ(Keys(by), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(by.at("id").as_string(), user_.ToString());
  EXPECT_EQ(by.at("name").as_string(),
            kernel::userctx::DisplayName(signed_in_.user.first_name, signed_in_.user.last_name));

  // A row without authors and times: each left out.
  Create("Plain", R"("kind":"regular")");
  // Set directly in the table because a create through the API fills in the author and the time.
  // The update time is left alone, so it must still appear in the answer.
  Sql("UPDATE `test_routed_entries` SET `created_by` = NULL, `created_at` = NULL WHERE `title` = 'Plain'");
  auto list = Call("GET", Base() + "/get-all?sort=title");
  ASSERT_EQ(list.Data().size(), 2u);
  // Sorting by title puts "Heli base" before "Plain", which makes index 1 the row without an
  // author.
  const auto& plain = list.Data()[1].as_object();
  EXPECT_EQ(plain.at("type").as_string(), "opc");
  EXPECT_EQ(Keys(plain.at("attributes").as_object()), (std::vector<std::string>{"kind", "title", "updated_at"}));
}

TEST_F(BareTest, AuditAttributesAfterTheirFieldAndBarePaths) {
  // The note needs a value here: it is omitted when empty, and then nothing would show that the
  // audit attributes stop before it.
  const std::string id = Create("Bravo", R"("note":"n")");
  auto got = Call("GET", Base() + "/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Keys(got.Attributes()),
            (std::vector<std::string>{"title", "created_at", "created_by", "updated_at", "updated_by", "note"}));
  // The literal list paths win over "/:id".
  EXPECT_EQ(Call("GET", Base() + "/get-all").Data().size(), 1u);
  // No literal path matches this one, so it falls to "/:id" and fails as an id with 422 instead of
  // an unknown route's 404.
  auto bad = Call("GET", Base() + "/get-all-x");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error(0, "detail"), "id is invalid UUID");
  EXPECT_EQ(Raw("GET", Base() + "/get/" + id).status, 404);  // no "/get/:id" with bare paths
}

TEST(AttributeWriter, RealsShortestAndNullWhenEmpty) {
  std::string out;
  {
    // The inner block ends the writer's life before the text is read. The writer emits members
    // only; the surrounding braces are not part of its output.
    e::AttributeWriter w(out);
    w.Real("zero", 0.0);
    w.Real("half", 21.5);
    w.Real("tiny", 1e-7);
    w.Real("big", 1e21);
    w.Real("third", 1.0 / 3);
    w.Real("nan", std::numeric_limits<double>::quiet_NaN());
    w.Real("none", std::optional<double>());
    w.Real("some", std::optional<double>(-2.25));
  }
  // A whole number carries no decimal point, so 0.0 becomes 0. A third gets sixteen digits, enough
  // to read back as the same double. JSON has no form for NaN, so it turns into null, as an empty
  // optional does.
  EXPECT_EQ(out, R"("zero":0,"half":21.5,"tiny":1e-7,"big":1e+21,"third":0.3333333333333333,"nan":null,"none":null,)"
                 R"("some":-2.25)");
}

TEST(AttributeWriter, OptionalMembersLeftOutWhenEmpty) {
  std::string out;
  {
    e::AttributeWriter w(out);
    w.TextIfAny("empty", "");
    w.TextIfAny("text", "x");
    w.FlagIfSet("unset", std::nullopt);
    w.FlagIfSet("no", false);
    w.FlagIfSet("yes", true);
  }
  // An empty text counts as nothing to write, but a false flag is a value and stays; only an unset
  // one is dropped.
  EXPECT_EQ(out, R"("text":"x","no":false,"yes":true)");
}

TEST(AttributeWriter, NestedScopesInEitherOrder) {
  // The same calls run once per order, with keys out of alphabetical order at several levels, so
  // that sorting at each depth shows in the result.
  auto write = [](e::KeyOrder order) {
    std::string out;
    e::AttributeWriter w(out, order);
    w.Text("b", "x");
    w.Object("a", [](e::AttributeWriter& o) {
      o.Number("z", 1);
      o.Object("y", [](e::AttributeWriter& inner) {
        inner.Flag("d", true);
        inner.Null("c");
      });
    });
    w.Array("c", [](e::ArrayWriter& a) {
      a.Number(2);
      a.Object([](e::AttributeWriter& o) {
        o.Flag("q", true);
        o.Null("p");
      });
      a.Array([](e::ArrayWriter&) {});
      a.Text("t\"");
      a.Real(0.5);
      a.Raw("{}");
    });
    w.Object("empty", {});
    // The returned string is taken while the writer is still alive, so the text has to be complete
    // by now; the end of the scope would come too late.
    w.Finish();
    w.Finish();  // idempotent
    return out;
  };
  // Text escapes its quote, Raw goes in unquoted as given, and an object without a callback still
  // writes its key with {}.
  EXPECT_EQ(write(e::KeyOrder::Written),
            R"("b":"x","a":{"z":1,"y":{"d":true,"c":null}},"c":[2,{"q":true,"p":null},[],"t\"",0.5,{}],"empty":{})");
  // Each object is sorted within itself, including the one inside the array, where p now precedes
  // q. Array elements keep their positions, because their order is part of the value.
  EXPECT_EQ(write(e::KeyOrder::Lexical),
            R"("a":{"y":{"c":null,"d":true},"z":1},"b":"x","c":[2,{"p":null,"q":true},[],"t\"",0.5,{}],"empty":{})");
}

}  // namespace
