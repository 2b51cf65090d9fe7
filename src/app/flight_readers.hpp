#pragma once
// The readers the flights view asks for, served by the module above it: the
// reserve aircraft service and the after-flight inspection service
// (inspections), each answering a page of flights with one read; the
// answers keep what the view shows.
#include <memory>

#include "flights/flight_handler.hpp"
#include "inspections/after_flight.hpp"
#include "inspections/reserve_ac.hpp"

namespace app {

std::shared_ptr<flights::ReserveAcReader> NewReserveAcReader(std::shared_ptr<inspections::reserve_ac::Service> service);
std::shared_ptr<flights::AfterFlightInspectionReader> NewAfterFlightInspectionReader(
    std::shared_ptr<inspections::after_flight::Service> service);

}  // namespace app
