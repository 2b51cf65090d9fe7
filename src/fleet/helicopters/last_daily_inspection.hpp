#pragma once
// The summary of a helicopter's last daily inspection that the helicopter
// answers show: who inspected it, for which base, when, and how far the
// inspection's file checklist is ticked. The reserve aircraft service of the
// inspections module computes it; the fleet answers only show it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"
#include "kernel/instant.hpp"

namespace fleet {

struct LastDailyInspectionSummary {
  std::string inspection_id;  // canonical id texts, empty for none
  std::string status = "inspected_cleared";
  std::string inspector_id;
  std::string inspector_name;
  std::string inspector_license_no;
  std::string base_id;
  std::string base_name;
  std::string base_abbreviation;
  std::string base_type;           // the base category key in lower case, "base" without one
  kernel::Instant inspected_at{};  // UTC
  std::int64_t inspection_files_checklist_completed = 0;
  std::int64_t inspection_files_checklist_total = 0;
};

// Where the helicopter answers read the summary from (the reserve aircraft
// service); none when no reserve aircraft of the helicopter qualifies.
class HelicopterLastDailyInspectionProvider {
 public:
  virtual ~HelicopterLastDailyInspectionProvider() = default;
  virtual kernel::Result<std::optional<LastDailyInspectionSummary>> GetLastDailyInspectionSummaryByHelicopterID(
      const kernel::Context& ctx, const kernel::Id& helicopter_id) = 0;
  // The summaries of many helicopters, by helicopter (those without one are
  // missing), for a list: the default asks one by one, the reserve aircraft
  // service with one statement.
  virtual kernel::Result<std::unordered_map<kernel::Id, LastDailyInspectionSummary>>
  GetLastDailyInspectionSummariesByHelicopterIDs(const kernel::Context& ctx,
                                                 const std::vector<kernel::Id>& helicopter_ids) {
    std::unordered_map<kernel::Id, LastDailyInspectionSummary> out;
    for (const auto& id : helicopter_ids) {
      auto one = GetLastDailyInspectionSummaryByHelicopterID(ctx, id);
      if (!one) return std::unexpected(one.error());
      if (*one) out.insert_or_assign(id, std::move(**one));
    }
    return out;
  }
};

}  // namespace fleet
