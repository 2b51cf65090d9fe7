#pragma once
// How every file manager endpoint answers its failures: one JSON:API error
// with a FILE_MANAGER_* code and its catalogue number (module 21).
//
//   if (!moved) return files::writeFileManagerActionError(ex, "Update failed", moved.error());
//   return files::writeFileManagerError(ex, 422, "Validation error", "uuid is invalid UUID", "/path/uuid");
//
// The action mapping turns a service error into its answer by the file
// manager's error values (a wrapped value matches too); anything else is 400
// with the caller's action text as title. The inference picks code and
// number for an error a handler words itself. A database failure's text is
// never sent: its answer keeps status and title, the detail becomes "file
// manager action failed", and the text is logged with the request id.
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"

namespace files {

struct FileManagerErrorAnswer {
  int status = 0;
  std::string title;
  std::string detail;
  std::string code;
  std::string error_code;
};

struct FileManagerCode {
  std::string code;
  std::string error_code;
};

// The answer for a service error; detail is the error's whole text (a
// database failure's text replaced as above, logged with values' request id).
FileManagerErrorAnswer mapFileManagerActionError(std::string_view action, const kernel::Error& err,
                                                 const kernel::RequestValues* values = nullptr);

// Code and number from status, title and detail (trimmed, lower-cased).
FileManagerCode inferFileManagerCode(int status, std::string_view title, std::string_view detail);

// Each writes exactly one error object and gives the write's outcome; the
// caller returns it and does nothing more for the request.
kernel::Result<void> writeFileManagerActionError(kernel::http::Exchange& ex, std::string_view action,
                                                 const kernel::Error& err);
kernel::Result<void> writeFileManagerError(kernel::http::Exchange& ex, int status, std::string_view title,
                                           std::string_view detail, std::string_view pointer = {});

}  // namespace files
