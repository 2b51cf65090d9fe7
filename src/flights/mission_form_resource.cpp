// The flight data resource inside the mission answers: the flight data
// routes' own resource, so a form reads the same wherever it is shown.
#include <span>

#include "flights/flight_data_entity.hpp"
#include "flights/mission_handler.hpp"

namespace flights {

MissionFormResource MissionFlightDataResource(std::shared_ptr<core::db::Pool> pool,
                                              std::shared_ptr<FlightDataService> flight_data) {
  auto builder = std::make_shared<const FlightDataResourceBuilder>(std::move(pool), std::move(flight_data));
  return [builder](const kernel::Context& ctx, std::span<const FlightData> rows) { return builder->Build(ctx, rows); };
}

}  // namespace flights
