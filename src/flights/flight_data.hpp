#pragma once
// Flight data: the form of one flown mission (table "flight_data", record
// flights::FlightData in flights/records.hpp, declared on the entity frame in
// flights/flight_data_entity.hpp), its completeness rule, the SPO detail
// lists read from the optional SPO tables, the store and the service.
//
//   flights::FlightDataRepository repo(pool);           // probes the six SPO tables once
//   flights::FlightDataService svc(std::make_shared<flights::FlightDataRepository>(pool));
//   flights::FlightData fd{.mission_id = mission, .pilot_id = creator};
//   fd.created_by = fd.updated_by = creator;
//   auto done = svc.CreatePlaceholder(tx, fd);          // joins the transaction tx carries; fd.id filled in
//   auto row = svc.GetByMissionID(ctx, mission);        // the newest live row, or none
//   bool complete = flights::IsComplete(row->has_value() ? &**row : nullptr);
//
// A read that finds nothing answers none, never an error; database errors
// pass unchanged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/db.hpp"
#include "flights/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace flights {

// ---- SPO read models (no table of their own) ----

struct SPOHESLOFlight {
  Id id;
  std::int64_t rot = 0;
  Id fuel_truck_id;
  std::string fuel_truck_name;
  Id logging_sling_id;
  std::string logging_sling_name;
};
struct SPOHESLOSling {
  Id id;
  Id heslo_flight_id;
  Id sling_id;
  std::string sling_name;
};
struct SPOHESLODetails {
  std::vector<SPOHESLOFlight> flights;
  std::vector<SPOHESLOSling> slings;
};
struct SPOLoggingSling {
  Id id;
  Id sling_id;
  std::string sling_name;
};
struct SPOLoggingDetails {
  std::vector<SPOLoggingSling> slings;
};
struct SPOHECFlight {
  Id id;
  std::int64_t rot = 0;
  std::int64_t hec_cycle = 0;
  Id equipment_id;
  std::string equipment_name;
};
struct SPOHECSling {
  Id id;
  Id sling_id;
  std::string sling_name;
};
struct SPOHECLoad {
  Id id;
  std::string load_category;
  std::int64_t quantity = 0;
};
struct SPOHECDetails {
  std::vector<SPOHECFlight> flights;
  std::vector<SPOHECSling> slings;
  std::vector<SPOHECLoad> loads;
};
// The three SPO sections of one flight data row; every list empty when its
// table does not exist.
struct SPODetails {
  SPOHESLODetails heslo;
  SPOLoggingDetails logging;
  SPOHECDetails hec;
};

// ---- domain errors, compared by identity (Is) ----

const kernel::Error& ErrFlightDataRequired();                      // "flight_data required"
const kernel::Error& ErrFlightDataPilotReference();                // "flight_data pilot reference invalid"
const kernel::Error& ErrFlightDataOriginLocationReference();       // "flight_data origin location reference invalid"
const kernel::Error& ErrFlightDataDestinationLocationReference();  // "... destination location reference invalid"

// Whether the form is complete, the tests in this order, the first failing
// one answering false (no record is false):
//   1. mission and pilot ids set;
//   2. exactly one origin (ICAO or hospital) and exactly one destination;
//   3. take-off and landing set;
//   4. duration, RED, max N1, max N2, passengers, landings and rotor brake
//      cycles each greater than zero;
//   5. ticket number and engine not blank;
//   6. delivery note number and customer name not blank;
//   7. flight plan distance, time and true course, and the four fuel
//      figures each greater than zero (NaN is not);
//   8. other information not blank.
// Hook releases and the flight type play no part; only the row's own
// columns count.
bool IsComplete(const FlightData* fd);

// The location rule of every write but the placeholder's: exactly one
// non-empty id for the origin (else ErrFlightDataOriginLocationReference),
// then for the destination (else ErrFlightDataDestinationLocationReference).
kernel::Result<void> CheckFlightDataLocations(const FlightData& fd);

// A page of rows with the count of all matching rows.
struct FlightDataPage {
  std::vector<FlightData> rows;
  std::int64_t total = 0;
};

// The list's filters: each empty one adds nothing.
struct FlightDataFilter {
  std::string date;  // "YYYY-MM-DD", checked by the caller; matches DATE(take_off)
  Id mission_id;
  Id flight_data_id;
};

class FlightDataStore {
 public:
  virtual ~FlightDataStore() = default;
  // Inserts fd: a new UUIDv7 when it has no id, created_at now when unset
  // and updated_at created_at when unset; fd carries the stored id. Runs in
  // the transaction the context carries, if any.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, FlightData& fd) = 0;
  // Writes every column but id, created_at and created_by by id, updated_at
  // now; the caller read the live row first. Never in a carried transaction.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, FlightData& fd) = 0;
  // Soft-deletes the live row; no live row is no error.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& by) = 0;
  virtual kernel::Result<std::optional<FlightData>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // The newest live row of the mission (created_at, then the smaller id).
  virtual kernel::Result<std::optional<FlightData>> GetByMissionID(const kernel::Context& ctx, const Id& mission) = 0;
  // GetByMissionID of every mission at once, in one statement: the newest
  // live row of each mission that has one, by mission id.
  virtual kernel::Result<std::unordered_map<Id, FlightData>> GetByMissionIDs(const kernel::Context& ctx,
                                                                             const std::vector<Id>& missions) = 0;
  // The newest live row of the flight's live missions.
  virtual kernel::Result<std::optional<FlightData>> GetByFlightID(const kernel::Context& ctx, const Id& flight) = 0;
  // Live rows by "take_off DESC, created_at DESC" (no take-off last),
  // counted first; one page when limit is positive, else every row.
  virtual kernel::Result<FlightDataPage> List(const kernel::Context& ctx, const FlightDataFilter& filter,
                                              std::int64_t limit, std::int64_t offset) = 0;
  // The SPO lists of each row from the optional tables that exist, by row
  // id: one statement per table for all the rows, every non-empty id given
  // an entry (empty lists when it has no rows); no ids, no statement.
  virtual kernel::Result<std::unordered_map<Id, SPODetails>> GetSPODetailsByFlightDataIDs(
      const kernel::Context& ctx, const std::vector<Id>& ids) = 0;
};

// The store on MariaDB. Which SPO tables exist is probed once, here, in the
// order heslo_flights, heslo_slings, logging_slings, hec_flights,
// hec_slings, hec_loads; a failed probe counts as absent, and a table
// created later is read only after a restart.
class FlightDataRepository final : public FlightDataStore {
 public:
  explicit FlightDataRepository(std::shared_ptr<core::db::Pool> pool);

  kernel::Result<void> Create(const kernel::Context& ctx, FlightData& fd) override;
  kernel::Result<void> Update(const kernel::Context& ctx, FlightData& fd) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& by) override;
  kernel::Result<std::optional<FlightData>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<FlightData>> GetByMissionID(const kernel::Context& ctx, const Id& mission) override;
  kernel::Result<std::unordered_map<Id, FlightData>> GetByMissionIDs(const kernel::Context& ctx,
                                                                     const std::vector<Id>& missions) override;
  kernel::Result<std::optional<FlightData>> GetByFlightID(const kernel::Context& ctx, const Id& flight) override;
  kernel::Result<FlightDataPage> List(const kernel::Context& ctx, const FlightDataFilter& filter, std::int64_t limit,
                                      std::int64_t offset) override;
  kernel::Result<std::unordered_map<Id, SPODetails>> GetSPODetailsByFlightDataIDs(
      const kernel::Context& ctx, const std::vector<Id>& ids) override;
  // The lists of one row; an empty id gives empty lists without a statement.
  kernel::Result<SPODetails> GetSPODetailsByFlightDataID(const kernel::Context& ctx, const Id& id);

  // The SPO tables found at construction.
  struct SPOTables {
    bool heslo_flights = false, heslo_slings = false, logging_slings = false;
    bool hec_flights = false, hec_slings = false, hec_loads = false;
  };
  const SPOTables& Tables() const { return spo_; }

 private:
  kernel::Result<std::optional<FlightData>> First(const kernel::Context& ctx, std::string_view where,
                                                  core::db::Params params, std::string_view order);
  std::shared_ptr<core::db::Pool> pool_;
  SPOTables spo_;
};

// The service over a store: the location rule of Create and Update, the
// placeholder create without it, and the reads and the delete passed through.
class FlightDataService {
 public:
  explicit FlightDataService(std::shared_ptr<FlightDataStore> repo) : repo_(std::move(repo)) {}
  virtual ~FlightDataService() = default;

  // No record: ErrFlightDataRequired. Then exactly one origin id set (else
  // ErrFlightDataOriginLocationReference), then exactly one destination id
  // (else ErrFlightDataDestinationLocationReference); nothing is written
  // on a refusal.
  kernel::Result<void> Create(const kernel::Context& ctx, FlightData* fd);
  // The empty form a new mission carries: no location rule; joins the
  // transaction the context carries.
  kernel::Result<void> CreatePlaceholder(const kernel::Context& ctx, FlightData* fd);
  // The rules of Create, then the store's update.
  kernel::Result<void> Update(const kernel::Context& ctx, FlightData* fd);
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& by) {
    return repo_->Delete(ctx, id, by);
  }
  kernel::Result<std::optional<FlightData>> GetByID(const kernel::Context& ctx, const Id& id) {
    return repo_->GetByID(ctx, id);
  }
  kernel::Result<std::optional<FlightData>> GetByMissionID(const kernel::Context& ctx, const Id& mission) {
    return repo_->GetByMissionID(ctx, mission);
  }
  kernel::Result<std::unordered_map<Id, FlightData>> GetByMissionIDs(const kernel::Context& ctx,
                                                                     const std::vector<Id>& missions) {
    return repo_->GetByMissionIDs(ctx, missions);
  }
  kernel::Result<std::optional<FlightData>> GetByFlightID(const kernel::Context& ctx, const Id& flight) {
    return repo_->GetByFlightID(ctx, flight);
  }
  kernel::Result<FlightDataPage> List(const kernel::Context& ctx, const FlightDataFilter& filter, std::int64_t limit,
                                      std::int64_t offset) {
    return repo_->List(ctx, filter, limit, offset);
  }
  kernel::Result<std::unordered_map<Id, SPODetails>> GetSPODetailsByFlightDataIDs(const kernel::Context& ctx,
                                                                                  const std::vector<Id>& ids) {
    return repo_->GetSPODetailsByFlightDataIDs(ctx, ids);
  }

 private:
  std::shared_ptr<FlightDataStore> repo_;
};

}  // namespace flights
