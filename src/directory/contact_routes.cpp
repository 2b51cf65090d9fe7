/*
 * Answers the contact endpoints: NewContactEntity binds routes to members of one shared
 * ContactOperations, which check the request, call the contact service and answer through the
 * frame. Rows leave by one path: PageOf wraps them as records, LookUp collects author names and
 * photos into a ContactPage, and RenderWith passes that page to the entity's hooks, which write
 * the attributes. Create and update run their writes and the read-back inside InTransaction, which
 * swaps the exchange's context, so code in there must read ex.Ctx() afresh. Answers are sent after
 * the transaction has ended, except a photo refusal, which the attachment resolver writes itself.
 * Error codes follow from status, title and detail through ContactErrorTable, so the titles used
 * in the handlers and the rows of that table must change together.
 */
#include "directory/contact_routes.hpp"

#include <algorithm>
#include <any>
#include <span>
#include <unordered_map>

#include "core/db/db.hpp"
#include "core/entity/frame.hpp"
#include "core/entity/parts.hpp"
#include "directory/contact_bodies.hpp"
#include "directory/contact_resource.hpp"
#include "files/attachments/attachment_resolver.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/database_error.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/userctx.hpp"
#include "kernel/validator.hpp"

namespace directory {

namespace e = core::entity;
namespace parts = core::entity::parts;
namespace v = kernel::validation;
using kernel::jsonapi::ErrorObject;

namespace {

// The frame's record: one contact row.
struct ContactRecord : e::Record {
  // PageOf copies item.user_id into the record's id, and the photo map is looked up by that id
  // when the record is rendered.
  ContactListItem item;
};
using ContactFrame = e::Frame<ContactRecord>;

// What the resources of one answer show beyond their rows.
struct ContactPage {
  // Whether the acting user is an administrator; the leading hook turns it into include_sso_email.
  bool admin = false;
  // Keyed by the contact's id, not the attachment's; a contact without a photo has no entry and so
  // gets no "foto" block.
  std::unordered_map<Id, ContactFoto> fotos;
  // Display names by author id, for created_by and updated_by together. An id missing here is
  // shown as its text by AuthorShown.
  std::unordered_map<Id, std::string> names;
  // The invitation's outcome, shown by the create's answer.
  std::optional<std::pair<bool, std::string>> invite;
};

// Returns an owned copy, so it can be used on a temporary such as the result of QueryText without
// leaving a view into freed text.
std::string Tidy(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

// An empty pointer leaves source unset instead of setting one that points nowhere. The title
// matters beyond display, because the error table picks the code of a 400 by it.
ErrorObject Problem(std::string title, std::string detail, std::string pointer = {}) {
  ErrorObject o{.title = std::move(title), .detail = std::move(detail)};
  if (!pointer.empty()) o.source = kernel::jsonapi::ErrorSource{std::move(pointer)};
  return o;
}

// The shape of the 422 answers. Their code comes from the detail text: "user_id is invalid UUID"
// has a row of its own in the error table, other details fall to CONTACT_VALIDATION_FAILED.
ErrorObject Invalid(std::string detail, std::string pointer = {}) {
  return Problem("Validation error", std::move(detail), std::move(pointer));
}

// The text a client may see of a failure: never a database's, which is
// logged with the request id and answered with the catalogue message of the
// step's code.
std::string ClientText(const kernel::http::Exchange& ex, const kernel::Error& err, std::string_view code) {
  // A code the catalogue does not hold gives a null def, and the fallback text is used. The status
  // passed is 400 because Failed, the main caller, answers with 400.
  const auto* def = kernel::apperrors::FindByCode(code);
  return kernel::apperrors::ClientErrorText(err, 400, def ? def->message : std::string_view("invalid request"),
                                            &ex.Values());
}

// An absent parameter reads as empty text, so the filters treat "?role=" and no role at all alike.
std::string QueryText(const kernel::http::Exchange& ex, std::string_view key) { return ex.Query(key).value_or(""); }

// The user_id path parameter, trimmed, as an id.
std::optional<Id> PathID(const kernel::http::Exchange& ex) {
  // None covers both a blank and a malformed parameter; the callers answer either with 422 before
  // they touch the store.
  auto id = Id::Parse(kernel::text::TrimSpace(ex.Param("user_id")));
  if (!id) return std::nullopt;
  return *id;
}

// The rows as the frame's page.
e::Page<ContactRecord> PageOf(std::vector<ContactListItem> rows, std::int64_t total = 0) {
  // A single contact goes through here as well, as a page of one row with total left at 0, so
  // lists and single answers share the same rendering.
  e::Page<ContactRecord> page;
  page.total = total;
  page.rows.reserve(rows.size());
  for (auto& item : rows) {
    ContactRecord r;
    // Taken before item is moved from on the next line.
    r.id = item.user_id;
    r.item = std::move(item);
    page.rows.push_back(std::move(r));
  }
  return page;
}



class ContactOperations {
 public:
  // The context is kept for the life of the object, which the route handlers share.
  explicit ContactOperations(ContactRouteContext c) : c_(std::move(c)) {}

  // ---- answers shared by the operations ----

  kernel::Result<void> Fail(const ContactFrame& f, kernel::http::Exchange& ex, int status,
                            std::vector<ErrorObject> objects) const {
    // Both other failure helpers end here, so the frame writes the error document for each of
    // them.
    return f.Errors(ex, status, std::move(objects));
  }
  // The one-error form, for a status and text the handler has chosen itself.
  kernel::Result<void> Fail(const ContactFrame& f, kernel::http::Exchange& ex, int status, std::string title,
                            std::string detail, std::string pointer = {}) const {
    return Fail(f, ex, status, {Problem(std::move(title), std::move(detail), std::move(pointer))});
  }
  // For a failure reported by a service: the status is fixed at 400, and code chooses the fallback
  // message. The code in the answer is not this argument but follows from the title, so the two
  // should name the same step.
  kernel::Result<void> Failed(const ContactFrame& f, kernel::http::Exchange& ex, std::string title,
                              std::string_view code, const kernel::Error& err) const {
    return Fail(f, ex, 400, std::move(title), ClientText(ex, err, code));
  }

  // The authors' names and the photos of the page's rows: one read of the
  // names and one of the attachments for the whole page. A failed read is
  // the answer's failure.
  kernel::Result<ContactPage> LookUp(const kernel::Context& ctx, const e::Page<ContactRecord>& page, bool admin) const {
    // Works in two passes over the rows: the first collects ids for the bulk reads, the second
    // joins the attachments to their contacts.
    ContactPage shown{.admin = admin};
    std::vector<Id> authors, attachments;
    for (const auto& r : page.rows) {
      // Empty ids are left out. Repeats are kept, so two rows by the same author put that id in
      // the list twice.
      if (!r.item.created_by.Empty()) authors.push_back(r.item.created_by);
      if (!r.item.updated_by.Empty()) authors.push_back(r.item.updated_by);
      if (!r.item.profile_attachment_id.Empty()) attachments.push_back(r.item.profile_attachment_id);
    }
    // Names are read only after the photos are built; a failure of either read drops the whole
    // page rather than showing half of it.
    auto found = AttachmentsByID(ctx, attachments);
    if (!found) return std::unexpected(found.error());
    for (const auto& r : page.rows) {
      const Id& attachment = r.item.profile_attachment_id;
      if (attachment.Empty()) continue;
      // Starts from the stored id, so a contact whose attachment was not found still gets a photo
      // block, with that id, empty URLs and no size.
      ContactFoto foto{.uuid = attachment.ToString()};
      if (auto it = found->find(attachment); it != found->end()) {
        foto.uuid = it->second.id.ToString();
        // An attachment may come without its file; the URLs and the size then stay unset while the
        // id is still shown.
        if (it->second.file) {
          auto urls = files::ResolveFileManagerDownloadURLs(ctx, c_.storage.get(), &*it->second.file);
          foto.download_url = Tidy(urls.original_url);
          foto.thumbnail_download_url = Tidy(urls.thumbnail_url);
          foto.original_size_bytes = urls.original_size_bytes;
        }
      }
      // Keyed by the row's id, which is how the leading hook looks it up.
      shown.fotos[r.id] = std::move(foto);
    }
    auto names = kernel::userctx::LookUpDisplayNames(ctx, authors);
    if (!names) return std::unexpected(names.error());
    shown.names = std::move(*names);
    return shown;
  }

  // The photo attachments of ids, each with its file, by id: none without a
  // file manager, and a photo then shows its stored id alone.
  kernel::Result<std::unordered_map<Id, files::Attachment>> AttachmentsByID(const kernel::Context& ctx,
                                                                            std::span<const Id> ids) const {
    std::unordered_map<Id, files::Attachment> by_id;
    // An empty map is a success here, not a failure; LookUp then falls back to the stored id of
    // each photo.
    if (!c_.file_manager || ids.empty()) return by_id;
    auto found = c_.file_manager->GetAttachmentsByIDs(ctx, ids);
    if (!found) return std::unexpected(found.error());
    for (auto& a : *found) {
      // Copied out first, so that the key does not refer into the value being moved in the same
      // call.
      const Id id = a.id;
      // emplace keeps the first entry if the same id comes back twice.
      by_id.emplace(id, std::move(a));
    }
    return by_id;
  }

  // The resources of the page, comma-separated.
  kernel::Result<std::string> Resources(const ContactFrame& f, const kernel::Context& ctx,
                                        const e::Page<ContactRecord>& page, bool admin,
                                        std::optional<std::pair<bool, std::string>> invite = std::nullopt) const {
    // Must run in the caller's ctx: inside a transaction that is the one that can see rows not yet
    // committed.
    auto shown = LookUp(ctx, page, admin);
    if (!shown) return std::unexpected(shown.error());
    shown->invite = std::move(invite);
    std::string out;
    // The page travels as std::any and the hooks cast it back to exactly ContactPage; another type
    // put in here would make them render without authors, photo or SSO e-mail.
    f.RenderWith(out, page, std::any(std::move(*shown)));
    // The text has no enclosing brackets: a single contact is sent as it stands, and ListWith adds
    // the brackets for an array.
    return out;
  }

  // writeContactByID: the contact read back, 200.
  kernel::Result<void> WriteByID(const ContactFrame& f, kernel::http::Exchange& ex, const Id& id) const {
    // The result has two layers: an error means the read failed (400), while a value holding
    // nothing means there is no such contact (404).
    auto row = c_.contacts->GetContactByID(ex.Ctx(), id);
    if (!row) return Failed(f, ex, "Get failed", "CONTACT_GET_FAILED", row.error());
    if (!*row) return Fail(f, ex, 404, "Not found", "contact not found");
    // Asked after the row is known to exist, so a missing contact is answered without this read.
    auto admin = c_.contacts->IsActorAdmin(ex.Ctx());
    if (!admin) return Failed(f, ex, "Get failed", "CONTACT_GET_FAILED", admin.error());
    std::vector<ContactListItem> rows;
    rows.push_back(std::move(**row));
    auto shown = Resources(f, ex.Ctx(), PageOf(std::move(rows)), *admin);
    if (!shown) return Failed(f, ex, "Get failed", "CONTACT_GET_FAILED", shown.error());
    parts::SendDocument(ex.Res(), 200, *shown);
    return {};
  }

  // The contact as its answer shows it, read in ctx; none when it is gone.
  kernel::Result<std::optional<std::string>> Shown(const ContactFrame& f, const kernel::Context& ctx,
                                                   const Id& id) const {
    // The same steps as WriteByID, but with failures returned instead of answered, because the
    // caller may still have to undo a transaction before anything is sent.
    auto row = c_.contacts->GetContactByID(ctx, id);
    if (!row) return std::unexpected(row.error());
    // A success that holds nothing: the contact is gone. This is kept apart from an error so that
    // WriteAndShow can tell a 404 from a failed read.
    if (!*row) return std::optional<std::string>();
    auto admin = c_.contacts->IsActorAdmin(ctx);
    if (!admin) return std::unexpected(admin.error());
    std::vector<ContactListItem> rows;
    rows.push_back(std::move(**row));
    auto shown = Resources(f, ctx, PageOf(std::move(rows)), *admin);
    if (!shown) return std::unexpected(shown.error());
    return std::optional<std::string>(std::move(*shown));
  }

  // write, then the contact read back, in one transaction, answered 200 with
  // it: a read that fails undoes the write ("Get failed"); write's own
  // failure is answered by failed.
  kernel::Result<void> WriteAndShow(const ContactFrame& f, kernel::http::Exchange& ex, const Id& id,
                                    const std::function<kernel::Result<void>()>& write,
                                    const std::function<kernel::Result<void>(const kernel::Error&)>& failed) const {
    // Both are set inside the transaction and read after it. The flag separates a failed read-back
    // from a failed write, which reach this point as the same kind of error.
    bool read_failed = false;
    std::optional<std::string> doc;
    auto done = InTransaction(ex, [&]() -> kernel::Result<void> {
      read_failed = false;
      // Handing the error back, rather than answering here, lets the transaction end as failed
      // first.
      if (auto written = write(); !written) return written;
      // ex.Ctx() is the transaction's context at this point, so the read sees the write just made.
      auto shown = Shown(f, ex.Ctx(), id);
      if (!shown) {
        read_failed = true;
        return std::unexpected(shown.error());
      }
      // A contact that is gone leaves doc empty without failing the body; the 404 is answered
      // below, outside the transaction.
      doc = std::move(*shown);
      return {};
    });
    // An error raised by the transaction itself, with read_failed still false, goes to failed like
    // an error of the write.
    if (!done)
      return read_failed ? Failed(f, ex, "Get failed", "CONTACT_GET_FAILED", done.error()) : failed(done.error());
    if (!doc) return Fail(f, ex, 404, "Not found", "contact not found");
    // Sent after the transaction has ended, so no 200 goes out for a write that was then undone.
    parts::SendDocument(ex.Res(), 200, *doc);
    return {};
  }

  // ---- reads ----

  ListFilter FilterOf(const kernel::http::Exchange& ex, const parts::ListQuery& q) const {
    // Builds the service's filter from the query. Paging and search come from q, which was read by
    // the entity's list rules; the other values are read here by name.
    ListFilter filter;
    filter.role = normalizeContactRoleCode(QueryText(ex, "role"));
    // The plural is accepted as an alias: "?role=technicians" filters as "technician".
    if (filter.role == "technicians") filter.role = "technician";
    filter.pilot_category = Tidy(QueryText(ex, "pilot_category"));
    // The flags have three states: true, false, and unset when the parameter is missing or not
    // understood.
    filter.chief_doctor = parseOptionalBoolQuery(QueryText(ex, "chief_doctor"));
    filter.chief_technician = parseOptionalBoolQuery(QueryText(ex, "chief_technician"));
    filter.responsible_complaint = parseOptionalBoolQuery(QueryText(ex, "responsible_complaint"));
    filter.chief_pilot = parseOptionalBoolQuery(QueryText(ex, "chief_pilot"));
    filter.ifr_qualified = parseOptionalBoolQuery(QueryText(ex, "ifr_qualified"));
    filter.search = Tidy(q.search);
    // Passed on as free text; the handlers do not check the sort themselves.
    filter.sort = Tidy(QueryText(ex, "sort"));
    filter.limit = q.Limit();
    filter.offset = q.Offset();
    return filter;
  }

  // "1" and "yes" give true, "0" and "no" give false, while "maybe" or empty text gives none. An
  // unreadable flag therefore does not fail the request, it just leaves that filter unset.
  static std::optional<bool> parseOptionalBoolQuery(std::string_view text) {
    const std::string v = normalizeContactRoleCode(text);
    if (v == "1" || v == "y" || v == "yes" || v == "true") return true;
    if (v == "0" || v == "n" || v == "no" || v == "false") return false;
    return std::nullopt;
  }

  // The shared body of both listings. They differ only in how q was read from the request and in
  // which meta block the answer carries.
  kernel::Result<void> ListWith(const ContactFrame& f, kernel::http::Exchange& ex, const parts::ListQuery& q,
                                e::Meta meta) const {
    // The administrator check comes first, so its failure is answered before the list is queried.
    auto admin = c_.contacts->IsActorAdmin(ex.Ctx());
    if (!admin) return Failed(f, ex, "List failed", "CONTACT_LIST_FAILED", admin.error());
    auto found = c_.contacts->ListContacts(ex.Ctx(), FilterOf(ex, q));
    if (!found) return Failed(f, ex, "List failed", "CONTACT_LIST_FAILED", found.error());
    // The total comes from the service and goes both to the page and to the meta block; it is not
    // the number of rows on this page.
    const std::int64_t total = found->total;
    const auto page = PageOf(std::move(found->rows), total);
    auto shown = Resources(f, ex.Ctx(), page, *admin);
    if (!shown) return Failed(f, ex, "List failed", "CONTACT_LIST_FAILED", shown.error());
    // Resources returns comma-separated objects, so the brackets make the array; a page that
    // renders to nothing becomes "[]".
    parts::SendDocument(ex.Res(), 200, "[" + *shown + "]", parts::ListMeta(meta, q, total));
    return {};
  }

  // Reads limit and offset by the list rules: 20 rows by default, 1000 at most.
  kernel::Result<void> List(const ContactFrame& f, kernel::http::Exchange& ex) const {
    const auto& rules = f.entity().list;
    return ListWith(f, ex, parts::ReadListQuery(ex, rules), rules.meta);
  }

  // Uses the datatable's own rules, which take a page number and accept "limit" or "size" for the
  // page length.
  kernel::Result<void> Datatable(const ContactFrame& f, kernel::http::Exchange& ex) const {
    const auto& rules = f.entity().list;
    return ListWith(f, ex, parts::ReadDatatableQuery(ex, rules), rules.datatable.meta);
  }

  // The pointer "/path/user_id" tells the client that the fault is in the URL, not in the body.
  kernel::Result<void> Get(const ContactFrame& f, kernel::http::Exchange& ex) const {
    auto id = PathID(ex);
    if (!id) return Fail(f, ex, 422, {Invalid("user_id is invalid UUID", "/path/user_id")});
    return WriteByID(f, ex, *id);
  }

  // Maps the service's failures to answers: a missing contact to 404, a delete conflict and the
  // rest to 400.
  kernel::Result<void> Delete(const ContactFrame& f, kernel::http::Exchange& ex) const {
    auto id = PathID(ex);
    if (!id) return Fail(f, ex, 422, {Invalid("user_id is invalid UUID")});
    if (auto done = c_.contacts->DeleteContact(ex.Ctx(), *id); !done) {
      const auto& err = done.error();
      // These two kinds are answered with the error's own message. Others go through Failed, which
      // keeps database text away from the client.
      if (err.Is(core::db::ErrNotFound())) return Fail(f, ex, 404, "Delete failed", err.Message());
      if (err.As<kernel::apperrors::DeleteConflictError>()) return Fail(f, ex, 400, "Delete failed", err.Message());
      return Failed(f, ex, "Delete failed", "CONTACT_DELETE_FAILED", err);
    }
    parts::SendDeleted(ex.Res(), "contact");
    return {};
  }

  // ---- narrow updates and bulk ----

  // The path id, the body as its record checked by its rules, then call,
  // answered with the contact read back.
  template <class Body>
  kernel::Result<void> Narrow(
      const ContactFrame& f, kernel::http::Exchange& ex, std::string title, std::string_view code,
      const std::function<kernel::Result<void>(const kernel::Context&, const Id&, const Body&)>& call) const {
    // The checks run from cheap to costly: path id, JSON, field rules, and only then the write. A
    // refusal in the first three opens no transaction.
    auto id = PathID(ex);
    if (!id) return Fail(f, ex, 422, {Invalid("user_id is invalid UUID")});
    Body body;
    if (auto read = ReadContactBody(ex.Req().body, body); !read) {
      return Fail(f, ex, 400, "Invalid JSON", read.error().Message());
    }
    // Rule violations are answered together, not only the first one.
    if (auto errors = v::Validator{}.ValidateStruct(body); !errors.empty()) return Fail(f, ex, 422, errors);
    // The lambdas hold references to locals of this call, which is sound because WriteAndShow runs
    // them before it returns. The title is moved out in the failure path, so that path may run
    // only once per request.
    return WriteAndShow(
        f, ex, *id, [&]() { return call(ex.Ctx(), *id, body); },
        [&](const kernel::Error& err) { return Failed(f, ex, std::move(title), code, err); });
  }

  // This and the handlers after it only choose the body type, the title, the code and the service
  // call; Narrow does the work. A new narrow update also needs a Field entry and an error table
  // row for its title.
  kernel::Result<void> Status(const ContactFrame& f, kernel::http::Exchange& ex) const {
    return Narrow<ContactStatusUpdateRequest>(
        f, ex, "Update status failed", "CONTACT_UPDATE_STATUS_FAILED",
        [this](const kernel::Context& ctx, const Id& id, const ContactStatusUpdateRequest& b) {
          return c_.contacts->UpdateContactStatus(ctx, id, b.is_active);
        });
  }
  // Passes the role as a code, unlike Create and Update, which take role ids and resolve them to
  // codes.
  kernel::Result<void> Role(const ContactFrame& f, kernel::http::Exchange& ex) const {
    return Narrow<ContactRoleUpdateRequest>(
        f, ex, "Update role failed", "CONTACT_UPDATE_ROLE_FAILED",
        [this](const kernel::Context& ctx, const Id& id, const ContactRoleUpdateRequest& b) {
          return c_.contacts->UpdateContactRole(ctx, id, b.role_code);
        });
  }
  // Replaces just the pilot category, without the payload checks that Update makes for a whole
  // pilot block.
  kernel::Result<void> PilotCategory(const ContactFrame& f, kernel::http::Exchange& ex) const {
    return Narrow<ContactPilotCategoryUpdateRequest>(
        f, ex, "Update pilot category failed", "CONTACT_UPDATE_PILOT_CATEGORY_FAILED",
        [this](const kernel::Context& ctx, const Id& id, const ContactPilotCategoryUpdateRequest& b) {
          return c_.contacts->UpdatePilotCategory(ctx, id, b.pilot_category);
        });
  }
  // Both licence numbers go to the service in one call, so they are written under the same
  // transaction.
  kernel::Result<void> License(const ContactFrame& f, kernel::http::Exchange& ex) const {
    return Narrow<ContactLicenseUpdateRequest>(
        f, ex, "Update license failed", "CONTACT_UPDATE_LICENSE_FAILED",
        [this](const kernel::Context& ctx, const Id& id, const ContactLicenseUpdateRequest& b) {
          return c_.contacts->UpdateLicense(ctx, id, b.license_no, b.medical_license_no);
        });
  }
  kernel::Result<void> ChiefFlags(const ContactFrame& f, kernel::http::Exchange& ex) const {
    return Narrow<ContactChiefFlagsUpdateRequest>(
        f, ex, "Update chief flags failed", "CONTACT_UPDATE_CHIEF_FLAGS_FAILED",
        [this](const kernel::Context& ctx, const Id& id, const ContactChiefFlagsUpdateRequest& b) {
          // Only these four fields are assigned; the rest of the patch keeps its defaults.
          ProfilePatch patch;
          patch.is_chief_pilot = b.is_chief_pilot;
          patch.is_chief_physician = b.is_chief_physician;
          patch.is_chief_technician = b.is_chief_technician;
          patch.is_chief_physician_in_charge = b.is_chief_physician_in_charge;
          return c_.contacts->UpdateChiefFlags(ctx, id, patch);
        });
  }
  // Changes one flag through its own service call instead of a ProfilePatch.
  kernel::Result<void> ResponsibleComplaints(const ContactFrame& f, kernel::http::Exchange& ex) const {
    return Narrow<ContactResponsibleComplaintsRequest>(
        f, ex, "Update responsible complaints failed", "CONTACT_UPDATE_RESPONSIBLE_COMPLAINTS_FAILED",
        [this](const kernel::Context& ctx, const Id& id, const ContactResponsibleComplaintsRequest& b) {
          return c_.contacts->UpdateResponsibleComplaints(ctx, id, b.is_responsible_complaints);
        });
  }

  // Unlike the narrow updates, this answers with a count instead of the contacts, so there is no
  // read-back and no transaction opened here.
  kernel::Result<void> Bulk(const ContactFrame& f, kernel::http::Exchange& ex) const {
    ContactBulkUpdateRequest body;
    if (auto read = ReadContactBody(ex.Req().body, body); !read) {
      return Fail(f, ex, 400, "Invalid JSON", read.error().Message());
    }
    if (auto errors = v::Validator{}.ValidateStruct(body); !errors.empty()) return Fail(f, ex, 422, errors);
    std::vector<Id> ids;
    // All ids are parsed before anything is written: for "A, bad, C" the request is refused and A
    // is left unchanged.
    for (const auto& text : body.user_ids) {
      auto id = Id::Parse(kernel::text::TrimSpace(text));
      if (!id) return Fail(f, ex, 422, {Invalid("user_ids contains invalid UUID", "/data/attributes/user_ids")});
      ids.push_back(*id);
    }
    // The ids are passed on as given, repeats included; the count shown is the one the service
    // reports.
    auto count = c_.contacts->BulkUpdateStatus(ex.Ctx(), ids, body.is_active);
    if (!count) return Failed(f, ex, "Bulk update failed", "CONTACT_BULK_UPDATE_FAILED", count.error());
    // Written by hand because this answer is not a contact: it has its own type and no id.
    std::string data = "{\"type\":\"contact_bulk_update\",\"attributes\":{";
    {
      // The inner block ends the writer's life before the closing braces are appended to the same
      // string, so whatever it writes on destruction still falls inside the attributes.
      e::AttributeWriter w(data, e::KeyOrder::Lexical);
      w.Flag("updated", true);
      w.Number("count", *count);
    }
    data += "}}";
    parts::SendDocument(ex.Res(), 200, data);
    return {};
  }

  // ---- create and update ----

  kernel::Result<void> Create(const ContactFrame& f, kernel::http::Exchange& ex) const;
  kernel::Result<void> Update(const ContactFrame& f, kernel::http::Exchange& ex) const;

 private:
  // resolveContactProfileAttachmentID: the attachment tying the file to the
  // contact; none for a blank text; answered when the resolver wrote its
  // refusal.
  files::ResolvedAttachment ResolvePhoto(kernel::http::Exchange& ex, const Id& contact, std::string_view file) const {
    // Needs the id of an existing contact, since the attachment refers to it; that is why Create
    // calls this after the contact has been inserted.
    const std::string text = Tidy(file);
    // Neither answered nor an attachment id: the callers then go on without linking a photo.
    if (text.empty()) return {};
    // The resolver gets the exchange because it may write the refusal itself. The callers must
    // check answered before anything else and then send nothing more. This title is passed for
    // create and update alike.
    return files::resolveAttachmentIDFromInput(ex, "Update failed",
                                               {.file_manager = c_.file_manager.get(),
                                                .raw_file_id = text,
                                                .attachment_field = "profile_attachment_id",
                                                .file_field = "file_uuid",
                                                .ref_type = "user_profile",
                                                .ref_id = contact.ToString(),
                                                .category = std::string("profile_picture"),
                                                .is_primary = true,
                                                .actor_id = kernel::handlers::ActorUserID(ex.Values())});
  }

  // Runs fn with the exchange's context carrying one transaction of the
  // contact store, which the file manager's writes join as well; the
  // exchange's own context is back afterwards.
  kernel::Result<void> InTransaction(kernel::http::Exchange& ex,
                                     const std::function<kernel::Result<void>()>& fn) const {
    // A copy, since SetCtx below replaces what the exchange holds.
    const kernel::Context outer = ex.Ctx();
    auto done = c_.contacts->WithTransaction(outer, [&](const kernel::Context& tx) -> kernel::Result<void> {
      // From here, helpers that read ex.Ctx() join the transaction without being told of it. A
      // context saved before this point would bypass it.
      ex.SetCtx(tx);
      auto r = fn();
      ex.SetCtx(outer);
      return r;
    });
    // Restored once more after the store returns, so that the steps that follow, such as the
    // answer or the invitation, do not run on a finished transaction's context.
    ex.SetCtx(outer);
    return done;
  }

  // The roles a request asks for. After ResolveCodes succeeds, codes[i] belongs to ids[i], and the
  // primary role is at the front of both.
  struct RoleIDs {
    // An empty id means that there is no primary role.
    Id primary;
    std::vector<Id> ids;
    std::vector<std::string> codes;
    // Used by Update alone: true means the role assignment is to be written, and with ids empty
    // that removes the roles. False leaves the stored roles as they are.
    bool change = false;
  };
  // Resolves each id's code: 422 for an unknown role or one outside the six
  // contact roles (when checked), 400 with title for another failure.
  std::optional<kernel::Result<void>> ResolveCodes(const ContactFrame& f, kernel::http::Exchange& ex,
                                                   std::string_view title, std::string_view code, RoleIDs& roles,
                                                   bool check_supported) const;

  // One instance serves all requests through const methods, so nothing that belongs to a single
  // request may be kept beside it.
  ContactRouteContext c_;
};

// normalizeContactAssignedRoleIDs: the primary first, then ids; empty ids
// and repeats dropped.
std::vector<Id> AssignedRoleIDs(const Id& primary, const std::vector<Id>& ids) {
  // Primary A with ids B, A, B gives A, B. An empty primary with B, A gives B, A, so the first id
  // given leads.
  std::vector<Id> out;
  auto add = [&](const Id& id) {
    if (!id.Empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  add(primary);
  for (const auto& id : ids) add(id);
  return out;
}

// The code is normalised before it is compared, so the list in ContactRoleCodes has to hold
// normalised codes.
bool SupportedRole(std::string_view code) {
  const auto& six = ContactRoleCodes();
  return std::find(six.begin(), six.end(), normalizeContactRoleCode(code)) != six.end();
}

std::optional<kernel::Result<void>> ContactOperations::ResolveCodes(const ContactFrame& f, kernel::http::Exchange& ex,
                                                                    std::string_view title, std::string_view code,
                                                                    RoleIDs& roles, bool check_supported) const {
  // Stops at the first id that fails. roles.codes is then only partly filled, which does no harm
  // because the caller returns the answer.
  for (const auto& id : roles.ids) {
    auto resolved = c_.contacts->ResolveRoleCodeByID(ex.Ctx(), id);
    if (!resolved) {
      // An id that names no role is the client's mistake and gets 422; another failure of the
      // lookup is answered as a failure of the step.
      if (resolved.error().Is(core::db::ErrNotFound())) {
        return Fail(f, ex, 422, {Invalid("one or more role_ids do not exist", "/data/attributes/role_ids")});
      }
      return Failed(f, ex, std::string(title), code, resolved.error());
    }
    // Create passes false and tests the codes later, so that an unsupported role is reported
    // together with its other validation errors. Update passes true and stops here.
    if (check_supported && !SupportedRole(*resolved)) {
      return Fail(f, ex, 422,
                  {Invalid("one or more role_ids are not supported contact roles", "/data/attributes/role_ids")});
    }
    roles.codes.push_back(*resolved);
  }
  // None means go on. A value means the request has been answered already, and the caller must
  // return it without writing again.
  return std::nullopt;
}

// Checks the body, turns role ids into codes, writes contact and photo in one transaction, then
// sends the invitation and answers 201. The resource is rendered last, because it shows the
// outcome of the invitation.
kernel::Result<void> ContactOperations::Create(const ContactFrame& f, kernel::http::Exchange& ex) const {
  auto body = ReadContactCreate(ex.Req().body);
  if (!body) return Fail(f, ex, 400, "Invalid JSON", body.error().Message());
  // Refers into body, which therefore has to stay alive for the whole method.
  auto& a = body->attributes;
  a.sso_email = Tidy(a.sso_email);  // only spaces: no SSO e-mail, not checked as an address
  if (auto errors = v::Validator{}.ValidateStruct(a); !errors.empty()) return Fail(f, ex, 422, std::move(errors));
  if (a.payloads.pilot) {
    // Needs more than the per-field rules can express, so it is checked separately, and only when
    // a pilot block was given.
    if (auto refused = validatePilotDULBasePayload(*a.payloads.pilot)) return Fail(f, ex, 422, {*refused});
  }

  // Role ids: role_ids (blanks dropped), then role_id; every one a UUID.
  RoleIDs roles;
  {
    // The order decides the primary role: with role_ids " ", A and role_id B the candidates are A,
    // B and A becomes primary. role_id leads only when role_ids has no text in it.
    std::vector<std::string> candidates;
    for (const auto& t : a.role_ids) {
      if (auto trimmed = Tidy(t); !trimmed.empty()) candidates.push_back(std::move(trimmed));
    }
    if (auto trimmed = Tidy(a.role_id); !trimmed.empty()) candidates.push_back(std::move(trimmed));
    // One error per unreadable id, so the client sees them all in one answer.
    std::vector<ErrorObject> errors;
    std::vector<Id> ids;
    for (const auto& t : candidates) {
      auto id = Id::Parse(t);
      if (!id) {
        errors.push_back(Invalid("role_ids contains invalid UUID", "/data/attributes/role_ids"));
        continue;
      }
      ids.push_back(*id);
    }
    if (!errors.empty()) return Fail(f, ex, 422, std::move(errors));
    // No primary is passed in, so the first distinct id takes that place.
    roles.ids = AssignedRoleIDs(Id(), ids);
    if (!roles.ids.empty()) roles.primary = roles.ids.front();
  }
  if (auto answered = ResolveCodes(f, ex, "Create failed", "CONTACT_CREATE_FAILED", roles, false)) return *answered;
  std::vector<std::string> codes = roles.codes;
  // Without role ids the payload blocks that are present decide which profiles are written.
  // roles.ids stays empty, so no role is assigned from them by id.
  if (codes.empty()) codes = a.payloads.Present();

  // validateContactCreatePayload: the type, the supported roles, the payloads.
  {
    // Type, roles and payloads are checked together and answered at once.
    std::vector<ErrorObject> errors;
    if (Tidy(body->type) != "contact_create") {
      errors.push_back(Invalid("type must be contact_create", "/data/type"));
    }
    // True for an empty list, so a contact with neither roles nor payloads passes this check.
    if (!std::all_of(codes.begin(), codes.end(), SupportedRole)) {
      errors.push_back(Invalid("one or more role_ids are not supported contact roles", "/data/attributes/role_ids"));
    }
    for (auto& o : validateRoleSpecificCreatePayload(codes, body->type, a.payloads)) errors.push_back(std::move(o));
    if (!errors.empty()) return Fail(f, ex, 422, std::move(errors));
  }

  // Filled completely before the transaction starts, which keeps text handling and validation out
  // of it.
  CreateInput in{.role_id = roles.primary, .role_ids = roles.ids};
  in.user.email = Tidy(a.email);
  in.user.username = Tidy(a.username);
  in.user.first_name = Tidy(a.first_name);
  in.user.last_name = Tidy(a.last_name);
  in.user.mobile_phone = Tidy(a.mobile_phone);
  in.user.timezone = Tidy(a.timezone);
  // Left unset when blank, which keeps "no SSO e-mail" apart from an empty address.
  if (auto sso = Tidy(a.sso_email); !sso.empty()) in.user.sso_email = std::move(sso);
  in.user.is_admin = a.is_admin;
  in.user.sortkey = a.sortkey;
  in.user.is_active = a.is_active;
  // One profile per code in the order of codes, so the first belongs to the primary role.
  for (const auto& code : codes) {
    in.profiles.push_back({.role_code = normalizeContactRoleCode(code), .patch = ProfilePatchFor(code, a.payloads)});
  }
  // The single profile repeats the first entry of the list; with no codes it keeps its default.
  if (!in.profiles.empty()) in.profile = in.profiles.front().patch;

  // The contact, its photo's attachment, the link to it and the contact
  // read back in one transaction: a refused photo or a failed statement
  // leaves none of them.
  Id id;
  // Set inside the transaction to tell its failures apart afterwards: a refused photo that has
  // been answered, a failed read-back, or otherwise a failed write.
  bool answered = false, read_failed = false;
  std::optional<e::Page<ContactRecord>> page;
  ContactPage looked;
  auto made = InTransaction(ex, [&]() -> kernel::Result<void> {
    // Each run of the body starts from a clean state, so flags from an earlier run cannot decide
    // the answer.
    answered = read_failed = false;
    page.reset();
    auto created = c_.contacts->CreateContact(ex.Ctx(), in);
    if (!created) return std::unexpected(created.error());
    id = *created;
    // Has to follow the insert, because the attachment is tied to the new contact's id.
    if (!Tidy(a.file_uuid).empty()) {
      auto photo = ResolvePhoto(ex, id, a.file_uuid);
      if (photo.answered) {
        answered = true;
        // The response is already written; this error exists only to make the transaction fail, so
        // that the new contact goes too. Its text is not shown.
        return kernel::Fail("the photo was refused");
      }
      if (photo.attachment_id) {
        // A second write that carries only the contact's id and its photo; the attachment id was
        // not known when the contact was inserted.
        UpdateInput linked{.user_id = id};
        linked.user.profile_attachment_id = *photo.attachment_id;
        if (auto done = c_.contacts->UpdateContact(ex.Ctx(), linked); !done) return done;
      }
    }
    // Raised before the reads and lowered after them, so each early return in between counts as a
    // failed read-back without marking it separately.
    read_failed = true;
    auto row = c_.contacts->GetContactByID(ex.Ctx(), id);
    if (!row) return std::unexpected(row.error());
    // A row that cannot be found is no failure here: page stays empty and the short answer below
    // is sent instead.
    if (*row) {
      auto admin = c_.contacts->IsActorAdmin(ex.Ctx());
      if (!admin) return std::unexpected(admin.error());
      std::vector<ContactListItem> rows;
      rows.push_back(std::move(**row));
      page = PageOf(std::move(rows));
      // Looked up inside the transaction, so the new attachment is visible to the read, but not
      // rendered yet.
      auto found = LookUp(ex.Ctx(), *page, *admin);
      if (!found) return std::unexpected(found.error());
      looked = std::move(*found);
    }
    read_failed = false;
    return {};
  });
  // Tested before made, since a refused photo also leaves made as an error and would otherwise be
  // answered twice.
  if (answered) return {};
  if (!made) {
    if (read_failed) return Failed(f, ex, "Get failed", "CONTACT_GET_FAILED", made.error());
    // A taken username is a conflict the client can resolve, so it gets 409 and a fixed text.
    if (made.error().Is(ErrUsernameAlreadyExists())) return Fail(f, ex, 409, "Conflict", "username already exists");
    return Failed(f, ex, "Create failed", "CONTACT_CREATE_FAILED", made.error());
  }

  // Once the contact is there for good.
  std::pair<bool, std::string> invite{false, ""};
  // Runs after the transaction, so no invitation goes out for a contact that was rolled back. A
  // failure here does not undo the contact: the answer is still 201, with invite_sent false and
  // the reason in invite_error. Without an inviter it shows false and an empty text.
  if (c_.inviter) {
    if (auto sent = c_.inviter(ex.Ctx(), id); sent) {
      invite.first = true;
    } else {
      invite.second = ClientText(ex, sent.error(), "CONTACT_CREATE_FAILED");
    }
  }

  // The contact was created but could not be read back, so the answer is built from its id and the
  // invitation's outcome alone.
  if (!page) {
    std::string data = "{\"type\":\"contact\",\"id\":\"" + id.ToString() + "\",\"attributes\":{";
    {
      e::AttributeWriter w(data, e::KeyOrder::Lexical);
      w.Flag("created", true);
      w.Flag("invite_sent", invite.first);
      w.Text("invite_error", invite.second);
    }
    data += "}}";
    parts::SendDocument(ex.Res(), 201, data);
    return {};
  }
  // Setting invite is what makes the trailing hook write the two invitation keys; other answers
  // leave it unset.
  looked.invite = std::move(invite);
  std::string data;
  f.RenderWith(data, *page, std::any(std::move(looked)));
  parts::SendDocument(ex.Res(), 201, data);
  return {};
}

// A partial update: fields absent from the body stay unset in UpdateInput. The current row is read
// first, because the role rules and the permitted payloads depend on what the contact holds.
kernel::Result<void> ContactOperations::Update(const ContactFrame& f, kernel::http::Exchange& ex) const {
  auto id = PathID(ex);
  if (!id) return Fail(f, ex, 422, {Invalid("user_id is invalid UUID", "/path/user_id")});
  auto body = ReadContactUpdate(ex.Req().body);
  if (!body) return Fail(f, ex, 400, "Invalid JSON", body.error().Message());
  auto& a = body->attributes;

  // A blank sso_email asks to clear it; it is not checked as an address.
  bool clear_sso = false;
  // Three cases: absent leaves the address alone, blank clears it, and other text replaces it.
  if (a.sso_email) {
    a.sso_email = Tidy(*a.sso_email);
    if (a.sso_email->empty()) {
      clear_sso = true;
      // Taken out so that the validator does not test an empty text as an address; the empty text
      // is put back after validation as the mark for clearing.
      a.sso_email.reset();
    }
  }
  // The sign-in address and the names are never blanked: the write would
  // store an empty text.
  {
    std::vector<ErrorObject> errors;
    // Refuses a field that was sent blank, such as email "  ", but accepts one that was not sent.
    // The errors of all three fields are collected before answering.
    auto required = [&](const std::optional<std::string>& value, std::string_view name) {
      if (value && Tidy(*value).empty()) {
        errors.push_back(Invalid(std::string(name) + " cannot be empty", "/data/attributes/" + std::string(name)));
      }
    };
    required(a.email, "email");
    required(a.first_name, "first_name");
    required(a.last_name, "last_name");
    if (!errors.empty()) return Fail(f, ex, 422, std::move(errors));
  }
  if (auto errors = v::Validator{}.ValidateStruct(a); !errors.empty()) return Fail(f, ex, 422, std::move(errors));
  if (a.payloads.pilot) {
    if (auto refused = validatePilotDULBasePayload(*a.payloads.pilot)) return Fail(f, ex, 422, {*refused});
  }
  // From here on, an empty sso_email means clear and an unset one means no change.
  if (clear_sso) a.sso_email = std::string();
  if (Tidy(body->type) != "contact_update") {
    return Fail(f, ex, 422, {Invalid("type must be contact_update", "/data/type")});
  }

  // Read before the transaction of the write begins; the update itself can still find the contact
  // gone, which the failure handler answers with 404.
  auto current = c_.contacts->GetContactByID(ex.Ctx(), *id);
  if (!current) return Failed(f, ex, "Get failed", "CONTACT_GET_FAILED", current.error());
  if (!*current) return Fail(f, ex, 404, "Not found", "contact not found");
  const ContactListItem& row = **current;
  const std::string current_role = normalizeContactRoleCode(row.role_code);

  // parseContactUpdateRoleIDs.
  RoleIDs roles;
  {
    // given means role_id holds an id; clear means it was sent blank or as "null". With neither
    // set, role_id was absent.
    bool given = false;
    bool clear = false;
    if (a.role_id) {
      const std::string text = Tidy(*a.role_id);
      // The word "null" in any ASCII case is taken like a blank text.
      if (text.empty() || kernel::text::ToLowerASCII(text) == "null") {
        clear = true;
      } else {
        given = true;
        auto primary = Id::Parse(text);
        if (!primary) return Fail(f, ex, 422, {Invalid("role_id is invalid UUID", "/data/attributes/role_id")});
        roles.primary = *primary;
      }
    }
    // No usable role_id and no role_ids: the roles change only if role_id was sent blank, and with
    // ids empty that removes them all.
    if (!given && !a.role_ids) {
      roles.change = clear;
    } else if (a.role_ids && a.role_ids->empty()) {
      // A primary role together with an empty list contradicts itself, so it is refused instead of
      // guessing which one was meant.
      if (given) {
        return Fail(f, ex, 422,
                    {Invalid("role_ids cannot be empty when role_id is provided", "/data/attributes/role_ids")});
      }
      // An empty role_ids on its own also removes all roles.
      roles = RoleIDs{.change = true};
    } else {
      std::vector<Id> entries;
      if (a.role_ids) {
        for (const auto& t : *a.role_ids) {
          auto entry = Id::Parse(kernel::text::TrimSpace(t));
          if (!entry) return Fail(f, ex, 422, {Invalid("role_ids contains invalid UUID", "/data/attributes/role_ids")});
          entries.push_back(*entry);
        }
        // The list cannot be empty here, as the branch above took that case, so front() is valid.
        // A blank role_id sent with a filled list is overruled by the list.
        if (!given) roles.primary = entries.front();
      } else {
        // Only a new primary was given, so the roles held are kept behind it: holding A, B, a
        // role_id of C gives C, A, B, and a role_id of B gives B, A.
        for (const auto& r : contactRoles(row.roles_raw)) {
          if (auto entry = Id::Parse(r.id)) entries.push_back(*entry);
        }
      }
      roles.ids = AssignedRoleIDs(roles.primary, entries);
      roles.change = true;
      if (auto answered = ResolveCodes(f, ex, "Update failed", "CONTACT_UPDATE_FAILED", roles, true)) {
        return *answered;
      }
    }
  }

  // The payloads: those of the new roles, all of them, when the roles
  // change; else any of the roles the contact holds.
  std::vector<std::string> allowed;
  // A changed role set is held to the stricter check first, so that new roles come with the
  // payloads they need; the lenient check below then runs in either case.
  if (roles.change) {
    if (auto errors = validateRoleSpecificCreatePayload(roles.codes, body->type, a.payloads); !errors.empty()) {
      return Fail(f, ex, 422, std::move(errors));
    }
    // Judged by the new roles, not the old ones: a payload for a role being removed is not
    // accepted.
    allowed = roles.codes;
  } else {
    // assignedContactRoleCodes: the primary code, then the assigned ones.
    auto add = [&](std::string code) {
      // Normalised before comparing, so the primary code and the same code among the assigned
      // roles count once.
      code = normalizeContactRoleCode(code);
      if (!code.empty() && std::find(allowed.begin(), allowed.end(), code) == allowed.end()) allowed.push_back(code);
    };
    add(row.role_code);
    for (const auto& r : contactRoles(row.roles_raw)) add(r.role_code);
  }
  // The last argument is false in this call: absent payloads are not asked for, while those that
  // were sent must fit the allowed roles.
  if (auto errors = validateRoleSpecificCreatePayload(allowed, body->type, a.payloads, false); !errors.empty()) {
    return Fail(f, ex, 422, std::move(errors));
  }
  const std::vector<std::string> requested = a.payloads.Present();
  // The first payload block names the profile to write; without any, it is the role the row held
  // when it was read.
  const std::string target = requested.empty() ? current_role : requested.front();

  // update_roles is what gives an empty role_ids its meaning: true removes the roles, false leaves
  // them alone.
  UpdateInput in{.user_id = *id, .role_id = roles.primary, .role_ids = roles.ids, .update_roles = roles.change};
  // Keeps absent apart from blank: an unset value stays unset, and " x " becomes "x".
  auto trimmed = [](const std::optional<std::string>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return Tidy(*t);
  };
  in.user.email = trimmed(a.email);
  // Already trimmed above, and its empty text is the clear mark, so it is passed on as it is.
  in.user.sso_email = a.sso_email;
  in.user.is_admin = a.is_admin;
  in.user.username = trimmed(a.username);
  in.user.first_name = trimmed(a.first_name);
  in.user.last_name = trimmed(a.last_name);
  in.user.mobile_phone = trimmed(a.mobile_phone);
  in.user.timezone = trimmed(a.timezone);
  // Carries whether the key was in the body separately from its value, so leaving it out differs
  // from sending it without a number.
  in.user.sortkey_set = a.sortkey.present;
  in.user.sortkey = a.sortkey.value;
  in.user.is_active = a.is_active;
  // Only the blocks that were sent make a profile entry, so the other profiles are not named in
  // the update.
  for (const auto& code : requested)
    in.profiles.push_back({.role_code = code, .patch = ProfilePatchFor(code, a.payloads)});
  in.profile = ProfilePatchFor(target, a.payloads);
  in.target_profile_role = target;

  // The photo's attachment, the contact's write and its read-back in one
  // transaction: a failed write or read leaves no attachment made for it,
  // nor the write.
  bool answered = false;
  // The photo is resolved inside the write callback because making the attachment is itself a
  // write that has to be undone with the rest; in is completed there.
  auto done = WriteAndShow(
      f, ex, *id,
      [&]() -> kernel::Result<void> {
        // An absent file_uuid leaves the photo unset in the input, a blank one sets the empty id
        // to unlink it, and other text is resolved to an attachment.
        if (a.file_uuid) {
          if (Tidy(*a.file_uuid).empty()) {
            in.user.profile_attachment_id = Id();
          } else {
            auto photo = ResolvePhoto(ex, *id, *a.file_uuid);
            if (photo.answered) {
              answered = true;
              // As in Create, this only makes the transaction fail; the handler below sees
              // answered and stays silent.
              return kernel::Fail("the photo was refused");
            }
            if (photo.attachment_id) in.user.profile_attachment_id = *photo.attachment_id;
          }
        }
        // Its error travels through the transaction to the handler below, which chooses the
        // status.
        return c_.contacts->UpdateContact(ex.Ctx(), in);
      },
      [&](const kernel::Error& err) -> kernel::Result<void> {
        // Checked first: the refusal has been sent, so success is returned to keep a second answer
        // from being written.
        if (answered) return {};
        // The contact can vanish between the read above and this write.
        if (err.Is(core::db::ErrNotFound())) return Fail(f, ex, 404, "Update failed", err.Message());
        if (err.Is(ErrUsernameAlreadyExists())) return Fail(f, ex, 409, "Conflict", err.Message());
        return Failed(f, ex, "Update failed", "CONTACT_UPDATE_FAILED", err);
      });
  return done;
}

// created_by and updated_by as shown: the display name, else the id text.
std::string AuthorShown(const std::unordered_map<Id, std::string>& names, const Id& id) {
  // No author at all shows as empty text, not as the text form of an empty id.
  if (id.Empty()) return "";
  // An empty stored name counts as missing, so a reader still gets something that identifies the
  // author.
  if (auto it = names.find(id); it != names.end() && !it->second.empty()) return it->second;
  return id.ToString();
}

using Ops = std::shared_ptr<const ContactOperations>;
using Member = kernel::Result<void> (ContactOperations::*)(const ContactFrame&, kernel::http::Exchange&) const;

// The handler holds its own share of ops, which keeps the operations alive for as long as the
// route exists.
e::FrameHandler<ContactRecord> Handle(Ops ops, Member member) {
  return [ops = std::move(ops), member](const ContactFrame& f, kernel::http::Exchange& ex) {
    return ((*ops).*member)(f, ex);
  };
}

// Builds one PATCH route below a contact, for example "status" becomes "/:user_id/status", under
// the update permission. The body name is used for the route's documentation only; the type
// actually read is fixed by the member.
e::ExtraRoute<ContactRecord> Field(Ops ops, std::string path, Member member, std::string summary, std::string body) {
  return {.method = "PATCH",
          .path = "/:user_id/" + path,
          .permission = "user.update",
          .handler = Handle(std::move(ops), member),
          .doc = e::detail::RouteDocFor("contact", summary, body, 200, "Resource", "user_id")};
}

// Declares the contact entity to the frame: its rules, rendering hooks, paging and routes. The
// standard operations are replaced by those above, so the frame supplies error documents,
// rendering and mounting.
std::shared_ptr<const e::Entity<ContactRecord>> NewContactEntity(const ContactRouteContext& context) {
  auto ops = std::make_shared<const ContactOperations>(context);
  using O = ContactOperations;
  e::Entity<ContactRecord> declared{
      .type = "contact",
      .table = "users",
      .route = "/contacts",
      .permission = "user",
      .errors = {.module = "08", .prefix = "CONTACT", .table = ContactErrorTable()},
      .fields = {},
      .not_found = "contact not found",
      .rules = {.update_checks_id = false,
                .update_needs_attribute = false,
                .conflict_status = 400,
                .hard_delete = true,
                .reference_guard = false,
                .own_table = false},
      .hooks = {.leading =
                    [](const ContactRecord& r, const std::any& found, e::AttributeWriter& w) {
                      // Starts from the closed defaults: if found does not hold a ContactPage, the
                      // SSO e-mail, the authors and the photo are all left out.
                      ContactShown shown;
                      if (const auto* page = std::any_cast<ContactPage>(&found)) {
                        shown.include_sso_email = page->admin;
                        shown.created_by = AuthorShown(page->names, r.item.created_by);
                        shown.updated_by = AuthorShown(page->names, r.item.updated_by);
                        // Points into the page's map without copying, which holds because the
                        // pointer is used only within this call.
                        if (auto it = page->fotos.find(r.id); it != page->fotos.end()) shown.foto = &it->second;
                      }
                      WriteContactAttributes(w, r.item, shown);
                    },
                .trailing =
                    [](const ContactRecord&, const std::any& found, e::AttributeWriter& w) {
                      const auto* page = std::any_cast<ContactPage>(&found);
                      // Only Create sets invite, so reads and updates do not show the invitation
                      // keys.
                      if (!page || !page->invite) return;
                      w.Flag("invite_sent", page->invite->first);
                      w.Text("invite_error", page->invite->second);
                    }},
      // The list pages by limit and offset, the datatable by page; both up
      // to 1000 rows and sorted through the contact service's allow-list.
      .list = {.search = {"search"},
               .page = {},
               .size = {"limit"},
               .pick = e::FirstNumber,
               .default_size = 20,
               .cap = 1000,
               .non_positive = e::Fallback,
               .meta = e::LimitOffsetMeta,
               .datatable = {.search = {"search"},
                             .page = {"page"},
                             .size = {"limit", "size"},
                             .pick = e::FirstPositive,
                             .default_size = 20,
                             .cap = 1000,
                             .sort = true,
                             .meta = e::DrawMeta}},
      .routes = {.get = true, .param = "user_id", .bare = true},
      .audit = {.shown = {}},
      .attribute_order = e::KeyOrder::Lexical,
  };
  // Routes are attached after the declaration because each handler needs its share of ops.
  auto& rs = declared.routes;
  // Each standard operation maps to its own member, so a change in the frame's default behaviour
  // for one of them does not reach contacts.
  rs.own = {{e::Standard::Create, Handle(ops, &O::Create)},       {e::Standard::List, Handle(ops, &O::List)},
            {e::Standard::Datatable, Handle(ops, &O::Datatable)}, {e::Standard::Get, Handle(ops, &O::Get)},
            {e::Standard::Update, Handle(ops, &O::Update)},       {e::Standard::Delete, Handle(ops, &O::Delete)}};
  // The narrow updates and the bulk route. The bulk path has no user_id segment, and its
  // documentation accordingly names no path parameter.
  rs.after = {
      Field(ops, "status", &O::Status, "Update status of", "StatusUpdateRequest"),
      Field(ops, "role", &O::Role, "Update role of", "RoleUpdateRequest"),
      Field(ops, "pilot-category", &O::PilotCategory, "Update pilot category of", "PilotCategoryUpdateRequest"),
      Field(ops, "license", &O::License, "Update license of", "LicenseUpdateRequest"),
      Field(ops, "chief-flags", &O::ChiefFlags, "Update chief flags of", "ChiefFlagsUpdateRequest"),
      Field(ops, "responsible-complaints", &O::ResponsibleComplaints, "Update responsible complaints of",
            "ResponsibleComplaintsRequest"),
      {.method = "POST",
       .path = "/bulk-update",
       .permission = "user.update",
       .handler = Handle(ops, &O::Bulk),
       .doc = e::detail::RouteDocFor("contact", "Bulk update", "BulkUpdateRequest", 200, "Resource", "")},
  };
  return std::make_shared<const e::Entity<ContactRecord>>(std::move(declared));
}

}  // namespace

// Rows are tried in order, so a specific row must stand before the "Otherwise" row of its status.
// A 400 whose title matches no row becomes CONTACT_INVALID_PAYLOAD, which is what a new handler
// gets until its title is added here.
const std::vector<e::ErrorRow>& ContactErrorTable() {
  // Built once and handed out by reference, so the entity and inferContactErrorCode choose from
  // the same rows.
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"invalid json"}, "CONTACT_INVALID_JSON"},
      {400, e::Title, {"create failed"}, "CONTACT_CREATE_FAILED"},
      {400, e::Title, {"get failed"}, "CONTACT_GET_FAILED"},
      {400, e::Title, {"list failed"}, "CONTACT_LIST_FAILED"},
      {400, e::Title, {"delete failed"}, "CONTACT_DELETE_FAILED"},
      {400, e::Title, {"update status failed"}, "CONTACT_UPDATE_STATUS_FAILED"},
      {400, e::Title, {"update role failed"}, "CONTACT_UPDATE_ROLE_FAILED"},
      {400, e::Title, {"update pilot category failed"}, "CONTACT_UPDATE_PILOT_CATEGORY_FAILED"},
      {400, e::Title, {"update license failed"}, "CONTACT_UPDATE_LICENSE_FAILED"},
      {400, e::Title, {"update chief flags failed"}, "CONTACT_UPDATE_CHIEF_FLAGS_FAILED"},
      {400, e::Title, {"update responsible complaints failed"}, "CONTACT_UPDATE_RESPONSIBLE_COMPLAINTS_FAILED"},
      // Before "update failed", which it contains.
      {400, e::Title, {"bulk update failed"}, "CONTACT_BULK_UPDATE_FAILED"},
      {400, e::Title, {"update failed"}, "CONTACT_UPDATE_FAILED"},
      {400, e::Otherwise, {}, "CONTACT_INVALID_PAYLOAD"},
      {404, e::Otherwise, {}, "CONTACT_NOT_FOUND"},
      {409, e::Otherwise, {}, "CONTACT_USERNAME_CONFLICT"},
      {422, e::Detail, {"user_id is invalid uuid"}, "CONTACT_INVALID_USER_ID"},
      {422, e::Otherwise, {}, "CONTACT_VALIDATION_FAILED"},
      {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
  };
  return table;
}

// Gives the code for an error outside a frame answer: status 400 with "Bulk update failed" yields
// CONTACT_BULK_UPDATE_FAILED, and 422 with "role_id is invalid UUID" yields
// CONTACT_VALIDATION_FAILED.
e::ErrorCode inferContactErrorCode(int status, std::string_view title, std::string_view detail) {
  return e::ChooseErrorCode(ContactErrorTable(), status,
                            ErrorObject{.title = std::string(title), .detail = std::string(detail)});
}

// Builds the entity once, right away; mounting happens later, when the returned function is given
// a router.
core::routes::RouteFile ContactRouteFile(const ContactRouteContext& context) {
  std::shared_ptr<const e::Entity<ContactRecord>> entity = NewContactEntity(context);
  // Captures the entity and the guards by value, so the function does not depend on context still
  // being alive when it is called.
  return [entity, guards = context.guards](kernel::http::Router& v1) { e::Mount(v1, entity, nullptr, guards); };
}

// The "user" permission of the entity with its four actions; the narrow and bulk routes ask for
// "user.update" from this list.
std::vector<std::string> ContactPermissionKeys() { return {"user.create", "user.read", "user.update", "user.delete"}; }

// The DUL bases of one user for callers that need no resource. Only a failed read is an error.
kernel::Result<std::vector<ContactDULBase>> PilotDULBases(const ContactService& contacts, const kernel::Context& ctx,
                                                          const Id& user_id) {
  auto row = contacts.GetContactByID(ctx, user_id);
  if (!row) return std::unexpected(row.error());
  // A missing contact and one that is not a pilot both give an empty list, so callers cannot tell
  // them apart. The row is tested first because the pilot check is given its address.
  if (!*row || !isPilotRoleContact(&**row)) return std::vector<ContactDULBase>{};
  // No DUL entry among the packed base roles is a pilot without DUL bases.
  return contactDULBases((*row)->base_roles_raw).value_or(std::vector<ContactDULBase>{});
}

}  // namespace directory
