/*
 * Declares the DUL notices as an entity and supplies what the generic frame cannot do alone: base
 * scoping, images and a list answer grouped by base. A list request first passes the query filter,
 * which works out the caller's base scope, narrows the query and leaves the scope in the request
 * values; the list answer then reads it back to choose the groups. A write resolves its image
 * entries to files before the row is written and replaces the attachments in a step on the same
 * transaction. The services come in through the route context and may be null, in which case the
 * part that depends on them is skipped or answered as unavailable.
 */
#include "catalogs/dul.hpp"

#include <algorithm>
#include <map>
#include <ranges>
#include <set>
#include <utility>

#include "core/entity/frame.hpp"
#include "core/entity/relations.hpp"
#include "files/attachments/attachment.hpp"
#include "files/errors.hpp"
#include "files/storage/download_urls.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace catalogs {

namespace {

namespace e = core::entity;
using kernel::Id;

// The attachments' reference type of the notices' images.
constexpr std::string_view kRefType = "dul";
// How many earlier image attachments a replacement removes.
constexpr int kImageListLimit = 1000;
// The request value under which the list's filter leaves the scope for the
// grouping of the same request.
const std::string kScopeValue = "catalogs.dul.scope";

// The rows with listed words stand before the Otherwise rows of their status, and the row for any
// status is last. The table is built on the first call and shared after that.
const std::vector<e::ErrorRow>& DULErrorTable() {
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"invalid json"}, "DUL_INVALID_JSON"},
      {400, e::Title, {"create failed"}, "DUL_CREATE_FAILED"},
      {400, e::Title, {"update failed"}, "DUL_UPDATE_FAILED"},
      {400, e::Title, {"delete failed"}, "DUL_DELETE_FAILED"},
      {400, e::Title, {"list failed"}, "DUL_LIST_FAILED"},
      {404, e::Otherwise, {}, "DUL_NOT_FOUND"},
      {422, e::Detail, {"date"}, "DUL_DATE_INVALID"},
      {422, e::Detail, {"invalid uuid", "invalid id"}, "DUL_INVALID_UUID"},
      {422, e::Title, {"validation error"}, "DUL_VALIDATION_FAILED"},
      {400, e::Otherwise, {}, "DUL_INVALID_PAYLOAD"},
      {422, e::Otherwise, {}, "DUL_INVALID_PAYLOAD"},
      {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
  };
  return table;
}

std::string Trimmed(std::string_view text) { return std::string(kernel::text::TrimSpace(text)); }

// ---- base scope ----

// The base ids a list is narrowed to (none: not narrowed), with their texts.
struct Scope {
  // Both members hold the same ids: the vector keeps the order and feeds the query, the set
  // answers membership by text. Go through Add so that they stay in step.
  std::vector<Id> ids;
  std::set<std::string> texts;

  void Add(const Id& id) {
    // The insert reports whether the text is new, so a repeated id is dropped and the first
    // position stands.
    if (texts.insert(id.ToString()).second) ids.push_back(id);
  }
};

// The DUL bases, each once, in the lister's order; none without a lister.
// Read on a fresh context: the request's own may already be near its end.
kernel::Result<std::vector<DULBase>> EnabledBases(const kernel::Context& ctx, DULBaseLister* lister) {
  if (!lister) return std::vector<DULBase>{};
  auto listed = lister->ListDULBases(ctx);
  if (!listed) return std::unexpected(listed.error());
  std::vector<DULBase> out;
  std::set<Id> seen;
  for (auto& b : *listed) {
    // Empty ids are tested first and never enter the set. The id is recorded before the base is
    // moved away.
    if (!b.id.Empty() && seen.insert(b.id).second) out.push_back(std::move(b));
  }
  return out;
}

// Starts from all enabled bases and narrows only for a pilot. Without a contact reader, for an
// admin, without an actor id, or for a contact that is missing or no pilot, the result is the full
// set. A failed read at any point is returned as an error rather than widening the scope.
kernel::Result<Scope> ResolveScope(const kernel::http::Exchange& ex, DULBaseLister* lister,
                                   DULContactReader* contacts) {
  auto enabled = EnabledBases(ex.Ctx(), lister);
  if (!enabled) return std::unexpected(enabled.error());
  Scope all;
  for (const auto& b : *enabled) all.Add(b.id);
  if (!contacts) return all;
  auto admin = contacts->IsActorAdmin(ex.Ctx());
  if (!admin) return std::unexpected(admin.error());
  // Decided before the contact is read, so an admin costs no contact lookup and a pilot role on an
  // admin has no effect.
  if (*admin) return all;
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  if (actor.Empty()) return all;
  auto contact = contacts->GetContactByID(ex.Ctx(), actor);
  if (!contact) return std::unexpected(contact.error());
  if (!*contact || !IsPilotRoleContact(&**contact)) return all;
  Scope pilot;
  for (const auto& id : ParseDULBaseIDsFromRaw((*contact)->base_roles_raw)) {
    // The pilot's bases are cut down to the enabled ones: with A and B enabled and B and C in the
    // contact, only B stays. When no enabled bases are known there is nothing to compare with, and
    // the contact's ids are taken as they are.
    if (all.ids.empty() || all.texts.contains(id.ToString())) pilot.Add(id);
  }
  return pilot;
}

// Either letter case is accepted: 'c' and 'C' both give 12. Other characters give none, which
// HexId turns into a refusal of the whole text.
std::optional<std::uint8_t> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// 32 hex digits as an id, else none.
std::optional<Id> HexId(std::string_view hex) {
  // The exact length is required, so a UUID written with dashes (36 characters) is not accepted
  // here.
  if (hex.size() != 2 * Id::kSize) return std::nullopt;
  Id::Bytes bytes{};
  for (std::size_t i = 0; i < Id::kSize; ++i) {
    auto hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (!hi || !lo) return std::nullopt;
    // The first digit of a pair is the high half: "7f" gives 7 * 16 + 15 = 127.
    bytes[i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
  }
  return Id(bytes);
}

// Lets the role and type words in packed contact texts match whatever their case and outer spaces;
// only ASCII letters are lowered.
std::string LowerTrimmed(std::string_view text) { return kernel::text::ToLowerASCII(Trimmed(text)); }

// The parts of a packed text between the separators.
std::vector<std::string_view> Parts(std::string_view text, char separator) {
  // The parts are views into the given text, which must outlive them. Empty parts between
  // separators are kept, so "a||b" gives three and positions stay reliable; an empty text gives
  // none.
  std::vector<std::string_view> out;
  for (auto part : std::views::split(text, separator)) out.emplace_back(part.begin(), part.end());
  return out;
}

// ---- images ----

// The page's image attachments by notice id text, in their stored order.
struct Images {
  // Keyed by text because an attachment carries its reference as text; lookups must use the notice
  // id's ToString form, as LoadImages and the images field do.
  std::map<std::string, std::vector<files::Attachment>> by_notice;
};

// One read for the page; a failure leaves every notice without images.
kernel::Result<kernel::AnyValue> LoadImages(const kernel::Context& ctx, core::db::Executor& db, std::span<const DUL> rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    if (!r.id.Empty()) ids.push_back(r.id.ToString());
  }
  Images found;
  auto read = files::ReadAttachmentsOfReferences(ctx, db, kRefType, ids);
  if (!read) return std::unexpected(read.error());
  // Appending in the order read is what keeps each notice's images in their stored order; the map
  // only separates the notices.
  for (auto& a : *read) found.by_notice[a.ref_id].push_back(std::move(a));
  // The value must be exactly an Images, the type the computed "images" field in DULEntity takes.
  // Change the two together.
  return std::any(std::move(found));
}

// Attributes without a value are left out instead of sent blank: an attachment with no file shows
// its uuid alone, and a size of 0 or an empty URL is omitted. The URLs are resolved on a
// background context, apart from the request's own.
void WriteImage(const files::Attachment& a, files::DownloadURLStorage* storage, e::AttributeWriter& w) {
  w.Text("uuid", a.id.ToString());
  if (!a.file) return;
  const auto urls = files::ResolveFileManagerDownloadURLs(kernel::Context::Background(), storage, &*a.file);
  const std::string download = Trimmed(urls.original_url), thumbnail = Trimmed(urls.thumbnail_url);
  if (!download.empty()) w.Text("download_url", download);
  if (urls.original_size_bytes > 0) w.Number("original_size_bytes", urls.original_size_bytes);
  if (!thumbnail.empty()) w.Text("thumbnail_download_url", thumbnail);
}

// The index counts from 0, so the third entry gives "file_uuid[2] not found". The same label is
// used when the entries came in as image_attachment_ids.
std::string EntryError(std::size_t i, std::string_view what) {
  return "file_uuid[" + std::to_string(i) + "] " + std::string(what);
}

// The files the entries stand for, each once, in entry order. An entry is a
// file id or the id of a DUL image attachment (of this notice or another);
// attachments of other records are not found, so that no one can show a
// file of theirs through a notice.
kernel::Result<std::vector<Id>> ResolveImageFiles(const kernel::Context& ctx, DULFileManager& fm,
                                                  const std::vector<std::string>& entries) {
  std::vector<Id> out;
  std::set<Id> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto id = Id::Parse(Trimmed(entries[i]));
    if (!id) return kernel::Fail(EntryError(i, "is invalid UUID"));
    auto attachment = fm.GetAttachmentByID(ctx, *id);
    if (!attachment) return std::unexpected(attachment.error());
    // The entry is taken for a file id until an attachment with that id is found. An attachment
    // that carries no file id leaves this value as it was, and the file lookup below decides.
    Id file_id = *id;
    if (*attachment) {
      // Answered with the same words as a missing file, so the reply does not reveal that the id
      // belongs to an attachment of another record.
      if ((*attachment)->ref_type != kRefType) return kernel::Fail(EntryError(i, "not found"));
      if (!(*attachment)->file_id.Empty()) file_id = (*attachment)->file_id;
    }
    auto file = fm.GetFileByID(ctx, file_id);
    if (!file) return std::unexpected(file.error());
    if (!*file) return kernel::Fail(EntryError(i, "not found"));
    // One file that is not ready refuses the whole list, since the function returns at the first
    // bad entry and nothing has been written yet.
    if (files::NormalizeFileStatus((*file)->status) != files::kFileStatusReady) {
      return kernel::Fail(files::ErrFileNotReadyForAttachment());
    }
    // Duplicates are judged by file, not by entry: a file id followed by an attachment of that
    // same file yields one image, at the first one's place.
    if (seen.insert(file_id).second) out.push_back(file_id);
  }
  return out;
}

// The entries of the body: file_uuid when given (an empty list too), else
// image_attachment_ids; none when neither is.
const std::vector<std::string>* Entries(const DUL& d) {
  // A given but empty list returns a pointer to an empty vector, which is not the same as nullptr:
  // the first clears the images of a notice on update, the second leaves them alone. When both
  // fields are given, image_attachment_ids is ignored.
  if (d.file_uuid.Given()) return &*d.file_uuid;
  if (d.image_attachment_ids.Given()) return &*d.image_attachment_ids;
  return nullptr;
}

// Shared by the refusals of the write check and of the image step, so both name the operation in
// the same way.
const char* FailedTitle(bool create) { return create ? "Create failed" : "Update failed"; }

// The file manager's own refusals are answered with their text; anything
// else stays a failure whose cause goes to the log.
kernel::Error Answerable(const kernel::Error& err, bool create) {
  // Only errors in this list have their own message shown to the client, as a 400. A new refusal
  // of the file manager stays an internal failure until it is added here.
  for (const kernel::Error* own : {&files::ErrFileNotFound(), &files::ErrFileNotReadyForAttachment(),
                                   &files::ErrAttachmentAlreadyExists(), &files::ErrAttachmentNotFound(),
                                   &files::ErrAttachmentRefRequired()}) {
    if (err.Is(*own)) return e::Refuse(400, FailedTitle(create), own->Message());
  }
  return err;
}

// Replaces the notice's image attachments by attachments of its resolved
// files, on the write's transaction context: removing the earlier ones and
// adding the new ones commit or roll back with the notice's row.
kernel::Result<void> SyncImages(const kernel::Context& tx, DULFileManager& fm, const DUL& d) {
  const std::string ref = d.id.ToString();
  auto listed = fm.ListAttachmentsByReference(
      tx, {.ref_type = std::string(kRefType), .ref_id = ref, .limit = kImageListLimit, .offset = 0});
  if (!listed) return std::unexpected(listed.error());
  // The old attachments are not compared with the new files: a file that stays in the notice also
  // loses its earlier attachment and is attached again below. With no resolved files the notice
  // ends up without images.
  for (const auto& a : listed->rows) {
    if (auto gone = fm.DeleteAttachment(tx, a.id); !gone) return gone;
  }
  // The position in the resolved list fixes both order and primary image: files F and G become F
  // with sort_order 0 as primary and G with sort_order 1.
  for (std::size_t i = 0; i < d.image_files.size(); ++i) {
    auto made = fm.CreateAttachment(tx, {.file_id = d.image_files[i],
                                         .ref_type = std::string(kRefType),
                                         .ref_id = ref,
                                         .category = "image",
                                         .sort_order = static_cast<std::int32_t>(i),
                                         .is_primary = i == 0,
                                         .actor_id = d.updated_by});
    if (!made) return std::unexpected(made.error());
  }
  return {};
}

// ---- the grouped lists ----

struct Group {
  std::string id, name, category;
  // The strings belong to the list answer's resources and are only pointed at, so a group must not
  // outlive the answer it was built from.
  std::vector<std::pair<std::int64_t, const std::string*>> duls;  // number, resource
};

// Used for the base of a single notice and for the head of a group, so both show a base in the
// same shape. A base without a category has no such key.
void WriteBaseRef(e::AttributeWriter& w, std::string_view id, std::string_view name, std::string_view category) {
  w.Object("base", [&](e::AttributeWriter& o) {
    o.Text("id", id);
    o.Text("name", name);
    if (!category.empty()) o.Text("category", category);
  });
}

// One group per DUL base in scope, in the base list's order, also without
// notices; then one per other base of the page's rows, in order of first
// appearance; each group's notices by number.
kernel::Result<void> AnswerGroups(DULBaseLister* lister, kernel::http::Exchange& ex, const e::ListAnswer<DUL>& a) {
  // A static empty set gives the scope pointer something valid to point at when no scope was left
  // in the request values.
  static const std::set<std::string> kNone;
  const std::set<std::string>* scope = &kNone;
  if (const std::any* stashed = ex.Values().Get(kScopeValue)) {
    // The pointer form of any_cast gives null for a value of another type instead of throwing; the
    // scope then stays empty, which in_scope reads as no narrowing.
    if (const auto* s = std::any_cast<Scope>(stashed)) scope = &s->texts;
  }
  auto in_scope = [&](const std::string& id) { return scope->empty() || scope->contains(id); };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> at;
  // The index is recorded before the group is appended, and the id is copied into the map before
  // it is moved into the group. The returned reference is good only until the next open, which may
  // reallocate the vector.
  auto open = [&](std::string id, std::string name, std::string category) -> Group& {
    at.emplace(id, groups.size());
    return groups.emplace_back(Group{std::move(id), std::move(name), std::move(category), {}});
  };
  auto enabled = EnabledBases(ex.Ctx(), lister);
  if (!enabled) return std::unexpected(enabled.error());
  for (auto& b : *enabled) {
    std::string id = b.id.ToString();
    // Opening the groups here, before the rows are looked at, gives bases without notices their
    // empty group and fixes the order of the list.
    if (in_scope(id) && !at.contains(id)) open(std::move(id), std::move(b.name), std::move(b.category));
  }
  // The index ties a row to its rendered resource: rows[i] supplies the base and number,
  // resources[i] the finished text. Both must keep the same order.
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    const DUL& row = a.rows[i];
    // A row without a base has no group to go into and is passed over.
    if (row.base_id.Empty()) continue;
    std::string id = row.base_id.ToString();
    if (!in_scope(id)) continue;
    auto it = at.find(id);
    // For a base missing from the lister's answer, the name and category come from the row itself,
    // which got them through the joins.
    Group& g = it != at.end() ? groups[it->second] : open(id, row.base_name, row.base_category);
    g.duls.emplace_back(row.no, &a.resources[i]);
  }

  std::string data = "[";
  for (auto& g : groups) {
    // Stable, so notices with equal numbers keep the order they had on the page. Sorting pairs of
    // number and pointer leaves the rendered texts in place.
    std::stable_sort(g.duls.begin(), g.duls.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    // The text is longer than the opening bracket only once a group has been written, so the comma
    // goes between groups and not before the first.
    if (data.size() > 1) data += ',';
    data += '{';
    {
      // The writer appends to data directly; its block ends before the closing brace is added, so
      // nothing of the writer comes after the brace.
      e::AttributeWriter w(data);
      WriteBaseRef(w, g.id, g.name, g.category);
      w.Array("duls", [&](e::ArrayWriter& list) {
        for (const auto& [no, resource] : g.duls) list.Raw(*resource);
      });
    }
    data += '}';
  }
  data += ']';

  // Counts the groups sent, including those without notices, whereas total is the figure of the
  // list query and counts notices.
  const auto bases = static_cast<std::int64_t>(groups.size());
  std::string meta = "{";
  {
    e::AttributeWriter w(meta);
    if (a.datatable) w.Number("draw", a.query.draw);
    w.Number("page_number", a.query.page);
    w.Number("page_size", a.query.size);
    // The datatable form adds its own keys to the common ones. Both record counts carry the same
    // total, so a client sees no difference between filtered and unfiltered.
    if (a.datatable) {
      w.Number("records_filtered", a.total);
      w.Number("records_total", a.total);
    }
    w.Number("total", a.total);
    w.Number("total_bases", bases);
  }
  meta += '}';
  e::parts::SendDocument(ex.Res(), 200, data, meta);
  return {};
}

// ---- the file manager service ----

class ServiceDULFileManager final : public DULFileManager {
 public:
  // Passes each call on unchanged to the shared service. The methods use the pointer unchecked;
  // NewDULFileManager makes sure it is not null.
  explicit ServiceDULFileManager(std::shared_ptr<files::FileManagerService> service) : service_(std::move(service)) {}

  kernel::Result<std::optional<files::Attachment>> GetAttachmentByID(const kernel::Context& ctx,
                                                                     const Id& id) override {
    return service_->GetAttachmentByID(ctx, id);
  }
  kernel::Result<std::optional<files::File>> GetFileByID(const kernel::Context& ctx, const Id& id) override {
    return service_->GetFileByID(ctx, id);
  }
  kernel::Result<files::Page<files::Attachment>> ListAttachmentsByReference(
      const kernel::Context& ctx, const files::ListAttachmentsParams& params) override {
    return service_->ListAttachmentsByReference(ctx, params);
  }
  kernel::Result<void> DeleteAttachment(const kernel::Context& ctx, const Id& id) override {
    return service_->DeleteAttachment(ctx, id);
  }
  kernel::Result<files::Attachment> CreateAttachment(const kernel::Context& ctx,
                                                     const files::CreateAttachmentParams& params) override {
    return service_->CreateAttachment(ctx, params);
  }

 private:
  std::shared_ptr<files::FileManagerService> service_;
};

// The declaration the migration, the permission list and the lookup read.
const e::Entity<DUL>& Declaration() {
  // Built once with an empty context, so its closures hold null services. It is fit for reading
  // the table, the keys and single rows; routes need an entity built from a real context, as
  // DULRouteFile does.
  static const auto entity = DULEntity({});
  return entity;
}

class FrameDULLookup final : public files::DULLookup {
 public:
  explicit FrameDULLookup(std::shared_ptr<core::db::Pool> pool) : frame_(Declaration(), std::move(pool)) {}

  kernel::Result<std::optional<files::DULRecord>> GetByID(const kernel::Context& ctx, const Id& id) override {
    // A failed read and a missing notice are kept apart: the first is returned as an error, the
    // second as an empty optional. Of a found notice only the name is handed on.
    auto found = frame_.Get(ctx, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<files::DULRecord>();
    return std::optional<files::DULRecord>(files::DULRecord{.name = (*found)->name});
  }

 private:
  e::Frame<DUL> frame_;
};

}  // namespace

std::vector<Id> ParseDULBaseIDsFromRaw(const std::optional<std::string>& raw) {
  // Entries are separated by commas and their parts by bars: the first part is the id in plain
  // hex, the third must be "dul" in any case. Entries that do not fit are skipped without an
  // error, so "zz|x|dul" adds nothing, and a repeated id counts once. Parts after the third are
  // ignored.
  if (!raw || kernel::text::TrimSpace(*raw).empty()) return {};
  Scope kept;
  for (const auto& entry : Parts(*raw, ',')) {
    const auto parts = Parts(entry, '|');
    if (parts.size() < 3 || LowerTrimmed(parts[2]) != "dul") continue;
    if (auto id = HexId(Trimmed(parts[0]))) kept.Add(*id);
  }
  return kept.ids;
}

// Either source is enough: the contact's own role code or one entry of the packed roles. A null
// contact is no pilot.
bool IsPilotRoleContact(const DULContact* contact) {
  if (!contact) return false;
  if (LowerTrimmed(contact->role_code) == "pilot") return true;
  if (!contact->roles_raw) return false;
  for (const auto& entry : Parts(*contact->roles_raw, ',')) {
    const auto parts = Parts(entry, '|');
    // Exactly three parts are needed here, unlike in the base list: "a|b|Pilot" matches,
    // "a|b|pilot|c" does not.
    if (parts.size() == 3 && LowerTrimmed(parts[2]) == "pilot") return true;
  }
  return false;
}

e::Entity<DUL> DULEntity(const DULRouteContext& context) {
  // The services are copied out so that the closures below share ownership and do not depend on
  // the context reference, which may be gone when a request arrives.
  std::shared_ptr<DULFileManager> fm = context.file_manager;
  std::shared_ptr<files::DownloadURLStorage> storage = context.storage;
  std::shared_ptr<DULBaseLister> bases = context.bases;
  std::shared_ptr<DULContactReader> contacts = context.contacts;
  std::shared_ptr<files::FileManagerEventsHandler> events = context.events;

  // Listed under the routes' before entry, so that /dul/events is placed ahead of the route that
  // takes an id in the same position.
  e::ExtraRoute<DUL> stream{
      .method = "GET",
      .path = "/events",
      .permission = "dul.read",
      .handler = [events](const e::Frame<DUL>& frame, kernel::http::Exchange& ex) -> kernel::Result<void> {
        // The route exists even without an events handler and then answers 503 through the
        // entity's own error table, so the reply has the form of the other DUL errors.
        if (!events) {
          return e::WriteFamilyErrors(
              ex.Res(), frame.entity().errors, 503,
              {kernel::jsonapi::ErrorObject{.title = "Service unavailable",
                                            .detail = "file events stream is not configured"}});
        }
        return events->Stream(ex);
      }};

  return {
      .type = "dul",
      .table = "duls",
      .route = "/dul",
      .permission = "dul",
      .errors = {.module = "29", .prefix = "DUL", .table = DULErrorTable(), .validator_codes = e::Codes::General},
      .fields =
          {
              e::Attr("no", &DUL::no).Unsigned().Assigned().Sortable(),
              e::Attr("name", &DUL::name)
                  .Size(128)
                  .NotNull()
                  .Rules(e::Write::Create, "required,max=128")
                  .Searchable()
                  .Sortable(),
              e::Attr("date", &DUL::date)
                  .NotNull()
                  .Rules(e::Write::Create, "required")
                  .Message("date must use format YYYY-MM-DD")
                  .Sortable(),
              e::Attr("info", &DUL::info).Type("text").OmitEmpty().Searchable(),
              e::Attr("base_id", &DUL::base_id)
                  .Index()
                  .Rules(e::Write::Create, "required")
                  .BlankRefused()
                  .Sortable()
                  .ShownBy([](const DUL& d, const std::any&, e::AttributeWriter& w) {
                    // Replaces the plain id with an object called "base"; its name and category
                    // are filled by the two hidden joined fields that follow.
                    WriteBaseRef(w, d.base_id.ToString(), d.base_name, d.base_category);
                  }),
              // The base is shown even when it has been deleted since.
              e::Joined("base_name", &DUL::base_name, "`dul_base`.`base`",
                        "LEFT JOIN `bases` `dul_base` ON `dul_base`.`id` = `duls`.`base_id`")
                  .Hidden(),
              e::Joined("base_category", &DUL::base_category, "`dul_base_category`.`name`",
                        "LEFT JOIN `base_categories` `dul_base_category` ON `dul_base_category`.`id` = "
                        "`dul_base`.`base_category_id`")
                  .Hidden(),
              e::Computed("images",
                          [storage](const DUL& d, const Images& found, e::AttributeWriter& w) {
                            // The array is opened before the lookup, so a notice without images
                            // shows an empty list and the key is not missing.
                            w.Array("images", [&](e::ArrayWriter& list) {
                              auto it = found.by_notice.find(d.id.ToString());
                              if (it == found.by_notice.end()) return;
                              for (const auto& a : it->second) {
                                list.Object([&](e::AttributeWriter& o) { WriteImage(a, storage.get(), o); });
                              }
                            });
                          }),
              e::Input("file_uuid", &DUL::file_uuid),
              e::Input("image_attachment_ids", &DUL::image_attachment_ids),
          },
      .not_found = "dul not found",
      .default_order = "`duls`.`base_id` ASC, `duls`.`no` ASC",
      .foreign_keys = {{.columns = {"base_id"}, .ref_table = "bases"}},
      .order_indexes = {{.name = "idx_duls_live_order", .columns = {"base_id", "no"}}},
      .rules = {.update_checks_id = false,
                .update_needs_attribute = false,
                .omit_empty_authors = true,
                .authors_as_ids = true,
                .reference_guard = false,
                .first_refusal_only = true,
                .check_order = {.create = {"base_id", "date", "name"}, .update = {"name", "date", "info", "base_id"}}},
      .hooks =
          {
              // A create's name that trims to nothing, after the base and the date.
              .before_write = [](const kernel::Context&, e::Write write,
                                 DUL& d) -> std::vector<kernel::jsonapi::ErrorObject> {
                // Only a create is checked: an update that leaves the name out would otherwise be
                // refused.
                if (write == e::Write::Create && d.name.empty()) {
                  return {e::parts::Invalid("name is required", "/data/attributes/name")};
                }
                return {};
              },
              // The images are resolved before anything is written.
              .write_check = [fm](kernel::http::Exchange& ex, e::Write write,
                                  DUL& d) -> std::optional<e::WriteRefusal> {
                const auto* entries = Entries(d);
                // Tells the later step whether to touch the attachments. An update without either
                // list gives false and keeps the images; an update with an empty list gives true
                // with no files and removes them all. A create gives true in both cases, and
                // without a file manager it is false.
                d.replace_images = fm && (write == e::Write::Create || entries);
                d.image_files.clear();
                if (!fm || !entries) return std::nullopt;
                auto resolved = ResolveImageFiles(ex.Ctx(), *fm, *entries);
                if (!resolved) {
                  // An entry's refusal is sent with its text; a failed read of
                  // the files with the catalogue's.
                  const bool create = write == e::Write::Create;
                  // The catalogue's message for the failed operation is the fallback text given to
                  // ClientErrorText, which picks the detail from the error.
                  const auto& failed = create ? kernel::apperrors::ErrDULCreateFailed : kernel::apperrors::ErrDULUpdateFailed;
                  return e::WriteRefusal{
                      .status = 400,
                      .errors = {kernel::jsonapi::ErrorObject{
                          .title = FailedTitle(create),
                          .detail = kernel::apperrors::ClientErrorText(resolved.error(), 400, failed.message,
                                                                       &ex.Values())}}};
                }
                d.image_files = std::move(*resolved);
                return std::nullopt;
              },
              .steps = {[fm](const kernel::Context& tx, core::db::Executor&, e::Change change,
                             const DUL& d) -> kernel::Result<void> {
                // Runs after write_check has filled replace_images and image_files on the same
                // notice. Deleting a notice does nothing to its attachments here.
                if (change == e::Change::Delete || !d.replace_images || !fm) return {};
                auto done = SyncImages(tx, *fm, d);
                // Returning the failure instead of swallowing it is what lets the transaction undo
                // the row together with the half-done attachments.
                if (!done) return kernel::Fail(Answerable(done.error(), change == e::Change::Create));
                return {};
              }},
              .page_lookup = LoadImages,
          },
      .list = {.search = {"search"},
               .datatable = {.sort = true},
               // The caller's base scope; the grouping of the answer reads it back.
               .query_filter = [bases, contacts](const kernel::http::Exchange& ex, e::Condition& where)
                   -> kernel::Result<std::vector<kernel::jsonapi::ErrorObject>> {
                 auto scope = ResolveScope(ex, bases.get(), contacts.get());
                 if (!scope) return std::unexpected(scope.error());
                 // An empty scope adds no condition, since it stands for no narrowing; an IN over
                 // no ids would instead match no rows.
                 if (!scope->ids.empty()) where.And("`duls`.`base_id` IN (?)", {core::db::In(scope->ids)});
                 // The scope is moved into the request values, so this must follow its last use.
                 // AnswerGroups looks it up by the same key and expects the type Scope.
                 ex.ValuesPtr()->Set(kScopeValue, std::move(*scope));
                 return std::vector<kernel::jsonapi::ErrorObject>{};
               }},
      .routes = {.get = true, .param = "id", .nested = true, .before = {std::move(stream)}},
      .list_answer = [bases](kernel::http::Exchange& ex,
                             const e::ListAnswer<DUL>& a) { return AnswerGroups(bases.get(), ex, a); },
  };
}

// Taken from the shared declaration, because the table's shape does not depend on the services.
core::db::Table DULTable() { return e::TableOf(Declaration()); }

core::routes::RouteFile DULRouteFile(const DULRouteContext& context) {
  return [context](kernel::http::Router& v1) {
    // The entity is built when the router is handed over, from the captured context, and is held
    // by shared pointer for the mounted routes.
    e::Mount(v1, std::make_shared<const e::Entity<DUL>>(DULEntity(context)), context.pool, context.guards);
  };
}

std::vector<std::string> DULPermissionKeys() { return e::PermissionKeys(Declaration()); }

std::shared_ptr<files::DULLookup> NewDULLookup(std::shared_ptr<core::db::Pool> pool) {
  // Without a pool there is no lookup at all: the caller gets null and has to check for it.
  if (!pool) return nullptr;
  return std::make_shared<FrameDULLookup>(std::move(pool));
}

std::shared_ptr<DULFileManager> NewDULFileManager(std::shared_ptr<files::FileManagerService> service) {
  // A null result is a valid value for the route context: the entity then accepts writes but
  // leaves images alone.
  if (!service) return nullptr;
  return std::make_shared<ServiceDULFileManager>(std::move(service));
}

}  // namespace catalogs
