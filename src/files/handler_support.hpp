#pragma once
// What the file manager's handlers share: reading request bodies, path ids,
// the bulk items and their answers, and the file resources. Internal to the
// files module.
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/body.hpp"
#include "files/storage/object_storage.hpp"
#include "files/records.hpp"
#include "kernel/error.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/http/exchange.hpp"

namespace files::handlers {

// ---- request reading ----

// The body as JSON; otherwise 400 "Invalid JSON" with the parser's text is
// written and none comes back.
std::optional<boost::json::value> ReadBody(kernel::http::Exchange& ex);

// The body's data as a non-empty list of objects: 400 "Invalid JSON", 422
// "data must be an array" or "data must contain at least one item" at
// "/data" are written otherwise.
std::optional<boost::json::array> DataArray(kernel::http::Exchange& ex);

// The shared member readers (core/entity/body.hpp): absent and null give
// none, another kind of value is a failure answered 400 "Invalid JSON" with
// its text ("<path>: expected a string").
using core::entity::body::Boolean;
using core::entity::body::Integer;
using core::entity::body::Member;
using core::entity::body::Object;
using core::entity::body::Present;
using core::entity::body::Text;

// The path parameter parsed as a UUID (trimmed when trim); otherwise 422
// "<name> is invalid UUID" at pointer is written and none comes back.
std::optional<Id> PathUUID(kernel::http::Exchange& ex, std::string_view name, std::string_view pointer,
                           bool trim = true);

// The acting user the session guard stored.
Id Actor(const kernel::http::Exchange& ex);

// The page a listing asks for: the number from page[number], else page; the
// size from page[size], else limit, else size. A number of 0 or less is 1, a
// size of 0 or less is 20, a size over 100 is 100.
struct PageRequest {
  std::int64_t number = 1;
  std::int64_t size = 20;
};
PageRequest RequestedPage(const kernel::http::Exchange& ex);

// ---- bulk answers ----

struct BulkError {
  int status = 0;
  std::string code;
  std::string error_code;
  std::string title;
  std::string detail;
};

struct BulkItem {
  int index = 0;
  bool success = false;
  std::string message;  // create answers only
  std::optional<boost::json::value> resource;
  std::optional<BulkError> error;
  // The item failed because a dependency (the database, the store, a queue)
  // did: not the item's answer but the whole request's (WriteBulk).
  bool dependency_failed = false;
};

// A failure worded by the handler: code and number inferred.
BulkItem SystemErrorItem(int index, int status, std::string_view title, std::string_view detail);
// A failure from a service error through the action mapping.
BulkItem ActionErrorItem(int index, std::string_view action, const kernel::Error& err,
                         const kernel::RequestValues* values);
BulkItem SuccessItem(int index, boost::json::value resource, std::string message = {});

enum class BulkKind {
  Create,        // 201 / 207 / 200 (a one-item request: its status when 400 or more); items carry a message
  UploadIntent,  // the same statuses, no message
  Always200,     // cancel and node bulks: always 200
};

// Makes every item consistent, counts meta and writes the bulk document.
kernel::Result<void> WriteBulk(kernel::http::Exchange& ex, std::vector<BulkItem> items, BulkKind kind);

// ---- resources ----

// RFC 3339 UTC with whole seconds.
std::string Time(const std::optional<TimePoint>& t);
std::string Time(TimePoint t);

// The users a file's resources name (created_by, updated_by, deleted_by),
// for kernel::handlers::UUIDStringsOrEmpty::LookUp.
std::vector<Id> FileAuthors(const File& file);
// "file_manager_file" with the file's attributes (no download address); the
// authors' names are taken from names, which must have looked up
// FileAuthors(file).
boost::json::value FileResource(const File& file, const kernel::handlers::UUIDStringsOrEmpty& names);
// The detail resource: download address, location (unless the file lies in
// the hidden root), processing and audit (names as for FileResource).
boost::json::value FileDetailResource(const kernel::Context& ctx, const File& file, bool in_root,
                                      DownloadURLStorage* storage, const kernel::handlers::UUIDStringsOrEmpty& names);

}  // namespace files::handlers
