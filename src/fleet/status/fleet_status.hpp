#pragma once
// The fleet status: the maintenance sheet of one helicopter. Its records
// (tables "fleet_statuses", "maintenance_schedules", "fleet_status_files",
// "fleet_status_service_logs"), each declared once by its column table, the
// flight figures of a helicopter, and the store and service interfaces.
//
//   fleet_statuses ◀──fleet_status_id── maintenance_schedules   (cascade)
//                  ◀──fleet_status_id── fleet_status_files       (cascade) ──▶ attachments
//   helicopters    ◀──helicopter_id──── fleet_statuses, fleet_status_service_logs
//
// A sheet is "active" until it is marked serviced, which moves its schedules
// into the service log. The newest live sheet of a helicopter (by created_at,
// then id, both descending) is its current fleet status: its MCF flag makes
// the helicopter "mcf" unless it is AOG.
//
//   auto latest = service.LatestByHelicopterIDs(ctx, page_ids);   // one query for the sheets, one per relation
//   if (auto it = latest->find(fleet::FleetStatusKey(id)); it != latest->end()) use(it->second);
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/save.hpp"
#include "core/db/table.hpp"
#include "core/schema/record.hpp"
#include "files/attachments/attachment.hpp"
#include "fleet/helicopters/helicopter.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace fleet {

using core::schema::TimePoint;

// The five standard inspection types in display order.
inline constexpr std::array<std::string_view, 5> InspectionTypeOrder = {"A/F", "ENG1", "ENG2", "MAIN1", "MAIN2"};

inline constexpr std::string_view kFleetStatusActive = "active";
inline constexpr std::string_view kFleetStatusServiced = "serviced";

// One open maintenance item of a sheet. Rows are deleted and written again
// with every update; no audit columns.
struct MaintenanceSchedule {
  Id id;
  Id fleet_status_id;
  std::string inspection_type;  // one of InspectionTypeOrder or any other text
  std::string type;             // the task
  std::string due;              // free text; empty is NULL
  std::string ext;              // free text; empty is NULL

  static constexpr std::string_view TableName() { return "maintenance_schedules"; }
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// One file of the file manager linked to a sheet.
struct FleetStatusFile {
  Id id;
  Id fleet_status_id;
  Id file_attachment_id;
  // Loaded by GetByID only.
  std::optional<files::Attachment> attachment;

  static constexpr std::string_view TableName() { return "fleet_status_files"; }
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// The maintenance sheet. Soft-deleted.
struct FleetStatus : core::schema::AuditFields {
  Id id;
  Id helicopter_id;
  std::string status;  // "active" or "serviced"
  std::optional<TimePoint> serviced_at;
  bool mcf = false;
  bool nsr = false;
  std::optional<TimePoint> deleted_at;
  Id deleted_by;

  // Loaded by the reads.
  std::optional<Helicopter> helicopter;
  std::vector<MaintenanceSchedule> maintenance_schedules;  // in creation order
  std::vector<FleetStatusFile> files;                      // in creation order

  static constexpr std::string_view TableName() { return "fleet_statuses"; }
  // A new UUIDv7 when the id is empty; an empty status becomes "active".
  void BeforeCreate();
};

// One serviced maintenance item, copied from a schedule by MarkServiced.
// Rows are only inserted; they outlive their sheet.
struct FleetStatusServiceLog {
  Id id;
  Id fleet_status_id;  // no foreign key
  Id helicopter_id;
  std::string inspection_type;
  std::string type;
  std::string due;
  std::string ext;
  std::optional<TimePoint> serviced_at;
  std::optional<TimePoint> created_at;
  Id created_by;

  // Loaded by the history.
  std::optional<Helicopter> helicopter;

  static constexpr std::string_view TableName() { return "fleet_status_service_logs"; }
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// The flight figures of one helicopter over the flight chain (flight data of
// live missions of live flights of live takeovers of its live reserve
// aircraft). Zero when there are none.
struct FleetStatusSummaryStats {
  std::int64_t FlightCount = 0;
  std::int64_t TotalDurationNanoseconds = 0;
  std::int64_t TotalLandingCount = 0;
  std::int64_t TotalRotorBrakeCycles = 0;
  std::int64_t TotalHookReleases = 0;
  std::int64_t TotalHoistRotations = 0;
  std::int64_t TotalLoggingRotations = 0;
  std::int64_t TotalHecRotations = 0;
  double PeakMaxN1 = 0;
  double PeakMaxN2 = 0;
};

// The summary block of a sheet's resource: every value null when unknown.
struct FleetStatusSummaryEngine {
  std::optional<double> hours, gpc_ng_n1, ptc_nf_n2, ccc;
};
struct FleetStatusSummary {
  std::optional<double> airframe_hours, airframe_cycles;
  FleetStatusSummaryEngine engine_1, engine_2;
  std::optional<double> landings, rotor_brake_cycles, hook_releases;
};

const core::db::ColumnTable<FleetStatus>& FleetStatusColumns();
const core::db::ColumnTable<MaintenanceSchedule>& MaintenanceScheduleColumns();
const core::db::ColumnTable<FleetStatusFile>& FleetStatusFileColumns();
const core::db::ColumnTable<FleetStatusServiceLog>& FleetStatusServiceLogColumns();
// The four tables, for the migration.
std::vector<core::db::Table> FleetStatusTables();

// The key of a helicopter in the map of LatestByHelicopterIDs: its 16 bytes.
std::string FleetStatusKey(const Id& helicopter_id);
using LatestFleetStatuses = std::map<std::string, FleetStatus>;

struct FleetStatusPage {
  std::vector<FleetStatus> rows;
  std::int64_t total = 0;  // before paging
};
struct FleetStatusServiceLogPage {
  std::vector<FleetStatusServiceLog> rows;
  std::int64_t total = 0;  // before paging
};

namespace fleetstatus {

// What the helicopter and takeover handlers read the current fleet status
// through (FleetStatusService implements it).
class LatestProvider {
 public:
  virtual ~LatestProvider() = default;
  // The newest live sheet of each helicopter that has one, keyed by
  // FleetStatusKey, with its helicopter, schedules and links. Empty ids are
  // dropped and repeats asked once; none left: an empty map without a query.
  // One statement for the sheets and one each for their helicopters,
  // schedules and links.
  virtual kernel::Result<LatestFleetStatuses> LatestByHelicopterIDs(const kernel::Context& ctx,
                                                                    const std::vector<Id>& helicopter_ids) = 0;
};

// The operations the store and the service share. Every operation runs in
// the transaction the context carries, if any; WithRowLocked
// (core::db::RowLocking) locks a sheet for a partial update.
class Operations : public LatestProvider, public core::db::RowLocking {
 public:
  // The row, its schedules and its file links, in one transaction; ids from
  // the hooks, status "active" when empty.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, FleetStatus& fs) = 0;
  // Soft delete of the live row by actor; the children stay. No live row is
  // no error.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) = 0;
  // The live row with its helicopter, schedules and links (with their
  // attachments); none without an error.
  virtual kernel::Result<std::optional<FleetStatus>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // Live rows whose hexadecimal id or helicopter id contains the trimmed,
  // lower-cased filter, with their helicopters, schedules and links; limit 0
  // or less reads every row. The store takes sort as an ORDER BY text from
  // code (empty: created_at descending), the service as a sort key.
  virtual kernel::Result<FleetStatusPage> List(const kernel::Context& ctx, std::string_view filter,
                                               std::string_view sort, std::int64_t limit, std::int64_t offset) = 0;
  // The helicopter's service log (logs of deleted sheets too), newest
  // serviced_at first, with the helicopter; limit 0 or less reads every row.
  virtual kernel::Result<FleetStatusServiceLogPage> ListServiceHistoryByHelicopterID(const kernel::Context& ctx,
                                                                                     const Id& helicopter_id,
                                                                                     std::int64_t limit,
                                                                                     std::int64_t offset) = 0;
  // Moves the schedules of the live sheet into the service log and marks it
  // "serviced" at serviced_at, in one transaction under the sheet's lock;
  // core::db::ErrNotFound() without a live sheet. The links stay. The
  // service turns a zero (epoch) time into now.
  virtual kernel::Result<void> MarkServiced(const kernel::Context& ctx, const Id& id, TimePoint serviced_at,
                                            const Id& actor) = 0;
  // Writes helicopter, status, service time, flags and updated_by of the
  // live row and replaces its schedules and links by the record's lists
  // (entries with an id keep it), in one transaction under the sheet's lock.
  // No live row is no error and writes nothing.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, FleetStatus& fs) = 0;
  // Runs fn in one transaction carried by the context it is given (joining
  // one ctx carries): a write and the reads its answer needs commit together
  // or not at all. A store without a database runs fn on ctx as it is.
  virtual kernel::Result<void> InTransaction(const kernel::Context& ctx, const Body& fn) { return fn(ctx); }
};

// The store of sheets (FleetStatusRepository is the MySQL one).
class Repository : public Operations {
 public:
  // The helicopter's flight figures; zeros for an empty id, without a query.
  virtual kernel::Result<FleetStatusSummaryStats> GetSummaryStatsByHelicopterID(const kernel::Context& ctx,
                                                                                const Id& helicopter_id) = 0;
  // The figures of every helicopter that has flights, in one statement;
  // those without flights (zeros) are missing. Empty ids are left out; none
  // left asks nothing.
  virtual kernel::Result<std::unordered_map<Id, FleetStatusSummaryStats>> GetSummaryStatsByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) = 0;
};

// The fleet status service (FleetStatusService).
class Service : public Operations {
 public:
  // The summary block of the helicopter's figures (every value null without
  // flights). A failure to read them is returned; callers show the empty
  // summary FleetStatusSummary{} then.
  virtual kernel::Result<FleetStatusSummary> GetSummaryByHelicopterID(const kernel::Context& ctx,
                                                                      const Id& helicopter_id) = 0;
  // The summary block of every helicopter of the list (empty ids left out),
  // from one read of their figures; a failure of that read is returned.
  virtual kernel::Result<std::unordered_map<Id, FleetStatusSummary>> GetSummariesByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) = 0;
};

}  // namespace fleetstatus

}  // namespace fleet
