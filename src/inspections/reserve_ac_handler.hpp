#pragma once
// The reserve aircraft endpoints under /api/v1/reserve-acs. The group
// carries the sign-in guard, each route its own permission guard:
//   POST   /reserve-acs/create      reserve_ac.create  Create (with its flight inspection, stages and ticks)
//   GET    /reserve-acs/get/:id     reserve_ac.read    Get (by its own id, else by its flight's id)
//   PATCH  /reserve-acs/update      reserve_ac.update  Update (the id from data.id)
//   DELETE /reserve-acs/delete      reserve_ac.delete  Delete (the id from data.id)
//   GET    /reserve-acs/get-all     reserve_ac.read    List (every helicopter for a date window)
//   GET    /reserve-acs/get-all/dt  reserve_ac.read    ListDatatable
//
// and, addressed by the flight inspection id, the after-flight inspection:
//   GET    /after-flight-inspection/get     reserve_ac.read    GetLastFlightsInspection (?inspection_id=)
//   POST   /after-flight-inspection/create  reserve_ac.create  CreateLastFlightsInspection
//   PATCH  /after-flight-inspection/update  reserve_ac.update  UpdateLastFlightsInspection
//   DELETE /after-flight-inspection/delete  reserve_ac.delete  DeleteLastFlightsInspection
//
// Every write goes through the coordinator; every error answer is one
// object with its status, title, detail and (when set) source.pointer,
// whose codes follow the status.
//
//   auto handler = std::make_shared<inspections::ReserveAcHandler>(deps);
//   route_files[RouteSlot::ReserveAc].push_back(inspections::ReserveAcRouteFile(handler, guards));
//   route_files[RouteSlot::LastFlightsInspection].push_back(inspections::LastFlightsInspectionRouteFile(handler,
//   guards));
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "flights/flight.hpp"
#include "inspections/after_flight_api.hpp"
#include "inspections/checklist_sections.hpp"
#include "inspections/reserve_ac.hpp"
#include "inspections/reserve_ac_coordinator.hpp"
#include "inspections/reserve_ac_groups.hpp"
#include "inspections/reserve_ac_resource.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"

namespace boost::json {
class object;
}

namespace inspections {

class ReserveAcHandler {
 public:
  struct Dependencies {
    std::shared_ptr<reserve_ac::Service> reserve;
    std::shared_ptr<flights::flight::Service> flights;
    std::shared_ptr<ReserveAcCoordinator> coordinator;
    ChecklistSections::Dependencies sections;  // the answers' summaries; storage optional
    // The helicopter overview and the after-flight inspection; without one
    // its routes answer their failure.
    std::shared_ptr<ReserveAcGroups> groups;
    std::shared_ptr<AfterFlightInspections> after_flight;
  };

  explicit ReserveAcHandler(Dependencies deps) : deps_(std::move(deps)), sections_(deps_.sections) {}

  // 201 with the new reserve aircraft, its flight id and both summaries.
  kernel::Result<void> Create(kernel::http::Exchange& ex) const;
  // 200 with both summaries and the helicopter's last daily inspection.
  kernel::Result<void> Get(kernel::http::Exchange& ex) const;
  // 200 with both summaries.
  kernel::Result<void> Update(kernel::http::Exchange& ex) const;
  // 200 deleted = true, also for a missing or already deleted id.
  kernel::Result<void> Delete(kernel::http::Exchange& ex) const;
  // 200 with the page's helicopter groups and the window's counts; 401
  // without an acting user, 400 "List failed" for a malformed date.
  kernel::Result<void> List(kernel::http::Exchange& ex) const;
  kernel::Result<void> ListDatatable(kernel::http::Exchange& ex) const;

  // 200 with the after-flight inspection document (no id before a save).
  kernel::Result<void> GetLastFlightsInspection(kernel::http::Exchange& ex) const;
  // 200 with the document; 422 when the stage exists already.
  kernel::Result<void> CreateLastFlightsInspection(kernel::http::Exchange& ex) const;
  // 200 with the document; 404 without a stage.
  kernel::Result<void> UpdateLastFlightsInspection(kernel::http::Exchange& ex) const;
  // 200 deleted = true; 404 without a stage.
  kernel::Result<void> DeleteLastFlightsInspection(kernel::http::Exchange& ex) const;

 private:
  kernel::Result<void> SendGroups(kernel::http::Exchange& ex, bool datatable) const;
  kernel::Result<void> SaveLastFlightsInspection(kernel::http::Exchange& ex, AfterFlightInspections::Mode mode) const;

  // The resource of ra with its summaries, its authors' names and the given
  // extras; a read of them that fails is the error.
  kernel::Result<std::string> Render(const kernel::Context& ctx, const ReserveAc& ra,
                                     ReserveAcResourceOptions options) const;

  Dependencies deps_;
  ChecklistSections sections_;
};

// With create_takeover (the shift takeover's create, served by the roster
// module), also POST /reserve-acs/takeovers/create behind reserve_ac.create.
core::routes::RouteFile ReserveAcRouteFile(std::shared_ptr<ReserveAcHandler> handler, core::entity::Guards guards,
                                           kernel::http::Handler create_takeover = nullptr);
std::vector<std::string> ReserveAcPermissionKeys();
core::routes::RouteFile LastFlightsInspectionRouteFile(std::shared_ptr<ReserveAcHandler> handler,
                                                       core::entity::Guards guards);

// The "inspection" member of request attributes as the reserve aircraft
// routes read it; none when absent or null. A member of a wrong JSON type is
// an error naming its path (the routes answer it 400 "Invalid JSON").
kernel::Result<std::optional<ReserveAcInspectionUpdateAttributes>> ReadReserveAcInspection(
    const boost::json::object& attributes);

// A reserve aircraft body (create, update, delete) as its routes read it:
// data.type, data.id and the attributes; absent and null members none.
struct ReserveAcBody {
  std::optional<std::string> type, id;
  std::optional<std::string> helicopter_id, flight_id;
  std::optional<ReserveAcInspectionUpdateAttributes> inspection;
};
// Refused with the text of a body that is no JSON object or of the first
// member of a wrong JSON type.
kernel::Result<ReserveAcBody> ReadReserveAcBody(std::string_view text);

// An after-flight inspection body (create, update) as its routes read it;
// has_attributes tells whether data.attributes holds an object.
struct AfterFlightInspectionBody {
  std::optional<std::string> type, id;
  bool has_attributes = false;
  std::optional<std::string> flight_inspection_id;
  AfterFlightInspectionRequest request;
};
// Refused as ReadReserveAcBody refuses.
kernel::Result<AfterFlightInspectionBody> ReadAfterFlightInspectionBody(std::string_view text);

}  // namespace inspections
