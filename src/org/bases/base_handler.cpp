/*
 * Answers the HTTP requests for bases: it checks the path, query and body, calls the base service,
 * and writes the outcome as a JSON:API document. Create and update share one body reader and one
 * attribute table, the two lists share a filter reader and a sender, and one builder makes the
 * resource for single answers and list rows. A refusal is written to the response as soon as it is
 * found; helpers then return an empty optional or an answered flag, and the caller must return
 * without writing again. Writes look up author names before they change anything, since the answer
 * needs them.
 */
#include "org/bases/base_handler.hpp"

#include <algorithm>
#include <array>

#include "core/entity/frame.hpp"
#include "core/entity/parts.hpp"
#include "files/attachments/attachment_resolver.hpp"
#include "files/storage/download_urls.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/uuid.hpp"
#include "org/bases/base_parsing.hpp"

namespace org {

namespace e = core::entity;
namespace parts = core::entity::parts;
using kernel::Id;
using kernel::Result;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;

namespace {

// The attributes of both bodies, in the order of kSpecs.
enum Attr : std::size_t {
  // The values index both kSpecs and the decoded inputs, so a new attribute needs its enumerator
  // and its table row at the same position, ahead of kAttributes, which serves as the count.
  kBase,
  kAbbreviation,
  kAddress,
  kLandline,
  kMobile,
  kEmail,
  kLegTime,
  kUTC,
  kNotes,
  kCategory,
  kSortKey,
  kSMSAlert,
  kChecklist,
  kDry,
  kControlCenter,
  kDUL,
  kIsActive,
  kShiftStart,
  kShiftEnd,
  kShiftTime,
  kFileUUID,
  kResponsible,
  kChief,
  kCreatedBy,
  kUpdatedBy,
  kAttributes,
};

constexpr e::Kind T = e::Kind::Text, N = e::Kind::Number, F = e::Kind::Flag, L = e::Kind::TextList;
// Position alone ties a row to its enumerator. Two swapped rows still compile: with "utc" and
// "notes" exchanged, b[kUTC] would read the notes of the request.
const std::array<parts::AttributeSpec, kAttributes> kSpecs = {{
    {.json = "base", .kind = T},
    {.json = "base_abbreviation", .kind = T},
    {.json = "address", .kind = T},
    {.json = "landline_number", .kind = T},
    {.json = "mobile_number", .kind = T},
    {.json = "email", .kind = T},
    {.json = "leg_time", .kind = T},
    {.json = "utc", .kind = T},
    {.json = "notes", .kind = T},
    {.json = "base_category", .kind = T},
    {.json = "sortkey", .kind = N},
    {.json = "sms_alert", .kind = F},
    {.json = "checklist", .kind = F},
    {.json = "dry", .kind = F},
    {.json = "control_center", .kind = F},
    {.json = "dul", .kind = F},
    {.json = "is_active", .kind = F},
    {.json = "default_shift_start", .kind = T},
    {.json = "default_shift_end", .kind = T},
    {.json = "default_shift_time", .kind = T},
    {.json = "file_uuid", .kind = T},
    {.json = "responsible_flight_rescuer_contact_ids", .kind = L},
    {.json = "chief_physician_in_charge_contact_ids", .kind = L},
    {.json = "created_by", .kind = T},
    {.json = "updated_by", .kind = T},
}};

// JSON pointers put into a refusal of these lists, shared by create and update so that both name
// the same place.
constexpr std::string_view kResponsiblePointer = "/data/attributes/responsible_flight_rescuer_contact_ids";
constexpr std::string_view kChiefPointer = "/data/attributes/chief_physician_in_charge_contact_ids";
// Written as the reference type when a photo is resolved and compared with a lower-cased stored
// type later, so it has to stay in lower case.
constexpr std::string_view kPhotoRefType = "base_photo";

// A decoded body with its attributes by name.
struct BaseBody {
  // Holds one input for each row of kSpecs, in the same order.
  parts::Body body;
  // A plain index without a lookup by name; it relies on the body having been decoded with kSpecs.
  const e::Decoded& operator[](Attr a) const { return body.inputs[a]; }
  // A text given as a value; null counts as absent.
  std::optional<std::string> Text(Attr a) const {
    // An empty string that was sent is still a value, so it comes back as an engaged optional
    // holding "". Update depends on telling that from an attribute left out.
    return (*this)[a].Given() ? std::optional<std::string>((*this)[a].text) : std::nullopt;
  }
  // An explicit false stays distinct from no value. Create needs this for is_active, where nothing
  // sent means true but false must remain false.
  std::optional<bool> Flag(Attr a) const { return (*this)[a].Given() ? std::optional((*this)[a].flag) : std::nullopt; }
};

// Writes a single error object and hands back the result of that write, so a handler can return it
// directly. Without a pointer the object carries no source at all, not an empty one.
Result<void> Refuse(Exchange& ex, int status, std::string title, std::string detail, std::string pointer = {}) {
  ErrorObject o{.title = std::move(title), .detail = std::move(detail)};
  if (!pointer.empty()) o.source = kernel::jsonapi::ErrorSource{std::move(pointer)};
  return writeBaseErrors(ex, status, {std::move(o)});
}

// For objects that a parser has already built with title, detail and pointer; only the status is
// added here.
Result<void> Invalid(Exchange& ex, ErrorObject o) { return writeBaseErrors(ex, 422, {std::move(o)}); }

// The failure's own text, a database failure's replaced by the catalogue
// message and logged with the request id.
Result<void> Failed(Exchange& ex, std::string title, const kernel::Error& err, const kernel::apperrors::Def& def) {
  return Refuse(ex, 400, std::move(title), kernel::apperrors::ClientErrorText(err, 400, def.message, &ex.Values()));
}

using Write = e::Write;

// The body of a write: decoded (400 "Invalid JSON"), its validator rules
// (data.type one of the write's types; on a create base required; all
// failures together) and its category; none when a refusal was written.
struct WriteBody {
  // Still holds the raw base_category; handlers use the resolved category beside it instead.
  BaseBody body;
  std::string category;
};
// Works in three stages, each of which ends the request on failure: decoding, the validator rules,
// then the category. An empty optional means the answer is already written, so callers return at
// once.
std::optional<WriteBody> ReadBody(Exchange& ex, Write write) {
  auto decoded = parts::DecodeBody(ex.Req().body, kSpecs);
  if (!decoded) {
    (void)Refuse(ex, 400, "Invalid JSON", decoded.error().Message());
    return std::nullopt;
  }
  // b below refers into w, so w must stay in place while the checks run; moving the category in at
  // the end does not disturb it.
  WriteBody w{.body = {std::move(*decoded)}};
  const BaseBody& b = w.body;
  // The write's own type name is accepted along with the two resource types. A body typed
  // "base_create" sent to an update matches none of the three and fails the oneof rule.
  const std::string_view own = write == Write::Create ? "base_create" : "base_update";
  std::vector<ErrorObject> errors;
  const auto& type = b.body.type;
  if (!type || type->empty()) {
    errors.push_back(parts::RuleFailure("type", "required"));
  } else if (*type != own && *type != "base" && *type != "hems_base") {
    errors.push_back(parts::RuleFailure("type", "oneof"));
  }
  // Only a missing, null or zero-length base is caught here. A base of blanks such as "  " passes
  // and is refused by CreateBase after trimming.
  if (write == Write::Create && (!b[kBase].Given() || b[kBase].text.empty())) {
    errors.push_back(parts::RuleFailure("base", "required"));
  }
  // Answering only now lets one response carry both failures: a create with neither type nor base
  // gets two error objects.
  if (!errors.empty()) {
    (void)writeBaseErrors(ex, 422, std::move(errors));
    return std::nullopt;
  }
  // Runs only once the rules have passed, so a category failure is answered alone and not mixed
  // with theirs.
  auto category = resolveBaseCategoryType(ex, b.Text(kCategory), "/data/attributes/base_category");
  if (!category) {
    (void)Invalid(ex, category.error());
    return std::nullopt;
  }
  w.category = std::move(*category);
  return w;
}

// A failed detailed write: a BaseWriteError exactly, anything else 400
// title with the failure's text.
Result<void> WriteFailed(Exchange& ex, std::string title, const kernel::Error& err, const kernel::apperrors::Def& def) {
  // The service chose status, title, detail and pointer for this refusal, so the caller's title
  // and catalogue entry are ignored. Other errors take the general path below.
  if (const auto* refused = err.As<BaseWriteError>()) {
    return Refuse(ex, refused->status, refused->title, refused->detail, refused->pointer);
  }
  return Failed(ex, std::move(title), err, def);
}

// The contact list a of the body, parsed when given.
std::optional<ErrorObject> ParseList(const BaseBody& b, Attr a, std::string_view pointer, std::vector<Id>& out) {
  // An empty return means success, whether or not the list was sent, and out is left untouched
  // when it was not. A caller that must tell the two apart has to ask Given() itself, as
  // UpdateBase does.
  if (!b[a].Given()) return std::nullopt;
  auto ids = parseUUIDList(b[a].list, pointer);
  if (!ids) return ids.error();
  out = std::move(*ids);
  return std::nullopt;
}

// Any key other than "hems" takes the plain type.
std::string DeleteType(std::string_view key) { return key == "hems" ? "hems_base_delete" : "base_delete"; }

}  // namespace

// What the photo helpers return. With answered set, the response is already written and the id
// means nothing; with it unset, an empty id is a valid outcome that stands for no attachment.
struct BaseHandler::Photo {
  Id attachment_id;
  bool answered = false;
};

// Runs the base error table over a temporary object that has a title and detail but no pointer, so
// a rule that looks at the pointer finds none here.
e::ErrorCode inferBaseErrorCode(int status, std::string_view title, std::string_view detail) {
  ErrorObject o{.title = std::string(title), .detail = std::string(detail)};
  return e::ChooseErrorCode(BaseErrorTable(), status, o);
}

// The refusals of this code come through here, which gives them the error rules of the base
// entity.
Result<void> writeBaseErrors(Exchange& ex, int status, std::vector<ErrorObject> objects) {
  return e::WriteFamilyErrors(ex.Res(), BaseEntity().errors, status, std::move(objects));
}

// The service may be null: the handlers test svc_ before using it and answer with an error
// instead. The file manager and storage are passed on as raw pointers while this object keeps them
// alive.
BaseHandler::BaseHandler(std::shared_ptr<BaseService> svc, std::shared_ptr<files::AttachmentService> file_manager,
                         std::shared_ptr<files::DownloadURLStorage> storage)
    : svc_(std::move(svc)), file_manager_(std::move(file_manager)), storage_(std::move(storage)) {}

// ---- photo ----

BaseHandler::Photo BaseHandler::resolveBaseFotoAttachmentID(Exchange& ex, std::string_view title, const Id& base_id,
                                                            const std::string& raw) const {
  // Ties the file to the base by type and id. The id is needed even on a create, which is why
  // CreateBase makes it before the base exists.
  files::attachmentresolver::Params params{.file_manager = file_manager_.get(),
                                           .raw_file_id = raw,
                                           .file_field = "file_uuid",
                                           .ref_type = std::string(kPhotoRefType),
                                           .ref_id = base_id.ToString(),
                                           .category = "photo",
                                           .is_primary = true,
                                           .actor_id = kernel::handlers::ActorUserID(ex.Values())};
  auto resolved = files::attachmentresolver::Resolve(ex.Ctx(), params);
  // A resolution can succeed without yielding an attachment; that becomes an empty id rather than
  // an error.
  if (resolved) return {.attachment_id = resolved->value_or(Id())};
  auto answer = files::ResolveFailureAnswer(resolved.error(), title, &ex.Values());
  (void)writeBaseErrors(ex, answer.status, {std::move(answer.object)});
  return {.answered = true};
}

BaseHandler::Photo BaseHandler::resolveExistingBaseFotoAttachmentOrFileID(Exchange& ex, const Id& base_id,
                                                                          const std::string& raw) const {
  // Trimming applies to this parse only; the fallback at the end passes on the text as it was
  // sent. Text that is not a UUID skips the lookup and goes straight to that fallback.
  auto id = Id::Parse(kernel::text::TrimSpace(raw));
  if (file_manager_ && id) {
    auto found = file_manager_->GetAttachmentByID(ex.Ctx(), *id);
    // A lookup that failed ends the request here, while one that succeeded but found nothing falls
    // through, and the id is then treated as a file id.
    if (!found) {
      (void)Failed(ex, "Update failed", found.error(), kernel::apperrors::ErrBaseUpdateFailed);
      return {.answered = true};
    }
    // Only this base's own photo attachment is taken as it is; any other id
    // is a file id to attach, as for an unknown attachment.
    if (*found && kernel::text::ToLowerASCII(kernel::text::TrimSpace((*found)->ref_type)) == kPhotoRefType &&
        kernel::text::TrimSpace((*found)->ref_id) == base_id.ToString()) {
      return {.attachment_id = *id};
    }
  }
  return resolveBaseFotoAttachmentID(ex, "Update failed", base_id, raw);
}

// ---- resource ----

namespace {

// The authors of the bases, for one lookup of their names.
std::vector<Id> AuthorsOf(std::span<const Base> rows) {
  // Takes a span so that a single base and a whole page use the same code; single-row callers wrap
  // their row in a span of length one without copying it.
  return kernel::handlers::AuthorIDsOf(rows, &Base::created_by, &Base::updated_by, &Base::deleted_by);
}

}  // namespace

// Builds one resource as JSON text. Most empty values are left out, while base, base_category,
// utc, the sort key, the flags and shift_time are written in every case. The names must have been
// looked up beforehand for this row's authors, as none are fetched here.
std::string BaseHandler::baseResource(const kernel::Context& ctx, const Base& row, std::string_view category,
                                      const kernel::handlers::UUIDStringsOrEmpty& names) const {
  // One key decides both the resource type and the base_category attribute, so the two cannot
  // disagree within a resource.
  const std::string key = baseCategoryFromRowOrType(&row, category);
  std::string out;
  parts::OpenResource(out, key == "hems" ? "hems_base" : "base", row.id);
  {
    // The writer appends to the same string as OpenResource and CloseResource, so its block has to
    // end before the resource is closed.
    e::AttributeWriter w(out);
    auto text = [&](std::string_view name, const std::string& value) {
      if (!value.empty()) w.Text(name, value);
    };
    w.Text("base", row.base_name);
    text("base_abbreviation", row.base_abbreviation);
    text("address", row.address);
    text("landline_number", row.landline_number);
    text("mobile_number", row.mobile_number);
    text("email", row.email);
    text("leg_time", row.leg_time);
    text("notes", row.notes);
    w.Text("base_category", key);
    w.Number("sortkey", row.sortkey);
    w.Flag("sms_alert", row.sms_alert);
    w.Flag("checklist", row.checklist);
    w.Flag("dry", row.dry);
    w.Flag("control_center", row.control_center);
    w.Flag("dul", row.dul);
    w.Flag("is_active", row.is_active);
    // The object is written even when neither clock is set. With only a start stored, it holds
    // "start" and no "end".
    w.Object("shift_time", [&](e::AttributeWriter& o) {
      if (auto start = clockStringOrEmpty(row.default_shift_start); !start.empty()) o.Text("start", start);
      if (auto end = clockStringOrEmpty(row.default_shift_end); !end.empty()) o.Text("end", end);
    });
    w.Text("utc", row.utc);

    // Null unless the row was read with its attachment and that attachment has a file. The pointer
    // leads into row, so nothing is copied.
    const files::File* file = row.foto_attachment && row.foto_attachment->file ? &*row.foto_attachment->file : nullptr;
    const auto urls = files::ResolveFileManagerDownloadURLs(ctx, storage_.get(), file);
    const std::string download(kernel::text::TrimSpace(urls.original_url));
    const std::string thumbnail(kernel::text::TrimSpace(urls.thumbnail_url));
    // Any one sign of a photo is enough. An attachment id whose file was not loaded still gives a
    // foto object with its uuid and a download_url that may be empty, but without a size.
    if (!row.foto_attachment_id.Empty() || !download.empty() || !thumbnail.empty() || file) {
      w.Object("foto", [&](e::AttributeWriter& o) {
        o.Text("uuid", kernel::handlers::IDString(row.foto_attachment_id));
        o.Text("download_url", download);
        if (!thumbnail.empty()) o.Text("thumbnail_download_url", thumbnail);
        if (file) o.Number("original_size_bytes", urls.original_size_bytes);
      });
    }

    // An empty list drops the attribute instead of writing an empty array.
    auto ids = [&](std::string_view name, const std::vector<Id>& list) {
      auto texts = uuidListToStrings(list);
      if (texts.empty()) return;
      w.Array(name, [&](e::ArrayWriter& a) {
        for (const auto& t : texts) a.Text(t);
      });
    };
    ids("responsible_flight_rescuer_contact_ids", row.responsible_flight_rescuer_contact_ids);
    ids("chief_physician_in_charge_contact_ids", row.chief_physician_in_charge_contact_ids);
    auto contacts = [&](std::string_view name, const std::vector<BaseContactPerson>& people) {
      // People without a contact id are skipped below, so this asks first whether one would
      // remain; otherwise the array would be opened and stay empty. Of three people with one id
      // missing, two objects are written.
      if (std::none_of(people.begin(), people.end(), [](const auto& p) { return !p.contact_id.Empty(); })) return;
      w.Array(name, [&](e::ArrayWriter& a) {
        for (const auto& p : people) {
          if (p.contact_id.Empty()) continue;
          a.Object([&](e::AttributeWriter& o) {
            o.Text("id", p.contact_id.ToString());
            if (!p.first_name.empty()) o.Text("first_name", p.first_name);
            if (!p.last_name.empty()) o.Text("last_name", p.last_name);
          });
        }
      });
    };
    contacts("responsible_flight_rescuers", row.responsible_flight_rescuers);
    contacts("chief_physicians_in_charge", row.chief_physicians_in_charge);

    // The attribute holds the looked-up name for the id, not necessarily the id itself, and is
    // left out when the base has no such author.
    auto author = [&](std::string_view name, const Id& id) {
      if (!id.Empty()) w.Text(name, names.Of(id));
    };
    author("created_by", row.created_by);
    author("updated_by", row.updated_by);
    author("deleted_by", row.deleted_by);
    text("created_at", kernel::handlers::TimeStringOrEmpty(row.created_at));
    text("updated_at", kernel::handlers::TimeStringOrEmpty(row.updated_at));
    text("deleted_at", kernel::handlers::TimeStringOrEmpty(row.deleted_at));
  }
  parts::CloseResource(out);
  return out;
}

// Used by update and delete. A base that is not found is no error here: only the acting user is
// looked up, and the write that follows decides how to answer.
kernel::Result<kernel::handlers::UUIDStringsOrEmpty> BaseHandler::AuthorNamesBeforeWrite(
    Exchange& ex, const Id& id, std::string_view category) const {
  // The write's answer names the base's creator (which no write changes),
  // its last updater and deleter and the acting user, who becomes both.
  std::vector<Id> authors{kernel::handlers::ActorUserID(ex.Values())};
  // Two layers: the result tells whether the read worked, the optional inside whether there was a
  // row. Only a failed read stops the caller's write.
  auto row = svc_->GetBaseByID(ex.Ctx(), id, category);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    for (const Id& author : AuthorsOf(std::span<const Base>(&**row, 1))) authors.push_back(author);
  }
  return kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), authors);
}

// The names come from the caller, so no lookup can fail once a write has been done.
Result<void> BaseHandler::SendBase(Exchange& ex, int status, const Base& row, std::string_view category,
                                   const kernel::handlers::UUIDStringsOrEmpty& names) const {
  parts::SendDocument(ex.Res(), status, baseResource(ex.Ctx(), row, category, names));
  return {};
}

// ---- create ----

Result<void> BaseHandler::CreateBase(Exchange& ex) const {
  // The order matters from here on: the body is checked first, then the photo resolved, then the
  // names read, and the base is written last.
  if (!svc_) return Refuse(ex, 500, "Create failed", "base service is not configured");
  auto read = ReadBody(ex, Write::Create);
  if (!read) return {};
  const BaseBody& b = read->body;
  const std::string& category = read->category;
  BaseCreateInput in;
  // The trimmed name is the one stored, so " North " becomes "North", and the emptiness check has
  // to follow the trimming.
  in.base_name = kernel::text::Trimmed(b[kBase].text);
  if (in.base_name.empty()) {
    return Refuse(ex, 422, "Validation error", "base is required", "/data/attributes/base");
  }
  // The helper returns an id and an optional error together; the id is used only after the error
  // has been ruled out.
  auto [created_by, bad_creator] =
      kernel::handlers::ParseOptionalUUID(b.Text(kCreatedBy), "/data/attributes/created_by");
  if (bad_creator) return Invalid(ex, std::move(*bad_creator));
  auto [updated_by, bad_updater] =
      kernel::handlers::ParseOptionalUUID(b.Text(kUpdatedBy), "/data/attributes/updated_by");
  if (bad_updater) return Invalid(ex, std::move(*bad_updater));
  // The three texts are parsed together into one start and one end, so a failure in any of them
  // refuses the create.
  auto shift = parseBaseShiftRange(b.Text(kShiftStart), b.Text(kShiftEnd), b.Text(kShiftTime));
  if (!shift) return Invalid(ex, shift.error());
  if (auto bad = ParseList(b, kResponsible, kResponsiblePointer, in.responsible_flight_rescuer_contact_ids)) {
    return Invalid(ex, std::move(*bad));
  }
  if (auto bad = ParseList(b, kChief, kChiefPointer, in.chief_physician_in_charge_contact_ids)) {
    return Invalid(ex, std::move(*bad));
  }

  // Made here rather than left to the service, because the photo is tied to this id before the
  // base is written. It also comes after the body checks, so a refused body does not reach the
  // file manager.
  in.id = kernel::uuidv7::MustNew();
  if (auto raw = b.Text(kFileUUID)) {
    auto photo = resolveBaseFotoAttachmentID(ex, "Create failed", in.id, *raw);
    // The helper has already written the refusal; answering again would write a second one.
    if (photo.answered) return {};
    in.foto_attachment_id = photo.attachment_id;
  }
  in.category_type = category;
  // A create has no stored value to keep, so texts that are absent or null become empty strings
  // here.
  in.base_abbreviation = b.Text(kAbbreviation).value_or("");
  in.address = b.Text(kAddress).value_or("");
  in.landline_number = b.Text(kLandline).value_or("");
  in.mobile_number = b.Text(kMobile).value_or("");
  in.email = b.Text(kEmail).value_or("");
  in.leg_time = b.Text(kLegTime).value_or("");
  in.utc = b.Text(kUTC).value_or("");
  in.notes = b.Text(kNotes).value_or("");
  // Without a number the field keeps the default of BaseCreateInput.
  if (b[kSortKey].Given()) in.sortkey = b[kSortKey].number;
  in.sms_alert = b.Flag(kSMSAlert).value_or(false);
  in.checklist = b.Flag(kChecklist).value_or(false);
  in.dry = b.Flag(kDry).value_or(false);
  in.control_center = b.Flag(kControlCenter).value_or(false);
  in.dul = b.Flag(kDUL).value_or(false);
  // The one flag that defaults to true: a new base is active unless the body says otherwise.
  in.is_active = b.Flag(kIsActive).value_or(true);
  in.default_shift_start = shift->start;
  in.default_shift_end = shift->end;
  in.created_by = created_by;
  in.updated_by = updated_by;

  // The new base's authors are the acting user or the ones the body names:
  // their names are read before the write, so that a failed read leaves
  // nothing written.
  const Id authors[] = {kernel::handlers::ActorUserID(ex.Values()), created_by, updated_by};
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), authors);
  if (!names) return Failed(ex, "Create failed", names.error(), kernel::apperrors::ErrBaseCreateFailed);
  auto written = svc_->CreateDetailed(ex.Ctx(), in);
  if (!written) return WriteFailed(ex, "Create failed", written.error(), kernel::apperrors::ErrBaseCreateFailed);
  // The answer is built from the row and category the service returned, not from the request.
  return SendBase(ex, 201, written->row, written->category_type, *names);
}

// ---- update ----

Result<void> BaseHandler::UpdateBase(Exchange& ex) const {
  if (!svc_) return Refuse(ex, 500, "Update failed", "base service is not configured");
  // The path is checked before the body is decoded, so a bad id is answered without reading the
  // attributes.
  auto id = Id::Parse(ex.Param("uuid"));
  if (!id) return Refuse(ex, 422, "Validation error", "uuid is invalid UUID", "/path/uuid");
  auto read = ReadBody(ex, Write::Update);
  if (!read) return {};
  const BaseBody& b = read->body;
  const std::string& category = read->category;
  // The sort key counts as soon as it is present, even as null, because null is a real change for
  // it. For the other attributes null counts as not sent.
  bool any = b[kSortKey].state != e::Decoded::State::Absent;
  // base_category alone does not count as a change. A body with only that, or only {"notes":
  // null}, is refused, while {"sortkey": null} goes through.
  for (std::size_t a = 0; a < kAttributes; ++a) any = any || (a != kCategory && b[Attr(a)].Given());
  if (!any) {
    return Refuse(ex, 422, "Validation error", "at least one attribute must be provided", "/data/attributes");
  }

  BaseUpdateInput in;
  in.id = *id;
  in.category_type = category;
  // One given text is enough to parse all three together. With none given, both clocks in the
  // input stay unset.
  if (b[kShiftStart].Given() || b[kShiftEnd].Given() || b[kShiftTime].Given()) {
    // A clock that comes out absent leaves the stored one: an update never
    // clears a shift time.
    auto shift = parseBaseShiftRange(b.Text(kShiftStart), b.Text(kShiftEnd), b.Text(kShiftTime));
    if (!shift) return Invalid(ex, shift.error());
    in.default_shift_start = shift->start;
    in.default_shift_end = shift->end;
  }
  if (auto raw = b.Text(kFileUUID)) {
    // Three cases reach the service: attribute absent, flag off; blank text, flag on with an empty
    // id; anything else, flag on with the resolved id.
    in.foto_attachment_set = true;
    if (!kernel::text::TrimSpace(*raw).empty()) {
      auto photo = resolveExistingBaseFotoAttachmentOrFileID(ex, *id, *raw);
      if (photo.answered) return {};
      in.foto_attachment_id = photo.attachment_id;
    }
  }
  if (auto bad = ParseList(b, kResponsible, kResponsiblePointer, in.responsible_flight_rescuer_contact_ids)) {
    return Invalid(ex, std::move(*bad));
  }
  // Needed because the vector cannot tell an empty list that was sent from a list that was not.
  in.responsible_flight_rescuer_contact_ids_set = b[kResponsible].Given();
  if (auto bad = ParseList(b, kChief, kChiefPointer, in.chief_physician_in_charge_contact_ids)) {
    return Invalid(ex, std::move(*bad));
  }
  in.chief_physician_in_charge_contact_ids_set = b[kChief].Given();
  // The audit ids are checked, never stored: the store writes the acting user.
  for (auto [attr, pointer] :
       {std::pair{kCreatedBy, "/data/attributes/created_by"}, std::pair{kUpdatedBy, "/data/attributes/updated_by"}}) {
    if (auto text = b.Text(attr)) {
      if (auto parsed = parseUUIDOrClear(*text, pointer); !parsed) return Invalid(ex, parsed.error());
    }
  }

  // Passed on as optionals, unlike on create: an empty optional means the attribute was not sent,
  // while an engaged "" is a new empty value.
  in.base_name = b.Text(kBase);
  in.base_abbreviation = b.Text(kAbbreviation);
  in.address = b.Text(kAddress);
  in.landline_number = b.Text(kLandline);
  in.mobile_number = b.Text(kMobile);
  in.email = b.Text(kEmail);
  in.leg_time = b.Text(kLegTime);
  in.utc = b.Text(kUTC);
  in.notes = b.Text(kNotes);
  // Two flags carry three states. Absent gives set=false; null gives set=true, valid=false; 5
  // gives set=true, valid=true and the value 5.
  in.sortkey_set = b[kSortKey].state != e::Decoded::State::Absent;
  in.sortkey_valid = b[kSortKey].Given();
  if (in.sortkey_valid) in.sortkey_value = b[kSortKey].number;
  in.sms_alert = b.Flag(kSMSAlert);
  in.checklist = b.Flag(kChecklist);
  in.dry = b.Flag(kDry);
  in.control_center = b.Flag(kControlCenter);
  in.dul = b.Flag(kDUL);
  in.is_active = b.Flag(kIsActive);

  // The photo becomes active with the update, under its file's lock: one
  // gone meanwhile is refused as a file id naming no file is.
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  // Captures by reference, actor included, so it may be called only while this method is running,
  // that is, from within UpdateDetailed. It works on the context it is given, not on the
  // request's.
  in.claim_photo = [&](const kernel::Context& tx, const Id& before, const Id& now) {
    return files::activateAttachmentReference(tx, file_manager_.get(), before, now, actor);
  };
  // Read ahead of the write, so that a failed lookup refuses the update while the stored base is
  // still unchanged.
  auto names = AuthorNamesBeforeWrite(ex, *id, category);
  if (!names) return Failed(ex, "Update failed", names.error(), kernel::apperrors::ErrBaseUpdateFailed);
  auto written = svc_->UpdateDetailed(ex.Ctx(), in);
  if (!written) return WriteFailed(ex, "Update failed", written.error(), kernel::apperrors::ErrBaseUpdateFailed);
  // Compares the photo before the update with the one now stored. Both ids come from the service's
  // result, so a photo the request did not mention is the same on both sides.
  if (auto released = files::releaseAttachmentReference(ex.Ctx(), file_manager_.get(),
                                                        written->previous_foto_attachment_id,
                                                        written->row.foto_attachment_id, actor);
      !released) {
    return Failed(ex, "Update failed", released.error(), kernel::apperrors::ErrBaseUpdateFailed);
  }
  return SendBase(ex, 200, written->row, written->category_type, *names);
}

// ---- reads ----

Result<void> BaseHandler::GetBase(Exchange& ex) const {
  auto category = parseBaseCategoryTypeQuery(ex);
  if (!category) return Invalid(ex, category.error());
  auto id = Id::Parse(ex.Param("uuid"));
  if (!id) return Refuse(ex, 422, "Validation error", "uuid is invalid UUID", "/path/uuid");
  // The wording follows the category asked for, so a caller looking for a hems base is told that
  // no hems base was found.
  const std::string missing = *category == "hems" ? "hems base not found" : "base not found";
  if (!svc_) return Refuse(ex, 404, "Not found", missing);
  auto row = svc_->GetBaseByID(ex.Ctx(), *id, *category);
  if (!row) return std::unexpected(row.error());  // a failed read is the server's, never "not found"
  if (!*row) return Refuse(ex, 404, "Not found", missing);
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), AuthorsOf(std::span<const Base>(&**row, 1)));
  if (!names) return std::unexpected(names.error());  // as the read's failure
  return SendBase(ex, 200, **row, *category, *names);
}

// The category and DUL flag of both lists, or the refusal written.
struct BaseHandler::ListFilter {
  // Both values are passed to the service as parsed; an empty dul is handed on as no choice
  // between true and false.
  std::string category;
  std::optional<bool> dul;
  bool answered = false;
};

// Checks the category, then dul, then the service, and stops at the first failure. Since a null
// service is refused here, both list methods can use svc_ without testing it again.
BaseHandler::ListFilter BaseHandler::ReadListFilter(Exchange& ex) const {
  const ListFilter answered{.answered = true};
  auto category = parseOptionalBaseCategoryTypeQuery(ex);
  if (!category) {
    (void)Invalid(ex, category.error());
    return answered;
  }
  // The outer result reports a value that could not be read, the inner optional whether one was
  // sent, so a single dereference below still gives an optional.
  auto dul = parseOptionalBoolQueryParam(ex, "dul");
  if (!dul) {
    (void)Invalid(ex, dul.error());
    return answered;
  }
  if (!svc_) {
    (void)Refuse(ex, 400, "List failed", "base service is not configured");
    return answered;
  }
  return {.category = std::move(*category), .dul = *dul};
}

// Takes the service's result with its error still inside, so both lists report a failure in the
// same way. The meta pairs are written in the order given and are ignored on failure.
Result<void> BaseHandler::SendList(Exchange& ex, const Result<BasePage>& page, std::string_view category,
                                   std::initializer_list<std::pair<std::string_view, std::int64_t>> meta) const {
  if (!page) return Failed(ex, "List failed", page.error(), kernel::apperrors::ErrBaseListFailed);
  // One lookup covers the authors of all rows on the page, which spares a lookup per row.
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), AuthorsOf(page->rows));
  if (!names) return Failed(ex, "List failed", names.error(), kernel::apperrors::ErrBaseListFailed);
  std::string data = "[";
  // The separator goes before each row but the first: three rows give [a,b,c], and no rows give
  // [].
  for (std::size_t i = 0; i < page->rows.size(); ++i) {
    if (i) data += ',';
    data += baseResource(ex.Ctx(), page->rows[i], category, *names);
  }
  data += ']';
  std::string shown = "{";
  {
    // The writer sits in its own block so that it is finished before the closing brace is added.
    e::AttributeWriter m(shown);
    for (const auto& [key, value] : meta) m.Number(key, value);
  }
  shown += '}';
  parts::SendDocument(ex.Res(), 200, data, shown);
  return {};
}

Result<void> BaseHandler::ListBases(Exchange& ex) const {
  auto filter = ReadListFilter(ex);
  if (filter.answered) return {};
  // Zero is passed for limit and offset, and whatever comes back is reported as one page: 37 rows
  // give page_number 1 and page_size 37.
  auto page = svc_->ListBases(ex.Ctx(), ex.Query("search").value_or(""), ex.Query("sort").value_or(""), 0, 0,
                              filter.category, filter.dul);
  // The meta is computed before SendList looks at the error, so a failed result must not be
  // dereferenced here; the zero that stands in is not sent.
  const std::int64_t rows = page ? static_cast<std::int64_t>(page->rows.size()) : 0;
  return SendList(ex, page, filter.category,
                  {{"page_number", 1}, {"page_size", rows}, {"total", page ? page->total : 0}});
}

Result<void> BaseHandler::ListBasesDatatable(Exchange& ex) const {
  auto filter = ReadListFilter(ex);
  if (filter.answered) return {};
  // A parameter that is missing is parsed as empty text, for which the fallback is meant.
  auto number = [&](std::string_view key, std::int64_t fallback) {
    return kernel::handlers::ParseIntDefault(ex.Query(key).value_or(""), fallback);
  };
  std::int64_t page = number("page", 1);
  if (page <= 0) page = 1;
  // limit wins over size. Only when limit is missing, zero or negative is size consulted, with 20
  // as its own fallback.
  std::int64_t length = number("limit", 0);
  if (length <= 0) length = number("size", 20);
  // Returned to the client in the meta. Without a draw parameter it repeats the page number,
  // already raised to at least 1.
  const std::int64_t draw = number("draw", page);
  // Keeps the limit between 1 and 100: 250 becomes 100, 50 stays, and limit=0 with size=-5 ends as
  // 20.
  const std::int64_t limit = length > 100 ? 100 : length <= 0 ? 20 : length;
  // No sort: the default order.
  auto rows = svc_->ListBases(ex.Ctx(), ex.Query("search").value_or(""), "", limit,
                              kernel::handlers::PageOffset(page, limit), filter.category, filter.dul);
  // The service gives one total, so records_total and records_filtered carry the same number. On
  // failure the zero is not sent, as SendList answers with the error.
  const std::int64_t total = rows ? rows->total : 0;
  return SendList(ex, rows, filter.category, {{"draw", draw}, {"records_total", total}, {"records_filtered", total}});
}

// ---- delete ----

Result<void> BaseHandler::DeleteBase(Exchange& ex) const {
  auto category = parseBaseCategoryTypeQuery(ex);
  if (!category) return Invalid(ex, category.error());
  auto id = Id::Parse(ex.Param("uuid"));
  if (!id) return Refuse(ex, 422, "Validation error", "uuid is invalid UUID", "/path/uuid");
  if (!svc_) return Refuse(ex, 400, "Delete failed", "base service is not configured");
  // The photo's attachment is released in the delete's transaction: a
  // failed release leaves the base.
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  // Runs inside DeleteBase of the service with the row it read; returning an error is how it stops
  // the delete. Captured by reference, it must not be kept beyond that call.
  auto release = [&](const kernel::Context& tx, const std::optional<Base>& read) -> Result<void> {
    // No row or no photo means nothing to release, and that counts as success.
    if (!read || read->foto_attachment_id.Empty()) return {};
    return files::syncAttachmentLifecycleSwap(tx, file_manager_.get(), read->foto_attachment_id, Id(), actor);
  };
  // Read before the delete, so a failed lookup is answered while the base is still there.
  auto names = AuthorNamesBeforeWrite(ex, *id, *category);
  if (!names) return Failed(ex, "Delete failed", names.error(), kernel::apperrors::ErrBaseDeleteFailed);
  auto removed = svc_->DeleteBase(ex.Ctx(), *id, *category, release);
  if (!removed) return Failed(ex, "Delete failed", removed.error(), kernel::apperrors::ErrBaseDeleteFailed);
  std::string data;
  parts::OpenResource(data, DeleteType(*category), *id);
  {
    // A map of attributes: its keys in lexical order.
    e::AttributeWriter w(data, e::KeyOrder::Lexical);
    // A delete that returns no row is still answered with 200, carrying only the id and deleted:
    // true.
    if (!*removed) {
      w.Flag("deleted", true);
    } else {
      // Unlike in baseResource, these attributes are written even when they are empty, so this
      // answer has the same keys for every returned row.
      const Base& row = **removed;
      w.Text("base", row.base_name);
      w.Text("base_abbreviation", row.base_abbreviation);
      w.Text("base_category", baseCategoryFromRowOrType(&row, *category));
      w.Text("created_at", kernel::handlers::TimeStringOrEmpty(row.created_at));
      w.Text("updated_at", kernel::handlers::TimeStringOrEmpty(row.updated_at));
      w.Text("created_by", names->Of(row.created_by));
      w.Text("updated_by", names->Of(row.updated_by));
      w.Text("deleted_by", names->Of(row.deleted_by));
      w.Text("deleted_at", kernel::handlers::TimeStringOrEmpty(row.deleted_at));
    }
  }
  parts::CloseResource(data);
  parts::SendDocument(ex.Res(), 200, data);
  return {};
}

// ---- routes ----

void BaseHandler::Mount(kernel::http::Router& v1, std::shared_ptr<files::FileManagerEventsHandler> events,
                        std::shared_ptr<core::db::Pool> pool, const e::Guards& guards) const {
  // Held on the heap so that its address stays the same when the pointer moves into mounted_; the
  // mounted routes can go on referring to it.
  auto entity = std::make_unique<e::Entity<Base>>(BaseEntity());
  // Turns a member function into a route handler that ignores the frame. It captures a bare this,
  // so the handler object must outlive the routes.
  auto own = [this](Result<void> (BaseHandler::*op)(Exchange&) const) -> e::FrameHandler<Base> {
    return [this, op](const e::Frame<Base>&, Exchange& ex) { return (this->*op)(ex); };
  };
  kernel::http::RouteDoc events_doc{.summary = "Stream file status events of bases",
                                    .tags = {"base"},
                                    .produces = {"text/event-stream"},
                                    .responses = {{200, "OK", ""}, {401, "Unauthorized", "ErrorDocument"}}};
  // The standard operations are answered by this class's own methods, and the event stream is
  // added as an extra GET guarded by the same permission as reading.
  entity->routes = {
      .get = true,
      .before = {{.method = "GET",
                  .path = "/events",
                  .permission = entity->permission + ".read",
                  .handler = [events](const e::Frame<Base>&, Exchange& ex) -> Result<void> {
                    // The route is mounted even without an events handler; its absence shows only
                    // when a client connects and gets 503.
                    if (!events) return Refuse(ex, 503, "Service Unavailable", "file events stream is not configured");
                    return events->Stream(ex);
                  },
                  .doc = std::move(events_doc)}},
      .own = {{e::Standard::Create, own(&BaseHandler::CreateBase)},
              {e::Standard::List, own(&BaseHandler::ListBases)},
              {e::Standard::Datatable, own(&BaseHandler::ListBasesDatatable)},
              {e::Standard::Get, own(&BaseHandler::GetBase)},
              {e::Standard::Update, own(&BaseHandler::UpdateBase)},
              {e::Standard::Delete, own(&BaseHandler::DeleteBase)}},
  };
  // Mount is const yet adds to mounted_, so the lock keeps simultaneous mounts from changing the
  // vector at once.
  std::lock_guard lock(mu_);
  e::Mount(v1, *entity, std::move(pool), guards);
  // Comes after mounting because the call above still uses entity; from here this object owns it
  // for as long as it lives.
  mounted_.push_back(std::move(entity));
}

core::routes::RouteFile BaseRouteFile(std::shared_ptr<BaseHandler> handler,
                                      std::shared_ptr<files::FileManagerEventsHandler> events,
                                      std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
  // The closure shares ownership of the handler, events and pool. It passes copies to Mount
  // instead of moving them out, so it can be called for more than one router.
  return [handler = std::move(handler), events = std::move(events), pool = std::move(pool),
          guards = std::move(guards)](kernel::http::Router& v1) { handler->Mount(v1, events, pool, guards); };
}

// Derived from the entity definition, so the keys follow its permission setting without a second
// list to maintain.
std::vector<std::string> BasePermissionKeys() { return e::PermissionKeys(BaseEntity()); }

// A view of the constant table, which lives as long as the program, so callers may keep the span.
std::span<const parts::AttributeSpec> BaseBodySpecs() { return kSpecs; }

}  // namespace org
