#pragma once
// The helicopter master files: one document of one helicopter in one
// checklist section, at a position. A helicopter's files of a section are the
// template of the file checklists that crews tick during inspections; the
// reserve aircraft, the inspections and the takeover read them through
// ListByHelicopterAndSection. The document lives in the file manager: a row
// points at an attachment (reference type "helicopter", category
// "helicopter_file"), the attachment at the stored file.
//
//   auto rows = service.ListByHelicopterAndSection(ctx, helicopter_id, "bfi");   // position, then creation
//   for (const auto& f : *rows) if (f.file_attachment && f.file_attachment->file) ... // loaded where present
//
// Sections are the stored codes "bfi" (before first flight), "fpwb" (flight
// preparation and W&B) and "afi" (after last flight), lower case and exact.
// Rows are deleted for good; nothing is unique, positions may repeat.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/save.hpp"
#include "core/db/columns.hpp"
#include "files/file_manager_service.hpp"
#include "files/records.hpp"
#include "fleet/helicopters/helicopter.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace fleet {

struct HelicopterFile {
  Id id;
  std::string section;
  std::int64_t position = 1;
  Id helicopter_id;
  Id file_attachment_id;
  std::optional<core::db::TimePoint> created_at;
  Id created_by;
  std::optional<core::db::TimePoint> updated_at;
  Id updated_by;

  // Loaded by the reads; never written. The helicopter's own columns only,
  // the attachment with its file (absent when the row or file is gone).
  std::optional<Helicopter> helicopter;
  std::optional<files::Attachment> file_attachment;
};

// The table "helicopter_files": its columns, indexes, the section check and
// the two foreign keys without actions.
const core::db::ColumnTable<HelicopterFile>& HelicopterFileColumns();

// The section codes.
inline constexpr std::string_view kSectionBeforeFirstFlight = "bfi";
inline constexpr std::string_view kSectionFlightPreparation = "fpwb";
inline constexpr std::string_view kSectionAfterLastFlight = "afi";

// Whether the text, trimmed, is one of the three codes exactly.
bool IsValidHelicopterFileSection(std::string_view section);

// The ORDER BY text of a list sort: "section", "position", "created_at" and
// "updated_at", each "-" for descending, trimmed and matched exactly;
// anything else the default "section ASC, position ASC, created_at ASC".
std::string normalizeHelicopterFileSort(std::string_view sort);

namespace helicopter_file {

// A failed bulk item: the HTTP status, title and detail.
struct BulkItemError {
  int status = 0;
  std::string title;
  std::string detail;
};

struct UploadIntentBulkInput {
  std::string type;
  std::string name;
  std::string content_type;
  std::int64_t size_bytes = 0;
};

struct UploadIntentBulkItemResult {
  int index = 0;
  bool success = false;
  std::optional<files::FileUploadIntentGrant> grant;  // on success
  std::optional<BulkItemError> error;                 // on failure
};

struct CreateBulkInput {
  std::string type;
  std::string section;
  std::optional<std::int64_t> position;
  std::string helicopter_id;
  std::string upload_intent_uuid;
  std::string file_name;
  std::optional<std::string> folder_uuid;  // given (even blank): FolderProvided
};

struct CreateBulkItemResult {
  int index = 0;
  bool success = false;
  std::optional<HelicopterFile> row;  // read back, else as written
  std::optional<BulkItemError> error;
};

struct Page {
  std::vector<HelicopterFile> rows;
  std::int64_t total = 0;  // every matching row, before paging
};

// The store (HelicopterFileRepository is the MySQL one). Ids that are not
// set count as "not 16 bytes": they give empty answers without a statement
// where said. WithRowLocked (core::db::RowLocking) locks a row for a
// partial update.
class Repository : public core::db::RowLocking {
 public:
  virtual ~Repository() = default;
  // Inserts the row as given (a new id when it has none; both times now).
  virtual kernel::Result<void> Create(const kernel::Context& ctx, HelicopterFile& row) = 0;
  // Writes every column of the row, the helicopter too; updated_at now.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, HelicopterFile& row) = 0;
  // The reference guard's refusal (checklist rows point at the row) comes
  // back unchanged; then the row is removed. An unknown id is no error.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) = 0;
  // With its helicopter, attachment and file; none without an error.
  virtual kernel::Result<std::optional<HelicopterFile>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // A non-blank filter matches the section or the hex digits of the three
  // ids (LIKE, lower case); sort is an ORDER BY text from code (empty: the
  // default); limit 0 or less reads every row. The total is counted first.
  virtual kernel::Result<Page> List(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                    std::int64_t limit, std::int64_t offset) = 0;
  // The helicopter's rows by section, position, creation time.
  virtual kernel::Result<std::vector<HelicopterFile>> ListByHelicopter(const kernel::Context& ctx,
                                                                       const Id& helicopter_id) = 0;
  // The rows of the helicopter and the trimmed section (compared exactly),
  // by position, then creation time, relations loaded. A blank section gives
  // none without a statement.
  virtual kernel::Result<std::vector<HelicopterFile>> ListByHelicopterAndSection(const kernel::Context& ctx,
                                                                                 const Id& helicopter_id,
                                                                                 std::string_view section) = 0;
  // The rows of the helicopters by helicopter, section, position, creation
  // time, relations loaded, in one read; none without a statement for no
  // ids.
  virtual kernel::Result<std::vector<HelicopterFile>> ListByHelicopters(const kernel::Context& ctx,
                                                                        const std::vector<Id>& helicopter_ids) = 0;
  // Any helicopter row, active or not.
  virtual kernel::Result<bool> HelicopterExists(const kernel::Context& ctx, const Id& helicopter_id) = 0;
  virtual kernel::Result<bool> AttachmentExists(const kernel::Context& ctx, const Id& attachment_id) = 0;
};

// What the rest of the system uses (HelicopterFileService): the store's
// operations, except that Create gives a position of 0 or less the next one
// of its helicopter and section, and List takes a sort key; and the two bulk
// operations of the upload road, which never fail as a whole (one result per
// input, in input order).
class Service : public Repository {
 public:
  virtual std::vector<UploadIntentBulkItemResult> RequestUploadIntentsBulk(
      const kernel::Context& ctx, const std::vector<UploadIntentBulkInput>& inputs, const Id& actor) = 0;
  virtual std::vector<CreateBulkItemResult> CreateFromUploadIntentsBulk(const kernel::Context& ctx,
                                                                        const std::vector<CreateBulkInput>& inputs,
                                                                        const Id& actor) = 0;
};

}  // namespace helicopter_file

}  // namespace fleet
