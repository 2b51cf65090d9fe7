// The flight data resource inside the mission answers: the flight data
// routes' own resource, so a form reads the same wherever it is shown.
#include <span>

#include "flights/flight_data_entity.hpp"
#include "flights/mission_handler.hpp"

namespace flights {

MissionFormResource MissionFlightDataResource(std::shared_ptr<core::db::Pool> pool,
                                              std::shared_ptr<FlightDataService> flight_data) {
  auto builder = std::make_shared<const FlightDataResourceBuilder>(std::move(pool), std::move(flight_data));
  return [builder](const kernel::Context& ctx, const Mission&, const FlightData& row) -> kernel::Result<std::string> {
    auto built = builder->Build(ctx, std::span<const FlightData>(&row, 1));
    if (!built) return std::unexpected(built.error());
    return std::move(built->front());
  };
}

}  // namespace flights
