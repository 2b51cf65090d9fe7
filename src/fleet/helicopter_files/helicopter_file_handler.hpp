#pragma once
// The helicopter master files over HTTP under /api/v1/helicopter-files:
// upload intents (single or bulk), their cancellation (bulk), helicopter
// files created from completed uploads (single or bulk), changed (single or
// bulk) and deleted, one helicopter's files grouped by section, and the list
// of those groups paged by helicopter.
//
//   auto handler = std::make_shared<fleet::HelicopterFileHandler>(service, helicopters, storage);
//   fleet::RegisterHelicopterFileRoutes(v1, handler, events, guards);
//
// Upload, creation and update read a single JSON:API object or a list of at
// most 20 in the same route; a list answers per item with the meta total,
// success, failed and partial_success. Every error this handler words gets a
// HELICOPTER_FILE_* code (module "03") from one table; the file manager's
// own answers keep theirs.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "files/events/events_handler.hpp"
#include "files/storage/object_storage.hpp"
#include "fleet/helicopter_files/helicopter_file_service.hpp"
#include "fleet/helicopters/helicopter.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"

namespace fleet {

// The error family of these routes: its code table, as data.
const core::entity::ErrorFamily& HelicopterFileErrorFamily();

namespace helicopter_file {

// One refusal: the status, title, detail and (when not empty) pointer of
// the error answer.
struct Refusal {
  int status = 0;
  std::string title;
  std::string detail;
  std::string pointer = {};
};

template <class T>
using BodyResult = std::expected<T, Refusal>;

struct CancelUploadInput {
  std::string type;
  std::string upload_intent_uuid;
};

// Absent or null members stay empty: the update leaves those fields alone.
struct UpdateInput {
  std::string type;
  std::string id;
  std::optional<std::string> section;
  std::optional<std::int64_t> position;
  std::optional<std::string> helicopter_id;
  std::optional<std::string> file_name;
};

struct DeleteInput {
  std::string type;
  std::string id;
};

// The request bodies' records, members as sent (untrimmed, unvalidated):
// where the record has no optional, an absent or null text reads as empty
// and an absent or null size as 0. The single forms read
// {"data":{"type":..,"id":..,"attributes":{..}}}, the bulk forms
// {"data":[..]} of such objects. A body that is not JSON, not an object
// (null reads as {}), or has a member or bulk item of the wrong JSON type is
// refused with 400 "Invalid JSON"; a bulk data that is missing or no array,
// has no items or over 20 (no limit for cancellations) with 422 at "/data".
BodyResult<UploadIntentBulkInput> ReadUploadBody(std::string_view text);
BodyResult<std::vector<UploadIntentBulkInput>> ReadUploadBulkBody(std::string_view text);
BodyResult<std::vector<CancelUploadInput>> ReadCancelUploadBulkBody(std::string_view text);
BodyResult<CreateBulkInput> ReadCreateBody(std::string_view text);
BodyResult<std::vector<CreateBulkInput>> ReadCreateBulkBody(std::string_view text);
BodyResult<UpdateInput> ReadUpdateBody(std::string_view text);
BodyResult<std::vector<UpdateInput>> ReadUpdateBulkBody(std::string_view text);
BodyResult<DeleteInput> ReadDeleteBody(std::string_view text);

}  // namespace helicopter_file

class HelicopterFileHandler {
 public:
  // helicopters names a collection whose helicopter has no rows yet; storage
  // presigns download addresses (none: the addresses are empty). Either may
  // be null.
  HelicopterFileHandler(std::shared_ptr<HelicopterFileService> service,
                        std::shared_ptr<helicopter::Service> helicopters,
                        std::shared_ptr<files::DownloadURLStorage> storage);

  kernel::Result<void> Upload(kernel::http::Exchange& ex) const;
  kernel::Result<void> CancelUpload(kernel::http::Exchange& ex) const;
  kernel::Result<void> Create(kernel::http::Exchange& ex) const;
  kernel::Result<void> List(kernel::http::Exchange& ex) const;
  kernel::Result<void> Get(kernel::http::Exchange& ex) const;
  kernel::Result<void> Update(kernel::http::Exchange& ex) const;
  kernel::Result<void> Delete(kernel::http::Exchange& ex) const;

 private:
  std::shared_ptr<HelicopterFileService> service_;
  std::shared_ptr<helicopter::Service> helicopters_;
  std::shared_ptr<files::DownloadURLStorage> storage_;
};

// The permission keys of the routes.
std::vector<std::string> HelicopterFilePermissionKeys();

// The group /helicopter-files behind the sign-in guard, and in this order,
// each behind its consuming permission guard: GET /events (the file
// manager's stream; none answers 503), POST /upload, POST /cancel-upload,
// POST /create, GET /get-all, GET /get/:helicopter_id, PATCH /update,
// DELETE /delete. The handlers must outlive the router.
void RegisterHelicopterFileRoutes(kernel::http::Router& v1, std::shared_ptr<HelicopterFileHandler> handler,
                                  std::shared_ptr<files::FileManagerEventsHandler> events,
                                  const core::entity::Guards& guards);

}  // namespace fleet
