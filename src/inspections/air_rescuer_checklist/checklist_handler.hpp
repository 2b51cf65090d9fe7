#pragma once
// The air rescuer checklist endpoints under /api/v1/air-rescuer-checklist.
// The group carries the sign-in guard, each route its own permission guard:
//   POST   /create                    air_rescuer_checklist.create  Create (checklists of one base, in bulk)
//   GET    /get-all                   air_rescuer_checklist.read    List (one group per base, tabs per scope)
//   GET    /get-all/dt                air_rescuer_checklist.read    ListDatatable (the groups paged)
//   GET    /get/:uuid                 air_rescuer_checklist.read    Get
//   PATCH  /update/:uuid              air_rescuer_checklist.update  Update (header and appended items)
//   DELETE /delete/:uuid              air_rescuer_checklist.delete  Delete (with its items)
//   POST   /:uuid/items/create        air_rescuer_checklist.update  CreateItem
//   PATCH  /:uuid/items/reorder       air_rescuer_checklist.update  ReorderItems
//   PATCH  /items/update/:item_uuid   air_rescuer_checklist.update  UpdateItem
//   DELETE /items/delete/:item_uuid   air_rescuer_checklist.delete  DeleteItem
//
// Every error answer goes through writeAirRescuerChecklistErrors, whose codes
// come from one table (AirRescuerChecklistErrorTable); service failures are
// answered by kernel::apperrors::BuildServiceErrorObject.
//
//   auto handler = std::make_shared<inspections::AirRescuerChecklistHandler>(service);
//   route_files[RouteSlot::AirRescuerChecklist].push_back(inspections::AirRescuerChecklistRouteFile(handler, guards));
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "inspections/air_rescuer_checklist/checklist.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/jsonapi.hpp"

namespace inspections {

class AirRescuerChecklistHandler {
 public:
  explicit AirRescuerChecklistHandler(std::shared_ptr<air_rescuer_checklist::Service> svc) : svc_(std::move(svc)) {}

  // 201 with the created checklists in request order.
  kernel::Result<void> Create(kernel::http::Exchange& ex) const;
  // 200 with the groups; meta total_bases.
  kernel::Result<void> List(kernel::http::Exchange& ex) const;
  // 200 with one page of groups; meta draw, records_total, records_filtered.
  kernel::Result<void> ListDatatable(kernel::http::Exchange& ex) const;
  kernel::Result<void> Get(kernel::http::Exchange& ex) const;
  kernel::Result<void> Update(kernel::http::Exchange& ex) const;
  kernel::Result<void> Delete(kernel::http::Exchange& ex) const;
  // 201 with the new items.
  kernel::Result<void> CreateItem(kernel::http::Exchange& ex) const;
  kernel::Result<void> ReorderItems(kernel::http::Exchange& ex) const;
  kernel::Result<void> UpdateItem(kernel::http::Exchange& ex) const;
  kernel::Result<void> DeleteItem(kernel::http::Exchange& ex) const;

 private:
  struct Groups;
  // The groups of the listing query, or none when an answer was written.
  std::optional<Groups> loadChecklistGroups(kernel::http::Exchange& ex) const;
  // The checklist resource of id; none for no live checklist.
  kernel::Result<std::optional<std::string>> loadChecklistResource(const kernel::Context& ctx, const Id& id) const;
  kernel::Result<void> respondChecklistByID(kernel::http::Exchange& ex, const Id& id, int status) const;
  // Runs write and reads the checklist id back in one transaction, then
  // answers 200 with it; an answer that cannot be read leaves nothing
  // written. A failure is answered with the title failed (not_found for a
  // record the write found missing).
  using Write = std::function<kernel::Result<void>(const kernel::Context&)>;
  kernel::Result<void> writeAndRespond(kernel::http::Exchange& ex, const Id& id, std::string_view failed,
                                       std::string_view not_found, const Write& write) const;

  std::shared_ptr<air_rescuer_checklist::Service> svc_;
};

// The codes of the checklist answers, by status and the words of title and
// detail (first matching row wins).
const std::vector<core::entity::ErrorRow>& AirRescuerChecklistErrorTable();
core::entity::ErrorCode inferAirRescuerChecklistErrorCode(int status, std::string_view title, std::string_view detail);
// Every object's status set to status, a blank code or error code filled by
// the table, then written as one JSON:API error document.
kernel::Result<void> writeAirRescuerChecklistErrors(kernel::http::Exchange& ex, int status,
                                                    std::vector<kernel::jsonapi::ErrorObject> objects);

// The routes above (slot AirRescuerChecklist); the handler outlives the router.
core::routes::RouteFile AirRescuerChecklistRouteFile(std::shared_ptr<AirRescuerChecklistHandler> handler,
                                                     core::entity::Guards guards);
std::vector<std::string> AirRescuerChecklistPermissionKeys();

}  // namespace inspections
