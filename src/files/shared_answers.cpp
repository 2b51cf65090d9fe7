// The file manager's answers shared with the handlers of other modules.
#include "files/shared_answers.hpp"

#include <chrono>

#include "core/entity/body.hpp"
#include "kernel/text.hpp"

namespace files {

namespace json = boost::json;
using kernel::text::TrimSpace;

// Blanks are trimmed from the grant's texts on the way out. The intent's id appears twice, as the
// resource id and as upload_intent_uuid, and both must stay the same value.
json::value fileManagerFileUploadIntentResource(const FileUploadIntentGrant& grant) {
  json::object headers;
  for (const auto& [name, value] : grant.headers) {
    std::string key = kernel::text::ToLowerASCII(TrimSpace(name));
    std::string v(TrimSpace(value));
    // Browsers set Host and Content-Length themselves and do not let a script set them, so they
    // are not asked of the client. Headers with a blank name or value are left out too.
    if (key.empty() || v.empty() || key == "host" || key == "content-length" || key == "x-amz-meta-file_name") continue;
    // Names that differ only in case or outer blanks fall on one key, and the later value replaces
    // the earlier.
    headers[key] = v;
  }
  json::object a;
  a["upload_intent_uuid"] = grant.upload_intent_id.ToString();
  a["upload_url"] = std::string(TrimSpace(grant.upload_url));
  a["method"] = kernel::text::ToUpperASCII(TrimSpace(grant.method));
  if (!headers.empty()) a["required_headers"] = std::move(headers);
  a["object"] =
      json::object{{"bucket", std::string(TrimSpace(grant.bucket))}, {"key", std::string(TrimSpace(grant.object_key))}};
  a["file"] = json::object{{"name", std::string(TrimSpace(grant.name))},
                           {"mime_type", std::string(TrimSpace(grant.mime_type))},
                           {"size_bytes", grant.size_bytes}};
  // A default-constructed time stands for no expiry and yields an empty expires_at with 0 seconds.
  const bool has_expiry = grant.expires_at != TimePoint{};
  a["expires_at"] = has_expiry ? handlers::Time(grant.expires_at) : std::string();
  std::int64_t seconds = 0;
  if (has_expiry) {
    const auto left = grant.expires_at - kernel::NowInstant();
    if (left > std::chrono::milliseconds::zero()) {
      // Cuts down to whole seconds, so the client is not promised more time than is left: 90.9 s
      // gives 90 and 0.4 s gives 0. A time already past keeps the 0 set above.
      seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    }
  }
  a["expires_in_seconds"] = seconds;
  return json::object{{"type", "file_manager_file_upload_intent"},
                      {"id", grant.upload_intent_id.ToString()},
                      {"attributes", std::move(a)}};
}

// Looks at the kind of data alone, not at its content: {"data":[]} is true although the list is
// empty, {"data":{}} is false.
kernel::Result<bool> isJSONAPIDataArrayPayload(std::string_view body) {
  auto doc = core::entity::body::ParseBody(body);
  if (!doc) return std::unexpected(doc.error());
  // A null document counts as a single body without data, so it has to be let through before the
  // object test, which would refuse it.
  if (doc->is_null()) return false;
  if (!doc->is_object()) return kernel::Fail("request body must be a JSON object");
  const json::value* data = doc->as_object().if_contains("data");
  return data != nullptr && data->is_array();
}

// The status is fixed text, so call this once the cancellation has succeeded.
FileManagerFileCancelUploadBulkItem fileManagerCancelUploadBulkSuccessItem(int index, const Id& upload_intent_id) {
  return handlers::SuccessItem(index, json::object{{"type", "file_manager_file_cancel_upload_result"},
                                                   {"id", upload_intent_id.ToString()},
                                                   {"attributes", json::object{{"status", "canceled"}}}});
}

FileManagerFileCancelUploadBulkItem fileManagerCancelUploadBulkActionErrorItem(int index, std::string_view title,
                                                                               const kernel::Error& err,
                                                                               const kernel::RequestValues* values) {
  return handlers::ActionErrorItem(index, title, err, values);
}

FileManagerFileCancelUploadBulkItem fileManagerCancelUploadBulkSystemErrorItem(int index, int status,
                                                                               std::string_view title,
                                                                               std::string_view detail) {
  return handlers::SystemErrorItem(index, status, title, detail);
}

// Always200 keeps failed items from changing the HTTP status; a client has to read the items or
// the meta counts to see them.
kernel::Result<void> writeFileManagerCancelUploadBulkResponse(kernel::http::Exchange& ex,
                                                              std::vector<FileManagerFileCancelUploadBulkItem> items) {
  return handlers::WriteBulk(ex, std::move(items), handlers::BulkKind::Always200);
}

}  // namespace files
