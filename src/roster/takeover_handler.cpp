/*
 * Answers the HTTP requests that create, read, list, change and delete takeovers, and mounts them
 * as routes. A write passes from ReadTakeoverBody through Validate and BuildInput to the
 * transaction service, whose callback builds the answer while the write can still be taken back.
 * Get, update and delete address a takeover by its flight's id, although the header has an id of
 * its own. Body helpers that return none or false have already written the refusal, so their
 * callers return at once and must not answer again.
 */
#include "roster/takeover_handler.hpp"

#include <boost/json.hpp>
#include <initializer_list>
#include <optional>
#include <unordered_map>

#include "core/db/save.hpp"
#include "core/entity/body.hpp"
#include "core/entity/fields.hpp"
#include "core/entity/handler_routes.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/routes.hpp"
#include "inspections/reserve_ac_handler.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/dependency.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "roster/crew_rules.hpp"

namespace roster {

namespace bj = boost::json;
namespace body = core::entity::body;
namespace parts = core::entity::parts;
namespace e = core::entity;
namespace db = core::db;
using kernel::Result;
using kernel::apperrors::Def;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;
using kernel::text::Trimmed;

// ---- error mapping and logging ----

const Def& takeoverAppErrorFromServiceErr(const kernel::Error& err, const Def& fallback) {
  using namespace kernel::apperrors;
  // The text is lowered before the search, so the phrases below must be written in lower case; one
  // with a capital letter would never match.
  const std::string text = kernel::text::ToLowerASCII(kernel::text::TrimSpace(err.Message()));
  // A phrase matches anywhere in the message, so text wrapped around it by other layers does no
  // harm.
  const auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (text.find(w) != std::string::npos) return true;
    return false;
  };
  // The order of these tests decides the entry when a message fits several. "create failed:
  // helicopter not found" contains two phrases and gets ErrTakeoverNotFound, because "not found"
  // is tested before "create failed". Put a new, more specific phrase above the general ones.
  if (has({"helicopter_file_id does not belong to helicopter and section",
           "helicopter_file_id does not belong to selected helicopter/section"}))
    return ErrTakeoverFileSectionInvalid;
  if (has({"must include all helicopter files", "must be fully checked", "is required", "invalid helicopter_file_id",
           "must be a valid uuid", "invalid roster_detail"}))
    return ErrTakeoverInvalidPayload;
  if (has({"helicopter is already booked"})) return ErrTakeoverHelicopterInUse;
  if (has({"not found"})) return ErrTakeoverNotFound;
  if (has({"create failed"})) return ErrTakeoverCreateFailed;
  if (has({"update failed"})) return ErrTakeoverUpdateFailed;
  return fallback;
}

// Logs the error's own message with the request's method and path, which the client's answer need
// not show. A request without an X-Request-Id header is logged with an empty request_id.
void logTakeoverError(const Exchange& ex, std::string_view action, const kernel::Error& err) {
  kernel::log::Default().Error("takeover handler error", {{"action", action},
                                                          {"method", ex.Req().method},
                                                          {"path", ex.Req().path},
                                                          {"request_id", ex.Req().Header("X-Request-Id").value_or("")},
                                                          {"error", err.Message()}});
}

// The body, or the text of the first member of a wrong JSON type.
Result<TakeoverBody> ReadTakeoverBody(std::string_view text) {
  auto doc = body::ParseBody(text);
  if (!doc) return kernel::Fail(doc.error());
  // Valid JSON such as [] or 5 gets past the parser, so the object is checked before as_object()
  // is used.
  if (!doc->is_object()) return kernel::Fail(kernel::Error("request body: expected an object"));
  auto data = body::Object(doc->as_object(), "data", "data");
  if (!data) return kernel::Fail(data.error());
  TakeoverBody out;
  auto type = body::Text(*data, "type", "data.type");
  if (!type) return kernel::Fail(type.error());
  out.type = *type;
  auto attributes = body::Object(*data, "attributes", "data.attributes");
  if (!attributes) return kernel::Fail(attributes.error());
  // Each pair joins a JSON key to the field of out that receives it; a further plain text
  // attribute needs only a pair here. The list holds pointers into out, which stays in place while
  // the loop runs.
  for (auto [key, into] : {std::pair{"base_id", &out.base_id}, std::pair{"duty_date", &out.duty_date},
                           std::pair{"notes", &out.notes}, std::pair{"helicopter_id", &out.helicopter_id}}) {
    // The third argument is the path named in an error, for example "data.attributes.notes" when
    // notes has the wrong JSON type.
    auto member = body::Text(*attributes, key, "data.attributes." + std::string(key));
    if (!member) return kernel::Fail(member.error());
    *into = *member;
  }
  // A null roster_detail counts as not given: out.roster_detail stays empty and BuildInput leaves
  // HasRosterDetail unset.
  if (const auto* v = attributes->if_contains("roster_detail"); v && !v->is_null()) {
    DutyRosterDetailsInput roster;
    if (!ReadDutyRosterDetails(*v, roster))
      return kernel::Fail(kernel::Error("data.attributes.roster_detail: expected an object of crew lists"));
    // A takeover's crew is for its own day: no entry carries a shift date.
    for (auto* list : {&roster.doctor, &roster.rescuer, &roster.helper})
      for (auto& entry : *list) entry.shift_date.reset();
    // Pilots have an entry type of their own and so cannot share the loop over the other three
    // lists.
    for (auto& pilot : roster.pilot) pilot.shift_date.reset();
    out.roster_detail = std::move(roster);
  }
  // Receives the whole attributes object, not a single member, and fails the body in the same way
  // as the texts above.
  auto inspection = inspections::ReadReserveAcInspection(*attributes);
  if (!inspection) return kernel::Fail(inspection.error());
  out.inspection = std::move(*inspection);
  return out;
}

namespace {

// ---- answers ----

// The entry's answer, its message as detail; title replaces the entry's.
Result<void> Entry(Exchange& ex, const Def& def, std::string_view title = {}) {
  // A new AppError is made for each answer, so replacing the title leaves the shared catalogue
  // entry untouched.
  auto answer = std::make_shared<kernel::apperrors::AppError>(def);
  if (!title.empty()) answer->title = std::string(title);
  return kernel::apperrors::Write(ex.Res(), answer, &ex.Values());
}

// Used both for an id without a flight and for a flight that carries no takeover, so a client sees
// the same answer.
Result<void> NotFound(Exchange& ex) { return Entry(ex, kernel::apperrors::ErrTakeoverNotFound); }

// A failed step: a failure of the database (or another dependency) is the
// server's (the catalogue's 503 or 500), never the entry of a refusal; any
// other error gets the entry's answer under title.
Result<void> Failed(Exchange& ex, const kernel::Error& err, const Def& def, std::string_view title = {}) {
  // Tested before def is used: a lost database during a create is then answered as a server
  // failure and not as "Create failed", which a client could take for a refusal of its data.
  if (kernel::dependency::Of(err) != kernel::dependency::Failure::kNone) {
    return kernel::apperrors::Write(ex.Res(), kernel::apperrors::Translate("", err), &ex.Values());
  }
  return Entry(ex, def, title);
}

Result<void> TakeoverInvalid(Exchange& ex, std::string detail, std::string pointer) {
  // The pointer names the refused member, for example "/data/attributes/base_id", so that a client
  // can mark the right input.
  return kernel::response::WriteErrors(ex.Res(), 422, {parts::Invalid(std::move(detail), std::move(pointer))});
}

Result<void> TakeoverBadJSON(Exchange& ex, std::string detail) {
  // Status 400 is for a body that cannot be read as the expected JSON; one that can be read but
  // holds unusable values gets 422 from Validate or BuildInput.
  return kernel::response::WriteErrors(ex.Res(), 400,
                                       {ErrorObject{.title = "Invalid JSON", .detail = std::move(detail)}});
}

// {"data":{"data":<resource>}}.
void SendOne(Exchange& ex, int status, std::string_view resource) {
  // Only the inner "data" is written here; SendDocument adds the outer one.
  parts::SendDocument(ex.Res(), status, "{\"data\":" + std::string(resource) + "}");
}

std::optional<Id> ParseID(std::string_view text) {
  // Blanks around the id are dropped first, so " <uuid> " is read like the bare text.
  auto id = Id::Parse(kernel::text::TrimSpace(text));
  if (!id) return std::nullopt;
  return *id;
}

// ---- bodies ----

// The validator's rules: the type, duty_date on create, inspection_date in
// a present inspection; every failure at once (422). False when answered.
bool Validate(Exchange& ex, const TakeoverBody& b, std::string_view action) {
  // Failures are gathered instead of answered one by one: a create with a wrong type and no
  // duty_date gets one 422 with two errors.
  std::vector<ErrorObject> failures;
  if (auto refused = parts::CheckType(b.type, "takeover", action)) failures.push_back(std::move(*refused));
  // Only presence is tested here. Whether the text is a date is left to BuildInput, which also
  // trims it, so a duty_date of blanks passes this test and is dealt with there.
  if (action == "create" && (!b.duty_date || b.duty_date->empty()))
    failures.push_back(parts::Invalid("duty_date is required", "/data/attributes/duty_date"));
  // Holds for updates as well: an inspection may be left out, but one that is sent needs its date.
  if (b.inspection && (!b.inspection->inspection_date || b.inspection->inspection_date->empty()))
    failures.push_back(parts::Invalid("inspection_date is required", "/data/attributes/inspection/inspection_date"));
  if (failures.empty()) return true;
  (void)kernel::response::WriteErrors(ex.Res(), 422, std::move(failures));
  // The answer has been written by now, and its own result is dropped because the caller can only
  // stop.
  return false;
}

// Turns the optional fields of an update inspection into the create form, since both writes hand
// the transaction the same input type. A missing part leaves the default values of out in place,
// and a missing file checklist becomes an empty one, so after this step "not sent" and "sent
// empty" can no longer be told apart.
inspections::ReserveAcInspectionCreateAttributes ToCreateAttributes(
    const inspections::ReserveAcInspectionUpdateAttributes& in) {
  inspections::ReserveAcInspectionCreateAttributes out;
  // Validate has refused an inspection without a date, so the empty fallback is not reached on the
  // path through ReadInput.
  out.inspection_date = in.inspection_date.value_or("");
  if (const auto& b = in.before) {
    // Assigns through the common base, which copies all the shared checks at once; the fields
    // outside that base follow one by one and need a line here when one is added.
    static_cast<inspections::InspectionChecks&>(out.before) = *b;
    out.before.fuel_amount = b->fuel_amount;
    out.before.fuel_added_amount = b->fuel_added_amount;
    out.before.fuel_unit = b->fuel_unit;
    out.before.note = b->note;
    out.before.file_checklist = b->file_checklist.value_or(std::vector<inspections::FileChecklistItem>{});
  }
  if (const auto& p = in.prepare) {
    out.prepare.notam_briefing = p->notam_briefing;
    out.prepare.weather_briefing = p->weather_briefing;
    out.prepare.operational_flight_plan = p->operational_flight_plan;
    out.prepare.file_checklist = p->file_checklist.value_or(std::vector<inspections::FileChecklistItem>{});
  }
  return out;
}

// The id of a member that is not blank; a text that is no UUID is answered
// 422 at its pointer (ok false).
struct OptionalID {
  bool ok = true;
  std::optional<Id> id;
};
// Has three outcomes: blank or missing text gives ok without an id, a UUID gives ok with the id,
// and other text gives ok false with the 422 already written. Callers must test ok before id, or a
// refused text would pass for one not given.
OptionalID ReadOptionalID(Exchange& ex, const std::optional<std::string>& text, const std::string& pointer) {
  const std::string trimmed = Trimmed(text.value_or(""));
  if (trimmed.empty()) return {};
  if (auto id = ParseID(trimmed)) return {.id = *id};
  (void)TakeoverInvalid(ex, pointer + " is invalid UUID", pointer);
  return {.ok = false};
}

// The transaction's input of a validated body; none when a 422 was
// answered. On create the duty date is required, on update a blank one
// counts as not given.
std::optional<TakeoverCreateInput> BuildInput(Exchange& ex, const TakeoverBody& b, bool create) {
  TakeoverCreateInput in;
  // From here on the first bad field ends the work, as its 422 is already written; going on could
  // answer the request twice.
  const auto base = ReadOptionalID(ex, b.base_id, "/data/attributes/base_id");
  if (!base.ok) return std::nullopt;
  if (base.id) {
    // The id and its Has flag are set together. Without the flag the transaction cannot tell a
    // base that was not sent from an empty id.
    in.BaseID = *base.id;
    in.HasBaseID = true;
  }
  const std::string day_text = Trimmed(b.duty_date.value_or(""));
  // Create goes in even with empty text, so that the parser's refusal becomes the 422. On update
  // an empty text skips the block and HasDutyDate stays false.
  if (create || !day_text.empty()) {
    const auto day = e::fields::ParseDate(day_text);
    if (!day) {
      (void)TakeoverInvalid(ex, "duty_date must be YYYY-MM-DD", "/data/attributes/duty_date");
      return std::nullopt;
    }
    // sys_days turns the calendar date into a count of days since 1970-01-01, so 1970-01-03
    // becomes 2, with no time of day or zone.
    in.DutyDate = std::chrono::sys_days(*day);
    in.HasDutyDate = true;
  }
  const auto heli = ReadOptionalID(ex, b.helicopter_id, "/data/attributes/helicopter_id");
  if (!heli.ok) return std::nullopt;
  if (heli.id) {
    in.HelicopterID = *heli.id;
    in.HasHelicopterID = true;
  }
  // Passed on as read, without trimming and without a Has flag.
  in.Notes = b.notes;
  if (b.roster_detail) {
    in.RosterDetail = *b.roster_detail;
    in.HasRosterDetail = true;
  }
  if (b.inspection) {
    in.Inspection = ToCreateAttributes(*b.inspection);
    in.HasInspection = true;
  }
  // The actor comes from the request's values and not from the body, so a client cannot name
  // somebody else in its JSON.
  in.ActorUserID = kernel::handlers::ActorUserID(ex.Values());
  return in;
}

// The body read, validated and turned into the input; none when answered.
std::optional<TakeoverCreateInput> ReadInput(Exchange& ex, std::string_view action) {
  // The three steps run from cheap and general to specific: shape of the JSON (400), required
  // members (422), then the values themselves (422). BuildInput relies on Validate having run.
  auto b = ReadTakeoverBody(ex.Req().body);
  if (!b) {
    (void)TakeoverBadJSON(ex, b.error().Message());
    return std::nullopt;
  }
  if (!Validate(ex, *b, action)) return std::nullopt;
  return BuildInput(ex, *b, action == "create");
}

TakeoverResources::FailureLog LogTo(const Exchange& ex) {
  // The returned function holds ex by reference and may be used only while the request is being
  // answered.
  return [&ex](std::string_view action, const kernel::Error& err) { logTakeoverError(ex, action, err); };
}

// Answers the resource built from id with status: a build failure is
// logged under action and answered 400 with title and the catalogue message
// of failed; no resource answers 404 "takeover not found" when missing_404,
// else 500 with title and "takeover response not available".
Result<void> AnswerResource(Exchange& ex, const TakeoverResources& resources, const Id& id, int status,
                            std::string_view action, std::string_view title, const Def& failed, bool missing_404) {
  // The result has two layers: an error means the read failed, while success with an empty
  // optional means there is nothing to show. Hence the two separate tests before the text is taken
  // with **built.
  auto built = resources.buildTakeoverResponse(ex.Ctx(), id, LogTo(ex));
  if (!built) {
    logTakeoverError(ex, action, built.error());
    return Failed(ex, built.error(), failed, title);
  }
  if (!*built) {
    if (missing_404) return NotFound(ex);
    return kernel::response::WriteErrors(
        ex.Res(), 500, {ErrorObject{.title = std::string(title), .detail = "takeover response not available"}});
  }
  SendOne(ex, status, **built);
  return {};
}

// The resource of the written takeover, read on the write's transaction tx:
// its text into resource (none when it cannot be found), a failed read into
// failure and returned, so that the write is taken back.
Result<void> BuildInTx(const Exchange& ex, const TakeoverResources& resources, const kernel::Context& tx,
                       const Id& flight_id, std::optional<std::string>& resource,
                       std::optional<kernel::Error>& failure) {
  // The callback can run more than once, so the failure of an earlier run must not be taken for
  // one of this run.
  failure.reset();  // of an earlier run taken back after a lock conflict
  auto built = resources.buildTakeoverResponse(tx, flight_id, LogTo(ex));
  if (!built) {
    // Kept outside the transaction as well as returned: the returned error undoes the write, and
    // the kept copy tells the handler afterwards that the build failed and not the write.
    failure = built.error();
    return std::unexpected(built.error());
  }
  resource = std::move(*built);
  return {};
}

// The answer of a write whose resource was built: 500 with title and
// "takeover response not available" when none was found.
Result<void> SendBuilt(Exchange& ex, const std::optional<std::string>& resource, int status, std::string_view title) {
  // Reached only after a successful write. The data is stored, but there is no resource to show,
  // so this is a server error and not a 404.
  if (!resource) {
    return kernel::response::WriteErrors(
        ex.Res(), 500, {ErrorObject{.title = std::string(title), .detail = "takeover response not available"}});
  }
  SendOne(ex, status, *resource);
  return {};
}

}  // namespace

// ---- operations ----

TakeoverHandler::TakeoverHandler(TakeoverResources::Dependencies deps)
    : deps_(deps), resources_(deps), service_(std::make_shared<TakeoverService>(deps.pool)) {}

// Creates the takeover and answers 201 with its resource, built on the write's own context tx so
// that it sees rows not yet committed.
Result<void> TakeoverHandler::CreateTakeover(Exchange& ex) const {
  auto in = ReadInput(ex, "create");
  if (!in) return {};
  // The answer is read inside the write's transaction: a read of it that
  // fails takes the write back.
  std::optional<std::string> resource;
  // Filled by the callback through references, so both locals have to outlive the call to Create.
  std::optional<kernel::Error> build_failure;
  auto made = service_->Create(ex.Ctx(), *in, [&](const kernel::Context& tx, const TakeoverCreateResult& done) {
    return BuildInTx(ex, resources_, tx, done.FlightID, resource, build_failure);
  });
  // Tested before the general failure: a failed build also makes the write fail, and without this
  // branch it would be logged as "CreateTakeover" and mapped by its message text.
  if (!made && build_failure) {
    logTakeoverError(ex, "CreateTakeover.buildResponse", *build_failure);
    return Failed(ex, *build_failure, kernel::apperrors::ErrTakeoverCreateFailed, "Create failed");
  }
  if (!made) {
    logTakeoverError(ex, "CreateTakeover", made.error());
    return Failed(ex, made.error(),
                  takeoverAppErrorFromServiceErr(made.error(), kernel::apperrors::ErrTakeoverCreateFailed));
  }
  // Sent only once the service has returned success, so a client does not see 201 for a write that
  // was taken back.
  return SendBuilt(ex, resource, 201, "Create failed");
}

// Works like CreateTakeover, but on an existing flight. An unknown id is answered 404 even when
// the body is faulty too, because the flight is looked up first.
Result<void> TakeoverHandler::UpdateTakeover(Exchange& ex) const {
  const auto id = ParseID(ex.Param("id"));
  if (!id) return TakeoverInvalid(ex, "id is invalid UUID", "/data/id");
  // The takeover is addressed by its flight, looked up before the body is read.
  auto flight = deps_.flights->GetByID(ex.Ctx(), *id);
  if (!flight) {
    logTakeoverError(ex, "UpdateTakeover", flight.error());
    return Failed(ex, flight.error(), kernel::apperrors::ErrTakeoverUpdateFailed, "Update failed");
  }
  // The read itself worked but no flight has the id; a failed read was answered above.
  if (!*flight) return NotFound(ex);
  auto in = ReadInput(ex, "update");
  if (!in) return {};
  std::optional<std::string> resource;
  std::optional<kernel::Error> build_failure;
  auto done =
      service_->Replace(ex.Ctx(), (*flight)->id, *in, [&](const kernel::Context& tx, const TakeoverCreateResult& r) {
        // Builds from the flight id the write reports, not from the id in the path.
        return BuildInTx(ex, resources_, tx, r.FlightID, resource, build_failure);
      });
  if (!done && build_failure) {
    logTakeoverError(ex, "UpdateTakeover.buildResponse", *build_failure);
    return Failed(ex, *build_failure, kernel::apperrors::ErrTakeoverUpdateFailed, "Update failed");
  }
  if (!done) {
    logTakeoverError(ex, "UpdateTakeover", done.error());
    return Failed(ex, done.error(),
                  takeoverAppErrorFromServiceErr(done.error(), kernel::apperrors::ErrTakeoverUpdateFailed));
  }
  return SendBuilt(ex, resource, 200, "Update failed");
}

// The id is checked before any read; the last argument, true, turns a missing takeover into a 404
// instead of a 500.
Result<void> TakeoverHandler::GetTakeover(Exchange& ex) const {
  const auto id = ParseID(ex.Param("id"));
  if (!id) return TakeoverInvalid(ex, "id is invalid UUID", "/data/id");
  return AnswerResource(ex, resources_, *id, 200, "GetTakeover", "Get failed", kernel::apperrors::ErrTakeoverGetFailed,
                        true);
}

Result<void> TakeoverHandler::ListTakeovers(Exchange& ex) const {
  const auto& ctx = ex.Ctx();
  // One fixed page: the newest 100 live headers. With 130 of them, the 30 oldest are not listed.
  auto page = deps_.takeovers->List(ctx, 100, 0);
  if (!page) {
    logTakeoverError(ex, "ListTakeovers", page.error());
    return Failed(ex, page.error(), kernel::apperrors::ErrTakeoverListFailed, "Get failed");
  }
  // The flights of all the headers are read with one call instead of one call per header.
  std::vector<Id> ids;
  for (const auto& h : page->rows) ids.push_back(h.id);
  auto flights = deps_.flights->ListByTakeoverAcIDs(ctx, ids);
  if (!flights) {
    logTakeoverError(ex, "ListTakeovers", flights.error());
    return Failed(ex, flights.error(), kernel::apperrors::ErrTakeoverListFailed, "Get failed");
  }
  // Keyed by header id for the matching below. Should two flights name the same header, the later
  // one in the list replaces the earlier.
  std::unordered_map<Id, flights::Flight> by_takeover;
  for (auto& f : *flights) by_takeover.insert_or_assign(f.takeover_ac_id, std::move(f));

  // A header without a live flight is composed without one, as its own read
  // would find none.
  std::vector<const flights::Flight*> own;
  // Runs in step with page->rows: own[i] is the flight of rows[i] or null. The pointers lead into
  // by_takeover, which therefore must stay unchanged until the resources are composed.
  own.reserve(page->rows.size());
  for (const auto& header : page->rows) {
    const auto found = by_takeover.find(header.id);
    own.push_back(found == by_takeover.end() ? nullptr : &found->second);
  }
  auto resources = resources_.composeTakeoverResources(ctx, page->rows, own);
  if (!resources) {
    logTakeoverError(ex, "ListTakeovers", resources.error());
    return Failed(ex, resources.error(), kernel::apperrors::ErrTakeoverListFailed, "Get failed");
  }
  std::string data = "[";
  std::int64_t total = 0;
  // Empty texts are left out and not counted. If the second of three resources is empty, the array
  // holds two with one comma between them, and total is 2. The comma depends on total, so both
  // must change together.
  for (const auto& resource : *resources) {
    if (resource.empty()) continue;
    if (total++ > 0) data += ",";
    data += resource;
  }
  data += "]";
  parts::SendDocument(ex.Res(), 200, data, "{\"total\":" + std::to_string(total) + "}");
  return {};
}

// Soft-deletes a takeover with all that belongs to it. The flight is read before the transaction,
// and its ids drive each step inside.
Result<void> TakeoverHandler::DeleteTakeover(Exchange& ex) const {
  const auto id = ParseID(ex.Param("id"));
  if (!id) return TakeoverInvalid(ex, "id is invalid UUID", "/path/id");
  auto read = deps_.flights->GetByID(ex.Ctx(), *id);
  if (!read) {
    logTakeoverError(ex, "DeleteTakeover", read.error());
    return Failed(ex, read.error(), kernel::apperrors::ErrTakeoverDeleteFailed, "Delete failed");
  }
  // A flight that points at no takeover header is not a takeover, so it is answered 404 and left
  // alone.
  if (!*read || (*read)->takeover_ac_id.Empty()) return NotFound(ex);
  // A reference into read, which must stay alive until the answer has been written.
  const flights::Flight& flight = **read;
  const Id actor = kernel::handlers::ActorUserID(ex.Values());

  // The flight, its reserve aircraft, the crews, the other people and the
  // header go together: a failure of any step leaves all of them live.
  auto done = withRetryTx(ex.Ctx(), *deps_.pool, [&](const kernel::Context& ctx, db::Tx& tx) -> Result<void> {
    // The steps use the lambda's ctx, which carries the transaction. With ex.Ctx() a step could
    // run outside it and would then stay done when a later one fails.
    if (auto gone = deps_.flights->Delete(ctx, flight.id, actor); !gone) return gone;
    if (!flight.reserve_ac_id.Empty()) {
      // Looked up first because the flight may still name a reserve aircraft that is gone; that is
      // skipped, whereas a failed read ends the transaction.
      auto ra = deps_.reserve->GetByID(ctx, flight.reserve_ac_id);
      if (!ra) return kernel::Fail(ra.error());
      if (*ra)
        if (auto gone = deps_.reserve->Delete(ctx, flight.reserve_ac_id, actor); !gone) return gone;
    }
    // The takeover store's Delete touches the header only, so the rows pointing at it are handled
    // here.
    for (const char* table : {"takeover_roster_crews", "takeover_other_people"}) {
      // The filter on deleted_at spares rows deleted earlier, which keep their first time and
      // actor. Matching no row is no error here, so a takeover without other people passes.
      auto gone =
          db::Update(ctx, tx, table, {{"deleted_at", db::NowUTC()}, {"deleted_by", actor}, {"updated_by", actor}},
                     "`takeover_id` = ? AND `deleted_at` IS NULL", {flight.takeover_ac_id});
      if (!gone) return kernel::Fail(gone.error());
    }
    return deps_.takeovers->Delete(ctx, flight.takeover_ac_id, actor);
  });
  if (!done) {
    logTakeoverError(ex, "DeleteTakeover", done.error());
    return Failed(ex, done.error(), kernel::apperrors::ErrTakeoverDeleteFailed, "Delete failed");
  }
  // The writer produces the member "data" without braces around it; they are added when the text
  // is sent. SendDocument wraps the result once more, as it does in SendOne.
  std::string out;
  {
    e::AttributeWriter w(out);
    w.Object("data", [&](e::AttributeWriter& d) {
      d.Flag("deleted", true);
      d.Text("takeover_ac_id", kernel::handlers::IDString(flight.takeover_ac_id));
      d.Text("flight_id", kernel::handlers::IDString(flight.id));
    });
  }
  parts::SendDocument(ex.Res(), 200, "{" + out + "}");
  return {};
}

// ---- routes ----

namespace {

// Takeovers are guarded by the keys of the reserve aircraft: TakeoverKey("read") gives
// "reserve_ac.read".
std::string TakeoverKey(std::string_view action) { return "reserve_ac." + std::string(action); }

}  // namespace

core::routes::RouteFile TakeoverRouteFile(std::shared_ptr<TakeoverHandler> handler, e::Guards guards) {
  return [handler = std::move(handler), guards = std::move(guards)](kernel::http::Router& v1) {
    using R = e::HandlerRoute<TakeoverHandler>;
    // Four keys serve five routes, since the list and the single read share the read key.
    const auto create = TakeoverKey("create"), read = TakeoverKey("read"), update = TakeoverKey("update"),
               remove = TakeoverKey("delete");
    e::MountHandlerRoutes<TakeoverHandler>(
        handler.get(), v1, "/takeovers", "takeover", guards,
        {R{"POST",
           "/create",
           create.c_str(),
           &TakeoverHandler::CreateTakeover,
           "Create",
           201,
           "CreateRequest",
           "Response",
           "",
           {}},
         R{"GET", "/get-all", read.c_str(), &TakeoverHandler::ListTakeovers, "List", 200, "", "ListResponse", "", {}},
         R{"GET", "/get/:id", read.c_str(), &TakeoverHandler::GetTakeover, "Get", 200, "", "Response", "id", {}},
         R{"PATCH",
           "/update/:id",
           update.c_str(),
           &TakeoverHandler::UpdateTakeover,
           "Update",
           200,
           "UpdateRequest",
           "Response",
           "id",
           {}},
         R{"DELETE",
           "/delete/:id",
           remove.c_str(),
           &TakeoverHandler::DeleteTakeover,
           "Delete",
           200,
           "",
           "DeleteResponse",
           "id",
           {}}});
  };
}

// Built with the same helper as the keys the routes use, so the prefix cannot differ between the
// two; a route with a new action needs its key added here as well.
std::vector<std::string> TakeoverPermissionKeys() {
  return {TakeoverKey("create"), TakeoverKey("read"), TakeoverKey("update"), TakeoverKey("delete")};
}

}  // namespace roster
