#pragma once
// The "reserve_ac" resource that every reserve aircraft answer writes, and
// the short form of the helicopter's last daily inspection it carries.
//
//   auto names = inspections::ReserveAcAuthorNames(ctx, {&ra, 1});        // one lookup per answer, or its error
//   std::string out;
//   inspections::reserveAcResource(out, ra, {.helicopter = aircraft, .last_daily_inspection =
//                                            inspections::reserveAcLastDailyInfo(last)}, names);
//   core::entity::parts::SendDocument(res, 200, out);
//
// Times are RFC 3339 in UTC with "Z"; ids canonical lower-case text.
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "inspections/checklist_sections.hpp"
#include "inspections/records.hpp"
#include "inspections/reserve_ac.hpp"
#include "kernel/context.hpp"

namespace inspections {

// The last daily inspection as the resource shows it; all four always
// written, empty without an inspection.
struct ReserveAcLastDailyInfo {
  std::string name;        // trimmed
  std::string short_name;  // trimmed
  std::string date;        // dd.mm.yyyy in UTC
  std::string utc_time;    // HH:MM in UTC
};

ReserveAcLastDailyInfo reserveAcLastDailyInfo(const std::optional<LastDailyInspection>& last);

// What the calling handler has assembled; each part is written only when
// given.
struct ReserveAcResourceOptions {
  Id flight_id;
  std::optional<InspectionSummary> inspection;
  std::optional<AircraftSummary> helicopter;
  std::optional<ReserveAcLastDailyInfo> last_daily_inspection;
};

// The display names of authors by user id (users without one left out).
using AuthorNames = std::unordered_map<Id, std::string>;

// The display names of the created_by, updated_by and deleted_by of rows,
// with one lookup; a failed read of the user store is the error.
kernel::Result<AuthorNames> ReserveAcAuthorNames(const kernel::Context& ctx, std::span<const ReserveAc> rows);

// Appends the resource of ra: status, helicopter_id, then the given parts
// (helicopter, last_daily_inspection, flight_id, inspection), the audit
// times and authors (an author by its name in names, else its id text;
// left out when empty), and deleted_at / deleted_by only for a deleted row.
void reserveAcResource(std::string& out, const ReserveAc& ra, const ReserveAcResourceOptions& options,
                       const AuthorNames& names);

}  // namespace inspections
