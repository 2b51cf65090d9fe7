/*
 * Answers the HTTP requests about fleet status sheets: create, update, read, delete, mark as
 * serviced, two overview lists and a service history. A request body goes from JSON to an
 * envelope, then to attributes with optional fields, and from there to a new sheet or to a patch
 * merged into the stored one. Both writes read their answer back through SheetResource inside the
 * same transaction, and send it only once that has succeeded. The two overviews start from
 * helicopters instead of sheets, so a helicopter without a sheet is listed too; they need the
 * helicopter service to be set beforehand. Refusals are written to the exchange where they are
 * found, and the handler then returns without writing again.
 */
#include "fleet/status/fleet_status_handler.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/db/db.hpp"
#include "core/entity/body.hpp"
#include "core/entity/errors.hpp"
#include "core/entity/handler_routes.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/routes.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/dependency.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace fleet {

namespace e = core::entity;
namespace body = core::entity::body;
namespace parts = core::entity::parts;
namespace ae = kernel::apperrors;
using kernel::Result;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;

namespace {

std::string TrimCopy(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

// ---- errors ----

const e::ErrorFamily& FleetStatusErrorFamily() {
  // Built once, on the first call, and handed out by reference, so callers may keep the reference.
  // A status without a row of its own, such as the 500 sent by SendOverview, falls to the
  // AnyStatus row.
  static const e::ErrorFamily family{
      .module = "31",
      .prefix = "FLEET_STATUS",
      .table = {{400, e::Otherwise, {}, "FLEET_STATUS_INVALID_JSON"},
                {404, e::Otherwise, {}, "FLEET_STATUS_NOT_FOUND"},
                {422, e::Otherwise, {}, "FLEET_STATUS_INVALID_PAYLOAD"},
                {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}},
  };
  return family;
}

// One error from a catalogue entry: a detail that is not blank replaces its
// message; the pointer when given.
Result<void> writeFleetStatusAppError(Exchange& ex, const ae::Def& def, std::string_view detail = {},
                                      std::string_view pointer = {}) {
  // The overrides below go to app, not to def, which is a shared catalogue entry. A detail of only
  // spaces counts as none, so the catalogue message stays.
  auto app = ae::New(def);
  if (!kernel::text::TrimSpace(detail).empty()) app->message = std::string(detail);
  if (!pointer.empty()) app->source = kernel::jsonapi::ErrorSource{std::string(pointer)};
  return ae::Write(ex.Res(), app, &ex.Values());
}

// The fallback names the operation that failed, for example ErrFleetStatusDeleteFailed. It is used
// only when the mapping finds neither a server failure nor one of the codes it keeps.
Result<void> WriteServiceError(Exchange& ex, const kernel::Error& err, const ae::Def& fallback) {
  return ae::Write(ex.Res(), mapFleetStatusServiceErrorWithFallback(err, fallback), &ex.Values());
}

Result<void> InvalidJSON(Exchange& ex, const kernel::Error& err) {
  // The reader's own message becomes the detail, so the client sees which part of the body was
  // wrong, for example "body: expected an object".
  return writeFleetStatusAppError(ex, ae::ErrFleetStatusInvalidJSON, err.Message());
}

// The path parameter as an id; none when the refusal was written.
std::optional<Id> PathID(Exchange& ex, std::string_view param, std::string_view detail) {
  auto id = Id::Parse(ex.Param(param));
  if (id) return *id;
  (void)writeFleetStatusAppError(ex, ae::ErrFleetStatusInvalidID, detail, "/path/" + std::string(param));
  // The refusal has been written by now, with a pointer such as "/path/id". A caller that gets
  // none must return at once, or the request would be answered twice.
  return std::nullopt;
}
// The empty detail leaves the catalogue message of ErrFleetStatusInvalidID in place.
std::optional<Id> PathSheetID(Exchange& ex) { return PathID(ex, "id", {}); }

// ---- bodies ----

struct Envelope {
  boost::json::value doc;
  // Both type and id stay none when the client did not give them, so that Validate and Update can
  // refuse a missing one with their own error instead of a JSON error.
  std::optional<std::string> type;
  std::optional<std::string> id;
  boost::json::object attributes;
};

// Takes the outer layers of the body apart in order: document, data, type, id, attributes. The
// first failure ends the reading, so a body with two faults of shape reports only the first.
// Whether the type has an accepted value is not looked at here.
Result<Envelope> ReadEnvelope(std::string_view text) {
  auto doc = body::ParseBody(text);
  if (!doc) return std::unexpected(doc.error());
  // Text such as [] or 3 is valid JSON and passes the parser, but as_object() below needs an
  // object.
  if (!doc->is_object()) return kernel::Fail(std::string("body: expected an object"));
  Envelope env{.doc = std::move(*doc)};
  auto data = body::Object(env.doc.as_object(), "data", "data");
  if (!data) return std::unexpected(data.error());
  auto type = body::Text(*data, "type", "data.type");
  if (!type) return std::unexpected(type.error());
  if (type->Given()) env.type = **type;
  auto id = body::Text(*data, "id", "data.id");
  if (!id) return std::unexpected(id.error());
  if (id->Given()) env.id = **id;
  auto attributes = body::Object(*data, "attributes", "data.attributes");
  if (!attributes) return std::unexpected(attributes.error());
  env.attributes = std::move(*attributes);
  return env;
}

// Has three outcomes: an error when the member cannot be read as text, none when it is not given,
// and otherwise the text. Keeping none apart from a value is what lets a patch leave a field
// alone.
Result<std::optional<std::string>> OptionalText(const boost::json::object& o, std::string_view key,
                                                std::string_view path) {
  auto m = body::Text(o, key, path);
  if (!m) return std::unexpected(m.error());
  return m->Given() ? std::optional<std::string>(**m) : std::nullopt;
}

Result<std::optional<bool>> OptionalFlag(const boost::json::object& o, std::string_view key, std::string_view path) {
  auto m = body::Boolean(o, key, path);
  if (!m) return std::unexpected(m.error());
  return m->Given() ? std::optional<bool>(**m) : std::nullopt;
}

// The texts of item, each "" when absent or null.
Result<std::vector<std::string>> ItemTexts(const boost::json::value& item, std::string_view path,
                                           std::initializer_list<std::string_view> keys) {
  // The path names the list but not the position of the item, so a bad id in any entry of files is
  // reported under "data.attributes.files.id".
  if (!item.is_object()) return kernel::Fail(std::string(path) + ": expected an object");
  std::vector<std::string> out;
  for (std::string_view key : keys) {
    auto text = OptionalText(item.as_object(), key, std::string(path) + "." + std::string(key));
    if (!text) return std::unexpected(text.error());
    // One text is added for each key, in the order of keys, even when the member is missing. The
    // callers rely on this when they pick texts by index.
    out.push_back(text->value_or(""));
  }
  return out;
}

// The objects of the list member key, each as its texts of keys; none when
// the member is absent or null.
Result<std::optional<std::vector<std::vector<std::string>>>> ReadObjectList(
    const boost::json::object& o, std::string_view key, std::initializer_list<std::string_view> keys) {
  const std::string path = "data.attributes." + std::string(key);
  auto list = body::List(o, key, path);
  if (!list) return std::unexpected(list.error());
  // An absent or null member must not look like an empty list. None means "leave the stored list
  // as it is" in a patch, while [] comes through as an empty vector and clears it. The list is
  // read first so that a member of the wrong kind is still an error.
  if (body::StateOf(o, key) != body::State::Value) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  for (const auto& item : *list) {
    auto texts = ItemTexts(item, path, keys);
    if (!texts) return std::unexpected(texts.error());
    out.push_back(std::move(*texts));
  }
  return out;
}

Result<std::optional<std::vector<MaintenanceScheduleAttributes>>> ReadSchedules(const boost::json::object& o) {
  // The order of these keys ties t[0] to t[3] below to the fields of
  // MaintenanceScheduleAttributes, which are filled by position. All are plain strings, so a
  // swapped key would still compile and put texts in the wrong fields.
  auto items = ReadObjectList(o, "maintenance_schedules", {"inspection_type", "type", "due", "ext"});
  if (!items) return std::unexpected(items.error());
  if (!*items) return std::nullopt;
  std::vector<MaintenanceScheduleAttributes> out;
  for (auto& t : **items) out.push_back({std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3])});
  return out;
}

Result<std::optional<std::vector<FleetStatusFileAttributes>>> ReadFiles(const boost::json::object& o) {
  // The order matters here as well: t[0] is id and t[1] is file_attachment_id.
  auto items = ReadObjectList(o, "files", {"id", "file_attachment_id"});
  if (!items) return std::unexpected(items.error());
  if (!*items) return std::nullopt;
  std::vector<FleetStatusFileAttributes> out;
  for (auto& t : **items) out.push_back({std::move(t[0]), std::move(t[1])});
  return out;
}

// Serves both create and update, so it fills in no defaults: a field that was not given stays
// none. AsCreate and mapFleetStatusPayload supply the defaults for a new sheet, and
// mergeFleetStatusPatch treats none as "no change".
Result<FleetStatusUpdateAttributes> ReadAttributes(const boost::json::object& a) {
  FleetStatusUpdateAttributes out;
  auto helicopter = OptionalText(a, "helicopter_id", "data.attributes.helicopter_id");
  if (!helicopter) return std::unexpected(helicopter.error());
  out.helicopter_id = std::move(*helicopter);
  auto mcf = OptionalFlag(a, "mcf", "data.attributes.mcf");
  if (!mcf) return std::unexpected(mcf.error());
  out.mcf = *mcf;
  auto nsr = OptionalFlag(a, "nsr", "data.attributes.nsr");
  if (!nsr) return std::unexpected(nsr.error());
  out.nsr = *nsr;
  auto schedules = ReadSchedules(a);
  if (!schedules) return std::unexpected(schedules.error());
  out.maintenance_schedules = std::move(*schedules);
  auto files = ReadFiles(a);
  if (!files) return std::unexpected(files.error());
  out.files = std::move(*files);
  return out;
}

}  // namespace

// Checks only the shape of the body. The value of data.type and the presence of helicopter_id are
// left to Validate, and ids are still unparsed text when this returns.
Result<FleetStatusBody> ReadFleetStatusBody(std::string_view text) {
  auto env = ReadEnvelope(text);
  if (!env) return std::unexpected(env.error());
  auto attributes = ReadAttributes(env->attributes);
  if (!attributes) return std::unexpected(attributes.error());
  return FleetStatusBody{.type = std::move(env->type), .id = std::move(env->id), .attributes = std::move(*attributes)};
}

namespace {

// A missing helicopter_id becomes "", which is what Validate reports as required. The flags stay
// optional here and turn into false in mapFleetStatusPayload. The parameter is taken by value so
// that the lists can be moved out of it.
FleetStatusCreateAttributes AsCreate(FleetStatusUpdateAttributes in) {
  return {.helicopter_id = in.helicopter_id.value_or(""),
          .mcf = in.mcf,
          .nsr = in.nsr,
          .maintenance_schedules =
              std::move(in.maintenance_schedules).value_or(std::vector<MaintenanceScheduleAttributes>{}),
          .files = std::move(in.files).value_or(std::vector<FleetStatusFileAttributes>{})};
}

// Order and duplicates are kept. Trimming matters beyond looks, because
// fleetStatusMaintenanceSchedules groups rows by an exact match of inspection_type: " A" and "A"
// would otherwise end up in two groups.
std::vector<MaintenanceSchedule> TrimmedSchedules(const std::vector<MaintenanceScheduleAttributes>& in) {
  std::vector<MaintenanceSchedule> out;
  out.reserve(in.size());
  for (const auto& s : in) {
    out.push_back({.inspection_type = TrimCopy(s.inspection_type),
                   .type = TrimCopy(s.type),
                   .due = TrimCopy(s.due),
                   .ext = TrimCopy(s.ext)});
  }
  return out;
}

// Only file_attachment_id is carried over; the id a client sends with a file is not used. One id
// that does not parse fails the whole list, so a sheet is never stored with part of its files.
Result<std::vector<FleetStatusFile>> ParsedFiles(const std::vector<FleetStatusFileAttributes>& in) {
  std::vector<FleetStatusFile> out;
  out.reserve(in.size());
  for (const auto& f : in) {
    auto id = Id::Parse(kernel::text::TrimSpace(f.file_attachment_id));
    if (!id) return std::unexpected(id.error());
    out.push_back({.file_attachment_id = *id});
  }
  return out;
}

// data.type "type is required" / "type is oneof"; on a create also
// "helicopter_id is required".
std::vector<ErrorObject> Validate(const FleetStatusBody& env, std::string_view own, const std::string* helicopter_id) {
  // Failures are gathered, not returned one at a time: a create without type and without
  // helicopter_id gives two errors in one answer. An update passes a null helicopter_id, which
  // switches that check off.
  std::vector<ErrorObject> errors;
  if (!env.type || env.type->empty()) {
    errors.push_back(parts::RuleFailure("type", "required"));
  } else if (*env.type != own && *env.type != "fleet_status") {
    errors.push_back(parts::RuleFailure("type", "oneof"));
  }
  // Only an empty text is caught. One made of spaces passes here and reaches Id::Parse, trimmed,
  // in mapFleetStatusPayload.
  if (helicopter_id && helicopter_id->empty()) errors.push_back(parts::RuleFailure("helicopter_id", "required"));
  return errors;
}

// ---- answers ----

std::string Time(const std::optional<TimePoint>& t) { return kernel::handlers::TimeStringOrEmpty(t); }

// The id is written in any case, the other four keys only when they have text. The status comes as
// a parameter because it is derived from bookings and the mcf flag by the caller; passing ""
// leaves the key out.
void WriteHelicopter(e::AttributeWriter& w, const Helicopter& h, std::string_view status) {
  w.Object("helicopter", [&](e::AttributeWriter& o) {
    o.Text("id", h.id.ToString());
    for (auto [key, value] : {std::pair{"designation", std::string_view(h.designation)},
                              std::pair{"identifier", std::string_view(h.identifier)},
                              std::pair{"type", std::string_view(h.type)}, std::pair{"status", status}}) {
      if (!value.empty()) o.Text(key, value);
    }
  });
}

// Figures are written without a check for zero or absence, so a helicopter with no summary still
// gets the same set of keys, filled from a default FleetStatusSummary.
void WriteSummary(e::AttributeWriter& w, const FleetStatusSummary& s) {
  w.Object("summary", [&](e::AttributeWriter& o) {
    o.Object("airframe", [&](e::AttributeWriter& a) {
      a.Real("hours", s.airframe_hours);
      a.Real("cycles", s.airframe_cycles);
    });
    for (auto [key, engine] : {std::pair{"engine_1", &s.engine_1}, std::pair{"engine_2", &s.engine_2}}) {
      o.Object(key, [&](e::AttributeWriter& a) {
        a.Real("hours", engine->hours);
        a.Real("gpc_ng_n1", engine->gpc_ng_n1);
        a.Real("ptc_nf_n2", engine->ptc_nf_n2);
        a.Real("ccc", engine->ccc);
      });
    }
    o.Real("landings", s.landings);
    o.Real("rotor_brake_cycles", s.rotor_brake_cycles);
    o.Real("hook_releases", s.hook_releases);
  });
}

void WriteSchedules(e::AttributeWriter& w, const std::vector<MaintenanceSchedule>& schedules) {
  // The stored rows are arranged first, so the answer has at least one entry for each type in
  // InspectionTypeOrder even when the sheet holds no rows.
  WriteMaintenanceSchedules(w, fleetStatusMaintenanceSchedules(schedules));
}

// {"data":{"attributes":{<key>:true},"type":<type>}}, keys sorted.
void SendFixed(Exchange& ex, std::string_view type, std::string_view key) {
  std::string data = "{";
  {
    // The lexical order is what puts attributes before type in the answer, although type is
    // written first below. The block ends the writer before the closing brace is added by hand, as
    // the writer works on the same string.
    e::AttributeWriter w(data, e::KeyOrder::Lexical);
    w.Text("type", type);
    w.Object("attributes", [&](e::AttributeWriter& a) { a.Flag(key, true); });
  }
  data += "}";
  parts::SendDocument(ex.Res(), 200, data);
}

// The names are passed in so that the caller can look them up once for the whole page instead of
// once per row.
std::string ServiceLogResource(const FleetStatusServiceLog& log,
                               const kernel::handlers::UUIDStringsOrEmpty& names) {
  std::string out;
  parts::OpenResource(out, "fleet_status_service_log", log.id);
  {
    e::AttributeWriter w(out);
    w.Text("fleet_status_id", log.fleet_status_id.ToString());
    w.Text("helicopter_id", log.helicopter_id.ToString());
    // The empty status makes WriteHelicopter leave that key out: no current helicopter status is
    // worked out for a history entry.
    if (log.helicopter) WriteHelicopter(w, *log.helicopter, "");
    // A constant, not a field of the log: an entry of this history reports the serviced status
    // whatever the sheet's status is now.
    w.Text("fleet_status_status", kFleetStatusServiced);
    w.Text("inspection_type", log.inspection_type);
    w.Text("type", log.type);
    w.Text("due", log.due);
    w.Text("ext", log.ext);
    w.Text("serviced_at", Time(log.serviced_at));
    w.Text("created_at", Time(log.created_at));
    w.Text("created_by", names.Of(log.created_by));
  }
  parts::CloseResource(out);
  return out;
}

struct Paging {
  std::int64_t page = 1;
  std::int64_t size = 20;
};

// page (default 1) and page_size (default 20): a value that is not a number
// counts as 0; 0 or less gives the default; no upper bound.
Paging ReadPaging(const Exchange& ex) {
  const auto number = [&](std::string_view key, std::int64_t def) {
    auto text = ex.Query(key);
    const std::int64_t v = text ? kernel::handlers::ParseIntDefault(*text, 0) : def;
    // For example page=-3 with page_size=abc gives page 1 and size 20, while page_size=500 is
    // taken as it is.
    return v <= 0 ? def : v;
  };
  return {.page = number("page", 1), .size = number("page_size", 20)};
}

// Reports the page and size that were really used, after the defaults, so a request with page=0 is
// answered with page_number 1.
std::string PageMeta(const Paging& p, std::int64_t total) {
  std::string meta = "{";
  {
    e::AttributeWriter w(meta);
    w.Number("page_number", p.page);
    w.Number("page_size", p.size);
    w.Number("total", total);
  }
  return meta + "}";
}

}  // namespace

// ---- helpers ----

void WriteMaintenanceSchedules(e::AttributeWriter& w, const std::vector<MaintenanceScheduleAttributes>& schedules) {
  // Texts are passed on without a check for empty ones, since the placeholder rows of
  // fleetStatusMaintenanceSchedules consist of a type and three empty texts.
  w.Array("maintenance_schedules", [&](e::ArrayWriter& a) {
    for (const auto& s : schedules) {
      a.Object([&](e::AttributeWriter& o) {
        o.Text("inspection_type", s.inspection_type);
        o.Text("type", s.type);
        o.Text("due", s.due);
        o.Text("ext", s.ext);
      });
    }
  });
}

// Arranges rows by inspection type: first the types of InspectionTypeOrder, then the others in the
// order they first appear. Were that order A, B and the rows C1, B1, C2, the result would be an
// empty row for A, then B1, C1, C2. Within a type the stored order is kept.
std::vector<MaintenanceScheduleAttributes> fleetStatusMaintenanceSchedules(
    const std::vector<MaintenanceSchedule>& schedules) {
  std::vector<MaintenanceScheduleAttributes> out;
  // Holds views into InspectionTypeOrder and into the rows of schedules. Neither changes while the
  // function runs; the copied rows in out are not what the views point to, as out may move its
  // elements when it grows.
  std::set<std::string_view> emitted;
  const auto emit_group = [&](std::string_view type) {
    bool any = false;
    for (const auto& s : schedules) {
      if (s.inspection_type != type) continue;
      out.push_back({s.inspection_type, s.type, s.due, s.ext});
      any = true;
    }
    // Marks the whole group as done. Without it the loop over the rows below would add the known
    // types a second time, and an unknown type once for each of its rows.
    emitted.insert(type);
    return any;
  };
  for (std::string_view type : InspectionTypeOrder) {
    // A known type without rows still gets one entry with only its name.
    if (!emit_group(type)) out.push_back({std::string(type), "", "", ""});
  }
  for (const auto& s : schedules) {
    if (!emitted.contains(s.inspection_type)) emit_group(s.inspection_type);
  }
  return out;
}

// Builds a new sheet from checked attributes. Its id and status are not set here. An error means
// that the helicopter id or one of the attachment ids did not parse; Create answers that as an
// invalid payload.
Result<FleetStatus> mapFleetStatusPayload(const FleetStatusCreateAttributes& in, const Id& actor) {
  auto helicopter = Id::Parse(kernel::text::TrimSpace(in.helicopter_id));
  if (!helicopter) return std::unexpected(helicopter.error());
  FleetStatus fs;
  fs.helicopter_id = *helicopter;
  fs.created_by = fs.updated_by = actor;
  fs.mcf = in.mcf.value_or(false);
  fs.nsr = in.nsr.value_or(false);
  fs.maintenance_schedules = TrimmedSchedules(in.maintenance_schedules);
  auto files = ParsedFiles(in.files);
  if (!files) return std::unexpected(files.error());
  fs.files = std::move(*files);
  return fs;
}

// Applies a patch field by field: none keeps the stored value, and a given list replaces the
// stored list as a whole instead of being merged row by row. The stored sheet itself is not
// changed, because the work is done on a copy.
Result<FleetStatus> mergeFleetStatusPatch(const std::optional<FleetStatus>& stored,
                                          const FleetStatusUpdateAttributes& in, const Id& actor) {
  // With nothing stored there is nothing to keep, so the patch is treated like a create and has to
  // bring a valid helicopter_id itself.
  if (!stored) {
    FleetStatusUpdateAttributes copy = in;
    copy.helicopter_id = TrimCopy(in.helicopter_id.value_or(""));
    return mapFleetStatusPayload(AsCreate(std::move(copy)), actor);
  }
  FleetStatus fs = *stored;
  fs.updated_by = actor;
  // A blank helicopter_id counts as not given and keeps the stored helicopter. Only text that is
  // not blank and fails to parse is an error.
  if (in.helicopter_id && !kernel::text::TrimSpace(*in.helicopter_id).empty()) {
    auto helicopter = Id::Parse(kernel::text::TrimSpace(*in.helicopter_id));
    if (!helicopter) return std::unexpected(helicopter.error());
    // The attached helicopter belongs to the old id, so it is dropped when the id changes. The
    // comparison has to come before the assignment below, or the two ids would always be equal.
    if (*helicopter != fs.helicopter_id) fs.helicopter.reset();
    fs.helicopter_id = *helicopter;
  }
  if (in.mcf) fs.mcf = *in.mcf;
  if (in.nsr) fs.nsr = *in.nsr;
  if (in.maintenance_schedules) fs.maintenance_schedules = TrimmedSchedules(*in.maintenance_schedules);
  if (in.files) {
    auto files = ParsedFiles(*in.files);
    if (!files) return std::unexpected(files.error());
    fs.files = std::move(*files);
  }
  return fs;
}

// Decides which service errors a client may see under their own code. The dependency test comes
// first, so an outage keeps its 5xx status instead of being hidden behind the fallback of the
// operation.
std::shared_ptr<ae::AppError> mapFleetStatusServiceErrorWithFallback(const kernel::Error& err,
                                                                     const ae::Def& fallback) {
  static const std::set<std::string, std::less<>> kept = {
      "FLEET_STATUS_DUPLICATE", "FLEET_STATUS_NOT_FOUND", "FLEET_STATUS_INVALID_PAYLOAD",
      "FLEET_STATUS_HELICOPTER_INVALID", "FLEET_STATUS_RELATION_DELETE_ERROR"};
  auto translated = ae::Translate("31", err);
  // A failure of the database (or another dependency) is the server's: the
  // translation answers it as unavailable or as an internal error, never as
  // one of the refusals below.
  if (kernel::dependency::Of(err) != kernel::dependency::Failure::kNone && translated && translated->status >= 500) {
    return translated;
  }
  // Only the codes in kept pass through with their own status. Another translated code, or no
  // translation, ends in the fallback below.
  if (translated && kept.contains(translated->code)) return translated;
  auto app = ae::New(fallback);
  // The original error travels along as the cause, since the fallback alone says nothing about
  // what went wrong.
  app->cause = err;
  return app;
}

// Sends several errors under one status, as Validate may find more than one;
// writeFleetStatusAppError sends a single catalogue entry.
Result<void> writeFleetStatusErrors(Exchange& ex, int status, std::vector<ErrorObject> objects) {
  return e::WriteFamilyErrors(ex.Res(), FleetStatusErrorFamily(), status, std::move(objects));
}

// ---- the handler ----

FleetStatusHandler::FleetStatusHandler(std::shared_ptr<fleetstatus::Service> svc) : svc_(std::move(svc)) {}

// Call this before requests are served, because the handlers read helicopters_ without a lock.
// Without the service, both overviews answer 500, and a single sheet treats its helicopter as not
// booked. Returning the handler allows calls to be chained.
FleetStatusHandler& FleetStatusHandler::WithHelicopterService(std::shared_ptr<helicopter::Service> helicopters) {
  helicopters_ = std::move(helicopters);
  return *this;
}

kernel::Result<FleetStatusSummary> FleetStatusHandler::Summary(const kernel::Context& ctx,
                                                               const FleetStatus& fs) const {
  // A sheet without a helicopter gets a default summary and the service is not asked.
  if (fs.helicopter_id.Empty()) return FleetStatusSummary{};
  return svc_->GetSummaryByHelicopterID(ctx, fs.helicopter_id);
}

kernel::Result<std::string> FleetStatusHandler::deriveHelicopterStatus(const kernel::Context& ctx,
                                                                       const std::optional<Helicopter>& h,
                                                                       const Id& helicopter_id, bool mcf) const {
  // Without a helicopter there is nothing to derive from. The empty text does not show, since
  // fleetStatusResource then leaves out the helicopter object altogether.
  if (!h) return std::string();
  bool booked = false;
  if (helicopters_ && !helicopter_id.Empty()) {
    auto in_use = helicopters_->IsInUse(ctx, helicopter_id);
    // A failed look-up is passed on instead of being read as "not booked", which would show a
    // wrong status.
    if (!in_use) return std::unexpected(in_use.error());
    booked = *in_use;
  }
  return h->DeriveStatus({.IsBook = booked, .IsMCF = mcf});
}

std::string FleetStatusHandler::fleetStatusResource(const FleetStatus& fs, const std::string& helicopter_status,
                                                    const FleetStatusSummary& summary,
                                                    const kernel::handlers::UUIDStringsOrEmpty& names) {
  // The id is always shown: "" for a helicopter without a sheet.
  std::string out = R"({"type":"fleet_status","id":")" + fs.id.ToString() + R"(","attributes":{)";
  {
    e::AttributeWriter w(out);
    // Two statuses appear in the answer: the derived one of the helicopter goes inside the
    // helicopter object, and the sheet's own goes in the status attribute below.
    if (fs.helicopter) WriteHelicopter(w, *fs.helicopter, helicopter_status);
    w.Text("status", fs.status);
    w.Flag("mcf", fs.mcf);
    w.Flag("nsr", fs.nsr);
    if (auto at = Time(fs.serviced_at); !at.empty()) w.Text("serviced_at", at);
    WriteSchedules(w, fs.maintenance_schedules);
    if (fs.files.empty()) {
      // No files are shown as null, not as an empty array, so clients must expect both kinds of
      // value for this key.
      w.Null("files");
    } else {
      w.Array("files", [&](e::ArrayWriter& a) {
        for (const auto& f : fs.files) {
          a.Object([&](e::AttributeWriter& o) {
            o.Text("id", f.id.ToString());
            o.Text("file_attachment_id", f.file_attachment_id.ToString());
          });
        }
      });
    }
    WriteSummary(w, summary);
    for (auto [key, value] :
         {std::pair{"created_at", Time(fs.created_at)}, std::pair{"created_by", names.Of(fs.created_by)},
          std::pair{"updated_at", Time(fs.updated_at)}, std::pair{"updated_by", names.Of(fs.updated_by)}}) {
      // Times and author names without text are left out, unlike in ServiceLogResource, which
      // writes its time and name keys in any case.
      if (!value.empty()) w.Text(key, value);
    }
  }
  parts::CloseResource(out);
  return out;
}

// Renders one page of helicopters with one look-up each for sheets, bookings, names and summaries,
// instead of one per row. The result is a JSON array in the order of the input, "[]" when the page
// is empty. It uses helicopters_ without a check; SendOverview has tested it before the call.
kernel::Result<std::string> FleetStatusHandler::fleetStatusResourcesForHelicopters(
    const kernel::Context& ctx, const std::vector<Helicopter>& helicopters) const {
  std::vector<Id> ids;
  ids.reserve(helicopters.size());
  for (const auto& h : helicopters) ids.push_back(h.id);
  auto latest = svc_->LatestByHelicopterIDs(ctx, ids);
  if (!latest) return std::unexpected(latest.error());
  auto booked = helicopters_->InUseByAircraftIDs(ctx, ids);
  if (!booked) return std::unexpected(booked.error());
  // The figures of the helicopters that have a sheet and the names of the
  // sheets' authors, each read once for the page.
  std::vector<Id> with_sheet, authors;
  for (const auto& [key, fs] : *latest) {
    with_sheet.push_back(fs.helicopter_id);
    authors.push_back(fs.created_by);
    authors.push_back(fs.updated_by);
  }
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ctx, authors);
  if (!names) return std::unexpected(names.error());
  auto summaries = svc_->GetSummariesByHelicopterIDs(ctx, with_sheet);
  if (!summaries) return std::unexpected(summaries.error());
  const auto summary_of = [&](const Id& helicopter_id) {
    // A sheet whose helicopter has no entry in the summaries gets default figures instead of an
    // error.
    const auto it = summaries->find(helicopter_id);
    return it == summaries->end() ? FleetStatusSummary{} : it->second;
  };
  std::string out = "[";
  for (const auto& h : helicopters) {
    // The text starts as "[", one character long, so a comma is added only from the second row on.
    if (out.size() > 1) out += ",";
    const auto it = latest->find(FleetStatusKey(h.id));
    const FleetStatus* fs = it == latest->end() ? nullptr : &it->second;
    // The sheet is tested for null before its flag is read, so a helicopter without a sheet counts
    // as not mcf. It can still be booked.
    const std::string status = h.DeriveStatus({.IsBook = booked->contains(h.id), .IsMCF = fs && fs->mcf});
    if (fs) {
      // A copy is changed, not the entry in latest, so that the row shows the helicopter as read
      // for this page.
      FleetStatus shown = *fs;
      shown.helicopter = h;
      out += fleetStatusResource(shown, status, summary_of(shown.helicopter_id), *names);
      continue;
    }
    // A helicopter without a sheet.
    FleetStatus empty;
    empty.helicopter = h;
    out += fleetStatusResource(empty, status, FleetStatusSummary{}, *names);
  }
  return out + "]";
}

// Reads a sheet and what belongs to it, and renders it for Create, Update and GetByID. The writing
// handlers pass the context of their transaction, so that the reads see the row just written.
kernel::Result<std::string> FleetStatusHandler::SheetResource(const kernel::Context& ctx, const Id& id) const {
  auto found = svc_->GetByID(ctx, id);
  if (!found) return std::unexpected(found.error());
  // The read can succeed and still find nothing. That becomes ErrNotFound, which GetByID
  // recognises and answers as not found.
  if (!*found) return kernel::Fail(core::db::ErrNotFound());
  const FleetStatus& fs = **found;
  auto helicopter_status = deriveHelicopterStatus(ctx, fs.helicopter, fs.helicopter_id, fs.mcf);
  if (!helicopter_status) return std::unexpected(helicopter_status.error());
  auto summary = Summary(ctx, fs);
  if (!summary) return std::unexpected(summary.error());
  const std::array authors{fs.created_by, fs.updated_by};
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ctx, authors);
  if (!names) return std::unexpected(names.error());
  return fleetStatusResource(fs, *helicopter_status, *summary, *names);
}

Result<void> FleetStatusHandler::Create(Exchange& ex) const {
  auto env = ReadFleetStatusBody(ex.Req().body);
  if (!env) return InvalidJSON(ex, env.error());
  FleetStatusCreateAttributes in = AsCreate(std::move(env->attributes));
  // Only the attributes were moved out of env above; its type is still intact for this check.
  if (auto errors = Validate(*env, "fleet_status_create", &in.helicopter_id); !errors.empty()) {
    return writeFleetStatusErrors(ex, 422, std::move(errors));
  }
  auto fs = mapFleetStatusPayload(in, kernel::handlers::ActorUserID(ex.Values()));
  if (!fs) return writeFleetStatusAppError(ex, ae::ErrFleetStatusInvalidPayload, fs.error().Message());
  // The sheet with its schedules and links, and the reads of the answer,
  // commit together.
  std::string shown;
  auto done = svc_->InTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    if (auto made = svc_->Create(tx, *fs); !made) return made;
    // The id is read after the service call because mapFleetStatusPayload left it unset: Create
    // has to fill it in on the object it is given.
    auto resource = SheetResource(tx, fs->id);
    if (!resource) return std::unexpected(resource.error());
    shown = std::move(*resource);
    return {};
  });
  if (!done) return WriteServiceError(ex, done.error(), ae::ErrFleetStatusCreateFailed);
  // The document is kept in shown and sent only after InTransaction has succeeded, so a 201 is
  // never sent for a sheet whose transaction failed.
  parts::SendDocument(ex.Res(), 201, shown);
  return {};
}

Result<void> FleetStatusHandler::Update(Exchange& ex) const {
  auto id = PathSheetID(ex);
  if (!id) return {};
  auto env = ReadFleetStatusBody(ex.Req().body);
  if (!env) return InvalidJSON(ex, env.error());
  if (auto errors = Validate(*env, "fleet_status_update", nullptr); !errors.empty()) {
    return writeFleetStatusErrors(ex, 422, std::move(errors));
  }
  const std::string data_id = TrimCopy(env->id.value_or(""));
  if (data_id.empty()) return writeFleetStatusAppError(ex, ae::ErrFleetStatusIDRequired, {}, "/data/id");
  // Compares text, not parsed ids. Spaces around the id in the body are ignored, but the same id
  // in a different letter case is a mismatch.
  if (data_id != ex.Param("id")) {
    return writeFleetStatusAppError(ex, ae::ErrFleetStatusIDMismatch, {}, "/data/id");
  }
  // The sheet is locked before it is read, and the patch applies to it as
  // it is now: a change committed meanwhile (another field, a service) stays.
  // The answer is read in the same transaction.
  e::parts::AnsweredInside refused;
  std::string shown;
  auto done = svc_->WithRowLocked(ex.Ctx(), *id, [&](const kernel::Context& tx) -> Result<void> {
    auto stored = svc_->GetByID(tx, *id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return refused.Refuse(writeFleetStatusAppError(ex, ae::ErrFleetStatusNotFound));
    auto patched = mergeFleetStatusPatch(*stored, env->attributes, kernel::handlers::ActorUserID(ex.Values()));
    if (!patched) {
      return refused.Refuse(writeFleetStatusAppError(ex, ae::ErrFleetStatusInvalidPayload, patched.error().Message()));
    }
    // mergeFleetStatusPatch took the stored sheet as const, so old still shows the row as it was
    // before the patch.
    const FleetStatus& old = **stored;
    FleetStatus merged = std::move(*patched);
    // These five fields are taken from the path and the stored row, whatever the merge returned. A
    // patch therefore cannot move a sheet to another id, change its status or rewrite who created
    // it.
    merged.id = *id;
    merged.status = old.status;
    merged.serviced_at = old.serviced_at;
    merged.created_at = old.created_at;
    merged.created_by = old.created_by;
    if (auto written = svc_->Update(tx, merged); !written) return written;
    auto resource = SheetResource(tx, *id);
    if (!resource) return std::unexpected(resource.error());
    shown = std::move(*resource);
    return {};
  });
  // Must be tested before done. A refusal was already written inside the callback, and going on to
  // the next check could write a second answer.
  if (refused) return refused.Answer();
  if (!done) return WriteServiceError(ex, done.error(), ae::ErrFleetStatusUpdateFailed);
  parts::SendDocument(ex.Res(), 200, shown);
  return {};
}

Result<void> FleetStatusHandler::GetByID(Exchange& ex) const {
  auto id = PathSheetID(ex);
  if (!id) return {};
  auto resource = SheetResource(ex.Ctx(), *id);
  if (!resource) {
    // Tells a missing sheet from a failed read: the first gets its own catalogue entry, and other
    // errors go through the mapping with ErrInternal as the fallback.
    if (resource.error().Is(core::db::ErrNotFound())) return writeFleetStatusAppError(ex, ae::ErrFleetStatusNotFound);
    return WriteServiceError(ex, resource.error(), ae::ErrInternal);
  }
  parts::SendDocument(ex.Res(), 200, *resource);
  return {};
}

Result<void> FleetStatusHandler::Delete(Exchange& ex) const {
  auto id = PathSheetID(ex);
  if (!id) return {};
  // The sheet is not read first. If the service reports FLEET_STATUS_NOT_FOUND, that code survives
  // the mapping, and other refusals outside the kept codes become ErrFleetStatusDeleteFailed.
  if (auto done = svc_->Delete(ex.Ctx(), *id, kernel::handlers::ActorUserID(ex.Values())); !done) {
    return WriteServiceError(ex, done.error(), ae::ErrFleetStatusDeleteFailed);
  }
  SendFixed(ex, "fleet_status_delete", "deleted");
  return {};
}

Result<void> FleetStatusHandler::MarkServiced(Exchange& ex) const {
  auto id = PathSheetID(ex);
  if (!id) return {};
  // The time of service is the server's clock in UTC at this moment. No body is read, so a client
  // cannot supply another time.
  auto done = svc_->MarkServiced(ex.Ctx(), *id, core::db::NowUTC(), kernel::handlers::ActorUserID(ex.Values()));
  if (!done) return WriteServiceError(ex, done.error(), ae::ErrFleetStatusMarkServicedFailed);
  SendFixed(ex, "fleet_status_mark_serviced", "serviced");
  return {};
}

// The common part of List and ListDatatable, which differ in how they name their parameters and in
// their meta block. The meta comes as a function because the total is known only after the page
// has been read. That total counts helicopters, not sheets.
Result<void> FleetStatusHandler::SendOverview(Exchange& ex, std::string_view search, std::string_view sort,
                                              std::int64_t limit, std::int64_t offset,
                                              const std::function<std::string(std::int64_t)>& meta) const {
  // Checked before the first use, as helicopters_ is optional and is dereferenced right below and
  // again while the rows are rendered.
  if (!helicopters_) {
    ErrorObject o{.code = "INTERNAL_SERVER_ERROR",
                  .error_code = std::string(ae::ErrInternal.error_code.view()),
                  .title = "List failed",
                  .detail = "helicopter service not configured"};
    return writeFleetStatusErrors(ex, 500, {std::move(o)});
  }
  auto page = helicopters_->List(
      ex.Ctx(), {.search = std::string(search), .sort = std::string(sort), .limit = limit, .offset = offset});
  if (!page) return WriteServiceError(ex, page.error(), ae::ErrFleetStatusListFailed);
  auto data = fleetStatusResourcesForHelicopters(ex.Ctx(), page->rows);
  if (!data) return WriteServiceError(ex, data.error(), ae::ErrFleetStatusListFailed);
  parts::SendDocument(ex.Res(), 200, *data, meta(page->total));
  return {};
}

Result<void> FleetStatusHandler::List(Exchange& ex) const {
  const Paging p = ReadPaging(ex);
  return SendOverview(ex, ex.Query("filter").value_or(""), ex.Query("sort").value_or(""), p.size,
                      kernel::handlers::PageOffset(p.page, p.size),
                      [&](std::int64_t total) { return PageMeta(p, total); });
}

Result<void> FleetStatusHandler::ListDatatable(Exchange& ex) const {
  const auto number = [&](std::string_view key, std::int64_t absent) {
    auto text = ex.Query(key);
    // Absent and unreadable differ: without draw the answer carries 1, with draw=abc it carries 0.
    return text ? kernel::handlers::ParseIntDefault(*text, 0) : absent;
  };
  // Unlike List, the client gives the offset itself instead of a page number. A negative start is
  // raised to 0, and a length of 0 or less, such as -1, becomes 10, so it does not mean "no
  // limit".
  const std::int64_t start = std::max<std::int64_t>(number("start", 0), 0);
  std::int64_t length = number("length", 10);
  if (length <= 0) length = 10;
  const std::int64_t draw = number("draw", 1);
  return SendOverview(ex, ex.Query("search").value_or(""), ex.Query("sort").value_or(""), length, start,
                      [&](std::int64_t total) {
                        std::string meta = "{";
                        {
                          e::AttributeWriter w(meta);
                          w.Number("draw", draw);
                          w.Number("records_total", total);
                          // Both counts are the total after the search, so the answer does not
                          // tell how many rows there would be without it.
                          w.Number("records_filtered", total);
                        }
                        return meta + "}";
                      });
}

Result<void> FleetStatusHandler::ListHistoryByHelicopter(Exchange& ex) const {
  auto helicopter_id = PathID(ex, "helicopter_id", "helicopter_id is invalid UUID");
  if (!helicopter_id) return {};
  const Paging p = ReadPaging(ex);
  auto page = svc_->ListServiceHistoryByHelicopterID(ex.Ctx(), *helicopter_id, p.size,
                                                     kernel::handlers::PageOffset(p.page, p.size));
  if (!page) return WriteServiceError(ex, page.error(), ae::ErrFleetStatusListFailed);
  std::vector<Id> authors;
  for (const auto& log : page->rows) authors.push_back(log.created_by);
  // The authors are gathered from the whole page first, so their names take one look-up however
  // many entries there are.
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), authors);
  if (!names) return WriteServiceError(ex, names.error(), ae::ErrFleetStatusListFailed);
  std::string data = "[";
  for (const auto& log : page->rows) {
    if (data.size() > 1) data += ",";
    data += ServiceLogResource(log, *names);
  }
  data += "]";
  parts::SendDocument(ex.Res(), 200, data, PageMeta(p, page->total));
  return {};
}

void FleetStatusHandler::Mount(kernel::http::Router& v1, const e::Guards& guards) const {
  // The routes get a plain pointer to this handler, which must therefore live as long as they are
  // used. The parameter names in the paths have to match those the handlers ask for: "id" in
  // PathSheetID and "helicopter_id" in the history. The success statuses and query names repeat
  // what the handlers do, so change both together.
  core::entity::MountHandlerRoutes<FleetStatusHandler>(this, v1, "/fleet-status", "fleet_status", guards, {
      {"POST",
       "/create",
       "flight.create",
       &FleetStatusHandler::Create,
       "Create",
       201,
       "FleetStatusCreateRequest",
       "FleetStatusResponse",
       "",
       {}},
      {"GET", "/get/:id", "flight.read", &FleetStatusHandler::GetByID, "Get", 200, "", "FleetStatusResponse", "id", {}},
      {"GET",
       "/get-all",
       "flight.read",
       &FleetStatusHandler::List,
       "List",
       200,
       "",
       "FleetStatusListResponse",
       "",
       {"page", "page_size", "filter", "sort"}},
      {"GET",
       "/get-all/dt",
       "flight.read",
       &FleetStatusHandler::ListDatatable,
       "Datatable",
       200,
       "",
       "FleetStatusDataTableResponse",
       "",
       {"start", "length", "draw", "search", "sort"}},
      {"GET",
       "/history/:helicopter_id",
       "flight.read",
       &FleetStatusHandler::ListHistoryByHelicopter,
       "History",
       200,
       "",
       "FleetStatusServiceLogListResponse",
       "helicopter_id",
       {"page", "page_size"}},
      {"POST",
       "/mark-serviced/:id",
       "flight.update",
       &FleetStatusHandler::MarkServiced,
       "Mark serviced",
       200,
       "",
       "FleetStatusMarkServicedResponse",
       "id",
       {}},
      {"PATCH",
       "/update/:id",
       "flight.update",
       &FleetStatusHandler::Update,
       "Update",
       200,
       "FleetStatusUpdateRequest",
       "FleetStatusResponse",
       "id",
       {}},
      {"DELETE",
       "/delete/:id",
       "flight.delete",
       &FleetStatusHandler::Delete,
       "Delete",
       200,
       "",
       "FleetStatusDeleteResponse",
       "id",
       {}},
  });
}

core::routes::RouteFile FleetStatusRouteFile(std::shared_ptr<FleetStatusHandler> handler, e::Guards guards) {
  // The closure shares ownership of the handler and holds its own guards, so it can run after this
  // function has returned. Nothing is mounted until it is called, and the handler must not be null
  // by then.
  return [handler = std::move(handler), guards = std::move(guards)](kernel::http::Router& v1) {
    handler->Mount(v1, guards);
  };
}

std::vector<std::string> FleetStatusPermissionKeys() {
  // These are the keys used in the route table of Mount: flight.read covers the four GET routes,
  // and flight.update covers both the patch and mark-serviced. A route with a new key needs an
  // entry here as well.
  return {"flight.create", "flight.read", "flight.update", "flight.delete"};
}

}  // namespace fleet
