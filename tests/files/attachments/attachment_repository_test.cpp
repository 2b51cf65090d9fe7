// The attachment store on MariaDB: reference normalisation, the category
// filter, loaded files and deletes.
#include <gtest/gtest.h>

#include "kernel/database_error.hpp"
#include "files/store_fixture.hpp"

namespace {

namespace db = core::db;

// Runs the attachment store against real tables and checks both what it returns and what it leaves
// in the database. Each test starts with a folder, puts files in it, links them to records through
// Attach and reads the links back by id, by reference or as a list. The lists are compared by
// sort_order, which the tests set to a different number per link so that it identifies the row.
class AttachmentStoreTest : public filestest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    folder_ = MakeFolder("Docs");
  }
  // Returns the struct that was handed to Create, not a fresh read. Create writes the id and the
  // normalised reference back into it, and the tests rely on that.
  files::Attachment Attach(const files::File& file, std::string ref_type, std::string ref_id,
                           std::optional<std::string> category, int sort_order = 0) {
    files::Attachment a{.file_id = file.id,
                        .ref_type = std::move(ref_type),
                        .ref_id = std::move(ref_id),
                        .category = std::move(category),
                        .sort_order = sort_order};
    auto done = attachments_->Create(ctx_, a);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return a;
  }
  // Also checks that each listed row carries its file, so every list test covers file loading too.
  // The total is handed out only when asked for.
  std::vector<int> Orders(const files::AttachmentListFilter& filter, std::int64_t* total = nullptr) {
    auto page = attachments_->ListByReference(ctx_, filter);
    EXPECT_TRUE(page.has_value());
    std::vector<int> out;
    for (const auto& a : page->rows) {
      out.push_back(a.sort_order);
      EXPECT_TRUE(a.file.has_value());
    }
    if (total) *total = page->total;
    return out;
  }
  files::Folder folder_;
};

TEST_F(AttachmentStoreTest, ReferencesAreTrimmedAndTheirTypeLowerCased) {
  auto file = MakeFile(folder_, "a.png", "ready");
  // A category of blanks is stored as NULL, not as an empty string, which the count below confirms
  // in the table itself.
  auto stored = Attach(file, "  base_photo ", " 42 ", "   ");
  EXPECT_EQ(stored.ref_type, "base_photo");
  EXPECT_EQ(stored.ref_id, "42");
  EXPECT_FALSE(stored.category.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE category IS NULL"), 1);

  // The lookup arguments are normalised like the stored ones: " BASE_Photo " and "42 " find the
  // row kept as base_photo and 42. This read leaves the file unloaded, unlike GetByID and the
  // list.
  auto found = attachments_->GetByRefAndFile(ctx_, " BASE_Photo ", "42 ", file.id);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->id, stored.id);
  EXPECT_FALSE((*found)->file.has_value());

  // Drops the statements recorded so far, so that the empty check below covers just these three
  // lookups: a blank reference or an unset file id is answered without a query.
  TakeStatements();
  EXPECT_FALSE(attachments_->GetByRefAndFile(ctx_, "base_photo", "  ", file.id)->has_value());
  EXPECT_FALSE(attachments_->GetByRefAndFile(ctx_, "base_photo", "42", {})->has_value());
  auto blank = attachments_->ListByReference(ctx_, {.ref_type = " ", .ref_id = "42"});
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->rows.empty());
  EXPECT_EQ(blank->total, 0);
  EXPECT_TRUE(TakeStatements().empty());

  // A second link of the same file to the same record is MySQL's refusal.
  files::Attachment twice{.file_id = file.id, .ref_type = "base_photo", .ref_id = "42"};
  // Both links have a NULL category, and a unique index does not treat NULLs as equal, so the
  // refusal rests on the reference and the file.
  auto dup = attachments_->Create(ctx_, twice);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(dup.error()), 1062u);
}

TEST_F(AttachmentStoreTest, ListFiltersByCategoryAndLoadsFilesLiveOrTrashed) {
  auto a = MakeFile(folder_, "a.png", "ready");
  auto b = MakeFile(folder_, "b.png", "ready");
  auto c = MakeFile(folder_, "c.png", "ready");
  Attach(a, "dul", "7", "cover", 1);
  Attach(b, "dul", "7", std::nullopt, 2);
  Attach(c, "dul", "7", " cover ", 3);
  // Same file, other record: 4 must not turn up in any list for record 7.
  Attach(a, "dul", "8", std::nullopt, 4);
  ASSERT_TRUE(files_->Delete(ctx_, c.id, {}, std::nullopt).has_value());

  const std::string sort = "sort_order ASC, created_at DESC";
  std::int64_t total = 0;
  // A limit of 0 means no paging, and the offset of 10 is then ignored, or the three rows would be
  // skipped.
  EXPECT_EQ(Orders({.ref_type = "DUL", .ref_id = "7", .sort = sort, .limit = 0, .offset = 10}, &total),
            (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(total, 3);
  // A blank category is a filter of its own, for links without one, while leaving the category out
  // lists them all.
  EXPECT_EQ(Orders({.ref_type = "dul", .ref_id = "7", .category = "  ", .sort = sort}), (std::vector<int>{2}));
  EXPECT_EQ(Orders({.ref_type = "dul", .ref_id = "7", .category = "cover ", .sort = sort}), (std::vector<int>{1, 3}));
  // Descending order is 3, 2, 1, so skipping one and taking one gives 2. The total still counts
  // all three matches.
  EXPECT_EQ(Orders({.ref_type = "dul", .ref_id = "7", .sort = "sort_order DESC", .limit = 1, .offset = 1}, &total),
            (std::vector<int>{2}));
  EXPECT_EQ(total, 3);

  auto page = attachments_->ListByReference(ctx_, {.ref_type = "dul", .ref_id = "7", .sort = sort});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->rows[2].file->id, c.id);
  EXPECT_EQ(page->rows[2].file->status, "trashed");
}

TEST_F(AttachmentStoreTest, GetLoadsTheFileAndDeleteAnswersNotFoundTheSecondTime) {
  auto file = MakeFile(folder_, "a.png", "ready");
  auto link = Attach(file, "user_profile", "u-1", "profile_picture");
  auto got = attachments_->GetByID(ctx_, link.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  ASSERT_TRUE((*got)->file.has_value());
  EXPECT_EQ((*got)->file->name, "a.png");
  EXPECT_EQ((*got)->category, "profile_picture");

  ASSERT_TRUE(attachments_->Delete(ctx_, link.id).has_value());
  // A repeated delete is an error, whereas reading the deleted id is a success with an empty
  // value.
  auto again = attachments_->Delete(ctx_, link.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(db::ErrNotFound()));
  EXPECT_FALSE(attachments_->GetByID(ctx_, link.id)->has_value());
}

}  // namespace
