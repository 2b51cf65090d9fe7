/*
 * Answers the two flight list routes with resources that show each flight's progress as steps:
 * takeover, mission and after-flight inspection. A route method reads one page of flights, then
 * writePage has ReadPage fetch the missions, inspections and author names for the whole page, and
 * FlightResource turns each flight into JSON text from those maps without further reads. ReadPage
 * therefore has to run first, and it must gather the same ids that FlightResource later looks up;
 * the small helpers that choose an inspection or helicopter are shared by both for that reason.
 * Failures leave through RefuseFlight and writeFlightErrors, which apply the module's error
 * family.
 */
#include "flights/flight_handler.hpp"

#include <array>
#include <map>

#include "core/entity/fields.hpp"
#include "core/entity/handler_routes.hpp"
#include "core/entity/lists.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/routes.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/userctx.hpp"

namespace flights {

namespace e = core::entity;
namespace parts = core::entity::parts;
namespace ae = kernel::apperrors;
using kernel::Result;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;

// ---- errors ----

const std::vector<e::ErrorRow>& FlightErrorTable() {
  // The texts are lower-case forms of the titles and the detail that List and GetByAuthUser send,
  // so a wording changed there has to be changed here as well.
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"list failed"}, "FLIGHT_LIST_FAILED"},
      {400, e::Title, {"get failed"}, "FLIGHT_GET_FAILED"},
      {401, e::Otherwise, {}, "FLIGHT_UNAUTHORIZED"},
      {422, e::Detail, {"date must be yyyy-mm-dd"}, "FLIGHT_DATE_INVALID"},
  };
  return table;
}

namespace flight_view {

const e::ErrorFamily& FlightFamily() {
  // Built on first use, which also has FlightErrorTable build its own static first, so no order
  // between globals matters.
  static const e::ErrorFamily family{.module = "07", .prefix = "FLIGHT", .table = FlightErrorTable()};
  return family;
}

constexpr std::string_view kMissingAuth = "missing auth context";

// Returns the result of the write, so a caller can refuse and leave in one return statement. The
// error's source is set only when a pointer is given, as for the date parameter.
Result<void> RefuseFlight(Exchange& ex, int status, std::string title, std::string detail, std::string_view pointer = {}) {
  ErrorObject o{.title = std::move(title), .detail = std::move(detail)};
  if (!pointer.empty()) o.source = kernel::jsonapi::ErrorSource{std::string(pointer)};
  return writeFlightErrors(ex, status, {std::move(o)});
}

// ---- the resource ----

// The mission types shown in groups and summaries, in their order.
constexpr std::array<std::string_view, 4> kGroupedTypes = {"HEMS", "CAT", "SPO", "NCO"};

// One mission as listed under "draft"; the type is already normalized, since it is also the key of
// its group.
struct DraftItem {
  Id id;
  std::string type;
  std::string status;
  Id flight_data_id;
};

// completed counts a subset of items, so a group with 3 items and completed 1 has 2 missions in
// another status.
struct TypeGroup {
  std::vector<DraftItem> items;
  std::int64_t completed = 0;
};

// One entry of "steps". An empty position or id and a step of 0 are left out of the JSON, while
// status, completed_at and completed_by are written even when empty.
struct Step {
  std::string phase;
  std::string position;
  int step = 0;
  bool complete = false;
  Id id;
  std::string status;
  // Not owned: points at the groups local to FlightResource, so a Step carrying it must not
  // outlive that call. Null for steps other than the mission step.
  const std::vector<std::pair<std::string_view, const TypeGroup*>>* mission_type = nullptr;
  std::string completed_at;
  std::string completed_by;
};

std::string TimeText(const std::optional<TimePoint>& t) { return kernel::handlers::TimeStringOrEmpty(t); }

// created_by and updated_by: the name the read gave, else the lookup's, else
// the id text.
std::string AuthorText(std::string_view read_name, const Id& id, const kernel::handlers::UUIDStringsOrEmpty& names) {
  if (auto name = kernel::text::Trimmed(read_name); !name.empty()) return name;
  return names.Of(id);
}

// Leaves the key out altogether for an empty value, unlike a plain Text call, which writes an
// empty string.
void PutIfSet(e::AttributeWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Text(key, value);
}

void WriteStep(e::ArrayWriter& a, const Step& s) {
  a.Object([&](e::AttributeWriter& w) {
    w.Text("phase", s.phase);
    PutIfSet(w, "position", s.position);
    if (s.step != 0) w.Number("step", s.step);
    w.Flag("complete", s.complete);
    PutIfSet(w, "id", kernel::handlers::IDString(s.id));
    w.Text("status", s.status);
    // A flight may have missions and still no groups, when none of their types is in
    // kGroupedTypes; the key is then left out as it is for a null pointer.
    if (s.mission_type && !s.mission_type->empty()) {
      w.Array("mission_type", [&](e::ArrayWriter& types) {
        for (const auto& [type, group] : *s.mission_type) {
          types.Object([&](e::AttributeWriter& t) {
            t.Text("type", type);
            // Counts the whole group, completed missions included: two HEMS missions, one of them
            // complete, give draft 2 and completed 1.
            t.Number("draft", static_cast<std::int64_t>(group->items.size()));
            t.Number("completed", group->completed);
          });
        }
      });
    }
    w.Text("completed_at", s.completed_at);
    w.Text("completed_by", s.completed_by);
  });
}

// The flight's preloaded takeover, if any.
const TakeoverAc* PreloadedTakeover(const Flight& f) {
  // The pointer leads into f and is valid only as long as f is. Null covers both a relation that
  // was not loaded and one loaded without a value.
  return f.takeover.loaded && f.takeover.value ? &*f.takeover.value : nullptr;
}

// The reserve aircraft of the flight's preloaded takeover, if any.
const ReserveAc* PreloadedReserveAc(const Flight& f) {
  const TakeoverAc* t = PreloadedTakeover(f);
  return t && t->reserve_ac ? &*t->reserve_ac : nullptr;
}

// The helicopter of the daily inspection summary: that of the preloaded
// reserve aircraft when it is live (what the reserve aircraft service reads
// by the takeover's reserve_ac_id); empty otherwise.
Id SummaryHelicopter(const Flight& f) {
  const ReserveAc* ra = PreloadedReserveAc(f);
  return ra && !ra->deleted_at ? ra->aircraft_id : Id();
}

// The flight inspection of the after-flight step: that of the preloaded
// reserve aircraft, when it exists; empty otherwise.
Id AfterFlightInspectionOf(const Flight& f) {
  const ReserveAc* ra = PreloadedReserveAc(f);
  // Both the stored id and the loaded inspection are required, so an id whose inspection was not
  // found yields no after-flight step.
  return ra && !ra->inspection_id.Empty() && ra->inspection ? ra->inspection_id : Id();
}

}  // namespace flight_view

// Named, not anonymous: the module's files are compiled together.
using namespace flight_view;

// Complete needs a base, people, and a reserve aircraft whose aircraft and inspection were both
// loaded. It judges preloaded data only, so a flight read without its takeover counts as
// incomplete.
bool flightTakeoverIsComplete(const Flight& f) {
  const TakeoverAc* found = PreloadedTakeover(f);
  if (!found) return false;
  const TakeoverAc& t = *found;
  if (t.base_id.Empty()) return false;
  if (t.roster_crews.empty() && t.other_people.empty()) {
    // With neither crew nor other people loaded, has_people can still vouch for them, but only
    // while the takeover is not deleted. When either list has an entry, neither field is looked
    // at.
    if (t.deleted_at || !t.has_people) return false;
  }
  if (!t.reserve_ac) return false;
  const ReserveAc& ra = *t.reserve_ac;
  return !ra.aircraft_id.Empty() && ra.aircraft.has_value() && ra.inspection.has_value();
}

// What one page needs beyond the flights themselves. A missing key means nothing was found or the
// service is absent; FlightResource then leaves that part out.
struct FlightHandler::PageReads {
  std::unordered_map<Id, std::vector<Mission>> missions;  // by flight
  std::unordered_map<Id, AfterFlightInspectionView> after_flight;  // by flight inspection
  std::unordered_map<Id, DailyInspection> daily;                   // by helicopter
  kernel::handlers::UUIDStringsOrEmpty names;                      // every author the page shows
};

// Collects the ids of all flights first and reads each kind once, so the number of calls does not
// grow with the page. The first failed read fails the whole page. Author names come last because
// the after-flight rows supply some of the ids.
Result<FlightHandler::PageReads> FlightHandler::ReadPage(const kernel::Context& ctx,
                                                         const std::vector<Flight>& flights) const {
  auto missions = MissionsOf(ctx, flights);
  if (!missions) return std::unexpected(missions.error());

  std::vector<Id> inspections, helicopters;
  for (const auto& f : flights) {
    // FlightResource shows inspections only for flights with a takeover id, so reading them for
    // others would be wasted.
    if (f.takeover_ac_id.Empty()) continue;
    if (Id i = AfterFlightInspectionOf(f); !i.Empty()) inspections.push_back(i);
    if (Id h = SummaryHelicopter(f); !h.Empty()) helicopters.push_back(h);
  }
  std::unordered_map<Id, AfterFlightInspectionView> after_flight;
  // An absent service is not an error: the map stays empty and the step is not shown.
  if (!inspections.empty() && s_.after_flight_inspections) {
    auto read = s_.after_flight_inspections->ListByFlightInspectionIDs(ctx, inspections);
    if (!read) return std::unexpected(read.error());
    after_flight = std::move(*read);
  }
  std::unordered_map<Id, DailyInspection> daily;
  if (!helicopters.empty() && s_.reserve_acs) {
    auto read = s_.reserve_acs->GetLastDailyInspectionsByHelicopterIDs(ctx, helicopters);
    if (!read) return std::unexpected(read.error());
    daily = std::move(*read);
  }

  // The authors, all in one lookup: the takeover step's completer, the
  // creator and updater the flight read could not name, the deleter and
  // the after-flight inspection's updater.
  std::vector<Id> authors;
  for (const auto& f : flights) {
    // Needed even when created_by_name is filled, because the takeover step takes its completed_by
    // from this lookup alone.
    if (!f.takeover_ac_id.Empty()) authors.push_back(f.created_by);
    // A blank name counts as missing, matching AuthorText, which trims before it decides to fall
    // back on the lookup.
    if (kernel::text::TrimSpace(f.created_by_name).empty()) authors.push_back(f.created_by);
    if (kernel::text::TrimSpace(f.updated_by_name).empty()) authors.push_back(f.updated_by);
    authors.push_back(f.deleted_by);
  }
  for (const auto& [inspection, row] : after_flight) authors.push_back(row.updated_by);
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ctx, authors);
  if (!names) return std::unexpected(names.error());
  return PageReads{.missions = std::move(*missions),
                   .after_flight = std::move(after_flight),
                   .daily = std::move(daily),
                   .names = std::move(*names)};
}

// Groups the missions by flight, keeping the order of the read within each flight. That order
// decides which mission becomes mission_id in the resource. Without a mission service, or with no
// flight ids, the map is empty and the flights show as unassigned.
Result<std::unordered_map<Id, std::vector<Mission>>> FlightHandler::MissionsOf(
    const kernel::Context& ctx, const std::vector<Flight>& flights) const {
  std::unordered_map<Id, std::vector<Mission>> out;
  if (!s_.missions) return out;
  std::vector<Id> ids;
  for (const auto& f : flights) {
    if (!f.id.Empty()) ids.push_back(f.id);
  }
  if (ids.empty()) return out;
  auto read = s_.missions->ListByFlightIDs(ctx, ids);
  if (!read) return std::unexpected(read.error());
  for (auto& m : *read) {
    // The key is copied out before m is moved into its list.
    Id flight = m.flight_id;
    out[flight].push_back(std::move(m));
  }
  return out;
}

// Works in two stages: it first derives the groups, steps and daily inspection, then writes the
// attributes in their fixed order. It cannot fail, since everything that could was read by
// ReadPage.
std::string FlightHandler::FlightResource(const Flight& f, const PageReads& reads) const {
  static const std::vector<Mission> no_missions;
  const auto listed = reads.missions.find(f.id);
  const std::vector<Mission>& missions = listed == reads.missions.end() ? no_missions : listed->second;
  // A std::map keeps its nodes in place, so the TypeGroup pointers taken below stay valid; the
  // transparent comparator allows the lookup by string_view.
  std::map<std::string, TypeGroup, std::less<>> by_type;
  for (const auto& m : missions) {
    DraftItem item{.id = m.id, .type = mission::NormalizeTypeCode(m.type), .status = mission::StatusOf(m),
                   .flight_data_id = m.flight_data_id};
    auto& group = by_type[item.type];
    if (item.status == "complete") ++group.completed;
    group.items.push_back(std::move(item));
  }
  std::vector<std::pair<std::string_view, const TypeGroup*>> groups;
  std::int64_t total_draft = 0;
  // Walks the fixed list, not the map, to get the display order and drop other types. With one
  // HEMS, two CAT and one mission of an unlisted type, groups holds HEMS then CAT and total_draft
  // is 3.
  for (std::string_view type : kGroupedTypes) {
    auto it = by_type.find(type);
    if (it == by_type.end()) continue;
    groups.emplace_back(type, &it->second);
    total_draft += static_cast<std::int64_t>(it->second.items.size());
  }

  Step mission_step{.phase = "mission", .step = 2};
  if (!missions.empty()) {
    mission_step.status = "assigned";
    // Having any mission completes this step, whatever the mission's own status or type.
    mission_step.complete = true;
    mission_step.mission_type = &groups;
  } else {
    mission_step.status = "unassigned";
  }

  std::vector<Step> steps;
  std::optional<std::pair<std::string, std::string>> daily;  // the summary's date and time
  std::optional<DailyInspection> daily_inspection;
  // Without a takeover id the steps consist of the mission step alone, and the "takeover" object
  // is left out.
  const bool has_takeover = !f.takeover_ac_id.Empty();
  if (has_takeover) {
    Step takeover{.phase = "takeover", .position = "takeover", .step = 1, .id = f.takeover_ac_id};
    if (flightTakeoverIsComplete(f)) {
      takeover.status = "completed";
      takeover.complete = true;
      takeover.completed_at = TimeText(f.created_at);
      takeover.completed_by = reads.names.NameOf(f.created_by);
    } else {
      takeover.status = "on_progress";
    }
    steps.push_back(std::move(takeover));
    steps.push_back(mission_step);

    if (const Id inspection = AfterFlightInspectionOf(f); !inspection.Empty()) {
      // The row may be missing although the flight has an inspection; the step appears only once
      // an after-flight inspection was read, and is then shown as completed.
      if (auto row = reads.after_flight.find(inspection); row != reads.after_flight.end()) {
        steps.push_back(Step{.phase = "after_flight_inspection",
                             .step = 3,
                             .complete = true,
                             .id = row->second.id,
                             .status = "completed",
                             .completed_at = TimeText(row->second.updated_at),
                             .completed_by = reads.names.Of(row->second.updated_by)});
      }
    }

    // The daily inspection of the summary, when the helicopter has one.
    if (const Id helicopter = SummaryHelicopter(f); !helicopter.Empty()) {
      if (auto last = reads.daily.find(helicopter); last != reads.daily.end()) {
        daily_inspection = last->second;
        // Set together with daily_inspection, which is why the writer below tests only that one
        // before using both.
        daily = {kernel::handlers::DottedDate(daily_inspection->at),
                 kernel::handlers::ClockMinutes(daily_inspection->at)};
      }
    }
  } else {
    steps.push_back(mission_step);
  }

  std::string out;
  parts::OpenResource(out, "flight", f.id);
  {
    // The writer's scope ends before CloseResource appends to the same string.
    e::AttributeWriter w(out);
    w.Text("status", f.status);
    // With several missions this is the first one the read returned for the flight.
    if (!missions.empty()) PutIfSet(w, "mission_id", kernel::handlers::IDString(missions.front().id));
    w.Text("mission_code", kernel::text::TrimSpace(f.mission_code));
    // A date that does not hold a valid day is written as an empty string, keeping the key.
    w.Text("date", f.date.ok() ? e::fields::FormatDate(f.date) : std::string());
    w.Number("total_draft", total_draft);
    if (has_takeover) {
      w.Object("takeover", [&](e::AttributeWriter& t) {
        PutIfSet(t, "id", kernel::handlers::IDString(f.takeover_ac_id));
        if (daily_inspection) {
          t.Object("daily_inspection", [&](e::AttributeWriter& d) {
            d.Text("name", kernel::text::TrimSpace(daily_inspection->name));
            d.Text("short_name", kernel::text::TrimSpace(daily_inspection->short_name));
            d.Text("date", daily->first);
            d.Text("utc_time", daily->second);
          });
        }
      });
    }
    w.Array("steps", [&](e::ArrayWriter& a) {
      for (const auto& s : steps) WriteStep(a, s);
    });
    if (!groups.empty()) {
      w.Array("draft", [&](e::ArrayWriter& a) {
        for (const auto& [type, group] : groups) {
          a.Object([&](e::AttributeWriter& g) {
            g.Text("type", type);
            g.Array("items", [&](e::ArrayWriter& items) {
              for (const auto& item : group->items) {
                items.Object([&](e::AttributeWriter& i) {
                  PutIfSet(i, "id", kernel::handlers::IDString(item.id));
                  i.Text("type", item.type);
                  i.Text("status", item.status);
                  PutIfSet(i, "flight_data_id", kernel::handlers::IDString(item.flight_data_id));
                });
              }
            });
          });
        }
      });
    }
    w.Text("created_at", TimeText(f.created_at));
    PutIfSet(w, "created_by", AuthorText(f.created_by_name, f.created_by, reads.names));
    w.Text("updated_at", TimeText(f.updated_at));
    PutIfSet(w, "updated_by", AuthorText(f.updated_by_name, f.updated_by, reads.names));
    PutIfSet(w, "deleted_at", TimeText(f.deleted_at));
    PutIfSet(w, "deleted_by", reads.names.Of(f.deleted_by));
  }
  parts::CloseResource(out);
  return out;
}

// ---- the routes' operations ----

namespace flight_view {

const e::ListRules& FlightListRules() {
  // Both spellings of the search parameter are accepted.
  static const e::ListRules rules{.search = {"filter[search]", "search"}};
  return rules;
}

// Spaces around the name and ASCII case are ignored, but the whole name must match: " Admin "
// passes, "administrator" does not.
bool IsAdmin(const std::vector<std::string>& role_names) {
  for (const auto& name : role_names) {
    if (kernel::text::EqualFoldASCII(kernel::text::TrimSpace(name), "admin")) return true;
  }
  return false;
}

}  // namespace flight_view

// Shared ending of both list routes; the title and catalogue entry passed in make a failed page
// read look like a failure of the calling route.
Result<void> FlightHandler::writePage(Exchange& ex, const FlightPage& page, std::int64_t page_number,
                                      std::int64_t page_size, std::string_view failed_title,
                                      const ae::Def& failed) const {
  auto reads = ReadPage(ex.Ctx(), page.flights);
  if (!reads) {
    return RefuseFlight(ex, 400, std::string(failed_title),
                        ae::ClientErrorText(reads.error(), 400, failed.message, &ex.Values()));
  }
  std::string data = "[";
  for (std::size_t i = 0; i < page.flights.size(); ++i) {
    // The comma goes before every element but the first, so no flights give "[]" and two give
    // "[A,B]".
    data += (i ? "," : "") + FlightResource(page.flights[i], *reads);
  }
  data += "]";
  const parts::ListQuery q{.page = page_number, .size = page_size};
  parts::SendDocument(ex.Res(), 200, data, parts::ListMeta(e::PageMeta, q, page.total));
  return {};
}

// Checks run from the request inwards: date format, actor, auth service, roles, and only then the
// flights. A malformed date is thus answered with 422 even when there is no actor.
Result<void> FlightHandler::List(Exchange& ex) const {
  const parts::ListQuery q = parts::ReadListQuery(ex, FlightListRules());
  // The plain date parameter counts only when the query gives no filter[date]; a blank value means
  // no date filter.
  const std::string date =
      kernel::text::Trimmed(ex.Query("filter[date]").value_or(ex.Query("date").value_or("")));
  if (!date.empty() && !e::fields::ParseDate(date)) {
    return RefuseFlight(ex, 422, "Validation error", "date must be YYYY-MM-DD", "/date");
  }
  // Refusals after the date check share status 400 and this title; the detail tells them apart.
  const auto failed = [&](std::string detail) { return RefuseFlight(ex, 400, "List failed", std::move(detail)); };
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  if (actor.Empty()) return failed(std::string(kMissingAuth));
  if (!s_.auth) return failed("auth service not configured");
  auto roles = s_.auth->GetUserRoleNames(ex.Ctx(), actor);
  if (!roles) return failed(ae::ClientErrorText(roles.error(), 400, ae::ErrFlightListFailed.message, &ex.Values()));
  // An empty optional means there is no such user. A user with an empty role list passes here and
  // is treated as a non-admin.
  if (!*roles) return failed("user not found");

  const flight::ListQuery query{
      .search = q.search, .date = date, .sort = q.sort, .limit = q.Limit(), .offset = q.Offset()};
  // This choice limits what is visible: an admin lists all flights matching the query, anyone else
  // goes through the read restricted to the actor as creator.
  auto page = IsAdmin(**roles) ? s_.flights->List(ex.Ctx(), query) : s_.flights->ListByCreatedBy(ex.Ctx(), actor, query);
  if (!page) return failed(ae::ClientErrorText(page.error(), 400, ae::ErrFlightListFailed.message, &ex.Values()));
  return writePage(ex, *page, q.page, q.size, "List failed", ae::ErrFlightListFailed);
}

Result<void> FlightHandler::GetByAuthUser(Exchange& ex) const {
  const parts::ListQuery q = parts::ReadListQuery(ex, FlightListRules());
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  if (actor.Empty()) return RefuseFlight(ex, 401, "Unauthorized", std::string(kMissingAuth));
  // Only the paging is passed on; search and sort from the query have no effect here, in line with
  // the parameters declared for the route.
  auto page = s_.flights->ListByUserID(ex.Ctx(), actor, q.Limit(), q.Offset());
  if (!page) {
    return RefuseFlight(ex, 400, "Get failed",
                  ae::ClientErrorText(page.error(), 400, ae::ErrFlightGetFailed.message, &ex.Values()));
  }
  return writePage(ex, *page, q.page, q.size, "Get failed", ae::ErrFlightGetFailed);
}

Result<void> writeFlightErrors(Exchange& ex, int status, std::vector<ErrorObject> objects) {
  return e::WriteFamilyErrors(ex.Res(), FlightFamily(), status, std::move(objects));
}

// ---- routes ----

core::routes::RouteFile FlightRouteFile(std::shared_ptr<FlightHandler> handler, e::Guards guards) {
  // The closure shares ownership of the handler, while the mount gets a raw pointer, so the
  // handler must stay alive for as long as the routes call it.
  return [handler = std::move(handler), guards = std::move(guards)](kernel::http::Router& v1) {
    using R = e::HandlerRoute<FlightHandler>;
    e::MountHandlerRoutes<FlightHandler>(
        handler.get(), v1, "/flights", "flight", guards,
        {R{"GET", "/get-all", "flight.read", &FlightHandler::List, "List", 200, "", "ListResponse", "",
           {"filter[search]", "search", "filter[date]", "date", "page[number]", "page", "page[size]", "limit", "size",
            "sort"}},
         R{"GET", "/get", "flight.read", &FlightHandler::GetByAuthUser, "Get by user", 200, "", "ListResponse", "",
           {"page[number]", "page", "page[size]", "limit", "size"}}});
  };
}

// Must list each permission key named in the routes above; a route given a new key needs it added
// here.
std::vector<std::string> FlightPermissionKeys() { return {"flight.read"}; }

}  // namespace flights
