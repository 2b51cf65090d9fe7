#include "access/user_routes.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <any>
#include <unordered_map>

#include "core/entity/body.hpp"
#include "core/entity/frame.hpp"
#include "files/attachments/attachment_resolver.hpp"
#include "files/errors.hpp"
#include "files/storage/download_urls.hpp"
#include "identity/admin_role.hpp"
#include "identity/role_ids.hpp"
#include "kernel/appctx.hpp"
#include "kernel/database_error.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"
#include "kernel/timezone.hpp"
#include "kernel/uuid.hpp"

namespace access_admin {

namespace e = core::entity;
using kernel::jsonapi::ErrorObject;

namespace {

// The attributes an update may change besides the picture.
constexpr std::string_view kUpdatable[] = {"email", "first_name", "last_name", "mobile_phone", "timezone"};

std::string Trimmed(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

void Warn(std::string_view message, const kernel::Error& err) {
  const kernel::log::Attr attrs[] = {{"error", err.Message()}};
  kernel::log::Default().Log(kernel::log::Level::Warn, message, attrs);
}

// The text a client may see of a collaborator's failure: never a database's.
std::string ClientText(const kernel::Error& err, std::string_view fallback) {
  if (kernel::DatabaseErrorNumber(err) != 0) {
    Warn("user write failed", err);
    return std::string(fallback);
  }
  return err.Message();
}

e::WriteRefusal Refused(int status, std::string title, std::string detail, std::string pointer = {}) {
  ErrorObject o{.title = std::move(title), .detail = std::move(detail)};
  if (!pointer.empty()) o.source = kernel::jsonapi::ErrorSource{std::move(pointer)};
  return e::WriteRefusal{.status = status, .errors = {std::move(o)}};
}

e::WriteRefusal Invalid(std::string detail, std::string pointer) {
  return Refused(422, "Validation error", std::move(detail), std::move(pointer));
}

// The answer to a time zone that does not normalise.
e::WriteRefusal TimezoneRefused(const kernel::Error& err) {
  return Invalid(
      err.Is(kernel::timezone::ErrEmpty()) ? "timezone cannot be empty" : "timezone must be a valid IANA timezone",
      "/data/attributes/timezone");
}

// ---- what the resources show beyond the row ----

// The page's lookup: the pictures' addresses, by user id.
struct Shown {
  std::unordered_map<Id, files::FileManagerDownloadURLs> pictures;
};

struct RoleShown {
  Id id;
  std::string name;
  std::string description;
};

// The roles, then the primary role, then the role ids; each id once.
std::vector<RoleShown> RolesOf(const User& u) {
  std::vector<RoleShown> out;
  auto add = [&](const Id& id, const std::string& name, const std::string& description) {
    if (id.Empty()) return;
    if (std::any_of(out.begin(), out.end(), [&](const RoleShown& r) { return r.id == id; })) return;
    out.push_back({id, name, description});
  };
  for (const auto& r : u.roles) add(r.id, r.name, r.description);
  add(u.role_id, u.role_name, u.role_description);
  for (const auto& id : u.role_ids.value_or(std::vector<Id>{})) add(id, "", "");
  return out;
}

void WriteRole(e::AttributeWriter& o, const RoleShown& r) {
  o.Text("id", r.id.ToString());
  o.Text("name", r.name);
  if (!r.description.empty()) o.Text("description", r.description);
}

// ---- the store over the user service ----

class UserStore final : public e::Store<User> {
 public:
  explicit UserStore(std::shared_ptr<UserService> users) : users_(std::move(users)) {}

  kernel::Result<void> Insert(const kernel::Context& ctx, const User& r) override {
    auto made = users_->CreateDetailed(ctx, {.id = r.id,
                                             .email = r.email,
                                             .username = r.username,
                                             .first_name = r.first_name,
                                             .last_name = r.last_name,
                                             .mobile_phone = r.mobile_phone,
                                             .timezone = r.timezone,
                                             .role_id = r.role_id,
                                             .role_ids = r.role_ids.value_or(std::vector<Id>{}),
                                             .profile_attachment_id = r.profile_attachment_id,
                                             .created_by = r.created_by,
                                             .updated_by = r.updated_by});
    if (!made) return std::unexpected(made.error());
    return {};
  }

  kernel::Result<void> Update(const kernel::Context& ctx, const User& r, const e::Condition&) override {
    UserUpdateInput in{.id = r.id,
                       .profile_attachment_set = r.profile_attachment_patch_set,
                       .profile_attachment_id = r.profile_attachment_id,
                       .actor_user_id = r.updated_by};
    if (r.Given("email")) in.email = r.email;
    if (r.Given("first_name")) in.first_name = r.first_name;
    if (r.Given("last_name")) in.last_name = r.last_name;
    if (r.Given("mobile_phone")) in.mobile_phone = r.mobile_phone;
    if (r.Given("timezone")) in.timezone = r.timezone;
    auto done = users_->UpdateDetailed(ctx, in);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  kernel::Result<bool> Remove(const kernel::Context& ctx, const Id& id, const Id&, const e::Condition&) override {
    if (auto done = users_->Delete(ctx, id); !done) return std::unexpected(done.error());
    return true;
  }

  kernel::Result<std::optional<User>> Find(const kernel::Context& ctx, const Id& id, const e::Condition&) override {
    return users_->GetByID(ctx, id);
  }

  kernel::Result<e::Page<User>> List(const kernel::Context& ctx, const e::Condition& where, std::string_view order,
                                     std::int64_t limit, std::int64_t offset) override {
    return users_->Repository()->ListWhere(ctx, where, order, limit, offset);
  }

 private:
  std::shared_ptr<UserService> users_;
};

// ---- the profile picture ----

// The collaborators of the writes.
struct Writers {
  std::shared_ptr<core::db::Pool> pool;
  std::shared_ptr<files::FileManagerService> file_manager;
};

// The picture the value names for the user, set on r: none for a blank
// value; else the user's own attachment of that id or of that file, or a
// new attachment of the file (made_attachment_id), the user's other
// pictures to go once the write has committed (replaced_attachment_ids).
// Otherwise the refusal (answered already when the resolver wrote it).
// Nothing of the user's present picture is touched here, so a request
// refused or failing later leaves it as it was.
std::optional<e::WriteRefusal> ResolvePicture(kernel::http::Exchange& ex, const Writers& w, User& r,
                                              std::string_view value) {
  r.profile_attachment_id = r.made_attachment_id = Id();
  r.replaced_attachment_ids.clear();
  const std::string text = Trimmed(value);
  if (text.empty()) return std::nullopt;
  const std::string ref_id = r.id.ToString();
  files::FileManagerService* fm = w.file_manager.get();
  std::vector<Id> others;
  auto failed = [](const kernel::Error& err) {
    return Refused(400, "Update failed", ClientText(err, "failed to update user"));
  };
  if (fm) {
    if (auto id = Id::Parse(text)) {
      auto found = fm->GetAttachmentByID(ex.Ctx(), *id);
      if (!found) return failed(found.error());
      // Only the user's own profile picture counts as an attachment id: any
      // other value is taken as a file id.
      if (*found && (*found)->ref_type == kProfileRefType && (*found)->ref_id == ref_id) {
        r.profile_attachment_id = *id;
        return std::nullopt;
      }
      auto own = fm->ListAttachmentsByReference(
          ex.Ctx(), {.ref_type = std::string(kProfileRefType), .ref_id = ref_id, .limit = 100, .offset = 0});
      if (!own) return failed(own.error());
      for (const auto& a : own->rows) {
        if (a.file_id == *id) {
          r.profile_attachment_id = a.id;
          return std::nullopt;
        }
        others.push_back(a.id);
      }
    }
  }
  auto resolved = files::resolveAttachmentIDFromInput(ex, "Update failed",
                                                      {.file_manager = fm,
                                                       .raw_file_id = text,
                                                       .attachment_field = "profile_attachment_id",
                                                       .file_field = "image_uuid",
                                                       .ref_type = std::string(kProfileRefType),
                                                       .ref_id = ref_id,
                                                       .category = std::string(kProfileCategory),
                                                       .is_primary = true,
                                                       .actor_id = kernel::handlers::ActorUserID(ex.Values())});
  if (resolved.answered) return e::WriteRefusal{.answered = true};
  if (!resolved.attachment_id) return std::nullopt;
  r.profile_attachment_id = r.made_attachment_id = *resolved.attachment_id;
  for (const auto& id : others) {
    if (id != r.profile_attachment_id) r.replaced_attachment_ids.push_back(id);
  }
  return std::nullopt;
}

// What the page's resources show beyond the rows: the pictures' download
// addresses.
Shown LookUp(files::DownloadURLStorage* storage, const kernel::Context& ctx, std::span<const User> rows) {
  Shown s;
  for (const auto& u : rows) {
    if (u.profile_attachment && u.profile_attachment->file) {
      s.pictures[u.id] = files::ResolveFileManagerDownloadURLs(ctx, storage, &*u.profile_attachment->file);
    }
  }
  return s;
}

// The picture a write replaces and the one the user has after it.
struct PictureSwap {
  Id before;
  Id now;
};
PictureSwap PicturesOf(bool create, const User& r) {
  const Id before = create ? Id() : r.previous_profile_attachment_id;
  return {.before = before, .now = create || r.profile_attachment_patch_set ? r.profile_attachment_id : before};
}

// Inside the write's transaction, once the checks passed: the picture the
// user has after the write becomes active under its file's lock (one the
// resolver made just now already is). A picture gone meanwhile, or whose
// file the orphan clean-up removed, is refused as a file id naming no file
// is, and the write with it.
std::optional<e::WriteRefusal> ClaimPicture(kernel::http::Exchange& ex, const Writers& w, bool create,
                                            const User& r) {
  const PictureSwap pictures = PicturesOf(create, r);
  if (pictures.now.Empty() || pictures.now == r.made_attachment_id) return std::nullopt;
  auto claimed = files::activateAttachmentReference(ex.Ctx(), w.file_manager.get(), pictures.before, pictures.now,
                                                    create ? r.created_by : r.updated_by);
  if (claimed) return std::nullopt;
  auto answer = files::ResolveFailureAnswer(claimed.error(), "Update failed", ex.ValuesPtr().get());
  return e::WriteRefusal{.status = answer.status, .errors = {std::move(answer.object)}};
}

// After the write committed: the replaced pictures go (their files are
// reconciled), and the old picture's file is reconciled. On a create a
// failure is only logged; on an update it is the answer (the update stays).
kernel::Result<void> AfterWrite(const Writers& w, const kernel::Context& ctx, e::Change change, const User& r) {
  files::FileManagerService* fm = w.file_manager.get();
  if (change == e::Change::Delete) return {};
  const bool create = change == e::Change::Create;
  const Id actor = create ? r.created_by : r.updated_by;
  kernel::Result<void> done;
  for (const auto& id : r.replaced_attachment_ids) {
    if (done = fm->DeleteAttachment(ctx, id); !done) break;
  }
  if (done) {
    const PictureSwap pictures = PicturesOf(create, r);
    done = files::releaseAttachmentReference(ctx, fm, pictures.before, pictures.now, actor);
  }
  if (!done && create) {
    Warn("user picture lifecycle", done.error());
    return {};
  }
  return done;
}

// A write that did not happen leaves no attachment made for it, so that its
// file is not counted as used. An update made it inside its transaction,
// whose rollback took it away already.
void UndoWrite(const Writers& w, const kernel::Context& ctx, const User& r) {
  if (r.made_attachment_id.Empty() || !w.file_manager) return;
  if (auto gone = w.file_manager->DeleteAttachment(ctx, r.made_attachment_id);
      !gone && !gone.error().Is(files::ErrAttachmentNotFound())) {
    Warn("user picture clean-up", gone.error());
  }
}

// The create's checks after the validator, in order, then the new id and
// the picture.
std::optional<e::WriteRefusal> CheckCreate(kernel::http::Exchange& ex, const Writers& w, User& r) {
  if (Trimmed(r.username).empty()) return Invalid("username is required", "/data/attributes/username");
  auto primary = Id::Parse(r.role_id_input.value_or(""));
  if (!primary) return Invalid("role_id is invalid UUID", "/data/attributes/role_id");
  std::optional<std::vector<std::string>> listed;
  if (r.role_ids_input.Given()) listed = *r.role_ids_input;
  auto parsed = identity::parseRoleIDs(listed, "/data/attributes/role_ids");
  if (!parsed.errors.empty()) return e::WriteRefusal{.status = 422, .errors = std::move(parsed.errors)};
  r.role_id = *primary;
  r.role_ids = identity::normalizeRoleIDs(*primary, parsed.ids);

  // Only an administrator makes another one.
  auto& db = core::db::DB(ex.Ctx(), *w.pool);
  auto grants = identity::HoldsAdminRole(ex.Ctx(), db, *r.role_ids);
  if (!grants) return Refused(400, "Create failed", ClientText(grants.error(), "failed to create user"));
  if (*grants) {
    auto admin = identity::IsActorAdmin(ex.Ctx(), db, kernel::handlers::ActorUserID(ex.Values()));
    if (!admin) return Refused(400, "Create failed", ClientText(admin.error(), "failed to create user"));
    if (!*admin) return Invalid("only admin can assign the admin role", "/data/attributes/role_ids");
  }

  auto zone = kernel::timezone::Normalize(r.timezone);
  if (!zone) return TimezoneRefused(zone.error());
  r.timezone = *zone;
  r.id = kernel::uuidv7::MustNew();
  if (r.image_uuid.Given()) return ResolvePicture(ex, w, r, *r.image_uuid);
  return std::nullopt;
}

}  // namespace

// The attributes of email .. timezone that the update's body gives (a null
// one is not given).
std::vector<std::string> GivenAttributes(std::string_view raw) {
  std::vector<std::string> given;
  auto doc = e::body::ParseBody(raw);
  if (!doc || !doc->is_object()) return given;
  auto data = e::body::Object(doc->get_object(), "data", "data");
  if (!data) return given;
  auto attributes = e::body::Object(*data, "attributes", "data.attributes");
  if (!attributes) return given;
  for (const auto name : kUpdatable) {
    if (e::body::Present(*attributes, name)) given.emplace_back(name);
  }
  return given;
}

namespace {

// The update's checks, all of them before any attachment is touched (the
// user is known to exist by now), then the picture.
std::optional<e::WriteRefusal> CheckUpdate(kernel::http::Exchange& ex, const Writers& w, User& r) {
  r.given = GivenAttributes(ex.Req().body);
  if (r.given.empty() && r.image_uuid.IsAbsent()) {
    return Invalid("at least one attribute must be provided", "/data/attributes");
  }
  if (r.Given("timezone")) {
    auto zone = kernel::timezone::Normalize(r.timezone);
    if (!zone) return TimezoneRefused(zone.error());
    r.timezone = *zone;
  }
  r.previous_profile_attachment_id = r.profile_attachment_id;
  if (r.image_uuid.IsAbsent()) return std::nullopt;
  r.profile_attachment_patch_set = true;
  r.profile_attachment_id = Id();
  if (!r.image_uuid.Given()) return std::nullopt;  // null clears the picture
  return ResolvePicture(ex, w, r, *r.image_uuid);
}

// DELETE /delete/:uuid: the user with its pictures and roles; the old
// picture's file is reconciled afterwards. An unknown id answers the same.
kernel::Result<void> DeleteUser(const e::Frame<User>& f, const Writers& w, kernel::http::Exchange& ex) {
  auto id = Id::Parse(ex.Param("uuid"));
  if (!id) return f.Errors(ex, 422, {e::parts::Invalid("uuid is invalid UUID", "/path/uuid")});
  files::FileManagerService* fm = w.file_manager.get();
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  auto failed = [&](const kernel::Error& err) {
    return f.Errors(ex, 400,
                    {ErrorObject{.title = "Delete failed", .detail = ClientText(err, "failed to delete user")}});
  };
  // The picture's file, reconciled once the user is gone.
  Id old_file;
  auto user = f.Get(ex.Ctx(), *id);
  if (!user) return failed(user.error());
  if (*user && fm) {
    auto file = files::resolveFileIDFromAttachment(ex.Ctx(), fm, (*user)->profile_attachment_id);
    if (!file) return failed(file.error());
    if (*file) old_file = **file;
  }
  // The delete and the old file's reconciling in one transaction: a failure
  // of either leaves the user as it was.
  auto done = core::db::WithTransaction(ex.Ctx(), *w.pool, [&](const kernel::Context& tx) -> kernel::Result<void> {
    if (auto gone = f.Delete(tx, *id, actor); !gone) return gone;
    if (old_file.Empty()) return {};
    return files::syncFileLifecycleSwap(tx, fm, old_file, Id(), actor);
  });
  if (!done) return failed(done.error());
  e::parts::SendDeleted(ex.Res(), "user");
  return {};
}

}  // namespace

const std::vector<e::ErrorRow>& UserErrorTable() {
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"invalid json"}, "USER_INVALID_JSON"},
      {400, e::Title, {"create failed"}, "USER_CREATE_FAILED"},
      {400, e::Title, {"update failed"}, "USER_UPDATE_FAILED"},
      {400, e::Title, {"delete failed"}, "USER_DELETE_FAILED"},
      {400, e::Title, {"list failed"}, "USER_LIST_FAILED"},
      {400, e::Detail, {"uuid"}, "USER_INVALID_UUID"},
      {400, e::Otherwise, {}, "USER_INVALID_PAYLOAD"},
      {404, e::Otherwise, {}, "USER_NOT_FOUND"},
      {422, e::Detail, {"timezone"}, "USER_TIMEZONE_INVALID"},
      {422, e::Detail, {"role_ids contains"}, "USER_ROLE_IDS_INVALID"},
      {422, e::Detail, {"role_ids must contain"}, "USER_ROLE_IDS_REQUIRED"},
      {422, e::Detail, {"primary role"}, "USER_PRIMARY_ROLE_INVALID"},
      {422, e::Otherwise, {}, "USER_VALIDATION_FAILED"},
      {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
  };
  return table;
}

std::shared_ptr<const e::Entity<User>> NewUserEntity(const UserRouteContext& context) {
  using W = e::Write;
  const Writers writers{context.pool, context.file_manager};
  auto storage = context.storage;
  auto users = context.users;
  e::Entity<User> declared{
      .type = "user",
      .table = "users",
      .route = "/users",
      .permission = "user",
      .errors = {.module = "04", .prefix = "USER", .table = UserErrorTable()},
      .fields =
          {
              e::Attr("email", &User::email).Required().Rules(W::Create, "email").Rules(W::Update, "omitzero,email"),
              e::Attr("username", &User::username).Rules(W::Create, "required,min=3,max=100").OmitEmpty(),
              e::Attr("first_name", &User::first_name).Required(),
              e::Attr("last_name", &User::last_name).Required(),
              e::Attr("mobile_phone", &User::mobile_phone).OmitEmpty(),
              e::Attr("timezone", &User::timezone).ShownBy([](const User& u, const Shown&, e::AttributeWriter& w) {
                const std::string zone = Trimmed(u.timezone);
                w.Text("timezone", zone.empty() ? "UTC" : zone);
              }),
              e::Computed("profile_picture",
                          [](const User& u, const Shown& s, e::AttributeWriter& w) {
                            if (!u.profile_attachment) return;
                            files::FileManagerDownloadURLs urls;
                            if (auto it = s.pictures.find(u.id); it != s.pictures.end()) urls = it->second;
                            const std::string uuid =
                                u.profile_attachment->id.Empty() ? "" : u.profile_attachment->id.ToString();
                            const std::string original = Trimmed(urls.original_url);
                            const std::string thumbnail = Trimmed(urls.thumbnail_url);
                            if (uuid.empty() && original.empty() && thumbnail.empty()) return;
                            w.Object("profile_picture", [&](e::AttributeWriter& o) {
                              if (!uuid.empty()) o.Text("uuid", uuid);
                              if (!original.empty()) o.Text("download_url", original);
                              if (!thumbnail.empty()) o.Text("thumbnail_download_url", thumbnail);
                              if (u.profile_attachment->file) o.Number("original_size_bytes", urls.original_size_bytes);
                            });
                          }),
              e::Computed("role_id",
                          [](const User& u, const Shown&, e::AttributeWriter& w) {
                            const auto roles = RolesOf(u);
                            if (roles.size() == 1) w.Text("role_id", roles.front().id.ToString());
                          }),
              e::Computed("role_ids",
                          [](const User& u, const Shown&, e::AttributeWriter& w) {
                            const auto roles = RolesOf(u);
                            if (roles.size() < 2) return;
                            w.Array("role_ids", [&](e::ArrayWriter& a) {
                              for (const auto& r : roles) a.Text(r.id.ToString());
                            });
                          }),
              e::UserName<User>("created_by", &User::created_by),
              e::Attr("email_verified_at", &User::email_verified_at).ReadOnly().OmitEmpty(),
              e::Computed("totp_enabled",
                          [](const User&, const Shown&, e::AttributeWriter& w) {
                            for (const char* flag : {"totp_enabled", "is_previously_configured", "webauthn_configured",
                                                     "linked_sso", "pin_configured"}) {
                              w.Flag(flag, false);
                            }
                          }),
              e::Computed("role",
                          [](const User& u, const Shown&, e::AttributeWriter& w) {
                            const auto roles = RolesOf(u);
                            w.Object("role", [&](e::AttributeWriter& o) {
                              if (roles.empty()) {
                                o.Text("id", "");
                                o.Text("name", "");
                              } else {
                                WriteRole(o, roles.front());
                              }
                            });
                          }),
              e::Computed("roles",
                          [](const User& u, const Shown&, e::AttributeWriter& w) {
                            const auto roles = RolesOf(u);
                            if (roles.empty()) return;
                            w.Array("roles", [&](e::ArrayWriter& a) {
                              for (const auto& r : roles) a.Object([&](e::AttributeWriter& o) { WriteRole(o, r); });
                            });
                          }),
              // What a request brings beyond the columns.
              e::Input("role_id", &User::role_id_input).Untrimmed().Rules(W::Create, "required"),
              e::Input("role_ids", &User::role_ids_input),
              e::Input("image_uuid", &User::image_uuid),
          },
      .not_found = "user not found",
      .sort = UserSortRules(),
      .search = UserSearchColumns(),
      .rules = {.hard_delete = true, .reference_guard = false, .own_table = false, .first_refusal_only = true},
      .hooks = {
          .lookup = [storage](const kernel::Context& ctx, std::span<const User> rows) -> std::any {
            return LookUp(storage.get(), ctx, rows);
          },
          .write_check = [writers](kernel::http::Exchange& ex, W write, User& r) -> std::optional<e::WriteRefusal> {
            const bool create = write == W::Create;
            if (auto refused = create ? CheckCreate(ex, writers, r) : CheckUpdate(ex, writers, r)) return refused;
            return ClaimPicture(ex, writers, create, r);
          },
          .after_commit = [writers](const kernel::Context& ctx, e::Change change,
                                    const User& r) { return AfterWrite(writers, ctx, change, r); },
          .write_failed = [writers](const kernel::Context& ctx, W, const User& r) { UndoWrite(writers, ctx, r); },
      },
      .store = [users](std::shared_ptr<core::db::Pool>) { return std::make_shared<UserStore>(users); },
      .list = {.search = {"filter[search]", "filter[name]", "filter[email]"},
               .page = {"page[number]"},
               .size = {"page[size]"},
               .pick = e::FirstNumber,
               .non_positive = e::ReadAll,
               .order = e::NoOrder,
               .datatable = {.order = e::NoOrder}},
      .routes = {.get = true},
      .audit = {.shown = {}},
  };
  declared.routes.own.push_back({e::Standard::Delete, [writers](const e::Frame<User>& f, kernel::http::Exchange& ex) {
                                   return DeleteUser(f, writers, ex);
                                 }});
  return std::make_shared<const e::Entity<User>>(std::move(declared));
}

core::routes::RouteFile UserRouteFile(const UserRouteContext& context) {
  std::shared_ptr<const e::Entity<User>> entity = NewUserEntity(context);
  return [entity, context](kernel::http::Router& v1) {
    // The group's first route, the acting user's file status events; its
    // handler keeps the declaration alive as long as the router.
    std::vector<kernel::http::Handler> events;
    if (context.guards.auth) events.push_back(context.guards.auth);
    if (context.guards.permission) events.push_back(context.guards.permission("user.read"));
    events.push_back([entity, stream = context.events](kernel::http::Exchange& ex) -> kernel::Result<void> {
      if (!stream) {
        return e::WriteFamilyErrors(
            ex.Res(), entity->errors, 503,
            {ErrorObject{.title = "Service unavailable", .detail = "file events stream is not configured"}});
      }
      return stream->Stream(ex);
    });
    v1.Group(entity->route).Get("/events", std::move(events));
    e::Mount(v1, *entity, context.pool, context.guards);
  };
}

std::vector<std::string> UserPermissionKeys() { return {"user.create", "user.read", "user.update", "user.delete"}; }

}  // namespace access_admin
