/*
 * Turns a failed file manager request into one JSON:API error by two routes that meet in WriteOne.
 * A service error is compared with a fixed table of known values, and the matching row supplies
 * the title and the catalogue entry with status, code and number. An error worded by a handler
 * keeps its status and text, and keywords in them pick the code. A service error without a row, or
 * a handler's status without a case, gets the general action-failed code. The table is built on
 * the first mapping and only read after that.
 */
#include "files/error_mapping.hpp"

#include <array>

#include "files/errors.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace files {

namespace {

namespace catalogue = kernel::apperrors;

// Several rows share one catalogue entry, so the title is kept per row while the status is read
// from the entry.
struct Row {
  // The accessor is stored, not the error, so building the table constructs no error; the mapping
  // calls it when it compares.
  const kernel::Error& (*value)();
  const catalogue::Def* def;
  std::string_view title;
};

// The length must equal the number of rows. With too few rows the rest are zero-filled and
// mapFileManagerActionError would call a null accessor; too many do not compile. The 32 rows match
// the 32 entries of OSKREN_FILES_ERRORS, so a new error needs a row here and a larger length, or
// it is answered with 400 as an unknown error.
const std::array<Row, 32>& ActionRows() {
  static const std::array<Row, 32> rows{{
      {ErrStorageUnavailable, &catalogue::ErrFileManagerStorageUnavailable, "Storage unavailable"},
      {ErrFileProcessingQueueDisabled, &catalogue::ErrFileManagerQueueUnavailable, "Queue unavailable"},
      {ErrUploadIntentRepositoryDisabled, &catalogue::ErrFileManagerUploadIntentUnavailable,
       "Upload intent unavailable"},
      {ErrFolderNotFound, &catalogue::ErrFileManagerFolderNotFound, "Not found"},
      {ErrFileNotFound, &catalogue::ErrFileManagerFileNotFound, "Not found"},
      {ErrAttachmentNotFound, &catalogue::ErrFileManagerAttachmentNotFound, "Attachment not found"},
      {ErrUploadIntentNotFound, &catalogue::ErrFileManagerUploadIntentNotFound, "Upload intent not found"},
      {ErrFileStatusConflict, &catalogue::ErrFileManagerStatusConflict, "Conflict"},
      {ErrUploadIntentExpired, &catalogue::ErrFileManagerUploadIntentConflict, "Upload intent conflict"},
      {ErrUploadIntentAlreadyComplete, &catalogue::ErrFileManagerUploadIntentConflict, "Upload intent conflict"},
      {ErrUploadIntentStatusConflict, &catalogue::ErrFileManagerUploadIntentConflict, "Upload intent conflict"},
      {ErrDuplicateName, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrInvalidMove, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrFolderNotEmpty, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrFolderNotInTrash, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrFileNotInTrash, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrAttachmentAlreadyExists, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrAttachmentRefRequired, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrFileNotReadyForAttachment, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrFileAlreadyFinalized, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrFileNotEligibleForFinalize, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrInvalidFileStatusTransition, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrFileTooLarge, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrFileMimeTypeNotAllowed, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrFileExtensionNotAllowed, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrEmptyFileNotAllowed, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrFileNameTooLong, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrUploadObjectNotFound, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrUploadObjectMismatch, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrInvalidName, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrReservedName, &catalogue::ErrFileManagerValidationFailed, "Validation error"},
      {ErrAttachmentRepositoryDisabled, &catalogue::ErrFileManagerAttachmentServiceUnavailable,
       "Attachment service unavailable"},
  }};
  return rows;
}

FileManagerCode CodeOf(const catalogue::Def& def) {
  return {std::string(def.code), std::string(def.error_code.view())};
}

// Case-sensitive, so the text must be lowered first, as inferFileManagerCode does.
bool Has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The order of the tests decides when a text holds more than one keyword: a 404 with detail
// "attachment folder not found" gives the folder entry, as folder is tested before attachment. 404
// looks only at the detail, 400 and 503 only at the title, 409 at both.
const catalogue::Def& Inferred(int status, const std::string& title, const std::string& detail) {
  switch (status) {
    case 400:
      return Has(title, "invalid json") ? catalogue::ErrInvalidRequest : catalogue::ErrFileManagerActionFailed;
    case 401:
      return catalogue::ErrUserUnauthorized;
    case 404:
      if (Has(detail, "folder")) return catalogue::ErrFileManagerFolderNotFound;
      if (Has(detail, "attachment")) return catalogue::ErrFileManagerAttachmentNotFound;
      if (Has(detail, "upload intent")) return catalogue::ErrFileManagerUploadIntentNotFound;
      return catalogue::ErrFileManagerFileNotFound;
    case 409:
      // The || binds tighter than the ?:, so a match in either text picks the upload intent entry.
      return Has(title, "upload intent") || Has(detail, "upload intent") ? catalogue::ErrFileManagerUploadIntentConflict
                                                                          : catalogue::ErrFileManagerStatusConflict;
    case 422:
      return catalogue::ErrFileManagerValidationFailed;
    case 503:
      if (Has(title, "storage")) return catalogue::ErrFileManagerStorageUnavailable;
      if (Has(title, "queue")) return catalogue::ErrFileManagerQueueUnavailable;
      if (Has(title, "upload intent")) return catalogue::ErrFileManagerUploadIntentUnavailable;
      if (Has(title, "attachment")) return catalogue::ErrFileManagerAttachmentServiceUnavailable;
      // The event stream's 503 titled "Service unavailable" ends here, since its detail is not
      // looked at.
      return catalogue::ErrFileManagerActionFailed;
    default:
      return catalogue::ErrFileManagerActionFailed;
  }
}

// The status goes into the error object as text and into the HTTP answer as a number, both from
// one argument, so the two cannot differ.
kernel::Result<void> WriteOne(kernel::http::Exchange& ex, int status, kernel::jsonapi::ErrorObject object) {
  object.status = std::to_string(status);
  return kernel::response::WriteErrors(ex.Res(), status, {std::move(object)});
}

}  // namespace

FileManagerErrorAnswer mapFileManagerActionError(std::string_view action, const kernel::Error& err,
                                                 const kernel::RequestValues* values) {
  for (const auto& row : ActionRows()) {
    // The first matching row wins, so row order matters if an error wraps more than one of these
    // values.
    if (!err.Is(row.value())) continue;
    auto code = CodeOf(*row.def);
    // A dependency's failure behind the file manager's own error keeps its
    // text for the log.
    std::string detail = kernel::dependency::HoldsDependencyFailure(err)
                             ? kernel::apperrors::HiddenErrorText(err, row.def->status, row.def->message, values)
                             : err.Message();
    return {row.def->status, std::string(row.title), std::move(detail), std::move(code.code),
            std::move(code.error_code)};
  }
  auto code = CodeOf(catalogue::ErrFileManagerActionFailed);
  return {400, std::string(action), kernel::apperrors::ClientErrorText(err, 400, "file manager action failed", values),
          std::move(code.code), std::move(code.error_code)};
}

FileManagerCode inferFileManagerCode(int status, std::string_view title, std::string_view detail) {
  // ASCII lowering is enough because the keywords are ASCII. For example, 503 with " Storage
  // unavailable " becomes "storage unavailable" and gives the storage entry.
  const std::string t = kernel::text::ToLowerASCII(kernel::text::TrimSpace(title));
  const std::string d = kernel::text::ToLowerASCII(kernel::text::TrimSpace(detail));
  return CodeOf(Inferred(status, t, d));
}

kernel::Result<void> writeFileManagerActionError(kernel::http::Exchange& ex, std::string_view action,
                                                 const kernel::Error& err) {
  auto answer = mapFileManagerActionError(action, err, ex.ValuesPtr().get());
  kernel::jsonapi::ErrorObject object;
  object.code = std::move(answer.code);
  object.error_code = std::move(answer.error_code);
  object.title = std::move(answer.title);
  object.detail = std::move(answer.detail);
  return WriteOne(ex, answer.status, std::move(object));
}

// Title and detail go to the client unchanged and also decide the code, so rewording a message can
// change it: a 409 that no longer says "upload intent" falls back to the status conflict entry.
kernel::Result<void> writeFileManagerError(kernel::http::Exchange& ex, int status, std::string_view title,
                                           std::string_view detail, std::string_view pointer) {
  auto code = inferFileManagerCode(status, title, detail);
  kernel::jsonapi::ErrorObject object;
  object.code = std::move(code.code);
  object.error_code = std::move(code.error_code);
  object.title = std::string(title);
  object.detail = std::string(detail);
  // Without a pointer the source stays unset rather than holding an empty one.
  if (!pointer.empty()) object.source = kernel::jsonapi::ErrorSource{std::string(pointer)};
  return WriteOne(ex, status, std::move(object));
}

}  // namespace files
