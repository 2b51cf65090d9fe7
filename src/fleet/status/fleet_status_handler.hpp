#pragma once
// The fleet status endpoints under /api/v1/fleet-status. The lists are a
// fleet overview: they page through the helicopters and show each with its
// newest live fleet status, or with an empty one when it has none. The other
// routes create, read, change, delete and mark serviced one fleet status and
// list a helicopter's service history.
//
//   auto handler = std::make_shared<fleet::FleetStatusHandler>(fleet_status_service);
//   handler->WithHelicopterService(helicopter_service);
//   route_files[RouteSlot::FleetStatus].push_back(fleet::FleetStatusRouteFile(handler, guards));
//
// The group carries the sign-in guard, each route its permission guard (which
// consumes a PIN action token where the key asks for one):
//   POST   /create                   flight.create  Create
//   GET    /get/:id                  flight.read    GetByID
//   GET    /get-all                  flight.read    List
//   GET    /get-all/dt               flight.read    ListDatatable
//   GET    /history/:helicopter_id   flight.read    ListHistoryByHelicopter
//   POST   /mark-serviced/:id        flight.update  MarkServiced
//   PATCH  /update/:id               flight.update  Update
//   DELETE /delete/:id               flight.delete  Delete
//
// A list page costs the helicopter list (count and page), one
// LatestByHelicopterIDs, one InUseByAircraftIDs, one read of the figures of
// the page's helicopters that have a fleet status and one of the names of
// the sheets' authors, whatever the page size.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "fleet/helicopters/helicopter.hpp"
#include "fleet/status/fleet_status.hpp"
#include "kernel/apperror.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/jsonapi.hpp"

namespace fleet {

// One entry of a schedule list, as requests send it and resources show it.
struct MaintenanceScheduleAttributes {
  std::string inspection_type;
  std::string type;
  std::string due;
  std::string ext;
  bool operator==(const MaintenanceScheduleAttributes&) const = default;
};

// One file link of a request; the id is ignored.
struct FleetStatusFileAttributes {
  std::string id;
  std::string file_attachment_id;
};

struct FleetStatusCreateAttributes {
  std::string helicopter_id;
  std::optional<bool> mcf, nsr;
  std::vector<MaintenanceScheduleAttributes> maintenance_schedules;
  std::vector<FleetStatusFileAttributes> files;
};

// Absent (or null) members keep the stored values.
struct FleetStatusUpdateAttributes {
  std::optional<std::string> helicopter_id;
  std::optional<bool> mcf, nsr;
  std::optional<std::vector<MaintenanceScheduleAttributes>> maintenance_schedules;
  std::optional<std::vector<FleetStatusFileAttributes>> files;
};

// A create or update body: data.type, data.id and the attributes.
struct FleetStatusBody {
  std::optional<std::string> type, id;
  FleetStatusUpdateAttributes attributes;
};

// The body read; refused with the text of a body that is no JSON object or
// of the first member of a wrong JSON type.
kernel::Result<FleetStatusBody> ReadFleetStatusBody(std::string_view text);

// The schedules in display order: the five standard types first, in the
// order of InspectionTypeOrder, each with its entries or one placeholder
// {type, "", "", ""}; then the other types in order of first appearance, each
// type's entries together. Types compare exactly ("a/f" is no "A/F"); entries
// keep their input order within a type.
std::vector<MaintenanceScheduleAttributes> fleetStatusMaintenanceSchedules(
    const std::vector<MaintenanceSchedule>& schedules);
// maintenance_schedules: the entries as given, each with its four texts.
void WriteMaintenanceSchedules(core::entity::AttributeWriter& w,
                               const std::vector<MaintenanceScheduleAttributes>& schedules);

// A new sheet of the create attributes: helicopter_id trimmed and parsed
// (the parser's error returned), the flags (absent false), every schedule
// trimmed (none dropped), every file_attachment_id trimmed and parsed (the
// first error returned), created_by and updated_by the actor, status empty.
kernel::Result<FleetStatus> mapFleetStatusPayload(const FleetStatusCreateAttributes& in, const Id& actor);
// The stored sheet changed by the update attributes: a blank or absent
// helicopter_id keeps the stored one; a list that is present (even empty)
// replaces, an absent one keeps the stored entries with their ids; status and
// service time stay. Without a stored sheet, mapFleetStatusPayload of the
// attributes.
kernel::Result<FleetStatus> mergeFleetStatusPatch(const std::optional<FleetStatus>& stored,
                                                  const FleetStatusUpdateAttributes& in, const Id& actor);

// The answer of a failed service call: the module "31" translation when err
// holds a failure of a dependency (503 when the database is unavailable or a
// lock conflict remained, else 500) or when its code is one of the kept ones
// (duplicate, not found, invalid payload, helicopter invalid, relation delete
// error), else fallback with err as cause.
std::shared_ptr<kernel::apperrors::AppError> mapFleetStatusServiceErrorWithFallback(
    const kernel::Error& err, const kernel::apperrors::Def& fallback);

// Every object's status set to status; a blank code or error code filled by
// status (400 FLEET_STATUS_INVALID_JSON, 404 FLEET_STATUS_NOT_FOUND, 422
// FLEET_STATUS_INVALID_PAYLOAD, else INTERNAL_SERVER_ERROR); then written.
kernel::Result<void> writeFleetStatusErrors(kernel::http::Exchange& ex, int status,
                                            std::vector<kernel::jsonapi::ErrorObject> objects);

class FleetStatusHandler {
 public:
  // svc must not be null.
  explicit FleetStatusHandler(std::shared_ptr<fleetstatus::Service> svc);
  // The helicopters of the lists and of the derived status; without it the
  // lists answer 500 "helicopter service not configured".
  FleetStatusHandler& WithHelicopterService(std::shared_ptr<helicopter::Service> helicopters);

  kernel::Result<void> Create(kernel::http::Exchange& ex) const;
  kernel::Result<void> GetByID(kernel::http::Exchange& ex) const;
  kernel::Result<void> List(kernel::http::Exchange& ex) const;
  kernel::Result<void> ListDatatable(kernel::http::Exchange& ex) const;
  kernel::Result<void> ListHistoryByHelicopter(kernel::http::Exchange& ex) const;
  kernel::Result<void> MarkServiced(kernel::http::Exchange& ex) const;
  kernel::Result<void> Update(kernel::http::Exchange& ex) const;
  kernel::Result<void> Delete(kernel::http::Exchange& ex) const;

  // The routes above on v1 behind guards; the handler must outlive the router.
  void Mount(kernel::http::Router& v1, const core::entity::Guards& guards) const;

 private:
  // The summary of the sheet's helicopter; the empty summary without a
  // helicopter. A failed read is the error.
  kernel::Result<FleetStatusSummary> Summary(const kernel::Context& ctx, const FleetStatus& fs) const;
  // "" without a helicopter; else its status by the sheet's MCF flag and
  // IsInUse. A failed read is the error.
  kernel::Result<std::string> deriveHelicopterStatus(const kernel::Context& ctx, const std::optional<Helicopter>& h,
                                                     const Id& helicopter_id, bool mcf) const;
  // The resource JSON of one sheet with the summary of its helicopter; its
  // authors' names from names.
  static std::string fleetStatusResource(const FleetStatus& fs, const std::string& helicopter_status,
                                         const FleetStatusSummary& summary,
                                         const kernel::handlers::UUIDStringsOrEmpty& names);
  // The overview resources of one page of helicopters; a failed read is the
  // error.
  kernel::Result<std::string> fleetStatusResourcesForHelicopters(const kernel::Context& ctx,
                                                                 const std::vector<Helicopter>& helicopters) const;
  // The resource of one sheet as read back with ctx (inside the write's
  // transaction for a write); none read back is ErrNotFound().
  kernel::Result<std::string> SheetResource(const kernel::Context& ctx, const Id& id) const;
  kernel::Result<void> SendOverview(kernel::http::Exchange& ex, std::string_view search, std::string_view sort,
                                    std::int64_t limit, std::int64_t offset,
                                    const std::function<std::string(std::int64_t total)>& meta) const;

  std::shared_ptr<fleetstatus::Service> svc_;
  std::shared_ptr<helicopter::Service> helicopters_;
};

// The /fleet-status routes (slot FleetStatus) and the keys they ask for.
core::routes::RouteFile FleetStatusRouteFile(std::shared_ptr<FleetStatusHandler> handler, core::entity::Guards guards);
std::vector<std::string> FleetStatusPermissionKeys();

}  // namespace fleet
