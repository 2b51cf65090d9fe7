#pragma once
// The JSON:API resource "helicopter" that every answer showing a helicopter
// as a whole uses: the stored row with its photo (presigned addresses), the
// booking, the operational status, the maintenance schedules of its latest
// fleet status and its last daily inspection.
//
//   auto r = fleet::helicopterResourceWithStorage(ctx, storage, provider, row, booked);  // never "mcf"
//   fleet::applyHelicopterFleetStatus(r, row, booked, latest_sheet_or_null);             // "mcf" and schedules
//   std::string json = fleet::HelicopterResourceJSON(r);
//
// The builders write nothing; a read that fails is their error, never a
// resource with the part it would have filled left out.
#include <optional>
#include <string>
#include <vector>

#include "core/entity/entity.hpp"
#include "files/storage/object_storage.hpp"
#include "fleet/helicopters/helicopter.hpp"
#include "fleet/helicopters/last_daily_inspection.hpp"
#include "fleet/status/fleet_status.hpp"
#include "fleet/status/fleet_status_handler.hpp"
#include "kernel/context.hpp"

namespace fleet {

struct HelicopterFoto {
  std::string uuid;  // the attachment id, "" when none
  std::string download_url;
  std::string thumbnail_download_url;               // left out when empty
  std::optional<std::int64_t> original_size_bytes;  // only when a file was loaded
};

struct HelicopterAuditUser {
  std::string id;  // "" when none
  std::string name;
};

struct HelicopterLastDailyInspection {
  std::string inspection_id;  // left out when empty
  std::string status;
  std::string inspector_id, inspector_name, inspector_license_no;       // each left out when empty
  std::string base_id, base_abbreviation, base_name, base_type;         // each left out when empty
  std::string inspected_at;                                             // RFC 3339 UTC
  std::string utc_time;                                                 // "15:04" in UTC
  std::int64_t inspection_files_checklist_completed = 0;
  std::int64_t inspection_files_checklist_total = 0;
};

struct HelicopterResource {
  Helicopter row;  // the stored fields shown
  std::optional<HelicopterFoto> foto;
  bool is_in_use = false;
  std::string status;
  HelicopterAuditUser created_by, updated_by;
  std::optional<HelicopterLastDailyInspection> last_daily_inspection;
  std::vector<MaintenanceScheduleAttributes> maintenance_schedules;
};

// id as UUID text ("" for none) and the trimmed name.
HelicopterAuditUser helicopterAuditUser(const Id& id, std::string_view name);

// The block of the helicopter's last daily inspection: none without a
// provider, for an empty id or without a summary; the provider's failure is
// the error.
kernel::Result<std::optional<HelicopterLastDailyInspection>> readHelicopterLastDailyInspection(
    const kernel::Context& ctx, HelicopterLastDailyInspectionProvider* provider, const Id& helicopter_id);
// The block of a summary already read.
HelicopterLastDailyInspection helicopterLastDailyInspectionOf(const LastDailyInspectionSummary& summary);

// The resource without fleet status: status "aog", else "booked", else
// "available"; the five placeholder schedules; the last daily inspection
// read through provider (none without one). storage and provider may be
// null; the provider's failure is the error.
kernel::Result<HelicopterResource> helicopterResourceWithStorage(const kernel::Context& ctx,
                                                                 files::DownloadURLStorage* storage,
                                                                 HelicopterLastDailyInspectionProvider* provider,
                                                                 const Helicopter& row, bool is_in_use);

// The schedules of latest (when given) and the status "aog", else "mcf" (the
// sheet's flag), else "booked", else "available".
void applyHelicopterFleetStatus(HelicopterResource& r, const Helicopter& row, bool is_in_use,
                                const FleetStatus* latest);

// last_daily_inspection: inspection_id, status, inspector, base,
// inspected_at, utc_time and inspection_files_checklist; null without one.
void WriteLastDailyInspection(core::entity::AttributeWriter& w,
                              const std::optional<HelicopterLastDailyInspection>& last);

// {"type":"helicopter","id":...,"attributes":{...}}.
std::string HelicopterResourceJSON(const HelicopterResource& r);

}  // namespace fleet
