/*
 * Turns role and permission operations into SQL and decodes the rows that come back. Writes first
 * complete the record (id, acting user, timestamps) and only then hand it to the column table,
 * which supplies the names and values to store. Updates share Save, and the two paged lists share
 * Filter and List. Single-record reads pass their row through rows::One, which turns "not found"
 * into nullopt. The permission checks are written as explicit joins, because they need only a flag
 * and no decoded record.
 */
#include <algorithm>

#include "identity/store/role.hpp"
#include "identity/store/rows.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace identity {

namespace db = core::db;
using rows::Copy;
using rows::SelectWhere;

namespace {

// The audit by-columns of a write: the acting user when the context carries
// one, else what the record already holds.
void StampCreate(const kernel::Context& ctx, core::schema::AuditFields& a) {
  // One assignment sets both columns, so an actor in the context replaces any values the caller
  // had put in the record.
  if (auto actor = rows::ActingUser(ctx); !actor.Empty()) a.created_by = a.updated_by = actor;
}
void StampUpdate(const kernel::Context& ctx, core::schema::AuditFields& a) {
  // created_by is left alone here; Save then decides from the record whether that column is
  // written at all.
  if (auto actor = rows::ActingUser(ctx); !actor.Empty()) a.updated_by = actor;
}

// Writes every column of the row under its id: an UPDATE by primary key, and
// an INSERT when no row has the id. (An upsert on the primary key would also
// fire on the table's other unique keys and overwrite another row.) The
// stored created_at and created_by are kept when the record has none.
template <class R>
kernel::Result<void> Save(const kernel::Context& ctx, db::Executor& db, const store::ColumnTable<R>& t, const R& r) {
  const core::schema::AuditFields& audit = r;
  const std::string_view table = t.Table();
  const Id& id = r.id;
  // The record's own columns: all but the id and the audit columns.
  std::vector<std::pair<std::string, db::Param>> columns;
  // The five skipped columns are added by hand below, because the UPDATE and the INSERT treat them
  // differently. A column newly added to the column table is picked up here without further
  // changes.
  for (const auto& f : t.Fields()) {
    const std::string& name = f.Name();
    if (name == "id" || name == "created_at" || name == "created_by" || name == "updated_at" || name == "updated_by") {
      continue;
    }
    columns.emplace_back(name, f.get(r));
  }
  const db::TimePoint now = db::NowUTC();
  // A copy, since the INSERT further down needs the plain column list again without the audit
  // values.
  auto values = columns;
  // Leaving a column out of the SET list is what preserves its stored value. A role loaded without
  // created_at therefore keeps the old one, while updated_by below is written even when it is
  // empty.
  if (audit.created_at) values.emplace_back("created_at", *audit.created_at);
  if (!audit.created_by.Empty()) values.emplace_back("created_by", audit.created_by);
  values.emplace_back("updated_at", now);
  values.emplace_back("updated_by", audit.updated_by);
  auto updated = db::Update(ctx, db, table, values, "`id` = ?", {id}, false);
  if (!updated) return std::unexpected(updated.error());
  // A changed row proves that the id exists, so the common case ends after one statement.
  if (updated->affected_rows > 0) return {};
  // MariaDB counts changed rows: an update that changed nothing also gives 0.
  auto exists = db.Query(ctx, "SELECT 1 FROM " + db::QuoteIdent(table) + " WHERE `id` = ? LIMIT 1", {id});
  if (!exists) return std::unexpected(exists.error());
  // The row is there and already held exactly these values, so the save counts as done. Without
  // this check the INSERT below would run into the existing primary key.
  if (!exists->empty()) return {};
  std::vector<std::string> names{"id"};
  db::Params row{id};
  // Names and values are matched by position, so both lists must grow in step: id first, then the
  // record's columns, then the four audit columns in the same order.
  for (auto& [name, value] : columns) {
    names.push_back(name);
    row.push_back(value);
  }
  names.insert(names.end(), {"created_at", "created_by", "updated_at", "updated_by"});
  // A new row has no earlier created_at to keep, so a record without one gets the same instant as
  // updated_at.
  row.insert(row.end(), {audit.created_at.value_or(now), audit.created_by, now, audit.updated_by});
  auto inserted = db::Insert(ctx, db, table, std::move(names), {std::move(row)}, {.timestamps = false});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// The WHERE, ORDER BY and LIMIT parts of a list, and the total.
struct ListQuery {
  // Either empty or a complete clause with its leading space, so it can be appended directly after
  // the table name.
  std::string where;
  db::Params params;
};

// Builds one LIKE per column, joined by OR. For "Land" on name and key the clause is " WHERE
// LOWER(`name`) LIKE ? OR LOWER(`key`) LIKE ?", with "%land%" bound twice. The column names go
// into the SQL as they are, so they must be literals from the code. The ORs carry no parentheses;
// a further AND condition would need them.
ListQuery Filter(std::string_view filter, std::initializer_list<const char*> columns) {
  ListQuery q;
  if (filter.empty()) return q;
  const std::string pattern = "%" + kernel::text::ToLowerUnicode(filter) + "%";
  q.where = " WHERE ";
  bool first = true;
  for (const char* c : columns) {
    q.where += std::string(first ? "" : " OR ") + "LOWER(" + c + ") LIKE ?";
    q.params.emplace_back(pattern);
    first = false;
  }
  return q;
}

// Runs the same filter twice, once to count and once to fetch. With 45 matches, limit 20 and
// offset 40, the page holds 5 items and total is 45. An offset past the end gives no items but
// still the full total.
template <class T>
kernel::Result<ListPage<T>> List(const kernel::Context& ctx, db::Executor& db, const store::ColumnTable<T>& t,
                                 const ListQuery& q, std::string_view sort_clause, std::int64_t limit,
                                 std::int64_t offset) {
  const std::string_view table = t.Table();
  auto count = db.QueryOne(ctx, "SELECT COUNT(*) FROM " + db::QuoteIdent(table) + q.where, q.params);
  if (!count) return std::unexpected(count.error());
  std::string sql = "SELECT " + t.SelectList() + " FROM " + db::QuoteIdent(table) + q.where + " ORDER BY " +
                    std::string(sort_clause.empty() ? std::string_view("created_at DESC") : sort_clause);
  // Limit and offset are bound after the filter's values because their placeholders come last in
  // the text.
  db::Params params = q.params;
  // Without a limit the offset is ignored too, and the whole result is returned.
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    // A negative offset is raised to 0, since the server accepts no negative OFFSET.
    params.emplace_back(std::max<std::int64_t>(0, offset));
  }
  auto found = db.Query(ctx, sql, std::move(params));
  if (!found) return std::unexpected(found.error());
  ListPage<T> page;
  page.total = count->Get<std::int64_t>(0);
  page.items.reserve(found->size());
  for (const auto& r : *found) page.items.push_back(t.Decode(r));
  return page;
}

}  // namespace

DBRoleRepository::DBRoleRepository(db::Handle db) : db_(std::move(db)) {}

// Lets the unique key settle whether the pair exists, instead of looking first, so two concurrent
// calls cannot both insert it. The link built here is returned only if it was the one inserted.
kernel::Result<RolePermission> DBRoleRepository::AssignPermission(const kernel::Context& ctx, const Id& role_id,
                                                                  const Id& permission_id) {
  RolePermission link;
  link.role_id = role_id;
  link.permission_id = permission_id;
  link.BeforeCreate();
  StampCreate(ctx, link);
  link.created_at = link.updated_at = db::NowUTC();
  auto& db = db_.Get(ctx);
  const auto& t = store::RolePermissionColumns();
  // On a duplicate the tail sets id to itself, which changes nothing and reports 0 affected rows.
  // That count is how the next step tells a new link from a stored one.
  auto inserted = db::Insert(ctx, db, t.Table(), t.Names(), {t.Values(link)},
                             {.timestamps = false, .tail = "ON DUPLICATE KEY UPDATE `id` = `id`"});
  if (!inserted) return std::unexpected(inserted.error());
  if (inserted->affected_rows > 0) return link;
  // The stored link has its own id and audit values, so it is read back rather than answered with
  // the unsaved one.
  auto stored = db.QueryOne(ctx, SelectWhere(t, "`role_id` = ? AND `permission_id` = ? LIMIT 1"),
                            {link.role_id, link.permission_id});
  if (!stored) return std::unexpected(stored.error());
  return t.Decode(*stored);
}

// The caller's record receives the id and timestamps before the insert runs, and keeps them even
// if it fails. An id that is already stored is an error here, unlike in UpdateRole.
kernel::Result<void> DBRoleRepository::CreateRole(const kernel::Context& ctx, Role& role) {
  role.BeforeCreate();
  StampCreate(ctx, role);
  role.created_at = role.updated_at = db::NowUTC();
  const auto& t = store::RoleColumns();
  auto r = db::Insert(ctx, db_.Get(ctx), t.Table(), t.Names(), {t.Values(role)}, {.timestamps = false});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The affected count is not looked at, which is why an unknown id succeeds.
kernel::Result<void> DBRoleRepository::DeleteRole(const kernel::Context& ctx, const Id& role_id) {
  auto r = db_.Get(ctx).Exec(ctx, "DELETE FROM `roles` WHERE `id` = ?", {role_id});
  if (!r) return std::unexpected(r.error());
  return {};
}

kernel::Result<std::optional<Permission>> DBRoleRepository::GetPermissionByID(const kernel::Context& ctx,
                                                                              const Id& id) {
  const auto& t = store::PermissionColumns();
  return rows::One(db_.Get(ctx).QueryOne(ctx, SelectWhere(t, "`id` = ? LIMIT 1"), {id}), t);
}

kernel::Result<std::optional<Permission>> DBRoleRepository::GetPermissionByKey(const kernel::Context& ctx,
                                                                               std::string_view key) {
  const auto& t = store::PermissionColumns();
  // The folding happens on the bound value: " Land.Read " is looked up as "land.read".
  return rows::One(db_.Get(ctx).QueryOne(ctx, SelectWhere(t, "`key` = ? LIMIT 1"),
                                         {kernel::text::ToLowerASCII(kernel::text::TrimSpace(key))}),
                   t);
}

kernel::Result<std::optional<Role>> DBRoleRepository::GetRoleByID(const kernel::Context& ctx, const Id& id) {
  const auto& t = store::RoleColumns();
  return rows::One(db_.Get(ctx).QueryOne(ctx, SelectWhere(t, "`id` = ? LIMIT 1"), {id}), t);
}

kernel::Result<std::optional<Role>> DBRoleRepository::GetRoleByName(const kernel::Context& ctx, std::string_view name) {
  const auto& t = store::RoleColumns();
  return rows::One(db_.Get(ctx).QueryOne(ctx, SelectWhere(t, "`name` = ? LIMIT 1"), {name}), t);
}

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
  // COUNT yields a row even when nothing matches, so an unknown role or key arrives as 0 and not
  // as "not found".
  return row->Get<std::int64_t>(0) > 0;
}

// The placeholders are filled in textual order: the key as given, the user id once for each half
// of the UNION, then the folded key. For " Land.Read " the grant is tested with the spaces and
// capitals intact, while the PIN flag is looked up under "land.read". COALESCE turns a missing
// permission into 0, so the flag can be read as a plain bool.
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
  return List(ctx, db_.Get(ctx), store::PermissionColumns(), Filter(filter, {"`name`", "`key`"}), sort_clause, limit,
              offset);
}

kernel::Result<std::vector<Permission>> DBRoleRepository::ListPermissionsByRoleID(const kernel::Context& ctx,
                                                                                  const Id& role_id) {
  const auto& t = store::PermissionColumns();
  // The column list is qualified with p because the joined tables have an id column as well.
  // Joining roles is what makes a deleted role's leftover links yield an empty list.
  auto found = db_.Get(ctx).Query(ctx,
                                  "SELECT " + t.SelectList("p") +
                                      " FROM `permissions` p "
                                      "JOIN `role_permissions` rp ON rp.`permission_id` = p.`id` "
                                      "JOIN `roles` r ON r.`id` = rp.`role_id` "
                                      "WHERE rp.`role_id` = ? ORDER BY p.`name` ASC",
                                  {role_id});
  if (!found) return std::unexpected(found.error());
  std::vector<Permission> out;
  out.reserve(found->size());
  for (const auto& r : *found) out.push_back(t.Decode(r));
  return out;
}

kernel::Result<ListPage<Role>> DBRoleRepository::ListRoles(const kernel::Context& ctx, std::string_view name_filter,
                                                           std::string_view sort_clause, std::int64_t limit,
                                                           std::int64_t offset) {
  return List(ctx, db_.Get(ctx), store::RoleColumns(), Filter(name_filter, {"`name`"}), sort_clause, limit, offset);
}

// Removing a pair that is not stored succeeds, since the affected count is ignored.
kernel::Result<void> DBRoleRepository::RemovePermission(const kernel::Context& ctx, const Id& role_id,
                                                        const Id& permission_id) {
  auto r = db_.Get(ctx).Exec(ctx, "DELETE FROM `role_permissions` WHERE `role_id` = ? AND `permission_id` = ?",
                             {role_id, permission_id});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The id and the updated_by stamp must be set before Save, which takes the record as const and
// writes what it finds there.
kernel::Result<void> DBRoleRepository::UpdatePermission(const kernel::Context& ctx, Permission& permission) {
  permission.BeforeCreate();  // an empty id is a new row
  StampUpdate(ctx, permission);
  permission.updated_at = db::NowUTC();
  return Save(ctx, db_.Get(ctx), store::PermissionColumns(), permission);
}

// A role whose id was empty gets a fresh one, so Save's UPDATE matches nothing and the role is
// inserted.
kernel::Result<void> DBRoleRepository::UpdateRole(const kernel::Context& ctx, Role& role) {
  role.BeforeCreate();  // an empty id is a new row
  StampUpdate(ctx, role);
  role.updated_at = db::NowUTC();
  return Save(ctx, db_.Get(ctx), store::RoleColumns(), role);
}

}  // namespace identity
