/*
 * Reads and writes roles, permissions and the links between them with SQL on the executor that db_
 * gives for the context. Creating and updating calls first complete the caller's record with an
 * id, the acting user and the time, then store it; updates go through Save, which falls back to an
 * insert. Reads turn rows into records with the rows:: decoders, and the paged lists share Filter
 * and List. Database errors are handed back as the unexpected value of the result.
 */
#include <algorithm>

#include "identity/role.hpp"
#include "identity/rows.hpp"
#include "kernel/text.hpp"

namespace identity {

namespace db = core::db;
using rows::BytesOrNull;
using rows::Copy;

namespace {

// The audit by-columns of a write: the acting user when the context carries
// one, else what the record already holds.
void StampCreate(const kernel::Context& ctx, core::schema::AuditFields& a) {
  // One actor fills both columns, so a new record's creator and last editor agree.
  if (auto actor = rows::ActingUser(ctx); !actor.Empty()) a.created_by = a.updated_by = actor;
}
void StampUpdate(const kernel::Context& ctx, core::schema::AuditFields& a) {
  // created_by is left alone here; Save writes it only when the record has one.
  if (auto actor = rows::ActingUser(ctx); !actor.Empty()) a.updated_by = actor;
}

// Writes every column of the row under its id: an UPDATE by primary key, and
// an INSERT when no row has the id. (An upsert on the primary key would also
// fire on the table's other unique keys and overwrite another row.) The
// stored created_at and created_by are kept when the record has none.
kernel::Result<void> Save(const kernel::Context& ctx, db::Executor& db, std::string_view table, const Id& id,
                          std::vector<std::pair<std::string, db::Param>> columns,
                          const core::schema::AuditFields& audit) {
  const db::TimePoint now = db::NowUTC();
  // A copy, because the insert further down needs the columns again without the audit values added
  // here.
  auto values = columns;
  if (audit.created_at) values.emplace_back("created_at", *audit.created_at);
  if (!audit.created_by.Empty()) values.emplace_back("created_by", audit.created_by);
  values.emplace_back("updated_at", now);
  values.emplace_back("updated_by", audit.updated_by);
  auto updated = db::Update(ctx, db, table, values, "`id` = ?", {id}, false);
  if (!updated) return std::unexpected(updated.error());
  if (updated->affected_rows > 0) return {};
  // MariaDB counts changed rows: an update that changed nothing also gives 0.
  auto exists = db.Query(ctx, "SELECT 1 FROM " + db::QuoteIdent(table) + " WHERE `id` = ? LIMIT 1", {id});
  if (!exists) return std::unexpected(exists.error());
  // The row already holds these values, so nothing is left to write; an insert now would fail on
  // the primary key.
  if (!exists->empty()) return {};
  // No row has the id. Names and values are matched by position, so both lists must grow in the
  // same order. If another writer inserts this id after the check, the insert fails and its error
  // is returned without a second try.
  std::vector<std::string> names{"id"};
  db::Params row{id};
  for (auto& [name, value] : columns) {
    names.push_back(name);
    row.push_back(value);
  }
  names.insert(names.end(), {"created_at", "created_by", "updated_at", "updated_by"});
  row.insert(row.end(), {audit.created_at.value_or(now), audit.created_by, now, audit.updated_by});
  auto inserted = db::Insert(ctx, db, table, std::move(names), {std::move(row)}, {.timestamps = false});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// The WHERE, ORDER BY and LIMIT parts of a list, and the total.
struct ListQuery {
  // Empty, or a complete clause with its leading space, ready to follow the table name. It has one
  // placeholder for each entry of params.
  std::string where;
  db::Params params;
};

// Builds one case-insensitive substring test per column, joined by OR. The filter "Adm" over
// `name` and `key` gives WHERE LOWER(`name`) LIKE ? OR LOWER(`key`) LIKE ? with %adm% bound twice.
// Column names go into the SQL as written, so they must come quoted, and a filter that is not
// empty needs at least one column.
ListQuery Filter(std::string_view filter, std::initializer_list<const char*> columns) {
  ListQuery q;
  if (filter.empty()) return q;
  const std::string pattern = "%" + kernel::text::ToLowerASCII(filter) + "%";
  q.where = " WHERE ";
  bool first = true;
  for (const char* c : columns) {
    q.where += std::string(first ? "" : " OR ") + "LOWER(" + c + ") LIKE ?";
    q.params.emplace_back(pattern);
    first = false;
  }
  return q;
}

template <class T, class Decode>
kernel::Result<ListPage<T>> List(const kernel::Context& ctx, db::Executor& db, std::string_view table,
                                 const ListQuery& q, std::string_view sort_clause, std::int64_t limit,
                                 std::int64_t offset, Decode decode) {
  // The total counts every match, not just the page. It comes from a separate statement, so a
  // write in between can make it differ from the rows unless a transaction gives both the same
  // snapshot.
  auto count = db.QueryOne(ctx, "SELECT COUNT(*) FROM " + db::QuoteIdent(table) + q.where, q.params);
  if (!count) return std::unexpected(count.error());
  // sort_clause becomes SQL text as it stands, because a placeholder cannot carry a column name or
  // direction. An empty one means newest first.
  std::string sql = "SELECT * FROM " + db::QuoteIdent(table) + q.where + " ORDER BY " +
                    std::string(sort_clause.empty() ? std::string_view("created_at DESC") : sort_clause);
  db::Params params = q.params;
  // A limit of 0 or less returns all matches and ignores the offset. A negative offset counts as
  // 0: limit 20 with offset -5 reads the first 20 rows. Both values are added after the filter's
  // parameters because their placeholders come last.
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(std::max<std::int64_t>(0, offset));
  }
  auto found = db.Query(ctx, sql, std::move(params));
  if (!found) return std::unexpected(found.error());
  ListPage<T> page;
  page.total = count->Get<std::int64_t>(0);
  page.items.reserve(found->size());
  for (const auto& r : *found) page.items.push_back(decode(r));
  return page;
}

}  // namespace

DBRoleRepository::DBRoleRepository(db::Handle db) : db_(std::move(db)) {}

// Assigning a permission the role already has is no error: the result is then the stored link,
// with its own id and audit data.
kernel::Result<RolePermission> DBRoleRepository::AssignPermission(const kernel::Context& ctx, const Id& role_id,
                                                                  const Id& permission_id) {
  RolePermission link;
  link.role_id = role_id;
  link.permission_id = permission_id;
  link.BeforeCreate();
  StampCreate(ctx, link);
  link.created_at = link.updated_at = db::NowUTC();
  auto& db = db_.Get(ctx);
  auto inserted = db::Insert(ctx, db, RolePermission::TableName(),
                             {"id", "role_id", "permission_id", "created_at", "created_by", "updated_at", "updated_by"},
                             {{link.id, link.role_id, link.permission_id, *link.created_at, link.created_by,
                               *link.updated_at, link.updated_by}},
                             {.timestamps = false, .tail = "ON DUPLICATE KEY UPDATE `id` = `id`"});
  if (!inserted) return std::unexpected(inserted.error());
  // A new row counts as 1. On a duplicate pair, setting `id` to itself changes nothing and counts
  // as 0, so the link built above is dropped and the existing one is read.
  if (inserted->affected_rows > 0) return link;
  auto stored = db.QueryOne(ctx, "SELECT * FROM `role_permissions` WHERE `role_id` = ? AND `permission_id` = ? LIMIT 1",
                            {link.role_id, link.permission_id});
  if (!stored) return std::unexpected(stored.error());
  return rows::ToRolePermission(*stored);
}

// The caller's record is completed before the insert, so it keeps its id and stamps even when the
// insert fails, for example on a name already taken.
kernel::Result<void> DBRoleRepository::CreateRole(const kernel::Context& ctx, Role& role) {
  role.BeforeCreate();
  StampCreate(ctx, role);
  role.created_at = role.updated_at = db::NowUTC();
  auto r = db::Insert(ctx, db_.Get(ctx), Role::TableName(),
                      {"id", "code", "name", "description", "created_at", "created_by", "updated_at", "updated_by"},
                      {{role.id, role.code, role.name, role.description, *role.created_at, role.created_by,
                        *role.updated_at, role.updated_by}},
                      {.timestamps = false});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The affected rows are not looked at, so an unknown id also succeeds. Links to the role are not
// deleted here; the permission queries pass over them by joining roles.
kernel::Result<void> DBRoleRepository::DeleteRole(const kernel::Context& ctx, const Id& role_id) {
  auto r = db_.Get(ctx).Exec(ctx, "DELETE FROM `roles` WHERE `id` = ?", {role_id});
  if (!r) return std::unexpected(r.error());
  return {};
}

kernel::Result<std::optional<Permission>> DBRoleRepository::GetPermissionByID(const kernel::Context& ctx,
                                                                              const Id& id) {
  return rows::One<Permission>(db_.Get(ctx).QueryOne(ctx, "SELECT * FROM `permissions` WHERE `id` = ? LIMIT 1", {id}),
                               rows::ToPermission);
}

// The key is trimmed and lower-cased before the lookup, so " Users.Read " finds users.read.
kernel::Result<std::optional<Permission>> DBRoleRepository::GetPermissionByKey(const kernel::Context& ctx,
                                                                               std::string_view key) {
  return rows::One<Permission>(db_.Get(ctx).QueryOne(ctx, "SELECT * FROM `permissions` WHERE `key` = ? LIMIT 1",
                                                     {kernel::text::ToLowerASCII(kernel::text::TrimSpace(key))}),
                               rows::ToPermission);
}

kernel::Result<std::optional<Role>> DBRoleRepository::GetRoleByID(const kernel::Context& ctx, const Id& id) {
  return rows::One<Role>(db_.Get(ctx).QueryOne(ctx, "SELECT * FROM `roles` WHERE `id` = ? LIMIT 1", {id}),
                         rows::ToRole);
}

// The name is bound as given, without trimming or folding, so whether case matters is up to the
// column's collation.
kernel::Result<std::optional<Role>> DBRoleRepository::GetRoleByName(const kernel::Context& ctx, std::string_view name) {
  return rows::One<Role>(db_.Get(ctx).QueryOne(ctx, "SELECT * FROM `roles` WHERE `name` = ? LIMIT 1", {name}),
                         rows::ToRole);
}

// Tests a single role and takes the key as given; it does not gather a user's roles as
// GetUserPermissionGrant does.
kernel::Result<bool> DBRoleRepository::HasRolePermission(const kernel::Context& ctx, const Id& role_id,
                                                         std::string_view key) {
  // Joining roles keeps a deleted role's leftover links from granting anything.
  auto row = db_.Get(ctx).QueryOne(ctx,
                                   "SELECT COUNT(*) FROM `role_permissions` rp "
                                   "JOIN `permissions` p ON p.`id` = rp.`permission_id` "
                                   "JOIN `roles` r ON r.`id` = rp.`role_id` "
                                   "WHERE rp.`role_id` = ? AND p.`key` = ?",
                                   {role_id, key});
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

// held is true when either the user's own role_id or a user_roles row leads to the key, which is
// why user_id is bound twice. A NULL role_id matches nothing, and an unknown user holds nothing.
// requires_pin does not depend on held, so a caller has to look at both; COALESCE turns a key
// without a permission row into false.
kernel::Result<PermissionGrant> DBRoleRepository::GetUserPermissionGrant(const kernel::Context& ctx, const Id& user_id,
                                                                         std::string_view key) {
  // From the key's permission row (unique key) to the few links that name
  // it, each tested against the user's roles by primary key and index; the
  // PIN flag of the folded key beside it. One row whatever is found.
  auto row =
      db_.Get(ctx).QueryOne(ctx,
                            "SELECT EXISTS (SELECT 1 FROM `permissions` p "
                            "JOIN `role_permissions` rp ON rp.`permission_id` = p.`id` "
                            "JOIN `roles` r ON r.`id` = rp.`role_id` "
                            "WHERE p.`key` = ? AND rp.`role_id` IN (SELECT u.`role_id` FROM `users` u WHERE u.`id` = ? "
                            "UNION ALL SELECT ur.`role_id` FROM `user_roles` ur WHERE ur.`user_id` = ?)), "
                            "COALESCE((SELECT pp.`requires_pin` FROM `permissions` pp WHERE pp.`key` = ? LIMIT 1), 0)",
                            {key, user_id, user_id, kernel::text::ToLowerASCII(kernel::text::TrimSpace(key))});
  if (!row) return std::unexpected(row.error());
  return PermissionGrant{.held = row->Get<bool>(0), .requires_pin = row->Get<bool>(1)};
}

kernel::Result<ListPage<Permission>> DBRoleRepository::ListPermissions(const kernel::Context& ctx,
                                                                       std::string_view filter,
                                                                       std::string_view sort_clause, std::int64_t limit,
                                                                       std::int64_t offset) {
  return List<Permission>(ctx, db_.Get(ctx), Permission::TableName(), Filter(filter, {"`name`", "`key`"}), sort_clause,
                          limit, offset, rows::ToPermission);
}

// An unknown or deleted role gives an empty list, not an error.
kernel::Result<std::vector<Permission>> DBRoleRepository::ListPermissionsByRoleID(const kernel::Context& ctx,
                                                                                  const Id& role_id) {
  auto found = db_.Get(ctx).Query(ctx,
                                  "SELECT p.* FROM `permissions` p "
                                  "JOIN `role_permissions` rp ON rp.`permission_id` = p.`id` "
                                  "JOIN `roles` r ON r.`id` = rp.`role_id` "
                                  "WHERE rp.`role_id` = ? ORDER BY p.`name` ASC",
                                  {role_id});
  if (!found) return std::unexpected(found.error());
  std::vector<Permission> out;
  out.reserve(found->size());
  for (const auto& r : *found) out.push_back(rows::ToPermission(r));
  return out;
}

kernel::Result<ListPage<Role>> DBRoleRepository::ListRoles(const kernel::Context& ctx, std::string_view name_filter,
                                                           std::string_view sort_clause, std::int64_t limit,
                                                           std::int64_t offset) {
  return List<Role>(ctx, db_.Get(ctx), Role::TableName(), Filter(name_filter, {"`name`"}), sort_clause, limit, offset,
                    rows::ToRole);
}

// Removing a link that does not exist also succeeds, so the call can be repeated.
kernel::Result<void> DBRoleRepository::RemovePermission(const kernel::Context& ctx, const Id& role_id,
                                                        const Id& permission_id) {
  auto r = db_.Get(ctx).Exec(ctx, "DELETE FROM `role_permissions` WHERE `role_id` = ? AND `permission_id` = ?",
                             {role_id, permission_id});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Every column listed below is written, so pass a fully loaded record: a field left at its default
// replaces the stored value.
kernel::Result<void> DBRoleRepository::UpdatePermission(const kernel::Context& ctx, Permission& permission) {
  permission.BeforeCreate();  // an empty id is a new row
  StampUpdate(ctx, permission);
  permission.updated_at = db::NowUTC();
  return Save(ctx, db_.Get(ctx), Permission::TableName(), permission.id,
              {{"name", permission.name},
               {"key", permission.key},
               {"description", permission.description},
               {"requires_pin", permission.requires_pin}},
              permission);
}

// Needs a fully loaded record, as UpdatePermission does. A name or code held by another role comes
// back as a database error and leaves that role untouched.
kernel::Result<void> DBRoleRepository::UpdateRole(const kernel::Context& ctx, Role& role) {
  role.BeforeCreate();  // an empty id is a new row
  StampUpdate(ctx, role);
  role.updated_at = db::NowUTC();
  return Save(ctx, db_.Get(ctx), Role::TableName(), role.id,
              {{"code", role.code}, {"name", role.name}, {"description", role.description}}, role);
}

}  // namespace identity
