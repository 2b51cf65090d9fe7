#pragma once
// The inspection part of a reserve aircraft's create: the day of the flight
// inspection and what its before-flight and preparation stages record, with
// the ticks of each stage's helicopter files. The reserve aircraft create and
// the shift takeover read the same attributes.
#include <optional>
#include <string>
#include <vector>

#include "inspections/checklist_sections.hpp"
#include "inspections/records.hpp"

namespace inspections {

// "before": the seven checks, the fuel and a note, and the "bfi" ticks.
// Absent members are stored as NULL.
struct ReserveAcBeforeAttributes : InspectionChecks {
  std::optional<double> fuel_amount;
  std::optional<double> fuel_added_amount;
  std::optional<std::string> fuel_unit;
  std::optional<std::string> note;
  std::vector<FileChecklistItem> file_checklist;
};

// "prepare": the three briefings (false unless given as true) and the
// "fpwb" ticks.
struct ReserveAcPrepareAttributes {
  std::optional<bool> notam_briefing;
  std::optional<bool> weather_briefing;
  std::optional<bool> operational_flight_plan;
  std::vector<FileChecklistItem> file_checklist;
};

struct ReserveAcInspectionCreateAttributes {
  std::string inspection_date;  // "YYYY-MM-DD"
  ReserveAcBeforeAttributes before;
  ReserveAcPrepareAttributes prepare;
};

}  // namespace inspections
