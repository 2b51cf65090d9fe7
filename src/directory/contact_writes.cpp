// The contact store's writes: create, update and delete of a contact, the
// field updates, the profile upsert, the admin role and the DUL base roles.
#include <algorithm>
#include <functional>
#include <utility>

#include "core/schema/probe_cache.hpp"
#include "directory/contact_repository.hpp"
#include "directory/profiles.hpp"
#include "files/user_rows.hpp"
#include "identity/admin_role.hpp"
#include "identity/store/columns.hpp"
#include "identity/store/account_rows.hpp"
#include "identity/store/user_roles.hpp"
#include "identity/store/usernames.hpp"
#include "kernel/appctx.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "kernel/translate.hpp"
#include "kernel/uuid.hpp"

namespace directory {

namespace db = core::db;

const kernel::Error& ErrUsernameAlreadyExists() {
  static const kernel::Error e("username already exists");
  return e;
}

namespace {

using Columns = std::vector<std::pair<std::string, db::Param>>;

constexpr std::string_view kDULRoleCode = "dul";
constexpr std::string_view kMicrosoftProvider = "microsoft";

std::string Trim(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }
std::string Fold(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

// Absent, or blank after trimming: absent; else the trimmed text.
std::optional<std::string> TrimmedOptional(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = Trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> NormalizedEmail(const std::optional<std::string>& s) {
  auto t = TrimmedOptional(s);
  if (t) *t = kernel::text::ToLowerUnicode(*t);
  return t;
}

kernel::Result<void> Done(const kernel::Result<db::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

kernel::Result<std::int64_t> Count(const kernel::Context& ctx, db::Executor& x, std::string_view sql,
                                   db::Params params) {
  auto row = x.QueryOne(ctx, sql, std::move(params));
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0);
}

// ---- the profile patch ----

// A patch field written to the profile column of the same name, when present.
struct PatchColumn {
  std::string_view column;
  std::function<std::optional<db::Param>(const ProfilePatch&)> value;
};

template <class T>
PatchColumn AsGiven(std::string_view column, std::optional<T> ProfilePatch::*member) {
  return {column, [member](const ProfilePatch& p) -> std::optional<db::Param> {
            if (!(p.*member)) return std::nullopt;
            return db::Param(*(p.*member));
          }};
}

// Trimmed; an empty text is written as empty.
PatchColumn Trimmed(std::string_view column, std::optional<std::string> ProfilePatch::*member) {
  return {column, [member](const ProfilePatch& p) -> std::optional<db::Param> {
            if (!(p.*member)) return std::nullopt;
            return db::Param(Trim(*(p.*member)));
          }};
}

// Every field a profile write sets (is_dul and photo_file_id are carried,
// never written). A table takes those of its columns named here.
const std::vector<PatchColumn>& PatchColumns() {
  using P = ProfilePatch;
  static const std::vector<PatchColumn> columns = {
      {"pilot_category",
       [](const P& p) -> std::optional<db::Param> {
         if (!p.pilot_category) return std::nullopt;
         return db::Param(Fold(*p.pilot_category));
       }},
      Trimmed("short_name", &P::short_name),
      Trimmed("license_no", &P::license_no),
      Trimmed("medical_license_no", &P::medical_license_no),
      AsGiven("license_issued_at", &P::license_issued_at),
      AsGiven("license_expired_at", &P::license_expired_at),
      Trimmed("technician_license_no", &P::technician_license_no),
      AsGiven("has_ifr_qualification", &P::has_ifr_qualification),
      AsGiven("is_chief_pilot", &P::is_chief_pilot),
      AsGiven("responsible_flight_rescuer", &P::responsible_flight_rescuer),
      AsGiven("total_flight_minutes", &P::total_flight_minutes),
      AsGiven("responsible_pilot_minutes", &P::responsible_pilot_minutes),
      AsGiven("second_pilot_minutes", &P::second_pilot_minutes),
      AsGiven("double_command_minutes", &P::double_command_minutes),
      AsGiven("flight_instructor_minutes", &P::flight_instructor_minutes),
      AsGiven("night_flight_minutes", &P::night_flight_minutes),
      AsGiven("ifr_flight_minutes", &P::ifr_flight_minutes),
      Trimmed("specialization", &P::specialization),
      Trimmed("sub_specialization", &P::sub_specialization),
      AsGiven("is_chief_physician", &P::is_chief_physician),
      AsGiven("is_chief_physician_in_charge", &P::is_chief_physician_in_charge),
      AsGiven("is_chief_technician", &P::is_chief_technician),
      AsGiven("is_responsible_complaints", &P::is_responsible_complaints),
      Trimmed("role_label", &P::role_label),
      Trimmed("note", &P::note),
      Trimmed("location", &P::location),
      Trimmed("postcode", &P::postcode),
      Trimmed("street_line", &P::street_line),
      AsGiven("weight_kg", &P::weight_kg),
  };
  return columns;
}

// ---- helpers on the write's transaction ----

kernel::Result<bool> UserExists(const kernel::Context& ctx, db::Executor& x, const Id& user_id) {
  auto n = Count(ctx, x, "SELECT count(*) FROM `users` WHERE `id` = ? LIMIT 1", {user_id});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

kernel::Result<void> RequireUser(const kernel::Context& ctx, db::Executor& x, const Id& user_id) {
  auto exists = UserExists(ctx, x, user_id);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return kernel::Fail(db::ErrNotFound());
  return {};
}

// Whether the user's row exists, locked FOR UPDATE to the end of the
// transaction when it does.
kernel::Result<bool> LockedUserExists(const kernel::Context& ctx, db::Executor& x, const Id& user_id) {
  auto rows = x.Query(ctx, "SELECT `id` FROM `users` WHERE `id` = ? FOR UPDATE", {user_id});
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

// RequireUser with the row locked FOR UPDATE to the end of the transaction,
// as the transaction's first statement: the writes that name the user from
// other rows (a base's contact roles) lock it too, so they run one after the
// other with the write that locks it here.
kernel::Result<void> LockUser(const kernel::Context& ctx, db::Executor& x, const Id& user_id) {
  auto exists = LockedUserExists(ctx, x, user_id);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return kernel::Fail(db::ErrNotFound());
  return {};
}

ResolvedRole RoleOfRow(const db::Row& row) {
  std::string code = Fold(row.Get<std::string>(1));
  if (code.empty()) code = Fold(row.Get<std::string>(2));
  return {row.Get<Id>(0), std::move(code)};
}

// The role whose code or name is the text (trimmed, lower-cased).
kernel::Result<ResolvedRole> ResolveRoleID(const kernel::Context& ctx, db::Executor& x, std::string_view role_code) {
  const std::string code = Fold(role_code);
  if (code.empty()) return kernel::Fail("role is required");
  auto row = x.QueryOne(ctx,
                        "SELECT `id`, `code`, `name` FROM `roles` WHERE LOWER(`code`) = ? OR LOWER(`name`) = ? "
                        "LIMIT 1",
                        {code, code});
  if (!row) return std::unexpected(row.error());
  return RoleOfRow(*row);
}

// The effective code of the user's primary role; not found without one.
kernel::Result<std::string> RoleCodeForUser(const kernel::Context& ctx, db::Executor& x, const Id& user_id) {
  auto row = x.QueryOne(ctx,
                        "SELECT LOWER(COALESCE(NULLIF(`roles`.`code`, ''), `roles`.`name`)) AS role_code FROM `users` "
                        "JOIN `roles` ON `roles`.`id` = `users`.`role_id` WHERE `users`.`id` = ? LIMIT 1",
                        {user_id});
  if (!row) return std::unexpected(row.error());
  return Trim(row->Get<std::string>(0));
}

// The user's primary role id, empty without one; not found without the user.
kernel::Result<Id> PrimaryRoleIDForUser(const kernel::Context& ctx, db::Executor& x, const Id& user_id) {
  auto row = x.QueryOne(ctx, "SELECT `role_id` FROM `users` WHERE `id` = ? LIMIT 1", {user_id});
  if (!row) return std::unexpected(row.error());
  return row->Get<Id>(0);
}

kernel::Result<bool> ActorIsAdmin(const kernel::Context& ctx, db::Executor& x) {
  return identity::IsActorAdmin(ctx, x, kernel::appctx::GetUserID(ctx));
}

// Refuses with refusal unless the acting user is an administrator.
kernel::Result<void> RequireAdmin(const kernel::Context& ctx, db::Executor& x, const char* refusal) {
  auto admin = ActorIsAdmin(ctx, x);
  if (!admin) return std::unexpected(admin.error());
  if (!*admin) return kernel::Fail(refusal);
  return {};
}

// "sso_email already exists" when another user has the sso e-mail (absent:
// nothing to check), asked under the sso e-mails' lock, so that of parallel
// writes of one address only the first passes and the others answer so.
kernel::Result<void> EnsureUniqueSSOEmail(const kernel::Context& ctx, db::Executor& x,
                                          const std::optional<std::string>& sso_email, const Id& exclude) {
  if (!sso_email) return {};
  auto held = identity::store::SSOEmailHeldByOther(ctx, x, *sso_email, exclude);
  if (!held) return std::unexpected(held.error());
  if (*held) return kernel::Fail("sso_email already exists");
  return {};
}

// ErrUsernameAlreadyExists() when another user has the username (trimmed;
// an empty one is never taken), asked under the usernames' lock that every
// write of a username takes (registration and invitation too).
kernel::Result<void> EnsureFreeUsername(const kernel::Context& ctx, db::Executor& x, std::string_view username,
                                        const Id& exclude) {
  auto held = identity::store::UsernameHeldByOther(ctx, x, Trim(username), exclude);
  if (!held) return std::unexpected(held.error());
  if (*held) return kernel::Fail(ErrUsernameAlreadyExists());
  return {};
}

// Every later write of a users row moves its updated_at.
kernel::Result<void> UpdateUser(const kernel::Context& ctx, db::Executor& x, const Id& user_id, Columns columns) {
  return Done(db::Update(ctx, x, "users", std::move(columns), "`id` = ?", {user_id}));
}

// The users row's updated_by (and updated_at), with an acting user only.
kernel::Result<void> TouchUserUpdatedBy(const kernel::Context& ctx, db::Executor& x, const Id& user_id) {
  const Id actor = kernel::appctx::GetUserID(ctx);
  if (actor.Empty()) return {};
  return UpdateUser(ctx, x, user_id, {{"updated_by", actor}});
}

// updated_by joins the columns when there is an acting user.
Columns WithUpdatedBy(const kernel::Context& ctx, Columns columns) {
  if (const Id actor = kernel::appctx::GetUserID(ctx); !actor.Empty()) columns.emplace_back("updated_by", actor);
  return columns;
}

// Replaces the contact's DUL base roles by the bases listed (each once,
// empty ids skipped); every one must be a live base with dul set.
kernel::Result<void> SyncContactDULBases(const kernel::Context& ctx, db::Executor& x, const Id& user_id,
                                         const std::vector<Id>& base_ids) {
  if (user_id.Empty()) return kernel::Fail("invalid user id");
  if (auto r = x.Exec(ctx, "DELETE FROM `base_contact_roles` WHERE `contact_id` = ? AND LOWER(`role_code`) = ?",
                      {user_id, std::string(kDULRoleCode)});
      !r) {
    return std::unexpected(r.error());
  }
  std::vector<Id> ids;
  for (const auto& id : base_ids) {
    if (!id.Empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  if (ids.empty()) return {};
  auto live = Count(ctx, x, "SELECT count(*) FROM `bases` WHERE `id` IN (?) AND `deleted_at` IS NULL AND `dul` = 1",
                    {db::In(ids)});
  if (!live) return std::unexpected(live.error());
  if (*live != static_cast<std::int64_t>(ids.size())) {
    return kernel::Fail("all dul_base_ids must reference existing base with dul=true");
  }
  const Id actor = kernel::appctx::GetUserID(ctx);
  const auto now = db::NowUTC();
  std::vector<db::Params> rows;
  for (const auto& base : ids) {
    rows.push_back({kernel::uuidv7::MustNew(), base, user_id, std::string(kDULRoleCode), actor, actor, now, now});
  }
  return Done(
      db::Insert(ctx, x, "base_contact_roles",
                 {"id", "base_id", "contact_id", "role_code", "created_by", "updated_by", "created_at", "updated_at"},
                 std::move(rows), {.timestamps = false}));
}

// The row's columns updated when it exists, else inserted with the by- and
// time columns; updated_at (and updated_by) always, so an empty write still
// refreshes them. The user's row is locked first (an unknown user locks
// nothing and fails on the insert's foreign key) and the profile row looked
// for with a locking read: of two first writes of one profile the later one
// waits, then finds the row and updates it.
kernel::Result<void> UpsertByUserID(const kernel::Context& ctx, db::Executor& x, const ContactProfileTable& table,
                                    const Id& user_id, Columns columns) {
  const std::string& name = table.schema.name;
  const Id actor = kernel::appctx::GetUserID(ctx);
  const auto now = db::NowUTC();
  if (auto locked = LockedUserExists(ctx, x, user_id); !locked) return std::unexpected(locked.error());
  auto found =
      Count(ctx, x, "SELECT count(*) FROM " + db::QuoteIdent(name) + " WHERE `user_id` = ? LIMIT 1 LOCK IN SHARE MODE",
            {user_id});
  if (!found) return std::unexpected(found.error());
  columns.emplace_back("updated_at", now);
  if (!actor.Empty()) columns.emplace_back("updated_by", actor);
  if (*found > 0) return Done(db::Update(ctx, x, name, std::move(columns), "`user_id` = ?", {user_id}, false));

  // A new pilot row without a category is a "regular" pilot: the column
  // has no default.
  if (table.role_code == kPilotRole &&
      std::none_of(columns.begin(), columns.end(), [](const auto& c) { return c.first == "pilot_category"; })) {
    columns.emplace_back("pilot_category", std::string("regular"));
  }
  columns.emplace_back("user_id", user_id);
  columns.emplace_back("created_at", now);
  if (!actor.Empty()) columns.emplace_back("created_by", actor);
  std::vector<std::string> names;
  db::Params values;
  for (auto& [column, value] : columns) {
    names.push_back(column);
    values.push_back(std::move(value));
  }
  return Done(db::Insert(ctx, x, name, std::move(names), {std::move(values)}, {.timestamps = false}));
}

// Writes the patch into the profile of the role code (trimmed, lower-cased):
// only the fields present that the role's table has. A code without a
// profile table writes nothing. A pilot patch carrying the DUL base list
// replaces the DUL base roles afterwards.
kernel::Result<void> UpsertProfile(const kernel::Context& ctx, db::Executor& x, const Id& user_id,
                                   std::string_view role_code, const ProfilePatch& patch) {
  const ContactProfileTable* table = FindContactProfileTable(Fold(role_code));
  if (!table) return {};
  Columns columns;
  for (const auto& column : table->schema.columns) {
    auto field = std::find_if(PatchColumns().begin(), PatchColumns().end(),
                              [&](const PatchColumn& c) { return c.column == column.name; });
    if (field == PatchColumns().end()) continue;
    if (auto value = field->value(patch)) columns.emplace_back(column.name, std::move(*value));
  }
  if (auto r = UpsertByUserID(ctx, x, *table, user_id, std::move(columns)); !r) return r;
  if (table->role_code == kPilotRole && patch.dul_base_ids_set) {
    return SyncContactDULBases(ctx, x, user_id, patch.dul_base_ids);
  }
  return {};
}

// The assigned roles without "admin", with it appended when wanted, the
// primary role first: a primary admin role therefore stays.
kernel::Result<void> SyncAdminRole(const kernel::Context& ctx, db::Executor& x, const Id& user_id, bool want_admin) {
  if (user_id.Empty()) return kernel::Fail("invalid user id");
  auto primary = PrimaryRoleIDForUser(ctx, x, user_id);
  if (!primary) return std::unexpected(primary.error());
  auto assigned = identity::ListUserRoleIDsTx(ctx, x, user_id);
  if (!assigned) return std::unexpected(assigned.error());
  auto admin = ResolveRoleID(ctx, x, identity::kAdminRoleCode);
  if (!admin) return std::unexpected(admin.error());
  std::erase(*assigned, admin->id);
  if (want_admin) assigned->push_back(admin->id);
  return identity::ReplaceUserRolesTx(ctx, x, user_id, *primary, *assigned);
}

// The profile patch into the primary role's table, then the touch.
kernel::Result<void> UpdatePrimaryProfile(const kernel::Context& ctx, db::Executor& x, const Id& user_id,
                                          const ProfilePatch& patch) {
  auto code = RoleCodeForUser(ctx, x, user_id);
  if (!code) return std::unexpected(code.error());
  if (auto r = UpsertProfile(ctx, x, user_id, *code, patch); !r) return r;
  return TouchUserUpdatedBy(ctx, x, user_id);
}

}  // namespace

bool HasAnyProfilePatch(const ProfilePatch& patch) {
  if (patch.is_dul || patch.dul_base_ids_set) return true;
  return std::any_of(PatchColumns().begin(), PatchColumns().end(),
                     [&](const PatchColumn& c) { return c.value(patch).has_value(); });
}

kernel::Result<ResolvedRole> ResolveRoleByID(const kernel::Context& ctx, db::Executor& x, const Id& role_id) {
  if (role_id.Empty()) return kernel::Fail("role_id is invalid");
  auto row = x.QueryOne(ctx, "SELECT `id`, `code`, `name` FROM `roles` WHERE `id` = ? LIMIT 1", {role_id});
  if (!row) return std::unexpected(row.error());
  return RoleOfRow(*row);
}

BaseContactRoleSchema ProbeBaseContactRoles(const kernel::Context& ctx, db::Executor& db) {
  core::schema::SchemaCache probes(db);
  BaseContactRoleSchema found;
  found.has_table = probes.HasTable(ctx, "base_contact_roles");
  if (found.has_table) {
    found.has_contact_id = probes.HasColumn(ctx, "base_contact_roles", "contact_id");
    found.has_deleted_at = probes.HasColumn(ctx, "base_contact_roles", "deleted_at");
  }
  return found;
}

std::shared_ptr<ContactRepository> NewContactRepository(std::shared_ptr<db::Pool> pool,
                                                        ContactDeleteSteps other_delete_steps) {
  BaseContactRoleSchema schema;
  if (pool) schema = ProbeBaseContactRoles(kernel::Context::Background(), *pool);
  return std::make_shared<ContactStore>(std::move(pool), schema, std::move(other_delete_steps));
}

kernel::Result<Id> ContactStore::CreateContact(const kernel::Context& ctx, const CreateInput& in) {
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<Id> {
    auto& x = db::DB(tx, *pool_);
    const UserPatch& u = in.user;
    if (u.sso_email) {
      if (auto r = RequireAdmin(tx, x, "only admin can set sso_email"); !r) return std::unexpected(r.error());
    }
    if (u.is_admin) {
      if (auto r = RequireAdmin(tx, x, "only admin can set is_admin"); !r) return std::unexpected(r.error());
    }

    // The roles: the listed ids, else the one id, else the profiles' codes;
    // the first is the primary one.
    std::vector<ResolvedRole> roles;
    if (!in.role_ids.empty()) {
      for (const auto& id : in.role_ids) {
        auto role = ResolveRoleByID(tx, x, id);
        if (!role) return std::unexpected(role.error());
        roles.push_back(std::move(*role));
      }
    } else if (!in.role_id.Empty()) {
      auto role = ResolveRoleByID(tx, x, in.role_id);
      if (!role) return std::unexpected(role.error());
      roles.push_back(std::move(*role));
    } else {
      for (const auto& profile : in.profiles) {
        auto role = ResolveRoleID(tx, x, profile.role_code);
        if (!role) return std::unexpected(role.error());
        if (std::none_of(roles.begin(), roles.end(), [&](const auto& r) { return r.id == role->id; })) {
          roles.push_back(std::move(*role));
        }
      }
    }
    const ResolvedRole primary = roles.empty() ? ResolvedRole{} : roles.front();
    std::vector<Id> assigned;
    for (const auto& r : roles) assigned.push_back(r.id);
    if (u.is_admin.value_or(false)) {
      auto admin = ResolveRoleID(tx, x, identity::kAdminRoleCode);
      if (!admin) return std::unexpected(admin.error());
      assigned.push_back(admin->id);  // never the primary role
    }

    identity::User row;
    row.email = Trim(u.email.value_or(""));
    row.first_name = Trim(u.first_name.value_or(""));
    row.last_name = Trim(u.last_name.value_or(""));
    if (row.email.empty() || row.first_name.empty() || row.last_name.empty()) {
      return kernel::Fail("email, first_name, and last_name are required");
    }
    row.sso_email = NormalizedEmail(u.sso_email);
    if (auto r = EnsureUniqueSSOEmail(tx, x, row.sso_email, {}); !r) return std::unexpected(r.error());
    row.timezone = TrimmedOptional(u.timezone).value_or("UTC");
    const bool active = u.is_active.value_or(true);
    row.username = TrimmedOptional(u.username);
    if (row.username) {
      if (auto r = EnsureFreeUsername(tx, x, *row.username, {}); !r) return std::unexpected(r.error());
    }

    row.BeforeCreate();
    row.mobile_phone = Trim(u.mobile_phone.value_or(""));
    row.sortkey = u.sortkey;
    row.role_id = primary.id;
    if (u.profile_attachment_id) row.profile_attachment_id = *u.profile_attachment_id;
    row.created_by = row.updated_by = kernel::appctx::GetUserID(tx);
    row.created_at = row.updated_at = db::NowUTC();
    const auto& users = identity::store::UserColumns();
    if (auto r = db::Insert(tx, x, users.Table(), users.Names(), {users.Values(row)}, {.timestamps = false}); !r) {
      return std::unexpected(r.error());
    }
    // Right after the insert, which stamped the row: updated_at stays.
    if (auto r = x.Exec(tx, "UPDATE `users` SET `is_active` = ? WHERE `id` = ?", {active, row.id}); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = identity::ReplaceUserRolesTx(tx, x, row.id, primary.id, assigned); !r) {
      return std::unexpected(r.error());
    }

    if (!in.profiles.empty()) {
      for (const auto& profile : in.profiles) {
        if (auto r = UpsertProfile(tx, x, row.id, profile.role_code, profile.patch); !r) {
          return std::unexpected(r.error());
        }
      }
    } else if (!primary.code.empty() && HasAnyProfilePatch(in.profile)) {
      if (auto r = UpsertProfile(tx, x, row.id, primary.code, in.profile); !r) return std::unexpected(r.error());
    }
    return row.id;
  });
}

kernel::Result<void> ContactStore::UpdateContact(const kernel::Context& ctx, const UpdateInput& in) {
  if (in.user_id.Empty()) return kernel::Fail("invalid user id");
  const Id& id = in.user_id;
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& x = db::DB(tx, *pool_);
    // Locked: the DUL base roles written below name the user, and a delete
    // of the user must not slip in between.
    if (auto r = LockUser(tx, x, id); !r) return r;

    const UserPatch& u = in.user;
    Columns columns;
    if (u.is_admin) {
      if (auto r = RequireAdmin(tx, x, "only admin can update is_admin"); !r) return r;
    }
    bool sso_cleared = false;
    if (u.sso_email) {
      if (auto r = RequireAdmin(tx, x, "only admin can update sso_email"); !r) return r;
      auto sso = NormalizedEmail(u.sso_email);
      if (auto r = EnsureUniqueSSOEmail(tx, x, sso, id); !r) return r;
      sso_cleared = !sso;
      columns.emplace_back("sso_email", sso);
    }
    if (u.email) columns.emplace_back("email", Trim(*u.email));
    if (u.username) {
      auto name = TrimmedOptional(u.username);
      if (name) {
        if (auto r = EnsureFreeUsername(tx, x, *name, id); !r) return r;
      }
      columns.emplace_back("username", name);
    }
    if (u.first_name) columns.emplace_back("first_name", Trim(*u.first_name));
    if (u.last_name) columns.emplace_back("last_name", Trim(*u.last_name));
    if (u.mobile_phone) columns.emplace_back("mobile_phone", Trim(*u.mobile_phone));
    if (u.timezone) columns.emplace_back("timezone", Trim(*u.timezone));
    if (u.sortkey_set) columns.emplace_back("sortkey", u.sortkey);
    if (u.is_active) columns.emplace_back("is_active", *u.is_active);
    if (u.profile_attachment_id) columns.emplace_back("profile_attachment_id", *u.profile_attachment_id);
    columns = WithUpdatedBy(tx, std::move(columns));
    if (!columns.empty()) {
      if (auto r = UpdateUser(tx, x, id, std::move(columns)); !r) return r;
    }
    if (sso_cleared) {
      if (auto r = x.Exec(tx, "DELETE FROM `user_identities` WHERE `user_id` = ? AND `provider` = ?",
                          {id, std::string(kMicrosoftProvider)});
          !r) {
        return std::unexpected(r.error());
      }
    }

    if (in.update_roles) {
      if (auto r = UpdateUser(tx, x, id, {{"role_id", in.role_id}}); !r) return r;
      if (auto r = identity::ReplaceUserRolesTx(tx, x, id, in.role_id, in.role_ids); !r) return r;
    }
    if (u.is_admin) {
      if (auto r = SyncAdminRole(tx, x, id, *u.is_admin); !r) return r;
    }

    if (!in.profiles.empty()) {
      for (const auto& profile : in.profiles) {
        if (auto r = UpsertProfile(tx, x, id, profile.role_code, profile.patch); !r) return r;
      }
      return TouchUserUpdatedBy(tx, x, id);
    }
    if (!HasAnyProfilePatch(in.profile)) return {};
    std::string code = Trim(in.target_profile_role);
    if (code.empty()) {
      auto primary = RoleCodeForUser(tx, x, id);
      // Without a primary role there is no profile to write; the users
      // columns stay written.
      if (!primary && primary.error().Is(db::ErrNotFound())) return {};
      if (!primary) return std::unexpected(primary.error());
      code = std::move(*primary);
    }
    if (auto r = UpsertProfile(tx, x, id, code, in.profile); !r) return r;
    return TouchUserUpdatedBy(tx, x, id);
  });
}

kernel::Result<void> RefuseContactNamedByBases(const kernel::Context& ctx, db::Executor& x,
                                               const BaseContactRoleSchema& schema, const Id& user_id) {
  if (!schema.has_table || !schema.has_contact_id) return {};
  std::string sql = "SELECT count(*) FROM `base_contact_roles` WHERE `contact_id` = ?";
  if (schema.has_deleted_at) sql += " AND `deleted_at` IS NULL";
  auto used = Count(ctx, x, sql, {user_id});
  if (!used) return std::unexpected(used.error());
  if (*used > 0) return kernel::Fail(kernel::apperrors::NewDeleteConflictError({"bases"}));
  return {};
}

std::function<kernel::Result<void>(const kernel::Context&, db::Executor&, const Id&)> NewContactDeleteCheck(
    const std::shared_ptr<db::Pool>& pool) {
  BaseContactRoleSchema schema;
  if (pool) schema = ProbeBaseContactRoles(kernel::Context::Background(), *pool);
  return [schema](const kernel::Context& ctx, db::Executor& x, const Id& user_id) {
    return RefuseContactNamedByBases(ctx, x, schema, user_id);
  };
}

kernel::Result<void> ContactStore::DeleteContact(const kernel::Context& ctx, const Id& user_id) {
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& x = db::DB(tx, *pool_);
    if (auto r = LockUser(tx, x, user_id); !r) return r;
    if (auto r = RefuseContactNamedByBases(tx, x, base_roles_, user_id); !r) return r;
    if (other_delete_steps_) {
      if (auto r = other_delete_steps_(tx, x, user_id); !r) return r;
    }
    for (const auto& table : ContactProfileTables()) {
      if (auto r = x.Exec(tx, "DELETE FROM " + db::QuoteIdent(table.schema.name) + " WHERE `user_id` = ?", {user_id});
          !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto r = files::DeleteUserFileRows(tx, x, user_id); !r) return r;
    if (auto r = identity::store::DeleteUserOwnRows(tx, x, user_id); !r) return r;
    return Done(x.Exec(tx, "DELETE FROM `users` WHERE `id` = ?", {user_id}));
  });
}

kernel::Result<void> ContactStore::UpdateContactStatus(const kernel::Context& ctx, const Id& user_id, bool active) {
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& x = db::DB(tx, *pool_);
    if (auto r = RequireUser(tx, x, user_id); !r) return r;
    return UpdateUser(tx, x, user_id, WithUpdatedBy(tx, {{"is_active", active}}));
  });
}

kernel::Result<void> ContactStore::UpdateContactRole(const kernel::Context& ctx, const Id& user_id,
                                                     std::string_view role_code) {
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& x = db::DB(tx, *pool_);
    if (auto r = RequireUser(tx, x, user_id); !r) return r;
    auto current = PrimaryRoleIDForUser(tx, x, user_id);
    if (!current) return std::unexpected(current.error());
    auto role = ResolveRoleID(tx, x, role_code);
    if (!role) return std::unexpected(role.error());
    if (auto r = UpdateUser(tx, x, user_id, WithUpdatedBy(tx, {{"role_id", role->id}})); !r) return r;
    if (auto r = identity::ReplacePrimaryUserRoleTx(tx, x, user_id, *current, role->id); !r) return r;
    // The new role's profile row, made when missing; the former role's stays.
    return UpsertProfile(tx, x, user_id, role->code, {});
  });
}

kernel::Result<void> ContactStore::UpdatePilotCategory(const kernel::Context& ctx, const Id& user_id,
                                                       std::string_view category) {
  const std::string folded = Fold(category);
  if (folded.empty()) return kernel::Fail("pilot_category is required");
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& x = db::DB(tx, *pool_);
    if (auto r = UpsertProfile(tx, x, user_id, kPilotRole, {.pilot_category = folded}); !r) return r;
    return TouchUserUpdatedBy(tx, x, user_id);
  });
}

kernel::Result<void> ContactStore::UpdateLicense(const kernel::Context& ctx, const Id& user_id,
                                                 const std::optional<std::string>& license_no,
                                                 const std::optional<std::string>& medical_license_no) {
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    return UpdatePrimaryProfile(tx, db::DB(tx, *pool_), user_id,
                                {.license_no = license_no, .medical_license_no = medical_license_no});
  });
}

kernel::Result<void> ContactStore::UpdateChiefFlags(const kernel::Context& ctx, const Id& user_id,
                                                    const ProfilePatch& patch) {
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    return UpdatePrimaryProfile(tx, db::DB(tx, *pool_), user_id, patch);
  });
}

kernel::Result<void> ContactStore::UpdateResponsibleComplaints(const kernel::Context& ctx, const Id& user_id,
                                                               bool value) {
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& x = db::DB(tx, *pool_);
    if (auto r = UpsertProfile(tx, x, user_id, kTechnicianRole, {.is_responsible_complaints = value}); !r) return r;
    return TouchUserUpdatedBy(tx, x, user_id);
  });
}

kernel::Result<std::int64_t> ContactStore::BulkUpdateStatus(const kernel::Context& ctx, const std::vector<Id>& user_ids,
                                                            bool active) {
  if (user_ids.empty()) return 0;
  Columns columns = WithUpdatedBy(ctx, {{"is_active", active}});
  auto done = db::Update(ctx, db::DB(ctx, *pool_), "users", std::move(columns), "`id` IN (?)", {db::In(user_ids)});
  if (!done) return std::unexpected(done.error());
  return static_cast<std::int64_t>(done->affected_rows);
}

kernel::Result<void> ContactStore::WithTransaction(
    const kernel::Context& ctx, const std::function<kernel::Result<void>(const kernel::Context&)>& fn) {
  return db::WithTransaction(ctx, *pool_, fn);
}

}  // namespace directory
