/*
 * Turns stored roster headers and crew rows into the views and JSON text that answers carry. The
 * read path runs from loadRosterGroupsOf through dutyRosterResource, which builds one roster, then
 * groupRostersByBase and mergeEmptyRosterGroups; GroupsJSON or RosterResourceJSON serializes the
 * result as a separate, later step, so callers can still change the views in between.
 * normalizeRosterBaseType and roleBucket decide the variant and the crew list, so type names,
 * queries and the crew split rest on the same two rules. Nothing is kept between calls.
 */
#include "roster/duty_roster_presenter.hpp"

#include <boost/json.hpp>
#include <map>
#include <set>

#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "roster/crew_rules.hpp"

namespace roster {

namespace bj = boost::json;
using kernel::handlers::IDString;

namespace {

using kernel::text::Trimmed;
// Trims and lower-cases ASCII only, which is enough to compare codes: " Pilot " becomes "pilot".
// The base name filter in loadRosterGroupsOf uses the Unicode folding instead, as names may hold
// other letters.
std::string FoldedText(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

// The resource type follows the normalized base type, so " BASE " gives "base_duty_roster" and any
// other text, blank included, gives "duty_roster".
std::string RosterType(std::string_view base_type) {
  return normalizeRosterBaseType(base_type) == "base" ? "base_duty_roster" : "duty_roster";
}
std::string GroupType(std::string_view base_type) {
  return normalizeRosterBaseType(base_type) == "base" ? "base_roster_group" : "hems_base_roster_group";
}

// The first text that is not blank, trimmed; else the trimmed second.
std::string firstNonEmptyString(std::string_view a, std::string_view b) {
  std::string first = Trimmed(a);
  return first.empty() ? Trimmed(b) : first;
}

// A missing value is shown by leaving the member out, not by an empty text. Only a zero-length
// value counts as missing, so blanks have to be trimmed before they get here.
void TextIf(bj::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

bj::object BaseInfoJSON(const DutyRosterBaseInfo& b) {
  bj::object o;
  TextIf(o, "id", b.id);
  TextIf(o, "type", b.type);
  TextIf(o, "base_name", b.base_name);
  TextIf(o, "base_abbreviation", b.base_abbreviation);
  return o;
}

// Unlike the base info, all four members are written even when empty, so a roster without a
// helicopter still answers an object with four empty texts.
bj::object HelicopterJSON(const DutyRosterHelicopterSummary& h) {
  return {{"id", h.id}, {"designation", h.designation}, {"identifier", h.identifier}, {"type", h.type}};
}

bj::object ShiftTimeJSON(const DutyRosterShiftTimeView& s) {
  bj::object o;
  TextIf(o, "shift_start", s.shift_start);
  TextIf(o, "shift_end", s.shift_end);
  return o;
}

// The pilot flag comes from the list being written, not from the entry. A pilot gets the crew type
// and five flags, which are written even when false; a shift time held by a pilot's entry is not
// written. Other crew get the shift time only when CrewEntry found at least one end of it.
bj::object CrewJSON(const DutyRosterCrewEntry& c, bool pilot) {
  bj::object o;
  TextIf(o, "id", c.id);
  TextIf(o, "name", c.name);
  TextIf(o, "role", c.role);
  TextIf(o, "mobile_phone", c.mobile_phone);
  TextIf(o, "email", c.email);
  // Decided by the flag and not by the dates, so an entry whose role needs dates but has none
  // answers an empty "shift_date" object.
  if (c.has_shift_date) {
    bj::object d;
    TextIf(d, "date_start", c.date_start);
    TextIf(d, "date_end", c.date_end);
    o["shift_date"] = std::move(d);
  }
  if (pilot) {
    TextIf(o, "crew_type", c.crew_type);
    o["flight_instructor"] = c.flight_instructor;
    o["line_checker"] = c.line_checker;
    o["supervisor"] = c.supervisor;
    o["examiner"] = c.examiner;
    o["co_pilot"] = c.co_pilot;
  } else if (c.has_shift_time) {
    o["shift_time"] = ShiftTimeJSON(c.shift_time);
  }
  return o;
}

bj::array CrewListJSON(const std::vector<DutyRosterCrewEntry>& list, bool pilot) {
  bj::array a;
  for (const auto& c : list) a.push_back(CrewJSON(c, pilot));
  return a;
}

// All five lists are written, an empty one as [], so a reader can rely on each key being there.
bj::object DetailsJSON(const DutyRosterDetailsView& d) {
  bj::object o;
  o["pilot"] = CrewListJSON(d.pilot, true);
  o["doctor"] = CrewListJSON(d.doctor, false);
  o["rescuer"] = CrewListJSON(d.rescuer, false);
  o["helper"] = CrewListJSON(d.helper, false);
  o["other_person"] = CrewListJSON(d.other_person, false);
  return o;
}

// The members of a roster after "bases" (a resource) or after "id" (a
// group's roster).
void RosterMembers(bj::object& o, const DutyRosterResource& r, bool in_group) {
  TextIf(o, "flight_id", r.flight_id);
  // Boost.JSON objects keep insertion order, so the helicopter is written at one of two places:
  // before "duty_date" in a single resource, after "shift_time" in a group's roster. Merging the
  // two lines would change the order of the answered members.
  if (!in_group) o["helicopter"] = HelicopterJSON(r.helicopter);
  TextIf(o, "duty_date", r.duty_date);
  o["shift_time"] = ShiftTimeJSON(r.shift_time);
  if (in_group) o["helicopter"] = HelicopterJSON(r.helicopter);
  o["roster_detail"] = DetailsJSON(r.roster_detail);
  TextIf(o, "created_by", r.created_by);
  TextIf(o, "created_at", r.created_at);
  TextIf(o, "updated_at", r.updated_at);
}

bj::object ResourceValue(const DutyRosterResource& r) {
  bj::object attributes;
  attributes["bases"] = BaseInfoJSON(r.bases);
  RosterMembers(attributes, r, false);
  bj::object o;
  o["type"] = r.type;
  TextIf(o, "id", r.id);
  o["attributes"] = std::move(attributes);
  return o;
}

bj::object GroupValue(const DutyRosterBaseGroupResource& g) {
  bj::array rosters;
  // A group's rosters are flat objects without "type", "attributes" or "bases"; the base is stated
  // once, on the group.
  for (const auto& r : g.rosters) {
    bj::object o;
    TextIf(o, "id", r.id);
    RosterMembers(o, r, true);
    rosters.push_back(std::move(o));
  }
  bj::object attributes;
  attributes["bases"] = BaseInfoJSON(g.bases);
  attributes["rosters"] = std::move(rosters);
  bj::object o;
  o["type"] = g.type;
  o["attributes"] = std::move(attributes);
  return o;
}

// Builds the part shared by all crew lists; the pilot-only members are added by dutyRosterResource
// afterwards.
DutyRosterCrewEntry CrewEntry(const CrewView& c, const HeaderView& header, std::string_view default_role) {
  DutyRosterCrewEntry e;
  // The person's user id is preferred; a crew row without a user falls back to the id of the row
  // itself, so the id alone does not tell which of the two it is.
  e.id = c.user_id.Empty() ? IDString(c.id) : IDString(c.user_id);
  e.name = Trimmed(c.name);
  e.role = Trimmed(c.role);
  if (e.role.empty()) e.role = std::string(default_role);
  e.mobile_phone = Trimmed(c.mobile_phone);
  e.email = Trimmed(c.email);
  if (roleNeedsShiftDateForDelete(c.role_code)) {
    e.has_shift_date = true;
    e.date_start = dateToString(c.date_start);
    e.date_end = dateToString(c.date_end);
  }
  // Each end falls back to the roster's shift on its own. With a roster shift of 07:00 to 19:00, a
  // crew row with start 08:00 and a blank end yields 08:00 to 19:00.
  e.shift_time.shift_start = firstNonEmptyString(c.shift_start, header.shift_start);
  e.shift_time.shift_end = firstNonEmptyString(c.shift_end, header.shift_end);
  e.has_shift_time = !e.shift_time.shift_start.empty() || !e.shift_time.shift_end.empty();
  return e;
}

}  // namespace

// Anything but "base" counts as "hems", so an empty or unknown text is not refused here but
// treated as the HEMS variant.
std::string normalizeRosterBaseType(std::string_view base_type) {
  return FoldedText(base_type) == "base" ? "base" : "hems";
}

// Maps a role code to one of the five lists of the roster detail: " Air_Rescuer " gives "rescuer",
// "flight_assistant" gives "helper". Unknown and blank codes land in "other_person", so no crew
// row is dropped.
std::string roleBucket(std::string_view role_code) {
  const std::string role = FoldedText(role_code);
  if (role == "pilot" || role == "doctor") return role;
  if (role == "helper" || role == "flight_assistant") return "helper";
  if (role == "rescuer" || role == "air_rescuer") return "rescuer";
  return "other_person";
}

// The flight id is not set here, and TextIf leaves it out of the JSON until a caller fills it in.
// Crews keep their given order within each list.
DutyRosterResource dutyRosterResource(const HeaderView& header, const std::vector<CrewView>& crews,
                                      std::string_view base_type,
                                      const kernel::handlers::UUIDStringsOrEmpty& creators) {
  DutyRosterResource r;
  r.type = RosterType(base_type);
  r.id = IDString(header.id);
  r.bases = {.id = IDString(header.base_id),
             .type = normalizeRosterBaseType(base_type),
             .base_name = Trimmed(header.base_name),
             .base_abbreviation = Trimmed(header.base_abbreviation)};
  r.helicopter = {.id = Trimmed(header.helicopter_id),
                  .designation = Trimmed(header.helicopter_designation),
                  .identifier = Trimmed(header.helicopter_identifier),
                  .type = Trimmed(header.helicopter_type)};
  r.duty_date = dateToString(header.duty_date);
  r.shift_time = {.shift_start = header.shift_start, .shift_end = header.shift_end};
  for (const auto& c : crews) {
    const std::string bucket = roleBucket(c.role_code);
    auto& d = r.roster_detail;
    if (bucket == "pilot") {
      auto e = CrewEntry(c, header, "pilot");
      e.crew_type = FoldedText(c.crew_type);
      e.flight_instructor = c.flight_instructor;
      e.line_checker = c.line_checker;
      e.supervisor = c.supervisor;
      e.examiner = c.examiner;
      e.co_pilot = c.co_pilot;
      d.pilot.push_back(std::move(e));
    } else if (bucket == "doctor") {
      d.doctor.push_back(CrewEntry(c, header, "doctor"));
    } else if (bucket == "rescuer") {
      d.rescuer.push_back(CrewEntry(c, header, "rescuer"));
    } else if (bucket == "helper") {
      d.helper.push_back(CrewEntry(c, header, "helper"));
    } else {
      // The default role text is "other", while the list itself is named "other_person".
      d.other_person.push_back(CrewEntry(c, header, "other"));
    }
  }
  r.created_by = creators.Of(header.created_by);
  r.created_at = kernel::handlers::TimeStringOrEmpty(header.created_at);
  r.updated_at = kernel::handlers::TimeStringOrEmpty(header.updated_at);
  return r;
}

// Groups appear in the order in which their base is first met, and rosters keep their order within
// a group. The base info of a group is that of its first roster.
std::vector<DutyRosterBaseGroupResource> groupRostersByBase(const std::vector<DutyRosterResource>& rosters,
                                                            std::string_view base_type) {
  std::vector<DutyRosterBaseGroupResource> groups;
  std::map<std::string, std::size_t> at;
  for (const auto& r : rosters) {
    std::string key = Trimmed(r.bases.id);
    // Rosters without a base id share one group. "unknown" serves only as the map key; the group's
    // own base id stays blank and is left out of the JSON.
    if (key.empty()) key = "unknown";
    // The map holds positions rather than pointers, because growing the vector may move the
    // groups. groups.size() is the position the new group takes if the key is fresh; for a known
    // key emplace changes nothing and returns the earlier position.
    auto [it, fresh] = at.emplace(key, groups.size());
    if (fresh) groups.push_back({.type = GroupType(base_type), .bases = r.bases, .rosters = {}});
    groups[it->second].rosters.push_back(r);
  }
  return groups;
}

// Appends a group with no rosters for each listed base that has none yet, so that bases without
// duties still show up. Existing groups stay in front, untouched.
std::vector<DutyRosterBaseGroupResource> mergeEmptyRosterGroups(std::vector<DutyRosterBaseGroupResource> groups,
                                                                const std::vector<BaseView>& bases,
                                                                std::string_view base_type) {
  std::set<std::string> indexed;
  for (const auto& g : groups) {
    std::string key = Trimmed(g.bases.id);
    if (!key.empty() && key != "unknown") indexed.insert(std::move(key));
  }
  for (const auto& b : bases) {
    const std::string id = IDString(b.id);
    if (id.empty() || indexed.contains(id)) continue;
    // Recording the id at once keeps a base that is listed twice from getting two empty groups.
    indexed.insert(id);
    groups.push_back({.type = GroupType(base_type),
                      .bases = {.id = id,
                                .type = normalizeRosterBaseType(base_type),
                                .base_name = Trimmed(b.base_name),
                                .base_abbreviation = Trimmed(b.base_abbreviation)},
                      .rosters = {}});
  }
  return groups;
}

kernel::Result<std::vector<DutyRosterBaseGroupResource>> loadRosterGroups(
    const kernel::Context& ctx, duty_roster::Service& service, const Id& base_id, std::chrono::year_month_day from,
    std::chrono::year_month_day to, std::string_view base_name, std::string_view base_type) {
  auto groups = loadRosterGroupsOf(ctx, service,
                                   {{.base_id = base_id,
                                     .from = from,
                                     .to = to,
                                     .base_name = std::string(base_name),
                                     .base_type = std::string(base_type)}});
  if (!groups) return std::unexpected(groups.error());
  // front() is valid because loadRosterGroupsOf returns exactly one list per query, and one query
  // was passed.
  return std::move(groups->front());
}

// Works in two passes: the first reads headers and bases per query and collects the ids, the
// second builds the groups. Between them crews and creators are read once for all queries
// together, which spares a read per roster. The result has one list per query, in query order; the
// first failed read ends the whole call with its error.
kernel::Result<std::vector<std::vector<DutyRosterBaseGroupResource>>> loadRosterGroupsOf(
    const kernel::Context& ctx, duty_roster::Service& service, const std::vector<RosterGroupsQuery>& queries) {
  struct Listed {
    std::string type;
    std::vector<HeaderView> headers;
    std::vector<BaseView> bases;
  };
  std::vector<Listed> listed;
  std::vector<Id> roster_ids, creator_ids;
  for (const auto& q : queries) {
    Listed l{.type = normalizeRosterBaseType(q.base_type)};
    auto headers = service.ListHeadersByRangeByBaseType(ctx, q.base_id, q.from, q.to, l.type);
    if (!headers) return std::unexpected(headers.error());
    auto bases = service.ListBasesByType(ctx, q.base_id, l.type);
    if (!bases) return std::unexpected(bases.error());
    for (const auto& h : *headers) {
      roster_ids.push_back(h.id);
      creator_ids.push_back(h.created_by);
    }
    l.headers = std::move(*headers);
    l.bases = std::move(*bases);
    listed.push_back(std::move(l));
  }
  auto crews = service.GetCrewsByRosterIDs(ctx, roster_ids);
  if (!crews) return std::unexpected(crews.error());
  std::map<Id, std::vector<CrewView>> by_roster;
  for (auto& c : *crews) by_roster[c.roster_id].push_back(std::move(c));
  auto creators = kernel::handlers::UUIDStringsOrEmpty::LookUp(ctx, creator_ids);
  if (!creators) return std::unexpected(creators.error());

  std::vector<std::vector<DutyRosterBaseGroupResource>> out;
  static const std::vector<CrewView> none;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Listed& l = listed[i];
    std::vector<DutyRosterResource> rosters;
    for (const auto& h : l.headers) {
      // The crews are looked up without being moved out, so a roster found by two overlapping
      // queries gets its crews in both lists. A roster with no crew row uses the shared empty
      // vector.
      auto it = by_roster.find(h.id);
      rosters.push_back(dutyRosterResource(h, it == by_roster.end() ? none : it->second, l.type, *creators));
    }
    auto groups = mergeEmptyRosterGroups(groupRostersByBase(rosters, l.type), l.bases, l.type);
    // The name filter runs after the empty groups are merged, so it covers bases without rosters
    // too. It matches any part of the name regardless of case: "nor" keeps "Nord" and drops
    // "West". A blank filter keeps every group.
    const std::string filter = kernel::text::ToLowerUnicode(kernel::text::TrimSpace(queries[i].base_name));
    if (!filter.empty()) {
      std::erase_if(groups, [&](const DutyRosterBaseGroupResource& g) {
        return kernel::text::ToLowerUnicode(kernel::text::TrimSpace(g.bases.base_name)).find(filter) ==
               std::string::npos;
      });
    }
    out.push_back(std::move(groups));
  }
  return out;
}

std::string RosterResourceJSON(const DutyRosterResource& r) { return bj::serialize(ResourceValue(r)); }

// Writes the groups from begin up to but not including end, cut off at the list's size: of 5
// groups, begin 3 and end 10 give the last two. A begin past the list gives "[]".
std::string GroupsJSON(const std::vector<DutyRosterBaseGroupResource>& groups, std::size_t begin, std::size_t end) {
  bj::array a;
  for (std::size_t i = begin; i < groups.size() && i < end; ++i) a.push_back(GroupValue(groups[i]));
  return bj::serialize(a);
}

// All members are written for each row, with empty text where a value is missing, unlike the
// roster views that leave such members out.
std::string dutyRosterDeletedCrewItems(const std::vector<DeletedCrewResult>& rows) {
  bj::array a;
  for (const auto& r : rows) {
    a.push_back(bj::object{{"id", IDString(r.id)},
                           {"roster_id", IDString(r.roster_id)},
                           {"user_id", IDString(r.user_id)},
                           {"name", Trimmed(r.name)},
                           {"role_code", Trimmed(r.role_code)},
                           {"crew_type", Trimmed(r.crew_type)},
                           {"date_start", dateToString(r.date_start)},
                           {"date_end", dateToString(r.date_end)}});
  }
  return bj::serialize(a);
}

bj::object dutyRosterCrewAuditMetadata(const Id& roster_id, std::string_view base_type,
                                       const std::vector<DutyRosterCrew>& crews) {
  bj::array roles;
  // One bucket per crew row, repeats included, so two pilots give "pilot" twice and the array is
  // as long as "crew_count".
  for (const auto& c : crews) roles.emplace_back(roleBucket(c.role_code));
  bj::object o;
  o["roster_id"] = IDString(roster_id);
  // The base type is only trimmed and lower-cased here, not normalized, so the entry keeps an
  // unknown text instead of turning it into "hems".
  o["base_type"] = FoldedText(base_type);
  o["roles"] = std::move(roles);
  o["crew_count"] = static_cast<std::int64_t>(crews.size());
  return o;
}

}  // namespace roster
