/*
 * Connects the file manager's records to their table declarations, fills in new rows before
 * insertion and defines the status rules. Stored or supplied status text goes through a normaliser
 * first; the IsFileStatus and IsFileLifecycleStatus checks compare exactly and expect its result,
 * while CanTransitionFileStatus and IsReplaceablePicture normalise for themselves.
 */
#include "files/records.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/db/db.hpp"
#include "files/columns.hpp"
#include "kernel/http/message.hpp"
#include "kernel/text.hpp"

namespace files {

namespace db = core::db;

namespace {

// A default-constructed time stands for "not given", which is how occurred_at starts out in a new
// event.
bool IsUnset(const TimePoint& t) { return t == TimePoint{}; }

}  // namespace

// The tables are declared by the records' column tables (files/columns.cpp).
const db::Table& Folder::Schema() { return store::FolderColumns().Schema(); }
const db::Table& File::Schema() { return store::FileColumns().Schema(); }
const db::Table& Attachment::Schema() { return store::AttachmentColumns().Schema(); }
const db::Table& FileUploadIntent::Schema() { return store::UploadIntentColumns().Schema(); }
const db::Table& FileStatusRealtimeEvent::Schema() { return store::StatusEventColumns().Schema(); }

const db::Table& FileProcessingOutboxMessage::Schema() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const db::Table t = core::schema::OutboxTable(std::string(TableName()));
  return t;
}

void Attachment::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  // A blank value is left as it was, not emptied. The trimmed view points into the field itself,
  // so it is copied to a new string before the assignment.
  if (auto t = kernel::text::TrimSpace(ref_type); !t.empty()) ref_type = std::string(t);
  if (auto t = kernel::text::TrimSpace(ref_id); !t.empty()) ref_id = std::string(t);
  if (category) {
    auto t = kernel::text::TrimSpace(*category);
    if (t.empty()) {
      category.reset();
    } else {
      category = std::string(t);
    }
  }
}

void FileUploadIntent::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  // Only a blank status is replaced; other text is stored as given, without trimming.
  if (kernel::text::TrimSpace(status).empty()) status = "pending";
}

void FileStatusRealtimeEvent::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  if (IsUnset(occurred_at)) occurred_at = core::db::NowUTC();
}

// A new record type has to be added here by hand; giving it a Schema does not put it in the list.
std::vector<db::Table> Tables() {
  return {Folder::Schema(),
          File::Schema(),
          Attachment::Schema(),
          FileUploadIntent::Schema(),
          FileProcessingOutboxMessage::Schema(),
          FileStatusRealtimeEvent::Schema()};
}

std::string NormalizeFileStatus(std::string_view status) {
  // Running this twice changes nothing more, so callers may pass text that is already normalised.
  std::string s = kernel::text::ToLowerASCII(kernel::text::TrimSpace(status));
  if (s == "pending") return std::string(kFileStatusUploaded);
  if (s == "uploading") return std::string(kFileStatusProcessing);
  return s;
}

bool IsReplaceablePicture(std::string_view status) {
  const std::string s = NormalizeFileStatus(status);
  return s == kFileStatusReady || s == kFileStatusFailed;
}

bool IsFileStatus(std::string_view status) {
  // A new status constant must be added here too, or IsFileStatus refuses it. The older spelling
  // "pending" is false unless normalised first.
  static constexpr std::array kAll{kFileStatusUploaded, kFileStatusProcessing, kFileStatusValidated,
                                   kFileStatusReady,    kFileStatusFailed,     kFileStatusTrashed};
  return std::find(kAll.begin(), kAll.end(), status) != kAll.end();
}

bool CanTransitionFileStatus(std::string_view from, std::string_view to) {
  using Pair = std::pair<std::string_view, std::string_view>;
  // Each pair is one permitted step, and whatever is not listed is refused, including a status to
  // itself such as ready to ready.
  static constexpr std::array kAllowed{
      Pair{kFileStatusUploaded, kFileStatusProcessing},  Pair{kFileStatusUploaded, kFileStatusFailed},
      Pair{kFileStatusProcessing, kFileStatusValidated}, Pair{kFileStatusProcessing, kFileStatusFailed},
      Pair{kFileStatusValidated, kFileStatusReady},      Pair{kFileStatusValidated, kFileStatusFailed},
      Pair{kFileStatusReady, kFileStatusTrashed},
  };
  const std::string f = NormalizeFileStatus(from);
  const std::string t = NormalizeFileStatus(to);
  // The pair holds views of f and t, so both strings need to be named locals that outlive the
  // search.
  return std::find(kAllowed.begin(), kAllowed.end(), Pair{f, t}) != kAllowed.end();
}

std::string NormalizeFileLifecycleStatus(std::string_view status) {
  std::string s = kernel::text::ToLowerASCII(kernel::text::TrimSpace(status));
  // Blank reads as "temp", the same value a new File starts with.
  return s.empty() ? std::string(kFileLifecycleTemp) : s;
}

bool IsFileLifecycleStatus(std::string_view status) {
  return status == kFileLifecycleTemp || status == kFileLifecycleActive || status == kFileLifecycleOrphanPending ||
         status == kFileLifecycleDeleted;
}

// Kept apart from NormalizeFileStatus, which would turn an intent's "pending" into "uploaded".
std::string NormalizeFileUploadIntentStatus(std::string_view status) {
  return kernel::text::ToLowerASCII(kernel::text::TrimSpace(status));
}

}  // namespace files
