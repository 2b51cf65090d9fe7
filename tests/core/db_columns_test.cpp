// A record declared once as a column table: the table it derives is what the
// migrator creates, and a record written with its values reads back whole
// through its decoder (also from a join, and after leading columns).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/migrate.hpp"
#include "support/database_fixture.hpp"

namespace {

namespace db = core::db;

// Kept apart from the record to show that inherited members map as well. These are the four
// columns AuditFieldsOf appends, in this order.
struct Stamps {
  std::optional<db::TimePoint> created_at;
  kernel::Id created_by;
  std::optional<db::TimePoint> updated_at;
  kernel::Id updated_by;
};

// Mixes the kinds of member a column can map: identifier, text, optional, unsigned, flag and
// bytes, plus the inherited stamps.
struct Gadget : Stamps {
  kernel::Id id;
  std::string name;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  bool active = true;
  db::Blob secret;  // empty is stored as NULL
};

// Built on first use and shared by reference afterwards. The order of the list matters: names,
// values, select list and decoder all follow it, so one entry moved here moves in all of them
// together.
const db::ColumnTable<Gadget>& GadgetColumns() {
  static const db::ColumnTable<Gadget> t(
      "gadgets",
      db::Fields<Gadget>(
          {
              db::Field(db::Id("id").PrimaryKey(), &Gadget::id),
              db::Field(db::Text("name", 64).NotNull().Unique(), &Gadget::name),
              db::Field(db::Text("note", 255), &Gadget::note),
              db::Field(db::Uint("count", 32).NotNull().Default("0"), &Gadget::count),
              db::Field(db::Bool("active").NotNull().Default("true"), &Gadget::active),
              db::Field(db::Bytes("secret", 64), &Gadget::secret).EmptyAsNull(),
          },
          db::AuditFieldsOf<Gadget>()),
      {.checks = {{"chk_gadgets_count", "`count` < 1000"}}});
  return t;
}

// Needs no database, as it looks only at what is derived in memory.
TEST(ColumnTable, DerivesTheTableAndTheStatementPartsFromOneList) {
  const auto& t = GadgetColumns();
  const db::Table& schema = t.Schema();
  EXPECT_EQ(schema.name, "gadgets");
  std::vector<std::string> columns;
  for (const auto& c : schema.columns) columns.push_back(c.name);
  // The two lists agree because every column of this table has a member; the shifts table below
  // shows where they part.
  EXPECT_EQ(columns, t.Names());
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "name", "note", "count", "active", "secret", "created_at",
                                               "created_by", "updated_at", "updated_by"}));
  EXPECT_EQ(db::ResolveType(schema, *schema.FindColumn("count")), "int unsigned");
  ASSERT_EQ(schema.checks.size(), 1u);

  // A field of a base of the record serves the record.
  db::ColumnField<Gadget> by = db::Field(db::Id("created_by"), &Stamps::created_by);
  Gadget g;
  g.created_by = kernel::Id::Parse("01010101-0101-0101-0101-010101010101").value();
  // The field was declared from a pointer to a Stamps member, yet it reads from a Gadget. The id
  // was set first so that a value, and not NULL, is expected.
  EXPECT_FALSE(by.get(g).IsNull());
}

// A separate fixture, so that the in-memory test above does not have to set up a database.
class ColumnTableDbTest : public testenv::DatabaseTest {};

TEST_F(ColumnTableDbTest, ARecordWrittenWithItsValuesReadsBackWhole) {
  const auto& t = GadgetColumns();
  // The table is created from the derived schema, so the insert and the select below also test
  // that the schema fits the record.
  ASSERT_TRUE(db::MigrateTables(ctx_, *pool_, db::MigrationList{t.Schema()}).has_value());

  // One record fills everything but updated_by, the other just its id and name, so both values and
  // NULLs make the round trip.
  Gadget full;
  full.id = kernel::Id::Parse("01890a5d-ac96-774b-bcce-b302099a8057").value();
  full.name = "lamp";
  full.note = "by the door";
  full.count = 7;
  full.active = false;
  full.secret = {1, 2, 3};
  // The later comparison for equality needs the column to keep all the precision NowUTC gives.
  full.created_at = full.updated_at = db::NowUTC();
  full.created_by = full.id;
  Gadget bare;
  bare.id = kernel::Id::Parse("01890a5d-ac96-774b-bcce-b302099a8058").value();
  bare.name = "chair";
  // Insert must not add stamps of its own: the names already include those columns, and the bare
  // record is expected back without a created_at.
  ASSERT_TRUE(db::Insert(ctx_, *pool_, t.Table(), t.Names(), {t.Values(full), t.Values(bare)}, {.timestamps = false})
                  .has_value());

  EXPECT_EQ(Count("SELECT COUNT(*) FROM `gadgets` WHERE `secret` IS NULL"), 1);  // the empty one
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `gadgets` WHERE `note` IS NULL"), 1);

  // The 42 stands in for columns ahead of the record, and the alias g qualifies the select list as
  // a join would need. Descending by name puts lamp in row 0 and chair in row 1.
  auto rows = pool_->Query(ctx_, "SELECT 42, " + t.SelectList("g") + " FROM `gadgets` g ORDER BY g.`name` DESC");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  // Decoding starts at index 1 to step over the 42; from 0 each member would get its neighbour's
  // column.
  const Gadget a = t.Decode((*rows)[0], 1);
  EXPECT_EQ(a.id, full.id);
  EXPECT_EQ(a.name, "lamp");
  EXPECT_EQ(a.note, full.note);
  EXPECT_EQ(a.count, 7u);
  EXPECT_FALSE(a.active);
  EXPECT_EQ(a.secret, full.secret);
  EXPECT_EQ(a.created_at, full.created_at);
  EXPECT_EQ(a.created_by, full.id);
  EXPECT_TRUE(a.updated_by.Empty());
  const Gadget b = t.Decode((*rows)[1], 1);
  EXPECT_EQ(b.name, "chair");
  EXPECT_FALSE(b.note.has_value());
  // The empty blob was stored as NULL and must come back as an empty blob.
  EXPECT_TRUE(b.secret.empty());
  // The true was written from the member's initial value, so the column default plays no part
  // here.
  EXPECT_TRUE(b.active);
  EXPECT_FALSE(b.created_at.has_value());
}

// A time of day held in a member, and columns no member maps (computed by
// the server or by the reads): in the table, never selected or written.
struct Shift {
  kernel::Id id;
  std::optional<std::chrono::seconds> starts;
  std::optional<std::chrono::seconds> ends;
};

const db::ColumnTable<Shift>& ShiftColumns() {
  // The column open is 1 while ends is NULL and NULL otherwise, worked out by the server. Unmapped
  // columns are listed apart from the fields, which keeps them out of Names and Values: an insert
  // must not supply a generated column.
  static const db::ColumnTable<Shift> t(
      "shifts",
      db::Fields<Shift>({
          db::Field(db::Id("id").PrimaryKey(), &Shift::id),
          db::Field(db::Time("starts"), &Shift::starts),
          db::Field(db::Time("ends"), &Shift::ends),
      }),
      {.unmapped_columns = {db::Int("open", 8).Generated("IF(`ends` IS NULL, 1, NULL)"), db::Sql("note", "text")}});
  return t;
}

TEST_F(ColumnTableDbTest, ClockMembersAndUnmappedColumns) {
  const auto& t = ShiftColumns();
  EXPECT_EQ(t.Names(), (std::vector<std::string>{"id", "starts", "ends"}));
  EXPECT_EQ(t.SelectList(), "`id`, `starts`, `ends`");
  // The schema still has to know both columns, or the migration would not create them.
  ASSERT_NE(t.Schema().FindColumn("open"), nullptr);
  ASSERT_NE(t.Schema().FindColumn("note"), nullptr);
  ASSERT_TRUE(db::MigrateTables(ctx_, *pool_, db::MigrationList{t.Schema()}).has_value());

  // Adds up to 21600 + 300 + 9 = 21909 seconds, which the server should hold as 06:05:09. The
  // member ends is left out and so stays without a value.
  Shift s{.id = kernel::Id::Parse("01890a5d-ac96-774b-bcce-b302099a8059").value(),
          .starts = std::chrono::hours(6) + std::chrono::minutes(5) + std::chrono::seconds(9)};
  ASSERT_TRUE(db::Insert(ctx_, *pool_, t.Table(), t.Names(), {t.Values(s)}, {.timestamps = false}).has_value());
  // Checked in SQL, so a mistake made alike in writing and decoding cannot cancel itself out. With
  // ends NULL, open must be 1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `shifts` WHERE `starts` = '06:05:09' AND `ends` IS NULL AND `open` = 1"), 1);

  auto row = pool_->QueryOne(ctx_, "SELECT " + t.SelectList() + " FROM `shifts`");
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  const Shift back = t.Decode(*row);
  EXPECT_EQ(back.starts, s.starts);
  EXPECT_FALSE(back.ends.has_value());

  // Throws away the statements noted for the first migration, so the next take shows just what the
  // second one ran. An unchanged schema must give none, even with a generated column and a raw SQL
  // type.
  TakeDdl();
  ASSERT_TRUE(db::MigrateTables(ctx_, *pool_, db::MigrationList{t.Schema()}).has_value());
  EXPECT_TRUE(TakeDdl().empty());
}

}  // namespace
