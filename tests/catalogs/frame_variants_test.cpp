// The frame serves entities that differ from the vocation: an attribute
// stored under another column name, a reference field, a 400 refusal of a
// referenced delete, a per-answer lookup with leading attributes, an extra
// filter and an extra route. The declaration below is test-only, shaped like
// the OPC catalog so that its error codes are in the catalogue.
#include <gtest/gtest.h>

#include <atomic>

#include "support/entity_conformance.hpp"

namespace {

namespace e = core::entity;

// Declares a test-only entity and runs it through the shared conformance suite, then through one
// test of its own. EntryEntity() holds the declaration: fields, error codes and hooks. EntryTraits
// hands it to the suite and mounts its routes over the pool and guards. On a list request the
// filter hook narrows the query, the lookup hook runs over the page's rows, and the leading hook
// writes that result into each row's attributes. The lookup also raises g_lookups, which the test
// resets before it counts.
struct Entry : e::Record {
  std::string title;
  std::optional<std::int64_t> sortkey;
  kernel::Id land_id;
  std::string note;
  bool is_active = true;
};

std::atomic<int> g_lookups{0};

// Built on the first call and kept for the whole process, so the traits and the mounted routes
// share one declaration by reference.
const e::Entity<Entry>& EntryEntity() {
  static const e::Entity<Entry> entity{
      .type = "opc",
      .table = "test_opc_entries",
      .route = "/opc",
      .permission = "opc",
      .errors = {.module = "22", .prefix = "OPC"},
      .fields = {
          e::Attr("title", &Entry::title).Column("name").Size(64).NotNull().Unique().Required().Searchable().Sortable(),
          e::SortKey(&Entry::sortkey),
          e::Attr("land_id", &Entry::land_id).OmitEmpty(),
          e::Attr("note", &Entry::note).Size(255).OmitEmpty().Searchable().Sortable(),
          e::Active(&Entry::is_active),
      },
      .rules = {.conflict_status = 400},
      .hooks =
          {
              .filter =
                  [](const kernel::http::Exchange& ex, e::Condition& where) {
                    // The parameter's presence turns the filter on, whatever its value:
                    // active_only=0 filters just as active_only=1 does.
                    if (ex.Query("active_only")) where.And("`is_active` = ?", {true});
                  },
              .lookup =
                  [](const kernel::Context&, std::span<const Entry> rows) -> std::any {
                    ++g_lookups;
                    // The cast fixes the type held in the std::any. The leading hook casts back to
                    // std::int64_t, and any other type, even std::size_t, would make std::any_cast
                    // throw.
                    return static_cast<std::int64_t>(rows.size());
                  },
              .leading =
                  [](const Entry&, const std::any& page_size, e::AttributeWriter& w) {
                    w.Number("page_rows", std::any_cast<std::int64_t>(page_size));
                  },
              .routes =
                  [](kernel::http::Router& group, const e::Guards& guards) {
                    // The path is relative to the entity's group: the test calls it as Base() +
                    // "/ping".
                    group.Get("/ping", {guards.permission("opc.read"), [](kernel::http::Exchange& ex) {
                                          ex.Res().Send(200, "application/json", R"({"data":null})");
                                          return kernel::Result<void>();
                                        }});
                  },
          },
  };
  return entity;
}

struct EntryTraits {
  using Record = Entry;
  static const e::Entity<Record>& Entity() { return EntryEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    // The lambda copies pool and guards, because it is called after this function has returned.
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Opc,
         [pool, guards](kernel::http::Router& v1) { e::Mount(v1, EntryEntity(), pool, guards); }}};
  }
  static std::string ExtraAttributes() { return ""; }
};

}  // namespace

namespace testentity {
INSTANTIATE_TYPED_TEST_SUITE_P(OpcShaped, EntityConformance, EntryTraits);
}  // namespace testentity

namespace {

using EntryTest = testentity::EntityConformance<EntryTraits>;

TEST_F(EntryTest, RenamedColumnReferenceFieldAndHooks) {
  // The attribute "title" lives in the column "name" and sorts by it.
  const std::string id = Create("Main OPC Base", R"("land_id":" 0190a5b2-0000-7000-8000-000000000042 ")");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_opc_entries` WHERE `name` = 'Main OPC Base'"), 1);
  auto bad = Call("POST", Base() + "/create", CreateBody(Named("X") + R"(,"land_id":"nope")"));
  ASSERT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error(0, "detail"), "land_id is invalid UUID");
  EXPECT_EQ(bad.Error(0, "pointer"), "/data/attributes/land_id");
  EXPECT_EQ(bad.Error(0, "code"), "OPC_INVALID_PAYLOAD");  // the catalogue has no OPC_LAND_ID_INVALID
  // Two blanks count as empty, not as a bad UUID: the reference is cleared, and OmitEmpty then
  // drops the attribute from the answer.
  auto cleared = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("land_id":"  ")"));
  ASSERT_EQ(cleared.status, 200);
  EXPECT_FALSE(cleared.Attributes().contains("land_id"));

  Create("Second", R"("is_active":false)");
  // Reset after the creates, so that the count below covers the list request alone: two rows, one
  // lookup.
  g_lookups = 0;
  auto page = Call("GET", Base() + "/get-all?sort=-title");
  // The create refused with 422 left no row, so just the two good ones are listed.
  ASSERT_EQ(page.Data().size(), 2u);
  EXPECT_EQ(Names(page), (std::vector<std::string>{"Second", "Main OPC Base"}));
  EXPECT_EQ(page.Data()[0].at("attributes").as_object().begin()->key(), "page_rows");  // leading attribute
  EXPECT_EQ(g_lookups.load(), 1);
  // Sorting goes by attribute name, so the column name "name" changes nothing against the default
  // order.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=name")), Names(Call("GET", Base() + "/get-all")));
  // "Second" is inactive, so the total drops from 2 to 1: the filter reaches the count as well as
  // the rows.
  EXPECT_EQ(Call("GET", Base() + "/get-all?active_only=1").Meta().at("total").as_int64(), 1);
  EXPECT_EQ(Call("GET", Base() + "/ping").status, 200);
}

}  // namespace
