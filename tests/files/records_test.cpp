// The file manager records' before-create rules, and their columns.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/schema/tables.hpp"
#include "files/columns.hpp"
#include "files/records.hpp"

namespace {

TEST(FileRecords, AttachmentTrimsItsReferenceAndDropsABlankCategory) {
  files::Attachment a;
  a.ref_type = "  base_photo ";
  a.ref_id = " 42\t";
  a.category = "   ";
  a.BeforeCreate();
  EXPECT_FALSE(a.id.Empty());
  EXPECT_EQ(a.ref_type, "base_photo");
  EXPECT_EQ(a.ref_id, "42");
  EXPECT_FALSE(a.category.has_value());

  files::Attachment b;
  b.ref_type = "   ";
  b.category = " cover ";
  b.BeforeCreate();
  EXPECT_EQ(b.ref_type, "   ");  // trims to nothing: left as given
  EXPECT_EQ(b.category, "cover");
}

TEST(FileRecords, DefaultsFilledBeforeInsert) {
  files::FileUploadIntent intent;
  intent.status = "  ";
  intent.BeforeCreate();
  EXPECT_EQ(intent.status, "pending");

  files::FileProcessingOutboxMessage message;
  message.BeforeCreate();
  EXPECT_EQ(message.status, "pending");
  EXPECT_NE(message.available_at, core::schema::TimePoint{});

  files::FileStatusRealtimeEvent event;
  const auto given = kernel::Id::Parse("01010101-0101-0101-0101-010101010101").value();
  event.id = given;
  event.BeforeCreate();
  EXPECT_EQ(event.id, given);
  EXPECT_NE(event.occurred_at, core::schema::TimePoint{});
}

// The stores read and write a record through its column table: a declared
// column the table lacks would never be written or read back, and a member
// mapped to a column the table does not declare fails every statement.
template <class R>
void ExpectColumnTableCoversTheDeclaration(const files::store::ColumnTable<R>& columns) {
  const core::db::Table& declared = R::Schema();
  SCOPED_TRACE(declared.name);
  EXPECT_EQ(columns.Table(), declared.name);
  std::multiset<std::string> declared_names, mapped_names;
  for (const auto& c : declared.columns) declared_names.insert(c.name);
  for (const auto& name : columns.Names()) mapped_names.insert(name);
  EXPECT_EQ(mapped_names, declared_names);
  EXPECT_EQ(std::set<std::string>(declared_names.begin(), declared_names.end()).size(), declared_names.size())
      << "a column declared twice";
}

TEST(FileRecords, EveryDeclaredColumnHasItsMemberAndEveryMemberItsColumn) {
  ExpectColumnTableCoversTheDeclaration(files::store::FileColumns());
  ExpectColumnTableCoversTheDeclaration(files::store::FolderColumns());
  ExpectColumnTableCoversTheDeclaration(files::store::AttachmentColumns());
  ExpectColumnTableCoversTheDeclaration(files::store::UploadIntentColumns());
  ExpectColumnTableCoversTheDeclaration(files::store::StatusEventColumns());

  // The processing outbox is the shared outbox table under its own name, so
  // the shared outbox operations (which name every column) serve it.
  std::vector<std::string> outbox, shared;
  for (const auto& c : files::FileProcessingOutboxMessage::Schema().columns) outbox.push_back(c.name);
  for (const auto& c : core::schema::OutboxTable("any").columns) shared.push_back(c.name);
  EXPECT_EQ(outbox, shared);
  EXPECT_EQ(files::FileProcessingOutboxMessage::Schema().name, files::FileProcessingOutboxMessage::TableName());
}

}  // namespace
