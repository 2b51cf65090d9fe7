#pragma once
// The route root: health, version and metrics at the root, the /api group
// with its audit step, the /api/v1 group with every module's route file in a
// fixed order, and the API document viewer under /swagger/.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"

namespace core::routes {

// The slots of the /api/v1 group, in the order their route files register.
// Each module's route file is placed in its slot by start-up.
enum class RouteSlot {
  Auth,                      // /auth (no guard)
  User,                      // /users
  Contact,                   // /contacts
  Role,                      // /roles
  Helicopter,                // /helicopters
  HelicopterFile,            // /helicopter-files
  Flight,                    // /flights
  FlightData,                // /flight-data, /flights-data
  Mission,                   // /mission, /mission-type
  ReserveAc,                 // /reserve-acs
  Takeover,                  // /takeovers
  LastFlightsInspection,     // /after-flight-inspection
  Facility,                  // /facilities
  Base,                      // /bases
  Medicine,                  // /medicine, /medicine-group, /motor-reaction
  Vocation,                  // /vocation
  Opc,                       // /opc
  ForcesPresent,             // /forces-present
  Hospital,                  // /hospital
  HealthInsuranceCompanies,  // /health-insurance-companies
  FederalState,              // /federal-state
  ICAO,                      // /icao
  Land,                      // /land
  MasterSettings,            // /master-settings
  Branding,                  // /branding, /public/branding (no guard)
  FileManager,               // /file-manager
  DutyRoster,                // /duty-roster
  AirRescuerChecklist,       // /air-rescuer-checklist
  InsurancePatientData,      // /insurance-patient-data
  PatientData,               // /patient-data
  HEMSOperationalData,       // /hems-operational-data
  HEMSOperationCategory,     // /hems-operation-category
  HEMSOperation,             // /hems-operation
  DUL,                       // /dul
  FleetStatus,               // /fleet-status
  Audit,                     // /audit-logs
};

// A module's route file: registers its routes on the /api/v1 group.
using RouteFile = std::function<void(kernel::http::Router& v1)>;

class HealthHandler;
class BuildInfoHandler;

struct RouteDependencies {
  // The audit step for every request under /api; none leaves the group bare.
  kernel::http::Handler audit_middleware;
  // The root handlers; made here when null.
  std::shared_ptr<const HealthHandler> health;
  std::shared_ptr<const BuildInfoHandler> build_info;
  // The route files by slot; a slot may hold several, run in order.
  std::map<RouteSlot, std::vector<RouteFile>> route_files;
  // The viewer's static files (the swagger-ui-dist package); when empty they
  // are looked for as FindSwaggerAssets says.
  std::string swagger_assets_dir;
};

// Registers every route; call after the default chain is installed.
void RegisterRoutes(kernel::http::Router& app, const RouteDependencies& deps);

// GET /health: {"data":{"type":"health","attributes":{"status":"ok"}}}.
class HealthHandler {
 public:
  kernel::Result<void> Handle(kernel::http::Exchange& ex) const;
};

// GET /version, /api/version, /api/build-info: {"buildTime","commit","version"}.
class BuildInfoHandler {
 public:
  kernel::Result<void> Handle(kernel::http::Exchange& ex) const;
};

// The three texts fixed when the program is built.
struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string BuildTime;
};
const BuildInfo& CurrentBuildInfo();

// GET /metrics: every metric of the process registry in the text format.
kernel::Result<void> MetricsExposition(kernel::http::Exchange& ex);

}  // namespace core::routes
