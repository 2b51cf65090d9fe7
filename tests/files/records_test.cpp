// The file manager records' before-create rules.
#include <gtest/gtest.h>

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

TEST(FileRecords, TablesKeepTheirColumnCounts) {
  EXPECT_EQ(files::File::Schema().columns.size(), 38u);
  EXPECT_EQ(files::Folder::Schema().columns.size(), 14u);
  EXPECT_EQ(files::Attachment::Schema().columns.size(), 10u);
  EXPECT_EQ(files::FileUploadIntent::Schema().columns.size(), 15u);
  EXPECT_EQ(files::FileProcessingOutboxMessage::Schema().columns.size(), 19u);
  EXPECT_EQ(files::FileStatusRealtimeEvent::Schema().columns.size(), 10u);
}

}  // namespace
