/*
 * Serves the master settings over HTTP by extending the stored entity with hooks and extra routes.
 * On a write, the image references are resolved and claimed before the row is stored, and files it
 * no longer names are released after the commit. On a read, the page's files are looked up once
 * and the image writers take their addresses from that result. The Entra settings bypass the
 * entity and go through the service, with a body reader of their own. Error codes are chosen from
 * status and wording, so the messages here and the phrases in the error table must agree.
 */
#include "directory/master_settings/master_settings_routes.hpp"

#include <any>
#include <array>
#include <unordered_map>
#include <utility>

#include "core/entity/frame.hpp"
#include "core/entity/parts.hpp"
#include "files/attachments/attachment_resolver.hpp"
#include "files/errors.hpp"
#include "files/storage/download_urls.hpp"
#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"

namespace directory {

namespace e = core::entity;
namespace parts = core::entity::parts;
using kernel::Id;
using kernel::jsonapi::ErrorObject;

// The routes' own pieces, in a namespace of their own (the module's files
// are compiled together).
namespace settings_routes {

using R = MasterSettings;

// The two names serve as attribute, error pointer and start of the error detail. The error table
// looks for the same texts, so a rename has to be made there too.
constexpr std::string_view kLogoField = "logo_file_uuid";
constexpr std::string_view kCoverField = "cover_file_uuid";
// Appended straight to the field name, hence the leading space.
constexpr std::string_view kNotReady = " is not ready. finalize upload via /api/v1/file-manager/files/create";

// Returns a copy, so the result does not depend on how long the viewed text lives.
std::string Trimmed(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

// For logo_file_uuid the result is "/data/attributes/logo_file_uuid", the JSON pointer of the
// attribute in the request body.
std::string PointerOf(std::string_view field) { return "/data/attributes/" + std::string(field); }

ManagedFileRefusal Refused(int status, std::string title, std::string detail, std::string_view pointer) {
  return {.status = status,
          .object = ErrorObject{.title = std::move(title),
                                .detail = std::move(detail),
                                .source = kernel::jsonapi::ErrorSource{std::string(pointer)}}};
}

// The MIME type's media type: trimmed, lower-cased, before any parameter.
std::string MediaType(std::string_view mime) {
  // " Image/PNG ; x=1" becomes "image/png ; x=1" here and "image/png" below; the second trim
  // removes the space left before the semicolon. Without a semicolon, find gives npos and the
  // whole text is kept.
  const std::string lower = kernel::text::ToLowerASCII(kernel::text::TrimSpace(mime));
  return Trimmed(std::string_view(lower).substr(0, lower.find(';')));
}

// ---- what a resource shows of its images ----

// One image as a resource shows it; nothing when its file is not found.
struct Asset {
  // Empty strings stand for no address; WriteImage turns them into a null or leaves the member
  // out.
  std::string original_url;
  std::string thumbnail_url;
  std::optional<std::int64_t> size;
};

// The images of the page's rows, by file id: one lookup and one presigning
// per file.
struct Shown {
  std::unordered_map<Id, Asset> assets;
};

// A file that is not found shows no address; a failed lookup fails the read.
kernel::Result<Shown> LookUp(files::AttachmentService* file_manager, files::DownloadURLStorage* storage,
                             const kernel::Context& ctx, std::span<const R> rows) {
  Shown s;
  // With no file manager the map stays empty, and a row that names a file shows its id with a null
  // address.
  if (!file_manager) return s;
  for (const auto& r : rows) {
    for (const Id& id : {r.logo_file_id, r.cover_file_id}) {
      // Skips absent images and files already met. Two rows with the same logo and no cover cost
      // one lookup, not two.
      if (id.Empty() || s.assets.contains(id)) continue;
      auto file = file_manager->GetFileByID(ctx, id);
      if (!file) return std::unexpected(file.error());
      if (!*file) {
        // The miss is stored as well, so another row naming the same file does not ask again.
        s.assets[id] = Asset{};
        continue;
      }
      const auto urls = files::ResolveFileManagerDownloadURLs(ctx, storage, &**file);
      s.assets[id] = Asset{.original_url = Trimmed(urls.original_url),
                           .thumbnail_url = Trimmed(urls.thumbnail_url),
                           .size = urls.original_size_bytes};
    }
  }
  return s;
}

// "<prefix>_file_uuid", "<prefix>_url" (the file's address, else fallback),
// "<prefix>_thumbnail_url" and "<prefix>_original_size_bytes" of one image.
void WriteImage(e::AttributeWriter& w, std::string_view prefix, const Id& file, std::string_view fallback,
                const Shown& s) {
  const std::string p(prefix);
  // Without a managed file the stored address is shown, or null when it is blank. The cover has no
  // stored address and passes an empty fallback, so its url is null here.
  if (file.Empty()) {
    w.Null(p + "_file_uuid");
    const std::string url = Trimmed(fallback);
    url.empty() ? w.Null(p + "_url") : w.Text(p + "_url", url);
    return;
  }
  w.Text(p + "_file_uuid", file.ToString());
  // Stays empty when the lookup has no entry for the file.
  Asset asset;
  if (auto it = s.assets.find(file); it != s.assets.end()) asset = it->second;
  // The fallback plays no part once a file is named: if that file has no address, the url is null
  // even when an old address is stored.
  asset.original_url.empty() ? w.Null(p + "_url") : w.Text(p + "_url", asset.original_url);
  // Thumbnail and size are left out when unknown, unlike the url, which is written as null.
  if (!asset.thumbnail_url.empty()) w.Text(p + "_thumbnail_url", asset.thumbnail_url);
  if (asset.size) w.Number(p + "_original_size_bytes", *asset.size);
}

// The answer of GET /get without a row.
constexpr std::string_view kEmptyResource =
    R"({"type":"master_settings","id":"","attributes":{"company_name":"","logo_file_uuid":null,"logo_url":null,)"
    R"("cover_file_uuid":null,"cover_url":null}})";

// ---- writes ----

// The text a client may see of a failure: never a database's.
std::string ClientText(const kernel::Error& err, std::string_view fallback, std::string_view what) {
  // Number 0 is taken to mean that the error does not come from the database, and its message goes
  // to the client as it is. Otherwise the message goes to the log and the client reads the
  // fallback.
  if (kernel::DatabaseErrorNumber(err) == 0) return err.Message();
  kernel::log::Default().Warn(what, {{"error", err.Message()}});
  return std::string(fallback);
}

// Resolves the reference the request gives (none given: nothing changes);
// a blank one clears the file. A new file is set with set_file.
std::optional<e::WriteRefusal> ResolveGiven(kernel::http::Exchange& ex, files::AttachmentService* file_manager,
                                            e::Write write, const e::body::Member<std::string>& given,
                                            std::string_view field, Id& file, std::string* stored_url) {
  // A member that was not sent differs from one sent blank: the first leaves the file alone, the
  // second clears it.
  if (!given.Given()) return std::nullopt;
  auto resolved = resolveManagedFileID(ex.Ctx(), file_manager, *given, PointerOf(field), field);
  if (auto* refused = std::get_if<ManagedFileRefusal>(&resolved)) {
    // Its one 400: the file's lookup failed, which fails the write.
    if (refused->status == 400) {
      // The refusal is rebuilt with the write's own title and without the pointer, since the
      // reference itself was not found wrong. The title also matters to the error table, which has
      // separate rows for failed creates and updates.
      return e::WriteRefusal{
          .status = 400,
          .errors = {ErrorObject{.title = write == e::Write::Create ? "Create failed" : "Update failed",
                                 .detail = refused->object.detail}}};
    }
    return e::WriteRefusal{.status = refused->status, .errors = {std::move(refused->object)}};
  }
  const auto& id = std::get<std::optional<Id>>(resolved);
  // A blank reference resolved to no id, which becomes the empty id and so clears the column.
  file = id.value_or(Id());
  // A managed logo replaces the stored address; clearing it keeps that one.
  if (id && stored_url) stored_url->clear();
  return std::nullopt;
}

// The file the row names now becomes active, in the write's transaction and
// under the file's lock: a file the orphan clean-up removed meanwhile (or
// that went to the trash since it was resolved) is refused like one not
// found, and the write with it.
// A failed read or write of the files: the write's failure, never a refusal
// of the reference (its text logged, the catalogue's sent).
e::WriteRefusal WriteFailed(e::Write write, const kernel::Error& err) {
  // Both the title and the text shown in place of a database message depend on which write was
  // under way.
  const bool create = write == e::Write::Create;
  return e::WriteRefusal{
      .status = 400,
      .errors = {ErrorObject{
          .title = create ? "Create failed" : "Update failed",
          .detail = ClientText(err, create ? "failed to create master settings" : "failed to update master settings",
                               "master settings file check failed")}}};
}

std::optional<e::WriteRefusal> ClaimFile(kernel::http::Exchange& ex, files::AttachmentService* file_manager,
                                         e::Write write, std::string_view field, const Id& before, const Id& now,
                                         const Id& actor) {
  // Runs inside the write's transaction through the exchange's context, so a refused claim and the
  // row are undone together.
  auto claimed = files::activateFileReference(ex.Ctx(), file_manager, before, now, actor);
  if (claimed) return std::nullopt;
  const std::string name(field);
  // Tested first, so that an outage of a dependency is reported as a failed write and not as a
  // mistake in the client's reference.
  if (kernel::dependency::HoldsDependencyFailure(claimed.error())) return WriteFailed(write, claimed.error());
  ManagedFileRefusal refused =
      claimed.error().Is(files::ErrFileNotFound())
          ? Refused(422, "Validation error", name + " is not found", PointerOf(field))
          : Refused(400, "Validation error",
                    ClientText(claimed.error(), "invalid master settings payload", "master settings file claim failed"),
                    PointerOf(field));
  return e::WriteRefusal{.status = refused.status, .errors = {std::move(refused.object)}};
}

// The logo, then the cover: each resolved, then claimed.
std::optional<e::WriteRefusal> CheckFiles(kernel::http::Exchange& ex, files::AttachmentService* file_manager,
                                          e::Write write, R& r) {
  // Taken before ResolveGiven overwrites the ids in the row; read later, the old and new ids would
  // be equal and the claim could not see a change.
  const Id logo = r.logo_file_id, cover = r.cover_file_id;  // as stored (none on a create)
  // Both references are resolved before either is claimed, so a bad cover refuses the write before
  // the logo's file is touched. Resolving changes the row in place, also when a later step
  // refuses.
  if (auto refused =
          ResolveGiven(ex, file_manager, write, r.logo_file_input, kLogoField, r.logo_file_id, &r.logo_url)) {
    return refused;
  }
  if (auto refused = ResolveGiven(ex, file_manager, write, r.cover_file_input, kCoverField, r.cover_file_id, nullptr)) {
    return refused;
  }
  // The row's updated_by is the actor of the claim, so it has to be set before this check runs.
  if (auto refused = ClaimFile(ex, file_manager, write, kLogoField, logo, r.logo_file_id, r.updated_by)) {
    return refused;
  }
  return ClaimFile(ex, file_manager, write, kCoverField, cover, r.cover_file_id, r.updated_by);
}

// After the write committed: the files the row no longer names are
// reconciled (logo, then cover).
kernel::Result<void> ReleaseFiles(files::AttachmentService* file_manager, const kernel::Context& ctx, e::Change change,
                                  const R* before, const R& row) {
  // A deleted row still carries its file ids. Passing empty ones as the new references makes both
  // files count as given up.
  const bool gone = change == e::Change::Delete;
  const Id actor = gone ? row.deleted_by : row.updated_by;
  // Without an earlier row, as the null pointer allows, the old ids are empty.
  const Id old_logo = before ? before->logo_file_id : Id();
  const Id old_cover = before ? before->cover_file_id : Id();
  // The row is already committed, so an error here cannot undo the write. It also ends the call
  // before the cover is reconciled.
  if (auto done = files::releaseFileReference(ctx, file_manager, old_logo, gone ? Id() : row.logo_file_id, actor);
      !done) {
    return done;
  }
  return files::releaseFileReference(ctx, file_manager, old_cover, gone ? Id() : row.cover_file_id, actor);
}

// ---- the handlers of their own ----

// GET /get: the row in force, or the empty resource.
kernel::Result<void> GetInForce(MasterSettingsService& service, const e::Frame<R>& f, kernel::http::Exchange& ex) {
  // Asks for one row, the last updated. Saving an older row therefore puts that one in force: of
  // rows updated on Monday and Tuesday, the Monday one takes over once it is edited on Wednesday.
  auto page = service.List(ex.Ctx(), "", "-updated_at", 1, 0);
  if (!page) return parts::WriteStoreFailure(ex, f.entity().errors, {}, "Get failed", "GET_FAILED", page.error());
  // No row yet is a 200 with blank attributes, not a 404.
  if (page->rows.empty()) {
    parts::SendDocument(ex.Res(), 200, kEmptyResource);
    return {};
  }
  // Read again with its authors' names, as the writes show it (the row as
  // listed when it went meanwhile).
  auto shown = f.ReadByIds(ex.Ctx(), {page->rows.front().id}, false);
  if (!shown) return parts::WriteStoreFailure(ex, f.entity().errors, {}, "Get failed", "GET_FAILED", shown.error());
  e::Page<R> one;
  // The row can be deleted between the two reads; then the listed copy is shown.
  if (!shown->rows.empty()) {
    one = std::move(*shown);
  } else {
    one.rows.push_back(std::move(page->rows.front()));
  }
  std::string data;
  f.Render(data, one);
  parts::SendDocument(ex.Res(), 200, data);
  return {};
}

// The six Entra settings as the routes show them; no id.
std::string EntraResource(const MicrosoftEntraConfigView& v) {
  // Opens the object and its attributes by hand; the two braces appended at the end close them.
  std::string out = R"({"type":"master_settings_microsoft_entra_sso","attributes":{)";
  {
    // The writer appends to the same string, so its scope ends before the closing braces are
    // added.
    e::AttributeWriter w(out);
    w.Text(kEntraTenantIDKey, v.TenantID);
    w.Text(kEntraClientIDKey, v.ClientID);
    // The view holds the secret in masked form, and that is what goes out.
    w.Text(kEntraClientSecretKey, v.ClientSecretMasked);
    w.Text(kEntraRedirectURLKey, v.RedirectURL);
    w.Text(kEntraAuthorityKey, v.Authority);
    w.Text(kEntraScopesKey, v.Scopes);
  }
  out += "}}";
  return out;
}

kernel::Result<void> GetEntra(MasterSettingsService& service, const e::Frame<R>& f, kernel::http::Exchange& ex) {
  auto view = service.GetMicrosoftEntraConfig(ex.Ctx());
  if (!view) return parts::WriteStoreFailure(ex, f.entity().errors, {}, "Get failed", "GET_FAILED", view.error());
  // A good result without a view means that no settings are stored, which is a 404, while a failed
  // read was answered above.
  if (!*view) {
    return f.Errors(ex, 404, {ErrorObject{.title = "Not found", .detail = "microsoft entra sso settings not found"}});
  }
  parts::SendDocument(ex.Res(), 200, EntraResource(**view));
  return {};
}

// The members of the upsert body, in the order of the input; all but the
// secret required.
constexpr std::array<std::string_view, 6> kEntraMembers = {kEntraTenantIDKey,    kEntraClientIDKey,
                                                           kEntraRedirectURLKey, kEntraAuthorityKey,
                                                           kEntraScopesKey,      kEntraClientSecretKey};

kernel::Result<void> UpsertEntra(MasterSettingsService& service, const e::Frame<R>& f, kernel::http::Exchange& ex) {
  auto body = ReadEntraUpsertBody(ex.Req().body);
  // Status 0 means the input is usable. A body that cannot be decoded is answered with plain
  // errors, a body with wrong members with validator errors.
  if (body.status == 400) return f.Errors(ex, 400, std::move(body.errors));
  if (body.status != 0) return f.ValidatorErrors(ex, body.status, std::move(body.errors));
  const MicrosoftEntraConfigInput& in = body.input;
  auto view = service.UpsertMicrosoftEntraConfig(ex.Ctx(), in, kernel::handlers::ActorUserID(ex.Values()));
  if (!view) {
    // The service's own validation messages are shown to the client as a 422. Other failures
    // become a 400, with a database's text replaced by a general one.
    if (isMicrosoftEntraValidationError(view.error())) {
      return f.Errors(ex, 422, {ErrorObject{.title = "Validation error", .detail = view.error().Message()}});
    }
    return f.Errors(ex, 400,
                    {ErrorObject{.title = "Upsert failed",
                                 .detail = ClientText(view.error(), "failed to upsert microsoft entra sso settings",
                                                      "microsoft entra settings upsert failed")}});
  }
  // Should the service return no view after a successful save, the answer is the resource with
  // default attributes.
  parts::SendDocument(ex.Res(), 200, EntraResource(view->value_or(MicrosoftEntraConfigView{})));
  return {};
}

// The route declaration: the stored entity with the routes' collaborators.
std::shared_ptr<const e::Entity<R>> RouteEntity(const MasterSettingsRouteContext& context) {
  // A copy, because the declaration is a shared static that the repository's frame uses too; the
  // hiding and hooks below must not reach it.
  e::Entity<R> declared = MasterSettingsEntity();
  // The hooks and handlers capture these shared pointers by value, which keeps the services alive
  // for as long as the routes exist.
  auto file_manager = context.file_manager;
  auto storage = context.storage;
  auto service = context.service;
  // The file columns are written from the resolved references and shown, with
  // their addresses, by the image writers; the request's references are inputs.
  for (auto& field : declared.fields) {
    if (field.json == kLogoField) {
      // Hidden takes away the plain rendering of the id and ShownBy puts the image writer in its
      // place. The writer's Shown parameter must be the type that page_lookup returns.
      field = field.Hidden().ShownBy([](const R& r, const Shown& s, e::AttributeWriter& w) {
        WriteImage(w, "logo", r.logo_file_id, r.logo_url, s);
      });
    } else if (field.json == kCoverField) {
      field = field.Hidden().ShownBy(
          [](const R& r, const Shown& s, e::AttributeWriter& w) { WriteImage(w, "cover", r.cover_file_id, "", s); });
    } else if (field.json == "logo_url") {
      // The logo's image writer already writes logo_url, so the plain field would put the same
      // member in the resource twice.
      field = field.Hidden();
    }
  }
  // Added after the loop for two reasons: growing the vector inside it would invalidate the
  // iteration, and these inputs have the same JSON names as the image fields, so the loop would
  // have changed them as well.
  declared.fields.push_back(e::Input(std::string(kLogoField), &R::logo_file_input));
  declared.fields.push_back(e::Input(std::string(kCoverField), &R::cover_file_input));
  declared.not_found = "master settings not found";
  declared.errors.table = MasterSettingsErrorTable();
  declared.rules.conflict_status = 400;
  // An image is cleared by sending a blank string, which ResolveGiven turns into the empty id; a
  // null does not do it on an update.
  declared.rules.update_nulls = e::Rules::Nulls::Ignore;
  declared.rules.first_refusal_only = true;
  declared.audit.omit_empty = true;
  // Runs once for a page of rows, so the image writers need no lookups of their own. A failed file
  // lookup fails the whole read.
  declared.hooks.page_lookup = [file_manager, storage](const kernel::Context& ctx, core::db::Executor&,
                                                       std::span<const R> rows) -> kernel::Result<kernel::AnyValue> {
    auto shown = LookUp(file_manager.get(), storage.get(), ctx, rows);
    if (!shown) return std::unexpected(shown.error());
    return kernel::AnyValue(std::move(*shown));
  };
  // Works on the row about to be written, so the ids that CheckFiles puts into it are the ones
  // stored.
  declared.hooks.write_check = [file_manager](kernel::http::Exchange& ex, e::Write write, R& r) {
    return CheckFiles(ex, file_manager.get(), write, r);
  };
  // Needs the row as it was before the write, since the files to give up are named there and no
  // longer in the new row.
  declared.hooks.after_commit_from = [file_manager](const kernel::Context& ctx, e::Change change, const R* before,
                                                    const R& row) {
    return ReleaseFiles(file_manager.get(), ctx, change, before, row);
  };
  declared.routes.list = false;
  declared.routes.datatable = false;
  // Open to callers who have not signed in, as the login page shows these texts and images. The
  // listing routes are switched off above, which leaves the row in force as what such a caller can
  // read here.
  declared.routes.open = {
      {.method = "GET",
       .path = "/get",
       .handler = [service](const e::Frame<R>& f, kernel::http::Exchange& ex) { return GetInForce(*service, f, ex); },
       .doc = e::detail::RouteDocFor("master_settings", "Get", "", 200, "Resource", "")}};
  // Reading the Entra settings asks for the update permission as well, because no separate read
  // permission is declared.
  const std::string update = declared.permission + ".update";
  declared.routes.after = {
      {.method = "GET",
       .path = "/sso/microsoft",
       .permission = update,
       .handler = [service](const e::Frame<R>& f, kernel::http::Exchange& ex) { return GetEntra(*service, f, ex); },
       .doc = e::detail::RouteDocFor("master_settings_microsoft_entra_sso", "Get", "", 200, "Resource", "")},
      {.method = "PUT",
       .path = "/sso/microsoft",
       .permission = update,
       .handler = [service](const e::Frame<R>& f, kernel::http::Exchange& ex) { return UpsertEntra(*service, f, ex); },
       .doc = e::detail::RouteDocFor("master_settings_microsoft_entra_sso", "Upsert", "UpsertRequest", 200, "Resource",
                                     "")},
  };
  return std::make_shared<const e::Entity<R>>(std::move(declared));
}

}  // namespace settings_routes

// Decodes and checks the upsert body without touching the store. The status tells the outcome: 400
// for a body that cannot be decoded, 422 for a wrong type or missing members, and the default for
// a usable input.
EntraUpsertBody ReadEntraUpsertBody(std::string_view text) {
  using settings_routes::kEntraMembers;
  EntraUpsertBody out;
  std::vector<parts::AttributeSpec> specs;
  // The specs follow the order of kEntraMembers, and so do the decoded inputs, which are read by
  // index below. Texts are kept as sent, spaces included.
  for (const auto name : kEntraMembers) specs.push_back({.json = name, .kind = e::Kind::Text, .trim = false});
  auto body = parts::DecodeBody(text, specs);
  if (!body) {
    out.status = 400;
    out.errors.push_back(ErrorObject{.title = "Invalid JSON", .detail = body.error().Message()});
    return out;
  }
  // A wrong type is collected and not returned at once, so the client sees it together with the
  // missing members.
  if (auto bad = parts::CheckType(body->type, "master_settings", "microsoft_entra_upsert")) {
    out.errors.push_back(std::move(*bad));
  }
  // Stops one short of the end, at indexes 0 to 4, because the secret at index 5 may be left out.
  // A new required member has to go before it.
  for (std::size_t i = 0; i + 1 < kEntraMembers.size(); ++i) {
    if (!body->inputs[i].Given() || body->inputs[i].text.empty()) {
      out.errors.push_back(parts::RuleFailure(kEntraMembers[i], "required"));
    }
  }
  if (!out.errors.empty()) {
    out.status = 422;
    return out;
  }
  // A member that was not sent becomes an empty string; after the checks above that can be the
  // secret alone.
  const auto given = [&](std::size_t i) { return body->inputs[i].Given() ? body->inputs[i].text : std::string(); };
  // The indexes are those of kEntraMembers, not of this struct: the secret is third here but sits
  // at index 5, and the redirect address is at 2. Reordering the array means changing these
  // numbers.
  out.input = MicrosoftEntraConfigInput{.TenantID = given(0),
                                        .ClientID = given(1),
                                        .ClientSecret = given(5),
                                        .RedirectURL = given(2),
                                        .Authority = given(3),
                                        .Scopes = given(4)};
  return out;
}

const std::vector<e::ErrorRow>& MasterSettingsErrorTable() {
  // Within a status the rows with phrases come before its Otherwise row, and the AnyStatus row
  // closes the table. Some texts hold the phrases of two rows: "logo_file_uuid is invalid UUID"
  // contains "logo_file_uuid" and, apart from case, "uuid is invalid". Moving rows can therefore
  // change the code a client gets.
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"invalid json"}, "MASTER_SETTINGS_INVALID_JSON"},
      {400, e::Title, {"create failed"}, "MASTER_SETTINGS_CREATE_FAILED"},
      {400, e::Title, {"update failed"}, "MASTER_SETTINGS_UPDATE_FAILED"},
      {400, e::Title, {"delete failed"}, "MASTER_SETTINGS_DELETE_FAILED"},
      {400, e::Title, {"get failed"}, "MASTER_SETTINGS_GET_FAILED"},
      {400, e::Title, {"upsert failed"}, "MASTER_SETTINGS_MICROSOFT_ENTRA_UPSERT_FAILED"},
      {400, e::Otherwise, {}, "MASTER_SETTINGS_INVALID_PAYLOAD"},
      {404, e::Otherwise, {}, "MASTER_SETTINGS_NOT_FOUND"},
      {422, e::Detail, {"uuid is invalid"}, "MASTER_SETTINGS_INVALID_UUID"},
      {422, e::Detail, {"id is required"}, "MASTER_SETTINGS_ID_REQUIRED"},
      {422, e::Detail, {"id does not match"}, "MASTER_SETTINGS_ID_MISMATCH"},
      {422, e::Detail, {"at least one attribute"}, "MASTER_SETTINGS_ATTRIBUTES_REQUIRED"},
      {422,
       e::Detail,
       {"company_name is required", "company_name cannot be empty"},
       "MASTER_SETTINGS_COMPANY_NAME_REQUIRED"},
      {422, e::Detail, {"logo_file_uuid"}, "MASTER_SETTINGS_LOGO_FILE_INVALID"},
      {422, e::Detail, {"cover_file_uuid"}, "MASTER_SETTINGS_COVER_FILE_INVALID"},
      {422, e::Otherwise, {}, "MASTER_SETTINGS_INVALID_PAYLOAD"},
      {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
  };
  return table;
}

e::ErrorCode inferMasterSettingsErrorCode(int status, std::string_view title, std::string_view detail) {
  // Uses the table that RouteEntity gives the frame, so a code asked for here agrees with the one
  // in a response.
  return e::ChooseErrorCode(MasterSettingsErrorTable(), status,
                            ErrorObject{.title = std::string(title), .detail = std::string(detail)});
}

std::variant<std::optional<Id>, ManagedFileRefusal> resolveManagedFileID(const kernel::Context& ctx,
                                                                         files::AttachmentService* file_manager,
                                                                         std::string_view raw, std::string_view pointer,
                                                                         std::string_view field) {
  const std::string text = settings_routes::Trimmed(raw);
  // Blank text is a valid answer, an empty optional, which the caller takes as a wish to clear the
  // file.
  if (text.empty()) return std::optional<Id>();
  const std::string name(field);
  // The text is parsed before the file manager is looked at, so a malformed id is a 422 even where
  // no file manager is configured, and a well-formed one is then a 503.
  auto id = Id::Parse(text);
  if (!id) return settings_routes::Refused(422, "Validation error", name + " is invalid UUID", pointer);
  if (!file_manager) {
    return settings_routes::Refused(503, "File manager unavailable", "file manager service is not configured", pointer);
  }
  auto file = file_manager->GetFileByID(ctx, *id);
  if (!file) {
    // The one refusal with status 400. ResolveGiven relies on that to recognise a failed lookup,
    // so another kind of refusal must not use this status.
    return settings_routes::Refused(400, "Validation error",
                                    settings_routes::ClientText(file.error(), "invalid master settings payload",
                                                                "master settings file lookup failed"),
                                    pointer);
  }
  if (!*file) return settings_routes::Refused(422, "Validation error", name + " is not found", pointer);
  // The status is compared without regard to case or outer spaces: " Ready" passes, while an
  // upload that was not finalised is refused.
  if (kernel::text::ToLowerASCII(kernel::text::TrimSpace((*file)->status)) != "ready") {
    return settings_routes::Refused(422, "Validation error", name + std::string(settings_routes::kNotReady), pointer);
  }
  // The images are shown to everyone before sign-in: only an image may be one.
  if (!settings_routes::MediaType((*file)->mime_type).starts_with("image/")) {
    return settings_routes::Refused(422, "Validation error", name + " is not an image", pointer);
  }
  return std::optional<Id>(*id);
}

// Recognises a validation failure by its wording, with case taken into account. A message such as
// "MS_ENTRA_SCOPES is required" gives a 422; rewording the service's messages without these
// phrases would turn the answer into a 400.
bool isMicrosoftEntraValidationError(const kernel::Error& err) {
  const std::string text = err.Message();
  for (const char* phrase : {"MS_ENTRA_", "required", "valid absolute URL"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

core::routes::RouteFile MasterSettingsRouteFile(const MasterSettingsRouteContext& context) {
  // The context is copied into the closure because the routes are mounted later, when the caller's
  // own may be gone.
  return [context](kernel::http::Router& v1) {
    e::Mount(v1, settings_routes::RouteEntity(context), context.pool, context.guards);
  };
}

std::vector<std::string> MasterSettingsPermissionKeys() {
  // Gives "master_settings.create", "master_settings.update" and "master_settings.delete". There
  // is no key for reading: the row in force is open, and the Entra settings use the update key.
  const std::string p = MasterSettingsEntity().permission;
  return {p + ".create", p + ".update", p + ".delete"};
}

}  // namespace directory
