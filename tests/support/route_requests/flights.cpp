// The flights routes: one valid request each (see support/route_requests.hpp).
#include "support/route_requests.hpp"

namespace testenv {

namespace {

// The seeded mission category of row 15 under a code the mission bodies
// name (a type outside HEMS, so without a subtype).
const std::string kMissionType =
    "UPDATE mission_categories SET code_type = 'FLT' WHERE id = UNHEX(REPLACE('{mission_categories.15}', '-', ''))";

}  // namespace

std::vector<RouteRequest> FlightsRouteRequests() {
  // The two mission deletes pass an empty string as body because members are filled by position:
  // without it the braced SQL text would initialise the body instead of the setup list. Their
  // setups make them repeatable in different ways. The first inserts a fresh mission {new} on
  // flight .16, while the second clears deleted_at and deleted_by on mission .17, so that a row
  // already marked as deleted can be deleted again.
  return {
      {"GET", "/api/v1/flights/get-all", "/api/v1/flights/get-all"},
      {"GET", "/api/v1/flights/get", "/api/v1/flights/get"},
      {"POST", "/api/v1/flight-data/create", "/api/v1/flight-data/create",
       R"({"data":{"type":"flight_data","attributes":{"mission_id":"{missions}","pilot_id":"{users}",)"
       R"("from_icao_id":"{icaos}","to_icao_id":"{icaos.1}","pax_count":{n},"landing_count":1,"ticket_no":"T{n}"}}})"},
      {"GET", "/api/v1/flight-data/get/:id", "/api/v1/flight-data/get/{flight_data}"},
      {"GET", "/api/v1/flight-data/get-all", "/api/v1/flight-data/get-all"},
      {"GET", "/api/v1/flight-data/get-all/dt", "/api/v1/flight-data/get-all/dt"},
      {"PATCH", "/api/v1/flight-data/update/:id", "/api/v1/flight-data/update/{flight_data}",
       R"({"data":{"type":"flight_data","id":"{flight_data}","attributes":{"mission_id":"{missions}",)"
       R"("pilot_id":"{users}","from_icao_id":"{icaos}","to_icao_id":"{icaos.1}","pax_count":{n}}}})"},
      {"DELETE", "/api/v1/flight-data/delete/:id", "/api/v1/flight-data/delete/{flight_data.16}"},
      {"GET", "/api/v1/flights-data/get-all", "/api/v1/flights-data/get-all"},
      {"GET", "/api/v1/flights-data/get-all/dt", "/api/v1/flights-data/get-all/dt"},
      {"POST", "/api/v1/mission/create", "/api/v1/mission/create",
       R"({"data":{"type":"mission","attributes":{"flight_id":"{flights}","type":"FLT","note":"note {n}"}}})",
       {kMissionType}},
      {"PATCH", "/api/v1/mission/update/:flight_id", "/api/v1/mission/update/{flights}",
       R"({"data":{"type":"mission","attributes":{"type":"FLT","note":"note {n}"}}})", {kMissionType}},
      // A mission of its own on a flight no seeded mission names.
      {"DELETE", "/api/v1/mission/delete/:flight_id", "/api/v1/mission/delete/{flights.16}", "",
       {"INSERT INTO missions (id, flight_id, type, created_at, updated_at) VALUES (UNHEX(REPLACE('{new}', '-', '')), "
        "UNHEX(REPLACE('{flights.16}', '-', '')), 'FLT', NOW(), NOW())"}},
      {"DELETE", "/api/v1/mission/delete-by-id/:mission_id", "/api/v1/mission/delete-by-id/{missions.17}", "",
       {"UPDATE missions SET deleted_at = NULL, deleted_by = NULL WHERE id = UNHEX(REPLACE('{missions.17}', '-', ''))"}},
      {"GET", "/api/v1/mission/get/:flight_id", "/api/v1/mission/get/{flights}"},
      {"GET", "/api/v1/mission/get-all", "/api/v1/mission/get-all"},
      {"POST", "/api/v1/mission-type/create", "/api/v1/mission-type/create",
       R"({"data":{"type":"mission_type","attributes":{"code_type":"T{n}","name":"Type {n}"}}})"},
      {"GET", "/api/v1/mission-type/get-all", "/api/v1/mission-type/get-all"},
  };
}

}  // namespace testenv
