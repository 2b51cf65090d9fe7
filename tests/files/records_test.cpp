// The file manager records' before-create rules, and their columns.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/schema/tables.hpp"
#include "files/columns.hpp"
#include "files/records.hpp"
#include "support/table_compare.hpp"

namespace {

// The tables as they were declared before the records' column tables
// declared them, kept as the reference the derived tables must equal.
namespace reference {

namespace db = core::db;

// Names compare exactly: "résumé.pdf" is not "resume.pdf", nor "x" "x ".
db::Column NormalizedName(std::int64_t size) {
  // The size is a parameter because folders allow 128 characters and files 255, the same limits as
  // their name columns.
  return db::Text("name_normalized", size).NotNull().Collate("utf8mb4_nopad_bin");
}

// The inner quotes belong to the SQL: a text default is passed as a quoted literal, whereas
// numbers and booleans such as "0" and "false" go in bare.
db::Column NameSlot() { return db::Sql("name_slot", "char(36)").NotNull().Default("'live'"); }

// A folder reference: follows a changed id, refuses the folder's delete.
db::ForeignKey FolderKey(std::string name, std::string column) {
  // Serves both a folder's parent and a file's folder. With Restrict, a folder row cannot be
  // deleted while a child folder or file row still points at it, so the contents must go first.
  return {.name = std::move(name),
          .columns = {std::move(column)},
          .ref_table = "file_folders",
          .ref_columns = {"id"},
          .on_update = db::FkAction::Cascade,
          .on_delete = db::FkAction::Restrict};
}

// The table refers to itself through parent_id, which may be null for a folder without a parent.
// The name's 128 characters match the limit that normalizeFolderName enforces.
const db::Table& Folder() {
  // Built once on the first call and handed out by reference afterwards. Columns joins the lists
  // in the order given, so the deletion columns come after the audit columns; that order is part
  // of the declaration.
  static const db::Table t{
      .name = "file_folders",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("parent_id"),
              db::Text("name", 128).NotNull(),
              NormalizedName(128),
              db::Uint("depth", 16).NotNull().Default("0"),
              db::Text("path_cache", 2048),
              NameSlot(),
          },
          db::AuditColumns(),
          std::vector<db::Column>{
              db::Timestamp("deleted_at"),
              db::Id("deleted_by"),
              db::Timestamp("purge_at"),
          }),
      .indexes = {{"idx_file_folders_parent_active", {"parent_id", "deleted_at"}, false},
                  {"uq_file_folders_parent_name_slot", {"parent_id", "name_normalized", "name_slot"}, false},
                  {"idx_file_folders_deleted_at", {"deleted_at"}, false},
                  {"idx_file_folders_purge_at", {"purge_at"}, false}},
      .foreign_keys = {FolderKey("fk_file_folders_parent", "parent_id")},
  };
  return t;
}

// A row carries two separate states: status starts at 'uploaded' and follows processing, while
// lifecycle_status starts at 'temp'. The thumbnail columns mirror those of the main object but may
// be null, since a file can exist without a thumbnail.
const db::Table& File() {
  // Both object keys are indexed as unique, so two rows cannot claim the same stored object. Null
  // thumbnail keys do not clash, because a unique index accepts many nulls. The checksum is fixed
  // at 64 characters, the length of a SHA-256 in hex.
  static const db::Table t{
      .name = "file_files",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("folder_id").NotNull(),
              db::Text("name", 255).NotNull(),
              NormalizedName(255),
              db::Text("extension", 32),
              db::Uint("size_bytes").NotNull().Default("0"),
              db::Text("mime_type", 255).NotNull(),
              db::Text("bucket", 128).NotNull(),
              db::Text("object_key", 512).NotNull(),
              db::Text("object_version", 128),
              db::Text("etag", 128),
              db::Text("thumbnail_mime_type", 255),
              db::Uint("thumbnail_size_bytes"),
              db::Text("thumbnail_bucket", 128),
              db::Text("thumbnail_object_key", 512),
              db::Text("thumbnail_object_version", 128),
              db::Text("thumbnail_etag", 128),
              db::Sql("checksum_sha256", "char(64)"),
              db::Text("status", 32).NotNull().Default("'uploaded'"),
              db::Timestamp("processing_started_at"),
              db::Timestamp("processed_at"),
              db::Timestamp("validated_at"),
              db::Timestamp("failed_at"),
              db::Sql("failure_reason", "text"),
              db::Sql("upload_error", "text"),
              NameSlot(),
          },
          db::AuditColumns(),
          std::vector<db::Column>{
              db::Timestamp("deleted_at"),
              db::Id("deleted_by"),
              db::Timestamp("trashed_at"),
              db::Timestamp("purge_at"),
              db::Text("lifecycle_status", 32).NotNull().Default("'temp'"),
              db::Timestamp("attached_at"),
              db::Timestamp("orphaned_at"),
              db::Timestamp("lifecycle_deleted_at"),
          }),
      .indexes = {{"idx_file_files_folder_active", {"folder_id", "deleted_at"}, false},
                  {"idx_file_files_folder_live_name", {"folder_id", "deleted_at", "name_slot", "name"}, false},
                  {"idx_file_files_deleted_at", {"deleted_at"}, false},
                  {"uq_file_files_folder_name_slot", {"folder_id", "name_normalized", "name_slot"}, false},
                  {"uq_file_files_object_key", {"object_key"}, true},
                  {"uq_file_files_thumbnail_object_key", {"thumbnail_object_key"}, true},
                  {"idx_file_files_status_updated", {"status", "updated_at"}, false},
                  {"idx_file_files_purge_at", {"purge_at"}, false},
                  {"idx_file_files_lifecycle_status_orphaned", {"lifecycle_status", "orphaned_at"}, false}},
      .foreign_keys = {FolderKey("fk_file_files_folder", "folder_id")},
  };
  return t;
}

// ref_type and ref_id name the owning record as text and have no foreign key, so the database does
// not check that the owner exists. The file side is a real key with Cascade: deleting a file row
// removes its attachments, where a folder's delete would be refused.
const db::Table& Attachment() {
  // The unique index spans type, reference and file. File F can be attached to ("base_photo",
  // "42") once, but also to ("base_photo", "43"). Category is not part of it, so a second category
  // does not allow a second row for the same pair.
  static const db::Table t{
      .name = "attachments",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("file_id").NotNull(),
              db::Text("ref_type", 64).NotNull(),
              db::Text("ref_id", 191).NotNull(),
              db::Text("category", 64),
              db::Int("sort_order", 32).NotNull().Default("0"),
              db::Bool("is_primary").NotNull().Default("false"),
              db::Id("attached_by"),
          },
          db::Timestamps()),
      .indexes = {{"idx_attachments_file_id", {"file_id"}, false},
                  {"idx_attachments_ref_sort", {"ref_type", "ref_id", "sort_order", "created_at"}, false},
                  {"idx_attachments_ref_category", {"ref_type", "ref_id", "category"}, false},
                  {"uq_attachments_ref_file", {"ref_type", "ref_id", "file_id"}, true}},
      .foreign_keys = {{.name = "fk_attachments_file",
                        .columns = {"file_id"},
                        .ref_table = "file_files",
                        .ref_columns = {"id"},
                        .on_update = db::FkAction::Cascade,
                        .on_delete = db::FkAction::Cascade}},
  };
  return t;
}

// The unique key and the indexes are declared on the columns themselves, not in an index list. The
// normalized name sets no collation of its own, unlike those of folders and files, and is not
// indexed here.
const db::Table& FileUploadIntent() {
  static const db::Table t{
      .name = "file_upload_intents",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Text("name", 255).NotNull(),
              db::Text("name_normalized", 255).NotNull(),
              db::Text("extension", 32),
              db::Uint("size_bytes").NotNull().Default("0"),
              db::Text("mime_type", 255).NotNull(),
              db::Text("bucket", 128).NotNull(),
              db::Text("object_key", 512).NotNull().Unique("uq_file_upload_intents_object_key"),
              db::Text("status", 32).NotNull().Default("'pending'").Index(),
              db::Timestamp("expires_at").NotNull().Index(),
              db::Timestamp("completed_at"),
          },
          db::AuditColumns()),
  };
  return t;
}

// file_id and user_id are indexed but have no foreign keys, so an event neither blocks the delete
// of its file or user nor disappears with it. It keeps its own copy of the name and failure
// reason. The status has no default, so an insert must supply it.
const db::Table& FileStatusRealtimeEvent() {
  static const db::Table t{
      .name = "file_status_realtime_events",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("file_id").NotNull().Index(),
              db::Id("user_id").NotNull().Index(),
              db::Text("status", 32).NotNull().Index(),
              db::Text("name", 255).NotNull(),
              db::Sql("failure_reason", "text"),
              db::Timestamp("occurred_at").NotNull().Index(),
              db::Timestamp("delivered_at").Index(),
          },
          db::Timestamps()),
  };
  return t;
}

}  // namespace reference

// The reference is what attachments are indexed and looked up by, so " 42" and "42" must not be
// stored as two different owners. Tabs are trimmed like spaces. A blank category becomes null,
// which leaves one way to say "no category".
TEST(FileRecords, AttachmentTrimsItsReferenceAndDropsABlankCategory) {
  files::Attachment a;
  a.ref_type = "  base_photo ";
  a.ref_id = " 42\t";
  a.category = "   ";
  a.BeforeCreate();
  // The record was built without an id, so BeforeCreate has to supply one.
  EXPECT_FALSE(a.id.Empty());
  EXPECT_EQ(a.ref_type, "base_photo");
  EXPECT_EQ(a.ref_id, "42");
  EXPECT_FALSE(a.category.has_value());

  // The second record takes the other branch of each rule: a blank reference type is not replaced,
  // and a category with text is trimmed and kept.
  files::Attachment b;
  b.ref_type = "   ";
  b.category = " cover ";
  b.BeforeCreate();
  EXPECT_EQ(b.ref_type, "   ");  // trims to nothing: left as given
  EXPECT_EQ(b.category, "cover");
}

TEST(FileRecords, DefaultsFilledBeforeInsert) {
  files::FileUploadIntent intent;
  // Spaces alone count as unset, so the default replaces them just as it would an empty status.
  intent.status = "  ";
  intent.BeforeCreate();
  EXPECT_EQ(intent.status, "pending");

  files::FileProcessingOutboxMessage message;
  message.BeforeCreate();
  EXPECT_EQ(message.status, "pending");
  // A default-constructed time point is the clock's epoch and stands for "not set"; anything else
  // shows that a time was filled in.
  EXPECT_NE(message.available_at, core::schema::TimePoint{});

  files::FileStatusRealtimeEvent event;
  // A fixed, recognisable id shows that BeforeCreate fills in a missing id but does not overwrite
  // a given one. The time was left unset, so it is filled in the same call.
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
  // R is deduced from the column table, so the declaration compared is that of the very record the
  // columns map.
  const core::db::Table& declared = R::Schema();
  // All the tables go through this one helper; the trace puts the table's name into a failure
  // message.
  SCOPED_TRACE(declared.name);
  EXPECT_EQ(columns.Table(), declared.name);
  // Multisets keep repeats, so a column mapped twice but declared once is a mismatch that plain
  // sets would hide. Order is not compared here.
  std::multiset<std::string> declared_names, mapped_names;
  for (const auto& c : declared.columns) declared_names.insert(c.name);
  for (const auto& name : columns.Names()) mapped_names.insert(name);
  EXPECT_EQ(mapped_names, declared_names);
  // Catches a repeat present on both sides, which the comparison above lets through: a, a, b
  // counts 3 in the multiset and 2 in the set.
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
  // Vectors, not sets, so the outbox columns must match in order as well as in name.
  for (const auto& c : files::FileProcessingOutboxMessage::Schema().columns) outbox.push_back(c.name);
  // The table name passed here has no bearing on the result, as only the column names are read.
  for (const auto& c : core::schema::OutboxTable("any").columns) shared.push_back(c.name);
  EXPECT_EQ(outbox, shared);
  EXPECT_EQ(files::FileProcessingOutboxMessage::Schema().name, files::FileProcessingOutboxMessage::TableName());
}

// Each column table's derived table is the reference declaration, fact by
// fact, and the server creates it alike.
std::vector<core::db::Table> ReferenceTables() {
  // The order must match DerivedTables, since the two lists are compared by position. Folders
  // stand before files and files before attachments, so a table comes after the other table its
  // foreign key names.
  return {reference::Folder(), reference::File(), reference::Attachment(), reference::FileUploadIntent(),
          reference::FileStatusRealtimeEvent()};
}

// Same order as ReferenceTables; a table added to one list needs its counterpart at the same place
// in the other.
std::vector<core::db::Table> DerivedTables() {
  return {files::store::FolderColumns().Schema(), files::store::FileColumns().Schema(),
          files::store::AttachmentColumns().Schema(), files::store::UploadIntentColumns().Schema(),
          files::store::StatusEventColumns().Schema()};
}

TEST(FileRecords, DerivedTablesEqualTheReferenceDeclarations) {
  const auto want = ReferenceTables();
  const auto got = DerivedTables();
  // Stops the test on a length mismatch, because the loop indexes got by the length of want and
  // would otherwise read past its end.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) testenv::ExpectSameTable(got[i], want[i]);
  // Compares addresses, not contents: the record's Schema must hand out the column table's own
  // object, so there is no second declaration that could drift from it.
  EXPECT_EQ(&files::Folder::Schema(), &files::store::FolderColumns().Schema());
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class FileRecordsMigrationTest : public testenv::DerivedTablesTest {};

TEST_F(FileRecordsMigrationTest, DerivedTablesAreCreatedByteForByteAsTheReferenceAndAgainWithoutDdl) {
  // The reference list goes first here, whereas ExpectSameTable above takes the derived table
  // first.
  ExpectCreatedLikeReference(ReferenceTables(), DerivedTables());
}

}  // namespace
