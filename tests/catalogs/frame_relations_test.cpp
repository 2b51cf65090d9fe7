// Attributes beyond the columns on the entity frame: a link set shown as ids
// and as the linked resources, an embedded resource whose own embedded
// object comes along (two levels, each loaded once per page), a computed
// attribute from the page's lookup, a stored field shown computed, a joined
// read-only column, a column named `column` and the row of another module's
// record table read by id with chosen columns. The declarations are
// test-only, shaped like the medicine catalog so that its error codes are in
// the catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

#include "core/entity/relations.hpp"
#include "core/schema/automigrate.hpp"
#include "kernel/database_error.hpp"
#include "kernel/handler_helpers.hpp"
#include "support/entity_conformance.hpp"
#include "support/user_names.hpp"

namespace {

namespace e = core::entity;

// The far end of the chain from entry to tag to shelf, and also the target of the entry's
// shelf_ids. The member place is never among the embedded members, so an embedded shelf shows its
// id and name alone.
struct LinkedShelf : e::Record {
  std::string name;
  std::string place;
};

// The middle of the chain. An empty shelf_id means a tag without a shelf. The shelf object has no
// member here, because the embedding goes by the id.
struct LinkedTag : e::Record {
  std::string name;
  kernel::Id shelf_id;
};

// tag_id is a stored reference, while tag_ids and shelf_ids live in link tables of their own, and
// author comes from a joined users row. Those three are therefore not columns of test_entries, and
// a change to them touches other tables or none.
struct LinkedEntry : e::Record {
  std::string title;
  // COLUMN is a reserved word in MariaDB, so a statement that names this field without backticks
  // is a syntax error. The optional keeps an entry without a number apart from one with 0.
  std::optional<std::int64_t> column;
  std::string note;
  kernel::Id tag_id;
  std::vector<kernel::Id> tag_ids;
  std::vector<kernel::Id> shelf_ids;
  std::string author;
};

// What the page lookup hands to the attribute writers. It travels inside a std::any, so the type
// built in page_lookup and the second parameter of the Computed and ShownBy callbacks have to stay
// the same type.
struct LinkedPageSeen {
  std::int64_t rows = 0;
};

// Counts the runs of the entry's page lookup. It is shared by the whole process and keeps its
// value between tests, so a test sets it to 0 right before the read it measures.
std::atomic<int> g_linked_page_lookups{0};

// The local static is built on the first call. A declaration that embeds this one calls the
// function and so finds it constructed, whatever the order in which the entities are first used.
const e::Entity<LinkedShelf>& LinkedShelfEntity() {
  static const e::Entity<LinkedShelf> entity{
      .type = "shelf",
      .table = "test_shelves",
      .route = "/shelf",
      .permission = "shelf",
      .fields = {e::Attr("name", &LinkedShelf::name).Size(64).Required(),
                 e::Attr("place", &LinkedShelf::place).Size(64)},
  };
  return entity;
}

// The shelf is embedded with chosen members, so it is shown as a plain object of id and name, not
// as a resource with type and attributes. With deleted_too a soft-deleted shelf stays visible
// under its tag.
const e::Entity<LinkedTag>& LinkedTagEntity() {
  static const e::Entity<LinkedTag> entity{
      .type = "tag",
      .table = "test_tags",
      .route = "/tag",
      .permission = "tag",
      .fields =
          {
              e::Attr("name", &LinkedTag::name).Size(64).Required(),
              e::Attr("shelf_id", &LinkedTag::shelf_id).OmitEmpty(),
              e::Embedded("shelf", LinkedShelfEntity(), &LinkedTag::shelf_id,
                          {.deleted_too = true, .members = {"id", "name"}}),
          },
  };
  return entity;
}

// The entity most tests here read. The order of the fields is the order of the shown attributes,
// so page_rows stands between title and column. The tag is embedded without chosen members and
// comes as a full resource, its shelf included. The two link sets differ on purpose: tag_ids drops
// repeats by id and cascades on update, while shelf_ids drops them by text, keeps link rows with
// their own ids and shows those rows as shelf_links.
const e::Entity<LinkedEntry>& LinkedEntryEntity() {
  static const e::Entity<LinkedEntry> entity{
      .type = "medicine",
      .table = "test_entries",
      .route = "/medicine",
      .permission = "medicine",
      .errors = {.module = "19", .prefix = "MEDICINE"},
      .fields =
          {
              e::Attr("title", &LinkedEntry::title).Size(64).NotNull().Required().Searchable().Sortable(),
              e::Computed("page_rows", [](const LinkedEntry&, const LinkedPageSeen& seen,
                                          e::AttributeWriter& w) { w.Number("page_rows", seen.rows); }),
              e::Attr("column", &LinkedEntry::column).Searchable().Sortable(),
              e::Attr("note", &LinkedEntry::note)
                  .Size(64)
                  .OmitEmpty()
                  .SortBy("COALESCE(NULLIF(`test_entries`.`note`, ''), `test_entries`.`title`)")
                  .ShownBy([](const LinkedEntry& r, const LinkedPageSeen&, e::AttributeWriter& w) {
                    // Works on a copy because the record is const: the upper case is for showing,
                    // and the stored note stays as it was sent.
                    std::string upper = r.note;
                    // The cast to unsigned char is needed: std::toupper is undefined for a
                    // negative char, which a byte above 127 can be.
                    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    // This callback writes the attribute itself, so it also has to leave an empty
                    // note out.
                    if (!upper.empty()) w.Text("note", upper);
                  }),
              e::Attr("tag_id", &LinkedEntry::tag_id).OmitEmpty(),
              e::Embedded("tag", LinkedTagEntity(), &LinkedEntry::tag_id),
              e::Links("tag_ids", &LinkedEntry::tag_ids,
                       {.table = "test_entry_tags",
                        .owner = "entry_id",
                        .target = "tag_id",
                        .on_update = core::db::FkAction::Cascade,
                        .on_delete = core::db::FkAction::Cascade},
                       e::Objects("tags", LinkedTagEntity()))
                  .OmitEmpty(),
              e::Links("shelf_ids", &LinkedEntry::shelf_ids,
                       {.table = "test_entry_shelves",
                        .owner = "entry_id",
                        .target = "shelf_id",
                        .references = "test_shelves",
                        .row_id = true,
                        .dedupe = e::Dedupe::Text,
                        .owner_index = "idx_test_entry_shelves_entry",
                        .on_delete = core::db::FkAction::Cascade,
                        .rows_shown = "shelf_links"}),
              e::Joined("author", &LinkedEntry::author, "CONCAT_WS(' ', `ja`.`first_name`, `ja`.`last_name`)",
                        "LEFT JOIN `users` `ja` ON `ja`.`id` = `test_entries`.`created_by`"),
          },
      .hooks = {.page_lookup = [](const kernel::Context&, core::db::Executor&,
                                  std::span<const LinkedEntry> rows) -> kernel::Result<kernel::AnyValue> {
        // One count per call, not per row, which lets a test tell a lookup per page from a lookup
        // per row.
        ++g_linked_page_lookups;
        // The number of rows on this page, not in the table. On a page of four entries each one
        // shows page_rows 4.
        return std::any(LinkedPageSeen{static_cast<std::int64_t>(rows.size())});
      }},
  };
  return entity;
}

// A record of another module, declared by its column table alone.
struct LinkedBin {
  kernel::Id id;
  std::string label;
  std::string secret;  // never read by the embedding
  // Declared so that a bin can be soft-deleted. The embedding goes by id alone and shows such a
  // bin all the same.
  std::optional<core::db::TimePoint> deleted_at;
};

// Ties each column of test_bins to its member. There is no entity and so no frame for bins: the
// test creates the table from Schema() and inserts the rows with plain SQL.
const core::db::ColumnTable<LinkedBin>& LinkedBinColumns() {
  namespace db = core::db;
  static const db::ColumnTable<LinkedBin> t("test_bins", db::Fields<LinkedBin>({
                                                             db::Field(db::Id("id").PrimaryKey(), &LinkedBin::id),
                                                             db::Field(db::Text("label", 64), &LinkedBin::label),
                                                             db::Field(db::Text("secret", 64), &LinkedBin::secret),
                                                             db::Field(db::Timestamp("deleted_at"),
                                                                       &LinkedBin::deleted_at),
                                                         }));
  return t;
}

// A note naming two users: its author and an owner, each shown by name.
struct LinkedNote : e::Record {
  std::string text;
  // May be empty, and then the note shows no owner at all rather than an empty text.
  kernel::Id owner_id;
};

// Two name fields on one record, so that a page needs names from two columns. The first spells out
// its template argument because created_by is inherited: &LinkedNote::created_by is a pointer to a
// member of the base class, and deduction would not arrive at LinkedNote.
const e::Entity<LinkedNote>& LinkedNoteEntity() {
  static const e::Entity<LinkedNote> entity{
      .type = "note",
      .table = "test_notes",
      .route = "/note",
      .permission = "note",
      .fields =
          {
              e::Attr("text", &LinkedNote::text).Size(64).Required(),
              e::UserName<LinkedNote>("written_by", &LinkedNote::created_by),
              e::Attr("owner_id", &LinkedNote::owner_id).OmitEmpty(),
              e::UserName("owner", &LinkedNote::owner_id),
          },
  };
  return entity;
}

struct LinkedCrate : e::Record {
  std::string name;
  kernel::Id bin_id;
};

// The column list {"label"} and the writer belong together. The statement reads id and the listed
// columns, so a writer that shows another member of the bin needs its column in the list too. The
// list has no ORDER BY, so a test must not rely on the order of the crates.
const e::Entity<LinkedCrate>& LinkedCrateEntity() {
  static const e::Entity<LinkedCrate> entity{
      .type = "crate",
      .table = "test_crates",
      .route = "/crate",
      .permission = "crate",
      .fields =
          {
              e::Attr("name", &LinkedCrate::name).Size(64).Required(),
              e::Attr("bin_id", &LinkedCrate::bin_id).OmitEmpty(),
              e::EmbeddedRecord("bin", LinkedBinColumns(), &LinkedCrate::bin_id, {"label"},
                                [](const LinkedBin& b, e::AttributeWriter& w) {
                                  // The writer decides what the bin object holds, the id included.
                                  // It has no type and no attributes level, unlike an embedded
                                  // resource.
                                  w.Text("id", b.id.ToString());
                                  w.Text("label", b.label);
                                }),
          },
      .list = {.order = e::NoOrder},
  };
  return entity;
}

// Objects of chosen members: a relation among them is shown too, and only
// what the members show is loaded (the entry's page lookup and link sets are not).
struct LinkedLabel : e::Record {
  std::string name;
  kernel::Id tag_id;
  kernel::Id entry_id;
};

// The order of the members is the order in the shown object: the tag gives id, shelf, name and the
// entry gives title, id. Naming the relation "shelf" makes the tag's shelf load as well. The
// entry's members name no relation, so none of its relations are needed.
const e::Entity<LinkedLabel>& LinkedLabelEntity() {
  static const e::Entity<LinkedLabel> entity{
      .type = "label",
      .table = "test_labels",
      .route = "/label",
      .permission = "label",
      .fields =
          {
              e::Attr("name", &LinkedLabel::name).Size(64).Required(),
              e::Attr("tag_id", &LinkedLabel::tag_id),
              e::Attr("entry_id", &LinkedLabel::entry_id),
              e::Embedded("tag", LinkedTagEntity(), &LinkedLabel::tag_id, {.members = {"id", "shelf", "name"}}),
              e::Embedded("entry", LinkedEntryEntity(), &LinkedLabel::entry_id, {.members = {"title", "id"}}),
          },
  };
  return entity;
}

// Connects the entry entity to the conformance suite. RelationsTest derives from the suite's
// fixture with these traits.
struct LinkedEntryTraits {
  using Record = LinkedEntry;
  static const e::Entity<Record>& Entity() { return LinkedEntryEntity(); }
  // The inner lambda holds its own copies of pool and guards, so it can still be called after this
  // function has returned. Only the Medicine slot is filled, so the other entities here have no
  // route and are used through a Frame.
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Medicine,
         [pool, guards](kernel::http::Router& v1) { e::Mount(v1, LinkedEntryEntity(), pool, guards); }}};
  }
  // Title is the entry's one required field, so a create body needs nothing more.
  static std::string ExtraAttributes() { return ""; }
};

// Adds the tables and helpers for the related records to the suite's fixture, which brings the
// pool, the context, the signed-in users and the HTTP calls. The tables for bins, crates and notes
// are created in the tests that use them.
class RelationsTest : public testentity::EntityConformance<LinkedEntryTraits> {
 protected:
  void SetUp() override {
    testentity::EntityConformance<LinkedEntryTraits>::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function. Without this check the code
    // below would go on with a fixture that is half set up.
    if (HasFatalFailure()) return;
    core::db::MigrationList tables{e::TableOf(LinkedShelfEntity()), e::TableOf(LinkedTagEntity()),
                                   e::TableOf(LinkedLabelEntity())};
    // The link tables come after shelves and tags, because their foreign keys name those tables.
    tables.Add(e::RelationTablesOf(LinkedEntryEntity()));
    auto migrated = core::schema::AutoMigrate(ctx_, *pool_, tables);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  }

  // Writes through the frame because shelves have no mounted route. Create fills in the id of the
  // record it is given, which is read back below. EXPECT is used because ASSERT does not compile
  // in a function that returns a value.
  std::string AddShelf(const std::string& name) {
    const e::Frame<LinkedShelf> frame(LinkedShelfEntity(), pool_);
    LinkedShelf s;
    s.name = name;
    EXPECT_TRUE(frame.Create(ctx_, s).has_value());
    return s.id.ToString();
  }
  // Without a shelf the tag keeps an empty shelf_id.
  std::string AddTag(const std::string& name, const std::string& shelf = {}) {
    const e::Frame<LinkedTag> frame(LinkedTagEntity(), pool_);
    LinkedTag t;
    t.name = name;
    if (!shelf.empty()) t.shelf_id = kernel::Id::Parse(shelf).value();
    EXPECT_TRUE(frame.Create(ctx_, t).has_value());
    return t.id.ToString();
  }
  // Sets deleted_at directly in the table, so no delete of the frame runs and the link rows that
  // point to the record stay. That is the state the tests need: a live link to a dead row. The
  // table name is pasted into the SQL, as a name cannot be bound as a parameter.
  void SoftDelete(const std::string& table, const std::string& id) {
    ASSERT_TRUE(pool_
                    ->Exec(ctx_, "UPDATE `" + table + "` SET `deleted_at` = NOW(3) WHERE `id` = ?",
                           {kernel::Id::Parse(id).value()})
                    .has_value());
  }
  // Counts the stored link rows, including those whose tag is soft-deleted. It can therefore be
  // higher than the number of tag_ids shown, and the tests use the difference.
  std::int64_t Links(const std::string& entry) {
    return Count("SELECT COUNT(*) FROM `test_entry_tags` WHERE `entry_id` = ?", {kernel::Id::Parse(entry).value()});
  }
  // Keeps the order of the answer, so callers that compare it directly also check the order.
  static std::vector<std::string> Ids(const boost::json::value& v) {
    std::vector<std::string> out;
    for (const auto& id : v.as_array()) out.emplace_back(id.as_string());
    return out;
  }
  // For comparing link sets as sets, where the order of the ids is not part of the expectation. It
  // takes a copy, so the caller's list is unchanged.
  static std::vector<std::string> Sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Gives a second spelling of a UUID: another text, but the same id once parsed. The tests on
  // repeated links depend on this.
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST_F(RelationsTest, LinkSetWithEmbeddedResource) {
  // Only Alpha has a shelf, so the embedded tag shows two levels. Bravo and Charlie serve as link
  // targets.
  const std::string shelf = AddShelf("Upper shelf");
  const std::string a = AddTag("Alpha", shelf), b = AddTag("Bravo"), c = AddTag("Charlie");

  // Blank entries are skipped and one id given twice (in two letter cases)
  // links once.
  auto created = Call("POST", Base() + "/create",
                      CreateBody(Named("Aspirin") + R"(,"tag_id":")" + a + R"(","tag_ids":[")" + b + R"("," ",")" +
                                 Upper(a) + R"(",")" + a + R"("])"));
  ASSERT_EQ(created.status, 201) << boost::json::serialize(created.body);
  const std::string id(created.One().at("id").as_string());
  // Four texts were sent: b, a blank, a in upper case and a. The blank is skipped and both
  // spellings of a parse to one id, which leaves two rows.
  EXPECT_EQ(Links(id), 2);
  const auto& attrs = created.Attributes();
  EXPECT_EQ(Sorted(Ids(attrs.at("tag_ids"))), Sorted({a, b}));
  const auto& tag = attrs.at("tag").as_object();
  EXPECT_EQ(tag.at("type").as_string(), "tag");
  EXPECT_EQ(tag.at("id").as_string(), a);
  EXPECT_EQ(tag.at("attributes").at("name").as_string(), "Alpha");
  // The embedded resource brings its own embedded object of chosen members.
  EXPECT_EQ(boost::json::serialize(tag.at("attributes").at("shelf")),
            R"({"id":")" + shelf + R"(","name":"Upper shelf"})");
  ASSERT_EQ(attrs.at("tags").as_array().size(), 2u);
  for (const auto& t : attrs.at("tags").as_array()) EXPECT_EQ(t.at("type").as_string(), "tag");

  // The steps run in order on one entry, and each starts from the links the one before left: {a,
  // b}, then {c}, {c}, none, {a, c}. Adding or moving a step changes what the later ones have to
  // expect, and the soft deletes below build on the last state.
  struct Step {
    std::string what, attributes;
    std::vector<std::string> shown;  // tag_ids after the update
    std::int64_t rows;               // link rows after the update
  } steps[] = {
      {"replaced", R"("tag_ids":[")" + c + R"("])", {c}, 1},
      {"kept when left out", R"("title":"Aspirin forte")", {c}, 1},
      {"emptied", R"("tag_ids":[])", {}, 0},
      {"set again", R"("tag_ids":[")" + a + R"(",")" + c + R"("])", {a, c}, 2},
  };
  for (const auto& s : steps) {
    auto updated = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, s.attributes));
    ASSERT_EQ(updated.status, 200) << s.what << ": " << boost::json::serialize(updated.body);
    const auto& u = updated.Attributes();
    // An empty set is left out of the answer instead of being shown as [], so a missing key is
    // read as the empty list. The linked resources under tags disappear together with it.
    EXPECT_EQ(u.contains("tag_ids") ? Sorted(Ids(u.at("tag_ids"))) : std::vector<std::string>(), Sorted(s.shown))
        << s.what;
    EXPECT_EQ(u.contains("tags"), !s.shown.empty()) << s.what;
    EXPECT_EQ(Links(id), s.rows) << s.what;
  }

  // Soft-deleted rows: the embedded tag and the linked one are no longer
  // shown (live rows only), the next update drops the dead link; the shelf,
  // embedded with deleted rows too, stays.
  SoftDelete("test_tags", c);
  SoftDelete("test_shelves", shelf);
  auto listed = Call("GET", Base() + "/get-all");
  ASSERT_EQ(listed.Data().size(), 1u);
  const auto& l = listed.Data()[0].at("attributes").as_object();
  EXPECT_EQ(Ids(l.at("tag_ids")), std::vector<std::string>{a});
  EXPECT_EQ(l.at("tag").at("attributes").at("shelf").at("name").as_string(), "Upper shelf");
  // The body does not mention tag_ids, and still the row count goes from 2 to 1: the link to c
  // goes and the one to a stays.
  ASSERT_EQ(Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("note":"x")")).status, 200);
  EXPECT_EQ(Links(id), 1);
  // Now both linked tags are dead and a is also the embedded one, so the entry shows neither tag
  // nor tags.
  SoftDelete("test_tags", a);
  auto gone = Call("GET", Base() + "/get-all");
  EXPECT_EQ(gone.Data()[0].at("attributes").at("tag_id").as_string(), a);  // the reference stays
  EXPECT_FALSE(gone.Data()[0].at("attributes").as_object().contains("tag"));
  EXPECT_FALSE(gone.Data()[0].at("attributes").as_object().contains("tags"));
}

TEST_F(RelationsTest, LinkInputsThatAreRefused) {
  const std::string id = Create("Ibuprofen");
  // A value of the wrong JSON type is refused with 400 while the body is read, a list of texts
  // that are not ids with 422 and a pointer. A null counts as left out, so a body with nothing
  // else has no attribute to update.
  struct Case {
    std::string what, attributes;
    int status;
    std::string detail, pointer;
  } cases[] = {
      {"not a UUID", R"("tag_ids":["nope"])", 422, "tag_ids contains invalid UUID", "/data/attributes/tag_ids"},
      {"null alone", R"("tag_ids":null)", 422, "at least one attribute must be provided", "/data/attributes"},
      {"not a list", R"("tag_ids":"x")", 400, "", ""},
      {"not texts", R"("tag_ids":[1])", 400, "", ""},
  };
  for (const auto& c : cases) {
    auto a = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, c.attributes));
    ASSERT_EQ(a.status, c.status) << c.what;
    // The 400 cases leave detail and pointer blank in the table above, so the title alone is
    // compared.
    if (c.status == 400) {
      EXPECT_EQ(a.Error(0, "title"), "Invalid JSON") << c.what;
      continue;
    }
    EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.what;
    EXPECT_EQ(a.Error(0, "pointer"), c.pointer) << c.what;
  }
  EXPECT_EQ(Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("tag_ids":["nope"])")).Error(0, "code"),
            "MEDICINE_INVALID_PAYLOAD");
}

// Link rows with their own id and times keep them while they stay listed,
// in the order they were written; repeats are dropped by their text, so two
// spellings of one id meet the link table's key and the write fails whole.
TEST_F(RelationsTest, LinkRowsWithOwnIdsAndTextRepeats) {
  const std::string s1 = AddShelf("One"), s2 = AddShelf("Two"), s3 = AddShelf("Three");
  // Sends s2, s1, s2. The second s2 has the same text as the first and is dropped, which leaves
  // two links in the order s2, s1.
  const std::string id = Create("Rowed", R"("shelf_ids":[")" + s2 + R"(",")" + s1 + R"(",")" + s2 + R"("])");
  auto shown = [&] {
    auto page = Call("GET", Base() + "/get-all");
    return Ids(page.Data().at(0).at("attributes").at("shelf_ids"));
  };
  EXPECT_EQ(shown(), (std::vector<std::string>{s2, s1}));
  // The ids of the link rows to s1. There is only one entry, so no filter on it is needed. Each
  // row must also have its created_at set.
  auto rows = [&] {
    std::vector<std::string> out;
    auto got = pool_->Query(ctx_, "SELECT `id`, `created_at` FROM `test_entry_shelves` WHERE `shelf_id` = ?",
                            {kernel::Id::Parse(s1).value()});
    EXPECT_TRUE(got.has_value());
    for (const auto& r : *got) {
      EXPECT_FALSE(r.IsNull(1));
      out.push_back(r.Get<kernel::Id>(0).ToString());
    }
    return out;
  };
  const auto before = rows();
  ASSERT_EQ(before.size(), 1u);
  // The new list is s3, s1: the row of s2 goes, the row of s1 is kept and one for s3 is added.
  auto updated =
      Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("shelf_ids":[")" + s3 + R"(",")" + s1 + R"("])"));
  ASSERT_EQ(updated.status, 200);
  EXPECT_EQ(rows(), before);  // the kept link row is the same row
  // The order is that of writing, not of the request: s1 was written with the create and s3 only
  // now, although the request names s3 first.
  EXPECT_EQ(shown(), (std::vector<std::string>{s1, s3}));
  // The link rows are shown as well, each with its own id.
  const auto links = Call("GET", Base() + "/get-all").Data().at(0).at("attributes").at("shelf_links").as_array();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].at("id").as_string(), before[0]);
  EXPECT_EQ(links[0].at("shelf_id").as_string(), s1);
  EXPECT_EQ(links[1].at("shelf_id").as_string(), s3);
  // The statistics table has one row per column of an index, so a count of 1 means that the index
  // exists and covers a single column.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                  "table_name = 'test_entry_shelves' AND index_name = 'idx_test_entry_shelves_entry'"),
            1);
  // The declared action: removing a shelf removes its link rows.
  ASSERT_TRUE(
      pool_->Exec(ctx_, "DELETE FROM `test_shelves` WHERE `id` = ?", {kernel::Id::Parse(s3).value()}).has_value());
  EXPECT_EQ(shown(), (std::vector<std::string>{s1}));

  // Both spellings of s2 pass the check for repeats because their texts differ, and then name the
  // same link. s2 is not linked at this point, so the clash is between the two new rows.
  auto clash = Call("PATCH", Base() + "/update/" + id,
                    UpdateBody(id, Named("Clash") + R"(,"shelf_ids":[")" + s2 + R"(",")" + Upper(s2) + R"("])"));
  ASSERT_EQ(clash.status, 400);
  EXPECT_EQ(clash.Error(0, "title"), "Update failed");
  EXPECT_EQ(shown(), (std::vector<std::string>{s1}));
  // Two spellings of an id already linked meet the key as well.
  auto again = Call("PATCH", Base() + "/update/" + id,
                    UpdateBody(id, R"("shelf_ids":[")" + s1 + R"(",")" + Upper(s1) + R"("])"));
  EXPECT_EQ(again.status, 400) << again.raw;
  // The title sent with the clash was "Clash". That "Rowed" is still there shows that the entry's
  // own columns were rolled back with its links.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_entries` WHERE `title` = 'Rowed'"), 1);
}

// A link to an id that names no row is refused by the link table's foreign
// key; the write's transaction rolls back, so nothing of it stays.
TEST_F(RelationsTest, AFailingLinkWriteLeavesNothing) {
  const std::string known = AddTag("Known");
  // Well formed, so it passes the UUID check that answers 422 and gets as far as the database.
  const std::string unknown = "0190a5b2-0000-7000-8000-0000000000ff";
  auto refused = Call("POST", Base() + "/create",
                      CreateBody(Named("Ghost") + R"(,"tag_ids":[")" + known + R"(",")" + unknown + R"("])"));
  ASSERT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Error(0, "title"), "Create failed");
  EXPECT_EQ(refused.Error(0, "detail"), "failed to create medicine");  // no database text
  // Neither the entry nor the link to the known tag may remain, although both were valid by
  // themselves.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_entries`"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_entry_tags`"), 0);

  const std::string id = Create("Real", R"("tag_ids":[")" + known + R"("])");
  auto failed = Call("PATCH", Base() + "/update/" + id,
                     UpdateBody(id, Named("Renamed") + R"(,"tag_ids":[")" + unknown + R"("])"));
  ASSERT_EQ(failed.status, 400);
  EXPECT_EQ(failed.Error(0, "title"), "Update failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_entries` WHERE `title` = 'Real'"), 1);
  EXPECT_EQ(Links(id), 1);  // the known link was not deleted either
}

// Each relation is read once per page, however many rows the page has, and
// the page lookup runs once.
TEST_F(RelationsTest, OneStatementPerRelationPerPage) {
  const std::string shelf = AddShelf("S");
  const std::string a = AddTag("A", shelf), b = AddTag("B", shelf);
  // Counts the statements on the test tables, so reads of other tables, such as those for the
  // signed-in user, do not disturb the number. Taking the statements also empties the record.
  auto on_tables = [&] {
    std::size_t n = 0;
    for (const auto& sql : TakeStatements()) n += sql.find("`test_") != std::string::npos ? 1 : 0;
    return n;
  };
  // Drops the statements of earlier creates and resets the counter first, so that the returned
  // number belongs to this one page.
  auto list = [&](std::size_t rows) {
    (void)TakeStatements();
    g_linked_page_lookups = 0;
    auto page = Call("GET", Base() + "/get-all");
    EXPECT_EQ(page.Data().size(), rows);
    for (const auto& r : page.Data()) EXPECT_EQ(r.at("attributes").at("page_rows").as_int64(), std::int64_t(rows));
    EXPECT_EQ(g_linked_page_lookups.load(), 1);
    return on_tables();
  };
  Create("One", R"("tag_id":")" + a + R"(","tag_ids":[")" + a + R"(",")" + b + R"("])");
  const std::size_t one = list(1);
  // The new entries use tag b where the first one uses a. The page now embeds two different tags,
  // and the number of statements must still not grow.
  for (const char* n : {"Two", "Three", "Four"}) Create(n, R"("tag_id":")" + b + R"(","tag_ids":[")" + b + R"("])");
  EXPECT_EQ(list(4), one);
  // The page; the embedded tags and their shelves; the link rows, the linked
  // tags and their shelves; the shelf link rows.
  EXPECT_EQ(one, 7u);
}

TEST_F(RelationsTest, ObjectsOfChosenMembersLoadWhatTheyShow) {
  const std::string shelf = AddShelf("Lower shelf");
  const std::string tag = AddTag("Alpha", shelf);
  const std::string entry = Create("Aspirin", R"("tag_id":")" + tag + R"(","tag_ids":[")" + tag + R"("])");
  // Labels have no route, so this test reads and renders them through the frame.
  const e::Frame<LinkedLabel> frame(LinkedLabelEntity(), pool_);
  LinkedLabel label;
  label.name = "Label";
  label.tag_id = kernel::Id::Parse(tag).value();
  label.entry_id = kernel::Id::Parse(entry).value();
  ASSERT_TRUE(frame.Create(ctx_, label).has_value());

  (void)TakeStatements();
  g_linked_page_lookups = 0;
  auto page = frame.List(ctx_, {}, "", 0, 0);
  ASSERT_TRUE(page.has_value());
  std::string out;
  // Render adds no brackets around the resources. With one label on the page the text is a single
  // object and can be parsed as it is.
  frame.Render(out, *page);
  const auto attributes = boost::json::parse(out).at("attributes");
  EXPECT_EQ(boost::json::serialize(attributes.at("tag")),
            R"({"id":")" + tag + R"(","shelf":{"id":")" + shelf + R"(","name":"Lower shelf"},"name":"Alpha"})");
  EXPECT_EQ(boost::json::serialize(attributes.at("entry")), R"({"title":"Aspirin","id":")" + entry + R"("})");
  // page_rows is not among the entry's chosen members, so nothing on this page needs the lookup.
  EXPECT_EQ(g_linked_page_lookups.load(), 0);
  std::vector<std::string> read;
  for (const auto& sql : TakeStatements()) {
    for (const char* table :
         {"test_labels", "test_tags", "test_shelves", "test_entries", "test_entry_tags", "test_entry_shelves"}) {
      // The closing backtick makes the match exact for the table name. As a table is added once
      // per statement that reads it, the comparison below proves one read for each of the four
      // tables and none for the link tables.
      if (sql.find(std::string("FROM `") + table + "`") != std::string::npos) read.emplace_back(table);
    }
  }
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"test_entries", "test_labels", "test_shelves", "test_tags"}));
}

// A link table's foreign keys carry the declared actions, else the
// database's own.
TEST_F(RelationsTest, LinkTableForeignKeyActions) {
  // One text per foreign key, such as "test_tags CASCADE/CASCADE": the referenced table, then the
  // update and the delete action. Sorting by that text gives a fixed order to compare with.
  auto rules = [&](const std::string& table) {
    std::vector<std::string> out;
    auto rows = pool_->Query(ctx_,
                             "SELECT CONCAT(`REFERENCED_TABLE_NAME`, ' ', `UPDATE_RULE`, '/', `DELETE_RULE`) FROM "
                             "information_schema.REFERENTIAL_CONSTRAINTS WHERE `CONSTRAINT_SCHEMA` = DATABASE() AND "
                             "`TABLE_NAME` = ? ORDER BY 1",
                             {table});
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Get<std::string>(0));
    }
    return out;
  };
  EXPECT_EQ(rules("test_entry_tags"),
            (std::vector<std::string>{"test_entries CASCADE/CASCADE", "test_tags CASCADE/CASCADE"}));
  EXPECT_EQ(rules("test_entry_shelves"),
            (std::vector<std::string>{"test_entries RESTRICT/CASCADE", "test_shelves RESTRICT/CASCADE"}))
      << "the update action is not declared there";
  const std::string tag = AddTag("Gone");
  const std::string id = Create("Linked", R"("tag_ids":[")" + tag + R"("])");
  ASSERT_EQ(Links(id), 1);
  // Plain SQL, so no code of the frame takes part: the link row can only go through the foreign
  // key's cascade.
  Sql("DELETE FROM `test_tags`");
  EXPECT_EQ(Links(id), 0);
}

// A field sorted by an expression: the list orders by it, and no index is
// derived for the column.
TEST_F(RelationsTest, SortByAnExpression) {
  // The sort key is the note, or the title where the note is empty. Bravo sorts as "zulu", Alpha
  // and Yankee under their titles, so ascending gives Alpha, Yankee, Bravo.
  Create("Bravo", R"("note":"zulu")");
  Create("Alpha");
  Create("Yankee");
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=note")), (std::vector<std::string>{"Alpha", "Yankee", "Bravo"}));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=-note")), (std::vector<std::string>{"Bravo", "Yankee", "Alpha"}));
  // An index on the bare column could not serve an ORDER BY on the expression, so none may contain
  // note.
  for (const auto& index : e::TableOf(LinkedEntryEntity()).indexes) {
    EXPECT_EQ(std::find(index.columns.begin(), index.columns.end(), "note"), index.columns.end()) << index.name;
  }
}

// Computed attributes sit at their declared place; a stored field can be
// shown computed; a joined column reads another table under names it shares
// with the entity's (id, created_at), and a column named `column` is quoted
// in every statement.
TEST_F(RelationsTest, ComputedJoinedAndAColumnNamedColumn) {
  const std::string id = Create("Zeta", R"("column":7,"note":"quiet")");
  Create("Eta", R"("column":3)");
  auto page = Call("GET", Base() + "/get-all?sort=column");
  ASSERT_EQ(page.status, 200) << boost::json::serialize(page.body);
  EXPECT_EQ(Names(page), (std::vector<std::string>{"Eta", "Zeta"}));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=-column")), (std::vector<std::string>{"Zeta", "Eta"}));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=-created_at")).size(), 2u);  // users has a created_at too
  // The search also covers the integer column, and 7 is found in Zeta's number, not in a text.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?search=7")), (std::vector<std::string>{"Zeta"}));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all/dt")).size(), 2u);

  // Sorted by column ascending, Eta with 3 comes first and Zeta with 7 is at index 1.
  const auto& z = page.Data()[1].at("attributes").as_object();
  std::vector<std::string> keys;
  for (const auto& m : z) keys.emplace_back(m.key());
  // Stops the test before begin() + 4 below could point past the end of a shorter list.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 4)),
            (std::vector<std::string>{"title", "page_rows", "column", "note"}));
  EXPECT_EQ(z.at("note").as_string(), "QUIET");
  EXPECT_EQ(z.at("column").as_int64(), 7);
  EXPECT_EQ(z.at("author").as_string(), signed_in_.user.first_name + " " + signed_in_.user.last_name);

  // page_rows and author have no column in test_entries. Sending them does not refuse the update,
  // and column is changed as usual.
  auto updated = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("column":9,"page_rows":1,"author":"x")"));
  ASSERT_EQ(updated.status, 200) << boost::json::serialize(updated.body);
  EXPECT_EQ(updated.Attributes().at("column").as_int64(), 9);
  EXPECT_EQ(Column(id, "`column`"), 9);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_entries` WHERE `title` = 'Zeta' AND `note` = 'quiet'"), 1);
}

// The row of a record table (no entity) named by a reference: read by id
// alone, soft-deleted rows too, with "id" and the columns chosen only, in one
// statement for the page; left out for no reference or no row.
TEST_F(RelationsTest, EmbeddedRecordOfAnotherModulesTable) {
  // SetUp does not create these two tables, since no other test uses them.
  auto migrated = core::schema::AutoMigrate(
      ctx_, *pool_, core::db::MigrationList{LinkedBinColumns().Schema(), e::TableOf(LinkedCrateEntity())});
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  const kernel::Id live = kernel::Id::Parse("0190a5b2-0000-7000-8000-000000000001").value();
  const kernel::Id gone = kernel::Id::Parse("0190a5b2-0000-7000-8000-000000000002").value();
  const kernel::Id none = kernel::Id::Parse("0190a5b2-0000-7000-8000-000000000003").value();
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO `test_bins` (`id`, `label`, `secret`, `deleted_at`) VALUES "
                                "(?, 'Live', 's1', NULL), (?, 'Gone', 's2', NOW(3))",
                          {live, gone}));
  const e::Frame<LinkedCrate> frame(LinkedCrateEntity(), pool_);
  for (const auto& [name, bin] : std::vector<std::pair<std::string, kernel::Id>>{
           {"a", live}, {"b", live}, {"c", gone}, {"d", kernel::Id()}}) {
    // Two crates share the live bin, one names the deleted bin and d starts with an empty
    // reference.
    LinkedCrate c;
    c.name = name;
    c.bin_id = bin;
    ASSERT_TRUE(frame.Create(ctx_, c).has_value());
  }
  // A reference to no row (the table has no foreign key here).
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE `test_crates` SET `bin_id` = ? WHERE `name` = 'd'", {none}));

  (void)TakeStatements();
  auto page = frame.List(ctx_, {}, {}, 0, 0);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  std::vector<std::string> bins;
  for (const auto& sql : TakeStatements()) {
    if (sql.find("`test_bins`") != std::string::npos) bins.push_back(sql);
  }
  // The exact text matters: secret is not selected, and there is no condition on deleted_at, so
  // the deleted bin is found as well.
  EXPECT_EQ(bins, std::vector<std::string>{"SELECT `id`, `label` FROM `test_bins` WHERE `id` IN (?)"});

  std::string out = "[";
  frame.Render(out, *page);
  out += "]";
  const auto resources = boost::json::parse(out).as_array();
  ASSERT_EQ(resources.size(), 4u);
  // Keyed by name because the crates are listed without ORDER BY. An empty text stands for a crate
  // that shows no bin.
  std::map<std::string, std::string> shown;
  for (const auto& r : resources) {
    const auto& at = r.at("attributes").as_object();
    shown[std::string(at.at("name").as_string())] = at.contains("bin") ? boost::json::serialize(at.at("bin")) : "";
  }
  const std::string live_bin = R"({"id":")" + live.ToString() + R"(","label":"Live"})";
  EXPECT_EQ(shown["a"], live_bin);
  EXPECT_EQ(shown["b"], live_bin);
  EXPECT_EQ(shown["c"], R"({"id":")" + gone.ToString() + R"(","label":"Gone"})");
  EXPECT_EQ(shown["d"], "");
}

// Users shown by name: the names of a page in one lookup whatever its rows
// and fields, made when the page is read, each exactly the single lookup's
// text (names as stored, an unknown id as the lookup shows it), nothing for
// the empty id. A lookup that fails fails the page.
TEST_F(RelationsTest, UserNamesReadOncePerPage) {
  auto migrated = core::schema::AutoMigrate(ctx_, *pool_, core::db::MigrationList{e::TableOf(LinkedNoteEntity())});
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  testenv::WiredUserNames names(pool_);
  const e::Frame<LinkedNote> frame(LinkedNoteEntity(), pool_);
  const kernel::Id stranger = kernel::Id::Parse("0190a5b2-0000-7000-8000-0000000000aa").value();
  const kernel::Id reader = unprivileged_.user.id;
  // Spaces around the names show whether anything trims them: " Rea", a space and "Der  " must
  // come out as " Rea Der  ".
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET first_name = ' Rea', last_name = 'Der  ' WHERE id = ?", {reader}));
  // The frame is called without a request, so created_by is set by hand. Each note therefore shows
  // user_ as written_by, and only the owner varies.
  const auto add = [&](const std::string& text, const kernel::Id& owner) {
    LinkedNote n;
    n.text = text;
    n.created_by = user_;
    n.owner_id = owner;
    ASSERT_TRUE(frame.Create(ctx_, n).has_value());
  };
  // The statements the page's read and rendering run, and what each row shows.
  const auto shown = [&] {
    (void)TakeStatements();
    auto page = frame.List(ctx_, {}, {}, 0, 0);
    EXPECT_TRUE(page.has_value());
    std::string out = "[";
    if (page) frame.Render(out, *page);
    out += "]";
    // Counted after Render, so a name looked up while rendering would raise the number.
    const std::size_t lookups = TakeStatements().size();
    std::map<std::string, std::pair<std::string, std::string>> by_text;
    const boost::json::value parsed = boost::json::parse(out);
    for (const auto& r : parsed.as_array()) {
      const auto& at = r.at("attributes").as_object();
      const auto text = [&](const char* key) {
        // The marker keeps a missing attribute apart from one that is shown as an empty text.
        return at.contains(key) ? std::string(at.at(key).as_string()) : std::string("(absent)");
      };
      by_text[text("text")] = {text("written_by"), text("owner")};
    }
    return std::pair(lookups, by_text);
  };
  add("mine", user_);
  const auto [one, first] = shown();
  EXPECT_EQ(one, 2u) << "the page's read and its names' lookup";
  add("unknown", stranger);
  add("nobody", kernel::Id());
  add("again", user_);
  add("spaced", reader);
  // Five rows now name three different users in two fields, and one owner is empty. The number of
  // statements must stay at two.
  const auto [five, all] = shown();
  EXPECT_EQ(five, one);

  // The lookup of a single id is the reference for the page's names. A failed one becomes
  // "(failed)".
  const auto alone = [&](const kernel::Id& id) { return kernel::handlers::AuthorText(ctx_, id).value_or("(failed)"); };
  // Checked first and with ASSERT, so that the comparisons below rest on a real name and not on
  // two equal failures.
  ASSERT_EQ(alone(user_), Author());
  EXPECT_EQ(first.at("mine"), std::pair(alone(user_), alone(user_)));
  EXPECT_EQ(all.at("again"), std::pair(alone(user_), alone(user_)));
  EXPECT_EQ(all.at("unknown"), std::pair(alone(user_), alone(stranger)));
  EXPECT_EQ(all.at("nobody"), std::pair(alone(user_), std::string("(absent)")));
  EXPECT_EQ(all.at("spaced"), std::pair(alone(user_), std::string(" Rea Der  ")));
  EXPECT_EQ(alone(reader), " Rea Der  ");

  // Lets a statement pass if it does not read users or if it names test_notes. The page's own read
  // therefore succeeds, and only the lookup of the names fails.
  pool_->SetStatementFault([](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
    if (sql.find("`users`") == std::string_view::npos || sql.find("test_notes") != std::string_view::npos) {
      return std::nullopt;
    }
    return kernel::Error(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout exceeded"));
  });
  auto failed = frame.List(ctx_, {}, {}, 0, 0);
  // Removed before the check, so that no later statement of this fixture runs into the fault. The
  // error comes from List already, before anything is rendered.
  pool_->SetStatementFault(nullptr);
  EXPECT_FALSE(failed.has_value()) << "a page whose names could not be read";
}

}  // namespace
