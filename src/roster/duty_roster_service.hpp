#pragma once
// The duty roster service: creates and updates rosters with their crews,
// spreads ranged assignments over every day of their range at the roster's
// base, soft-deletes and hard-deletes rosters and removes single crew
// assignments. Every write is one transaction of the store (InTx): it
// completes as a whole or leaves nothing behind. The reads pass straight
// through to the store.
//
//   roster::DutyRosterService rosters(std::make_shared<roster::DutyRosterRepository>(pool));
//   auto rows = roster::BuildDutyRosterCrewRows(input, actor);      // the crew rules
//   auto made = rosters.Create(ctx, header, *rows);                  // header.id is set
//   auto gone = rosters.DeleteCrews(ctx, header.id, filters, actor); // the rows removed, each once
//
// Errors: the first failing statement ends the operation and its error comes
// back unchanged (the server's error numbers included: 1062 on a repeated
// crew key, 3819 on a date range whose end lies before its start, 1213 on a
// deadlock between two writes); core::db::ErrNotFound() where a named roster
// must exist. Nothing is retried.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "roster/duty_roster.hpp"
#include "roster/records.hpp"

namespace roster {

namespace duty_roster {

// What the duty roster handlers and the takeover call: the store's reads,
// passed through unchanged, and the writes.
class Service : public Reads {
 public:
  // Inserts the header (its id written back into roster), then every crew as
  // a row of it, in list order and without an existence test, then spreads
  // the ranged crews over the other days of their range. The crews' shifts
  // are put into their write form first (none becomes 00:00:00), in place.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, DutyRoster& roster,
                                      std::vector<DutyRosterCrew>& crews) = 0;
  // Soft delete of the live roster and its live crew rows by actor; copies
  // of ranged assignments on other days stay. core::db::ErrNotFound() when
  // no live roster has the id.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& roster_id, const Id& actor) = 0;
  // Soft delete of the live crew rows that match a filter (the store's loose
  // filter) on every live roster of the roster's base on the filter's days:
  // its range when its role takes one and both days are set, else the
  // roster's own day. The rows removed, each once, in no particular order.
  // No filters: an empty list without a transaction. The filters' shifts are
  // put into their match form, in place. core::db::ErrNotFound() when no live
  // roster has the id.
  virtual kernel::Result<std::vector<DeletedCrewResult>> DeleteCrews(const kernel::Context& ctx, const Id& roster_id,
                                                                     std::vector<DutyRosterCrew>& filters,
                                                                     const Id& actor) = 0;
  // Removes the roster's crew rows, then the roster, for good; a missing
  // roster is no error.
  virtual kernel::Result<void> HardDelete(const kernel::Context& ctx, const Id& roster_id) = 0;
  // The start and end clocks ("HH:MM:SS", each possibly empty) of the base's
  // default shift, by the shift range rule; two empty texts for an empty
  // base id. core::db::ErrNotFound() when there is no such base.
  virtual kernel::Result<std::pair<std::string, std::string>> ResolveBaseDefaultShiftRange(
      const kernel::Context& ctx, const Id& base_id, std::string_view base_type) = 0;
  // With the roster locked: writes base_id, duty_date and updated_by of the
  // header (an empty base_id or a duty_date that is no day keeps the locked
  // row's). With crews: replaces each account holder's live rows in the same
  // role and crew type and adds each crew unless an equal live row exists,
  // spreads the ranged crews over the other days of their range, and removes
  // the old ranged rows of this roster from every day that no new assignment
  // of the same person, role and crew type covers any more. Crew rows not
  // named stay. The crews' shifts are put into their write form first, in
  // place. core::db::ErrNotFound() when no live roster has roster.id.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, DutyRoster& roster,
                                      std::vector<DutyRosterCrew>& crews) = 0;
  // Stores the roster's flight link (UPDATE duty_rosters SET flight_id) on
  // the live roster.
  virtual kernel::Result<void> LinkFlight(const kernel::Context& ctx, const Id& roster_id, const Id& flight_id) = 0;
  // Runs fn in one transaction of the store, which the service's writes and
  // every store that looks for the carried transaction join: committed when
  // fn succeeds, rolled back, with fn's error, when it fails.
  virtual kernel::Result<void> InTx(const kernel::Context& ctx,
                                    const std::function<kernel::Result<void>(const kernel::Context&)>& fn) = 0;
};

}  // namespace duty_roster

// The service on the duty roster store.
class DutyRosterService final : public duty_roster::Service {
 public:
  explicit DutyRosterService(std::shared_ptr<duty_roster::Repository> repo) : repo_(std::move(repo)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, DutyRoster& roster,
                              std::vector<DutyRosterCrew>& crews) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& roster_id, const Id& actor) override;
  kernel::Result<std::vector<DeletedCrewResult>> DeleteCrews(const kernel::Context& ctx, const Id& roster_id,
                                                             std::vector<DutyRosterCrew>& filters,
                                                             const Id& actor) override;
  kernel::Result<std::string> GetBaseDefaultShift(const kernel::Context& ctx, const Id& base_id,
                                                  std::string_view base_type) override {
    return repo_->GetBaseDefaultShift(ctx, base_id, base_type);
  }
  kernel::Result<std::vector<CrewView>> GetCrewsByRosterIDs(const kernel::Context& ctx,
                                                            const std::vector<Id>& roster_ids) override {
    return repo_->GetCrewsByRosterIDs(ctx, roster_ids);
  }
  kernel::Result<std::optional<HeaderView>> GetHeaderByID(const kernel::Context& ctx, const Id& id) override {
    return repo_->GetHeaderByID(ctx, id);
  }
  kernel::Result<std::optional<HeaderView>> GetHeaderByIDByBaseType(const kernel::Context& ctx, const Id& id,
                                                                    std::string_view base_type) override {
    return repo_->GetHeaderByIDByBaseType(ctx, id, base_type);
  }
  kernel::Result<void> HardDelete(const kernel::Context& ctx, const Id& roster_id) override;
  kernel::Result<std::vector<BaseView>> ListBasesByType(const kernel::Context& ctx, const Id& base_id,
                                                        std::string_view base_type) override {
    return repo_->ListBasesByType(ctx, base_id, base_type);
  }
  kernel::Result<std::vector<BaseView>> ListHEMSBases(const kernel::Context& ctx, const Id& base_id) override {
    return repo_->ListHEMSBases(ctx, base_id);
  }
  kernel::Result<std::vector<HeaderView>> ListHeadersByRange(const kernel::Context& ctx, const Id& base_id,
                                                             std::chrono::year_month_day from,
                                                             std::chrono::year_month_day to) override {
    return repo_->ListHeadersByRange(ctx, base_id, from, to);
  }
  kernel::Result<std::vector<HeaderView>> ListHeadersByRangeByBaseType(const kernel::Context& ctx, const Id& base_id,
                                                                       std::chrono::year_month_day from,
                                                                       std::chrono::year_month_day to,
                                                                       std::string_view base_type) override {
    return repo_->ListHeadersByRangeByBaseType(ctx, base_id, from, to, base_type);
  }
  kernel::Result<std::pair<std::string, std::string>> ResolveBaseDefaultShiftRange(const kernel::Context& ctx,
                                                                                   const Id& base_id,
                                                                                   std::string_view base_type) override;
  kernel::Result<void> Update(const kernel::Context& ctx, DutyRoster& roster,
                              std::vector<DutyRosterCrew>& crews) override;
  kernel::Result<void> LinkFlight(const kernel::Context& ctx, const Id& roster_id, const Id& flight_id) override;
  kernel::Result<void> InTx(const kernel::Context& ctx,
                            const std::function<kernel::Result<void>(const kernel::Context&)>& fn) override;

 private:
  std::shared_ptr<duty_roster::Repository> repo_;
};

// The shift of a roster update: the current start and end (trimmed) when both
// are set, without a lookup; else each missing side from the base's default
// shift (the service's ResolveBaseDefaultShiftRange, whose error is returned).
kernel::Result<std::pair<std::string, std::string>> ResolveDutyRosterShiftDefaultsForUpdate(
    const kernel::Context& ctx, duty_roster::Service& service, const Id& base_id, std::string_view base_type,
    std::string_view current_start, std::string_view current_end);

}  // namespace roster
