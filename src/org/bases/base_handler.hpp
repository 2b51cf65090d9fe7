#pragma once
// The base endpoints under /api/v1/bases: create, partial update, get one,
// the unpaged list, the datatable page, delete, and the file status event
// stream. Writes go through the detailed writes of the base service, the
// photo through the file manager's attachment resolver and lifecycle hooks;
// every answer is a base resource of type "base" or "hems_base", every error
// answer goes through writeBaseErrors.
//
//   auto bases = std::make_shared<org::BaseHandler>(base_service, file_manager, storage);
//   route_files[RouteSlot::Base].push_back(org::BaseRouteFile(bases, events, pool, guards));
//
// The routes are mounted on the entity frame (BaseEntity) with the handler's
// own operations in place of the frame's; the group carries the sign-in
// guard, each route its own permission guard:
//   GET    /events          base.read    the file manager's event stream
//   POST   /create          base.create  CreateBase
//   GET    /get-all         base.read    ListBases
//   GET    /get-all/dt      base.read    ListBasesDatatable
//   GET    /get/:uuid       base.read    GetBase
//   PATCH  /update/:uuid    base.update  UpdateBase
//   DELETE /delete/:uuid    base.delete  DeleteBase
//
// A photo is an attachment of reference type "base_photo" (reference id the
// base id, category "photo", primary). An update may send back the base's
// own attachment id (the resource's foto.uuid); any other text is taken as
// the id of a file to attach, so no base can take over another record's
// attachment.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "core/routes/routes.hpp"
#include "files/attachments/attachment_service.hpp"
#include "files/events/events_handler.hpp"
#include "files/storage/object_storage.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/jsonapi.hpp"
#include "org/bases/base.hpp"
#include "org/bases/base_service.hpp"

namespace org {

class BaseHandler {
 public:
  // Any collaborator may be null: without the service every write answers
  // 500 "base service is not configured"; without a file manager a photo
  // answers 400 "file manager service is not configured"; without storage
  // the photo's download addresses are empty.
  BaseHandler(std::shared_ptr<BaseService> svc, std::shared_ptr<files::AttachmentService> file_manager,
              std::shared_ptr<files::DownloadURLStorage> storage);

  // 201 with the created base.
  kernel::Result<void> CreateBase(kernel::http::Exchange& ex) const;
  // 200 with the updated base; the photo's lifecycle follows the change.
  kernel::Result<void> UpdateBase(kernel::http::Exchange& ex) const;
  // 200 with the base of the path id in the query's category; 404 otherwise.
  kernel::Result<void> GetBase(kernel::http::Exchange& ex) const;
  // 200 with every matching base; meta page_number 1, page_size, total.
  kernel::Result<void> ListBases(kernel::http::Exchange& ex) const;
  // 200 with one page; meta draw, records_total, records_filtered.
  kernel::Result<void> ListBasesDatatable(kernel::http::Exchange& ex) const;
  // 200 with the deleted row's name, category and audit columns, or
  // {"deleted":true} when no base matched.
  kernel::Result<void> DeleteBase(kernel::http::Exchange& ex) const;

  // The resource of row (JSON text): its category is the row's loaded one,
  // else category; the photo's addresses are presigned for 15 minutes.
  // The resource of row; its authors' names from names (the names of a
  // whole list, read at once).
  std::string baseResource(const kernel::Context& ctx, const Base& row, std::string_view category,
                           const kernel::handlers::UUIDStringsOrEmpty& names) const;

  // The routes above on v1 (events streamed by events), behind guards; this
  // handler must outlive the router.
  void Mount(kernel::http::Router& v1, std::shared_ptr<files::FileManagerEventsHandler> events,
             std::shared_ptr<core::db::Pool> pool, const core::entity::Guards& guards) const;

 private:
  struct Photo;
  // The attachment of the file text raw for the base id (photo steps): none
  // for a blank text; answered set when a refusal was written.
  Photo resolveBaseFotoAttachmentID(kernel::http::Exchange& ex, std::string_view title, const kernel::Id& base_id,
                                    const std::string& raw) const;
  // On update: the base's own attachment of that id, else as above.
  Photo resolveExistingBaseFotoAttachmentOrFileID(kernel::http::Exchange& ex, const kernel::Id& base_id,
                                                  const std::string& raw) const;
  struct ListFilter;
  ListFilter ReadListFilter(kernel::http::Exchange& ex) const;
  // The page's resources with the meta numbers, or 400 "List failed".
  kernel::Result<void> SendList(kernel::http::Exchange& ex, const kernel::Result<BasePage>& page,
                                std::string_view category,
                                std::initializer_list<std::pair<std::string_view, std::int64_t>> meta) const;
  // The names of every author the answer to a write of base id shows, read
  // before the write, so that a failed read leaves nothing written: the
  // acting user and the stored authors (none when there is no such base).
  kernel::Result<kernel::handlers::UUIDStringsOrEmpty> AuthorNamesBeforeWrite(kernel::http::Exchange& ex, const Id& id,
                                                                              std::string_view category) const;
  // The base's document with names that have looked up its authors.
  kernel::Result<void> SendBase(kernel::http::Exchange& ex, int status, const Base& row, std::string_view category,
                                const kernel::handlers::UUIDStringsOrEmpty& names) const;

  std::shared_ptr<BaseService> svc_;
  std::shared_ptr<files::AttachmentService> file_manager_;
  std::shared_ptr<files::DownloadURLStorage> storage_;
  // The declarations mounted so far; the frames of the routers refer to them.
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<core::entity::Entity<Base>>> mounted_;
};

// The code and error code of a base error object by BaseErrorTable.
core::entity::ErrorCode inferBaseErrorCode(int status, std::string_view title, std::string_view detail);

// The base error writer: every object's status set to status, a blank code
// or error code filled by inferBaseErrorCode, then written as one JSON:API
// error document.
kernel::Result<void> writeBaseErrors(kernel::http::Exchange& ex, int status,
                                     std::vector<kernel::jsonapi::ErrorObject> objects);

// The /bases routes (slot Base) and the keys they ask for.
core::routes::RouteFile BaseRouteFile(std::shared_ptr<BaseHandler> handler,
                                      std::shared_ptr<files::FileManagerEventsHandler> events,
                                      std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards);
std::vector<std::string> BasePermissionKeys();

// The attributes a create or update body is decoded by, in the order of the
// decoded inputs.
std::span<const core::entity::parts::AttributeSpec> BaseBodySpecs();

}  // namespace org
