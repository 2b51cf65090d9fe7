/*
 * Declares flight data to the entity frame and adds the checks, lookups and rendering that the
 * frame takes as hooks. On a write, the hook set by FlightDataEntity runs the reference lookups,
 * then the location rule, and turns a failure into an answer; a foreign key that still refuses is
 * mapped to the column it names. On a read, the page hook gathers the missions, pilots, locations
 * and SPO sections of the whole page into one Related value, and the show functions pick from it
 * row by row. The own GET route and the resource builder both render through Resources, so their
 * output agrees. The declaration is one shared static without a pool; FlightDataEntity copies it
 * and fits the copy with what its collaborators allow.
 */
#include "flights/flight_data_entity.hpp"

#include <any>
#include <unordered_map>
#include <utility>

#include "core/db/save.hpp"
#include "core/entity/fields.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/relations.hpp"
#include "identity/store/columns.hpp"
#include "identity/store/records.hpp"
#include "kernel/database_error.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "org/hospital.hpp"
#include "org/icao.hpp"

namespace flights {

namespace {

namespace e = core::entity;
namespace db = core::db;
namespace parts = core::entity::parts;
using F = FlightData;
using kernel::jsonapi::ErrorObject;

// One text for two paths: the foreign-key mapping and the refusal of the write check both answer
// with it, so a client reads the same sentence whichever of them stopped the write.
constexpr std::string_view kOrigin = "origin must reference exactly one location type";
constexpr std::string_view kDestination = "destination must reference exactly one location type";

// ---- the code table and the foreign-key refusals ----

const std::vector<e::ErrorRow>& CodeTable() {
  // Within a status the Otherwise row stands after the specific ones. A pilot refusal is listed
  // twice, by pointer and by detail, and both rows give the same code.
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"invalid json"}, "FLIGHT_DATA_INVALID_JSON"},
      {400, e::Title, {"create failed"}, "FLIGHT_DATA_CREATE_FAILED"},
      {400, e::Title, {"get failed"}, "FLIGHT_DATA_GET_FAILED"},
      {400, e::Otherwise, {}, "INVALID_REQUEST"},
      {404, e::Otherwise, {}, "FLIGHT_DATA_NOT_FOUND"},
      {422, e::Pointer, {"/data/attributes/mission_id"}, "FLIGHT_DATA_MISSION_ID_REQUIRED"},
      {422, e::Pointer, {"/data/attributes/pilot_id"}, "FLIGHT_DATA_PILOT_ID_REQUIRED"},
      {422, e::Detail, {"pilot must reference an existing user"}, "FLIGHT_DATA_PILOT_ID_REQUIRED"},
      {422, e::Detail, {"invalid uuid"}, "FLIGHT_DATA_INVALID_UUID"},
      {422, e::Detail, {"invalid rfc3339"}, "FLIGHT_DATA_INVALID_RFC3339"},
      {422, e::Otherwise, {}, "FLIGHT_DATA_INVALID_PAYLOAD"},
  };
  return table;
}

// A write the foreign keys refused (error 1452), answered on the column the
// server's message names; a mission that does not exist is the one key left.
std::vector<ErrorObject> flightDataFKError(const kernel::Error& err) {
  // An empty list means that the error is not a foreign-key refusal and has no field to blame.
  if (kernel::DatabaseErrorNumber(err) != 1452) return {};
  static const std::pair<std::string_view, std::string_view> kColumns[] = {
      {"from_icao_id", kOrigin},
      {"from_hospital_id", kOrigin},
      {"to_icao_id", kDestination},
      {"to_hospital_id", kDestination},
      {"pilot_id", "pilot must reference an existing user"},
  };
  // The mapping depends on the server's own message text, which must reach this point unaltered.
  const std::string message = err.Message();
  for (const auto& [column, detail] : kColumns) {
    // The backticks make the match a whole identifier. A constraint named
    // `fk_flight_data_from_hospital` does not match `from_hospital_id`, while the message's
    // FOREIGN KEY (`from_hospital_id`) part does.
    if (message.find("`" + std::string(column) + "`") != std::string::npos) {
      return {parts::Invalid(std::string(detail), "/data/attributes/" + std::string(column))};
    }
  }
  // Reached when none of the five columns was named. A foreign key added to the declaration on
  // another column needs its own row above, or its refusals would be blamed on the mission.
  return {parts::Invalid("mission must reference an existing mission", "/data/attributes/mission_id")};
}

// Built on first use, which also builds the code table it takes, so no order of static
// initialisation between source files matters.
const e::ErrorFamily& Family() {
  static const e::ErrorFamily family{
      .module = "26", .prefix = "FLIGHT_DATA", .table = CodeTable(), .write_failure = flightDataFKError};
  return family;
}

// ---- the write check ----

// The reference check: pilot, origin ICAO, destination ICAO, origin
// hospital, destination hospital, each only when named.
kernel::Result<void> CheckReferences(const kernel::Context& ctx, const FlightDataLookups& lookups, const F& r) {
  // The entries hold references, not copies: the lookups, the record and the error objects all
  // outlive the loop. The order of the rows decides which refusal is answered when several
  // references are wrong.
  const struct {
    const ExistsLookup& lookup;
    const Id& id;
    const kernel::Error& refusal;
  } checks[] = {
      {lookups.pilot, r.pilot_id, ErrFlightDataPilotReference()},
      {lookups.icao, r.from_icao_id, ErrFlightDataOriginLocationReference()},
      {lookups.icao, r.to_icao_id, ErrFlightDataDestinationLocationReference()},
      {lookups.hospital, r.from_hospital_id, ErrFlightDataOriginLocationReference()},
      {lookups.hospital, r.to_hospital_id, ErrFlightDataDestinationLocationReference()},
  };
  for (const auto& c : checks) {
    // A lookup that was not supplied switches its check off, and an id that is not set passes.
    // Missing or doubled locations are therefore not caught here but by CheckFlightDataLocations,
    // which the write check runs next.
    if (!c.lookup || c.id.Empty()) continue;
    auto found = c.lookup(ctx, c.id);
    // Three outcomes are kept apart: a lookup that failed passes its own error on, a row not found
    // becomes the entry's refusal, and a row found moves on to the next entry.
    if (!found) return std::unexpected(found.error());
    if (!*found) return kernel::Fail(c.refusal);
  }
  return {};
}

// The answer to a refused or failed check, as the service's errors are
// answered on every write.
std::optional<e::WriteRefusal> Refusal(kernel::http::Exchange& ex, const kernel::Error& err) {
  // The origin error covers the ICAO id, the hospital id and the exactly-one rule alike, so the
  // pointer is from_icao_id even when the hospital was the one not found. The foreign-key mapping,
  // in contrast, points at the column concerned. The destination below works the same way.
  if (err.Is(ErrFlightDataOriginLocationReference()))
    return e::WriteRefusal{.status = 422,
                           .errors = {parts::Invalid(std::string(kOrigin), "/data/attributes/from_icao_id")}};
  if (err.Is(ErrFlightDataDestinationLocationReference())) {
    return e::WriteRefusal{.status = 422,
                           .errors = {parts::Invalid(std::string(kDestination), "/data/attributes/to_icao_id")}};
  }
  if (err.Is(ErrFlightDataRequired()))
    return e::WriteRefusal{.status = 400, .errors = {{.title = "Create failed", .detail = "flight data is required"}}};
  if (err.Is(ErrFlightDataPilotReference()))
    return e::WriteRefusal{.status = 400, .errors = {{.title = "Create failed", .detail = err.Message()}}};
  // A failed lookup: the catalogue's text to the client, the cause to the log.
  (void)parts::WriteStoreFailure(ex, Family(), {.param = "id"}, "Create failed", "CREATE_FAILED", err);
  // The response has already been written by the call above; the flag tells the caller so, and no
  // status or errors are filled in.
  return e::WriteRefusal{.answered = true};
}

// ---- the relations of a page ----

template <class G>
using Rows = std::shared_ptr<const std::unordered_map<Id, G>>;

// What a page's rows name, read once for the page.
struct Related {
  // Each map may be null when its load gave no usable value; Find treats that as an empty map, so
  // the show functions fall back to the stored ids.
  Rows<Mission> missions;
  Rows<identity::User> pilots;
  Rows<org::Icao> icaos;
  Rows<org::Hospital> hospitals;
  std::unordered_map<Id, SPODetails> spo;  // rows of SPO missions
};

// The row with this id, or null when the map is missing, the id is empty or no row was loaded. The
// pointer leads into the shared map and is valid as long as the Related value or another holder
// keeps that map alive.
template <class G>
const G* Find(const Rows<G>& rows, const Id& id) {
  if (!rows || id.Empty()) return nullptr;
  auto it = rows->find(id);
  return it == rows->end() ? nullptr : &it->second;
}

// Reads records of one table by id through the frame's record source. The attribute writer passed
// to it does nothing, because the loaded rows themselves are wanted here and the show functions do
// the writing.
template <class G>
struct Source {
  // The column list handed in has to cover what the show functions read. ShowPilot uses first
  // name, last name and email, and those are the three columns Sources asks for; showing a further
  // field means extending the list too.
  e::detail::RecordSource<G> rows;
  Source(const db::ColumnTable<G>& table, std::vector<std::string> columns, std::shared_ptr<db::Pool> pool)
      : rows(
            table, columns, &G::id, [](const G&, e::AttributeWriter&) {}, std::move(pool)) {}

  // Ids may come in with duplicates, as when ten rows share one pilot; DistinctIds reduces them
  // before the read.
  kernel::Result<Rows<G>> Load(const kernel::Context& ctx, const std::vector<Id>& ids) const {
    auto loaded = rows.Load(ctx, e::detail::DistinctIds(ids));
    if (!loaded) return std::unexpected(loaded.error());
    // The pointer form of any_cast answers null instead of throwing when the held type differs. It
    // matches the exact type, a shared pointer to a const map, so a change to Rows that the record
    // source does not share would silently turn every lookup into a miss.
    const auto* found = std::any_cast<Rows<G>>(&loaded->value);
    return found ? *found : Rows<G>();
  }
};

// Derived from the entity declaration once, at first use, and kept for the life of the program, so
// that the sources can be given a reference to it. The hospital table below follows the same
// pattern.
const db::ColumnTable<org::Icao>& IcaoColumns() {
  static const auto columns = e::ColumnsOf(org::IcaoEntity());
  return columns;
}
const db::ColumnTable<org::Hospital>& HospitalColumns() {
  static const auto columns = e::ColumnsOf(org::HospitalEntity());
  return columns;
}

// The four sources a page needs, built once per entity and then shared by its page lookups. Each
// one is bound to the same pool.
struct Sources {
  Source<Mission> missions;
  Source<identity::User> pilots;
  Source<org::Icao> icaos;
  Source<org::Hospital> hospitals;
  explicit Sources(const std::shared_ptr<db::Pool>& pool)
      : missions(MissionColumns(), {"type"}, pool),
        pilots(identity::store::UserColumns(), {"first_name", "last_name", "email"}, pool),
        icaos(IcaoColumns(), {"icao_code"}, pool),
        hospitals(HospitalColumns(), {"hospital_name"}, pool) {}
};

// Returns an owned copy, so the result stays valid after the text it was cut from is gone, such as
// a temporary query value.
std::string Trimmed(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

// Tolerates spacing and case in the stored type: " spo " is trimmed to "spo", raised to "SPO" and
// counts as an SPO mission.
bool IsSPO(const Mission& m) { return kernel::text::ToUpperUnicode(Trimmed(m.type)) == "SPO"; }

// The missions, pilots, locations and (through the service) SPO sections of
// rows, each read once for all of them.
kernel::Result<kernel::AnyValue> LoadRelated(const Sources& sources, const std::shared_ptr<FlightDataService>& service,
                                     const kernel::Context& ctx, std::span<const F> rows) {
  // Every row adds its ids unconditionally, empty and repeated ones included, which keeps the
  // gathering simple: two rows give two mission ids, two pilot ids, four ICAO ids and four
  // hospital ids.
  std::vector<Id> missions, pilots, icaos, hospitals;
  for (const F& r : rows) {
    missions.push_back(r.mission_id);
    pilots.push_back(r.pilot_id);
    icaos.insert(icaos.end(), {r.from_icao_id, r.to_icao_id});
    hospitals.insert(hospitals.end(), {r.from_hospital_id, r.to_hospital_id});
  }
  Related related;
  // The first load that fails ends the lookup with its error, so a page is not shown with part of
  // its relations silently missing.
  auto m = sources.missions.Load(ctx, missions);
  if (!m) return std::unexpected(m.error());
  related.missions = std::move(*m);
  auto p = sources.pilots.Load(ctx, pilots);
  if (!p) return std::unexpected(p.error());
  related.pilots = std::move(*p);
  auto i = sources.icaos.Load(ctx, icaos);
  if (!i) return std::unexpected(i.error());
  related.icaos = std::move(*i);
  auto h = sources.hospitals.Load(ctx, hospitals);
  if (!h) return std::unexpected(h.error());
  related.hospitals = std::move(*h);
  // This step has to follow the mission load, because the mission's type decides which rows have
  // SPO sections. A row without an id, or whose mission was not loaded, is passed over.
  std::vector<Id> spo;
  for (const F& r : rows) {
    const Mission* mission = Find(related.missions, r.mission_id);
    if (!r.id.Empty() && mission && IsSPO(*mission)) spo.push_back(r.id);
  }
  // Without a service, or without an SPO row on the page, no SPO read takes place and the map
  // stays empty; ShowMission then writes no sections.
  if (service && !spo.empty()) {
    auto details = service->GetSPODetailsByFlightDataIDs(ctx, spo);
    if (!details) return std::unexpected(details.error());
    related.spo = std::move(*details);
  }
  // The show functions that take a const Related& receive this value, so the type put in here and
  // their parameter type must stay the same. std::any also requires Related to remain copyable.
  return std::any(std::move(related));
}

// ---- the resource's references and sections ----

std::string IdText(const Id& id) { return kernel::handlers::IDString(id); }

// Writes the three sections beside the mission object, not inside it. Names are trimmed before
// they go to TextIfAny, so a name of blanks counts as empty, while ids of the entries and the
// counts go through the plain calls.
void ShowSPO(const SPODetails& d, e::AttributeWriter& w) {
  using e::ArrayWriter;
  using e::AttributeWriter;
  // Shared by the logging and HEC slings, which have the same three attributes. The HESLO slings
  // are written out in full instead, since they carry heslo_flight_id between the id and the
  // sling's id.
  auto sling = [](AttributeWriter& o, const Id& id, const Id& sling_id, const std::string& name) {
    o.Text("id", IdText(id));
    o.TextIfAny("sling_id", IdText(sling_id));
    o.TextIfAny("sling_name", Trimmed(name));
  };
  w.Object("heslo", [&](AttributeWriter& s) {
    s.Array("flights", [&](ArrayWriter& a) {
      for (const auto& f : d.heslo.flights) {
        a.Object([&](AttributeWriter& o) {
          o.Text("id", IdText(f.id));
          o.Number("rot", f.rot);
          o.TextIfAny("fuel_truck_id", IdText(f.fuel_truck_id));
          o.TextIfAny("fuel_truck_name", Trimmed(f.fuel_truck_name));
          o.TextIfAny("logging_sling_id", IdText(f.logging_sling_id));
          o.TextIfAny("logging_sling_name", Trimmed(f.logging_sling_name));
        });
      }
    });
    s.Array("slings", [&](ArrayWriter& a) {
      for (const auto& sl : d.heslo.slings) {
        a.Object([&](AttributeWriter& o) {
          o.Text("id", IdText(sl.id));
          o.TextIfAny("heslo_flight_id", IdText(sl.heslo_flight_id));
          o.TextIfAny("sling_id", IdText(sl.sling_id));
          o.TextIfAny("sling_name", Trimmed(sl.sling_name));
        });
      }
    });
  });
  w.Object("logging", [&](AttributeWriter& s) {
    s.Array("slings", [&](ArrayWriter& a) {
      for (const auto& sl : d.logging.slings)
        a.Object([&](AttributeWriter& o) { sling(o, sl.id, sl.sling_id, sl.sling_name); });
    });
  });
  w.Object("hec", [&](AttributeWriter& s) {
    s.Array("flights", [&](ArrayWriter& a) {
      for (const auto& f : d.hec.flights) {
        a.Object([&](AttributeWriter& o) {
          o.Text("id", IdText(f.id));
          o.Number("rot", f.rot);
          o.Number("hec_cycle", f.hec_cycle);
          o.TextIfAny("equipment_id", IdText(f.equipment_id));
          o.TextIfAny("equipment_name", Trimmed(f.equipment_name));
        });
      }
    });
    s.Array("slings", [&](ArrayWriter& a) {
      for (const auto& sl : d.hec.slings)
        a.Object([&](AttributeWriter& o) { sling(o, sl.id, sl.sling_id, sl.sling_name); });
    });
    s.Array("loads", [&](ArrayWriter& a) {
      for (const auto& l : d.hec.loads) {
        a.Object([&](AttributeWriter& o) {
          o.Text("id", IdText(l.id));
          o.TextIfAny("load_category", Trimmed(l.load_category));
          o.Number("quantity", l.quantity);
        });
      }
    });
  });
}

// "mission": the loaded mission's id and trimmed type, else the id; then,
// for an SPO mission read with a service, the three sections.
void ShowMission(const F& r, const Related& found, e::AttributeWriter& w) {
  // Null here does not mean the row has no mission: the id may be stored while the mission was not
  // loaded, and then the object holds the id alone.
  const Mission* m = Find(found.missions, r.mission_id);
  if (m || !r.mission_id.Empty()) {
    w.Object("mission", [&](e::AttributeWriter& o) {
      o.TextIfAny("id", IdText(m ? m->id : r.mission_id));
      if (m) o.TextIfAny("type", Trimmed(m->type));
    });
  }
  // Presence in the map is the whole test. LoadRelated asked for SPO rows alone, and the store
  // gives an entry to every id asked for, so an SPO mission without any SPO rows still gets its
  // sections, with empty lists.
  if (auto it = found.spo.find(r.id); it != found.spo.end()) ShowSPO(it->second, w);
}

// With the user loaded, the object has id, names and email; with just a stored id it has the id;
// with neither, the key is left out.
void ShowPilot(const F& r, const Related& found, e::AttributeWriter& w) {
  const auto* u = Find(found.pilots, r.pilot_id);
  if (!u && r.pilot_id.Empty()) return;
  w.Object("pilot", [&](e::AttributeWriter& o) {
    o.TextIfAny("id", IdText(u ? u->id : r.pilot_id));
    if (!u) return;
    o.TextIfAny("first_name", Trimmed(u->first_name));
    o.TextIfAny("last_name", Trimmed(u->last_name));
    o.TextIfAny("email", Trimmed(u->email));
  });
}

// An origin or destination: the loaded ICAO location (code as label), else
// the loaded hospital (name as label), else whichever id is stored.
std::optional<FlightDataLocationRef> LocationRef(const Id& icao_id, const Id& hospital_id, const Rows<org::Icao>& icaos,
                                                 const Rows<org::Hospital>& hospitals) {
  // A loaded ICAO location wins, and the hospital is then not looked up at all.
  const org::Icao* icao = Find(icaos, icao_id);
  const org::Hospital* hospital = icao ? nullptr : Find(hospitals, hospital_id);
  // With nothing loaded, the stored ids decide the type. An ICAO id set and no row found gives
  // type "icao", that id and no label. An empty ICAO id with a hospital id set gives "hospital".
  // If the ICAO row is missing but the hospital was loaded, the hospital is shown.
  const bool is_icao = icao || (!hospital && !icao_id.Empty());
  // The sole case without a reference is a row with neither row loaded nor id stored, as a
  // placeholder has for both ends.
  if (!icao && !hospital && icao_id.Empty() && hospital_id.Empty()) return std::nullopt;
  FlightDataLocationRef ref{.type = is_icao ? "icao" : "hospital",
                            .id = IdText(icao       ? icao->id
                                         : hospital ? hospital->id
                                         : is_icao  ? icao_id
                                                    : hospital_id)};
  if (icao) {
    // The label repeats the code here and the name below, so a client can show the label without
    // looking at the type.
    ref.code = ref.label = Trimmed(icao->icao_code);
  } else if (hospital) {
    ref.name = ref.label = Trimmed(hospital->name);
  }
  return ref;
}

// Writes one object for the pair of columns. It hangs on the ICAO field of the pair, and the
// hospital field shows nothing, so that the key appears once.
void ShowLocation(std::string_view key, const Id& icao_id, const Id& hospital_id, const Related& found,
                  e::AttributeWriter& w) {
  auto ref = LocationRef(icao_id, hospital_id, found.icaos, found.hospitals);
  if (!ref) return;
  w.Object(key, [&](e::AttributeWriter& o) {
    o.Text("type", ref->type);
    o.TextIfAny("id", ref->id);
    o.TextIfAny("code", ref->code);
    o.TextIfAny("name", ref->name);
    o.TextIfAny("label", ref->label);
  });
}

// ---- the declaration ----

// The field stored in column as the table declares it.
e::Field<F> In(e::Field<F> f, db::Column column) {
  // The binding is renewed after the column is set, because it is made from the field as it then
  // stands; called first, it would see the field without this column.
  f.column = std::move(column);
  f.bind(f);
  return f;
}

// Used for the mission, the pilot and, through Location, the four location ids: an indexed column
// and one message for a malformed id.
e::Field<F> Reference(std::string json, Id F::*member) {
  return e::Attr(std::move(json), member).Index().Message("invalid UUID");
}

// An id of the origin or destination: replaced by every update.
e::Field<F> Location(std::string json, Id F::*member) { return Reference(std::move(json), member).ClearedWhenAbsent(); }

// The column is passed apart from the JSON name because the two may differ, as in the duration,
// sent as flight_duration_seconds and stored in duration. Seconds and Instant take it for the same
// reason.
e::Field<F> Integer(std::string json, std::int64_t F::*member, std::string column) {
  return In(e::Attr(std::move(json), member), db::Int(std::move(column)));
}
e::Field<F> Seconds(std::string json, std::int64_t F::*member, std::string column) {
  return In(e::Attr(std::move(json), member).Seconds(), db::Int(std::move(column)));
}
e::Field<F> Instant(std::string json, std::optional<db::TimePoint> F::*member, std::string column) {
  return In(e::Attr(std::move(json), member).OmitEmpty().Message("invalid RFC3339 datetime"),
            db::Timestamp(std::move(column)));
}
e::Field<F> Text(std::string json, std::string F::*member) {
  return e::Attr(std::move(json), member).Size(255).OmitEmpty();
}

// Shown with another field.
constexpr auto Nothing = [](const F&, const std::any&, e::AttributeWriter&) {};

// The lists' filters: the take-off day, the mission and the row.
kernel::Result<std::vector<ErrorObject>> FilterList(const kernel::http::Exchange& ex, e::Condition& where) {
  // A missing parameter and one made of blanks both end up empty and add no condition.
  const std::string date = Trimmed(ex.Query("date").value_or(""));
  if (!date.empty()) {
    // The parse is a check alone; the trimmed text itself is what gets bound to the condition.
    // Rows without a take-off never match a date, since DATE of NULL compares as NULL.
    if (!e::fields::ParseDate(date))
      return std::vector<ErrorObject>{parts::Invalid("date must be YYYY-MM-DD", "/date")};
    where.And("DATE(`flight_data`.`take_off`) = ?", {date});
  }
  for (const auto& [key, column] :
       {std::pair<std::string, std::string_view>{"mission_id", "`flight_data`.`mission_id`"},
        {"flight_data_id", "`flight_data`.`id`"}}) {
    // Both id filters run the same steps, and they combine: with date, mission_id and
    // flight_data_id all given, a row must meet the three conditions.
    const std::string text = Trimmed(ex.Query(key).value_or(""));
    if (text.empty()) continue;
    auto id = Id::Parse(text);
    // The first bad value ends the check and is reported by itself, with the parameter in the
    // pointer, such as "/query/mission_id".
    if (!id) return std::vector<ErrorObject>{parts::Invalid("invalid UUID", "/query/" + key)};
    where.And(std::string(column) + " = ?", {*id});
  }
  // An empty list means that nothing was refused and the conditions gathered in where apply.
  return std::vector<ErrorObject>{};
}

// The resource of each row, in order: the stored rows read again with their
// relations, once for all; a row not stored shown as given.
kernel::Result<std::vector<std::string>> Resources(const e::Frame<F>& frame, db::Pool& pool, const kernel::Context& ctx,
                                                   std::span<const F> rows) {
  // Example: rows A, one without an id, and B, where the read returns A but not B. A is rendered
  // from its stored row into place 0; the other two become loose rows 0 and 1 with loose_at
  // holding 1 and 2, and are rendered as given into those places.
  std::vector<Id> ids;
  for (const F& r : rows) {
    if (!r.id.Empty()) ids.push_back(r.id);
  }
  e::Page<F> stored;
  if (!ids.empty()) {
    auto page = frame.ReadByIds(ctx, ids, true);
    if (!page) return std::unexpected(page.error());
    stored = std::move(*page);
  }
  // Maps an id to its place in the stored page, so the result does not depend on the order in
  // which the rows were read back. A row passed in twice is rendered twice from the same stored
  // row.
  std::unordered_map<Id, std::size_t> at;
  for (std::size_t i = 0; i < stored.rows.size(); ++i) at.emplace(stored.rows[i].id, i);
  // Sized up front, because the stored rows and the loose ones fill it by index in two passes.
  std::vector<std::string> out(rows.size());
  e::Page<F> loose;
  std::vector<std::size_t> loose_at;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto it = at.find(rows[i].id); it != at.end() && !rows[i].id.Empty()) {
      frame.RenderRow(out[i], stored, it->second, stored.found);
    } else {
      loose.rows.push_back(rows[i]);
      loose_at.push_back(i);
    }
  }
  if (loose.rows.empty()) return out;
  // Loose rows did not go through the frame's read, so their relations are fetched here with the
  // same hook and in one call for all of them. An entity made without a pool has no such hook.
  if (const auto& lookup = frame.entity().hooks.page_lookup) {
    auto found = lookup(ctx, db::DB(ctx, pool), std::span<const F>(loose.rows));
    if (!found) return std::unexpected(found.error());
    loose.found = std::move(found->value);
  }
  for (std::size_t j = 0; j < loose.rows.size(); ++j) frame.RenderRow(out[loose_at[j]], loose, j, loose.found);
  return out;
}

// GET /get/:id: the id as a mission's, as a row's, as a flight's; the first
// row found.
kernel::Result<void> GetFlightData(const std::shared_ptr<FlightDataService>& service,
                                   const std::shared_ptr<db::Pool>& pool, const e::Frame<F>& frame,
                                   kernel::http::Exchange& ex) {
  // Any database failure in the handler, in a lookup or while rendering, is answered in this one
  // way.
  auto failed = [&](const kernel::Error& err) {
    return parts::WriteStoreFailure(ex, Family(), {.param = "id"}, "Get failed", "GET_FAILED", err);
  };
  auto id = Id::Parse(Trimmed(ex.Param("id")));
  if (!id) return frame.Errors(ex, 422, {parts::Invalid(frame.entity().routes.param_refusal, "/path/id")});
  std::optional<F> row;
  // The three reads share one signature, which lets them be tried through a member pointer. The
  // order is the rule of the route: an id that names a mission is answered with that mission's
  // newest row before it is tried as a row's own id. An error stops the search instead of falling
  // through to the next read.
  for (auto read :
       {&FlightDataService::GetByMissionID, &FlightDataService::GetByID, &FlightDataService::GetByFlightID}) {
    auto found = ((*service).*read)(ex.Ctx(), *id);
    if (!found) return failed(found.error());
    if (*found) {
      row = std::move(**found);
      break;
    }
  }
  if (!row) return frame.Errors(ex, 404, {ErrorObject{.title = "Not found", .detail = "flight data not found"}});
  // The row found serves mainly for its id: Resources reads it again with its relations. One row
  // in gives one text out, so front() below is always there on success.
  auto shown = Resources(frame, *pool, ex.Ctx(), std::span<const F>(&*row, 1));
  if (!shown) return failed(shown.error());
  parts::SendDocument(ex.Res(), 200, shown->front());
  return {};
}

// Whether the live row id of table is there, read with a shared lock: in
// the write's transaction it holds the row until the write commits, so that
// a delete of the location either sees the write's row and refuses, or
// comes first and the write finds the location gone.
ExistsLookup LiveRowHeld(std::shared_ptr<core::db::Pool> pool, std::string table) {
  // The closure holds its own share of the pool and its own copy of the table name, so the lookup
  // may outlive the call that made it.
  return [pool = std::move(pool), table = std::move(table)](const kernel::Context& ctx,
                                                             const Id& id) -> kernel::Result<bool> {
    // The deleted_at test matters because a location that is soft-deleted keeps its row, and a
    // foreign key would still accept it. The context has to be the one that carries the write's
    // transaction: a shared lock taken outside a transaction ends with its own statement.
    return core::db::ShareLockRows(ctx, core::db::DB(ctx, *pool), table, "`id` = ? AND `deleted_at` IS NULL", {id});
  };
}

}  // namespace

// Locations are checked with a lock on their own tables, while the pilot check is whatever the
// caller supplies. Given an empty function for the pilot, CheckReferences skips that test, and a
// pilot id without a user is then left to the foreign key.
FlightDataLookups FlightDataLookupsOn(std::shared_ptr<core::db::Pool> pool, ExistsLookup pilot) {
  return {.pilot = std::move(pilot),
          .icao = LiveRowHeld(pool, org::IcaoEntity().table),
          .hospital = LiveRowHeld(pool, org::HospitalEntity().table)};
}

// Holds everything that needs no pool or service, so it can be read before either exists. Removing
// a mission or user from its table takes the flight data along, while removing a location just
// clears the column; such a row then breaks the exactly-one rule until an update names a new
// location. Soft deletes do not trigger either effect.
const e::Entity<F>& FlightDataDeclaration() {
  static const e::Entity<F> entity{
      .type = "flight_data",
      .table = "flight_data",
      .route = "/flight-data",
      .permission = "flight",
      .errors = Family(),
      .fields =
          {
              // The ids are shown as the mission, pilot, origin and
              // destination references, read with the page.
              Reference("mission_id", &F::mission_id)
                  .NotNull()
                  .RequiredAlways()
                  .ShownBy([](const F& r, const Related& found, e::AttributeWriter& w) { ShowMission(r, found, w); }),
              Reference("pilot_id", &F::pilot_id)
                  .NotNull()
                  .RequiredAlways()
                  .ShownBy([](const F& r, const Related& found, e::AttributeWriter& w) { ShowPilot(r, found, w); }),
              Location("from_icao_id", &F::from_icao_id)
                  .ShownBy([](const F& r, const Related& found, e::AttributeWriter& w) {
                    ShowLocation("from", r.from_icao_id, r.from_hospital_id, found, w);
                  }),
              Location("from_hospital_id", &F::from_hospital_id).ShownBy(Nothing),
              Location("to_icao_id", &F::to_icao_id)
                  .ShownBy([](const F& r, const Related& found, e::AttributeWriter& w) {
                    ShowLocation("to", r.to_icao_id, r.to_hospital_id, found, w);
                  }),
              Location("to_hospital_id", &F::to_hospital_id).ShownBy(Nothing),
              Instant("flight_take_off", &F::take_off, "take_off"),
              Instant("flight_landing", &F::landing, "landing"),
              Seconds("flight_duration_seconds", &F::duration, "duration"),
              e::Attr("flight_type", &F::flight_type).Size(255).Hidden(),
              Seconds("flight_red_seconds", &F::red, "red"),
              e::Attr("max_n1", &F::max_n1),
              e::Attr("max_n2", &F::max_n2),
              Integer("pax_count", &F::pax_count, "pax_count"),
              // Shown after the counters, with hook_releases.
              Text("ticket_no", &F::ticket_no).ShownBy(Nothing),
              Text("engine", &F::engine).ShownBy(Nothing),
              Integer("landing_count", &F::landing_count, "landing_count"),
              Integer("rotor_brake_cycle", &F::rotor_brake_cycle, "rotor_brake_cycle"),
              Integer("hook_releases", &F::hook_releases, "hook_releases")
                  .ShownBy([](const F& r, const std::any&, e::AttributeWriter& w) {
                    w.Number("hook_releases", r.hook_releases);
                    w.TextIfAny("ticket_no", r.ticket_no);
                    w.TextIfAny("engine", r.engine);
                  }),
              Text("delivery_note_number", &F::delivery_note_number),
              Text("customer_name", &F::customer_name),
              e::Attr("flight_plan_distance", &F::flight_plan_distance),
              Seconds("flight_plan_time_seconds", &F::flight_plan_time, "flight_plan_time"),
              e::Attr("flight_plan_true_course", &F::flight_plan_true_course),
              e::Attr("fuel_before_flight", &F::fuel_before_flight),
              e::Attr("fuel_upload", &F::fuel_upload),
              e::Attr("fuel_after_flight", &F::fuel_after_flight),
              e::Attr("fuel_planning", &F::fuel_planning),
              e::Attr("other_information", &F::other_information).Type("text").OmitEmpty(),
          },
      .not_found = "flight data not found",
      // No sort rule applies: the lists keep their one order.
      .sort = {{.keys = {}, .asc = {}, .desc = {}}},
      .default_order = "`flight_data`.`take_off` DESC, `flight_data`.`created_at` DESC",
      .foreign_keys = {db::Reference("mission_id", "missions", db::FkAction::Cascade),
                       db::Reference("pilot_id", "users", db::FkAction::Cascade),
                       db::Reference("from_icao_id", "icaos", db::FkAction::SetNull),
                       db::Reference("from_hospital_id", "no_icao_codes", db::FkAction::SetNull,
                                     "fk_flight_data_from_hospital"),
                       db::Reference("to_icao_id", "icaos", db::FkAction::SetNull),
                       db::Reference("to_hospital_id", "no_icao_codes", db::FkAction::SetNull,
                                     "fk_flight_data_to_hospital")},
      .rules = {.update_checks_id = false,
                .update_needs_attribute = false,
                .omit_empty_authors = true,
                .reference_guard = false,
                .update_takes_create_type = true,
                .first_refusal_only = true},
      .hooks = {.before_write = [](const kernel::Context&, e::Write, F& r) -> std::vector<ErrorObject> {
        // A required id sent blank.
        if (r.mission_id.Empty()) return {parts::Invalid("field is required", "/data/attributes/mission_id")};
        // Tested after the mission and returned separately, so a body with both ids blank is
        // answered for mission_id alone, in line with the first_refusal_only rule.
        if (r.pilot_id.Empty()) return {parts::Invalid("field is required", "/data/attributes/pilot_id")};
        return {};
      }},
      .list = {.search = {},
               .datatable = {.search = {},
                             .page = {"page[number]", "page"},
                             .size = {"page[size]", "limit", "size"},
                             .window = e::StartLength,
                             .meta = e::PageMeta},
               .query_filter = FilterList},
      .routes = {.get = true,
                 .get_first = true,
                 .param = "id",
                 .param_refusal = "uuid is invalid UUID",
                 .nested_delete = true,
                 .alias = "/flights-data"},
      .audit = {.shown = {e::CreatedAt, e::CreatedBy, e::UpdatedAt, e::UpdatedBy}, .omit_empty = true},
  };
  return entity;
}

// Each collaborator adds its part. Without a pool there is no page lookup and no own GET route;
// without a service the SPO sections are left out and the own GET route is too; without lookups
// the write check still applies the location rule.
e::Entity<F> FlightDataEntity(FlightDataCollaborators c) {
  e::Entity<F> entity = FlightDataDeclaration();
  if (c.pool) {
    // Shared so that copies of the entity, and of the hook inside it, use one set of sources and
    // keep it alive.
    auto sources = std::make_shared<const Sources>(c.pool);
    entity.hooks.page_lookup = [sources, service = c.service](const kernel::Context& ctx, db::Executor&,
                                                              std::span<const F> rows) {
      return LoadRelated(*sources, service, ctx, rows);
    };
  }
  // Installed in every case, since the location rule needs no collaborator. The lookups are copied
  // into the closure and so do not depend on the caller's object.
  entity.hooks.write_check = [lookups = c.lookups](kernel::http::Exchange& ex, e::Write,
                                                   F& r) -> std::optional<e::WriteRefusal> {
    auto checked = CheckReferences(ex.Ctx(), lookups, r);
    // Runs once the named references are known to exist. An update that moves the origin from an
    // ICAO location to a hospital can send from_hospital_id alone: the location ids are cleared
    // when absent, so the old ICAO id does not count as a second origin.
    if (checked) checked = CheckFlightDataLocations(r);
    if (checked) return std::nullopt;
    return Refusal(ex, checked.error());
  };
  // The handler finds the row through the service and renders it through the pool, so it takes
  // both.
  if (c.service && c.pool) {
    entity.routes.own.push_back(
        {e::Standard::Get, [service = c.service, pool = c.pool](const e::Frame<F>& frame, kernel::http::Exchange& ex) {
           return GetFlightData(service, pool, frame, ex);
         }});
  }
  return entity;
}

// Picks from the same table as the error family, so a code worked out from a status and an error
// object follows the same rows.
e::ErrorCode inferFlightDataErrorCode(int status, const ErrorObject& object) {
  return e::ChooseErrorCode(CodeTable(), status, object);
}

// The frame is made from *entity_, so entity_ has to be declared before frame_ in the class:
// members are initialised in the order of declaration, whatever the order here. No lookups are
// passed, as the builder renders and does not write.
FlightDataResourceBuilder::FlightDataResourceBuilder(std::shared_ptr<core::db::Pool> pool,
                                                     std::shared_ptr<FlightDataService> service)
    : pool_(pool),
      entity_(std::make_shared<const e::Entity<F>>(FlightDataEntity({.pool = pool, .service = std::move(service)}))),
      frame_(std::make_shared<const e::Frame<F>>(*entity_, pool)) {}

// Gives one text per row in the order of rows. A failed read fails the whole call, with no partial
// result.
kernel::Result<std::vector<std::string>> FlightDataResourceBuilder::Build(const kernel::Context& ctx,
                                                                          std::span<const FlightData> rows) const {
  return Resources(*frame_, *pool_, ctx, rows);
}

// The first text that is not blank, trimmed. For a loaded location this is the label; for one
// known by its stored id alone, label, code and name are empty and the id is returned. A reference
// with nothing set gives an empty string.
std::string FlightDataLocationRef::Point() const {
  for (const std::string* text : {&label, &code, &name, &id}) {
    if (auto t = kernel::text::Trimmed(*text); !t.empty()) return t;
  }
  return {};
}

// The origins and destinations by the same rule as the resource's "from" and "to", but without
// reading missions, pilots or SPO tables. Entry i of the result belongs to rows[i].
kernel::Result<std::vector<FlightDataLocations>> ReadFlightDataLocations(const kernel::Context& ctx,
                                                                         const std::shared_ptr<core::db::Pool>& pool,
                                                                         std::span<const FlightData> rows) {
  std::vector<Id> icao_ids, hospital_ids;
  for (const F& r : rows) {
    icao_ids.insert(icao_ids.end(), {r.from_icao_id, r.to_icao_id});
    hospital_ids.insert(hospital_ids.end(), {r.from_hospital_id, r.to_hospital_id});
  }
  // Made for this call, with the same columns the page's sources use, since LocationRef needs the
  // code and the name for its labels.
  const Source<org::Icao> icao_source(IcaoColumns(), {"icao_code"}, pool);
  const Source<org::Hospital> hospital_source(HospitalColumns(), {"hospital_name"}, pool);
  auto icaos = icao_source.Load(ctx, icao_ids);
  if (!icaos) return std::unexpected(icaos.error());
  auto hospitals = hospital_source.Load(ctx, hospital_ids);
  if (!hospitals) return std::unexpected(hospitals.error());
  std::vector<FlightDataLocations> out;
  out.reserve(rows.size());
  for (const F& r : rows) {
    // A side with no location stays an empty optional, so the entry is there for every row. The
    // references own their texts and remain valid after the loaded maps are released.
    out.push_back({.from = LocationRef(r.from_icao_id, r.from_hospital_id, *icaos, *hospitals),
                   .to = LocationRef(r.to_icao_id, r.to_hospital_id, *icaos, *hospitals)});
  }
  return out;
}

// Captures a copy of the context and does its work when the router is handed in, not when this
// function is called.
core::routes::RouteFile FlightDataRouteFile(const FlightDataRouteContext& context) {
  return [context](kernel::http::Router& v1) {
    // The fallback repository probes the six SPO tables as it is built, so the pool must be usable
    // by the time the routes are mounted. A service passed in avoids a second probe.
    auto service = context.service
                       ? context.service
                       : std::make_shared<FlightDataService>(std::make_shared<FlightDataRepository>(context.pool));
    // The same service goes to the page lookup and the own GET route, so both see the same set of
    // SPO tables.
    auto entity = std::make_shared<const e::Entity<F>>(
        FlightDataEntity({.pool = context.pool, .service = service, .lookups = context.lookups}));
    e::Mount(v1, entity, context.pool, context.guards);
  };
}

// Taken from the bare declaration, so the keys can be listed without a pool or service.
std::vector<std::string> FlightDataPermissionKeys() { return e::PermissionKeys(FlightDataDeclaration()); }

}  // namespace flights
