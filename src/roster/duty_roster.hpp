#pragma once
// The duty roster store: the crew list of one base for one day, one header
// row in duty_rosters and any number of crew rows in duty_roster_crews. Two
// interfaces: Repository for the reads outside a transaction, TxRepository
// for what a roster write runs inside one.
//
//   roster::DutyRosterRepository repo(pool);
//   auto headers = repo.ListHeadersByRange(ctx, base_id, from, to);      // HEMS bases' rosters
//   auto crews = repo.GetCrewsByRosterIDs(ctx, ids);
//   auto done = repo.InTx(ctx, [&](const kernel::Context& tx, roster::duty_roster::TxRepository& r)
//                                  -> kernel::Result<void> {
//     auto roster = r.LockRosterByID(tx, id);                            // held until the end
//     if (!roster) return std::unexpected(roster.error());
//     ...                                                                // an error return rolls back
//   });
//
// Every error of a statement passes unchanged, the server's error numbers
// included (1062 on idx_roster_crew_unique or idx_roster_flight_id, 3819 on a
// CHECK, 1205 and 1213 on lock waits); core::db::ErrNotFound() only where an
// operation says so. "Live" is deleted_at IS NULL; "now" is the current time
// in UTC. Ids are 16-byte values: an empty id stands for any value that is
// not one. The reads take no locks.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "roster/records.hpp"

namespace roster {

// A roster header as the reads give it, with its base's name and
// abbreviation. Shifts are clock texts "HH:MM:SS" or empty. The four
// helicopter texts are always empty here: the duty roster handler fills them
// from the roster's flight.
struct HeaderView {
  Id id;
  Id base_id;
  std::string base_name;
  std::string base_abbreviation;
  std::string helicopter_id;
  std::string helicopter_type;
  std::string helicopter_designation;
  std::string helicopter_identifier;
  std::chrono::year_month_day duty_date{};
  std::string shift_start;
  std::string shift_end;
  std::optional<TimePoint> created_at;
  Id created_by;
  std::optional<TimePoint> updated_at;
};

// A live crew row as the reads give it. name is the name label, else the
// account's first and last name joined by one blank; role the name of the
// account's role, else the role code; phone and e-mail the row's own, else
// the account's. A shift stored as 00:00:00 (no shift of the person's own)
// reads as empty.
struct CrewView {
  Id id;
  Id roster_id;
  Id user_id;
  std::string name;
  std::string role;
  std::string role_code;
  std::string crew_type;
  std::string mobile_phone;
  std::string email;
  Date date_start;
  Date date_end;
  std::string shift_start;
  std::string shift_end;
  bool flight_instructor = false;
  bool line_checker = false;
  bool supervisor = false;
  bool examiner = false;
  bool co_pilot = false;
};

// An active base of a category, for the roster's base choice.
struct BaseView {
  Id id;
  std::string base_name;
  std::string base_abbreviation;
};

// One crew row found by MatchCrewByFilter, as a crew delete reports it back.
struct DeletedCrewResult {
  Id id;
  Id roster_id;
  Id user_id;
  std::string name;
  std::string role_code;
  std::string crew_type;
  Date date_start;
  Date date_end;
};

// The category key of a base type: "base" (trimmed, any case) gives
// "regular"; every other text, the empty one and "regular" included, "hems".
std::string rosterBaseCategoryKey(std::string_view base_type);

// The UTC calendar day of a point in time.
std::chrono::year_month_day dateOnlyUTC(TimePoint t);

namespace duty_roster {

// What a roster write runs inside its transaction. Run every operation with
// the context InTx hands over, so that it joins the transaction.
class TxRepository {
 public:
  virtual ~TxRepository() = default;

  // Inserts the header; an empty id gets a new UUIDv7, written back.
  virtual kernel::Result<void> CreateHeader(const kernel::Context& ctx, DutyRoster& roster) = 0;
  // Whether a live row of crew.roster_id equals crew by the exact-match
  // filter: role_code, crew_type, name_label, mobile_phone and email equal
  // (an empty text matches only an empty text), shift_start and shift_end
  // equal, user_id equal or NULL when crew has none, date_start and date_end
  // equal (their UTC days) or NULL when crew has none.
  virtual kernel::Result<bool> CrewExists(const kernel::Context& ctx, const DutyRosterCrew& crew) = 0;
  // The id of one live roster of the base on the UTC day of duty_date (any
  // one of several); the empty id, without error, when there is none.
  virtual kernel::Result<Id> FindRosterIDByBaseDate(const kernel::Context& ctx, const Id& base_id,
                                                    TimePoint duty_date) = 0;
  // The ids of every live roster of the base on the UTC day, in no order.
  virtual kernel::Result<std::vector<Id>> FindRosterIDsByBaseDate(const kernel::Context& ctx, const Id& base_id,
                                                                  TimePoint duty_date) = 0;
  // The live header; core::db::ErrNotFound() when there is none.
  virtual kernel::Result<DutyRoster> GetRosterByID(const kernel::Context& ctx, const Id& id) = 0;
  // DELETE of every crew row of the roster, deleted ones included.
  virtual kernel::Result<void> HardDeleteCrewsByRosterID(const kernel::Context& ctx, const Id& roster_id) = 0;
  // DELETE of the header (live or not); the database removes its crew rows.
  virtual kernel::Result<void> HardDeleteHeader(const kernel::Context& ctx, const Id& id) = 0;
  // Inserts the whole crew record; an empty id gets a new UUIDv7.
  virtual kernel::Result<void> InsertCrew(const kernel::Context& ctx, DutyRosterCrew& crew) = 0;
  // Every live crew row of the roster, in no order.
  virtual kernel::Result<std::vector<DutyRosterCrew>> ListActiveCrewsByRosterID(const kernel::Context& ctx,
                                                                                const Id& roster_id) = 0;
  // As GetRosterByID, with the row locked (SELECT ... FOR UPDATE) until the
  // transaction ends; a second transaction locking it waits.
  virtual kernel::Result<DutyRoster> LockRosterByID(const kernel::Context& ctx, const Id& id) = 0;
  // The live crew rows of the rosters with filter's role_code that match by
  // the loose filter: crew_type when its trimmed text is not empty; user_id
  // when the filter has one, else name_label when its trimmed text is not
  // empty; date_start, date_end, shift_start and shift_end each when set.
  // The filter's texts are compared untrimmed. No statement for no ids.
  virtual kernel::Result<std::vector<DeletedCrewResult>> MatchCrewByFilter(const kernel::Context& ctx,
                                                                           const std::vector<Id>& roster_ids,
                                                                           const DutyRosterCrew& filter) = 0;
  // Soft delete (deleted_by and updated_by updated_by) of the live rows of
  // the roster with the role, the crew type and the user; nothing, without a
  // statement, for an empty roster or user id.
  virtual kernel::Result<void> SoftDeleteCrewByUser(const kernel::Context& ctx, const Id& roster_id,
                                                    std::string_view role_code, std::string_view crew_type,
                                                    const Id& user_id, const Id& updated_by) = 0;
  // Soft delete of the live rows equal to crew by the exact-match filter (as
  // CrewExists) on every live roster of the base on the UTC day of
  // duty_date; nothing when the base has none that day.
  virtual kernel::Result<void> SoftDeleteCrewForDate(const kernel::Context& ctx, const Id& base_id,
                                                     TimePoint duty_date, const DutyRosterCrew& crew,
                                                     const Id& updated_by) = 0;
  // Soft delete of the rows by their ids, those still live; nothing for an
  // empty list.
  virtual kernel::Result<void> SoftDeleteCrewRows(const kernel::Context& ctx,
                                                  const std::vector<DeletedCrewResult>& rows,
                                                  const Id& deleted_by) = 0;
  // Soft delete of every live crew row of the roster; none is no error.
  virtual kernel::Result<void> SoftDeleteCrewsByRosterID(const kernel::Context& ctx, const Id& roster_id,
                                                         const Id& deleted_by) = 0;
  // Soft delete of the live header (deleted_by and updated_by deleted_by);
  // core::db::ErrNotFound() when no live header has the id.
  virtual kernel::Result<void> SoftDeleteHeader(const kernel::Context& ctx, const Id& id, const Id& deleted_by) = 0;
  // Writes base_id, duty_date and updated_by (and updated_at) of the live
  // header; never flight_id. core::db::ErrNotFound() when no live header has
  // the id.
  virtual kernel::Result<void> UpdateHeader(const kernel::Context& ctx, const DutyRoster& roster) = 0;
  // Stores the flight a regular-base roster opened on its live header; no
  // live header is no error.
  virtual kernel::Result<void> UpdateFlightID(const kernel::Context& ctx, const Id& roster_id,
                                              const Id& flight_id) = 0;
};

// The function InTx runs: the transaction's context and the repository.
using TxFunc = std::function<kernel::Result<void>(const kernel::Context& tx, TxRepository& repo)>;

// The reads, outside a transaction. A base type is folded by
// rosterBaseCategoryKey.
class Reads {
 public:
  virtual ~Reads() = default;

  // The base's default shift: "start-end" (clock texts "HH:MM:SS") when both
  // are set, the start or the end alone, else the trimmed legacy text
  // default_shift_time (possibly empty). The base is looked up whether live,
  // active or not, in the category only when the trimmed type is not empty;
  // core::db::ErrNotFound() when there is no such base.
  virtual kernel::Result<std::string> GetBaseDefaultShift(const kernel::Context& ctx, const Id& base_id,
                                                          std::string_view base_type) = 0;
  // The live crew rows of the rosters, by role code, crew type and creation;
  // no statement for no ids.
  virtual kernel::Result<std::vector<CrewView>> GetCrewsByRosterIDs(const kernel::Context& ctx,
                                                                    const std::vector<Id>& roster_ids) = 0;
  // GetHeaderByIDByBaseType with "hems".
  virtual kernel::Result<std::optional<HeaderView>> GetHeaderByID(const kernel::Context& ctx, const Id& id) = 0;
  // The live header whose base row exists; read first among the bases of the
  // category and, when that finds nothing or fails, among all bases, so the
  // category decides only which read finds it. None, without error, when
  // there is no such header.
  virtual kernel::Result<std::optional<HeaderView>> GetHeaderByIDByBaseType(const kernel::Context& ctx, const Id& id,
                                                                            std::string_view base_type) = 0;
  // The active bases of the category (only base_id's when it is set), by
  // sortkey (none last), then name.
  virtual kernel::Result<std::vector<BaseView>> ListBasesByType(const kernel::Context& ctx, const Id& base_id,
                                                                std::string_view base_type) = 0;
  // ListBasesByType with "hems".
  virtual kernel::Result<std::vector<BaseView>> ListHEMSBases(const kernel::Context& ctx, const Id& base_id) = 0;
  // ListHeadersByRangeByBaseType with "hems".
  virtual kernel::Result<std::vector<HeaderView>> ListHeadersByRange(const kernel::Context& ctx, const Id& base_id,
                                                                     std::chrono::year_month_day from,
                                                                     std::chrono::year_month_day to) = 0;
  // The live headers with duty_date from from to to (both included) of the
  // bases of the category whose rows exist (only base_id's when it is set),
  // by base name, then day.
  virtual kernel::Result<std::vector<HeaderView>> ListHeadersByRangeByBaseType(const kernel::Context& ctx,
                                                                               const Id& base_id,
                                                                               std::chrono::year_month_day from,
                                                                               std::chrono::year_month_day to,
                                                                               std::string_view base_type) = 0;
};

// The reads, and the way into a transaction.
class Repository : public Reads {
 public:
  // Runs fn in one transaction (core::db::WithTransaction: it joins the one
  // the context carries): committed when fn succeeds; rolled back, with fn's
  // error returned, when it fails.
  virtual kernel::Result<void> InTx(const kernel::Context& ctx, const TxFunc& fn) = 0;
};

}  // namespace duty_roster

// The MySQL store of both interfaces. Every statement runs on the
// transaction the context carries, else on the pool.
class DutyRosterRepository final : public duty_roster::Repository, public duty_roster::TxRepository {
 public:
  // Without a pool every operation answers core::db::ErrInvalidDB().
  explicit DutyRosterRepository(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {}

  // Repository
  kernel::Result<std::string> GetBaseDefaultShift(const kernel::Context& ctx, const Id& base_id,
                                                  std::string_view base_type) override;
  kernel::Result<std::vector<CrewView>> GetCrewsByRosterIDs(const kernel::Context& ctx,
                                                            const std::vector<Id>& roster_ids) override;
  kernel::Result<std::optional<HeaderView>> GetHeaderByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<HeaderView>> GetHeaderByIDByBaseType(const kernel::Context& ctx, const Id& id,
                                                                    std::string_view base_type) override;
  kernel::Result<void> InTx(const kernel::Context& ctx, const duty_roster::TxFunc& fn) override;
  kernel::Result<std::vector<BaseView>> ListBasesByType(const kernel::Context& ctx, const Id& base_id,
                                                        std::string_view base_type) override;
  kernel::Result<std::vector<BaseView>> ListHEMSBases(const kernel::Context& ctx, const Id& base_id) override;
  kernel::Result<std::vector<HeaderView>> ListHeadersByRange(const kernel::Context& ctx, const Id& base_id,
                                                             std::chrono::year_month_day from,
                                                             std::chrono::year_month_day to) override;
  kernel::Result<std::vector<HeaderView>> ListHeadersByRangeByBaseType(const kernel::Context& ctx, const Id& base_id,
                                                                       std::chrono::year_month_day from,
                                                                       std::chrono::year_month_day to,
                                                                       std::string_view base_type) override;

  // TxRepository
  kernel::Result<void> CreateHeader(const kernel::Context& ctx, DutyRoster& roster) override;
  kernel::Result<bool> CrewExists(const kernel::Context& ctx, const DutyRosterCrew& crew) override;
  kernel::Result<Id> FindRosterIDByBaseDate(const kernel::Context& ctx, const Id& base_id,
                                            TimePoint duty_date) override;
  kernel::Result<std::vector<Id>> FindRosterIDsByBaseDate(const kernel::Context& ctx, const Id& base_id,
                                                          TimePoint duty_date) override;
  kernel::Result<DutyRoster> GetRosterByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<void> HardDeleteCrewsByRosterID(const kernel::Context& ctx, const Id& roster_id) override;
  kernel::Result<void> HardDeleteHeader(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<void> InsertCrew(const kernel::Context& ctx, DutyRosterCrew& crew) override;
  kernel::Result<std::vector<DutyRosterCrew>> ListActiveCrewsByRosterID(const kernel::Context& ctx,
                                                                        const Id& roster_id) override;
  kernel::Result<DutyRoster> LockRosterByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::vector<DeletedCrewResult>> MatchCrewByFilter(const kernel::Context& ctx,
                                                                   const std::vector<Id>& roster_ids,
                                                                   const DutyRosterCrew& filter) override;
  kernel::Result<void> SoftDeleteCrewByUser(const kernel::Context& ctx, const Id& roster_id,
                                            std::string_view role_code, std::string_view crew_type, const Id& user_id,
                                            const Id& updated_by) override;
  kernel::Result<void> SoftDeleteCrewForDate(const kernel::Context& ctx, const Id& base_id, TimePoint duty_date,
                                             const DutyRosterCrew& crew, const Id& updated_by) override;
  kernel::Result<void> SoftDeleteCrewRows(const kernel::Context& ctx, const std::vector<DeletedCrewResult>& rows,
                                          const Id& deleted_by) override;
  kernel::Result<void> SoftDeleteCrewsByRosterID(const kernel::Context& ctx, const Id& roster_id,
                                                 const Id& deleted_by) override;
  kernel::Result<void> SoftDeleteHeader(const kernel::Context& ctx, const Id& id, const Id& deleted_by) override;
  kernel::Result<void> UpdateHeader(const kernel::Context& ctx, const DutyRoster& roster) override;
  kernel::Result<void> UpdateFlightID(const kernel::Context& ctx, const Id& roster_id, const Id& flight_id) override;

 private:
  // The carried transaction, else the pool; none without a pool.
  kernel::Result<core::db::Executor*> Exec(const kernel::Context& ctx);
  // The live header of the id, with suffix (" FOR UPDATE" or empty).
  kernel::Result<DutyRoster> ReadRoster(const kernel::Context& ctx, const Id& id, std::string_view suffix);
  // The header select with the condition, the parameters and the order.
  kernel::Result<std::vector<HeaderView>> ReadHeaders(const kernel::Context& ctx, bool by_category,
                                                      const std::string& condition, core::db::Params params,
                                                      std::string_view order);
  // Soft delete (deleted_at, deleted_by, updated_by) of the crew rows
  // matching condition.
  kernel::Result<void> SoftDeleteCrews(const kernel::Context& ctx, const std::string& condition,
                                       core::db::Params params, const Id& by);

  std::shared_ptr<core::db::Pool> pool_;
};

}  // namespace roster
