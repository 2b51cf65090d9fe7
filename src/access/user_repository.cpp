// The user repository over the identity module's users and user_roles (the
// columns as identity declares them), with the primary role joined and the
// profile attachments and their files read from the file manager's tables.
#include <algorithm>
#include <set>

#include "access/users.hpp"
#include "core/entity/parts.hpp"
#include "files/columns.hpp"
#include "files/user_rows.hpp"
#include "identity/store/account_rows.hpp"
#include "identity/store/columns.hpp"
#include "identity/store/user_roles.hpp"
#include "kernel/appctx.hpp"
#include "kernel/uuid.hpp"

namespace access_admin {

namespace db = core::db;

namespace {

// The columns of users this record does not map: written by the identity
// module only, and carried along by every write here.
bool Unmapped(std::string_view column) {
  // Update leaves these columns out of its statement, because ToAccount has only empty values for
  // them and would overwrite what is stored. A further users column that User does not map has to
  // be listed here for the same reason.
  static const std::set<std::string_view> kCredentials = {"sortkey", "password_hash", "salt_value", "security_pin_hash",
                                                          "security_pin_set_at"};
  return kCredentials.contains(column);
}

User FromAccount(identity::User a) {
  User u;
  u.id = a.id;
  u.role_id = a.role_id;
  u.image_attachment_id = a.image_attachment_id;
  u.profile_attachment_id = a.profile_attachment_id;
  u.email = std::move(a.email);
  u.sso_email = std::move(a.sso_email);
  // NULL and "" become the same here, and likewise for mobile_phone below, so a caller cannot tell
  // them apart afterwards.
  u.username = a.username.value_or("");
  u.first_name = std::move(a.first_name);
  u.last_name = std::move(a.last_name);
  u.mobile_phone = a.mobile_phone.value_or("");
  u.timezone = std::move(a.timezone);
  u.email_verified_at = a.email_verified_at;
  u.is_active = a.is_active;
  u.created_at = a.created_at;
  u.created_by = a.created_by;
  u.updated_at = a.updated_at;
  u.updated_by = a.updated_by;
  return u;
}

// The account row of u's mapped columns (the unmapped ones empty).
identity::User ToAccount(const User& u) {
  // The counterpart of FromAccount, to be kept in step with it: Update writes back whatever this
  // returns, so a column mapped there but forgotten here would be emptied by the next update.
  identity::User a;
  a.id = u.id;
  a.role_id = u.role_id;
  a.image_attachment_id = u.image_attachment_id;
  a.profile_attachment_id = u.profile_attachment_id;
  a.email = u.email;
  a.sso_email = u.sso_email;
  a.username = u.username;
  a.first_name = u.first_name;
  a.last_name = u.last_name;
  a.mobile_phone = u.mobile_phone;
  a.timezone = u.timezone;
  a.email_verified_at = u.email_verified_at;
  a.is_active = u.is_active;
  a.created_at = u.created_at;
  a.created_by = u.created_by;
  a.updated_at = u.updated_at;
  a.updated_by = u.updated_by;
  return a;
}

// The SELECT list of a user read: the users columns, then the primary
// role's name and description.
const std::string& SelectUsers() {
  // Read finds the two role texts by position, directly after the users columns, so nothing may be
  // put before or between them.
  static const std::string sql = "SELECT " + identity::store::UserColumns().SelectList("users") +
                                 ", `roles`.`name` AS role_name, `roles`.`description` AS role_description";
  return sql;
}
// The left join keeps a user whose role_id matches no role; both role columns are then NULL and
// Read turns them into "".
constexpr std::string_view kFromUsers = " FROM `users` LEFT JOIN `roles` ON `roles`.`id` = `users`.`role_id`";

std::string Where(const core::entity::Condition& where) { return where.sql.empty() ? "" : " WHERE " + where.sql; }

}  // namespace

// The names come from GivenAttributes, which collects them from the update's body; the route's
// store passes on only the fields named there.
bool User::Given(std::string_view name) const { return std::find(given.begin(), given.end(), name) != given.end(); }

const UserWriteError* AsUserWriteError(const kernel::Error& err) { return core::entity::AsRefusal(err); }

const std::vector<kernel::sortkey::SortRule>& UserSortRules() {
  static const std::vector<kernel::sortkey::SortRule> rules = [] {
    std::vector<kernel::sortkey::SortRule> out;
    for (const char* key : {"email", "first_name", "last_name", "created_at", "updated_at"}) {
      // The key "email" gives "users.email ASC" and "users.email DESC". The table name keeps the
      // column apart from those of the joined roles.
      const std::string column = std::string("users.") + key;
      out.push_back({{key}, column + " ASC", column + " DESC"});
    }
    return out;
  }();
  return rules;
}

const std::vector<std::string>& UserSearchColumns() {
  // Used both by List here and by the entity declaration of the routes, so a change affects the
  // search of both.
  static const std::vector<std::string> columns = {"users.email", "users.username", "users.first_name",
                                                   "users.last_name"};
  return columns;
}

UserRepository::UserRepository(std::shared_ptr<db::Pool> pool, UserDeleteCheck delete_check)
    : pool_(std::move(pool)), delete_check_(std::move(delete_check)) {}

// The common path of the reads that return whole users. Condition and suffix go into the SQL as
// text, each with its own leading blank, so values belong in params, in the order of their
// question marks: those of the condition first, then those of the suffix.
kernel::Result<std::vector<User>> UserRepository::Read(const kernel::Context& ctx, std::string_view condition,
                                                       db::Params params, std::string_view suffix) {
  auto rows = db::DB(ctx, *pool_)
                  .Query(ctx, SelectUsers() + std::string(kFromUsers) + std::string(condition) + std::string(suffix),
                         std::move(params));
  if (!rows) return std::unexpected(rows.error());
  const auto& t = identity::store::UserColumns();
  // The index of the first column after the account's. If users had 20 mapped fields, they would
  // be columns 0 to 19, the role's name 20 and its description 21.
  const std::size_t at = t.Fields().size();
  std::vector<User> users;
  users.reserve(rows->size());
  for (const auto& row : *rows) {
    User u = FromAccount(t.Decode(row));
    u.role_name = row.IsNull(at) ? "" : row.Get<std::string>(at);
    u.role_description = row.IsNull(at + 1) ? "" : row.Get<std::string>(at + 1);
    users.push_back(std::move(u));
  }
  // Loaded for the whole batch at once, so the number of statements does not grow with the number
  // of users. A failure here fails the read, and no partly filled user is returned.
  if (auto loaded = LoadRelations(ctx, users); !loaded) return std::unexpected(loaded.error());
  return users;
}

kernel::Result<std::optional<User>> UserRepository::ReadOne(const kernel::Context& ctx, std::string_view condition,
                                                            db::Param value, std::string_view suffix) {
  // LIMIT has to come before the suffix, since a locking clause stands last: GetByIDForUpdate ends
  // in "LIMIT 1 FOR UPDATE".
  auto users = Read(ctx, " WHERE " + std::string(condition), {std::move(value)}, " LIMIT 1" + std::string(suffix));
  if (!users) return std::unexpected(users.error());
  // No matching row is an empty optional and not an error, so callers have to test both levels of
  // the result.
  if (users->empty()) return std::optional<User>();
  return std::optional<User>(std::move(users->front()));
}

// The profile attachments of the users and their files (one statement each,
// no filter on their state), then the roles (one statement).
kernel::Result<void> UserRepository::LoadRelations(const kernel::Context& ctx, std::vector<User>& users) {
  auto& exec = db::DB(ctx, *pool_);
  std::vector<Id> attachment_ids;
  for (const auto& u : users) {
    if (!u.profile_attachment_id.Empty()) attachment_ids.push_back(u.profile_attachment_id);
  }
  // Without any picture both statements are skipped; an IN with an empty list is not valid SQL in
  // MySQL. The file ids below are guarded in the same way.
  if (!attachment_ids.empty()) {
    const auto& at = files::store::AttachmentColumns();
    auto attachments = files::store::ReadAll(ctx, exec, at, "`id` IN (?)", {db::In(attachment_ids)});
    if (!attachments) return std::unexpected(attachments.error());
    std::vector<Id> file_ids;
    for (const auto& a : *attachments) file_ids.push_back(a.file_id);
    std::unordered_map<Id, files::File> found_files;
    if (!file_ids.empty()) {
      auto rows = files::store::ReadAll(ctx, exec, files::store::FileColumns(), "`id` IN (?)", {db::In(file_ids)});
      if (!rows) return std::unexpected(rows.error());
      for (auto& f : *rows) found_files.emplace(f.id, std::move(f));
    }
    std::unordered_map<Id, files::Attachment> by_id;
    for (auto& a : *attachments) {
      // The file is copied and not moved because several attachments may name the same one. An
      // attachment whose file row is missing stays in the result without a file.
      if (auto it = found_files.find(a.file_id); it != found_files.end()) a.file = it->second;
      by_id.emplace(a.id, std::move(a));
    }
    for (auto& u : users) {
      // Copied again, since two users may point to one attachment. A user whose attachment row is
      // gone keeps the id but gets no profile_attachment.
      if (auto it = by_id.find(u.profile_attachment_id); !u.profile_attachment_id.Empty() && it != by_id.end()) {
        u.profile_attachment = it->second;
      }
    }
  }
  std::vector<User*> all;
  // These pointers lead into the vector's own storage, so users must not grow or be reordered
  // until the roles are attached.
  for (auto& u : users) all.push_back(&u);
  return identity::AttachUserDomainRoles(ctx, exec, all);
}

kernel::Result<std::optional<User>> UserRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  return ReadOne(ctx, "`users`.`id` = ?", id);
}

kernel::Result<std::optional<User>> UserRepository::GetByIDForUpdate(const kernel::Context& ctx, const Id& id) {
  // The lock lasts only as long as the transaction, so the caller has to be inside one and pass
  // its context. As the statement joins roles, the row of the primary role is locked as well.
  return ReadOne(ctx, "`users`.`id` = ?", id, " FOR UPDATE");
}

kernel::Result<std::optional<User>> UserRepository::GetByEmail(const kernel::Context& ctx, std::string_view email) {
  return ReadOne(ctx, "`users`.`email` = ?", email);
}

kernel::Result<std::optional<User>> UserRepository::GetByUsername(const kernel::Context& ctx,
                                                                  std::string_view username) {
  return ReadOne(ctx, "`users`.`username` = ?", username);
}

kernel::Result<std::string> UserRepository::GetLastNameByID(const kernel::Context& ctx, const Id& id) {
  // Reads a single column and no relations, which keeps a miss in the name cache cheap.
  auto row = db::DB(ctx, *pool_).QueryOne(ctx, "SELECT `last_name` FROM `users` WHERE `id` = ? LIMIT 1", {id});
  if (!row) {
    // An unknown id is answered like an empty name, which UserNameCache then stores as its unknown
    // text. Other errors are passed on and are not cached.
    if (row.error().Is(db::ErrNotFound())) return std::string();
    return std::unexpected(row.error());
  }
  return row->IsNull(0) ? std::string() : row->Get<std::string>(0);
}

kernel::Result<std::unordered_map<Id, UserNames>> UserRepository::GetNamesByIDs(const kernel::Context& ctx,
                                                                                const std::vector<Id>& ids) {
  std::unordered_map<Id, UserNames> out;
  if (ids.empty()) return out;
  auto rows = db::DB(ctx, *pool_)
                  .Query(ctx, "SELECT `id`, `first_name`, `last_name` FROM `users` WHERE `id` IN (?)", {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  // Ids without a row are simply missing from the map, so callers look each one up instead of
  // counting on it. An id listed twice still gives one entry.
  for (const auto& r : *rows) out[r.Get<Id>(0)] = UserNames{r.Get<std::string>(1), r.Get<std::string>(2)};
  return out;
}

kernel::Result<core::entity::Page<User>> UserRepository::List(const kernel::Context& ctx, std::string_view filter,
                                                              std::string_view order, std::int64_t limit,
                                                              std::int64_t offset) {
  core::entity::Condition where;
  // Adds the search over UserSearchColumns to an otherwise empty condition; everything else is
  // left to ListWhere.
  core::entity::parts::AddSearch(where, UserSearchColumns(), filter);
  return ListWhere(ctx, where, order, limit, offset);
}

kernel::Result<core::entity::Page<User>> UserRepository::ListWhere(const kernel::Context& ctx,
                                                                   const core::entity::Condition& where,
                                                                   std::string_view order, std::int64_t limit,
                                                                   std::int64_t offset) {
  core::entity::Page<User> page;
  auto counted =
      db::DB(ctx, *pool_).QueryOne(ctx, "SELECT COUNT(*)" + std::string(kFromUsers) + Where(where), where.params);
  if (!counted) return std::unexpected(counted.error());
  page.total = counted->Get<std::int64_t>(0);
  std::string suffix;
  // The order is put in as SQL text, so it should come from fixed texts such as those of
  // UserSortRules and not from raw input.
  if (!order.empty()) suffix += " ORDER BY " + std::string(order);
  db::Params params = where.params;
  // A limit of 0 or less reads all matching rows and ignores the offset. Limit 20 with offset 40
  // gives rows 41 to 60; a negative offset counts as 0. Both values are added after the
  // condition's own, matching their place in the statement.
  if (limit > 0) {
    suffix += " LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(std::max<std::int64_t>(offset, 0));
  }
  auto users = Read(ctx, Where(where), std::move(params), suffix);
  if (!users) return std::unexpected(users.error());
  page.rows = std::move(*users);
  return page;
}

kernel::Result<void> UserRepository::Create(const kernel::Context& ctx, User& u) {
  // The acting user of the context takes precedence over what the caller put in; without one, the
  // caller's created_by and updated_by stay. These and the following defaults are written into u
  // itself, so they remain there even if the insert fails.
  if (const Id actor = kernel::appctx::GetUserID(ctx); !actor.Empty()) u.created_by = u.updated_by = actor;
  if (u.id.Empty()) u.id = kernel::uuidv7::MustNew();
  u.is_active = true;
  if (u.timezone.empty()) u.timezone = "UTC";
  const auto now = db::NowUTC();
  u.created_at = u.updated_at = now;
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& exec = db::DB(tx, *pool_);
    const auto& t = identity::store::UserColumns();
    // The row goes in with all its columns, the unmapped ones with the empty values of ToAccount.
    // Timestamps are turned off because the row already carries the one instant taken above.
    auto inserted = db::Insert(tx, exec, t.Table(), t.Names(), {t.Values(ToAccount(u))}, {.timestamps = false});
    if (!inserted) return std::unexpected(inserted.error());
    // In the same transaction as the insert, so a failure here takes the new user away too. Absent
    // role_ids are passed as an empty list, next to the primary role.
    return identity::ReplaceUserRolesTx(tx, exec, u.id, u.role_id, u.role_ids.value_or(std::vector<Id>{}));
  });
}

kernel::Result<void> UserRepository::Update(const kernel::Context& ctx, User& u) {
  if (const Id actor = kernel::appctx::GetUserID(ctx); !actor.Empty()) u.updated_by = actor;
  u.updated_at = db::NowUTC();
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& exec = db::DB(tx, *pool_);
    const auto& t = identity::store::UserColumns();
    // The mapped columns are written from u whether they changed or not, so u has to be a complete
    // record read beforehand; a field left unfilled would overwrite the stored value.
    const identity::User row = ToAccount(u);
    std::vector<std::pair<std::string, db::Param>> values;
    for (const auto& f : t.Fields()) {
      if (f.Name() == "id" || Unmapped(f.Name())) continue;
      values.emplace_back(f.Name(), f.get(row));
    }
    // A username read as NULL goes back as "".
    for (auto& [name, value] : values) {
      if (name == "username" && value.IsNull()) value = db::Param(std::string());
    }
    auto written = db::Update(tx, exec, t.Table(), std::move(values), "`id` = ?", {u.id}, false);
    if (!written) return std::unexpected(written.error());
    // Sets both picture columns to the same attachment, whatever image_attachment_id held in u. An
    // empty id becomes NULL in both, which is how a picture is removed.
    if (u.profile_attachment_patch_set) {
      const db::Param picture =
          u.profile_attachment_id.Empty() ? db::Param(nullptr) : db::Param(u.profile_attachment_id);
      auto set = db::Update(tx, exec, t.Table(), {{"profile_attachment_id", picture}, {"image_attachment_id", picture}},
                            "`id` = ?", {u.id});
      if (!set) return std::unexpected(set.error());
    }
    // Absent role_ids leave the stored roles alone, while a list that is present, even an empty
    // one, replaces them. Create differs: it treats absent as empty.
    if (u.role_ids) return identity::ReplaceUserRolesTx(tx, exec, u.id, u.role_id, *u.role_ids);
    return {};
  });
}

kernel::Result<void> UserRepository::WithTransaction(
    const kernel::Context& ctx, const std::function<kernel::Result<void>(const kernel::Context&)>& fn) {
  // fn has to hand the context it receives to the repository calls it makes, because they choose
  // their executor by context; with the outer one they would work outside this transaction.
  return db::WithTransaction(ctx, *pool_, fn);
}

kernel::Result<void> UserRepository::Delete(const kernel::Context& ctx, const Id& id) {
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& exec = db::DB(tx, *pool_);
    // The lock comes first: a write that names the user (a base's contact
    // role) reads the user's row with a lock too, so it either committed
    // before and the check below sees it, or waits and then finds no user.
    auto locked = exec.Query(tx, "SELECT `id` FROM `users` WHERE `id` = ? FOR UPDATE", {id});
    if (!locked) return std::unexpected(locked.error());
    // With no such user the check is skipped, the statements below match nothing of the user's,
    // and the delete still succeeds. A refusal is returned from inside the transaction, so nothing
    // is removed.
    if (delete_check_ && !locked->empty()) {
      if (auto allowed = delete_check_(tx, exec, id); !allowed) return allowed;
    }
    // The user's references to its pictures are cleared before the file rows go, so the row never
    // points to an attachment already deleted. The user's own row goes last, after the rows that
    // belong to it.
    auto cleared = db::Update(tx, exec, "users", {{"image_attachment_id", nullptr}, {"profile_attachment_id", nullptr}},
                              "`id` = ?", {id});
    if (!cleared) return std::unexpected(cleared.error());
    if (auto file_rows = files::DeleteUserFileRows(tx, exec, id); !file_rows) return file_rows;
    if (auto own = identity::store::DeleteUserOwnRows(tx, exec, id); !own) return own;
    if (auto gone = exec.Exec(tx, "DELETE FROM `users` WHERE `id` = ?", {id}); !gone) {
      return std::unexpected(gone.error());
    }
    return {};
  });
}

}  // namespace access_admin
