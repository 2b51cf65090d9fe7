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
#include <memory>
#include <string>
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
