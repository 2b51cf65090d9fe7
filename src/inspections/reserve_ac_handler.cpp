/*
 * Answers the HTTP requests on reserve aircraft, on the helicopter overview and on after-flight
 * inspections, and builds the route tables that mount them. A body is first read whole into
 * optional members, then checked by rules that gather their failures, and then its ids are parsed
 * one at a time before a service or coordinator is called. Reading errors answer 400, rule
 * failures 422, and failures of the database or another dependency go through the catalogue as
 * server failures. Create and update render their answer from inside the coordinator's callback
 * and send it after the call has succeeded. A helper that refuses has already written the
 * response, so its caller must return at once.
 */
#include "inspections/reserve_ac_handler.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "core/entity/body.hpp"
#include "core/entity/fields.hpp"
#include "core/entity/handler_routes.hpp"
#include "core/entity/lists.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/routes.hpp"
#include "kernel/dependency.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace inspections {

namespace e = core::entity;
namespace body = core::entity::body;
namespace parts = core::entity::parts;
using kernel::Result;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;

namespace {

// The resource type that create and update bodies must carry, and the one the delete answer is
// sent under.
constexpr std::string_view kType = "reserve_ac";

// Returns the result of writing the response, not the refusal itself, so a handler can end with
// "return Refuse(...)". Without a pointer the error object carries no source.
Result<void> Refuse(Exchange& ex, int status, std::string title, std::string detail, std::string_view pointer = {}) {
  ErrorObject o{.title = std::move(title), .detail = std::move(detail)};
  if (!pointer.empty()) o.source = kernel::jsonapi::ErrorSource{std::string(pointer)};
  return kernel::response::WriteErrors(ex.Res(), status, {std::move(o)});
}

// For values that were read but break a rule: 422 with the pointer of the member at fault.
Result<void> ReserveInvalid(Exchange& ex, std::string detail, std::string_view pointer) {
  return Refuse(ex, 422, "Validation error", std::move(detail), pointer);
}

// Covers more than broken JSON: a member of the wrong kind fails in the same reading step and also
// lands here as 400, with the reader's message, such as "body: expected an object", given to the
// client as it stands.
Result<void> InvalidJSON(Exchange& ex, const kernel::Error& err) {
  return Refuse(ex, 400, "Invalid JSON", err.Message());
}

// Whether err holds a failure of the database or another dependency: the
// server's failure, answered by AnswerFailure, never as a refusal.
bool IsDependencyFailure(const kernel::Error& err) {
  // Decided by the kind the dependency module finds in err, not by its message text.
  return kernel::dependency::Of(err) != kernel::dependency::Failure::kNone;
}

// The catalogue's failure answer for err (503 when the database is out of
// reach or a lock conflict remained, else 500); its text is logged.
Result<void> AnswerFailure(Exchange& ex, const kernel::Error& err) {
  // The exchange's values go along with the translated error; the client gets the catalogue's
  // answer and not a title chosen by the handler.
  return kernel::apperrors::Write(ex.Res(), kernel::apperrors::Translate("", err), &ex.Values());
}

// A failed step: a dependency failure as the server's failure, else 400
// under title with the step's text.
Result<void> AnswerFailed(Exchange& ex, const kernel::Error& err, std::string_view title) {
  // This test has to come first: after it, the remaining errors are treated as the client's and
  // answered 400, which would misreport a database outage as a bad request.
  if (IsDependencyFailure(err)) return AnswerFailure(ex, err);
  return Refuse(ex, 400, std::string(title),
                kernel::apperrors::ClientErrorText(err, 400, "invalid request", &ex.Values()));
}

// The coordinator's error as it is; it returns no other kind.
Result<void> writeReserveAcUpdateError(Exchange& ex, const kernel::Error& err, std::string_view failed) {
  // The typed error brings its own status, title, detail and pointer. The title in failed is used
  // just for errors of another type, so "Create failed" does not replace a title the coordinator
  // set.
  if (const auto* c = err.As<ReserveAcUpdateError>())
    return Refuse(ex, c->Status(), c->Title(), c->Detail(), c->Pointer());
  return AnswerFailed(ex, err, failed);
}

// ---- bodies ----

// The request's data object, its type, id and attributes.
struct Data {
  // None when the member is absent or null; an empty string stays an empty string and is judged
  // later by the validators.
  std::optional<std::string> type;
  std::optional<std::string> id;
  // Empty both when the body has no attributes and when it has an empty object; a caller that must
  // tell these apart has to look at the document again, as ReadLastFlightsBody does.
  boost::json::object attributes;
};

// Reads the envelope shared by the request bodies here. It checks shapes and not rules: a missing
// type or id passes and is left to the validators, because not every action requires both. The
// first member of the wrong kind stops the read.
Result<Data> ReadData(std::string_view text) {
  auto doc = body::ParseBody(text);
  if (!doc) return std::unexpected(doc.error());
  // The root has to be checked before as_object() is called on it, since a body such as [] or 5 is
  // valid JSON too.
  if (!doc->is_object()) return kernel::Fail(kernel::Error("body: expected an object"));
  auto data = body::Object(doc->as_object(), "data", "data");
  if (!data) return std::unexpected(data.error());
  Data out;
  auto type = body::Text(*data, "type", "data.type");
  if (!type) return std::unexpected(type.error());
  // The outer star unwraps the Result and the inner one the optional, so an absent type leaves
  // out.type as none.
  if (*type) out.type = **type;
  auto id = body::Text(*data, "id", "data.id");
  if (!id) return std::unexpected(id.error());
  if (*id) out.id = **id;
  auto attributes = body::Object(*data, "attributes", "data.attributes");
  if (!attributes) return std::unexpected(attributes.error());
  out.attributes = std::move(*attributes);
  return out;
}

// Reads one optional member through the given body reader and reports errors under the full path:
// path "data.attributes" with key "note" gives "data.attributes.note". When the member has no
// value, into keeps what it held, which for the callers here is none.
template <class T, class Reader>
Result<void> Read(const boost::json::object& obj, std::string_view key, const std::string& path, Reader reader,
                  std::optional<T>& into) {
  auto member = reader(obj, key, path + "." + std::string(key));
  if (!member) return std::unexpected(member.error());
  if (*member) into = **member;
  return {};
}

// The seven checks in turn; the first that fails stops the read.
Result<void> ReadChecks(const boost::json::object& obj, const std::string& path, InspectionChecks& into) {
  // The table pairs each JSON name with a pointer to a member of InspectionChecks, so one loop
  // serves both the before-flight part and the after-flight stage. A check added to the table is
  // read for both.
  for (const auto& check : kInspectionChecks) {
    if (auto done = Read(obj, check.name, path, body::Boolean, into.*check.member); !done) return done;
  }
  return {};
}

// A file_checklist that holds a list: every item's id and tick.
Result<std::optional<std::vector<FileChecklistItem>>> ReadChecklist(const boost::json::object& part,
                                                                    const std::string& path) {
  const std::string at = path + ".file_checklist";
  auto list = body::List(part, "file_checklist", at);
  if (!list) return std::unexpected(list.error());
  // Absent or null gives no list, while [] gives an engaged, empty one. Callers rely on the
  // difference to tell "not sent" from "sent empty".
  if (body::StateOf(part, "file_checklist") != body::State::Value)
    return std::optional<std::vector<FileChecklistItem>>();
  std::vector<FileChecklistItem> items;
  for (std::size_t i = 0; i < list->size(); ++i) {
    // The index counts from 0: the third item of the before part is named
    // "data.attributes.inspection.before.file_checklist[2]" in an error.
    const std::string item_path = at + "[" + std::to_string(i) + "]";
    const auto& v = (*list)[i];
    if (!v.is_object()) return kernel::Fail(kernel::Error(item_path + ": expected an object"));
    FileChecklistItem item;
    auto id = body::Text(v.as_object(), "helicopter_file_id", item_path + ".helicopter_file_id");
    if (!id) return std::unexpected(id.error());
    // An item without an id is still kept, with the field at its default; this reader does not
    // refuse it.
    if (*id) item.helicopter_file_id = **id;
    auto done = body::Boolean(v.as_object(), "is_done", item_path + ".is_done");
    if (!done) return std::unexpected(done.error());
    // An item that leaves out is_done, or sends null, counts as not ticked.
    item.is_done = done->value_or(false);
    items.push_back(std::move(item));
  }
  return std::optional<std::vector<FileChecklistItem>>(std::move(items));
}

// The part at key when it holds an object; none when absent or null.
Result<std::optional<ReserveAcBeforeInspectionAttributes>> ReadBefore(const boost::json::object& inspection,
                                                                      const std::string& path) {
  const std::string at = path + ".before";
  auto part = body::Object(inspection, "before", at);
  if (!part) return std::unexpected(part.error());
  // The state is asked for separately because body::Object also succeeds for an absent or null
  // part. Without this test such a part would come back as an engaged but blank one.
  if (body::StateOf(inspection, "before") != body::State::Value) {
    return std::optional<ReserveAcBeforeInspectionAttributes>();
  }
  ReserveAcBeforeInspectionAttributes b;
  // The braced list is evaluated in full, left to right, before the loop starts. All the reads
  // therefore run even after a failure, and the loop then returns the first error in the written
  // order: the checks, then fuel_amount, fuel_unit, fuel_added_amount and note.
  for (auto done : {ReadChecks(*part, at, b), Read(*part, "fuel_amount", at, body::Number, b.fuel_amount),
                    Read(*part, "fuel_unit", at, body::Text, b.fuel_unit),
                    Read(*part, "fuel_added_amount", at, body::Number, b.fuel_added_amount),
                    Read(*part, "note", at, body::Text, b.note)}) {
    if (!done) return std::unexpected(done.error());
  }
  auto list = ReadChecklist(*part, at);
  if (!list) return std::unexpected(list.error());
  // May be none, which keeps "no checklist sent" visible to whoever receives the attributes.
  b.file_checklist = std::move(*list);
  return std::optional<ReserveAcBeforeInspectionAttributes>(std::move(b));
}

// Works as ReadBefore does, with three briefing flags in place of the checks and the fuel members.
// A flag that was not sent stays none and is not turned into false.
Result<std::optional<ReserveAcPrepareInspectionAttributes>> ReadPrepare(const boost::json::object& inspection,
                                                                        const std::string& path) {
  const std::string at = path + ".prepare";
  auto part = body::Object(inspection, "prepare", at);
  if (!part) return std::unexpected(part.error());
  if (body::StateOf(inspection, "prepare") != body::State::Value) {
    return std::optional<ReserveAcPrepareInspectionAttributes>();
  }
  ReserveAcPrepareInspectionAttributes p;
  // Here too the three reads finish before the first error in this order is returned.
  for (auto done : {Read(*part, "notam_briefing", at, body::Boolean, p.notam_briefing),
                    Read(*part, "weather_briefing", at, body::Boolean, p.weather_briefing),
                    Read(*part, "operational_flight_plan", at, body::Boolean, p.operational_flight_plan)}) {
    if (!done) return std::unexpected(done.error());
  }
  auto list = ReadChecklist(*part, at);
  if (!list) return std::unexpected(list.error());
  p.file_checklist = std::move(*list);
  return std::optional<ReserveAcPrepareInspectionAttributes>(std::move(p));
}

// The inspection part when it holds an object.
Result<std::optional<ReserveAcInspectionUpdateAttributes>> ReadInspection(const boost::json::object& attributes) {
  // The base of the paths in the error messages of the whole part; ReadBefore and ReadPrepare
  // append ".before" and ".prepare" to it.
  const std::string at = "data.attributes.inspection";
  auto part = body::Object(attributes, "inspection", at);
  if (!part) return std::unexpected(part.error());
  // "inspection": {} yields an engaged value with nothing in it, and null yields none. Update
  // depends on this when it asks whether at least one attribute was provided.
  if (body::StateOf(attributes, "inspection") != body::State::Value) {
    return std::optional<ReserveAcInspectionUpdateAttributes>();
  }
  ReserveAcInspectionUpdateAttributes in;
  // The date stays text at this stage. Create parses it itself, while Update hands the text on to
  // the coordinator.
  if (auto done = Read(*part, "inspection_date", at, body::Text, in.inspection_date); !done) {
    return std::unexpected(done.error());
  }
  auto before = ReadBefore(*part, at);
  if (!before) return std::unexpected(before.error());
  in.before = std::move(*before);
  auto prepare = ReadPrepare(*part, at);
  if (!prepare) return std::unexpected(prepare.error());
  in.prepare = std::move(*prepare);
  return std::optional<ReserveAcInspectionUpdateAttributes>(std::move(in));
}

// A request whose parts were all read.
struct Request {
  // Still holds the raw attributes object, from which the three members below were read.
  Data data;
  std::optional<std::string> helicopter_id;
  std::optional<std::string> flight_id;
  std::optional<ReserveAcInspectionUpdateAttributes> inspection;
};

// The one reader behind Create, Update and ReadReserveAcBody, so the same body gives the same
// error in each. It requires nothing: which members must be present is decided afterwards,
// differently for create and update.
Result<Request> ReadRequest(std::string_view text) {
  auto data = ReadData(text);
  if (!data) return std::unexpected(data.error());
  Request r{.data = std::move(*data)};
  const std::string at = "data.attributes";
  if (auto done = Read(r.data.attributes, "helicopter_id", at, body::Text, r.helicopter_id); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = Read(r.data.attributes, "flight_id", at, body::Text, r.flight_id); !done) {
    return std::unexpected(done.error());
  }
  auto inspection = ReadInspection(r.data.attributes);
  if (!inspection) return std::unexpected(inspection.error());
  r.inspection = std::move(*inspection);
  return r;
}

}  // namespace

// Gives the parsed body without an exchange, so nothing is validated or answered here. The raw
// attributes are dropped; just the members read from them are handed over.
Result<ReserveAcBody> ReadReserveAcBody(std::string_view text) {
  auto r = ReadRequest(text);
  if (!r) return std::unexpected(r.error());
  return ReserveAcBody{.type = std::move(r->data.type),
                       .id = std::move(r->data.id),
                       .helicopter_id = std::move(r->helicopter_id),
                       .flight_id = std::move(r->flight_id),
                       .inspection = std::move(r->inspection)};
}

namespace {

// The validator's rules: the type, then each required text not empty; every
// failure at once (422). False when the refusal was written.
bool Validate(Exchange& ex, const Data& data, std::string_view action,
              std::initializer_list<std::pair<const std::optional<std::string>*, std::string_view>> required) {
  // Failures are collected rather than returned one by one, so a create body {"data":{}} is
  // answered with the type failure and the three missing texts together.
  std::vector<ErrorObject> failures;
  // An empty action means that the type is not looked at, which is how Delete accepts a body with
  // an id alone.
  if (!action.empty()) {
    if (auto refused = parts::CheckType(data.type, kType, action)) failures.push_back(std::move(*refused));
  }
  for (const auto& [text, pointer] : required) {
    // Nothing is trimmed here: a text of blanks passes this rule and is left to the parsing that
    // follows in the handler.
    if (!*text || (*text)->empty()) {
      // The name is what follows the last slash: "/data/attributes/inspection/inspection_date" is
      // reported as "inspection_date is required".
      const auto name = pointer.substr(pointer.rfind('/') + 1);
      failures.push_back(parts::Invalid(std::string(name) + " is required", std::string(pointer)));
    }
  }
  if (failures.empty()) return true;
  (void)kernel::response::WriteErrors(ex.Res(), 422, std::move(failures));
  // The 422 is already written, so the callers return an empty success. Writing again would answer
  // the request twice.
  return false;
}

}  // namespace

// Completes the caller's options with the inspection and helicopter summaries, resolves the author
// names and writes the resource text. The caller sets beforehand what depends on the action, such
// as flight_id or last_daily_inspection. The reads go through ctx, so a callback inside a
// transaction has to pass the transaction's context and not the exchange's.
Result<std::string> ReserveAcHandler::Render(const kernel::Context& ctx, const ReserveAc& ra,
                                             ReserveAcResourceOptions options) const {
  auto inspection = sections_.buildCreateInspectionSummary(ctx, ra.inspection_id, ra.aircraft_id);
  if (!inspection) return std::unexpected(inspection.error());
  options.inspection = std::move(*inspection);
  auto helicopter = sections_.buildAircraftSummary(ctx, ra.aircraft_id);
  if (!helicopter) return std::unexpected(helicopter.error());
  options.helicopter = std::move(*helicopter);
  // The name lookup takes a range; this passes the single row as a range of length 1.
  auto names = ReserveAcAuthorNames(ctx, {&ra, 1});
  if (!names) return std::unexpected(names.error());
  std::string out;
  reserveAcResource(out, ra, options, *names);
  return out;
}

// Requires all parts of the inspection, where Update accepts a partial body. After the shared
// validation the checks run one at a time: helicopter id, date, before, prepare, flight id. The
// first that fails is the only one reported.
Result<void> ReserveAcHandler::Create(Exchange& ex) const {
  auto req = ReadRequest(ex.Req().body);
  if (!req) return InvalidJSON(ex, req.error());
  std::optional<std::string> date;
  // Copied out so that a missing inspection and a missing date inside it end in the same
  // "inspection_date is required" failure.
  if (req->inspection) date = req->inspection->inspection_date;
  if (!Validate(ex, req->data, "create",
                {{&req->helicopter_id, "/data/attributes/helicopter_id"},
                 {&req->flight_id, "/data/attributes/flight_id"},
                 {&date, "/data/attributes/inspection/inspection_date"}})) {
    return {};
  }
  // Dereferencing is allowed here because Validate has refused a body in which any of the three
  // texts is none.
  auto helicopter = ParseTrimmedID(*req->helicopter_id);
  if (!helicopter) return ReserveInvalid(ex, "helicopter_id is invalid UUID", "/data/attributes/helicopter_id");
  auto day = e::fields::ParseDate(*date);
  if (!day) {
    return ReserveInvalid(ex, "inspection.inspection_date must be YYYY-MM-DD",
                          "/data/attributes/inspection/inspection_date");
  }
  // The inspection is engaged at this point: a non-empty date can have come from nowhere else.
  // These references point into req, which must live until the coordinator returns.
  const auto& before = req->inspection->before;
  const auto& prepare = req->inspection->prepare;
  // Sending the part is not enough: an object for which HasValues is false, for instance because
  // it brought nothing, is refused like an absent one. The same holds for prepare below.
  if (!before || !before->HasValues()) {
    return ReserveInvalid(ex, "inspection.before is required", "/data/attributes/inspection/before");
  }
  if (!prepare || !prepare->HasValues()) {
    return ReserveInvalid(ex, "inspection.prepare is required", "/data/attributes/inspection/prepare");
  }
  auto flight = ParseTrimmedID(*req->flight_id);
  if (!flight) return ReserveInvalid(ex, "flight_id is invalid UUID", "/data/attributes/flight_id");

  // The answer is read inside the write's transaction: a read of it that
  // fails takes the write back.
  std::string out;
  // The callback fills out by reference and passes a rendering error back to the coordinator.
  // Nothing is sent from inside it, because the write could still be taken back after the response
  // had gone.
  auto ra = deps_.coordinator->CreateDetailed(ex.Ctx(),
                                              {.HelicopterID = *helicopter,
                                               .FlightID = *flight,
                                               .InspectionDate = std::chrono::sys_days(*day),
                                               .Before = before,
                                               .Prepare = prepare,
                                               .ActorUserID = kernel::handlers::ActorUserID(ex.Values())},
                                              [&](const kernel::Context& tx, const ReserveAc& made) -> Result<void> {
                                                // The flight id comes from the request, which was
                                                // parsed above, and not from the row just made.
                                                auto doc = Render(tx, made, {.flight_id = *flight});
                                                if (!doc) return std::unexpected(doc.error());
                                                out = std::move(*doc);
                                                return {};
                                              });
  // A rendering failure arrives here too, since the callback returned it to the coordinator; out
  // is then not sent.
  if (!ra) return writeReserveAcUpdateError(ex, ra.error(), "Create failed");
  parts::SendDocument(ex.Res(), 201, out);
  return {};
}

// Accepts either kind of id in the same path parameter. The reserve aircraft's own id wins, and
// the flights are asked only when no row has it.
Result<void> ReserveAcHandler::Get(Exchange& ex) const {
  auto id = ParseTrimmedID(ex.Param("id"));
  if (!id) return ReserveInvalid(ex, "id is invalid UUID", "/path/id");
  // By its own id, else by the id of its flight; a failed read is answered
  // as the failure it is, never as a missing reserve aircraft.
  auto own = deps_.reserve->GetByID(ex.Ctx(), *id);
  if (!own) return AnswerFailure(ex, own.error());
  std::optional<ReserveAc> found = std::move(*own);
  // Without a flight service the second lookup is skipped and the answer is 404.
  if (!found && deps_.flights) {
    auto flight = deps_.flights->GetByID(ex.Ctx(), *id);
    if (!flight) return AnswerFailure(ex, flight.error());
    // A flight that exists but has no reserve aircraft linked ends as 404, the same as an unknown
    // id.
    if (*flight && !(*flight)->reserve_ac_id.Empty()) {
      auto linked = deps_.reserve->GetByID(ex.Ctx(), (*flight)->reserve_ac_id);
      if (!linked) return AnswerFailure(ex, linked.error());
      // May still be none, when the flight's link leads to no row; the check below then answers
      // 404.
      found = std::move(*linked);
    }
  }
  if (!found) return Refuse(ex, 404, "Not found", "reserve_ac not found");
  // Looked up by helicopter, not by this reserve aircraft, so the inspection shown may belong to
  // another row of the same helicopter.
  auto last = deps_.reserve->GetLastDailyInspectionByHelicopterID(ex.Ctx(), found->aircraft_id);
  if (!last) return AnswerFailure(ex, last.error());
  auto doc = Render(ex.Ctx(), *found, {.last_daily_inspection = reserveAcLastDailyInfo(*last)});
  if (!doc) return AnswerFailure(ex, doc.error());
  parts::SendDocument(ex.Res(), 200, *doc);
  return {};
}

// Takes a partial change: members that were not sent reach the coordinator as none. The flight and
// helicopter ids are passed as text, unparsed, so errors about them are the coordinator's to
// raise.
Result<void> ReserveAcHandler::Update(Exchange& ex) const {
  auto req = ReadRequest(ex.Req().body);
  if (!req) return InvalidJSON(ex, req.error());
  // Only the type is checked here. The id is handled below because it is trimmed first, so "  " is
  // reported as "id is required" and not as an invalid UUID.
  if (!Validate(ex, req->data, "update", {})) return {};
  const std::string id_text = kernel::text::Trimmed(req->data.id.value_or(""));
  if (id_text.empty()) return ReserveInvalid(ex, "id is required", "/data/id");
  auto id = ParseTrimmedID(id_text);
  if (!id) return ReserveInvalid(ex, "id is invalid UUID", "/data/id");
  // Null counts as not provided, so {"flight_id": null} alone is refused, while an empty string or
  // an empty inspection object gets past this test.
  if (!req->helicopter_id && !req->flight_id && !req->inspection) {
    return ReserveInvalid(ex, "at least one attribute must be provided", "/data/attributes");
  }
  std::string out;
  auto ra = deps_.coordinator->UpdateDetailed(ex.Ctx(),
                                              {.ID = *id,
                                               .ActorUserID = kernel::handlers::ActorUserID(ex.Values()),
                                               .AircraftID = req->helicopter_id,
                                               .FlightID = req->flight_id,
                                               .Inspection = req->inspection},
                                              [&](const kernel::Context& tx, const ReserveAc& changed) -> Result<void> {
                                                // No options are given, so unlike in Create the
                                                // flight id of the request is not placed in the
                                                // answer.
                                                auto doc = Render(tx, changed, {});
                                                if (!doc) return std::unexpected(doc.error());
                                                out = std::move(*doc);
                                                return {};
                                              });
  if (!ra) return writeReserveAcUpdateError(ex, ra.error(), "Update failed");
  parts::SendDocument(ex.Res(), 200, out);
  return {};
}

// Reads the envelope alone, so the kinds of the members inside attributes do not matter. The empty
// action leaves the type unchecked.
Result<void> ReserveAcHandler::Delete(Exchange& ex) const {
  auto data = ReadData(ex.Req().body);
  if (!data) return InvalidJSON(ex, data.error());
  if (!Validate(ex, *data, "", {{&data->id, "/data/id"}})) return {};
  auto id = ParseTrimmedID(*data->id);
  if (!id) return ReserveInvalid(ex, "id is invalid UUID", "/data/id");
  if (auto done = deps_.reserve->Delete(ex.Ctx(), *id, kernel::handlers::ActorUserID(ex.Values())); !done) {
    // The call goes to the reserve service and not the coordinator, so there is no typed
    // coordinator error to unpack.
    return AnswerFailed(ex, done.error(), "Delete failed");
  }
  parts::SendDeleted(ex.Res(), kType);
  return {};
}

// ---- the helicopter overview ----

namespace {

// filter[search], else search, for the list and the datatable alike.
const e::ListRules& GroupListRules() {
  // Built once, on first use, and shared by later requests; initialization of a local static is
  // thread-safe in C++.
  static const e::ListRules rules = [] {
    e::ListRules r;
    r.search = {"filter[search]", "search"};
    // Has to follow the line above, because it copies the names just set.
    r.datatable.search = r.search;
    return r;
  }();
  return rules;
}

// Today's date in UTC.
std::string GroupsToday() {
  // Flooring the clock to days drops the time of day: 23:59 UTC still gives the same date,
  // whatever the server's own time zone is.
  return e::fields::FormatDate(
      std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())});
}

}  // namespace

Result<void> ReserveAcHandler::List(Exchange& ex) const { return SendGroups(ex, false); }

Result<void> ReserveAcHandler::ListDatatable(Exchange& ex) const { return SendGroups(ex, true); }

// Both overview routes end here; they differ in how paging is read and in the three extra members
// of the meta object.
Result<void> ReserveAcHandler::SendGroups(Exchange& ex, bool datatable) const {
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  // The actor decides which flights may be seen, so the overview is not built without one.
  if (actor.Empty()) return Refuse(ex, 401, "Unauthorized", "missing auth context");
  const parts::ListQuery q =
      datatable ? parts::ReadDatatableQuery(ex, GroupListRules()) : parts::ReadListQuery(ex, GroupListRules());
  std::string from = kernel::text::Trimmed(ex.Query("from").value_or(""));
  // A blank from means today, and a blank to means the same day as from: from "2026-04-15" alone
  // covers just that day.
  if (from.empty()) from = GroupsToday();
  std::string to = kernel::text::Trimmed(ex.Query("to").value_or(""));
  if (to.empty()) to = from;
  if (!deps_.groups) return Refuse(ex, 400, "List failed", "reserve aircraft list is not configured");
  auto page = deps_.groups->buildReserveAcHelicopterGroups(ex.Ctx(), {.actor = actor,
                                                                      .search = kernel::text::Trimmed(q.search),
                                                                      .from = from,
                                                                      .to = to,
                                                                      .limit = q.size,
                                                                      .offset = q.Offset()});
  if (!page) return AnswerFailed(ex, page.error(), "List failed");
  // The writer adds members to this text but not the braces, so its scope is closed before the
  // last brace is appended.
  std::string meta = "{";
  {
    e::AttributeWriter w(meta);
    if (datatable) {
      w.Number("draw", q.draw);
      w.Number("records_total", page->total);
      // Equal to records_total, because the builder counts the helicopters after the search and
      // gives no count of the fleet before it.
      w.Number("records_filtered", page->total);
    }
    w.Number("page_number", q.page);
    w.Number("page_size", q.size);
    w.Number("total", page->total);
    // The window is echoed as it was asked for. With to before from, the builder uses the day from
    // alone, yet to is still shown as sent.
    w.Text("from", from);
    w.Text("to", to);
    w.Text("timezone", "UTC");
    w.Number("booked_count", page->booked);
    // Everything not booked, including grounded helicopters without a booking: with 12 matching
    // and 5 booked this is 7, even if 2 of those have the status "aog".
    w.Number("available_count", page->total - page->booked);
    w.Number("total_helicopters", page->total);
  }
  meta += "}";
  parts::SendDocument(ex.Res(), 200, ReserveAcHelicopterGroupsJSON(page->groups), meta);
  return {};
}

// ---- the after-flight inspection ----

namespace {

// A resource type of its own: these bodies are not accepted under "reserve_ac", although the
// permission keys are shared.
constexpr std::string_view kLastFlightsType = "last_flights_inspection";
// Used when the id is present but no UUID; a missing id is reported as a rule failure by name.
constexpr std::string_view kFlightInspectionPointer = "/data/attributes/flight_inspection_id";

struct LastFlightsBody {
  Data data;
  // Whether attributes was sent as a value. ReadData cannot tell, since it leaves an empty object
  // in both cases.
  bool has_attributes = false;
  std::optional<std::string> flight_inspection_id;
  AfterFlightInspectionRequest request;
};

// Reads the body for create, update and delete of the after-flight inspection, so all three refuse
// members of the wrong kind alike. The inspection's values go straight into the request that Save
// takes.
Result<LastFlightsBody> ReadLastFlightsBody(std::string_view text) {
  // The text is parsed here as well as in ReadData because ReadData does not keep the document,
  // and the state of the attributes member is needed below.
  auto doc = body::ParseBody(text);
  if (!doc) return std::unexpected(doc.error());
  auto data = ReadData(text);
  if (!data) return std::unexpected(data.error());
  LastFlightsBody b{.data = std::move(*data)};
  if (const auto* root = doc->if_object()) {
    // A body without data has passed ReadData, so its presence has to be tested again before it is
    // used.
    if (const auto* d = root->if_contains("data"); d && d->is_object()) {
      b.has_attributes = body::StateOf(d->as_object(), "attributes") == body::State::Value;
    }
  }
  const std::string at = "data.attributes";
  // References into b, so b must not be moved before the reads below are done.
  const auto& a = b.data.attributes;
  auto& st = b.request.stage;
  // As in ReadBefore, all of these run first, and the earliest failure in this order is the one
  // returned.
  for (auto done : {Read(a, "flight_inspection_id", at, body::Text, b.flight_inspection_id),
                    Read(a, "ac_oil_upload_liter", at, body::Number, st.ac_oil_upload_liter), ReadChecks(a, at, st),
                    Read(a, "note", at, body::Text, st.note)}) {
    if (!done) return std::unexpected(done.error());
  }
  auto list = ReadChecklist(a, at);
  if (!list) return std::unexpected(list.error());
  // Assigned only when a list was sent; otherwise the request keeps its default checklist.
  if (*list) b.request.file_checklist = std::move(**list);
  return b;
}

}  // namespace

// Offers the same reading without an exchange. It applies no rules: has_attributes is handed on so
// that the caller can apply them.
Result<AfterFlightInspectionBody> ReadAfterFlightInspectionBody(std::string_view text) {
  auto b = ReadLastFlightsBody(text);
  if (!b) return std::unexpected(b.error());
  return AfterFlightInspectionBody{.type = std::move(b->data.type),
                                   .id = std::move(b->data.id),
                                   .has_attributes = b->has_attributes,
                                   .flight_inspection_id = std::move(b->flight_inspection_id),
                                   .request = std::move(b->request)};
}

namespace {

// The validator's rules over a body: the type (required unless optional_type),
// the attributes, flight_inspection_id, ac_oil_upload_liter at least 0; every
// failure at once (422). Then the id as a UUID. None when the refusal was
// written.
std::optional<Id> CheckLastFlightsBody(Exchange& ex, const LastFlightsBody& b, std::string_view action,
                                       bool optional_type) {
  std::vector<ErrorObject> failures;
  // For delete a missing or empty type passes, but one that is given must still match.
  if (!optional_type || (b.data.type && !b.data.type->empty())) {
    if (auto refused = parts::CheckType(b.data.type, kLastFlightsType, action)) failures.push_back(std::move(*refused));
  }
  if (!b.has_attributes) failures.push_back(parts::RuleFailure("attributes", "required"));
  if (!b.flight_inspection_id || b.flight_inspection_id->empty()) {
    failures.push_back(parts::RuleFailure("flight_inspection_id", "required"));
  }
  // Zero is accepted and so is leaving the member out; -0.5 is refused.
  if (b.request.stage.ac_oil_upload_liter && *b.request.stage.ac_oil_upload_liter < 0) {
    failures.push_back(parts::RuleFailure("ac_oil_upload_liter", "min"));
  }
  if (!failures.empty()) {
    (void)kernel::response::WriteErrors(ex.Res(), 422, std::move(failures));
    return std::nullopt;
  }
  // The rules above guarantee a non-empty text here, so the dereference needs no further test.
  auto id = ParseTrimmedID(*b.flight_inspection_id);
  if (!id) (void)ReserveInvalid(ex, "flight_inspection_id is invalid UUID", kFlightInspectionPointer);
  // None after the refusal above. The caller sees the same empty result for both kinds of refusal
  // and has nothing left to write.
  return id;
}

}  // namespace

// The id comes from the query string; a missing parameter is treated as an empty text and refused
// as an invalid UUID.
Result<void> ReserveAcHandler::GetLastFlightsInspection(Exchange& ex) const {
  auto id = ParseTrimmedID(ex.Query("inspection_id").value_or(""));
  if (!id) return ReserveInvalid(ex, "inspection_id is invalid UUID", "/query/inspection_id");
  // Asked after the id check, so a malformed id gets its 422 even where the service is not set up.
  if (!deps_.after_flight) return Refuse(ex, 400, "Get failed", "after-flight inspection is not configured");
  auto doc = deps_.after_flight->getAfterFlightInspectionByID(ex.Ctx(), *id);
  if (!doc) return writeReserveAcUpdateError(ex, doc.error(), "Get failed");
  parts::SendDocument(ex.Res(), 200, *doc);
  return {};
}

Result<void> ReserveAcHandler::CreateLastFlightsInspection(Exchange& ex) const {
  return SaveLastFlightsInspection(ex, AfterFlightInspections::Mode::Create);
}

Result<void> ReserveAcHandler::UpdateLastFlightsInspection(Exchange& ex) const {
  return SaveLastFlightsInspection(ex, AfterFlightInspections::Mode::Update);
}

// Create and update share the body rules and the answer; the mode changes the action named in a
// type failure and is passed on to Save.
Result<void> ReserveAcHandler::SaveLastFlightsInspection(Exchange& ex, AfterFlightInspections::Mode mode) const {
  const bool create = mode == AfterFlightInspections::Mode::Create;
  auto b = ReadLastFlightsBody(ex.Req().body);
  if (!b) return InvalidJSON(ex, b.error());
  auto id = CheckLastFlightsBody(ex, *b, create ? "create" : "update", false);
  // The refusal has already been written by the check.
  if (!id) return {};
  if (!deps_.after_flight) return Refuse(ex, 400, "Update failed", "after-flight inspection is not configured");
  auto doc = deps_.after_flight->Save(ex.Ctx(), *id, mode, b->request, kernel::handlers::ActorUserID(ex.Values()));
  // Both modes use this title and status 200, so the mode cannot be told from the response.
  if (!doc) return writeReserveAcUpdateError(ex, doc.error(), "Update failed");
  parts::SendDocument(ex.Res(), 200, *doc);
  return {};
}

// Runs the full set of body rules, so attributes and flight_inspection_id are required, and a
// negative oil amount is refused although it is not used for the deletion.
Result<void> ReserveAcHandler::DeleteLastFlightsInspection(Exchange& ex) const {
  auto b = ReadLastFlightsBody(ex.Req().body);
  if (!b) return InvalidJSON(ex, b.error());
  auto id = CheckLastFlightsBody(ex, *b, "delete", true);
  if (!id) return {};
  if (!deps_.after_flight) return Refuse(ex, 400, "Delete failed", "after-flight inspection is not configured");
  if (auto done = deps_.after_flight->Delete(ex.Ctx(), *id); !done) {
    return writeReserveAcUpdateError(ex, done.error(), "Delete failed");
  }
  std::string out;
  // Built by hand because the answer carries the id of the deleted inspection. The resource must
  // be opened, filled and closed in this order, as each step appends to the same text.
  parts::OpenResource(out, kLastFlightsType, *id);
  {
    e::AttributeWriter w(out);
    w.Flag("deleted", true);
  }
  parts::CloseResource(out);
  parts::SendDocument(ex.Res(), 200, out);
  return {};
}

// ---- routes ----

namespace {

// Builds the permission names for both route files and for the published list, so they cannot
// drift apart: "read" becomes "reserve_ac.read".
std::string ReserveKey(std::string_view action) { return "reserve_ac." + std::string(action); }

}  // namespace

// The result mounts nothing by itself; the routes are added when it is called with a router. The
// closure shares ownership of the handler, while the mount calls inside receive a raw pointer to
// it.
core::routes::RouteFile ReserveAcRouteFile(std::shared_ptr<ReserveAcHandler> handler, e::Guards guards,
                                           kernel::http::Handler create_takeover) {
  return [handler = std::move(handler), guards = std::move(guards),
          create_takeover = std::move(create_takeover)](kernel::http::Router& v1) {
    using R = e::HandlerRoute<ReserveAcHandler>;
    // The route rows refer to these strings through c_str(), so they have to stay alive while the
    // rows are being mounted.
    const auto create = ReserveKey("create"), read = ReserveKey("read"), update = ReserveKey("update"),
               remove = ReserveKey("delete");
    // The takeover is a plain handler and not a member of ReserveAcHandler, so the table below
    // cannot hold it and its guards are put together by hand. With an empty handler the route does
    // not exist.
    if (create_takeover) {
      auto g = v1.Group("/reserve-acs", guards.auth ? std::vector<kernel::http::Handler>{guards.auth}
                                                    : std::vector<kernel::http::Handler>{});
      std::vector<kernel::http::Handler> steps;
      // Permission goes in front of the takeover, so that it is checked before the work starts. It
      // is the reserve aircraft's create permission; there is no separate takeover key.
      if (guards.permission) steps.push_back(guards.permission(create));
      steps.push_back(create_takeover);
      g.Add("POST", "/takeovers/create", std::move(steps),
            e::detail::RouteDocFor("takeover", "Create", "CreateRequest", 201, "Response", ""));
    }
    // The success status in a row is the one its method sends: 201 for Create, 200 for the others.
    // Change both together.
    e::MountHandlerRoutes<ReserveAcHandler>(
        handler.get(), v1, "/reserve-acs", "reserve_ac", guards,
        {R{"POST",
           "/create",
           create.c_str(),
           &ReserveAcHandler::Create,
           "Create",
           201,
           "CreateRequest",
           "Response",
           "",
           {}},
         R{"GET", "/get/:id", read.c_str(), &ReserveAcHandler::Get, "Get", 200, "", "Response", "id", {}},
         R{"PATCH",
           "/update",
           update.c_str(),
           &ReserveAcHandler::Update,
           "Update",
           200,
           "UpdateRequest",
           "Response",
           "",
           {}},
         R{"DELETE",
           "/delete",
           remove.c_str(),
           &ReserveAcHandler::Delete,
           "Delete",
           200,
           "DeleteRequest",
           "DeleteResponse",
           "",
           {}}});
    // The helicopter overview for a date window.
    const std::vector<std::string> window = {"filter[search]", "search", "from", "to"};
    // The search names must match those in GroupListRules. To these shared names the plain list
    // adds the bracketed paging names, and the datatable adds draw.
    auto list = window, datatable = window;
    list.insert(list.end(), {"page[number]", "page[size]", "page", "limit", "size"});
    datatable.insert(datatable.end(), {"page", "limit", "size", "draw"});
    e::MountHandlerRoutes<ReserveAcHandler>(
        handler.get(), v1, "/reserve-acs", "reserve_ac", guards,
        {R{"GET", "/get-all", read.c_str(), &ReserveAcHandler::List, "List", 200, "", "GroupListResponse", "", list},
         R{"GET", "/get-all/dt", read.c_str(), &ReserveAcHandler::ListDatatable, "Datatable", 200, "",
           "GroupListResponse", "", datatable}});
  };
}

// Mounts the after-flight routes on the same handler but under a path of their own.
core::routes::RouteFile LastFlightsInspectionRouteFile(std::shared_ptr<ReserveAcHandler> handler, e::Guards guards) {
  return [handler = std::move(handler), guards = std::move(guards)](kernel::http::Router& v1) {
    using R = e::HandlerRoute<ReserveAcHandler>;
    // The reserve aircraft's keys are reused, so a user who may update reserve aircraft may also
    // update after-flight inspections.
    const auto create = ReserveKey("create"), read = ReserveKey("read"), update = ReserveKey("update"),
               remove = ReserveKey("delete");
    // Create is declared with 200 and not 201, in line with what SaveLastFlightsInspection sends
    // for both modes.
    e::MountHandlerRoutes<ReserveAcHandler>(handler.get(), v1, "/after-flight-inspection", "last_flights_inspection",
                                            guards,
                                            {R{"GET",
                                               "/get",
                                               read.c_str(),
                                               &ReserveAcHandler::GetLastFlightsInspection,
                                               "Get",
                                               200,
                                               "",
                                               "Response",
                                               "",
                                               {"inspection_id"}},
                                             R{"POST",
                                               "/create",
                                               create.c_str(),
                                               &ReserveAcHandler::CreateLastFlightsInspection,
                                               "Create",
                                               200,
                                               "CreateRequest",
                                               "Response",
                                               "",
                                               {}},
                                             R{"PATCH",
                                               "/update",
                                               update.c_str(),
                                               &ReserveAcHandler::UpdateLastFlightsInspection,
                                               "Update",
                                               200,
                                               "UpdateRequest",
                                               "Response",
                                               "",
                                               {}},
                                             R{"DELETE",
                                               "/delete",
                                               remove.c_str(),
                                               &ReserveAcHandler::DeleteLastFlightsInspection,
                                               "Delete",
                                               200,
                                               "DeleteRequest",
                                               "DeleteResponse",
                                               "",
                                               {}}});
  };
}

// Lists the four keys that the routes above check. A route with a new action needs its key added
// here as well.
std::vector<std::string> ReserveAcPermissionKeys() {
  return {ReserveKey("create"), ReserveKey("read"), ReserveKey("update"), ReserveKey("delete")};
}

// For callers that already hold a parsed attributes object. Error paths still begin with
// "data.attributes.inspection", wherever that object came from.
Result<std::optional<ReserveAcInspectionUpdateAttributes>> ReadReserveAcInspection(
    const boost::json::object& attributes) {
  return ReadInspection(attributes);
}

}  // namespace inspections
