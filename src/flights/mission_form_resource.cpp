// The flight data resource inside the mission answers, until the flight
// data routes' own resource builder serves them too: the row's references
// as stored (no preloaded users or locations), its figures and, for SPO
// missions, the three SPO sections.
#include <cstdint>

#include "core/entity/parts.hpp"
#include "flights/mission_handler.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"

namespace flights {

namespace e = core::entity;

namespace {

using kernel::handlers::IDString;

void FormText(e::AttributeWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Text(key, value);
}

std::int64_t FormSeconds(std::int64_t nanoseconds) { return nanoseconds / 1'000'000'000; }

// {"type":"icao"|"hospital","id":...} of the stored ids; none without one.
void FormLocation(e::AttributeWriter& w, std::string_view key, const Id& icao, const Id& hospital) {
  if (icao.Empty() && hospital.Empty()) return;
  w.Object(key, [&](e::AttributeWriter& o) {
    o.Text("type", icao.Empty() ? "hospital" : "icao");
    o.Text("id", IDString(icao.Empty() ? hospital : icao));
  });
}

void FormSling(e::AttributeWriter& o, const Id& id, const Id& sling, std::string_view name) {
  o.Text("id", IDString(id));
  FormText(o, "sling_id", IDString(sling));
  FormText(o, "sling_name", kernel::text::TrimSpace(name));
}

void SPOSections(e::AttributeWriter& w, const SPODetails& d) {
  w.Object("heslo", [&](e::AttributeWriter& h) {
    h.Array("flights", [&](e::ArrayWriter& a) {
      for (const auto& f : d.heslo.flights) {
        a.Object([&](e::AttributeWriter& o) {
          o.Text("id", IDString(f.id));
          o.Number("rot", f.rot);
          FormText(o, "fuel_truck_id", IDString(f.fuel_truck_id));
          FormText(o, "fuel_truck_name", kernel::text::TrimSpace(f.fuel_truck_name));
          FormText(o, "logging_sling_id", IDString(f.logging_sling_id));
          FormText(o, "logging_sling_name", kernel::text::TrimSpace(f.logging_sling_name));
        });
      }
    });
    h.Array("slings", [&](e::ArrayWriter& a) {
      for (const auto& s : d.heslo.slings) {
        a.Object([&](e::AttributeWriter& o) {
          o.Text("id", IDString(s.id));
          FormText(o, "heslo_flight_id", IDString(s.heslo_flight_id));
          FormText(o, "sling_id", IDString(s.sling_id));
          FormText(o, "sling_name", kernel::text::TrimSpace(s.sling_name));
        });
      }
    });
  });
  w.Object("logging", [&](e::AttributeWriter& l) {
    l.Array("slings", [&](e::ArrayWriter& a) {
      for (const auto& s : d.logging.slings)
        a.Object([&](e::AttributeWriter& o) { FormSling(o, s.id, s.sling_id, s.sling_name); });
    });
  });
  w.Object("hec", [&](e::AttributeWriter& h) {
    h.Array("flights", [&](e::ArrayWriter& a) {
      for (const auto& f : d.hec.flights) {
        a.Object([&](e::AttributeWriter& o) {
          o.Text("id", IDString(f.id));
          o.Number("rot", f.rot);
          o.Number("hec_cycle", f.hec_cycle);
          FormText(o, "equipment_id", IDString(f.equipment_id));
          FormText(o, "equipment_name", kernel::text::TrimSpace(f.equipment_name));
        });
      }
    });
    h.Array("slings", [&](e::ArrayWriter& a) {
      for (const auto& s : d.hec.slings)
        a.Object([&](e::AttributeWriter& o) { FormSling(o, s.id, s.sling_id, s.sling_name); });
    });
    h.Array("loads", [&](e::ArrayWriter& a) {
      for (const auto& l : d.hec.loads) {
        a.Object([&](e::AttributeWriter& o) {
          o.Text("id", IDString(l.id));
          FormText(o, "load_category", kernel::text::TrimSpace(l.load_category));
          o.Number("quantity", l.quantity);
        });
      }
    });
  });
}

}  // namespace

FlightDataResourceBuilder MissionFlightDataResource(std::shared_ptr<FlightDataService> flight_data) {
  return [flight_data](const kernel::Context& ctx, const Mission& m,
                       const FlightData& row) -> kernel::Result<std::string> {
    std::optional<SPODetails> spo;
    if (flight_data && !row.id.Empty() && kernel::text::ToUpperASCII(kernel::text::TrimSpace(m.type)) == "SPO") {
      auto details = flight_data->GetSPODetailsByFlightDataID(ctx, row.id);
      if (!details) return std::unexpected(details.error());
      spo = std::move(*details);
    }
    std::string out;
    e::parts::OpenResource(out, "flight_data", row.id);
    {
      e::AttributeWriter w(out);
      if (!row.mission_id.Empty()) {
        w.Object("mission", [&](e::AttributeWriter& o) {
          o.Text("id", IDString(row.mission_id));
          FormText(o, "type", kernel::text::TrimSpace(m.type));
        });
      }
      if (spo) SPOSections(w, *spo);
      if (!row.pilot_id.Empty())
        w.Object("pilot", [&](e::AttributeWriter& o) { o.Text("id", IDString(row.pilot_id)); });
      FormLocation(w, "from", row.from_icao_id, row.from_hospital_id);
      FormLocation(w, "to", row.to_icao_id, row.to_hospital_id);
      FormText(w, "flight_take_off", kernel::handlers::TimeStringOrEmpty(row.take_off));
      FormText(w, "flight_landing", kernel::handlers::TimeStringOrEmpty(row.landing));
      w.Number("flight_duration_seconds", FormSeconds(row.duration));
      w.Number("flight_red_seconds", FormSeconds(row.red));
      w.Real("max_n1", row.max_n1);
      w.Real("max_n2", row.max_n2);
      w.Number("pax_count", row.pax_count);
      w.Number("landing_count", row.landing_count);
      w.Number("rotor_brake_cycle", row.rotor_brake_cycle);
      w.Number("hook_releases", row.hook_releases);
      FormText(w, "ticket_no", row.ticket_no);
      FormText(w, "engine", row.engine);
      FormText(w, "delivery_note_number", row.delivery_note_number);
      FormText(w, "customer_name", row.customer_name);
      w.Real("flight_plan_distance", row.flight_plan_distance);
      w.Number("flight_plan_time_seconds", FormSeconds(row.flight_plan_time));
      w.Real("flight_plan_true_course", row.flight_plan_true_course);
      w.Real("fuel_before_flight", row.fuel_before_flight);
      w.Real("fuel_upload", row.fuel_upload);
      w.Real("fuel_after_flight", row.fuel_after_flight);
      w.Real("fuel_planning", row.fuel_planning);
      FormText(w, "other_information", row.other_information);
      FormText(w, "created_at", kernel::handlers::TimeStringOrEmpty(row.created_at));
      FormText(w, "created_by", kernel::handlers::UUIDStringOrEmpty(row.created_by));
      FormText(w, "updated_at", kernel::handlers::TimeStringOrEmpty(row.updated_at));
      FormText(w, "updated_by", kernel::handlers::UUIDStringOrEmpty(row.updated_by));
    }
    e::parts::CloseResource(out);
    return out;
  };
}

}  // namespace flights
