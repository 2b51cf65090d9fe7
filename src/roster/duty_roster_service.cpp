/*
 * Carries out the duty roster writes, each in one transaction of the store, and fills in missing
 * shift times from a base's default. The helpers in the unnamed namespace handle ranged crews:
 * they turn a range into days, find or create the roster of each day at the same base, and put the
 * crew row there. Create and Update share that path; Update also reads the old crew rows before it
 * writes, so that it can afterwards clear the days the new ranges no longer cover. Store errors
 * travel up as returned results, and one that leaves the transaction body ends the write.
 */
#include "roster/duty_roster_service.hpp"

#include <unordered_map>
#include <unordered_set>

#include "kernel/text.hpp"
#include "roster/crew_rules.hpp"

namespace roster {

namespace {

using duty_roster::TxRepository;
using kernel::Result;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// A ranged crew with its first and last day.
struct RangeAssignment {
  DutyRosterCrew crew;
  // Both days are unwrapped from the crew's optional dates, so later steps need not test them
  // again.
  year_month_day start;
  year_month_day end;
};

// The crews whose role takes a range and that carry both days, the end not
// before the start, in list order.
std::vector<RangeAssignment> collectRangeAssignments(const std::vector<DutyRosterCrew>& crews) {
  std::vector<RangeAssignment> out;
  for (const auto& crew : crews) {
    if (!isRoleRangeAssignable(crew.role_code) || !crew.date_start || !crew.date_end) continue;
    // A range of one day (start equal to end) passes; only a reversed one is dropped, which keeps
    // it from being spread.
    if (sys_days(*crew.date_end) < sys_days(*crew.date_start)) continue;
    out.push_back({crew, *crew.date_start, *crew.date_end});
  }
  return out;
}

// Every day from start to end, both included, ascending.
std::vector<year_month_day> expandDateRange(year_month_day start, year_month_day end) {
  std::vector<year_month_day> out;
  // Counting in sys_days carries the loop over month and year ends: 30 January to 2 February gives
  // four days. An end before the start gives an empty list.
  for (sys_days d = sys_days(start); d <= sys_days(end); d += std::chrono::days(1)) out.emplace_back(d);
  return out;
}

// The rows of one account holder in one role and crew type on one roster,
// which a new row of them replaces; empty without a roster or a user.
std::string replaceByUserKey(const DutyRosterCrew& crew) {
  // The empty text tells putCrew that there is nothing to replace, so a crew member without an
  // account never triggers the soft delete by user.
  if (crew.roster_id.Empty() || crew.user_id.Empty()) return "";
  return crew.roster_id.ToString() + "|" + Folded(crew.role_code) + "|" + Folded(crew.crew_type) + "|" +
         crew.user_id.ToString();
}

// One person in one role and crew type, whatever the roster and the range.
std::string assignmentKey(const DutyRosterCrew& crew) {
  // The name label is part of the key because crews without an account share the same empty user
  // id and would otherwise count as one person.
  return Folded(crew.role_code) + "|" + crew.user_id.ToString() + "|" + Folded(crew.crew_type) + "|" +
         Folded(crew.name_label);
}

// Finding an equal row counts as success and writes nothing, so putting the same crew twice leaves
// one row.
Result<void> insertUnlessExists(const kernel::Context& tx, TxRepository& repo, DutyRosterCrew& crew) {
  auto exists = repo.CrewExists(tx, crew);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  return repo.InsertCrew(tx, crew);
}

// crew as a new row of the roster: soft-deletes the user's rows it replaces
// (once per key in seen), then inserts it unless an equal live row exists.
Result<void> putCrew(const kernel::Context& tx, TxRepository& repo, const DutyRosterCrew& crew, const Id& roster_id,
                     const Id& updated_by, std::unordered_set<std::string>& seen) {
  DutyRosterCrew copy = crew;
  copy.id = Id();
  copy.roster_id = roster_id;
  // The roster id must be set before this, since the key contains it. Only the first crew with a
  // key deletes: when a list names one user twice in the same role and crew type, say with two
  // shifts, the second must not remove the row just inserted for the first.
  if (const auto key = replaceByUserKey(copy); !key.empty() && seen.insert(key).second) {
    auto gone = repo.SoftDeleteCrewByUser(tx, copy.roster_id, copy.role_code, copy.crew_type, copy.user_id, updated_by);
    if (!gone) return gone;
  }
  return insertUnlessExists(tx, repo, copy);
}

Result<Id> lockFound(const kernel::Context& tx, TxRepository& repo, const Id& id) {
  auto locked = repo.LockRosterByID(tx, id);
  if (!locked) return std::unexpected(locked.error());
  return id;
}

// The roster of the day at the source's base: a live one, locked, else a new
// header with the source's base and authors. Two writers may both find none
// and create one each; a failed insert looks once more before it fails.
Result<Id> ensureRosterForDate(const kernel::Context& tx, TxRepository& repo, const DutyRoster& source,
                               year_month_day day) {
  auto found = repo.FindRosterIDByBaseDate(tx, source.base_id, sys_days(day));
  if (!found) return std::unexpected(found.error());
  // An existing roster is locked before crew rows are added to it; its header is left as it is.
  if (!found->Empty()) return lockFound(tx, repo, *found);
  DutyRoster header;
  header.base_id = source.base_id;
  header.duty_date = day;
  header.created_by = source.created_by;
  header.updated_by = source.updated_by;
  auto created = repo.CreateHeader(tx, header);
  // CreateHeader writes the new id into the header, which is why it is read only after success.
  if (created) return header.id;
  auto again = repo.FindRosterIDByBaseDate(tx, source.base_id, sys_days(day));
  if (!again) return std::unexpected(again.error());
  // Still no roster after the second look means the insert failed for another reason, so the
  // insert's own error is returned, not the lookup's.
  if (again->Empty()) return std::unexpected(created.error());
  return lockFound(tx, repo, *again);
}

// Puts each ranged crew on the roster of every other day of its range.
Result<void> addRangeAssignments(const kernel::Context& tx, TxRepository& repo, const DutyRoster& roster,
                                 const std::vector<DutyRosterCrew>& crews) {
  // One set serves all days, because the keys carry the roster id and so stay apart from day to
  // day.
  std::unordered_set<std::string> seen;
  for (const auto& assignment : collectRangeAssignments(crews)) {
    for (const auto day : expandDateRange(assignment.start, assignment.end)) {
      // Create and Update write the roster's own day themselves. For a roster of 10 May and a
      // range of 9 to 12 May, this loop writes the 9th, 11th and 12th.
      if (day == roster.duty_date) continue;
      auto id = ensureRosterForDate(tx, repo, roster, day);
      if (!id) return std::unexpected(id.error());
      if (auto put = putCrew(tx, repo, assignment.crew, *id, roster.updated_by, seen); !put) return put;
    }
  }
  return {};
}

// Soft-deletes the old ranged rows, at the roster's base, on each day of
// their range that no new assignment of the same key covers.
Result<void> removeRangeAssignments(const kernel::Context& tx, TxRepository& repo, const DutyRoster& roster,
                                    const std::vector<DutyRosterCrew>& old_crews,
                                    const std::vector<DutyRosterCrew>& new_crews) {
  const auto old_assignments = collectRangeAssignments(old_crews);
  if (old_assignments.empty()) return {};
  // For each assignment key, the days the new ranges cover, held as day counts since 1970-01-01
  // that the set can hash. Several ranges with one key add up to one set.
  std::unordered_map<std::string, std::unordered_set<std::int64_t>> covered;
  for (const auto& assignment : collectRangeAssignments(new_crews)) {
    auto& days = covered[assignmentKey(assignment.crew)];
    for (const auto day : expandDateRange(assignment.start, assignment.end))
      days.insert(sys_days(day).time_since_epoch().count());
  }
  for (const auto& old : old_assignments) {
    const auto it = covered.find(assignmentKey(old.crew));
    for (const auto day : expandDateRange(old.start, old.end)) {
      // With an old range of 1 to 5 March and a new one of 3 to 6 March under the same key, only
      // the 1st and 2nd are cleared. An old key with no new range at all is cleared on its whole
      // range.
      if (it != covered.end() && it->second.contains(sys_days(day).time_since_epoch().count())) continue;
      auto gone = repo.SoftDeleteCrewForDate(tx, roster.base_id, sys_days(day), old.crew, roster.updated_by);
      if (!gone) return gone;
    }
  }
  return {};
}

// Changes the caller's list itself, and the change stays even if the transaction then fails.
void PutShiftsInWriteForm(std::vector<DutyRosterCrew>& crews) {
  for (auto& crew : crews) {
    crew.shift_start = normalizeCrewShiftForWrite(crew.shift_start);
    crew.shift_end = normalizeCrewShiftForWrite(crew.shift_end);
  }
}

}  // namespace

Result<void> DutyRosterService::Create(const kernel::Context& ctx, DutyRoster& roster,
                                       std::vector<DutyRosterCrew>& crews) {
  PutShiftsInWriteForm(crews);
  DutyRoster written = roster;
  auto done = repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    // Starts from the caller's header whenever the body runs, so nothing written into the copy by
    // an earlier run carries over.
    written = roster;
    if (auto created = repo.CreateHeader(tx, written); !created) return created;
    for (const auto& crew : crews) {
      DutyRosterCrew copy = crew;
      copy.id = Id();
      copy.roster_id = written.id;
      if (auto inserted = repo.InsertCrew(tx, copy); !inserted) return inserted;
    }
    // Needs the written header, whose base, day and authors the rosters of the other days take
    // over.
    return addRangeAssignments(tx, repo, written, crews);
  });
  if (!done) return done;
  // Only a committed roster's id goes back to the caller.
  roster.id = written.id;
  return {};
}

Result<void> DutyRosterService::Update(const kernel::Context& ctx, DutyRoster& roster,
                                       std::vector<DutyRosterCrew>& crews) {
  PutShiftsInWriteForm(crews);
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    auto locked = repo.LockRosterByID(tx, roster.id);
    if (!locked) return std::unexpected(locked.error());
    // A header field left unset keeps the value of the row as locked.
    if (roster.base_id.Empty()) roster.base_id = locked->base_id;
    // Base and day must be settled before the later steps: the spreading looks up rosters by this
    // base and skips this day.
    if (!roster.duty_date.ok()) roster.duty_date = locked->duty_date;
    std::vector<DutyRosterCrew> old_crews;
    if (!crews.empty()) {
      // Read before any crew is put, because putCrew soft-deletes rows that removeRangeAssignments
      // still has to compare.
      auto listed = repo.ListActiveCrewsByRosterID(tx, roster.id);
      if (!listed) return std::unexpected(listed.error());
      old_crews = std::move(*listed);
    }
    if (auto updated = repo.UpdateHeader(tx, roster); !updated) return updated;
    // An empty crew list means a change of the header only; it does not clear the crew.
    if (crews.empty()) return {};
    std::unordered_set<std::string> seen;
    for (const auto& crew : crews) {
      if (auto put = putCrew(tx, repo, crew, roster.id, roster.updated_by, seen); !put) return put;
    }
    if (auto spread = addRangeAssignments(tx, repo, roster, crews); !spread) return spread;
    return removeRangeAssignments(tx, repo, roster, old_crews, crews);
  });
}

Result<void> DutyRosterService::Delete(const kernel::Context& ctx, const Id& roster_id, const Id& actor) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    // The lock comes first so that an unknown id ends the delete with its error before anything is
    // written.
    auto locked = repo.LockRosterByID(tx, roster_id);
    if (!locked) return std::unexpected(locked.error());
    if (auto header = repo.SoftDeleteHeader(tx, roster_id, actor); !header) return header;
    return repo.SoftDeleteCrewsByRosterID(tx, roster_id, actor);
  });
}

Result<void> DutyRosterService::LinkFlight(const kernel::Context& ctx, const Id& roster_id, const Id& flight_id) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) {
    return repo.UpdateFlightID(tx, roster_id, flight_id);
  });
}

Result<void> DutyRosterService::InTx(const kernel::Context& ctx,
                                     const std::function<Result<void>(const kernel::Context&)>& fn) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository&) { return fn(tx); });
}

Result<void> DutyRosterService::HardDelete(const kernel::Context& ctx, const Id& roster_id) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    // Crew rows go before the header, so no row is left naming a roster that is gone. Nothing is
    // locked or looked up first.
    if (auto crews = repo.HardDeleteCrewsByRosterID(tx, roster_id); !crews) return crews;
    return repo.HardDeleteHeader(tx, roster_id);
  });
}

Result<std::vector<DeletedCrewResult>> DutyRosterService::DeleteCrews(const kernel::Context& ctx, const Id& roster_id,
                                                                      std::vector<DutyRosterCrew>& filters,
                                                                      const Id& actor) {
  std::vector<DeletedCrewResult> removed;
  if (filters.empty()) return removed;
  for (auto& filter : filters) {
    filter.shift_start = normalizeCrewShiftForFilter(filter.shift_start);
    filter.shift_end = normalizeCrewShiftForFilter(filter.shift_end);
  }
  auto done = repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    // The result list lives outside the transaction body, so it is emptied at the start of each
    // run.
    removed.clear();
    std::unordered_set<Id> recorded;
    auto locked = repo.LockRosterByID(tx, roster_id);
    if (!locked) return std::unexpected(locked.error());
    for (const auto& filter : filters) {
      const bool ranged = isRoleRangeAssignable(filter.role_code) && filter.date_start && filter.date_end;
      // Without a full range the filter applies to the locked roster's own day. A reversed range
      // expands to no days, so that filter removes nothing.
      const auto days = ranged ? expandDateRange(*filter.date_start, *filter.date_end)
                               : std::vector<year_month_day>{locked->duty_date};
      for (const auto day : days) {
        auto ids = repo.FindRosterIDsByBaseDate(tx, locked->base_id, sys_days(day));
        if (!ids) return std::unexpected(ids.error());
        if (ids->empty()) continue;
        auto rows = repo.MatchCrewByFilter(tx, *ids, filter);
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) continue;
        for (const auto& row : *rows) {
          // Filters may overlap on a day; the set of row ids keeps each row in the result once.
          if (recorded.insert(row.id).second) removed.push_back(row);
        }
        if (auto gone = repo.SoftDeleteCrewRows(tx, *rows, actor); !gone) return gone;
      }
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return removed;
}

Result<std::pair<std::string, std::string>> DutyRosterService::ResolveBaseDefaultShiftRange(
    const kernel::Context& ctx, const Id& base_id, std::string_view base_type) {
  if (base_id.Empty()) return std::pair<std::string, std::string>{};
  auto text = repo_->GetBaseDefaultShift(ctx, base_id, base_type);
  if (!text) return std::unexpected(text.error());
  // The store gives the default shift as one text, which is split here into its start and end.
  return ParseDutyRosterShiftRange(*text);
}

Result<std::pair<std::string, std::string>> ResolveDutyRosterShiftDefaultsForUpdate(
    const kernel::Context& ctx, duty_roster::Service& service, const Id& base_id, std::string_view base_type,
    std::string_view current_start, std::string_view current_end) {
  std::pair<std::string, std::string> shift{kernel::text::Trimmed(current_start), kernel::text::Trimmed(current_end)};
  // With both sides given, the base is never read, so a missing base cannot fail this case.
  if (!shift.first.empty() && !shift.second.empty()) return shift;
  auto fallback = service.ResolveBaseDefaultShiftRange(ctx, base_id, base_type);
  if (!fallback) return std::unexpected(fallback.error());
  // Each side is filled on its own: a current start of 08:00:00 with a blank end and a default of
  // 07:00:00 to 19:00:00 gives 08:00:00 to 19:00:00. A side the default lacks too stays empty.
  if (shift.first.empty()) shift.first = std::move(fallback->first);
  if (shift.second.empty()) shift.second = std::move(fallback->second);
  return shift;
}

}  // namespace roster
