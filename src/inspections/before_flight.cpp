/*
 * Validates and saves the before-flight stage, leaving the shared sequence of loading and storing
 * to the GetStage and UpsertStage templates. Upsert supplies two callbacks: Refuse judges the
 * request against the helicopter's capabilities, and the second builds a fresh row from the
 * request. Both rely on NormalizeFuelUnit, so the unit that is judged is also the one stored.
 */
#include "inspections/before_flight.hpp"

#include "kernel/text.hpp"

namespace inspections {

using kernel::Result;

namespace {

constexpr std::string_view kBeforeStage = "before flight inspection";

// The fuel rules, then the required checks; the first refusal.
std::optional<kernel::Error> Refuse(const HelicopterCapabilities& caps, const before_flight::UpsertRequest& req) {
  // Absent amounts and 0 pass. Only the first problem is reported: -1 with the unit "GAL" is
  // refused for the amount alone.
  if (req.fuel_amount && *req.fuel_amount < 0) {
    return Refusal(422, "Invalid fuel_amount", "fuel_amount cannot be negative");
  }
  if (req.fuel_added_amount && *req.fuel_added_amount < 0) {
    return Refusal(422, "Invalid fuel_added_amount", "fuel_added_amount cannot be negative");
  }
  if (req.fuel_unit && !before_flight::NormalizeFuelUnit(*req.fuel_unit).accepted) {
    return Refusal(422, "Invalid fuel_unit", "fuel_unit must be one of: LT, KG, POUND");
  }
  return CheckCapabilities(caps, req, MissingParts::Accepted);
}

}  // namespace

namespace before_flight {

FuelUnit NormalizeFuelUnit(std::string_view unit) {
  std::string folded = kernel::text::ToUpperASCII(kernel::text::TrimSpace(unit));
  // Blank text and a refused unit both give an empty unit, so callers must read accepted to tell
  // them apart.
  if (folded.empty()) return {.unit = "", .accepted = true};
  if (folded == "LT" || folded == "KG" || folded == "POUND") return {.unit = std::move(folded), .accepted = true};
  return {};
}

}  // namespace before_flight

Result<std::optional<BeforeFlightInspection>> BeforeFlightInspectionService::GetByFlightInspectionID(
    const kernel::Context& ctx, const Id& id) {
  return GetStage<BeforeFlightInspection>(ctx, *repo_, id, kBeforeStage);
}

Result<BeforeFlightInspection> BeforeFlightInspectionService::Upsert(const kernel::Context& ctx,
                                                                     const Id& flight_inspection_id,
                                                                     const before_flight::UpsertRequest& req) {
  return UpsertStage<BeforeFlightInspection>(
      ctx, *repo_, flight_inspection_id, kBeforeStage,
      [&](const HelicopterCapabilities& caps) { return Refuse(caps, req); },
      [&] {
        BeforeFlightInspection row;
        // Copies just the shared checks of the request; the stage's own members follow one by one.
        // No id is set here.
        static_cast<InspectionChecks&>(row) = req;
        row.fuel_amount = req.fuel_amount;
        if (req.fuel_unit) {
          // A blank unit is accepted but leaves row.fuel_unit unset, so "  " is stored like an
          // absent unit, while " kg " becomes "KG".
          if (auto unit = before_flight::NormalizeFuelUnit(*req.fuel_unit).unit; !unit.empty()) row.fuel_unit = unit;
        }
        row.fuel_added_amount = req.fuel_added_amount;
        row.note = req.note;
        return row;
      });
}

}  // namespace inspections
