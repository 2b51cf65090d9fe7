/*
 * Answers the HTTP requests for missions and mission types. A handler checks the path and body
 * first, writing a refusal itself, then calls the mission service and renders the records as JSON
 * through missionResources, which collects the forms and author names for the whole batch before
 * it builds each resource. Create and Update do the write and those reads in one service
 * transaction and send the answer only after it has succeeded. Errors are written through
 * writeMissionErrors, where status, title, detail and pointer are matched against one table of
 * codes. MissionRouteFile binds the handlers to their paths and permission keys.
 */
#include "flights/mission_handler.hpp"

#include <array>
#include <cstdio>
#include <span>

#include "core/entity/handler_routes.hpp"
#include "core/entity/lists.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/routes.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace flights {

namespace e = core::entity;
namespace parts = core::entity::parts;
namespace ae = kernel::apperrors;
using kernel::Result;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;

// ---- errors ----

const std::vector<e::ErrorRow>& MissionErrorTable() {
  // The titles and details written further down are what these rows are matched against, so
  // rewording one of them can change the code a client receives. "subtype_id is only allowed when
  // type is HEMS", for example, carries the text of the MISSION_SUBTYPE_FORBIDDEN row. Within a
  // status the Otherwise row comes last and takes what the specific rows leave.
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"invalid json"}, "MISSION_INVALID_JSON"},
      {400, e::Title, {"create failed"}, "MISSION_CREATE_FAILED"},
      {400, e::Title, {"update failed"}, "MISSION_UPDATE_FAILED"},
      {400, e::Title, {"get failed"}, "MISSION_GET_FAILED"},
      {400, e::Title, {"list failed"}, "MISSION_LIST_FAILED"},
      {400, e::Title, {"request failed"}, "MISSION_DELETE_FAILED"},
      {400, e::Otherwise, {}, "INVALID_REQUEST"},
      {404, e::Otherwise, {}, "MISSION_NOT_FOUND"},
      {422, e::Detail, {"flight_id is required"}, "MISSION_FLIGHT_ID_REQUIRED"},
      {422, e::Detail, {"mission_id is required"}, "MISSION_MISSION_ID_REQUIRED"},
      {422, e::Detail, {"invalid uuid"}, "MISSION_INVALID_FLIGHT_UUID", e::Pointer, {"flight"}},
      {422, e::Detail, {"invalid uuid"}, "MISSION_INVALID_MISSION_UUID", e::Pointer, {"mission"}},
      {422, e::Detail, {"type is invalid"}, "MISSION_TYPE_INVALID"},
      {422, e::Detail, {"subtype_id is required"}, "MISSION_SUBTYPE_REQUIRED"},
      {422, e::Detail, {"subtype_id is invalid"}, "MISSION_SUBTYPE_INVALID"},
      {422, e::Detail, {"subtype_id is only allowed"}, "MISSION_SUBTYPE_FORBIDDEN"},
      {422, e::Otherwise, {}, "MISSION_INVALID_PAYLOAD"},
      {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
  };
  return table;
}

namespace {

const e::ErrorFamily& MissionFamily() {
  static const e::ErrorFamily family{.module = "09", .prefix = "MISSION", .table = MissionErrorTable()};
  return family;
}

// The answers of the mission rules, tried in order.
struct RuleAnswer {
  // A pointer to the accessor, not to the error itself: the errors are statics created on first
  // call, so only the function's address is available for a constexpr array.
  const kernel::Error& (*error)();
  std::string_view detail;
  std::string_view pointer;
};
// Each detail begins with the text of a 422 row in MissionErrorTable, which ties the rule to its
// code. A new rule error needs an entry here, or writeMissionServiceError answers it with a 400.
constexpr std::array<RuleAnswer, 4> kRuleAnswers = {{
    {mission::ErrTypeInvalid, "type is invalid or not found in mission category", "/data/attributes/type"},
    {mission::ErrSubtypeRequired, "subtype_id is required when type is HEMS", "/data/attributes/subtype_id"},
    {mission::ErrSubtypeInvalid, "subtype_id is invalid or not found", "/data/attributes/subtype_id"},
    {mission::ErrSubtypeForbidden, "subtype_id is only allowed when type is HEMS", "/data/attributes/subtype_id"},
}};

constexpr std::string_view kNotFound = "mission not found";

ErrorObject Object(std::string title, std::string detail, std::string_view pointer = {}) {
  ErrorObject o{.title = std::move(title), .detail = std::move(detail)};
  // Without a pointer the error has no source at all, rather than a source with an empty pointer.
  if (!pointer.empty()) o.source = kernel::jsonapi::ErrorSource{std::string(pointer)};
  return o;
}

// Writes a complete answer holding one error. Callers return its result directly, or drop it and
// signal the refusal with an empty optional.
Result<void> Refuse(Exchange& ex, int status, std::string title, std::string detail, std::string_view pointer = {}) {
  return writeMissionErrors(ex, status, {Object(std::move(title), std::move(detail), pointer)});
}

Result<void> Invalid(Exchange& ex, std::string detail, std::string_view pointer) {
  return Refuse(ex, 422, "Validation error", std::move(detail), pointer);
}

Result<void> NotFound(Exchange& ex, std::string_view pointer = {}) {
  return Refuse(ex, 404, "Not found", std::string(kNotFound), pointer);
}

// 400 title with the catalogue message of its code as detail; the cause is
// logged with the request id.
Result<void> Failed(Exchange& ex, std::string title, const kernel::Error& err, const ae::Def& def) {
  return Refuse(ex, 400, std::move(title), ae::HiddenErrorText(err, 400, def.message, &ex.Values()));
}

// ---- bodies ----

enum MissionAttr : std::size_t { kFlightID, kType, kSubtypeID, kNote };
constexpr e::Kind T = e::Kind::Text;
// The order must follow MissionAttr, because Text and ReadBody use the enum values as indexes into
// the specs and the decoded inputs. A new attribute goes at the same position in both.
const std::array<parts::AttributeSpec, 4> kMissionSpecs = {{
    {.json = "flight_id", .kind = T},
    {.json = "type", .kind = T},
    {.json = "subtype_id", .kind = T},
    {.json = "note", .kind = T},
}};
enum TypeAttr : std::size_t { kCodeType, kName };
// Indexed by TypeAttr in the same way, so kCodeType is 0 and kName is 1.
const std::array<parts::AttributeSpec, 2> kTypeSpecs = {{
    {.json = "code_type", .kind = T},
    {.json = "name", .kind = T},
}};

// An attribute that was not given and one given as "" both read as "", so callers cannot tell them
// apart. An update that leaves out note therefore passes an empty note to the service.
std::string Text(const parts::Body& b, std::size_t attr) {
  return b.inputs[attr].Given() ? b.inputs[attr].text : std::string();
}

// The body decoded (400 "Invalid JSON") and its validator rules checked
// (data.type one of "<type>_<action>" and "<type>", each of required given
// and not empty; every failure at once, 422); none when a refusal was written.
template <std::size_t N>
std::optional<parts::Body> ReadBody(Exchange& ex, const std::array<parts::AttributeSpec, N>& specs,
                                    std::string_view type, std::string_view action,
                                    std::initializer_list<std::size_t> required) {
  auto decoded = parts::DecodeBody(ex.Req().body, specs);
  if (!decoded) {
    (void)Refuse(ex, 400, "Invalid JSON", decoded.error().Message());
    // The refusal is already written at this point. Handlers answer an empty optional with a plain
    // return {}, so that no second answer is written over it.
    return std::nullopt;
  }
  // Collected instead of returned at the first one: a create body with a wrong data.type and
  // neither flight_id nor type gives three errors in one answer.
  std::vector<ErrorObject> failures;
  if (auto refused = parts::CheckType(decoded->type, type, action)) failures.push_back(std::move(*refused));
  for (std::size_t attr : required) {
    // The text is not trimmed here, so a flight_id of blanks passes this rule and is refused
    // afterwards by ParseID.
    if (Text(*decoded, attr).empty()) failures.push_back(parts::RuleFailure(specs[attr].json, "required"));
  }
  if (!failures.empty()) {
    (void)writeMissionErrors(ex, 422, std::move(failures));
    return std::nullopt;
  }
  return std::move(*decoded);
}

// A UUID text after trimming; none when it does not parse.
std::optional<Id> ParseID(std::string_view text) {
  // The parse error is dropped, since each caller words its own refusal and knows which pointer to
  // give. Blank text does not count as "no id" here; callers for whom it does test for it first.
  auto id = Id::Parse(kernel::text::TrimSpace(text));
  if (!id) return std::nullopt;
  return *id;
}

// The path parameter as an id; none when "<detail>" was answered at
// /path/<param>.
std::optional<Id> PathID(Exchange& ex, std::string_view param, std::string_view detail) {
  // The pointer names the parameter, so "flight_id" is answered at "/path/flight_id".
  if (auto id = ParseID(ex.Param(param))) return id;
  (void)Invalid(ex, std::string(detail), "/path/" + std::string(param));
  return std::nullopt;
}

// subtype_id trimmed: the empty id when blank; none when it does not parse
// and the refusal was written.
std::optional<Id> SubtypeID(Exchange& ex, const parts::Body& b) {
  const std::string text = kernel::text::Trimmed(Text(b, kSubtypeID));
  // There are three outcomes: an empty id means no subtype was sent, a filled id is one to be
  // checked by the service, and nullopt means the request has been answered. Callers must test the
  // optional, not the id, to know whether to stop.
  if (text.empty()) return Id();
  if (auto id = ParseID(text)) return id;
  (void)Invalid(ex, "subtype_id is invalid or not found", "/data/attributes/subtype_id");
  return std::nullopt;
}

// {"data":<inner>} as the data member of the answer.
void SendNested(kernel::http::Response& res, int status, std::string_view inner) {
  // inner is pasted in as it stands, so it must already be JSON; GetByFlightID relies on this to
  // add a meta member after its list.
  parts::SendDocument(res, status, "{\"data\":" + std::string(inner) + "}");
}

std::string DateText(const std::chrono::year_month_day& d) {
  // An invalid date, such as month 0, becomes "". The widest valid text, "-32767-12-31", is 12
  // characters and fits the buffer with its terminator.
  if (!d.ok()) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// The creators and updaters of the missions, for one lookup of their names.
std::vector<Id> AuthorsOf(std::span<const Mission> ms) {
  // Creators and updaters are gathered over the whole batch, so that missionResources needs one
  // lookup however many missions it renders.
  return kernel::handlers::AuthorIDsOf(ms, &Mission::created_by, &Mission::updated_by);
}

// The resources as one JSON list.
std::string JoinedList(const std::vector<std::string>& resources) {
  std::string out = "[";
  // The comma goes before each element but the first: none gives "[]", two give "[a,b]". The
  // elements must already be JSON.
  for (std::size_t i = 0; i < resources.size(); ++i) out += (i ? "," : "") + resources[i];
  return out + "]";
}

std::string TypeResource(const MissionCategory& c) {
  std::string out;
  parts::OpenResource(out, "mission_type", c.id);
  {
    // The block ends the writer's life before CloseResource appends to the same string;
    // missionResourceWithForms has the same shape.
    e::AttributeWriter w(out);
    w.Text("code", kernel::text::TrimSpace(c.code_type));
    w.Text("name", kernel::text::TrimSpace(c.name));
    // A type without subtypes has no "subtypes" member, rather than an empty list.
    if (!c.subcategories.empty()) {
      w.Array("subtypes", [&](e::ArrayWriter& a) {
        for (const auto& s : c.subcategories) {
          a.Object([&](e::AttributeWriter& o) {
            o.Text("id", kernel::handlers::IDString(s.id));
            o.Text("code", kernel::text::TrimSpace(s.sub_type));
            o.Text("name", kernel::text::TrimSpace(s.name));
            o.Text("task_name", kernel::text::TrimSpace(s.task_name));
          });
        }
      });
    }
  }
  parts::CloseResource(out);
  return out;
}

}  // namespace

e::ErrorCode inferMissionErrorCode(int status, std::string_view title, std::string_view detail,
                                   std::string_view pointer) {
  // Runs the choice of code on its own, without writing an answer, from the same table that the
  // written errors use.
  return e::ChooseErrorCode(MissionErrorTable(), status, Object(std::string(title), std::string(detail), pointer));
}

Result<void> writeMissionErrors(Exchange& ex, int status, std::vector<ErrorObject> objects) {
  return e::WriteFamilyErrors(ex.Res(), MissionFamily(), status, std::move(objects));
}

Result<void> writeMissionServiceError(Exchange& ex, const kernel::Error& err, std::string_view pointer) {
  // Rule errors are tried first and keep their own pointers; the pointer argument is used only for
  // a missing record. Any other error becomes a 400 "Request failed" without a pointer, whichever
  // route it came from.
  for (const auto& rule : kRuleAnswers) {
    if (err.Is(rule.error())) return Invalid(ex, std::string(rule.detail), rule.pointer);
  }
  if (err.Is(core::db::ErrNotFound())) return NotFound(ex, pointer);
  return Failed(ex, "Request failed", err, ae::ErrMissionDeleteFailed);
}

// ---- MissionHandler ----

MissionHandler::MissionHandler(std::shared_ptr<mission::Service> missions,
                               std::shared_ptr<FlightDataService> flight_data,
                               MissionFormResource flight_data_resource)
    : missions_(std::move(missions)),
      flight_data_(std::move(flight_data)),
      flight_data_resource_(std::move(flight_data_resource)) {}

// Gives one JSON list of flight data per mission, at the mission's own index. It takes the forms
// the missions already carry, reads the others in one call, renders all rows together and puts
// each result back in its mission's place.
Result<std::vector<std::string>> MissionHandler::missionForms(const kernel::Context& ctx,
                                                             std::span<const Mission> ms) const {
  // "[]" is the answer for a mission without a form, so the steps below only overwrite the places
  // that have one.
  std::vector<std::string> out(ms.size(), "[]");
  if (!flight_data_) return out;
  std::vector<std::optional<FlightData>> forms(ms.size());
  std::vector<Id> unread;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].id.Empty()) continue;
    // loaded separates "looked up, none found" from "not looked up": a loaded form without a value
    // stays empty and costs no read.
    if (ms[i].form.loaded) {
      forms[i] = ms[i].form.value;
    } else {
      unread.push_back(ms[i].id);
    }
  }
  if (!unread.empty()) {
    // One call serves all the missions still without a form, and its result is searched by mission
    // id. A failure ends the whole batch instead of showing these missions without their forms.
    auto read = flight_data_->GetByMissionIDs(ctx, unread);
    if (!read) return std::unexpected(read.error());
    for (std::size_t i = 0; i < ms.size(); ++i) {
      // Skips the same missions as the loop above, so that a form the mission brought along is not
      // replaced.
      if (ms[i].id.Empty() || ms[i].form.loaded) continue;
      if (auto it = read->find(ms[i].id); it != read->end()) forms[i] = it->second;
    }
  }
  std::vector<FlightData> rows;
  // rows has no gaps, so its indexes differ from those of ms. With forms on missions 0 and 2 only,
  // owners is {0, 2} and the second rendered resource goes to out[2].
  std::vector<std::size_t> owners;  // the mission of each row
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (!forms[i]) continue;
    // Moves the form out; forms[i] must not be read after this loop.
    rows.push_back(std::move(*forms[i]));
    owners.push_back(i);
  }
  if (rows.empty()) return out;
  auto built = flight_data_resource_(ctx, rows);
  if (!built) return std::unexpected(built.error());
  // The second bound guards against a builder that returns fewer resources than rows; the missions
  // left over keep "[]".
  for (std::size_t k = 0; k < owners.size() && k < built->size(); ++k) out[owners[k]] = "[" + (*built)[k] + "]";
  return out;
}

// Renders one mission from data already in hand and reads nothing itself. forms must be a JSON
// list, as missionForms makes it, because it is written raw.
std::string MissionHandler::missionResourceWithForms(const Mission& m, std::string_view forms,
                                                     const kernel::handlers::UUIDStringsOrEmpty& authors) const {
  std::string out;
  parts::OpenResource(out, "mission", m.id);
  {
    e::AttributeWriter w(out);
    // loaded alone is not enough, since a lookup may have found no flight. Without the record the
    // object still shows flight_id, but no code or date.
    const bool has_flight = m.flight.loaded && m.flight.value.has_value();
    if (has_flight || !m.flight_id.Empty()) {
      w.Object("flight", [&](e::AttributeWriter& f) {
        f.Text("id", kernel::handlers::IDString(m.flight_id));
        if (has_flight) {
          f.TextIfAny("mission_code", kernel::text::TrimSpace(m.flight.value->mission_code));
          f.TextIfAny("date", DateText(m.flight.value->date));
        }
      });
    }
    w.Text("type", mission::NormalizeTypeCode(m.type));
    if (!m.subtype_id.Empty()) {
      w.Object("subtypes", [&](e::AttributeWriter& s) {
        s.Text("id", kernel::handlers::IDString(m.subtype_id));
        // The subtype's id comes from the mission itself, its texts from the record brought along,
        // so the id is shown even when that record is absent.
        if (m.subcategory.loaded && m.subcategory.value) {
          s.TextIfAny("subtype", kernel::text::TrimSpace(m.subcategory.value->sub_type));
          s.TextIfAny("subtype_name", kernel::text::TrimSpace(m.subcategory.value->name));
        }
      });
    }
    w.TextIfAny("note", kernel::text::TrimSpace(m.note));
    // Comes from the mission's has_flight_data flag, not from the forms argument: a mission can
    // list a flight data form and still be "draft".
    w.Text("status", mission::StatusOf(m));
    w.Object("forms", [&](e::AttributeWriter& f) { f.Raw("flight_data", forms); });
    w.Text("created_at", kernel::handlers::TimeStringOrEmpty(m.created_at));
    w.Text("updated_at", kernel::handlers::TimeStringOrEmpty(m.updated_at));
    w.TextIfAny("created_by", authors.Of(m.created_by));
    w.TextIfAny("updated_by", authors.Of(m.updated_by));
  }
  parts::CloseResource(out);
  return out;
}

// Returns one resource per mission in the order of ms, or the first error; no partial list is
// returned.
Result<std::vector<std::string>> MissionHandler::missionResources(const kernel::Context& ctx,
                                                                 std::span<const Mission> ms) const {
  auto forms = missionForms(ctx, ms);
  if (!forms) return std::unexpected(forms.error());
  auto authors = kernel::handlers::UUIDStringsOrEmpty::LookUp(ctx, AuthorsOf(ms));
  if (!authors) return std::unexpected(authors.error());
  std::vector<std::string> out;
  out.reserve(ms.size());
  // The index is valid in both lists because missionForms returns exactly ms.size() entries.
  for (std::size_t i = 0; i < ms.size(); ++i) out.push_back(missionResourceWithForms(ms[i], (*forms)[i], *authors));
  return out;
}

// Checks run from body to flight_id to subtype_id, and the first that fails ends the request
// before the service is called. Whether the type exists and the subtype fits it is left to the
// service's rules.
Result<void> MissionHandler::Create(Exchange& ex) const {
  auto b = ReadBody(ex, kMissionSpecs, "mission", "create", {kFlightID, kType});
  if (!b) return {};
  auto flight_id = ParseID(Text(*b, kFlightID));
  if (!flight_id) return Invalid(ex, "flight_id is invalid UUID", "/data/attributes/flight_id");
  auto subtype_id = SubtypeID(ex, *b);
  if (!subtype_id) return {};
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  Mission m;
  m.flight_id = *flight_id;
  // Normalised before the call, so "hems" reaches the service as "HEMS".
  m.type = mission::NormalizeTypeCode(Text(*b, kType));
  m.subtype_id = *subtype_id;
  m.note = kernel::text::Trimmed(Text(*b, kNote));
  m.created_by = actor;
  m.updated_by = actor;
  // The mission, its placeholder form and the reads of that form and of the
  // authors' names for the answer commit together: a failure leaves no
  // mission behind, so that a client that retries makes only one.
  const std::span<const Mission> made(&m, 1);
  std::string answer;
  // Tells the failures apart after the transaction: false means the mission was not stored, true
  // that a later step failed.
  bool created = false;
  auto done = missions_->InTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    // Reset on entry, so that the flag describes the latest run should the function be run more
    // than once.
    created = false;
    if (auto stored = missions_->Create(tx, &m); !stored) return stored;
    created = true;
    // Reads through tx rather than the request's context, so that the rows just written in this
    // transaction are visible before they are committed.
    auto read = missionResources(tx, made);
    if (!read) return std::unexpected(read.error());
    // front() exists because one mission yields one resource. The text is kept outside the
    // function and sent only when the transaction has succeeded.
    answer = std::move(read->front());
    return {};
  });
  if (!done) {
    // A refusal by the service is answered as a rule error, such as 422 for an unknown type; a
    // failed read of the answer or a failed commit becomes 400 "Create failed".
    if (!created) return writeMissionServiceError(ex, done.error(), "/data/attributes/flight_id");
    return Failed(ex, "Create failed", done.error(), ae::ErrMissionCreateFailed);
  }
  SendNested(ex.Res(), 201, answer);
  return {};
}

// The flight is named in the path, so the body needs only a type. Type, subtype and note are all
// passed on each time, and the ones left out go as empty values.
Result<void> MissionHandler::Update(Exchange& ex) const {
  auto flight_id = PathID(ex, "flight_id", "flight_id is invalid UUID");
  if (!flight_id) return {};
  auto b = ReadBody(ex, kMissionSpecs, "mission", "update", {kType});
  if (!b) return {};
  auto subtype_id = SubtypeID(ex, *b);
  if (!subtype_id) return {};
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  // The change and the reads of the answer commit together.
  bool updated = false;
  std::string shown;
  auto done = missions_->InTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    if (auto changed = missions_->UpdateByFlightID(tx, *flight_id, mission::NormalizeTypeCode(Text(*b, kType)),
                                                   *subtype_id, kernel::text::Trimmed(Text(*b, kNote)), actor);
        !changed) {
      return changed;
    }
    updated = true;
    // The update covers the flight's live missions, but the answer shows only the one
    // GetByFlightID returns, the earliest.
    auto found = missions_->GetByFlightID(tx, *flight_id);
    if (!found) return std::unexpected(found.error());
    // Returning an error here also fails the transaction, so the change above is not kept when
    // there is no mission to show.
    if (!*found) return kernel::Fail(core::db::ErrNotFound());
    // Unwraps the result and then the optional, and views that one mission as a batch of one;
    // found must outlive the span.
    auto resource = missionResources(tx, std::span<const Mission>(&**found, 1));
    if (!resource) return std::unexpected(resource.error());
    shown = std::move(resource->front());
    return {};
  });
  if (!done) {
    // Not found is a 404 at whichever step it arose, so it is tested besides the flag. Other
    // errors after the update are answered as 400 "Update failed".
    if (!updated || done.error().Is(core::db::ErrNotFound())) {
      return writeMissionServiceError(ex, done.error(), "/path/flight_id");
    }
    return Failed(ex, "Update failed", done.error(), ae::ErrMissionUpdateFailed);
  }
  SendNested(ex.Res(), 200, shown);
  return {};
}

Result<void> MissionHandler::Delete(Exchange& ex) const {
  auto flight_id = PathID(ex, "flight_id", "flight_id is invalid UUID");
  if (!flight_id) return {};
  // Works by flight and removes its missions but not their flight data; DeleteByID takes a single
  // mission together with its flight data.
  if (auto done = missions_->DeleteByFlightID(ex.Ctx(), *flight_id, kernel::handlers::ActorUserID(ex.Values()));
      !done) {
    return writeMissionServiceError(ex, done.error(), "/path/flight_id");
  }
  SendNested(ex.Res(), 200, parts::DeletedResource("mission"));
  return {};
}

Result<void> MissionHandler::DeleteByID(Exchange& ex) const {
  auto id = PathID(ex, "mission_id", "mission_id is invalid UUID");
  if (!id) return {};
  if (auto done = missions_->DeleteByID(ex.Ctx(), *id, kernel::handlers::ActorUserID(ex.Values())); !done) {
    return writeMissionServiceError(ex, done.error(), "/path/mission_id");
  }
  SendNested(ex.Res(), 200, parts::DeletedResource("mission"));
  return {};
}

// Answers with all the live missions of the flight, although the path and the service's method of
// the same name suggest a single one.
Result<void> MissionHandler::GetByFlightID(Exchange& ex) const {
  auto flight_id = PathID(ex, "flight_id", "flight_uuid is invalid UUID");
  if (!flight_id) return {};
  auto rows = missions_->ListByFlightID(ex.Ctx(), *flight_id);
  if (!rows) return writeMissionServiceError(ex, rows.error(), "/path/flight_id");
  // A flight without missions is a 404 here, whereas List answers an empty list with 200.
  if (rows->empty()) return NotFound(ex, "/path/flight_id");
  auto resources = missionResources(ex.Ctx(), *rows);
  if (!resources) return Failed(ex, "Get failed", resources.error(), ae::ErrMissionGetFailed);
  const std::string data = JoinedList(*resources);
  // This list is not paged: its meta is built from page 0, size 0 and total 0, whatever the number
  // of missions in data.
  const parts::ListQuery zero{.page = 0, .size = 0};
  // SendNested wraps the text as {"data":[...],"meta":...}, so this meta sits beside the inner
  // list and not at the top of the answer, where List puts it.
  SendNested(ex.Res(), 200, data + ",\"meta\":" + parts::ListMeta(e::PageMeta, zero, 0));
  return {};
}

namespace {

const e::ListRules& MissionListRules() {
  // The search text is accepted under either of the two parameter names.
  static const e::ListRules rules{.search = {"filter[search]", "search"}};
  return rules;
}

}  // namespace

Result<void> MissionHandler::List(Exchange& ex) const {
  const parts::ListQuery q = parts::ReadListQuery(ex, MissionListRules());
  // Stays empty when the parameter is missing or blank, which the service takes as no filter. A
  // text that is not a UUID is refused with 422 rather than ignored, so a typing error does not
  // list every flight's missions.
  Id flight_id;
  if (const std::string text = kernel::text::Trimmed(ex.Query("flight_id").value_or("")); !text.empty()) {
    auto id = ParseID(text);
    if (!id) return Invalid(ex, "flight_id is invalid UUID", "/query/flight_id");
    flight_id = *id;
  }
  // q.sort is the client's sort key as sent; the service turns it into the ordering, so it is not
  // checked here.
  auto page = missions_->List(ex.Ctx(), q.search, q.sort, flight_id, q.Limit(), q.Offset());
  if (!page) return Failed(ex, "List failed", page.error(), ae::ErrMissionListFailed);
  auto resources = missionResources(ex.Ctx(), page->missions);
  if (!resources) return Failed(ex, "List failed", resources.error(), ae::ErrMissionListFailed);
  // total counts the matches before paging: 45 matches read 20 at a time give 20 resources and a
  // total of 45.
  parts::SendDocument(ex.Res(), 200, JoinedList(*resources), parts::ListMeta(e::PageMeta, q, page->total));
  return {};
}

Result<void> MissionHandler::CreateType(Exchange& ex) const {
  auto b = ReadBody(ex, kTypeSpecs, "mission_type", "create", {kCodeType, kName});
  if (!b) return {};
  MissionCategory c;
  c.code_type = mission::NormalizeTypeCode(Text(*b, kCodeType));
  c.name = kernel::text::Trimmed(Text(*b, kName));
  // The service gets a pointer to c and writes its normalised values back, and the answer is built
  // from that same record. Any rule error keeps its own pointer; the one passed here serves only
  // for a missing record.
  if (auto made = missions_->CreateType(ex.Ctx(), &c); !made) {
    return writeMissionServiceError(ex, made.error(), "/data/attributes/code_type");
  }
  // Mission types are sent without the extra "data" level that SendNested puts around a mission.
  parts::SendDocument(ex.Res(), 201, TypeResource(c));
  return {};
}

Result<void> MissionHandler::ListTypes(Exchange& ex) const {
  auto types = missions_->ListTypes(ex.Ctx());
  if (!types) return Failed(ex, "List failed", types.error(), ae::ErrMissionListFailed);
  std::vector<std::string> resources;
  for (const auto& type : *types) resources.push_back(TypeResource(type));
  parts::SendDocument(ex.Res(), 200, JoinedList(resources));
  return {};
}

// ---- routes ----

namespace {

// Missions have no permissions of their own; "create" becomes "flight.create", so a right on
// flights covers missions and mission types too.
std::string Key(std::string_view action) { return "flight." + std::string(action); }

}  // namespace

core::routes::RouteFile MissionRouteFile(std::shared_ptr<MissionHandler> handler, e::Guards guards) {
  return [handler = std::move(handler), guards = std::move(guards)](kernel::http::Router& v1) {
    using R = e::HandlerRoute<MissionHandler>;
    // Both delete routes share the delete key, and the mission type routes below reuse create and
    // read.
    const auto create = Key("create"), read = Key("read"), update = Key("update"), remove = Key("delete");
    e::MountHandlerRoutes<MissionHandler>(
        handler.get(), v1, "/mission", "mission", guards,
        {R{"POST", "/create", create.c_str(), &MissionHandler::Create, "Create", 201, "CreateRequest", "Response", "", {}},
         R{"PATCH", "/update/:flight_id", update.c_str(), &MissionHandler::Update, "Update", 200, "UpdateRequest",
           "Response", "flight_id", {}},
         R{"DELETE", "/delete/:flight_id", remove.c_str(), &MissionHandler::Delete, "Delete", 200, "", "DeleteResponse",
           "flight_id", {}},
         R{"DELETE", "/delete-by-id/:mission_id", remove.c_str(), &MissionHandler::DeleteByID, "Delete by id", 200, "",
           "DeleteResponse", "mission_id", {}},
         R{"GET", "/get/:flight_id", read.c_str(), &MissionHandler::GetByFlightID, "Get", 200, "", "ListResponse",
           "flight_id", {}},
         R{"GET", "/get-all", read.c_str(), &MissionHandler::List, "List", 200, "", "ListResponse", "",
           {"filter[search]", "search", "flight_id", "page[number]", "page", "page[size]", "limit", "size", "sort"}}});
    e::MountHandlerRoutes<MissionHandler>(
        handler.get(), v1, "/mission-type", "mission_type", guards,
        {R{"POST", "/create", create.c_str(), &MissionHandler::CreateType, "Create", 201, "CreateRequest", "Resource",
           "", {}},
         R{"GET", "/get-all", read.c_str(), &MissionHandler::ListTypes, "List", 200, "", "ListDocument", "", {}}});
  };
}

// Built with the same Key function as the routes; a route given a new action needs its key added
// here as well.
std::vector<std::string> MissionPermissionKeys() { return {Key("create"), Key("read"), Key("update"), Key("delete")}; }

// The span points into a constant with static lifetime, so callers may keep it; the next function
// does the same for the type body.
std::span<const parts::AttributeSpec> MissionBodySpecs() { return kMissionSpecs; }
std::span<const parts::AttributeSpec> MissionTypeBodySpecs() { return kTypeSpecs; }

}  // namespace flights
