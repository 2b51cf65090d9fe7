#include "roster/takeover_resource.hpp"

#include <vector>

#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "fleet/helicopters/helicopter_resource.hpp"
#include "fleet/status/fleet_status_handler.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "roster/crew_rules.hpp"
#include "roster/takeover_service.hpp"

namespace roster {

namespace e = core::entity;
using kernel::Result;
using kernel::handlers::UUIDStringOrEmpty;
using kernel::text::Trimmed;

namespace {

void TextIf(e::AttributeWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Text(key, value);
}

// The live rows of a loaded list (the header's relations hold every row,
// soft-deleted ones included, oldest first).
template <class R>
std::vector<const R*> Live(const std::vector<R>& rows) {
  std::vector<const R*> out;
  for (const auto& r : rows)
    if (!r.deleted_at) out.push_back(&r);
  return out;
}

void WritePilot(e::ArrayWriter& a, const TakeoverRosterCrew& c) {
  a.Object([&](e::AttributeWriter& o) {
    TextIf(o, "id", UUIDStringOrEmpty(c.user_id));
    TextIf(o, "name", c.name_label);
    o.Text("role", "pilot");
    TextIf(o, "crew_type", c.crew_type);
    o.Flag("flight_instructor", c.flight_instructor);
    o.Flag("line_checker", c.line_checker);
    o.Flag("supervisor", c.supervisor);
    o.Flag("examiner", c.examiner);
    o.Flag("co_pilot", c.co_pilot);
  });
}

void WriteMember(e::ArrayWriter& a, const TakeoverRosterCrew& c, std::string_view role) {
  a.Object([&](e::AttributeWriter& o) {
    TextIf(o, "id", UUIDStringOrEmpty(c.user_id.Empty() ? c.id : c.user_id));
    TextIf(o, "name", c.name_label);
    o.Text("role", role);
    TextIf(o, "mobile_phone", c.mobile_phone);
    TextIf(o, "email", c.email);
  });
}

// roster_detail: the five lists, always written; crews only when they were
// read (with is false without the takeover's flight).
void WriteRosterDetail(e::AttributeWriter& w, const TakeoverAc& header, bool with) {
  std::vector<const TakeoverRosterCrew*> crews;
  std::vector<const TakeoverOtherPerson*> people;
  if (with) {
    crews = Live(header.roster_crews);
    people = Live(header.other_people);
  }
  const auto role_of = [](const TakeoverRosterCrew& c) { return kernel::text::ToLowerASCII(Trimmed(c.role_code)); };
  w.Object("roster_detail", [&](e::AttributeWriter& r) {
    r.Array("pilot", [&](e::ArrayWriter& a) {
      for (const auto* c : crews)
        if (role_of(*c) == "pilot") WritePilot(a, *c);
    });
    for (const char* role : {"doctor", "rescuer", "helper"}) {
      r.Array(role, [&](e::ArrayWriter& a) {
        for (const auto* c : crews)
          if (role_of(*c) == role) WriteMember(a, *c, role);
      });
    }
    r.Array("other_person", [&](e::ArrayWriter& a) {
      for (const auto* p : people) {
        a.Object([&](e::AttributeWriter& o) {
          TextIf(o, "name", p->name);
          TextIf(o, "mobile_phone", p->mobile_phone);
          TextIf(o, "email", p->email);
        });
      }
    });
  });
}

}  // namespace

void WriteEmptyInspectionSummary(e::AttributeWriter& w) {
  w.Text("id", "");
  for (const char* section : {"before", "prepare"}) {
    w.Object(section, [](e::AttributeWriter& s) {
      s.Number("total", std::int64_t{0});
      s.Number("completed", std::int64_t{0});
      s.Null("file_checklist");
    });
  }
}

Result<std::optional<std::string>> TakeoverResources::buildTakeoverResponse(const kernel::Context& ctx, const Id& id,
                                                                            const FailureLog& log) const {
  auto header = deps_.takeovers->GetByID(ctx, id);
  if (!header) {
    log("buildTakeoverResponse.takeoverAc.GetByID", header.error());
    return kernel::Fail(header.error());
  }
  std::optional<TakeoverAc> found = std::move(*header);
  if (!found) {
    auto flight = deps_.flights->GetByID(ctx, id);
    if (!flight || !*flight || (*flight)->takeover_ac_id.Empty()) return std::optional<std::string>();
    auto via = deps_.takeovers->GetByID(ctx, (*flight)->takeover_ac_id);
    if (!via) {
      log("buildTakeoverResponse.takeoverAc.GetByIDFallback", via.error());
      return kernel::Fail(via.error());
    }
    if (!*via) return std::optional<std::string>();
    found = std::move(*via);
  }
  std::optional<flights::Flight> flight;
  if (auto own = deps_.flights->GetByTakeoverAcID(ctx, found->id); own && *own) flight = std::move(**own);
  return std::optional<std::string>(composeTakeoverResource(ctx, *found, flight));
}

std::string TakeoverResources::composeTakeoverResource(const kernel::Context& ctx, const TakeoverAc& header,
                                                       const std::optional<flights::Flight>& flight) const {
  std::optional<inspections::ReserveAc> ra = header.reserve_ac;
  if (!ra && flight && !flight->reserve_ac_id.Empty() && deps_.reserve) {
    if (auto got = deps_.reserve->GetByID(ctx, flight->reserve_ac_id); got && *got) ra = std::move(**got);
  }
  std::optional<inspections::InspectionSummary> summary;
  if (ra && deps_.sections.inspections)
    summary = sections_.buildCreateInspectionSummary(ctx, ra->inspection_id, ra->aircraft_id);
  const bool with_roster = flight && !flight->takeover_ac_id.Empty();

  std::pair<std::string, std::string> shift;
  if (!header.base_id.Empty() && deps_.pool) {
    if (auto read = resolveBaseShiftRangeTx(ctx, *deps_.pool, header.base_id)) shift = std::move(*read);
  }

  Id heli_id;
  std::string designation, identifier, type;
  if (ra) {
    if (ra->aircraft) {
      heli_id = ra->aircraft->id;
      designation = Trimmed(ra->aircraft->designation);
      identifier = Trimmed(ra->aircraft->identifier);
      type = Trimmed(ra->aircraft->type);
    }
    if (heli_id.Empty()) heli_id = ra->aircraft_id;
  }
  const std::string heli_text = UUIDStringOrEmpty(heli_id);

  std::string out;
  e::parts::OpenResource(out, "takeover", Id());
  {
    e::AttributeWriter w(out);
    TextIf(w, "id", UUIDStringOrEmpty(header.id));
    if (flight) TextIf(w, "flight_id", UUIDStringOrEmpty(flight->id));
    if (ra) {
      TextIf(w, "reserve_ac_id", UUIDStringOrEmpty(ra->id));
      TextIf(w, "flight_inspection_id", UUIDStringOrEmpty(ra->inspection_id));
    }
    TextIf(w, "shift_start", shift.first);
    TextIf(w, "shift_end", shift.second);
    if (!header.base_id.Empty()) {
      TextIf(w, "base_id", UUIDStringOrEmpty(header.base_id));
      std::optional<org::Base> base = header.base;
      if (!base && deps_.bases) {
        if (auto got = deps_.bases->GetBaseByID(ctx, header.base_id, "hems"); got && *got) base = std::move(**got);
      }
      w.Object("base", [&](e::AttributeWriter& b) {
        b.Text("id", UUIDStringOrEmpty(header.base_id));
        if (!base) return;
        b.Text("type", "hems");
        TextIf(b, "base_name", base->base_name);
        TextIf(b, "base_abbreviation", Trimmed(base->base_abbreviation));
      });
    }
    if (with_roster) TextIf(w, "duty_date", dateToString(Date(flight->date)));
    TextIf(w, "helicopter_id", heli_text);
    w.Object("helicopter", [&](e::AttributeWriter& h) {
      h.Text("id", heli_text);
      h.Text("designation", designation);
      h.Text("identifier", identifier);
      h.Text("type", type);
      std::optional<fleet::HelicopterLastDailyInspection> last;
      std::vector<fleet::MaintenanceScheduleAttributes> schedules;
      if (!heli_text.empty() || !designation.empty() || !identifier.empty() || !type.empty()) {
        last = fleet::helicopterLastDailyInspectionResource(ctx, deps_.reserve.get(), heli_id);
        fleet::LatestFleetStatuses latest;
        if (deps_.fleet_status && !heli_id.Empty()) {
          if (auto got = deps_.fleet_status->LatestByHelicopterIDs(ctx, {heli_id})) latest = std::move(*got);
        }
        const auto sheet = latest.find(fleet::FleetStatusKey(heli_id));
        schedules = fleet::fleetStatusMaintenanceSchedules(
            sheet == latest.end() ? std::vector<fleet::MaintenanceSchedule>{} : sheet->second.maintenance_schedules);
      }
      fleet::WriteLastDailyInspection(h, last);
      fleet::WriteMaintenanceSchedules(h, schedules);
    });
    if (ra && ra->notes) TextIf(w, "notes", *ra->notes);
    WriteRosterDetail(w, header, with_roster);
    w.Object("inspection", [&](e::AttributeWriter& i) {
      if (summary) {
        inspections::WriteInspectionSummary(i, *summary);
      } else {
        WriteEmptyInspectionSummary(i);
      }
    });
  }
  e::parts::CloseResource(out);
  return out;
}

}  // namespace roster
