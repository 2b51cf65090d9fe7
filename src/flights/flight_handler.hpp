#pragma once
// The flights view under /api/v1/flights: each flight as a workflow of up to
// three steps (the takeover, the missions, the after-flight inspection),
// its missions grouped by type with their form status, and a summary of the
// takeover with the aircraft's last daily inspection.
//   GET /flights/get-all  flight.read  List (every flight for an "admin" role, else the user's own)
//   GET /flights/get      flight.read  GetByAuthUser (the flights the user is crew on)
//
// The reserve aircraft's daily inspections and the after-flight inspections
// belong to a module above this one; the handler reads them through the two
// small readers declared here, which start-up wires to that module's
// services. The takeover comes with the flights' own read.
// A read of what the resources show that fails is the request's failure
// ("List failed", "Get failed"), never a resource without the step or
// summary it would have filled.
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
#include "kernel/apperror.hpp"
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

// Each reader answers a whole page with one read.
class ReserveAcReader {
 public:
  virtual ~ReserveAcReader() = default;
  // The last daily inspection of each helicopter that has one, by
  // helicopter id.
  virtual kernel::Result<std::unordered_map<Id, DailyInspection>> GetLastDailyInspectionsByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) = 0;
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
  // The rows of the flight inspections that have one, by flight inspection
  // id.
  virtual kernel::Result<std::unordered_map<Id, AfterFlightInspectionView>> ListByFlightInspectionIDs(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) = 0;
};

// ---- the view ----

// The takeover completeness rule over the flight's preloaded takeover. A
// live one stands for what the takeover module reads (the same header and
// reserve aircraft, and has_people for its crew rows and other people when
// the preload left those out). A soft-deleted one counts as preloaded, its
// lists as the preload brought them. Complete: a base, at least one crew or
// other-person row (soft-deleted ones count), and a reserve aircraft with a
// helicopter id whose helicopter and flight inspection were found.
bool flightTakeoverIsComplete(const Flight& f);

// What FlightHandler reads through; every member is required.
struct FlightViewServices {
  std::shared_ptr<flight::Service> flights;
  std::shared_ptr<mission::Service> missions;
  std::shared_ptr<identity::AuthService> auth;  // the acting user's roles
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

 private:
  // What the resources of a page show beyond its flights (flight_handler.cpp).
  struct PageReads;
  // Those reads, each once for the whole page and bound to its ids, so that
  // a page runs the same statements whatever its length. A failed read is
  // the error.
  kernel::Result<PageReads> ReadPage(const kernel::Context& ctx, const std::vector<Flight>& flights) const;
  // The live missions of the flights with their completion, by flight; a
  // failed read is the error.
  kernel::Result<std::unordered_map<Id, std::vector<Mission>>> MissionsOf(const kernel::Context& ctx,
                                                                          const std::vector<Flight>& flights) const;
  // The JSON:API resource of one flight of the page (type "flight").
  std::string FlightResource(const Flight& f, const PageReads& reads) const;

  // The page's answer; a failed read of what it shows answers 400
  // failed_title with the catalogue text of failed.
  kernel::Result<void> writePage(kernel::http::Exchange& ex, const FlightPage& page, std::int64_t page_number,
                                 std::int64_t page_size, std::string_view failed_title,
                                 const kernel::apperrors::Def& failed) const;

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
