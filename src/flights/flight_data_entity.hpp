#pragma once
// Flight data on the entity frame: the one declaration of the record (its
// columns, body attributes and resource), the routes under /flight-data with
// the two lists again under /flights-data, and the resource builder that the
// mission answers use for the form of each mission.
//
//   flights::FlightDataResourceBuilder resources(pool, service);
//   auto shown = resources.Build(ctx, rows);   // one resource (JSON text) per row, in order
//
// A resource shows the row's mission (id and type), pilot (id, names,
// e-mail), origin and destination (ICAO code or hospital name), read once
// for all the rows of an answer, soft-deleted rows included; for a mission
// of type SPO also the three SPO sections read through the service.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/frame.hpp"
#include "core/routes/routes.hpp"
#include "flights/flight_data.hpp"
#include "flights/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/jsonapi.hpp"

namespace flights {

// Whether a row of this id exists: false for none; a failed read is the error.
using ExistsLookup = std::function<kernel::Result<bool>(const kernel::Context&, const Id&)>;

// The lookups of the reference check of create and update.
struct FlightDataLookups {
  ExistsLookup pilot;     // a user
  ExistsLookup icao;      // a live ICAO location
  ExistsLookup hospital;  // a live hospital
};

// The ICAO and hospital lookups over the organisation module's reads on
// pool, with the pilot lookup given.
FlightDataLookups FlightDataLookupsOn(std::shared_ptr<core::db::Pool> pool, ExistsLookup pilot);

// What the mounted declaration works with; each may be left empty: no
// service shows no SPO sections, a missing lookup checks nothing.
struct FlightDataCollaborators {
  std::shared_ptr<core::db::Pool> pool;  // the relations' reads
  std::shared_ptr<FlightDataService> service;
  FlightDataLookups lookups;
};

// The declaration without collaborators: the record's columns and table.
const core::entity::Entity<FlightData>& FlightDataDeclaration();
// The declaration as mounted: the relations read per page, the SPO
// sections, the reference check, the lookup order of GET /get/:id.
core::entity::Entity<FlightData> FlightDataEntity(FlightDataCollaborators collaborators);

// The code of an error object of a flight data answer (code and catalogue
// number; both empty where the general entries apply).
core::entity::ErrorCode inferFlightDataErrorCode(int status, const kernel::jsonapi::ErrorObject& object);

// Builds flight data resources as the flight data routes show them.
class FlightDataResourceBuilder {
 public:
  // service may be empty: no SPO sections.
  FlightDataResourceBuilder(std::shared_ptr<core::db::Pool> pool, std::shared_ptr<FlightDataService> service);

  // The resource (JSON text) of each row, in order: the stored rows are read
  // again with their relations, once for all of them; a row not stored
  // (none read back) is shown as given. A failed read, an SPO read
  // included, is the error.
  kernel::Result<std::vector<std::string>> Build(const kernel::Context& ctx, std::span<const FlightData> rows) const;

 private:
  std::shared_ptr<core::db::Pool> pool_;
  std::shared_ptr<const core::entity::Entity<FlightData>> entity_;
  std::shared_ptr<const core::entity::Frame<FlightData>> frame_;
};

// An origin or destination as the resource shows it: "icao" with the ICAO
// code as code and label, "hospital" with the name as name and label, or
// only the stored id when the location was not found. Texts are trimmed,
// empty where unknown.
struct FlightDataLocationRef {
  std::string type;
  std::string id;
  std::string code;
  std::string name;
  std::string label;

  // The first non-empty of label, code, name and id.
  std::string Point() const;
};

// The origin and destination of one row; none where the row names no location.
struct FlightDataLocations {
  std::optional<FlightDataLocationRef> from;
  std::optional<FlightDataLocationRef> to;
};

// The locations of each row, in order, the ICAO locations and hospitals read
// once for all rows (soft-deleted ones included). A failed read is the error.
kernel::Result<std::vector<FlightDataLocations>> ReadFlightDataLocations(const kernel::Context& ctx,
                                                                         const std::shared_ptr<core::db::Pool>& pool,
                                                                         std::span<const FlightData> rows);

// The routes /flight-data and /flights-data.
struct FlightDataRouteContext {
  std::shared_ptr<core::db::Pool> pool;
  core::entity::Guards guards;
  std::shared_ptr<FlightDataService> service;
  FlightDataLookups lookups;
};
core::routes::RouteFile FlightDataRouteFile(const FlightDataRouteContext& context);
std::vector<std::string> FlightDataPermissionKeys();

}  // namespace flights
