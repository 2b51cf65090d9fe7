/*
 * Answers the HTTP routes under /helicopters: a handler reads the path, query and body, calls the
 * service, and sends either one JSON document or error objects coded by the family table. Create,
 * Update, Delete and the report number run their steps in a callback under one transaction or row
 * lock, and send the success document only after that call has returned. A refusal already written
 * inside a callback is remembered in an AnsweredInside, which has to be checked before the
 * transaction's own result. Answers combine the stored row with its booking, latest fleet status
 * and last daily inspection; the last two come from services that may be absent.
 */
#include "fleet/helicopters/helicopter_handler.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "core/db/db.hpp"
#include "core/entity/body.hpp"
#include "core/entity/errors.hpp"
#include "core/entity/handler_routes.hpp"
#include "core/entity/lists.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/routes.hpp"
#include "files/attachments/attachment_resolver.hpp"
#include "files/errors.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/uuid.hpp"

namespace fleet {

namespace json = boost::json;
namespace e = core::entity;
namespace body = core::entity::body;
namespace parts = core::entity::parts;
namespace ae = kernel::apperrors;
using kernel::Result;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;

// Maps a status plus a fragment of the title or detail to an error code. Within a status the
// Otherwise row stands last, behind the rows that look at a text. Texts written elsewhere in this
// handler, such as "id is required", select rows here, so rewording one can change the code a
// client receives.
const e::ErrorFamily& HelicopterErrorFamily() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid for callers that hold it.
  static const e::ErrorFamily family{
      .module = "03",
      .prefix = "HELICOPTER",
      .table = {
          {202, e::Otherwise, {}, "HELICOPTER_PIN_VERIFICATION_REQUIRED"},
          {400, e::Title, {"invalid json"}, "HELICOPTER_INVALID_JSON"},
          {400, e::Title, {"create failed"}, "HELICOPTER_CREATE_FAILED"},
          {400, e::Title, {"update failed"}, "HELICOPTER_UPDATE_FAILED"},
          {400, e::Title, {"delete failed"}, "HELICOPTER_DELETE_FAILED"},
          {400, e::Title, {"generate failed"}, "HELICOPTER_GENERATE_FAILED"},
          {400, e::Title, {"list failed"}, "HELICOPTER_LIST_FAILED"},
          {400, e::Otherwise, {}, "HELICOPTER_CREATE_FAILED"},
          {401, e::Detail, {"token"}, "TOKEN_INVALID"},
          {401, e::Otherwise, {}, "HELICOPTER_UNAUTHORIZED"},
          {404, e::Otherwise, {}, "HELICOPTER_NOT_FOUND"},
          {409, e::Detail, {"relation", "referenced"}, "HELICOPTER_RELATION_DELETE_ERROR"},
          {409, e::Otherwise, {}, "HELICOPTER_DUPLICATE"},
          {422, e::Detail, {"type is oneof", "type must be one of"}, "HELICOPTER_INVALID_TYPE"},
          {422, e::Detail, {"id is invalid uuid"}, "HELICOPTER_INVALID_ID"},
          {422, e::Detail, {"id is required"}, "HELICOPTER_ID_REQUIRED"},
          {422, e::Detail, {"id does not match path id"}, "HELICOPTER_ID_MISMATCH"},
          {422, e::Detail, {"at least one attribute must be provided"}, "HELICOPTER_ATTRIBUTES_REQUIRED"},
          {422, e::Otherwise, {}, "HELICOPTER_INVALID_PAYLOAD"},
          {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
      }};
  return family;
}

// Failed passes an empty detail, so there the title alone picks the row among those of status 400.
e::ErrorCode inferHelicopterErrorCode(int status, std::string_view title, std::string_view detail) {
  return e::ChooseErrorCode(HelicopterErrorFamily().table, status,
                            ErrorObject{.title = std::string(title), .detail = std::string(detail)});
}

// Splits at commas, trims and lower-cases each item, and keeps known terms once, in the order they
// were sent. " AOG, booked,,aog" gives aog and booked: the empty item is skipped and the second
// aog is a repeat. Unknown items are gathered first and refused together, so "foo,aog,bar" fails
// with "unknown status value(s): foo, bar". Blank input gives an empty list, not a failure.
Result<std::vector<std::string>> parseHelicopterStatusFilter(std::string_view raw) {
  static const std::vector<std::string> known = {"aog", "mcf", "booked", "available"};
  std::vector<std::string> terms, unknown;
  const std::string_view text = kernel::text::TrimSpace(raw);
  // The bound is inclusive because after a trailing comma at equals the size, where substr still
  // yields an empty item. Without a further comma the item runs to the end and at becomes size +
  // 1, which ends the loop: for "aog" comma is 3 and at becomes 4.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    std::string item = kernel::text::ToLowerASCII(kernel::text::TrimSpace(text.substr(at, comma - at)));
    at = comma + 1;
    if (item.empty()) continue;
    if (std::find(known.begin(), known.end(), item) == known.end()) {
      unknown.push_back(std::move(item));
    } else if (std::find(terms.begin(), terms.end(), item) == terms.end()) {
      terms.push_back(std::move(item));
    }
  }
  if (!unknown.empty()) {
    std::string detail = "unknown status value(s): ";
    for (std::size_t i = 0; i < unknown.size(); ++i) detail += (i ? ", " : "") + unknown[i];
    return kernel::Fail(detail);
  }
  return terms;
}

namespace {

// These texts are sent as titles, and the table's 400 rows choose a code by title, so the two
// write titles also decide which code goes out.
constexpr std::string_view kValidation = "Validation error";
constexpr std::string_view kCreateFailed = "Create failed";
constexpr std::string_view kUpdateFailed = "Update failed";

std::string Trimmed(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

// Both overloads end here, so the errors they write get their codes from the helicopter family.
Result<void> Write(Exchange& ex, int status, std::vector<ErrorObject> objects) {
  return e::WriteFamilyErrors(ex.Res(), HelicopterErrorFamily(), status, std::move(objects));
}
Result<void> Write(Exchange& ex, int status, std::string_view title, std::string_view detail,
                   std::string_view pointer = {}) {
  ErrorObject o{.title = std::string(title), .detail = std::string(detail)};
  // Without a pointer the source member stays unset instead of naming an empty path.
  if (!pointer.empty()) o.source = kernel::jsonapi::ErrorSource{std::string(pointer)};
  return Write(ex, status, {std::move(o)});
}

// A failure's text behind a 400 with that title; a database failure's text
// becomes the catalogue message of the title's code.
Result<void> Failed(Exchange& ex, std::string_view title, const kernel::Error& err) {
  // The code is looked up first only to find its catalogue message, the fallback text for failures
  // whose own text must not reach the client. A code missing from the catalogue falls back to
  // "invalid request".
  const auto code = inferHelicopterErrorCode(400, title, "");
  const ae::Def* def = ae::FindByCode(code.code);
  return Write(ex, 400, title,
               ae::ClientErrorText(err, 400, def ? def->message : std::string_view("invalid request"),
                                   ex.ValuesPtr().get()));
}

// A refused detailed write as one object; any other failure 400 with the
// title of the write.
Result<void> writeHelicopterWriteServiceError(Exchange& ex, const kernel::Error& err, std::string_view title) {
  // The service refuses by rule with a HelicopterWriteError, which carries its own status, title,
  // detail and pointer. Those are sent as they are, except that a blank pointer is dropped.
  if (const auto* refused = err.As<HelicopterWriteError>()) {
    return Write(ex, refused->Status(), refused->Title(), refused->Detail(),
                 kernel::text::TrimSpace(refused->Pointer()).empty() ? std::string_view() : refused->Pointer());
  }
  return Failed(ex, title, err);
}

// A failed read of a route whose answers name no failure of their own: 500,
// the catalogue's text, the cause logged with the request id.
Result<void> ReadFailed(Exchange& ex, const kernel::Error& err) {
  // The original failure travels as the cause, while the client is shown the text of the internal
  // error.
  auto app = ae::New(ae::ErrInternal);
  app->cause = err;
  return ae::Write(ex.Res(), app, &ex.Values());
}

// The trimmed path id; none when the refusal was written.
std::optional<Id> PathID(Exchange& ex) {
  auto id = Id::Parse(kernel::text::TrimSpace(ex.Param("id")));
  if (id) return *id;
  (void)Write(ex, 422, kValidation, "id is invalid UUID", "/path/id");
  return std::nullopt;
}

// ---- request bodies ----

using Attributes = HelicopterBodyAttributes;
using Request = HelicopterBody;

// Stores a body member in target and marks any once a value was sent. A member that is absent or
// sent without a value leaves both untouched, and a read failure is passed on. Since any is only
// ever switched on, one flag can be shared by a whole run of calls.
template <class T>
Result<void> Take(std::optional<T>& target, bool& any, Result<body::Member<T>> member) {
  if (!member) return std::unexpected(member.error());
  if (member->Given()) {
    target = **member;
    any = true;
  }
  return {};
}

}  // namespace

// Reads the members in a fixed order and stops at the first failure, so a body with several wrong
// types reports just one of them. Required values and the resource type are not checked here;
// Validate does that afterwards.
Result<HelicopterBody> ReadHelicopterBody(std::string_view text) {
  auto doc = body::ParseBody(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return kernel::Fail(std::string("body: expected an object"));
  auto data = body::Object(doc->as_object(), "data", "data");
  if (!data) return std::unexpected(data.error());
  Request r;
  // The resource type and id must not count as attributes, so their flag goes to a throwaway
  // variable. Otherwise a body with only an id would pass the "at least one attribute" check of
  // Update.
  bool ignored = false;
  if (auto d = Take(r.type, ignored, body::Text(*data, "type", "data.type")); !d) return std::unexpected(d.error());
  if (auto d = Take(r.id, ignored, body::Text(*data, "id", "data.id")); !d) return std::unexpected(d.error());
  auto attributes = body::Object(*data, "attributes", "data.attributes");
  if (!attributes) return std::unexpected(attributes.error());
  const json::object& o = *attributes;
  Attributes& a = r.attributes;
  const auto path = [](std::string_view key) { return "data.attributes." + std::string(key); };
  // Pairs each key with the field it fills. The elements of a braced list must share one type,
  // which is why the texts and the booleans have separate loops. A new text attribute needs its
  // pair here as well as its field.
  for (auto [key, target] : {std::pair{"designation", &a.designation}, std::pair{"identifier", &a.identifier},
                             std::pair{"type", &a.type}, std::pair{"engine_1", &a.engine_1},
                             std::pair{"engine_2", &a.engine_2}, std::pair{"file_uuid", &a.file_uuid},
                             std::pair{"aog_reason", &a.aog_reason}, std::pair{"note", &a.note}}) {
    if (auto d = Take(*target, a.any, body::Text(o, key, path(key))); !d) return std::unexpected(d.error());
  }
  for (auto [key, target] : {std::pair{"nr1", &a.nr1}, std::pair{"nr2", &a.nr2}, std::pair{"lh", &a.lh},
                             std::pair{"rh", &a.rh}, std::pair{"mgb", &a.mgb}, std::pair{"igb", &a.igb},
                             std::pair{"tgb", &a.tgb}, std::pair{"dry", &a.dry}, std::pair{"aog", &a.aog},
                             std::pair{"is_active", &a.is_active}}) {
    if (auto d = Take(*target, a.any, body::Boolean(o, key, path(key))); !d) return std::unexpected(d.error());
  }
  if (auto d = Take(a.consumption, a.any, body::Number(o, "consumption_lt_min", path("consumption_lt_min"))); !d) {
    return std::unexpected(d.error());
  }
  if (auto d = Take(a.utc_offset, a.any, body::Integer(o, "utc_offset", path("utc_offset"))); !d) {
    return std::unexpected(d.error());
  }
  // The sort key has three states, so it does not go through Take. Absent leaves everything alone;
  // a number sets both the flag and the value; null sets the flag with no value, which an update
  // reads as clearing the key. In each sent case any becomes true, so {"sortkey": null} alone is a
  // valid update.
  auto sortkey = body::Integer(o, "sortkey", path("sortkey"));
  if (!sortkey) return std::unexpected(sortkey.error());
  if (!sortkey->IsAbsent()) {
    a.sortkey_set = a.any = true;
    if (sortkey->Given()) a.sortkey = **sortkey;
  }
  return r;
}

namespace {

// The declarative checks of a body: data.type, and on a create the three
// required texts (absent or empty).
std::vector<ErrorObject> Validate(const Request& r, std::string_view action) {
  // Failures are collected, not returned one by one, so the client sees them all in a single 422.
  std::vector<ErrorObject> out;
  if (auto type = parts::CheckType(r.type, "helicopter", action)) out.push_back(std::move(*type));
  if (action == "create") {
    for (auto [key, value] : {std::pair{"designation", &r.attributes.designation},
                              std::pair{"identifier", &r.attributes.identifier}, std::pair{"type", &r.attributes.type}}) {
      // The null check comes before the dereference. Only absent or empty texts fail here: "  "
      // passes and is refused later by Create, once it has been trimmed. Create relies on this
      // check when it dereferences the three texts.
      if (!*value || (*value)->empty()) out.push_back(parts::RuleFailure(key, "required"));
    }
  }
  return out;
}

// The PIN inputs of the AOG check.
struct PINInputs {
  // Not owned: the handler's shared pointer keeps the verifier alive, and null means that none was
  // handed in.
  const HelicopterPINVerifier* verifier = nullptr;
  std::string token;
  // Stays empty unless the verifier is also a HelicopterPINSessionVerifier.
  std::string access_token;
};

// Only collects the inputs; nothing is verified at this point, and the values travel on to the
// detailed writer. A missing header or cookie becomes an empty text.
PINInputs GatherPIN(const Exchange& ex, const HelicopterPINVerifier* verifier) {
  PINInputs in{.verifier = verifier, .token = Trimmed(ex.Req().Header("X-PIN-Verification-Token").value_or(""))};
  // The name of the access cookie is known only to the session kind of verifier. The cast gives
  // null for any other kind, and also for a null verifier, so neither case needs its own test.
  if (const auto* session = dynamic_cast<const HelicopterPINSessionVerifier*>(verifier)) {
    in.access_token = Trimmed(ex.CookieValue(session->AccessCookieName()).value_or(""));
  }
  return in;
}

}  // namespace

// ---- the handler ----

HelicopterHandler::HelicopterHandler(std::shared_ptr<helicopter::Service> svc) : svc_(std::move(svc)) {}
// The setters return the handler so that calls can be chained. Use them before requests are
// served: the route methods read these pointers without a lock.
HelicopterHandler& HelicopterHandler::WithFileManagerService(std::shared_ptr<files::AttachmentService> file_manager) {
  file_manager_ = std::move(file_manager);
  return *this;
}
HelicopterHandler& HelicopterHandler::WithFileStorage(std::shared_ptr<files::DownloadURLStorage> storage) {
  storage_ = std::move(storage);
  return *this;
}
// Optional: without it the list leaves out the inspection lookup.
HelicopterHandler& HelicopterHandler::WithReserveAcService(
    std::shared_ptr<HelicopterLastDailyInspectionProvider> reserve_ac) {
  reserve_ac_ = std::move(reserve_ac);
  return *this;
}
// Optional: without it no fleet status is looked up, and resources are built with a null one.
HelicopterHandler& HelicopterHandler::WithFleetStatusService(std::shared_ptr<fleetstatus::LatestProvider> fleet_status) {
  fleet_status_ = std::move(fleet_status);
  return *this;
}
HelicopterHandler& HelicopterHandler::WithPINVerifier(std::shared_ptr<HelicopterPINVerifier> verifier) {
  pin_verifier_ = std::move(verifier);
  return *this;
}

// Builds the JSON of a single helicopter in three steps: the resource with its photo and last
// inspection, then the latest fleet status applied to it, then the text. Inside a write, pass the
// transaction's context so that the reads see the row just written. SendList does the same work
// for a page with batched reads.
Result<std::string> HelicopterHandler::Resource(const kernel::Context& ctx, const Helicopter& row,
                                                bool is_in_use) const {
  auto r = helicopterResourceWithStorage(ctx, storage_.get(), reserve_ac_.get(), row, is_in_use);
  if (!r) return std::unexpected(r.error());
  std::optional<FleetStatus> latest;
  if (fleet_status_) {
    auto sheets = fleet_status_->LatestByHelicopterIDs(ctx, {row.id});
    if (!sheets) return std::unexpected(sheets.error());
    // A helicopter without a fleet status has no entry; latest then stays empty and a null pointer
    // is passed on below.
    if (auto it = sheets->find(FleetStatusKey(row.id)); it != sheets->end()) latest = std::move(it->second);
  }
  applyHelicopterFleetStatus(*r, row, is_in_use, latest ? &*latest : nullptr);
  return HelicopterResourceJSON(*r);
}

namespace {

// The photo's attachment id for file_uuid (none for a blank one); none and
// answered when refused.
struct Photo {
  // Empty both for a blank file_uuid and after a refusal; answered tells the two apart.
  Id attachment_id;
  bool answered = false;
};

Photo ResolvePhoto(Exchange& ex, const kernel::Context& ctx, files::AttachmentService* file_manager,
                   std::string_view title, const std::string& file_uuid, const Id& helicopter_id, const Id& actor) {
  // The attachment refers to the helicopter by the text of its id. On a create that id must
  // already be drawn although the row is not stored yet.
  auto resolved = files::attachmentresolver::Resolve(
      ctx, {.file_manager = file_manager,
                 .raw_file_id = file_uuid,
                 .file_field = "file_uuid",
                 .ref_type = "helicopter_photo",
                 .ref_id = helicopter_id.ToString(),
                 .category = "photo",
                 .is_primary = true,
                 .actor_id = actor});
  // The error response is written at once, with the transaction still open. The caller has to stop
  // on answered and must not write a second answer.
  if (!resolved) {
    auto answer = files::ResolveFailureAnswer(resolved.error(), title, ex.ValuesPtr().get());
    (void)Write(ex, answer.status, {std::move(answer.object)});
    return {.answered = true};
  }
  return {.attachment_id = resolved->value_or(Id())};
}

}  // namespace

// Refuses in order: a service that cannot do detailed writes (500), unreadable JSON (400), then
// failed checks (422). All of this happens before the transaction opens, so a bad request takes no
// database work.
Result<void> HelicopterHandler::Create(Exchange& ex) const {
  // The detailed writer is a second interface of the same service object. The cast gives null when
  // the service does not implement it, or when there is no service.
  auto* writer = dynamic_cast<HelicopterDetailedWriter*>(svc_.get());
  if (!writer) return Write(ex, 500, kCreateFailed, "helicopter service is not configured");
  auto req = ReadHelicopterBody(ex.Req().body);
  if (!req) return Write(ex, 400, "Invalid JSON", req.error().Message());
  if (auto failures = Validate(*req, "create"); !failures.empty()) return Write(ex, 422, std::move(failures));
  const Attributes& a = req->attributes;
  // Dereferencing needs no test here because Validate has already refused a create in which one of
  // the three is absent.
  const std::string designation = Trimmed(*a.designation), type = Trimmed(*a.type);
  const std::string identifier = normalizeHelicopterIdentifier(*a.identifier);
  // Catches texts that are blank but not empty: a designation of "   " passed Validate and is
  // empty after trimming.
  if (designation.empty() || identifier.empty() || type.empty()) {
    return Write(ex, 422, kValidation, "designation, identifier, and type are required", "/data/attributes");
  }
  // Drawn here and not by the store, because the photo's attachment must name the helicopter
  // before its row is written. The same id is then handed to the writer.
  const Id id = kernel::uuidv7::MustNew();
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  const PINInputs pin = GatherPIN(ex, pin_verifier_.get());
  // The photo's attachment, the row and the reads of the answer commit
  // together: a failure of any leaves nothing behind.
  e::parts::AnsweredInside refused;
  // The answer is built inside the transaction, where it can read the new row, but sent after it.
  // A 201 sent earlier could not be taken back if the commit failed.
  std::string shown;
  auto done = svc_->InTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    Id photo;
    if (a.file_uuid) {
      auto resolved = ResolvePhoto(ex, tx, file_manager_.get(), kCreateFailed, *a.file_uuid, id, actor);
      // The response is already out, so only the fact is recorded; the check after the transaction
      // then returns instead of writing again.
      if (resolved.answered) return refused.Refuse({});
      photo = resolved.attachment_id;
    }
    // Absent attributes get their defaults here: 0 for numbers, false for flags, an empty text,
    // and true for is_active. A sort key sent as null is the same as one not sent, since only its
    // value is passed.
    auto written = writer->CreateDetailed(tx, {.ID = id,
                                               .Designation = designation,
                                               .Identifier = identifier,
                                               .Type = type,
                                               .SortKey = a.sortkey,
                                               .Engine1 = Trimmed(a.engine_1.value_or("")),
                                               .Engine2 = Trimmed(a.engine_2.value_or("")),
                                               .Consumption = a.consumption.value_or(0),
                                               .NR1 = a.nr1.value_or(false),
                                               .NR2 = a.nr2.value_or(false),
                                               .LH = a.lh.value_or(false),
                                               .RH = a.rh.value_or(false),
                                               .MGB = a.mgb.value_or(false),
                                               .IGB = a.igb.value_or(false),
                                               .TGB = a.tgb.value_or(false),
                                               .UTCOffset = a.utc_offset.value_or(0),
                                               .FotoAttachmentID = photo,
                                               .Dry = a.dry.value_or(false),
                                               .AirOnGround = a.aog.value_or(false),
                                               .AOGReason = Trimmed(a.aog_reason.value_or("")),
                                               .Note = Trimmed(a.note.value_or("")),
                                               .IsActive = a.is_active.value_or(true),
                                               .ActorUserID = actor,
                                               .PINVerifier = pin.verifier,
                                               .PINToken = pin.token,
                                               .AccessToken = pin.access_token});
    if (!written) return std::unexpected(written.error());
    // Uses the row and booking state the writer returned, and reads through tx because the row is
    // not committed yet.
    auto resource = Resource(tx, written->Row, written->IsInUse);
    if (!resource) return std::unexpected(resource.error());
    shown = std::move(*resource);
    return {};
  });
  // Has to come before the test of done: a refusal has been answered already, and writing the
  // error too would send two answers.
  if (refused) return refused.Answer();
  if (!done) return writeHelicopterWriteServiceError(ex, done.error(), kCreateFailed);
  parts::SendDocument(ex.Res(), 201, shown);
  return {};
}

// A partial update: attributes travel as optionals, so the writer can tell "not sent" from an
// empty or zero value. Unlike Create, this method does not trim the texts or fill in defaults.
Result<void> HelicopterHandler::Update(Exchange& ex) const {
  auto* writer = dynamic_cast<HelicopterDetailedWriter*>(svc_.get());
  if (!writer) return Write(ex, 500, kUpdateFailed, "helicopter service is not configured");
  auto id = PathID(ex);
  // PathID has written the 422 already, so there is nothing left to report.
  if (!id) return {};
  auto req = ReadHelicopterBody(ex.Req().body);
  if (!req) return Write(ex, 400, "Invalid JSON", req.error().Message());
  if (auto failures = Validate(*req, "update"); !failures.empty()) return Write(ex, 422, std::move(failures));
  if (Trimmed(req->id.value_or("")).empty()) return Write(ex, 422, kValidation, "id is required", "/data/id");
  // Compared as text, not as parsed ids: the path id is trimmed but the body id is not. A body id
  // with a space around it, or in another letter case, is refused.
  if (*req->id != kernel::text::TrimSpace(ex.Param("id"))) {
    return Write(ex, 422, kValidation, "id does not match path id", "/data/id");
  }
  const Attributes& a = req->attributes;
  // A text, number or flag sent as null does not count as provided, while a sort key sent as null
  // does.
  if (!a.any) return Write(ex, 422, kValidation, "at least one attribute must be provided", "/data/attributes");
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  const PINInputs pin = GatherPIN(ex, pin_verifier_.get());
  // The row is locked first; the photo, the row, the release of the photo it
  // had and the reads of the answer then commit together.
  e::parts::AnsweredInside refused;
  std::string shown;
  auto done = svc_->WithRowLocked(ex.Ctx(), *id, [&](const kernel::Context& tx) -> Result<void> {
    Id photo;
    // A blank file_uuid skips the lookup and leaves photo empty, yet FotoAttachmentSet below is
    // still true. The writer can thus tell a photo being cleared from one that was not mentioned.
    if (a.file_uuid && !kernel::text::TrimSpace(*a.file_uuid).empty()) {
      bool taken = false;
      // An attachment is taken as it is only when it already is this
      // helicopter's photo; any other value names a file.
      if (auto attachment_id = Id::Parse(kernel::text::TrimSpace(*a.file_uuid)); attachment_id && file_manager_) {
        // A failed read ends the update, but an id that matches no attachment is no error: taken
        // stays false and the value is tried as a file id.
        auto found = file_manager_->GetAttachmentByID(tx, *attachment_id);
        if (!found) return std::unexpected(found.error());
        // Both the kind and the owner must match. The id of another helicopter's photo attachment
        // therefore goes to the resolver as a file id and is not shared between two helicopters.
        if (*found && (*found)->ref_type == "helicopter_photo" && (*found)->ref_id == id->ToString()) {
          photo = (*found)->id;
          taken = true;
        }
      }
      if (!taken) {
        auto resolved = ResolvePhoto(ex, tx, file_manager_.get(), kUpdateFailed, *a.file_uuid, *id, actor);
        if (resolved.answered) return refused.Refuse({});
        photo = resolved.attachment_id;
      }
    }
    // The sort key carries its own Set flag, because an empty value alone could mean either
    // "clear" or "not sent". The photo has FotoAttachmentSet for the same reason.
    HelicopterUpdateInput in{.ID = *id,
                             .Designation = a.designation,
                             .Identifier = a.identifier,
                             .Type = a.type,
                             .Engine1 = a.engine_1,
                             .Engine2 = a.engine_2,
                             .AOGReason = a.aog_reason,
                             .Note = a.note,
                             .SortKey = {.Set = a.sortkey_set, .Value = a.sortkey},
                             .Consumption = a.consumption,
                             .NR1 = a.nr1,
                             .NR2 = a.nr2,
                             .LH = a.lh,
                             .RH = a.rh,
                             .MGB = a.mgb,
                             .IGB = a.igb,
                             .TGB = a.tgb,
                             .Dry = a.dry,
                             .AirOnGround = a.aog,
                             .IsActive = a.is_active,
                             .UTCOffset = a.utc_offset,
                             .FotoAttachmentID = photo,
                             .FotoAttachmentSet = a.file_uuid.has_value(),
                             .ActorUserID = actor,
                             .PINVerifier = pin.verifier,
                             .PINToken = pin.token,
                             .AccessToken = pin.access_token};
    // The photo becomes active with the update, under its file's lock: one
    // gone meanwhile is refused as a file id naming no file is.
    in.ClaimPhoto = [&](const kernel::Context& inner, const Id& before, const Id& now) -> kernel::Result<void> {
      auto claimed = files::activateAttachmentReference(inner, file_manager_.get(), before, now, actor);
      // Success and every failure other than a missing file pass through unchanged.
      if (claimed || !claimed.error().Is(files::ErrFileNotFound())) return claimed;
      // The missing file is turned into a HelicopterWriteError so that
      // writeHelicopterWriteServiceError, after the rollback, sends the resolver's status, title
      // and detail instead of a general 400.
      auto answer = files::ResolveFailureAnswer(claimed.error(), kUpdateFailed, ex.ValuesPtr().get());
      return kernel::Fail(kernel::Error(
          std::make_shared<HelicopterWriteError>(answer.status, answer.object.title, answer.object.detail)));
    };
    auto written = writer->UpdateDetailed(tx, in);
    if (!written) return std::unexpected(written.error());
    // Follows the write because only its result knows which photo the row had before and which it
    // has now. A failure here fails the whole callback, so the row does not change without its old
    // photo being dealt with.
    if (auto released = files::releaseAttachmentReference(tx, file_manager_.get(), written->PreviousFotoAttachmentID,
                                                          written->Row.foto_attachment_id, actor);
        !released) {
      return released;
    }
    auto resource = Resource(tx, written->Row, written->IsInUse);
    if (!resource) return std::unexpected(resource.error());
    shown = std::move(*resource);
    return {};
  });
  if (refused) return refused.Answer();
  if (!done) return writeHelicopterWriteServiceError(ex, done.error(), kUpdateFailed);
  parts::SendDocument(ex.Res(), 200, shown);
  return {};
}

// Failed reads answer 500 here, whereas the lists answer 400 with "List failed". The reads share
// no transaction, so the booking may be slightly newer than the row.
Result<void> HelicopterHandler::Get(Exchange& ex) const {
  auto id = PathID(ex);
  if (!id) return {};
  auto found = svc_->GetByID(ex.Ctx(), *id);
  if (!found) return ReadFailed(ex, found.error());
  // The store reports an unknown id as an empty result and not as an error, so it needs this
  // separate test.
  if (!*found) return Write(ex, 404, "Not found", "helicopter not found");
  auto in_use = svc_->IsInUse(ex.Ctx(), *id);
  if (!in_use) return ReadFailed(ex, in_use.error());
  auto resource = Resource(ex.Ctx(), **found, *in_use);
  if (!resource) return ReadFailed(ex, resource.error());
  parts::SendDocument(ex.Res(), 200, *resource);
  return {};
}

// The common end of both list routes. It collects the ids of the page once and asks for bookings,
// fleet statuses and inspections in one call each, so the number of these lookups does not grow
// with the page. The caller's meta receives the total before paging. The document is sent only
// when every row has been built, so a late failure can still answer with an error.
Result<void> HelicopterHandler::SendList(Exchange& ex, const helicopter::ListQuery& query,
                                         const std::function<std::string(std::int64_t)>& meta) const {
  auto page = svc_->List(ex.Ctx(), query);
  if (!page) return Failed(ex, "List failed", page.error());
  std::vector<Id> ids;
  ids.reserve(page->rows.size());
  for (const auto& h : page->rows) ids.push_back(h.id);
  auto booked = svc_->InUseByAircraftIDs(ex.Ctx(), ids);
  if (!booked) return Failed(ex, "List failed", booked.error());
  LatestFleetStatuses latest;
  if (fleet_status_) {
    auto sheets = fleet_status_->LatestByHelicopterIDs(ex.Ctx(), ids);
    if (!sheets) return Failed(ex, "List failed", sheets.error());
    latest = std::move(*sheets);
  }
  // The last daily inspections of the page at once.
  std::unordered_map<Id, LastDailyInspectionSummary> inspected;
  // An empty page has no inspections to look up.
  if (reserve_ac_ && !ids.empty()) {
    auto read = reserve_ac_->GetLastDailyInspectionSummariesByHelicopterIDs(ex.Ctx(), ids);
    if (!read) return Failed(ex, "List failed", read.error());
    inspected = std::move(*read);
  }
  std::string data = "[";
  for (const auto& h : page->rows) {
    // Only the opening bracket is present while the size is 1, so the first row gets no comma. No
    // rows give "[]".
    if (data.size() > 1) data += ",";
    const bool in_use = booked->contains(h.id);
    // The null provider keeps this call from looking up the inspection row by row; the batch read
    // above supplies it just below.
    auto r = helicopterResourceWithStorage(ex.Ctx(), storage_.get(), nullptr, h, in_use);
    if (!r) return Failed(ex, "List failed", r.error());
    if (auto it = inspected.find(h.id); it != inspected.end()) {
      r->last_daily_inspection = helicopterLastDailyInspectionOf(it->second);
    }
    const auto it = latest.find(FleetStatusKey(h.id));
    // The pointer leads into latest, which outlives the loop. A helicopter without an entry gets
    // null, as in Resource.
    applyHelicopterFleetStatus(*r, h, in_use, it == latest.end() ? nullptr : &it->second);
    data += HelicopterResourceJSON(*r);
  }
  data += "]";
  parts::SendDocument(ex.Res(), 200, data, meta(page->total));
  return {};
}

namespace {

// The status terms of filter[status] (the query key given), or none when
// the refusal was written.
std::optional<std::vector<std::string>> StatusTerms(Exchange& ex, std::string_view key) {
  // An absent or blank filter gives an empty list, which puts no restriction on the status. None
  // is returned only when the 400 has been written, and callers must then stop.
  auto terms = parseHelicopterStatusFilter(ex.Query(key).value_or(""));
  if (terms) return *terms;
  (void)Write(ex, 400, "Invalid status filter", terms.error().Message());
  return std::nullopt;
}

// The fallback serves both a missing key and, through ParseIntDefault, a text that is no number.
std::int64_t Number(const Exchange& ex, std::string_view key, std::int64_t absent) {
  auto text = ex.Query(key);
  return text ? kernel::handlers::ParseIntDefault(*text, absent) : absent;
}

}  // namespace

// Page numbers below 1 become 1 and sizes above 100 become 100, but a size of 0 or less is kept on
// purpose: the store reads every row for such a limit. page[size]=500 gives 100 rows at most, and
// page[size]=0 gives all of them from offset 0.
Result<void> HelicopterHandler::List(Exchange& ex) const {
  std::string search = ex.Query("filter[search]").value_or("");
  // filter[name] is only a substitute: it is read when filter[search] is absent or empty.
  if (search.empty()) search = ex.Query("filter[name]").value_or("");
  std::int64_t page = Number(ex, "page[number]", 1);
  if (page <= 0) page = 1;
  std::int64_t size = Number(ex, "page[size]", 20);
  if (size > 100) size = 100;
  auto statuses = StatusTerms(ex, "filter[status]");
  if (!statuses) return {};
  return SendList(ex,
                  {.search = search,
                   .statuses = std::move(*statuses),
                   .sort = ex.Query("sort").value_or(""),
                   .limit = size,
                   .offset = size > 0 ? kernel::handlers::PageOffset(page, size) : 0},
                  [&](std::int64_t total) {
                    // Reports the page and size after the corrections above, not as sent. The
                    // captured references hold because SendList calls this before it returns.
                    parts::ListQuery q{.page = page, .size = size};
                    return parts::ListMeta(e::PageMeta, q, total);
                  });
}

// Unlike List, this route never reads every row, since the size always ends between 1 and 100. It
// takes no sort either, so the default order applies.
Result<void> HelicopterHandler::ListDatatable(Exchange& ex) const {
  std::int64_t page = Number(ex, "page", 1);
  if (page <= 0) page = 1;
  // limit wins over size, and 20 is the last resort: limit=0 with size=50 gives 50, limit=-1 with
  // size=0 gives 20, and limit=500 gives 100.
  std::int64_t size = Number(ex, "limit", 0);
  if (size <= 0) size = Number(ex, "size", 20);
  if (size <= 0) size = 20;
  if (size > 100) size = 100;
  // Without a draw value the corrected page number is sent back in its place.
  const std::int64_t draw = Number(ex, "draw", page);
  auto statuses = StatusTerms(ex, "status");
  if (!statuses) return {};
  return SendList(ex,
                  {.search = ex.Query("search").value_or(""),
                   .statuses = std::move(*statuses),
                   .limit = size,
                   .offset = kernel::handlers::PageOffset(page, size)},
                  [&](std::int64_t total) {
                    parts::ListQuery q{.page = page, .size = size, .draw = draw};
                    return parts::ListMeta(e::DrawMeta, q, total);
                  });
}

Result<void> HelicopterHandler::NextReportNumber(Exchange& ex) const {
  auto id = PathID(ex);
  if (!id) return {};
  // The draw and the read of the identifier it shows commit together.
  std::optional<ReportNumber> drawn;
  std::string identifier;
  // If reading the helicopter back fails, the draw is undone with it, so no number is used up
  // without having been shown.
  auto done = svc_->InTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    auto number = svc_->NextReportNumber(tx, *id);
    if (!number) return std::unexpected(number.error());
    auto back = svc_->GetByID(tx, *id);
    if (!back) return std::unexpected(back.error());
    // Raised as the store's own not-found error, so a helicopter missing at either step ends in
    // the same 404 below.
    if (!*back) return kernel::Fail(core::db::ErrNotFound());
    // Set only on the path that succeeds, which is why drawn can be dereferenced once done has
    // been checked.
    drawn = std::move(*number);
    identifier = (*back)->identifier;
    return {};
  });
  if (!done) {
    if (done.error().Is(core::db::ErrNotFound())) return Write(ex, 404, "Not found", "helicopter not found");
    return Failed(ex, "Generate failed", done.error());
  }
  std::string data = "{";
  {
    e::AttributeWriter w(data);
    w.Text("type", "helicopter_report_number");
    // Shows the id as it stood in the path, trimmed, not a reformatted parsed id.
    w.Text("id", kernel::text::TrimSpace(ex.Param("id")));
    w.Object("attributes", [&](e::AttributeWriter& a) {
      a.Text("identifier", identifier);
      a.Number("sequence", drawn->sequence);
      a.Text("report_number", drawn->number);
    });
  }
  data += "}";
  parts::SendDocument(ex.Res(), 200, data);
  return {};
}

Result<void> HelicopterHandler::Delete(Exchange& ex) const {
  auto id = PathID(ex);
  if (!id) return {};
  // The row and the release of its photo commit together.
  e::parts::AnsweredInside refused;
  auto done = svc_->WithRowLocked(ex.Ctx(), *id, [&](const kernel::Context& tx) -> Result<void> {
    // The row is read before the delete because its photo id is needed afterwards, when the row is
    // gone. This read also gives the 404, as the store's Delete treats an unknown id as no error.
    auto found = svc_->GetByID(tx, *id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return refused.Refuse(Write(ex, 404, "Not found", "helicopter not found"));
    // The store refuses while other rows name the helicopter; the callback then ends before the
    // photo is touched.
    if (auto deleted = svc_->Delete(tx, *id); !deleted) return deleted;
    const Id photo = (*found)->foto_attachment_id;
    if (photo.Empty()) return {};
    // The empty id as the new value means that nothing replaces the photo.
    return files::syncAttachmentLifecycleSwap(tx, file_manager_.get(), photo, Id(),
                                              kernel::handlers::ActorUserID(ex.Values()));
  });
  if (refused) return refused.Answer();
  if (!done) {
    // Translated codes a client may see as they are. Any other failure, or one with no
    // translation, becomes the general "Delete failed" with the original kept as its cause.
    static const std::set<std::string, std::less<>> kept = {"HELICOPTER_DUPLICATE", "HELICOPTER_NOT_FOUND",
                                                            "HELICOPTER_INVALID_PAYLOAD",
                                                            "HELICOPTER_RELATION_DELETE_ERROR"};
    auto translated = ae::Translate("03", done.error());
    if (!translated || !kept.contains(translated->code)) {
      translated = ae::New(ae::ErrHelicopterDeleteFailed);
      translated->title = "Delete failed";
      translated->cause = done.error();
    }
    return ae::Write(ex.Res(), translated, &ex.Values());
  }
  parts::SendDeleted(ex.Res(), "helicopter");
  return {};
}

// Each entry joins a method and path to its permission, handler method, success status and the
// names used to describe the route. The table receives this as a plain pointer, so the handler
// must live as long as the mounted routes.
void HelicopterHandler::Mount(kernel::http::Router& v1, const e::Guards& guards) const {
  core::entity::MountHandlerRoutes<HelicopterHandler>(this, v1, "/helicopters", "helicopter", guards, {
      {"POST", "/create", "helicopter.create", &HelicopterHandler::Create, "Create", 201, "HelicopterCreateRequest",
       "HelicopterResponse", "", {}},
      {"POST", "/:id/reports/next-number", "helicopter.report.generate", &HelicopterHandler::NextReportNumber,
       "Next report number", 200, "", "HelicopterNextReportNumberResponse", "id", {}},
      {"GET", "/get-all", "helicopter.read", &HelicopterHandler::List, "List", 200, "", "HelicopterListResponse", "",
       {"filter[search]", "filter[name]", "filter[status]", "page[number]", "page[size]", "sort"}},
      {"GET", "/get-all/dt", "helicopter.read", &HelicopterHandler::ListDatatable, "Datatable", 200, "",
       "HelicopterDataTableResponse", "", {"page", "limit", "size", "draw", "search", "status"}},
      {"GET", "/get/:id", "helicopter.read", &HelicopterHandler::Get, "Get", 200, "", "HelicopterResponse", "id", {}},
      {"PATCH", "/update/:id", "helicopter.update", &HelicopterHandler::Update, "Update", 200,
       "HelicopterUpdateRequest", "HelicopterResponse", "id", {}},
      {"DELETE", "/delete/:id", "helicopter.delete", &HelicopterHandler::Delete, "Delete", 200, "",
       "HelicopterDeleteResponse", "id", {}},
  });
}

// The returned function shares ownership of the handler and so keeps it alive for as long as the
// function itself exists.
core::routes::RouteFile HelicopterRouteFile(std::shared_ptr<HelicopterHandler> handler, e::Guards guards) {
  return [handler = std::move(handler), guards = std::move(guards)](kernel::http::Router& v1) {
    handler->Mount(v1, guards);
  };
}

// The distinct permissions of the table in Mount, with helicopter.read listed once for its three
// routes. A route with a new permission needs its key added here too.
std::vector<std::string> HelicopterPermissionKeys() {
  return {"helicopter.create", "helicopter.report.generate", "helicopter.read", "helicopter.update",
          "helicopter.delete"};
}

}  // namespace fleet
