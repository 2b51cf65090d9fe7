// The helicopter file store and service: the section reads the inspections
// build their checklists from, the next position, the sort allow-list and
// the search.
#include <algorithm>

#include "kernel/text.hpp"

#include "helicopter_file_fixture.hpp"

namespace fleettest {
namespace {

// These tests run the helicopter file service against a database and check what it returns, what
// it stores and, for one read, which SQL it sends. Each test makes its own helicopter, adds rows
// through the inherited Row helper and then calls the service through files_. The helpers here
// narrow the recorded statements to one table, reduce rows to their positions and backdate a row.
// Taking the statements also drains the record, so a test has to empty it after its setup before
// it can claim that a call sent nothing.
class HelicopterFileStoreTest : public HelicopterFileTest {
 protected:
  // The statements since the last call that touched helicopter files.
  std::vector<std::string> FileStatements() {
    std::vector<std::string> out;
    for (auto& s : TakeStatements()) {
      // Matching on the table name leaves out statements that only touch other tables.
      if (s.find("helicopter_files") != std::string::npos) out.push_back(std::move(s));
    }
    return out;
  }

  static std::vector<std::int64_t> Positions(const std::vector<HelicopterFile>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.position);
    return out;
  }

  // Writes straight to the table, so the row passed in keeps its old created_at. The id goes in as
  // a hex literal.
  void SetCreatedAt(const HelicopterFile& row, const std::string& when) {
    Run("UPDATE helicopter_files SET created_at = '" + when + "' WHERE id = 0x" + Hex(row.id));
  }
};

TEST_F(HelicopterFileStoreTest, SectionReadAsksNothingForANonIdOrABlankSectionAndTrimsTheSection) {
  auto h = MakeHelicopter("Christoph 1");
  auto fpwb = Row(h, "fpwb", 1);
  Row(h, "bfi", 1);
  // Drops the statements of the inserts above; otherwise the emptiness check in the loop would see
  // them.
  FileStatements();

  // An id is 16 bytes or none at all: 15 bytes give none.
  const std::string fifteen(15, '\x01');
  ASSERT_FALSE(Id::FromBytes(fifteen).has_value());
  // Each pair has one usable half, so either an empty id or a blank section alone must be enough
  // to skip the query.
  for (const auto& [id, section] : {std::pair{Id(), std::string("bfi")}, std::pair{h.id, std::string("  ")}}) {
    auto rows = files_->ListByHelicopterAndSection(ctx_, id, section);
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
    EXPECT_TRUE(FileStatements().empty());
  }

  auto rows = files_->ListByHelicopterAndSection(ctx_, h.id, " fpwb ");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, fpwb.id);
  // Relations come along: the helicopter, the attachment and its file.
  ASSERT_TRUE(rows->front().helicopter.has_value());
  EXPECT_EQ(rows->front().helicopter->designation, "Christoph 1");
  ASSERT_TRUE(rows->front().file_attachment.has_value());
  EXPECT_TRUE(rows->front().file_attachment->file.has_value());

  // The section compares case-sensitively here: "FPWB" finds nothing although an "fpwb" row
  // exists.
  for (const char* other : {"FPWB", "prepare"}) {
    auto none = files_->ListByHelicopterAndSection(ctx_, h.id, other);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty()) << other;
  }
}

TEST_F(HelicopterFileStoreTest, SectionReadOrdersByPositionThenCreationTime) {
  auto h = MakeHelicopter("Christoph 2");
  auto two = Row(h, "bfi", 2);
  auto later_one = Row(h, "bfi", 1);
  auto earlier_one = Row(h, "bfi", 1);
  // The times disagree with the positions on purpose. By time alone the order would be
  // earlier_one, two, later_one; position first puts two last, and time only settles the tie at
  // position 1.
  SetCreatedAt(two, "2026-01-01 10:00:00");
  SetCreatedAt(later_one, "2026-01-02 10:00:00");
  SetCreatedAt(earlier_one, "2026-01-01 09:00:00");

  auto rows = files_->ListByHelicopterAndSection(ctx_, h.id, "bfi");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(Positions(*rows), (std::vector<std::int64_t>{1, 1, 2}));
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, earlier_one.id);
  EXPECT_EQ((*rows)[1].id, later_one.id);
}

TEST_F(HelicopterFileStoreTest, CreateTakesTheNextPositionOfItsSectionUnlessOneIsGiven) {
  auto h = MakeHelicopter("Christoph 3");
  auto other = MakeHelicopter("Christoph 4");
  Row(h, "bfi", 1);
  Row(h, "bfi", 4);
  Row(other, "bfi", 9);  // another helicopter's positions do not count
  Row(h, "afi", 7);      // nor do another section's

  struct Case {
    std::string section;
    std::int64_t position;
    std::int64_t stored;
  };
  // The cases share the stored rows, so their order matters. "bfi" holds 1 and 4, so 0 becomes 5,
  // the highest plus one and not the count plus one. A given 4 is kept although it is taken. -3
  // counts as not given and starts the empty "fpwb" at 1, which makes the last case 2.
  for (const auto& c : {Case{"bfi", 0, 5}, Case{"bfi", 4, 4}, Case{"fpwb", -3, 1}, Case{"fpwb", 0, 2}}) {
    HelicopterFile row{.section = c.section, .position = c.position, .helicopter_id = h.id,
                       .file_attachment_id = Attachment(h)};
    auto done = files_->Create(ctx_, row);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    // The row was built without an id, so this lookup relies on Create having filled it in.
    auto read = files_->GetByID(ctx_, row.id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->position, c.stored) << c.section << " " << c.position;
  }
}

TEST_F(HelicopterFileStoreTest, ListSortsByTheAllowListOnly) {
  auto h = MakeHelicopter("Christoph 5");
  Row(h, "afi", 2);
  Row(h, "bfi", 3);
  Row(h, "fpwb", 1);

  auto sections = [&](std::string_view sort) {
    // A limit of 0 does not cut the page, so all three rows come back.
    auto page = files_->List(ctx_, "", sort, 0, 0);
    // An ASSERT would not compile here, because it returns without a value and the lambda returns
    // a vector.
    EXPECT_TRUE(page.has_value());
    std::vector<std::string> out;
    if (page) {
      for (const auto& r : page->rows) out.push_back(r.section + std::to_string(r.position));
    }
    return out;
  };
  EXPECT_EQ(sections("-position"), (std::vector<std::string>{"bfi3", "afi2", "fpwb1"}));
  EXPECT_EQ(sections(" position "), (std::vector<std::string>{"fpwb1", "afi2", "bfi3"}));
  EXPECT_EQ(sections("-section"), (std::vector<std::string>{"fpwb1", "bfi3", "afi2"}));
  // A sort that is not on the list is no error: it gives the same order as an empty one. Names are
  // case-sensitive, so "Position" falls back too, and the SQL text is just another unknown name.
  for (std::string_view sort : {"Position", "name", "", "position; DROP TABLE helicopter_files"}) {
    EXPECT_EQ(sections(sort), (std::vector<std::string>{"afi2", "bfi3", "fpwb1"})) << sort;
  }
}

TEST_F(HelicopterFileStoreTest, SearchMatchesSectionAndHexDigitsOfTheIds) {
  auto h = MakeHelicopter("Christoph 6");
  auto bfi = Row(h, "bfi", 1);
  auto afi = Row(h, "afi", 1);

  auto ids = [&](std::string_view filter, std::int64_t limit = 0) {
    auto page = files_->List(ctx_, filter, "", limit, 0);
    EXPECT_TRUE(page.has_value());
    std::vector<Id> out;
    if (page) {
      for (const auto& r : page->rows) out.push_back(r.id);
    }
    // -1 marks a failed read, since no real total can be negative.
    return std::pair{out, page ? page->total : -1};
  };
  // Unlike the section read, the search ignores case.
  EXPECT_EQ(ids("BFI").first, std::vector<Id>{bfi.id});
  EXPECT_EQ(ids(kernel::text::ToUpperASCII(Hex(afi.id))).first, std::vector<Id>{afi.id});
  EXPECT_EQ(ids(" " + Hex(afi.file_attachment_id) + " ").first, std::vector<Id>{afi.id});
  // The ToString form of an id finds nothing, while its Hex form matched above.
  EXPECT_TRUE(ids(afi.id.ToString()).first.empty());
  // The total is counted before the page is cut.
  auto [page, total] = ids(Hex(h.id), 1);
  // Both rows carry the helicopter's id, so a limit of 1 returns one row with a total of 2.
  EXPECT_EQ(page.size(), 1u);
  EXPECT_EQ(total, 2);
}

TEST_F(HelicopterFileStoreTest, ExistenceProbesAndDeleteOfAnUnknownRow) {
  auto h = MakeHelicopter("Christoph 7");
  auto row = Row(h, "bfi", 1);
  FileStatements();
  // Member pointers run the same check on both probes: an empty id answers false, not an error.
  for (auto probe : {&fleet::HelicopterFileService::HelicopterExists, &fleet::HelicopterFileService::AttachmentExists}) {
    auto none = ((*files_).*probe)(ctx_, Id());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
  }
  EXPECT_TRUE(*files_->HelicopterExists(ctx_, h.id));
  EXPECT_TRUE(*files_->AttachmentExists(ctx_, row.file_attachment_id));
  // A real id from another table must not pass as a helicopter.
  EXPECT_FALSE(*files_->HelicopterExists(ctx_, row.id));
  // Deleting an id that has no row succeeds, so callers cannot tell from the result whether a row
  // was there.
  EXPECT_TRUE(files_->Delete(ctx_, kernel::uuidv7::MustNew()).has_value());
  EXPECT_TRUE(files_->Delete(ctx_, row.id).has_value());
  auto gone = files_->GetByID(ctx_, row.id);
  // A missing row is a successful read holding an empty optional, hence the two separate checks.
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace fleettest
