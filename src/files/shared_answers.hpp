#pragma once
// The file manager's answers that handlers of other modules reuse when they
// run part of the upload road under their own routes (the helicopter master
// files do): the upload intent resource, the test that tells a single body
// from a bulk one, and the cancel-upload bulk items with their answer.
//
//   auto bulk = files::isJSONAPIDataArrayPayload(ex.Req().body);   // error: not JSON
//   auto resource = files::fileManagerFileUploadIntentResource(*grant);
//   items.push_back(files::fileManagerCancelUploadBulkSuccessItem(i, intent));
//   return files::writeFileManagerCancelUploadBulkResponse(ex, std::move(items));  // always 200
#include <boost/json.hpp>
#include <string_view>
#include <vector>

#include "files/file_manager_service.hpp"
#include "files/handler_support.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"

namespace files {

// "file_manager_file_upload_intent" with the grant's intent id:
// upload_intent_uuid, upload_url, method (upper case), required_headers (the
// headers a client must send itself, left out when none), object {bucket,
// key}, file {name, mime_type, size_bytes}, expires_at (RFC 3339, "" without
// an expiry) and expires_in_seconds (never negative).
boost::json::value fileManagerFileUploadIntentResource(const FileUploadIntentGrant& grant);

// Whether the body's top-level member data is a list (its text begins with
// "["). A body that is not JSON, or JSON other than an object or null, is the
// error; an absent or null data is no list.
kernel::Result<bool> isJSONAPIDataArrayPayload(std::string_view body);

// The items of a cancel-upload bulk answer.
using FileManagerFileCancelUploadBulkItem = handlers::BulkItem;
using FileManagerFileBulkError = handlers::BulkError;

// A success: "file_manager_file_cancel_upload_result" of the intent id with
// {status: "canceled"}.
FileManagerFileCancelUploadBulkItem fileManagerCancelUploadBulkSuccessItem(int index, const Id& upload_intent_id);
// A failure from the service's error, answered as writeFileManagerActionError
// would answer it (title the fallback's).
FileManagerFileCancelUploadBulkItem fileManagerCancelUploadBulkActionErrorItem(int index, std::string_view title,
                                                                              const kernel::Error& err,
                                                                              const kernel::RequestValues* values);
// A failure worded by the handler; code and number inferred from status,
// title and detail.
FileManagerFileCancelUploadBulkItem fileManagerCancelUploadBulkSystemErrorItem(int index, int status,
                                                                              std::string_view title,
                                                                              std::string_view detail);
// The bulk document with meta {total, success, failed, partial_success},
// always 200; a success without resource or a failure without error becomes
// a 500 item.
kernel::Result<void> writeFileManagerCancelUploadBulkResponse(kernel::http::Exchange& ex,
                                                              std::vector<FileManagerFileCancelUploadBulkItem> items);

}  // namespace files
