#pragma once
// The duty roster read view: the roster headers and crew rows of the store
// turned into the resources the /duty-roster answers show, one resource per
// roster ("duty_roster", or "base_duty_roster" for a regular base) with its
// crew sorted into role buckets, and the grouped list, one group per base
// with an empty group for every active base of the category without rosters.
// Functions without state; the handler fills each roster's flight id and
// helicopter afterwards.
//
//   auto groups = roster::loadRosterGroups(ctx, service, {}, from, to, "zur", "hems");  // three reads
//   std::string data = roster::GroupsJSON(*groups);
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/handler_helpers.hpp"
#include "roster/duty_roster.hpp"
#include "roster/duty_roster_service.hpp"

namespace boost::json {
class object;
}

namespace roster {

// "base" (trimmed, any case) gives "base", everything else "hems".
std::string normalizeRosterBaseType(std::string_view base_type);
// The bucket of a role code (trimmed, any case): "pilot", "doctor",
// "rescuer" (also "air_rescuer"), "helper" (also "flight_assistant"), else
// "other_person".
std::string roleBucket(std::string_view role_code);

struct DutyRosterBaseInfo {
  std::string id, type, base_name, base_abbreviation;
};
// Always shown with all four texts.
struct DutyRosterHelicopterSummary {
  std::string id, designation, identifier, type;
};
struct DutyRosterShiftTimeView {
  std::string shift_start, shift_end;
};
// One crew entry of a bucket. shift_date is shown for roles that take a
// range; shift_time for doctor, rescuer and helper entries with a shift;
// crew_type and the five flags for pilots only.
struct DutyRosterCrewEntry {
  std::string id, name, role, mobile_phone, email;
  bool has_shift_date = false;
  std::string date_start, date_end;
  bool has_shift_time = false;
  DutyRosterShiftTimeView shift_time;
  std::string crew_type;
  bool flight_instructor = false, line_checker = false, supervisor = false, examiner = false, co_pilot = false;
};
struct DutyRosterDetailsView {
  std::vector<DutyRosterCrewEntry> pilot, doctor, rescuer, helper, other_person;
};

// One roster: the resource of a single answer, and, without type and bases,
// a roster of a group.
struct DutyRosterResource {
  std::string type;
  std::string id;
  DutyRosterBaseInfo bases;
  std::string flight_id;
  DutyRosterHelicopterSummary helicopter;
  std::string duty_date;
  DutyRosterShiftTimeView shift_time;
  DutyRosterDetailsView roster_detail;
  std::string created_by, created_at, updated_at;
};

// One base with its rosters (no id).
struct DutyRosterBaseGroupResource {
  std::string type;
  DutyRosterBaseInfo bases;
  std::vector<DutyRosterResource> rosters;
};

// The resource of a header with its crews (in the given order). created_by
// is creators.Of the header's creator: creators has looked up the creators
// of the whole answer at once (kernel::handlers::UUIDStringsOrEmpty::LookUp).
DutyRosterResource dutyRosterResource(const HeaderView& header, const std::vector<CrewView>& crews,
                                      std::string_view base_type, const kernel::handlers::UUIDStringsOrEmpty& creators);
// The resources grouped by base id, in the order bases are first met.
std::vector<DutyRosterBaseGroupResource> groupRostersByBase(const std::vector<DutyRosterResource>& rosters,
                                                            std::string_view base_type);
// The groups with an empty one appended for each base of the list (in its
// order) that has none.
std::vector<DutyRosterBaseGroupResource> mergeEmptyRosterGroups(std::vector<DutyRosterBaseGroupResource> groups,
                                                                const std::vector<BaseView>& bases,
                                                                std::string_view base_type);
// The groups of the base type for the range: headers, bases and the crews of
// all listed rosters, three reads, and one lookup of the creators' names;
// the first failing read's error. A base
// name filter that is not blank keeps the groups whose base name contains it
// (both trimmed, any case).
kernel::Result<std::vector<DutyRosterBaseGroupResource>> loadRosterGroups(
    const kernel::Context& ctx, duty_roster::Service& service, const Id& base_id, std::chrono::year_month_day from,
    std::chrono::year_month_day to, std::string_view base_name, std::string_view base_type);

// One grouped list: what loadRosterGroups takes.
struct RosterGroupsQuery {
  Id base_id;
  std::chrono::year_month_day from{};
  std::chrono::year_month_day to{};
  std::string base_name;
  std::string base_type;
};
// The groups of every query, in the order of the queries, as loadRosterGroups
// gives each: the headers and bases of each query in turn, then the crews of
// all listed rosters in one read and their creators' names in one lookup,
// whatever the number of queries, rosters and crews; the first failing
// read's error.
kernel::Result<std::vector<std::vector<DutyRosterBaseGroupResource>>> loadRosterGroupsOf(
    const kernel::Context& ctx, duty_roster::Service& service, const std::vector<RosterGroupsQuery>& queries);

// The JSON texts of the view.
std::string RosterResourceJSON(const DutyRosterResource& r);
std::string GroupsJSON(const std::vector<DutyRosterBaseGroupResource>& groups, std::size_t begin = 0,
                       std::size_t end = static_cast<std::size_t>(-1));
// The deleted_items of a crew delete: one array entry per row with the
// eight keys id, roster_id, user_id, name, role_code, crew_type, date_start,
// date_end.
std::string dutyRosterDeletedCrewItems(const std::vector<DeletedCrewResult>& rows);
// The metadata of the crew audit entry: roster_id, base_type, roles (one
// bucket per crew), crew_count.
boost::json::object dutyRosterCrewAuditMetadata(const Id& roster_id, std::string_view base_type,
                                               const std::vector<DutyRosterCrew>& crews);

}  // namespace roster
