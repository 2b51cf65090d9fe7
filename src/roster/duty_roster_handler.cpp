/*
 * Answers HTTP requests that create, update, delete and list duty rosters, which come in two
 * kinds: "hems" and regular "base". A request body is first read into a document whose shape
 * errors get a 400, then its values are checked with a 422, and only then is the roster service
 * called. Create and update read their answer inside the write's transaction, so a roster that
 * cannot be read back is not committed. Flights are tied to rosters through a small flight
 * reference, which is looked up per roster or for whole lists and then copied onto the resources.
 * Every error answer goes through one table that maps status, title and detail to an error code.
 */
#include "roster/duty_roster_handler.hpp"

#include <boost/json.hpp>

#include <array>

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
#include "roster/crew_rules.hpp"

namespace roster {

namespace bj = boost::json;
namespace body = core::entity::body;
namespace parts = core::entity::parts;
namespace e = core::entity;
using kernel::Result;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;
using kernel::text::Trimmed;

// ---- error answers ----

const std::vector<e::ErrorRow>& DutyRosterErrorTable() {
  // Within a status the rows that match on a title or detail text come before that status's
  // Otherwise row, and the AnyStatus row closes the table. Keep that order when adding a row, so
  // that a narrow match is not placed behind a catch-all. The texts here must also stay in step
  // with the titles and details written further down, such as "not regular base" for a base of the
  // wrong kind.
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"invalid json"}, "DUTY_ROSTER_INVALID_JSON"},
      {400, e::Title, {"create failed"}, "DUTY_ROSTER_CREATE_FAILED"},
      {400, e::Title, {"update failed"}, "DUTY_ROSTER_UPDATE_FAILED"},
      {400, e::Title, {"delete failed"}, "DUTY_ROSTER_DELETE_FAILED"},
      {400, e::Title, {"list failed"}, "DUTY_ROSTER_LIST_FAILED"},
      {400, e::Otherwise, {}, "DUTY_ROSTER_INVALID_PAYLOAD"},
      {401, e::Otherwise, {}, "DUTY_ROSTER_UNAUTHORIZED"},
      {404, e::Otherwise, {}, "DUTY_ROSTER_NOT_FOUND"},
      {409, e::Detail, {"cannot delete", "relation", "foreign key", "constraint"}, "DUTY_ROSTER_RELATION_DELETE_ERROR"},
      {409, e::Otherwise, {}, "DUTY_ROSTER_CONFLICT"},
      {422, e::Detail, {"uuid", "invalid id"}, "DUTY_ROSTER_INVALID_UUID"},
      {422, e::Detail, {"base type", "not hems base", "not regular base"}, "DUTY_ROSTER_BASE_TYPE_INVALID"},
      {422, e::Title, {"validation error"}, "DUTY_ROSTER_VALIDATION_FAILED"},
      {422, e::Otherwise, {}, "DUTY_ROSTER_INVALID_PAYLOAD"},
      {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
  };
  return table;
}

// Fails when the text is not JSON, when its top level is not an object, or when one of the four
// reads below noted a problem in doc.bad. The document stays usable for further Object and Text
// reads, which note their problems in the same field, so a caller that reads more members has to
// check doc.bad again.
Result<DutyRosterDocument> ReadDutyRosterDocument(std::string_view text) {
  auto parsed = body::ParseBody(text);
  if (!parsed) return kernel::Fail(parsed.error());
  DutyRosterDocument doc;
  if (!parsed->is_object()) {
    doc.bad = "request body: expected an object";
  } else {
    doc.data = doc.Object(parsed->as_object(), "data", "data");
    doc.attributes = doc.Object(doc.data, "attributes", "data.attributes");
    doc.type = doc.Text(doc.data, "type", "data.type");
    doc.id = doc.Text(doc.data, "id", "data.id");
  }
  // One check after all the reads is enough because they record a problem instead of returning it.
  if (doc.bad) return kernel::Fail(kernel::Error(*doc.bad));
  return doc;
}

namespace {

// Built on the first call and then shared. It ties the roster prefix and module to the same table
// that inferDutyRosterErrorCode consults, so both ways of choosing a code agree.
const e::ErrorFamily& Family() {
  static const e::ErrorFamily family{.module = "06", .prefix = "DUTY_ROSTER", .table = DutyRosterErrorTable()};
  return family;
}

}  // namespace

// Wraps the title and detail in a temporary error object because the table lookup takes an object.
// It gives the code without writing an answer.
e::ErrorCode inferDutyRosterErrorCode(int status, std::string_view title, std::string_view detail) {
  ErrorObject o{.title = std::string(title), .detail = std::string(detail)};
  return e::ChooseErrorCode(DutyRosterErrorTable(), status, o);
}

Result<void> writeDutyRosterErrors(Exchange& ex, int status, std::vector<ErrorObject> objects) {
  return e::WriteFamilyErrors(ex.Res(), Family(), status, std::move(objects));
}

std::string requestIDFromCtx(const Exchange& ex) {
  // The value stored with the request wins over the header. The pointer form of any_cast gives
  // null for a value that is not a std::string instead of throwing, and such a value, like a blank
  // one, falls through to the header.
  if (const std::any* v = ex.Values().Get("requestid")) {
    if (const auto* s = std::any_cast<std::string>(v)) {
      std::string id = Trimmed(*s);
      if (!id.empty()) return id;
    }
  }
  return Trimmed(ex.Req().Header("X-Request-ID").value_or(""));
}

namespace {

constexpr std::string_view kHEMSNotFound = "hems duty roster not found";
constexpr std::string_view kBaseNotFound = "base duty roster not found";
constexpr std::string_view kRosterNotFound = "duty roster not found";

// Normalizes first, so callers may pass a base type just as it came in; whatever does not
// normalize to "base" is handled as hems.
bool IsBase(std::string_view base_type) { return normalizeRosterBaseType(base_type) == "base"; }

// Answers 422 with one error whose pointer names the offending member or query value. The helpers
// below likewise write the answer at once, so the caller must stop after calling one.
Result<void> Invalid(Exchange& ex, std::string detail, std::string pointer) {
  return writeDutyRosterErrors(ex, 422, {parts::Invalid(std::move(detail), std::move(pointer))});
}
Result<void> Refused(Exchange& ex, const DutyRosterValidationError& err) {
  return Invalid(ex, err.detail, err.pointer);
}
Result<void> NotFound(Exchange& ex, std::string_view detail) {
  return writeDutyRosterErrors(ex, 404, {ErrorObject{.title = "Not found", .detail = std::string(detail)}});
}
Result<void> BadJSON(Exchange& ex, std::string detail) {
  return writeDutyRosterErrors(ex, 400, {ErrorObject{.title = "Invalid JSON", .detail = std::move(detail)}});
}

// The catalogue text of the code the table gives the answer.
std::string CatalogueText(int status, const ErrorObject& object) {
  const auto code = e::ChooseErrorCode(DutyRosterErrorTable(), status, object);
  const auto* def = kernel::apperrors::FindByCode(code.code);
  // A code without a catalogue entry falls back to the object's title, so the text is still tied
  // to the failed action.
  return def ? std::string(def->message) : std::string(object.title);
}

// A service failure answered by the roster mapping under title. A detail
// that is the failure's own text is sent only when it is no database text.
Result<void> ServiceFailure(Exchange& ex, std::string_view title, const kernel::Error& err,
                            std::string_view not_found_detail = {}) {
  // The mapping picks the status and the object; not_found_detail is handed to it so that a caller
  // can name what was missing, for example "base_id not found".
  auto answer = kernel::apperrors::BuildServiceErrorObject(title, err, not_found_detail);
  // Only a detail equal to the error's own trimmed message is replaced. A detail that the mapping
  // worded itself, or took from the caller, goes out as it is.
  if (answer.object.detail == Trimmed(err.Message())) {
    answer.object.detail = Trimmed(kernel::apperrors::ClientErrorText(
        err, answer.status, CatalogueText(answer.status, answer.object), &ex.Values()));
  }
  return writeDutyRosterErrors(ex, answer.status, {std::move(answer.object)});
}

using Document = DutyRosterDocument;

// The body of the request; none when a 400 "Invalid JSON" was answered.
std::optional<Document> ReadDocument(Exchange& ex) {
  // Parses the raw body anew on each call. That is why CreateAny can read the document to find the
  // base type and create can read it again without the two sharing state.
  auto doc = ReadDutyRosterDocument(ex.Req().body);
  if (!doc) {
    (void)BadJSON(ex, doc.error().Message());
    // The answer has already been written, so an empty optional tells the caller to return success
    // without writing anything more.
    return std::nullopt;
  }
  return std::move(*doc);
}

// The roster_detail of the attributes; none when a 400 was answered.
std::optional<DutyRosterDetailsInput> ReadRosterDetail(Exchange& ex, const bj::object& attributes) {
  DutyRosterDetailsInput input;
  const auto* v = attributes.if_contains("roster_detail");
  // An absent roster_detail and an explicit null both give an empty input. Code that must tell
  // "not given" from "given but empty" has to test the attributes itself, as update does.
  if (v && !v->is_null() && !ReadDutyRosterDetails(*v, input)) {
    (void)BadJSON(ex, "data.attributes.roster_detail: expected an object of crew lists");
    return std::nullopt;
  }
  return input;
}

// Holds the shift texts as sent, not yet normalized. A missing text is blank, so this type alone
// does not show whether shift_time was given.
struct ShiftInput {
  std::string start, end;
};
// shift_time's two texts; none when a 400 was answered.
std::optional<ShiftInput> ReadShift(Exchange& ex, Document& doc) {
  const auto shift = doc.Object(doc.attributes, "shift_time", "data.attributes.shift_time");
  ShiftInput in{doc.Text(shift, "shift_start", "data.attributes.shift_time.shift_start").value_or(""),
                doc.Text(shift, "shift_end", "data.attributes.shift_time.shift_end").value_or("")};
  // This check also catches problems noted by the caller's earlier reads on the same document.
  // Create and update read base_id and duty_date just before this call and rely on it to answer
  // for them.
  if (doc.bad) {
    (void)BadJSON(ex, *doc.bad);
    return std::nullopt;
  }
  return in;
}

// Checks the shift texts against the base's defaults; false when refused.
bool ShiftAccepted(Exchange& ex, const ShiftInput& shift, const std::pair<std::string, std::string>& defaults) {
  // The start is checked before the end and the first failure returns, so at most one answer is
  // written even when both texts are bad.
  if (auto s = normalizeClockInputForCrew(shift.start, defaults.first, "/data/attributes/shift_time/shift_start"); !s) {
    (void)Refused(ex, s.error());
    return false;
  }
  if (auto s = normalizeClockInputForCrew(shift.end, defaults.second, "/data/attributes/shift_time/shift_end"); !s) {
    (void)Refused(ex, s.error());
    return false;
  }
  return true;
}

std::string DayText(std::chrono::year_month_day d) { return dateToString(Date(d)); }

}  // namespace

// ---- flights of rosters ----

bool isEmptyRosterHelicopter(const DutyRosterHelicopterSummary& h) {
  using kernel::text::TrimSpace;
  // A helicopter counts as empty only when all four texts are blank after trimming; an id alone is
  // enough to make it worth copying.
  return TrimSpace(h.id).empty() && TrimSpace(h.designation).empty() && TrimSpace(h.identifier).empty() &&
         TrimSpace(h.type).empty();
}

// Decides which of two flights stands for a roster. A helicopter counts most: it wins over a
// reference without one and is not given up for a mere flight id. For example, an earlier "F1"
// without helicopter yields to "F2" with one, while an earlier helicopter without flight id stays
// when "F2" has none. When both have a flight id and a helicopter the earlier one stays, so the
// order of the rows matters.
bool shouldReplaceRosterFlightMeta(const rosterFlightMeta& prev, const rosterFlightMeta& next) {
  const bool prev_heli = !isEmptyRosterHelicopter(prev.Helicopter);
  const bool next_heli = !isEmptyRosterHelicopter(next.Helicopter);
  if (!prev_heli && next_heli) return true;
  using kernel::text::TrimSpace;
  // Reached when the helicopter rule did not already decide. The last condition keeps a known
  // helicopter from being lost just to gain a flight id.
  return TrimSpace(prev.FlightID).empty() && !TrimSpace(next.FlightID).empty() && !(prev_heli && !next_heli);
}

namespace {

rosterFlightMeta MetaOf(const flights::Flight& f) {
  rosterFlightMeta m;
  m.FlightID = kernel::handlers::IDString(f.id);
  Id reserve = f.reserve_ac_id;
  // The flight's own reserve aircraft goes first and the takeover's is only the fallback.
  if (f.takeover.value && reserve.Empty()) reserve = f.takeover.value->reserve_ac_id;
  // With neither a takeover nor an own reserve aircraft the helicopter stays empty, and Apply then
  // leaves the roster's helicopter alone. Only the id is filled here; the designation, identifier
  // and type stay blank.
  if (f.takeover.value || !f.reserve_ac_id.Empty()) m.Helicopter.id = kernel::handlers::IDString(reserve);
  return m;
}

// Puts a reference on a roster: a flight id and a helicopter only when set.
void Apply(const rosterFlightMeta& m, DutyRosterResource& r) {
  // A blank reference leaves the resource as it was, so callers can apply one without first
  // testing whether a flight was found.
  if (!kernel::text::TrimSpace(m.FlightID).empty()) r.flight_id = Trimmed(m.FlightID);
  if (!isEmptyRosterHelicopter(m.Helicopter)) r.helicopter = m.Helicopter;
}

}  // namespace

Result<rosterFlightMeta> DutyRosterHandler::findFlightMetaByRosterID(const kernel::Context& ctx,
                                                                     const Id& roster_id) const {
  // An empty id skips the lookup. Both this case and a roster without a flight return a blank
  // reference, not an error, so an error here means that the read itself failed.
  if (roster_id.Empty()) return rosterFlightMeta{};
  auto f = flight_->GetByDutyRosterID(ctx, roster_id);
  if (!f) return std::unexpected(f.error());
  if (!*f) return rosterFlightMeta{};
  return MetaOf(**f);
}

Result<std::unordered_map<std::string, rosterFlightMeta>> DutyRosterHandler::buildFlightMetaByRosterMap(
    const kernel::Context& ctx, const std::vector<Id>& ids) const {
  std::unordered_map<std::string, rosterFlightMeta> table;
  if (ids.empty()) return table;
  // One call covers all the ids, so a list of rosters does not cost one flight lookup per roster.
  auto found = flight_->ListWithTakeoverHeadersByDutyRosterIDs(ctx, ids);
  if (!found) return std::unexpected(found.error());
  for (const auto& f : *found) {
    const std::string key = kernel::handlers::IDString(f.duty_roster_id);
    // A flight without a roster has nothing to be matched with and would otherwise put a blank key
    // in the table.
    if (key.empty()) continue;
    auto next = MetaOf(f);
    auto it = table.find(key);
    // The first flight of a roster is taken as it is; each later one has to win against the entry
    // held so far.
    if (it == table.end()) {
      table.emplace(key, std::move(next));
    } else if (shouldReplaceRosterFlightMeta(it->second, next)) {
      it->second = std::move(next);
    }
  }
  return table;
}

Result<void> DutyRosterHandler::attachFlightIDsToGroups(
    const kernel::Context& ctx, std::span<std::vector<DutyRosterBaseGroupResource>* const> lists) const {
  // Works in two passes over the same lists: the first gathers the roster ids, the second copies
  // the references found for them. This gives a single lookup for all the lists together. The
  // pointers must not be null, and the resources are changed in place, so this has to run before
  // the groups are turned into JSON.
  std::vector<Id> ids;
  for (const auto* groups : lists) {
    for (const auto& g : *groups) {
      for (const auto& r : g.rosters) {
        // A roster whose id does not parse is left out of the lookup and simply gets no flight; it
        // does not fail the list.
        if (auto id = Id::Parse(kernel::text::TrimSpace(r.id))) ids.push_back(*id);
      }
    }
  }
  auto table = buildFlightMetaByRosterMap(ctx, ids);
  if (!table) return std::unexpected(table.error());
  for (auto* groups : lists) {
    for (auto& g : *groups) {
      for (auto& r : g.rosters) {
        // The match is by text: the table's keys come from IDString, so r.id must be written in
        // the same form, apart from surrounding blanks, to be found.
        auto it = table->find(Trimmed(r.id));
        if (it != table->end()) Apply(it->second, r);
      }
    }
  }
  return {};
}

// Accepts either a flight id or a roster id. The text is tried as a flight first, and the flight's
// roster is returned when there is one.
Result<Id> DutyRosterHandler::resolveDutyRosterIDFromInput(const kernel::Context& ctx, std::string_view text) const {
  auto id = Id::Parse(kernel::text::TrimSpace(text));
  if (!id) return kernel::Fail(std::string("id is invalid UUID"));
  auto f = flight_->GetByID(ctx, *id);
  if (!f) return std::unexpected(f.error());
  // No flight has this id, so it is passed on as a roster id. Nothing here checks that such a
  // roster exists; the later read or write finds that out.
  if (!*f) return *id;
  if ((*f)->duty_roster_id.Empty()) return kernel::Fail(std::string("flight_id is not linked to duty roster"));
  return (*f)->duty_roster_id;
}

// Returns no value only after an answer was written, so the caller just returns. A failing
// dependency is answered as a failed read, and the rest as a 422 on /data/id.
std::optional<Id> DutyRosterHandler::rosterIDOrAnswer(Exchange& ex, std::string_view text) const {
  auto id = resolveDutyRosterIDFromInput(ex.Ctx(), text);
  if (id) return *id;
  // A failed read of the flight is the server's failure, not a bad id.
  if (kernel::dependency::Of(id.error()) != kernel::dependency::Failure::kNone) {
    (void)ServiceFailure(ex, "Get failed", id.error());
    return std::nullopt;
  }
  (void)Invalid(ex, kernel::apperrors::ClientErrorText(id.error(), 422, "id is invalid UUID", &ex.Values()),
                "/data/id");
  return std::nullopt;
}

// ---- answers ----

Result<std::optional<std::string>> DutyRosterHandler::loadRosterDocument(const kernel::Context& ctx, const Id& id,
                                                                         std::string_view base_type,
                                                                         const Id& flight_id) const {
  // Three outcomes must be kept apart: an error when a read failed, an empty optional when the
  // roster has no header, and otherwise the finished JSON. Pass the transaction's context to see
  // rows that are not yet committed.
  const bool base = IsBase(base_type);
  // For a regular base the header is asked for together with its type, while the hems path asks by
  // id alone.
  auto header = base ? svc_->GetHeaderByIDByBaseType(ctx, id, "base") : svc_->GetHeaderByID(ctx, id);
  if (!header) return std::unexpected(header.error());
  if (!*header) return std::nullopt;
  auto crews = svc_->GetCrewsByRosterIDs(ctx, {id});
  if (!crews) return std::unexpected(crews.error());
  auto creator = kernel::handlers::UUIDStringsOrEmpty::LookUp(ctx, std::span<const Id>(&(*header)->created_by, 1));
  if (!creator) return std::unexpected(creator.error());
  auto resource = dutyRosterResource(**header, *crews, base ? "base" : "hems", *creator);
  // A caller that already knows the flight passes its id, which saves the lookup; the reference
  // then carries no helicopter. Create does this for the flight it has just opened. An empty id
  // means that the flight has to be looked up.
  if (!flight_id.Empty()) {
    Apply({.FlightID = flight_id.ToString(), .Helicopter = {}}, resource);
  } else {
    auto meta = findFlightMetaByRosterID(ctx, id);
    if (!meta) return std::unexpected(meta.error());
    Apply(*meta, resource);
  }
  return RosterResourceJSON(resource);
}

Result<void> DutyRosterHandler::sendRosterDocument(Exchange& ex, int status, std::string_view base_type,
                                                   const std::optional<std::string>& document) const {
  // No document means that the header was not found, which becomes a 404 worded by base type,
  // whatever status the caller passed.
  if (!document) return NotFound(ex, IsBase(base_type) ? kRosterNotFound : kHEMSNotFound);
  parts::SendDocument(ex.Res(), status, *document);
  return {};
}

Result<void> DutyRosterHandler::respondByIDBaseTypeWithFlight(Exchange& ex, const Id& id, int status,
                                                              std::string_view base_type, const Id& flight_id) const {
  // Reads with the request's own context, outside any transaction opened here, and then shares the
  // sending step with create and update.
  auto document = loadRosterDocument(ex.Ctx(), id, base_type, flight_id);
  if (!document) return ServiceFailure(ex, "Get failed", document.error());
  return sendRosterDocument(ex, status, base_type, *document);
}

void DutyRosterHandler::logCrewAudit(Exchange& ex, std::string_view action, const Id& roster_id,
                                     std::string_view base_type, const std::vector<DutyRosterCrew>& crews,
                                     std::string_view message) const {
  // An absent audit log is allowed. An empty crew list writes no entry either, so an update that
  // leaves the crews alone is not logged.
  if (crews.empty() || !audit_) return;
  core::audit::AuditLogInput in;
  in.request_id = requestIDFromCtx(ex);
  in.actor_user_id = kernel::handlers::ActorUserID(ex.Values());
  in.layer = "handler";
  in.module = "duty_roster";
  in.action = std::string(action);
  in.method = ex.Req().method;
  in.path = ex.Req().path;
  // Status and success are fixed, so call this only after the write has gone through.
  in.status_code = 200;
  in.success = true;
  in.ip = ex.Req().remote_ip;
  in.user_agent = std::string(ex.Req().Header("User-Agent").value_or(""));
  in.message = std::string(message);
  in.metadata = dutyRosterCrewAuditMetadata(roster_id, base_type, crews);
  audit_->Log(ex.Ctx(), in);
}

// ---- base types ----

Result<std::string> DutyRosterHandler::resolveBaseTypeByBaseID(const kernel::Context& ctx, const Id& base_id) const {
  // The order decides: a base found under "hems" is never looked up as "base". When neither list
  // has it the result is the database's not-found error, which CreateAny and UpdateAny answer with
  // "base_id not found".
  for (const char* type : {"hems", "base"}) {
    auto bases = svc_->ListBasesByType(ctx, base_id, type);
    if (!bases) return std::unexpected(bases.error());
    if (!bases->empty()) return std::string(type);
  }
  return kernel::Fail(core::db::ErrNotFound());
}

bool DutyRosterHandler::writeBaseTypeValidationError(Exchange& ex, const kernel::Error& err, const Id& base_id,
                                                     std::string_view expected, std::string_view pointer) const {
  // True means that an answer was written and the caller must stop; false leaves the error to the
  // caller. Errors other than not-found are none of this method's business.
  if (!err.Is(core::db::ErrNotFound())) return false;
  const bool base = IsBase(expected);
  auto same = svc_->ListBasesByType(ex.Ctx(), base_id, base ? "base" : "hems");
  if (!same) {
    (void)ServiceFailure(ex, "Get failed", same.error());
    return true;
  }
  // The base does exist with the expected type, so the not-found error must have another cause.
  if (!same->empty()) return false;
  auto other = svc_->ListBasesByType(ex.Ctx(), base_id, base ? "hems" : "base");
  if (!other) {
    (void)ServiceFailure(ex, "Get failed", other.error());
    return true;
  }
  // Separates an unknown base from one of the wrong kind. With "base" expected and the id listed
  // only under "hems", the text is "base_id is not regular base".
  const std::string text = other->empty() ? "base_id not found"
                           : base         ? "base_id is not regular base"
                                          : "base_id is not HEMS base";
  (void)Invalid(ex, text, std::string(pointer));
  return true;
}

// ---- create ----

Result<void> DutyRosterHandler::CreateAny(Exchange& ex) const {
  auto doc = ReadDocument(ex);
  if (!doc) return {};
  const auto base_text = doc->Text(doc->attributes, "base_id", "data.attributes.base_id");
  // ReadDocument's own check came before base_id was read, so doc->bad has to be looked at once
  // more.
  if (doc->bad) return BadJSON(ex, *doc->bad);
  auto base_id = Id::Parse(kernel::text::TrimSpace(base_text.value_or("")));
  if (!base_id) return Invalid(ex, "base_id is invalid UUID", "/data/attributes/base_id");
  auto type = resolveBaseTypeByBaseID(ex.Ctx(), *base_id);
  if (!type) return ServiceFailure(ex, "Get failed", type.error(), "base_id not found");
  // The base's real type, not anything the client states, selects the kind of roster. The body is
  // read again in create.
  return create(ex, *type);
}

Result<void> DutyRosterHandler::create(Exchange& ex, std::string_view base_type) const {
  const std::string type = normalizeRosterBaseType(base_type);
  auto doc = ReadDocument(ex);
  if (!doc) return {};
  const auto base_text = doc->Text(doc->attributes, "base_id", "data.attributes.base_id");
  const auto date_text = doc->Text(doc->attributes, "duty_date", "data.attributes.duty_date");
  // Shape errors of base_id, duty_date and shift_time all surface here as a 400, before any 422
  // check runs.
  auto shift = ReadShift(ex, *doc);
  if (!shift) return {};
  auto details = ReadRosterDetail(ex, doc->attributes);
  if (!details) return {};

  // Type and required-member failures are collected so that one answer reports them all. The
  // checks after this block stop at the first failure instead.
  std::vector<ErrorObject> failures;
  if (auto t = parts::CheckType(doc->type, "duty_roster", "create")) failures.push_back(*t);
  if (!base_text || base_text->empty()) failures.push_back(parts::RuleFailure("base_id", "required"));
  if (!date_text || date_text->empty()) failures.push_back(parts::RuleFailure("duty_date", "required"));
  if (!failures.empty()) return writeDutyRosterErrors(ex, 422, std::move(failures));

  auto base_id = Id::Parse(kernel::text::TrimSpace(*base_text));
  if (!base_id) return Invalid(ex, "base_id is invalid UUID", "/data/attributes/base_id");
  auto day = parseDateOnlyForCrew(*date_text);
  if (!day) return Invalid(ex, "duty_date must be YYYY-MM-DD", "/data/attributes/duty_date");
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  DutyRoster roster;
  roster.base_id = *base_id;
  roster.duty_date = *day;
  roster.created_by = roster.updated_by = actor;

  // Besides giving the shift defaults, this lookup is where a base of the wrong type shows up,
  // which is why its error goes to writeBaseTypeValidationError first.
  auto defaults = svc_->ResolveBaseDefaultShiftRange(ex.Ctx(), *base_id, type);
  if (!defaults) {
    if (writeBaseTypeValidationError(ex, defaults.error(), *base_id, type, "/data/attributes/base_id")) return {};
    return ServiceFailure(ex, "Get failed", defaults.error());
  }
  if (!ShiftAccepted(ex, *shift, *defaults)) return {};
  auto crews = BuildDutyRosterCrewRows(*details, actor);
  // All input has to be accepted before the transaction below opens, so a refused crew list leaves
  // nothing to roll back.
  if (!crews) return Refused(ex, crews.error());
  // Date ranges of crew members act only on update.
  for (auto& c : *crews) c.date_start = c.date_end = std::nullopt;

  // The answer is read in the write's transaction: an answer that cannot
  // be read leaves nothing written.
  std::optional<std::string> document;
  if (type != "base") {
    auto made = svc_->InTx(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
      if (auto written = svc_->Create(tx, roster, *crews); !written) return written;
      // The roster was built without an id, so this relies on Create having set roster.id. The
      // read uses tx, not the request's context, since the new row is not committed yet.
      auto read = loadRosterDocument(tx, roster.id, "hems", {});
      if (!read) return std::unexpected(read.error());
      document = std::move(*read);
      return {};
    });
    if (!made) return ServiceFailure(ex, "Create failed", made.error());
    return sendRosterDocument(ex, 201, "hems", document);
  }

  // A regular-base roster, its flight and the flight link are one
  // transaction: no request sees the roster without its flight.
  std::optional<kernel::Error> flight_failure;
  auto done = svc_->InTx(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    if (auto made = svc_->Create(tx, roster, *crews); !made) return made;
    flights::Flight f;
    f.date = roster.duty_date;
    f.duty_roster_id = roster.id;
    f.created_by = f.updated_by = actor;
    if (auto opened = flight_->Create(tx, f); !opened) {
      // Noted outside the lambda because the transaction's result alone does not tell which step
      // failed. It stays unset when the roster itself could not be written or read back.
      flight_failure = opened.error();
      return opened;
    }
    if (auto linked = svc_->LinkFlight(tx, roster.id, f.id); !linked) {
      flight_failure = linked.error();
      return linked;
    }
    auto read = loadRosterDocument(tx, roster.id, "base", f.id);
    if (!read) return std::unexpected(read.error());
    document = std::move(*read);
    return {};
  });
  // A failure of the flight or of its link is answered with a fixed 400 and the create-failed
  // text; the other failures take the usual service mapping below.
  if (!done && flight_failure) {
    ErrorObject object{.title = "Create failed"};
    object.detail = Trimmed(kernel::apperrors::ClientErrorText(
        *flight_failure, 400, kernel::apperrors::ErrDutyRosterCreateFailed.message, &ex.Values()));
    return writeDutyRosterErrors(ex, 400, {std::move(object)});
  }
  if (!done) return ServiceFailure(ex, "Create failed", done.error());
  return sendRosterDocument(ex, 201, "base", document);
}

// ---- update ----

Result<void> DutyRosterHandler::UpdateAny(Exchange& ex) const {
  auto doc = ReadDocument(ex);
  if (!doc) return {};
  const auto base_text = doc->Text(doc->attributes, "base_id", "data.attributes.base_id");
  if (doc->bad) return BadJSON(ex, *doc->bad);
  // A given base_id settles the type by the base it names. Without one, the type comes from the
  // roster that the id points to, and hems is the last resort.
  if (!kernel::text::TrimSpace(base_text.value_or("")).empty()) {
    auto base_id = Id::Parse(kernel::text::TrimSpace(*base_text));
    if (!base_id) return Invalid(ex, "base_id is invalid UUID", "/data/attributes/base_id");
    auto type = resolveBaseTypeByBaseID(ex.Ctx(), *base_id);
    if (!type) return ServiceFailure(ex, "Get failed", type.error(), "base_id not found");
    return update(ex, *type);
  }
  if (!kernel::text::TrimSpace(doc->id.value_or("")).empty()) {
    auto id = resolveDutyRosterIDFromInput(ex.Ctx(), *doc->id);
    // Only a failed dependency is answered here. A bad id falls through to the hems update, which
    // resolves it again and writes the 422, so the wording lives in one place.
    if (!id && kernel::dependency::Of(id.error()) != kernel::dependency::Failure::kNone) {
      return ServiceFailure(ex, "Get failed", id.error());
    }
    if (id) {
      auto header = svc_->GetHeaderByIDByBaseType(ex.Ctx(), *id, "base");
      if (!header) return ServiceFailure(ex, "Get failed", header.error());
      // The header is asked for as a regular-base roster, so a hit proves the type; a miss leads
      // to the hems update, which gives the 404 if the roster does not exist at all.
      if (*header) return update(ex, "base");
    }
  }
  return update(ex, "hems");
}

Result<void> DutyRosterHandler::update(Exchange& ex, std::string_view base_type) const {
  const bool base = IsBase(base_type);
  const std::string type = base ? "base" : "hems";
  const std::string_view missing = base ? kBaseNotFound : kHEMSNotFound;
  auto doc = ReadDocument(ex);
  if (!doc) return {};
  const auto base_text = doc->Text(doc->attributes, "base_id", "data.attributes.base_id");
  const auto date_text = doc->Text(doc->attributes, "duty_date", "data.attributes.duty_date");
  // Presence is noted separately because ReadShift gives blank texts for a missing shift_time too.
  // Without this flag every update would fetch and check the shift defaults.
  const bool shift_given = body::Present(doc->attributes, "shift_time");
  auto shift = ReadShift(ex, *doc);
  if (!shift) return {};
  // Noted for the same reason: an absent roster_detail reads as an empty input.
  const bool details_given = body::Present(doc->attributes, "roster_detail");
  auto details = ReadRosterDetail(ex, doc->attributes);
  if (!details) return {};
  if (auto t = parts::CheckType(doc->type, "duty_roster", "update")) return writeDutyRosterErrors(ex, 422, {*t});

  const std::string id_text = Trimmed(doc->id.value_or(""));
  if (id_text.empty()) return Invalid(ex, "id is required", "/data/id");
  // The id may be a flight's, so from here on use the resolved id and not the text from the
  // request.
  auto id = rosterIDOrAnswer(ex, id_text);
  if (!id) return {};
  auto header = base ? svc_->GetHeaderByIDByBaseType(ex.Ctx(), *id, "base") : svc_->GetHeaderByID(ex.Ctx(), *id);
  if (!header) return ServiceFailure(ex, "Get failed", header.error());
  if (!*header) return NotFound(ex, missing);

  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  // Only the given header fields are set: the service takes the others
  // from the row it locks, so that a change committed meanwhile stays.
  DutyRoster roster;
  roster.id = *id;
  roster.updated_by = actor;
  // Starts as the stored base and follows a new base_id, so that the shift is checked against the
  // defaults of the base the roster will have after the update. Moving a roster from base A to
  // base B uses B's defaults.
  Id shift_base = (*header)->base_id;
  if (!kernel::text::TrimSpace(base_text.value_or("")).empty()) {
    auto base_id = Id::Parse(kernel::text::TrimSpace(*base_text));
    if (!base_id) {
      return base ? Invalid(ex, "base_id is invalid UUID", "/data/attributes/base_id")
                  : Invalid(ex, "hems_base_id is invalid UUID", "/data/attributes/hems_base_id");
    }
    roster.base_id = shift_base = *base_id;
  }
  // A blank duty_date counts as not given and leaves the field unset.
  if (!kernel::text::TrimSpace(date_text.value_or("")).empty()) {
    auto day = parseDateOnlyForCrew(*date_text);
    if (!day) return Invalid(ex, "duty_date must be YYYY-MM-DD", "/data/attributes/duty_date");
    roster.duty_date = *day;
  }
  if (shift_given) {
    auto defaults = ResolveDutyRosterShiftDefaultsForUpdate(ex.Ctx(), *svc_, shift_base, type, "", "");
    if (!defaults) return ServiceFailure(ex, "Get failed", defaults.error());
    if (!ShiftAccepted(ex, *shift, *defaults)) return {};
  }
  // Stays empty when no roster_detail was sent, which also keeps the audit call below silent.
  // Unlike in create, date ranges of crew members are kept.
  std::vector<DutyRosterCrew> crews;
  if (details_given) {
    auto rows = BuildDutyRosterCrewRows(*details, actor);
    if (!rows) return Refused(ex, rows.error());
    crews = std::move(*rows);
  }
  std::optional<std::string> document;
  auto done = svc_->InTx(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    if (auto written = svc_->Update(tx, roster, crews); !written) return written;
    // Reads through tx so that the answer shows the updated row, and returning its error makes the
    // transaction fail along with the answer.
    auto read = loadRosterDocument(tx, roster.id, type, {});
    if (!read) return std::unexpected(read.error());
    document = std::move(*read);
    return {};
  });
  if (!done) return ServiceFailure(ex, "Update failed", done.error(), missing);
  // Placed after the transaction so that an update that failed leaves no entry of success.
  logCrewAudit(ex, "duty_roster.crew.append", roster.id, type, crews, "append crew assignments");
  return sendRosterDocument(ex, 200, type, document);
}

// ---- deletes ----

Result<void> DutyRosterHandler::DeleteAny(Exchange& ex) const {
  auto doc = ReadDocument(ex);
  if (!doc) return {};
  // A missing id is passed on as blank text, so rosterIDOrAnswer words the refusal. A flight's id
  // deletes the roster linked to it.
  auto id = rosterIDOrAnswer(ex, doc->id.value_or(""));
  if (!id) return {};
  if (auto done = svc_->Delete(ex.Ctx(), *id, kernel::handlers::ActorUserID(ex.Values())); !done) {
    return ServiceFailure(ex, "Delete failed", done.error(), kRosterNotFound);
  }
  parts::SendDeleted(ex.Res(), "duty_roster");
  return {};
}

Result<void> DutyRosterHandler::DeleteAnyCrew(Exchange& ex) const {
  auto doc = ReadDocument(ex);
  if (!doc) return {};
  auto id = rosterIDOrAnswer(ex, doc->id.value_or(""));
  if (!id) return {};
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  // The filters are built from the raw body, not from the document read above, which serves only
  // for the id.
  auto filters = BuildDutyRosterDeleteCrews(ex.Req().body, actor);
  if (!filters) return Refused(ex, filters.error());
  // Stops a request without filters before DeleteCrews is reached, so what an empty filter list
  // would mean never has to be decided there.
  if (filters->empty()) return Invalid(ex, "roster_detail is required", "/data/attributes/roster_detail");
  auto removed = svc_->DeleteCrews(ex.Ctx(), *id, *filters, actor);
  if (!removed) return ServiceFailure(ex, "Delete failed", removed.error(), kRosterNotFound);
  // Filters that match nothing are a 404, not a success with a count of zero.
  if (removed->empty()) return NotFound(ex, "no crew assignment matched delete filter");
  // The count is that of the crew rows removed, not of the filters sent: one filter that removes
  // two rows gives "deleted_count":2. The closing braces end the attributes and then the data
  // object.
  const std::string data = R"({"type":"duty_roster_crew_delete","attributes":{"deleted":true,"deleted_count":)" +
                           std::to_string(removed->size()) + R"(,"deleted_items":)" +
                           dutyRosterDeletedCrewItems(*removed) + "}}";
  parts::SendDocument(ex.Res(), 200, data);
  return {};
}

// ---- lists ----

namespace {

// A default base_id or a blank base_name stands for "no filter".
struct ListQuery {
  Id base_id;
  std::string base_name;
  std::chrono::year_month_day from{}, to{};
};

std::string QueryText(const Exchange& ex, std::string_view name) { return Trimmed(ex.Query(name).value_or("")); }

// A base filter of the query; false when refused.
bool ReadBaseFilter(Exchange& ex, std::string_view name, Id& out) {
  const std::string text = QueryText(ex, name);
  // An absent filter is accepted and leaves out untouched, so the caller must pass an id that is
  // still empty.
  if (text.empty()) return true;
  auto id = Id::Parse(text);
  if (!id) {
    (void)Invalid(ex, std::string(name) + " is invalid UUID", "/query/" + std::string(name));
    return false;
  }
  out = *id;
  return true;
}

// The date range of the query; false when refused.
bool ReadRange(Exchange& ex, kernel::Instant now, ListQuery& q) {
  auto range = ParseDutyRosterDateRangeOrDefault(ex.Query("from").value_or(""), ex.Query("to").value_or(""), now);
  if (!range) {
    (void)Refused(ex, range.error());
    return false;
  }
  // Equal days pass and give a range of one day; only an end before the start is refused.
  if (std::chrono::sys_days(range->second) < std::chrono::sys_days(range->first)) {
    (void)Invalid(ex, "to must be >= from", "/query/to");
    return false;
  }
  std::tie(q.from, q.to) = *range;
  return true;
}

// An integer query value; none when absent or not an integer.
std::optional<std::int64_t> QueryInt(const Exchange& ex, std::string_view name) {
  // Text that is not a number is treated like an absent value, so callers fall back to their
  // defaults instead of refusing the request.
  return kernel::text::ParseInt(QueryText(ex, name));
}

// Gives members without surrounding braces, so that each list can place them among its own counts.
std::string RangeMeta(const ListQuery& q) {
  return R"("from":")" + DayText(q.from) + R"(","to":")" + DayText(q.to) + R"(","timezone":"UTC")";
}

}  // namespace

Result<void> DutyRosterHandler::GetAllRosters(Exchange& ex) const {
  ListQuery hems, base;
  if (!ReadBaseFilter(ex, "hems_base_id", hems.base_id) || !ReadBaseFilter(ex, "base_id", base.base_id)) return {};
  // The two kinds have separate base filters but share the name filter and the date range, which
  // is therefore read only once.
  hems.base_name = base.base_name = QueryText(ex, "base_name");
  if (!ReadRange(ex, kernel::ToInstant(now_()), hems)) return {};
  base.from = hems.from;
  base.to = hems.to;
  // Both lists with one read of the crews, the creators' names and the
  // flights for all their rosters.
  auto lists = loadRosterGroupsOf(
      ex.Ctx(), *svc_,
      {{.base_id = hems.base_id, .from = hems.from, .to = hems.to, .base_name = hems.base_name, .base_type = "hems"},
       {.base_id = base.base_id, .from = base.from, .to = base.to, .base_name = base.base_name, .base_type = "base"}});
  if (!lists) return ServiceFailure(ex, "List failed", lists.error());
  // The results are taken by position: index 0 is hems and index 1 is base, as in the queries
  // above. Swapping the queries means swapping these too.
  auto* hems_groups = &(*lists)[0];
  auto* base_groups = &(*lists)[1];
  if (auto attached = attachFlightIDsToGroups(ex.Ctx(), std::array{hems_groups, base_groups}); !attached) {
    return ServiceFailure(ex, "List failed", attached.error());
  }
  const std::string data = R"({"hems":)" + GroupsJSON(*hems_groups) + R"(,"base":)" + GroupsJSON(*base_groups) + "}";
  // The totals count groups, not rosters: 2 hems groups and 3 base groups give a total of 5,
  // however many rosters they hold.
  const std::string meta = "{" + RangeMeta(hems) + R"(,"total_hems":)" + std::to_string(hems_groups->size()) +
                           R"(,"total_base":)" + std::to_string(base_groups->size()) + R"(,"total":)" +
                           std::to_string(hems_groups->size() + base_groups->size()) + "}";
  parts::SendDocument(ex.Res(), 200, data, meta);
  return {};
}

Result<void> DutyRosterHandler::ListAnyDatatable(Exchange& ex) const {
  return listDatatable(ex, QueryText(ex, "base_type"));
}

Result<void> DutyRosterHandler::listDatatable(Exchange& ex, std::string_view base_type) const {
  const std::string type = normalizeRosterBaseType(base_type);
  ListQuery q;
  // The filter's name depends on the type, so a base_id sent with a hems list is not looked at.
  if (!ReadBaseFilter(ex, type == "base" ? "base_id" : "hems_base_id", q.base_id)) return {};
  if (!ReadRange(ex, kernel::ToInstant(now_()), q)) return {};
  q.base_name = QueryText(ex, "base_name");
  std::int64_t page = QueryInt(ex, "page").value_or(1);
  if (page < 1) page = 1;
  // A positive limit goes before size. With limit=0 and size=50 the length is 50; with no usable
  // limit or size it is 20; limit=500 is cut to 100 below.
  std::int64_t length = QueryInt(ex, "limit").value_or(0);
  if (length <= 0) length = QueryInt(ex, "size").value_or(20);
  // Echoes the client's draw number; without one it takes the page after its correction to at
  // least 1.
  const std::int64_t draw = QueryInt(ex, "draw").value_or(page);

  // Loads every group of the range, and paging happens afterwards in memory. A short page
  // therefore costs as much reading as a long one; only the date range and filters limit it.
  auto groups = loadRosterGroups(ex.Ctx(), *svc_, q.base_id, q.from, q.to, q.base_name, type);
  if (!groups) return ServiceFailure(ex, "List failed", groups.error());
  if (auto attached = attachFlightIDsToGroups(ex.Ctx(), std::array{&*groups}); !attached) {
    return ServiceFailure(ex, "List failed", attached.error());
  }

  // Still needed after the default above, because size itself may be zero or negative.
  if (length <= 0) length = 20;
  if (length > 100) length = 100;
  const auto total = static_cast<std::int64_t>(groups->size());
  const auto shown = kernel::handlers::RowsOfPage(kernel::handlers::PageOffset(page, length), length, groups->size());
  // Both record counts are the number of groups after the filters; no separate unfiltered count is
  // made.
  const std::string meta = R"({"draw":)" + std::to_string(draw) + R"(,"records_total":)" + std::to_string(total) +
                           R"(,"records_filtered":)" + std::to_string(total) + "," + RangeMeta(q) + "}";
  parts::SendDocument(ex.Res(), 200, GroupsJSON(*groups, shown.begin, shown.end), meta);
  return {};
}

// ---- routes ----

namespace {

std::string Key(std::string_view action) { return "duty_roster." + std::string(action); }

}  // namespace

core::routes::RouteFile DutyRosterRouteFile(std::shared_ptr<DutyRosterHandler> handler, core::entity::Guards guards) {
  // The captured shared_ptr keeps the handler alive as long as the returned route file.
  // MountHandlerRoutes gets only the bare pointer, so the route file must not be dropped while the
  // routes are in use.
  return [handler = std::move(handler), guards = std::move(guards)](kernel::http::Router& v1) {
    using R = core::entity::HandlerRoute<DutyRosterHandler>;
    // The c_str() pointers passed below point into these locals, which end with this call; a key
    // needed later has to be copied during mounting.
    const auto create = Key("create"), read = Key("read"), update = Key("update"), remove = Key("delete");
    const std::vector<std::string> list_query = {"hems_base_id", "base_id", "base_name", "from", "to"};
    // Starts from the plain list's parameters, so a filter added to list_query appears on both
    // lists. Both the type-dependent base filters are in it.
    std::vector<std::string> dt_query = list_query;
    dt_query.insert(dt_query.end(), {"base_type", "page", "limit", "size", "draw"});
    core::entity::MountHandlerRoutes<DutyRosterHandler>(
        handler.get(), v1, "/duty-roster", "duty_roster", guards,
        {R{"POST",
           "/create",
           create.c_str(),
           &DutyRosterHandler::CreateAny,
           "Create",
           201,
           "CreateRequest",
           "Resource",
           "",
           {}},
         R{"GET", "/get-all", read.c_str(), &DutyRosterHandler::GetAllRosters, "List", 200, "", "ListDocument", "",
           list_query},
         R{"GET", "/get-all/dt", read.c_str(), &DutyRosterHandler::ListAnyDatatable, "Datatable", 200, "",
           "ListDocument", "", dt_query},
         R{"PATCH",
           "/update",
           update.c_str(),
           &DutyRosterHandler::UpdateAny,
           "Update",
           200,
           "UpdateRequest",
           "Resource",
           "",
           {}},
         R{"DELETE", "/delete", remove.c_str(), &DutyRosterHandler::DeleteAny, "Delete", 200, "", "Resource", "", {}},
         R{"DELETE",
           "/crew",
           remove.c_str(),
           &DutyRosterHandler::DeleteAnyCrew,
           "DeleteCrew",
           200,
           "",
           "Resource",
           "",
           {}}});
  };
}

// The same four keys the routes are mounted with; removing crew shares the delete key. A route
// with a new action needs its key added here as well.
std::vector<std::string> DutyRosterPermissionKeys() {
  return {Key("create"), Key("read"), Key("update"), Key("delete")};
}

}  // namespace roster
