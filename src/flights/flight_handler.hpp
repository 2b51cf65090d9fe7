#pragma once
// The flights view under /api/v1/flights: each flight as a workflow of up to
// three steps (the takeover, the missions, the after-flight inspection),
// its missions grouped by type with their form status, and a summary of the
// takeover with the aircraft's last daily inspection.
//   GET /flights/get-all  flight.read  List (every flight for an "admin" role, else the user's own)
//   GET /flights/get      flight.read  GetByAuthUser (the flights the user is crew on)
//
// The takeover, the reserve aircraft and the after-flight inspection belong
// to modules above this one; the handler reads them through the three small
// readers declared here, which start-up wires to those modules' services.
// Building a resource never fails the request: a read that fails leaves out
// the step or summary it would have filled.
//
//   auto handler = std::make_shared<flights::FlightHandler>(flights::FlightViewServices{...});
//   route_files[RouteSlot::Flight].push_back(flights::FlightRouteFile(handler, guards));
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "flights/flight.hpp"
#include "flights/mission.hpp"
#include "identity/auth_service.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/jsonapi.hpp"

namespace flights {

// ---- the readers of the modules above ----

// Who made the latest stage change of a helicopter's last daily inspection.
struct DailyInspection {
  std::string name;
  std::string short_name;
  TimePoint at{};  // UTC
};

class ReserveAcReader {
 public:
  virtual ~ReserveAcReader() = default;
  // The live reserve aircraft with its helicopter and flight inspection, or
  // none.
  virtual kernel::Result<std::optional<ReserveAc>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // The helicopter's last daily inspection, or none.
  virtual kernel::Result<std::optional<DailyInspection>> GetLastDailyInspectionByHelicopterID(
      const kernel::Context& ctx, const Id& helicopter_id) = 0;
};

// What the view shows of an after-flight inspection row.
struct AfterFlightInspectionView {
  Id id;
  std::optional<TimePoint> updated_at;
  Id updated_by;
};

class AfterFlightInspectionReader {
 public:
  virtual ~AfterFlightInspectionReader() = default;
  // The row of the flight inspection, or none.
  virtual kernel::Result<std::optional<AfterFlightInspectionView>> GetByFlightInspectionID(
      const kernel::Context& ctx, const Id& flight_inspection_id) = 0;
};

class TakeoverReader {
 public:
  virtual ~TakeoverReader() = default;
  // The live takeover with its base, its reserve aircraft (with helicopter
  // and flight inspection), its crew rows and its other people; none when no
  // live takeover has the id.
  virtual kernel::Result<std::optional<TakeoverAc>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
};

// ---- the view ----

// The takeover completeness rule: the takeover read through takeovers (the
// flight's preloaded one when none is live; incomplete on an error) has a
// base, at least one crew or other-person row (soft-deleted ones count),
// and a reserve aircraft with a helicopter id whose helicopter and flight
// inspection were found.
bool flightTakeoverIsComplete(const kernel::Context& ctx, TakeoverReader* takeovers, const Flight& f);

// What FlightHandler reads through; every member is required.
struct FlightViewServices {
  std::shared_ptr<flight::Service> flights;
  std::shared_ptr<mission::Service> missions;
  std::shared_ptr<identity::AuthService> auth;  // the acting user with its roles
  std::shared_ptr<TakeoverReader> takeovers;
  std::shared_ptr<ReserveAcReader> reserve_acs;
  std::shared_ptr<AfterFlightInspectionReader> after_flight_inspections;
};

class FlightHandler {
 public:
  explicit FlightHandler(FlightViewServices services) : s_(std::move(services)) {}

  // 200 with one page of flights and meta page_number, page_size, total;
  // 422 for a date that is no calendar day; 400 "List failed" otherwise.
  kernel::Result<void> List(kernel::http::Exchange& ex) const;
  // 200 as List; 401 without an acting user; 400 "Get failed".
  kernel::Result<void> GetByAuthUser(kernel::http::Exchange& ex) const;

  // The JSON:API resource of one flight (type "flight").
  std::string FlightResource(const kernel::Context& ctx, const Flight& f) const;

 private:
  // The live missions of the flights with their completion, by flight, read
  // for all of them at once; a failed read counts as none.
  std::unordered_map<Id, std::vector<Mission>> MissionsOf(const kernel::Context& ctx,
                                                          const std::vector<Flight>& flights) const;
  // The resource of f with its missions (creation order).
  std::string FlightResource(const kernel::Context& ctx, const Flight& f, const std::vector<Mission>& missions) const;

  kernel::Result<void> writePage(kernel::http::Exchange& ex, const FlightPage& page, std::int64_t page_number,
                                 std::int64_t page_size) const;

  FlightViewServices s_;
};

// The codes of the flights answers, by status and the words of title and
// detail.
const std::vector<core::entity::ErrorRow>& FlightErrorTable();
// Every object's status set to status, a blank code or error code filled by
// the table, then written as one JSON:API error document.
kernel::Result<void> writeFlightErrors(kernel::http::Exchange& ex, int status,
                                       std::vector<kernel::jsonapi::ErrorObject> objects);

// The routes above (slot Flight); the handler outlives the router.
core::routes::RouteFile FlightRouteFile(std::shared_ptr<FlightHandler> handler, core::entity::Guards guards);
std::vector<std::string> FlightPermissionKeys();

}  // namespace flights
