/*
 * Turns requests into checked values, and file records and item outcomes into JSON answers. The
 * readers (ReadBody, DataArray, PathUUID) write the error answer themselves before returning none,
 * so a caller that gets none must return without writing another one. Bulk handlers build one
 * BulkItem per outcome with SuccessItem, SystemErrorItem or ActionErrorItem and pass the list to
 * WriteBulk, which settles the status and writes the document. The resource builders leave empty
 * optional texts out, and need the authors' names looked up beforehand. No state is kept between
 * calls.
 */
#include "files/handler_support.hpp"

#include "files/storage/download_urls.hpp"
#include "files/error_mapping.hpp"
#include "kernel/dependency.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace files::handlers {

namespace json = boost::json;
using kernel::text::TrimSpace;

std::optional<json::value> ReadBody(kernel::http::Exchange& ex) {
  auto body = core::entity::body::ParseBody(ex.Req().body);
  if (!body) {
    (void)writeFileManagerError(ex, 400, "Invalid JSON", body.error().Message());
    return std::nullopt;
  }
  return std::move(*body);
}

std::optional<json::array> DataArray(kernel::http::Exchange& ex) {
  auto body = ReadBody(ex);
  if (!body) return std::nullopt;
  if (!body->is_object()) {
    (void)writeFileManagerError(ex, 400, "Invalid JSON", "request body must be a JSON object");
    return std::nullopt;
  }
  const json::value* data = body->as_object().if_contains("data");
  if (data == nullptr || !data->is_array()) {
    (void)writeFileManagerError(ex, 422, "Validation error", "data must be an array", "/data");
    return std::nullopt;
  }
  // The first element that is not an object ends the request: {"data":[{},5]} answers "data[1]:
  // expected an object". An empty list skips this loop and is refused below with 422 instead.
  for (std::size_t i = 0; i < data->as_array().size(); ++i) {
    if (!data->as_array()[i].is_object()) {
      (void)writeFileManagerError(ex, 400, "Invalid JSON", "data[" + std::to_string(i) + "]: expected an object");
      return std::nullopt;
    }
  }
  if (data->as_array().empty()) {
    (void)writeFileManagerError(ex, 422, "Validation error", "data must contain at least one item", "/data");
    return std::nullopt;
  }
  // data points into body, which dies on return, so the array is copied out.
  return data->as_array();
}

std::optional<Id> PathUUID(kernel::http::Exchange& ex, std::string_view name, std::string_view pointer, bool trim) {
  std::string_view raw = ex.Param(name);
  if (trim) raw = TrimSpace(raw);
  auto id = Id::Parse(raw);
  if (!id) {
    (void)writeFileManagerError(ex, 422, "Validation error", std::string(name) + " is invalid UUID", pointer);
    return std::nullopt;
  }
  return *id;
}

Id Actor(const kernel::http::Exchange& ex) { return kernel::handlers::ActorUserID(ex.Values()); }

// dependency_failed stays false, so WriteBulk reports this as the item's own failure even when
// status is 500 or more.
BulkItem SystemErrorItem(int index, int status, std::string_view title, std::string_view detail) {
  auto code = inferFileManagerCode(status, title, detail);
  return {.index = index,
          .error = BulkError{status, std::move(code.code), std::move(code.error_code), std::string(title),
                             std::string(detail)}};
}

namespace {

// The first of the parameters that holds a number above 0, else the last
// one's value (0 when absent or not a number).
std::int64_t FirstPositive(const kernel::http::Exchange& ex, std::initializer_list<std::string_view> names) {
  // Absent, non-numeric and non-positive values fall through to the next name:
  // page[size]=abc&limit=50 gives 50. With no positive value the last one read comes back,
  // possibly negative, so callers must still check the range.
  std::int64_t value = 0;
  for (auto name : names) {
    value = kernel::handlers::ParseIntDefault(ex.Query(name).value_or(""), 0);
    if (value > 0) return value;
  }
  return value;
}

}  // namespace

PageRequest RequestedPage(const kernel::http::Exchange& ex) {
  constexpr std::int64_t kDefaultSize = 20;
  constexpr std::int64_t kMaxSize = 100;
  PageRequest page{.number = FirstPositive(ex, {"page[number]", "page"}),
                   .size = FirstPositive(ex, {"page[size]", "limit", "size"})};
  // FirstPositive may return 0 or less, so the defaults are applied before the cap: page[size]=0
  // alone ends as 20, size=500 as 100.
  if (page.number <= 0) page.number = 1;
  if (page.size <= 0) page.size = kDefaultSize;
  if (page.size > kMaxSize) page.size = kMaxSize;
  return page;
}

// The dependency flag is read from err itself, not from the mapped status, because the mapping
// keeps only the answer's texts and numbers. WriteBulk relies on it to fail the whole request.
BulkItem ActionErrorItem(int index, std::string_view action, const kernel::Error& err,
                         const kernel::RequestValues* values) {
  auto mapped = mapFileManagerActionError(action, err, values);
  return {.index = index,
          .error = BulkError{mapped.status, std::move(mapped.code), std::move(mapped.error_code),
                             std::move(mapped.title), std::move(mapped.detail)},
          .dependency_failed = kernel::dependency::HoldsDependencyFailure(err)};
}

BulkItem SuccessItem(int index, json::value resource, std::string message) {
  return {.index = index, .success = true, .message = std::move(message), .resource = std::move(resource)};
}

namespace {

// Stands in for the error of an item whose parts contradict its success flag, so that WriteBulk
// can still answer it.
BulkError Internal(std::string detail) {
  return {500, "INTERNAL_SERVER_ERROR", "5000005", "Internal error", std::move(detail)};
}

// status, title and detail are written even when empty; the two codes appear only when set. The
// status is a number here, while the whole-request answer in WriteBulk carries it as text.
json::object ErrorValue(const BulkError& e) {
  json::object out;
  out["status"] = e.status;
  if (!e.code.empty()) out["code"] = e.code;
  if (!e.error_code.empty()) out["error_code"] = e.error_code;
  out["title"] = e.title;
  out["detail"] = e.detail;
  return out;
}

}  // namespace

kernel::Result<void> WriteBulk(kernel::http::Exchange& ex, std::vector<BulkItem> items, BulkKind kind) {
  // A dependency that failed fails the request: its failure answer, never a
  // bulk document that reads as a partial success or a refusal of the item.
  for (const auto& item : items) {
    // The first such item in list order decides the answer, and outcomes of the other items,
    // successes included, are not reported. An item flagged without an error has no status to
    // answer with, so it goes on to the loop below and gets the internal error there.
    if (item.success || !item.dependency_failed || !item.error) continue;
    const BulkError& e = *item.error;
    return kernel::response::WriteErrors(
        ex.Res(), e.status,
        {kernel::jsonapi::ErrorObject{std::to_string(e.status), e.code, e.error_code, e.title, e.detail, {}}});
  }
  int success = 0;
  json::array data;
  for (auto& item : items) {
    // After this step an item holds either a resource or an error, not both. A success without a
    // resource is turned into a failure before the counting, so meta and the status agree with
    // what the items say.
    if (item.success) {
      item.error.reset();
      if (!item.resource) {
        item.success = false;
        item.error = Internal("missing success resource");
      }
    } else {
      item.resource.reset();
      if (!item.error) item.error = Internal("missing item error");
    }
    // Tested again because the step above may have turned a success into a failure, whose message
    // must not be shown.
    if (!item.success) item.message.clear();
    if (item.success) ++success;
    json::object value;
    value["index"] = item.index;
    value["success"] = item.success;
    if (kind == BulkKind::Create && !item.message.empty()) value["message"] = item.message;
    if (item.resource) value["resource"] = *item.resource;
    if (item.error) value["error"] = ErrorValue(*item.error);
    data.push_back(std::move(value));
  }
  const int total = static_cast<int>(items.size());
  const int failed = total - success;
  int status = 200;
  // Of three items with two successes the answer is 207, with failed 1 and partial_success true.
  // When all of several items fail it stays 200 and the errors are found only in the items; a
  // single item failing with 422 answers 422. An empty list meets the first test (0 == 0) and
  // gives 201.
  if (kind != BulkKind::Always200) {
    if (success == total) {
      status = 201;
    } else if (success > 0) {
      status = 207;
    } else if (total == 1 && items[0].error && items[0].error->status >= 400) {
      status = items[0].error->status;
    }
  }
  json::object meta{{"total", total}, {"success", success}, {"failed", failed},
                    {"partial_success", success > 0 && failed > 0}};
  return kernel::jsonapi::WriteWithMeta(ex.Res(), status, data, meta);
}

std::string Time(const std::optional<TimePoint>& t) { return kernel::handlers::TimeStringOrEmpty(t); }
std::string Time(TimePoint t) { return kernel::handlers::TimeStringOrEmpty(std::optional<TimePoint>(t)); }

namespace {

// This and UploadError fall back on each other, so a text stored in only one of the two fields
// shows under both attributes: upload_error "timeout" with a blank failure_reason yields "timeout"
// twice.
std::string FailureReason(const File& f) {
  std::string reason(TrimSpace(f.failure_reason));
  return reason.empty() ? std::string(TrimSpace(f.upload_error)) : reason;
}

std::string UploadError(const File& f) {
  std::string error(TrimSpace(f.upload_error));
  return error.empty() ? std::string(TrimSpace(f.failure_reason)) : error;
}

// Time gives an empty text for an absent time, so unset times passed through here leave no key at
// all.
void PutIf(json::object& o, std::string_view key, const std::string& text) {
  if (!text.empty()) o[key] = text;
}

// Writes into the object it is given: FileResource gets these keys among its attributes,
// FileDetailResource under "audit". Both times are always written, an author only when names has a
// text for it.
void Audit(json::object& o, const File& f, const kernel::handlers::UUIDStringsOrEmpty& names) {
  o["created_at"] = Time(f.created_at);
  PutIf(o, "created_by", names.Of(f.created_by));
  o["updated_at"] = Time(f.updated_at);
  PutIf(o, "updated_by", names.Of(f.updated_by));
}

}  // namespace

// The ids go out as stored: an unset one is included, and a user who both created and updated the
// file is listed twice.
std::vector<Id> FileAuthors(const File& f) { return {f.created_by, f.updated_by, f.deleted_by}; }

json::value FileResource(const File& f, const kernel::handlers::UUIDStringsOrEmpty& names) {
  json::object a;
  PutIf(a, "file_uuid", f.id.ToString());
  a["folder_id"] = f.folder_id.ToString();
  a["name"] = f.name;
  PutIf(a, "name_normalized", f.name_normalized);
  PutIf(a, "extension", f.extension);
  a["size_bytes"] = f.size_bytes;
  a["mime_type"] = f.mime_type;
  a["status"] = f.status;
  PutIf(a, "failure_reason", FailureReason(f));
  PutIf(a, "upload_error", UploadError(f));
  PutIf(a, "processing_started_at", Time(f.processing_started_at));
  PutIf(a, "processed_at", Time(f.processed_at));
  PutIf(a, "validated_at", Time(f.validated_at));
  PutIf(a, "failed_at", Time(f.failed_at));
  Audit(a, f, names);
  // deleted_by is shown only together with a deletion time, even if the record holds the user
  // without one.
  if (f.deleted_at) {
    a["deleted_at"] = Time(f.deleted_at);
    PutIf(a, "deleted_by", names.Of(f.deleted_by));
  }
  PutIf(a, "trashed_at", Time(f.trashed_at));
  PutIf(a, "purge_at", Time(f.purge_at));
  return json::object{{"type", "file_manager_file"}, {"id", f.id.ToString()}, {"attributes", std::move(a)}};
}

json::value FileDetailResource(const kernel::Context& ctx, const File& f, bool in_root, DownloadURLStorage* storage,
                               const kernel::handlers::UUIDStringsOrEmpty& names) {
  json::object a;
  a["name"] = f.name;
  PutIf(a, "name_normalized", f.name_normalized);
  PutIf(a, "extension", f.extension);
  a["size_bytes"] = f.size_bytes;
  a["mime_type"] = f.mime_type;
  a["status"] = f.status;
  // An empty original_url leaves download_url out, so clients must not count on the key.
  PutIf(a, "download_url", ResolveFileManagerDownloadURLs(ctx, storage, &f).original_url);
  if (!in_root && !f.folder_id.Empty()) a["location"] = json::object{{"folder_id", f.folder_id.ToString()}};
  json::object processing;
  PutIf(processing, "processing_started_at", Time(f.processing_started_at));
  PutIf(processing, "processed_at", Time(f.processed_at));
  PutIf(processing, "validated_at", Time(f.validated_at));
  PutIf(processing, "failed_at", Time(f.failed_at));
  PutIf(processing, "failure_reason", FailureReason(f));
  // Left out entirely when no step has a time or reason, unlike audit, which is always present.
  // There is no separate upload_error here; FailureReason already falls back on it.
  if (!processing.empty()) a["processing"] = std::move(processing);
  json::object audit;
  Audit(audit, f, names);
  a["audit"] = std::move(audit);
  return json::object{{"type", "file_manager_file"}, {"id", f.id.ToString()}, {"attributes", std::move(a)}};
}

}  // namespace files::handlers
