#pragma once
// The flight: one duty day of one crew and aircraft, numbered by its mission
// code ("M-042426-001"), with the takeover that opened it as the reads bring
// it along, and the two interfaces the rest of the system reaches flights
// through: flight::Repository (the store; FlightRepository is the MySQL one)
// and flight::Service (FlightService implements it).
//
//   auto service = std::make_shared<flights::FlightService>(std::make_shared<flights::FlightRepository>(pool));
//   flights::Flight f;
//   f.date = std::chrono::year_month_day{...};
//   auto made = service->Create(ctx, f);              // f.id and f.mission_code filled
//   auto found = service->GetByID(ctx, f.id);         // std::optional<Flight>, takeover preloaded
//
// The takeover side (takeover_acs and what hangs below it) is written by the
// roster and inspections modules, which sit above this one; its records are
// declared in flights/takeover_records.hpp, and the flights reads load them
// by their own statements (flights/takeover_view.hpp) and never write them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/table.hpp"
#include "core/schema/record.hpp"
#include "flights/takeover_records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace flights {

using core::schema::Id;
using core::schema::TimePoint;

// A relation a read brings along: loaded says the read asked for it (a read
// without the relation leaves it false); value is what it found, an empty
// optional or list when the key matched nothing.
template <class T>
struct Loaded {
  bool loaded = false;
  T value{};
};

// ---- The record ----

// One duty day of one crew and aircraft (table "flights").
struct Flight : core::schema::AuditFields {
  Id id;
  std::string status;  // "draft"; left empty, an insert takes the column default
  std::chrono::year_month_day date{};
  std::string mission_code;  // empty is NULL
  Id takeover_ac_id;
  std::optional<TimePoint> deleted_at;
  Id deleted_by;

  // Read-only: computed by the reads under these names, never written. The
  // table holds empty columns of the same names (see FlightColumns).
  Id duty_roster_id;            // a live duty roster whose flight_id is this flight
  Id reserve_ac_id;             // the reserve aircraft of the flight's live takeover
  std::string created_by_name;  // "first last", trimmed; "" without such a user
  std::string updated_by_name;

  // The takeover of takeover_ac_id, for the reads that preload it.
  Loaded<std::optional<TakeoverAc>> takeover;

  static constexpr std::string_view TableName() { return "flights"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// One page of flights and the number of matching flights before paging.
struct FlightPage {
  std::vector<Flight> flights;
  std::int64_t total = 0;
};

namespace flight {

// What a list of flights is asked for.
struct ListQuery {
  std::string search;      // LIKE "%search%" on the mission code, as given (wildcards keep their meaning)
  std::string date;        // "YYYY-MM-DD" compared with the date as given; "" for any
  std::string sort;        // the store takes an ORDER BY text from code; the service a sort key
  std::int64_t limit = 0;  // 0 or less: every matching flight
  std::int64_t offset = 0;
};

// The operations on flights that the store (Repository) and the
// service (Service) share. Every read sees live flights only (deleted_at
// NULL) and computes duty_roster_id and reserve_ac_id; "with names" reads
// also give created_by_name and updated_by_name. A missing row is an empty
// optional, never an error; database errors are returned unchanged. Every
// statement runs in the transaction the context carries, if any.
//
// Preloads: the full set is the takeover with its base, its reserve aircraft
// (with helicopter and flight inspection), its crew rows and its other
// people; the short set the takeover with its reserve aircraft (with
// helicopter and flight inspection). Each relation is one statement for the
// whole result, none when no row has a key for it.
class Operations {
 public:
  virtual ~Operations() = default;

  // Inserts f: a new id when it has none (f.id is filled), an empty status
  // left to the column default "draft", created_at and updated_at now. The
  // service numbers f first (see Service).
  virtual kernel::Result<void> Create(const kernel::Context& ctx, Flight& f) = 0;
  // Saves every stored column of f by id, zero values included; inserts f
  // when no row has the id. The read-only fields are never written.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, Flight& f) = 0;
  // The live flight's updater set to actor and its update time to now, and
  // nothing else: its row is locked first (FOR UPDATE) in the transaction
  // ctx carries, so a concurrent write of its other columns is kept and a
  // concurrent delete is waited for. Whether there was a live flight.
  virtual kernel::Result<bool> MarkUpdatedBy(const kernel::Context& ctx, const Id& id, const Id& actor) = 0;
  // Soft delete by actor; a missing or already deleted flight is success and
  // keeps its first deleted_at. Missions and flight data are not touched.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) = 0;

  // With names, full set; the earliest created match.
  virtual kernel::Result<std::optional<Flight>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // With names, full set; the earliest created match.
  virtual kernel::Result<std::optional<Flight>> GetByTakeoverAcID(const kernel::Context& ctx,
                                                                  const Id& takeover_id) = 0;
  // With names, full set: the flight of the live takeover of the reserve
  // aircraft; the earliest created match.
  virtual kernel::Result<std::optional<Flight>> GetByReserveAcID(const kernel::Context& ctx,
                                                                 const Id& reserve_ac_id) = 0;
  // Full set: the flight of the live duty roster; the earliest created match.
  virtual kernel::Result<std::optional<Flight>> GetByDutyRosterID(const kernel::Context& ctx, const Id& roster_id) = 0;
  // Full set, no order; an empty list asks nothing.
  virtual kernel::Result<std::vector<Flight>> ListByTakeoverAcIDs(const kernel::Context& ctx,
                                                                  const std::vector<Id>& takeover_ids) = 0;
  // Short set, no order: the flights of the live duty rosters; an empty list
  // asks nothing.
  virtual kernel::Result<std::vector<Flight>> ListByDutyRosterIDs(const kernel::Context& ctx,
                                                                  const std::vector<Id>& roster_ids) = 0;
  // As ListByDutyRosterIDs, with the takeover header alone (nothing below
  // it): what a list of rosters shows of their flights.
  virtual kernel::Result<std::vector<Flight>> ListWithTakeoverHeadersByDutyRosterIDs(
      const kernel::Context& ctx, const std::vector<Id>& roster_ids) = 0;
  // With names, full set: the flights on whose live duty roster the user is
  // a live crew member, whoever created them; newest date first, then newest
  // created. Paged when limit is above 0.
  virtual kernel::Result<FlightPage> ListByUserID(const kernel::Context& ctx, const Id& user_id, std::int64_t limit,
                                                  std::int64_t offset) = 0;
  // With names, full set: the creator's flights matching the query, in the
  // order of query.sort, else newest date first, then newest created. Paged
  // when limit is above 0.
  virtual kernel::Result<FlightPage> ListByCreatedBy(const kernel::Context& ctx, const Id& creator,
                                                     const ListQuery& query) = 0;
  // With names, short set: the flights matching the query, in the order of
  // query.sort (the store: unordered when it is empty). Paged when limit is
  // above 0.
  virtual kernel::Result<FlightPage> List(const kernel::Context& ctx, const ListQuery& query) = 0;
};

// The store of flights (FlightRepository is the MySQL one): the operations
// as they are, query.sort an ORDER BY text from code, and what numbering
// needs.
class Repository : public Operations {
 public:
  // The greatest live mission code with prefix, "" when there is none
  // (mission_code::LatestWithPrefix).
  virtual kernel::Result<std::string> GetLatestMissionCodeByPrefix(const kernel::Context& ctx,
                                                                   std::string_view prefix) = 0;
  // Runs fn in one transaction, joined to the one ctx carries if any (as a
  // save point), that first takes the mission code lock of prefix
  // (mission_code::LockPrefix). fn's context carries the transaction. A lock
  // not obtained is the error, and fn does not run.
  virtual kernel::Result<void> WithMissionCodeLock(
      const kernel::Context& ctx, std::string_view prefix,
      const std::function<kernel::Result<void>(const kernel::Context&)>& fn) = 0;
};

// What the rest of the system reads and writes flights through
// (FlightService is the implementation). Every operation is the store's,
// with its arguments and result unchanged, except:
// - Create numbers the flight: the prefix of today in the server's local
//   time zone (mission_code::BuildPrefix), the day's greatest live code and
//   the code after it (mission_code::NextFromLatest), which replaces any
//   code f had, then the insert; the lookup and the insert run in one
//   transaction under the prefix's lock, so two creations never share a
//   code. A failing lookup or lock inserts nothing. Inside a carried
//   transaction the lock is held until that transaction ends.
// - ListByCreatedBy and List take a sort key in query.sort
//   (NormalizeFlightSort).
class Service : public Operations {};

}  // namespace flight

}  // namespace flights
