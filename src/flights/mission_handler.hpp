#pragma once
// The mission endpoints under /api/v1/mission and /api/v1/mission-type.
// Each group carries the sign-in guard, each route its own permission guard:
//   POST   /mission/create                    flight.create  Create
//   PATCH  /mission/update/:flight_id         flight.update  Update (every live mission of the flight)
//   DELETE /mission/delete/:flight_id         flight.delete  Delete (the missions; their forms stay)
//   DELETE /mission/delete-by-id/:mission_id  flight.delete  DeleteByID (the mission and its forms)
//   GET    /mission/get/:flight_id            flight.read    GetByFlightID
//   GET    /mission/get-all                   flight.read    List
//   POST   /mission-type/create               flight.create  CreateType
//   GET    /mission-type/get-all              flight.read    ListTypes
//
// Create, update, both deletes and the read by flight answer a nested
// document, {"data":{"data":...}} (the read with its inner meta of zeros);
// the list, the types and a created type answer {"data":...} directly.
// Every error answer goes through writeMissionErrors, whose codes come from
// one table (MissionErrorTable); service errors are answered by
// writeMissionServiceError.
//
//   auto handler = std::make_shared<flights::MissionHandler>(missions, flight_data, flights::MissionFlightDataResource(pool, flight_data));
//   route_files[RouteSlot::Mission].push_back(flights::MissionRouteFile(handler, guards));
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "core/routes/routes.hpp"
#include "flights/flight_data.hpp"
#include "flights/mission.hpp"
#include "kernel/error.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/jsonapi.hpp"

namespace flights {

// The JSON:API resources of flight data rows, one per row in order, as
// every answer that shows a flight data row writes them; what the rows name
// is read once for all of them.
using MissionFormResource = std::function<kernel::Result<std::vector<std::string>>(const kernel::Context&,
                                                                                   std::span<const FlightData> rows)>;

// The flight data resource of the mission answers: the flight data routes'
// resource, read on pool with the SPO sections of the flight data service.
MissionFormResource MissionFlightDataResource(std::shared_ptr<core::db::Pool> pool,
                                              std::shared_ptr<FlightDataService> flight_data);

class MissionHandler {
 public:
  MissionHandler(std::shared_ptr<mission::Service> missions, std::shared_ptr<FlightDataService> flight_data,
                 MissionFormResource flight_data_resource);

  // 201 with the new mission; its form is the placeholder just written.
  kernel::Result<void> Create(kernel::http::Exchange& ex) const;
  // 200 with the earliest mission of the flight after the change.
  kernel::Result<void> Update(kernel::http::Exchange& ex) const;
  kernel::Result<void> Delete(kernel::http::Exchange& ex) const;
  kernel::Result<void> DeleteByID(kernel::http::Exchange& ex) const;
  // 200 with the flight's missions in creation order; 404 for none.
  kernel::Result<void> GetByFlightID(kernel::http::Exchange& ex) const;
  kernel::Result<void> List(kernel::http::Exchange& ex) const;
  kernel::Result<void> CreateType(kernel::http::Exchange& ex) const;
  kernel::Result<void> ListTypes(kernel::http::Exchange& ex) const;

 private:
  // The value of forms.flight_data of each mission, in order: a list of the
  // resource of its newest live flight data row, or the empty list. The
  // rows the missions' read brought along serve as they are, the others
  // are read in one statement, and the resources are built all at once, so
  // that a page costs the same statements whatever its length.
  kernel::Result<std::vector<std::string>> missionForms(const kernel::Context& ctx,
                                                        std::span<const Mission> ms) const;
  // The resource of each mission, in order, the authors named by one lookup.
  kernel::Result<std::vector<std::string>> missionResources(const kernel::Context& ctx,
                                                            std::span<const Mission> ms) const;
  std::string missionResourceWithForms(const Mission& m, std::string_view forms,
                                       const kernel::handlers::UUIDStringsOrEmpty& authors) const;

  std::shared_ptr<mission::Service> missions_;
  std::shared_ptr<FlightDataService> flight_data_;
  MissionFormResource flight_data_resource_;
};

// The codes of the mission answers, by status and the words of title,
// detail and pointer (first matching row wins).
const std::vector<core::entity::ErrorRow>& MissionErrorTable();
core::entity::ErrorCode inferMissionErrorCode(int status, std::string_view title, std::string_view detail,
                                              std::string_view pointer);
// Every object's status set to status, a blank code or error code filled by
// the table, then written as one JSON:API error document.
kernel::Result<void> writeMissionErrors(kernel::http::Exchange& ex, int status,
                                        std::vector<kernel::jsonapi::ErrorObject> objects);
// A failed service call: a mission rule's answer, 404 "mission not found" at
// pointer, else 400 "Request failed" with the catalogue's message (the cause
// is logged with the request id, never sent).
kernel::Result<void> writeMissionServiceError(kernel::http::Exchange& ex, const kernel::Error& err,
                                              std::string_view pointer);

// The routes above (slot Mission); the handler outlives the router.
core::routes::RouteFile MissionRouteFile(std::shared_ptr<MissionHandler> handler, core::entity::Guards guards);
std::vector<std::string> MissionPermissionKeys();

// The attributes a mission body (create, update) and a mission type body
// (create) are decoded by, in the order of the decoded inputs.
std::span<const core::entity::parts::AttributeSpec> MissionBodySpecs();
std::span<const core::entity::parts::AttributeSpec> MissionTypeBodySpecs();

}  // namespace flights
