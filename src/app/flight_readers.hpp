#pragma once
// The readers the flights view asks for, served by the modules above it:
// the takeover module service (roster), the reserve aircraft service and
// the after-flight inspection service (inspections). Each passes the
// service's answer on in the flights module's own view records.
#include <memory>

#include "flights/flight_handler.hpp"
#include "inspections/after_flight.hpp"
#include "inspections/reserve_ac.hpp"
#include "roster/takeover.hpp"

namespace app {

std::shared_ptr<flights::TakeoverReader> NewTakeoverReader(std::shared_ptr<roster::takeover::Service> takeovers);
std::shared_ptr<flights::ReserveAcReader> NewReserveAcReader(std::shared_ptr<inspections::reserve_ac::Service> service);
std::shared_ptr<flights::AfterFlightInspectionReader> NewAfterFlightInspectionReader(
    std::shared_ptr<inspections::after_flight::Service> service);

// The reserve aircraft as the flights view holds it: the helicopter and the
// flight inspection marked loaded when the read brought them.
flights::TakeoverReserveAc ToFlightView(const inspections::ReserveAc& ra);
// The takeover as the flights view holds it, every relation marked loaded.
flights::Takeover ToFlightView(const roster::TakeoverAc& t);

}  // namespace app
