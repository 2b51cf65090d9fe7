#pragma once
// The entity frame: from one Entity declaration (core/entity/entity.hpp) the
// table for the migration, the store, the five routes with their guards and
// API-document entries, the JSON:API resource and the error answers.
//
//   migrations.Add(core::entity::TableOf(VocationEntity()));
//   core::entity::Mount(v1, VocationEntity(), pool, guards);
//
// The routes under the entity's group (every one behind the group's sign-in
// guard and its own permission guard):
//   POST   /create        "<permission>.create"  201, one resource
//   GET    /get-all       "<permission>.read"    200, list envelope
//   GET    /get-all/dt    "<permission>.read"    200, datatable envelope
//   PATCH  /update/:uuid  "<permission>.update"  200, one resource
//   DELETE /delete/:uuid  "<permission>.delete"  200, {"type":"<type>_delete","attributes":{"deleted":true}}
//
// The store reads live rows only. Its statements run one by one outside any
// transaction, except that an update is conditioned on the row still being
// live, so an update that overlaps the soft delete of its row never brings it
// back (it answers 404 instead).
//
// Every read of rows, the list's page as the one row of a get or of a write's
// answer, is one statement, a kept prepared statement: the rows in order,
// the list's total (a subquery over the same condition, so a page past the
// end alone needs a second statement to learn it) and the display names of
// the rows' authors (subqueries on `users`, by the name lookup's rule).
//
// The relation fields (core/entity/relations.hpp) read what the page needs
// once for the page, each with its own statements (an embedded resource one,
// a link set one, or two with its linked resources), never one per row; with
// a link set, create and update run in one transaction with its writes.
//
// A list costs what its answer needs, not what the table holds: the table
// derives an index for the default order and for every Sortable field, so a
// page reads its ids off an index and stops (an offset skips index entries,
// not rows), then its rows by id. The default Catalog order runs over two generated
// columns that hold its CASE terms (parts::CatalogOrder) and an index over
// the live rows' ordering columns (one per direction of "sortkey"), every
// Sortable field gets an index over (deleted_at, column), and the count reads
// the narrowest index, (deleted_at). Tables that grow without bound (audit
// log, files, flights, missions, operational data) get their list orders
// indexed the same way: an index that leads with the list's equality filter
// and follows the ORDER BY, CASE terms stored as generated columns.
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/relations.hpp"
#include "core/schema/record.hpp"
#include "core/schema/reference_guard.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/translate.hpp"

namespace core::entity {

template <class R>
struct Page {
  std::vector<R> rows;
  std::int64_t total = 0;
  std::vector<parts::Authors> authors;  // one per row

  // ---- attributes beyond the columns ----
  std::vector<std::any> loaded;  // what each relation field loaded for the page, in field order
  std::any found;                // Hooks::page_lookup's value for the page
};

namespace detail {

// The fields that play the Catalog columns' parts, when the entity has all
// three (is_active, sortkey and a text to order by, the first one).
template <class R>
struct CatalogFields {
  const Field<R>* active = nullptr;
  const Field<R>* sortkey = nullptr;
  const Field<R>* name = nullptr;
  bool Complete() const { return active && sortkey && name; }
};

template <class R>
CatalogFields<R> CatalogOf(const Entity<R>& e) {
  CatalogFields<R> c;
  for (const auto& f : e.fields) {
    if (f.role == Role::Active) c.active = &f;
    if (f.role == Role::SortKey) c.sortkey = &f;
    if (!c.name && f.kind == Kind::Text && f.Stored()) c.name = &f;
  }
  return c;
}

}  // namespace detail

// The entity's columns: id first, the declared fields, then the Audit
// columns and the soft-delete columns.
template <class R>
core::db::ColumnTable<R> ColumnsOf(const Entity<R>& e) {
  namespace db = core::db;
  auto fields = db::Fields<R>({db::Field<R>(db::Id("id").PrimaryKey(), &Record::id)});
  for (const auto& f : e.fields) {
    if (f.Stored()) fields.push_back({f.column, f.param, f.decode});
  }
  for (auto& f : db::AuditFieldsOf<R>()) fields.push_back(std::move(f));
  fields.push_back(db::Field<R>(db::Timestamp("deleted_at"), &Record::deleted_at));
  fields.push_back(db::Field<R>(db::Id("deleted_by"), &Record::deleted_by));
  return db::ColumnTable<R>(e.table, std::move(fields), {.foreign_keys = e.foreign_keys});
}

// The table of the entity, for the migration: its columns; with the Catalog
// columns, the two generated columns of their order; the indexes of the
// list's orders and of its count, as the contract above says.
template <class R>
core::db::Table TableOf(const Entity<R>& e) {
  namespace db = core::db;
  db::Table t = ColumnsOf(e).Schema();

  const std::string live = "deleted_at";
  t.indexes.push_back({.name = "idx_" + e.table + "_live", .columns = {live}});
  const auto catalog = detail::CatalogOf(e);
  if (catalog.Complete()) {
    const std::string active = catalog.active->column.name, sortkey = catalog.sortkey->column.name;
    const std::string bucket(parts::kCatalogBucket), key(parts::kCatalogSortKey);
    t.columns.push_back(db::Int(bucket, 8).Generated(parts::CatalogBucketExpression(active, sortkey)));
    t.columns.push_back(db::Int(key).Generated(parts::CatalogSortKeyExpression(active, sortkey)));
    const std::vector<std::string> order = {live, active, bucket, key, catalog.name->column.name};
    t.indexes.push_back({.name = "idx_" + e.table + "_catalog_order", .columns = order, .descending = {active}});
    t.indexes.push_back(
        {.name = "idx_" + e.table + "_catalog_order_desc", .columns = order, .descending = {active, key}});
  }
  for (const auto& f : e.fields) {
    if (!f.sortable || !f.Stored() || (f.role == Role::SortKey && catalog.Complete())) continue;
    t.indexes.push_back({.name = "idx_" + e.table + "_live_" + f.column.name, .columns = {live, f.column.name}});
  }
  return t;
}

// The permission keys the entity's routes use, create, read, update, delete.
template <class R>
std::vector<std::string> PermissionKeys(const Entity<R>& e) {
  return {e.permission + ".create", e.permission + ".read", e.permission + ".update", e.permission + ".delete"};
}

template <class R>
class Frame {
 public:
  Frame(const Entity<R>& e, std::shared_ptr<core::db::Pool> pool)
      : e_(e), pool_(std::move(pool)), columns_(ColumnsOf(e)), catalog_(detail::CatalogOf(e)) {
    // Every column the frame names is qualified with the table, so that
    // joined tables may have columns of the same names.
    table_ = core::db::QuoteIdent(e.table);
    select_ = "SELECT " + columns_.SelectList(e.table);
    if (!e.rules.authors_as_ids) authors_ = parts::AuthorColumns(e.table);
    from_ = " FROM " + table_ + " WHERE ";
    count_ = "SELECT COUNT(*)" + from_;
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
      const auto& f = e.fields[i];
      specs_.push_back({f.writable || f.Stored() ? std::string_view(f.json) : std::string_view(), f.kind});
      if (f.required) family_fields_.required.push_back(f.json);
      if (f.kind == Kind::Reference) family_fields_.references.push_back(f.json);
      if (f.searchable && e.search.empty()) search_.push_back(Qualified(f.column.name));
      relation_of_.push_back(relations_.size());
      if (f.relation) {
        relations_.push_back(f.relation->Bind(pool_));
        writes_relations_ = writes_relations_ || relations_.back()->Writes();
      }
      if (!f.select_sql.empty()) {
        joined_.push_back(i);
        joined_select_ += ", " + f.select_sql;
        if (!f.join_sql.empty() && joins_.find(f.join_sql) == std::string::npos) joins_ += " " + f.join_sql;
      }
    }
    joined_from_ = " FROM " + table_ + joins_ + " WHERE ";
    if (!e.search.empty()) search_ = e.search;
    default_order_ = e.default_order;
    if (default_order_.empty() && catalog_.Complete()) default_order_ = CatalogOrder(false);
    sort_ = e.sort.empty() ? DerivedSort() : e.sort;
    not_found_ = e.not_found;
    if (not_found_.empty()) {
      for (char c : e.type) not_found_ += c == '_' ? ' ' : c;
      not_found_ += " not found";
    }
  }

  const Entity<R>& entity() const { return e_; }
  const core::db::ColumnTable<R>& columns() const { return columns_; }
  const std::vector<kernel::sortkey::SortRule>& sort_rules() const { return sort_; }
  const std::string& default_order() const { return default_order_; }

  // ---- store ----

  // Inserts r (a new id when it has none; created_at and updated_at now),
  // then writes is_active a second time, so that a false survives a column
  // default.
  kernel::Result<void> Create(const kernel::Context& ctx, R& r) const {
    if (!writes_relations_) return CreateRow(ctx, r);
    // The link sets are written in the create's transaction.
    return core::db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
      if (auto done = CreateRow(tx, r); !done) return done;
      return StoreRelations(tx, r, Write::Create);
    });
  }

  // Writes every column of the live row r.id back (updated_at now);
  // ErrNotFound() when there is no live row of that id any more. With link
  // sets, they are replaced in the same transaction, and nothing is written
  // when the row is gone.
  kernel::Result<void> Update(const kernel::Context& ctx, R& r) const {
    if (!writes_relations_) return UpdateRow(ctx, r);
    return core::db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
      if (auto done = UpdateRow(tx, r); !done) return done;
      return StoreRelations(tx, r, Write::Update);
    });
  }

 private:
  kernel::Result<void> CreateRow(const kernel::Context& ctx, R& r) const {
    core::schema::AssignIdIfEmpty(r.id);
    r.created_at = r.updated_at = core::db::NowUTC();
    r.deleted_at.reset();
    r.deleted_by = Id();
    auto& db = DB(ctx);
    auto done = core::db::Insert(ctx, db, e_.table, columns_.Names(), {columns_.Values(r)}, {.timestamps = false});
    if (!done) return std::unexpected(done.error());
    if (const Field<R>* active = catalog_.active) {
      auto again = db.Exec(ctx,
                           "UPDATE " + core::db::QuoteIdent(e_.table) + " SET " +
                               core::db::QuoteIdent(active->column.name) + " = ? WHERE `id` = ?",
                           {active->param(r), r.id});
      if (!again) return std::unexpected(again.error());
    }
    return {};
  }

  kernel::Result<void> UpdateRow(const kernel::Context& ctx, R& r) const {
    r.updated_at = core::db::NowUTC();
    std::vector<std::pair<std::string, core::db::Param>> values;
    for (const auto& f : columns_.Fields()) {
      if (f.Name() != "id") values.emplace_back(f.Name(), f.get(r));
    }
    auto& db = DB(ctx);
    auto done =
        core::db::Update(ctx, db, e_.table, std::move(values), "`id` = ? AND `deleted_at` IS NULL", {r.id}, false);
    if (!done) return std::unexpected(done.error());
    if (done->affected_rows > 0) return {};
    // Nothing changed: the row is gone, or was written with these very values.
    auto live = db.QueryOne(ctx, count_ + "`id` = ? AND `deleted_at` IS NULL", {r.id});
    if (!live) return std::unexpected(live.error());
    if (live->template Get<std::int64_t>(0) == 0) return kernel::Fail(core::db::ErrNotFound());
    return {};
  }

  kernel::Result<void> StoreRelations(const kernel::Context& ctx, const R& r, Write write) const {
    for (const auto& relation : relations_) {
      if (auto done = relation->Store(ctx, r, write); !done) return done;
    }
    return {};
  }

 public:
  // The entity's own refusal, then the reference guard (soft-deleted
  // referrers count), then the soft delete of a live row; an id without a
  // live row is no error.
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) const {
    auto& db = DB(ctx);
    if (e_.hooks.before_delete) {
      if (auto ok = e_.hooks.before_delete(ctx, db, id); !ok) return ok;
    }
    if (auto ok = core::schema::EnsureNoReferenceBeforeDelete(ctx, db, e_.table, id); !ok) return ok;
    const auto now = core::db::NowUTC();
    auto done = db.Exec(ctx,
                        "UPDATE " + core::db::QuoteIdent(e_.table) +
                            " SET `deleted_at` = ?, `deleted_by` = ?, `updated_by` = ?, `updated_at` = ?"
                            " WHERE `id` = ? AND `deleted_at` IS NULL",
                        {now, actor, actor, now, id});
    if (!done) return std::unexpected(core::schema::MapDeleteConstraintError(done.error()));
    return {};
  }

  // The live row of id, or none.
  kernel::Result<std::optional<R>> Get(const kernel::Context& ctx, const Id& id) const {
    auto page = GetPage(ctx, id);
    if (!page) return std::unexpected(page.error());
    if (page->rows.empty()) return std::optional<R>();
    return std::optional<R>(std::move(page->rows.front()));
  }

  // The live rows matching where, in order (the default order when empty),
  // with the limit when above zero, and their total: one statement, and a
  // second (the count alone) only for a page past the end.
  kernel::Result<Page<R>> List(const kernel::Context& ctx, const Condition& where, std::string_view order,
                               std::int64_t limit, std::int64_t offset) const {
    std::string condition = Qualified("deleted_at") + " IS NULL";
    if (!where.sql.empty()) condition += " AND " + where.sql;
    const bool counted = limit > 0;
    auto page = ReadPage(ctx, condition, where.params, order.empty() ? std::string_view(default_order_) : order, limit,
                         offset, counted);
    if (!page || !counted || !page->rows.empty() || offset <= 0) return page;
    auto total = DB(ctx).QueryOne(ctx, count_ + condition, where.params);
    if (!total) return std::unexpected(total.error());
    page->total = total->template Get<std::int64_t>(0);
    return page;
  }

  // The rows of ids, live ones or deleted ones too, in no particular order,
  // with their authors and relations: one statement, and one per relation.
  kernel::Result<Page<R>> ReadByIds(const kernel::Context& ctx, const std::vector<Id>& ids, bool deleted_too) const {
    std::string condition = Qualified("id") + " IN (?)";
    if (!deleted_too) condition += " AND " + Qualified("deleted_at") + " IS NULL";
    return ReadPage(ctx, condition, {core::db::In(ids)}, {}, 0, 0, false);
  }

  // ---- resources ----

  // The page's lookup: the page_lookup hook's value read with the page, else
  // the lookup hook's, run once for the page.
  std::any LookupFor(const kernel::Context& ctx, const Page<R>& page) const {
    if (page.found.has_value()) return page.found;
    if (e_.hooks.lookup) return e_.hooks.lookup(ctx, std::span<const R>(page.rows));
    return {};
  }

  // The resources of the page's rows, comma-separated, appended to out: the
  // leading hook, the declared fields, the audit attributes, the trailing
  // hook. The lookup hook runs once for the page.
  void Render(std::string& out, const Page<R>& page) const {
    RenderWith(out, page, LookupFor(kernel::Context::Background(), page));
  }

  // Render with the lookup hook's result already at hand.
  void RenderWith(std::string& out, const Page<R>& page, const std::any& hooked) const {
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
      if (i) out += ',';
      RenderOne(out, page, i, hooked);
    }
  }

  // The resource of the page's row i.
  void RenderOne(std::string& out, const Page<R>& page, std::size_t i, const std::any& hooked) const {
    const bool omit_authors = e_.rules.omit_empty_authors;
    const R& r = page.rows[i];
    const parts::Authors by = i < page.authors.size() ? page.authors[i] : parts::AuthorIds(r);
    parts::OpenResource(out, e_.type, r.id);
    AttributeWriter w(out);
    if (e_.hooks.leading) e_.hooks.leading(r, hooked, w);
    for (std::size_t k = 0; k < e_.fields.size(); ++k) {
      const auto& f = e_.fields[k];
      if (f.relation) {
        static const std::any kNothing;
        const std::size_t at = relation_of_[k];
        relations_[at]->Show(r, at < page.loaded.size() ? page.loaded[at] : kNothing, w, f.omit_empty);
      } else if (f.show) {
        f.show(r, hooked, w);
      } else {
        f.write(r, w, f.omit_empty);
      }
    }
    w.Text("created_at", kernel::handlers::TimeStringOrEmpty(r.created_at));
    if (!omit_authors || !r.created_by.Empty()) w.Text("created_by", by.created_by);
    w.Text("updated_at", kernel::handlers::TimeStringOrEmpty(r.updated_at));
    if (!omit_authors || !r.updated_by.Empty()) w.Text("updated_by", by.updated_by);
    // Set on a row as written, and on deleted rows another entity embeds.
    if (auto t = kernel::handlers::TimeStringOrEmpty(r.deleted_at); !t.empty()) w.Text("deleted_at", t);
    if (!r.deleted_by.Empty()) w.Text("deleted_by", r.deleted_by.ToString());
    if (e_.hooks.trailing) e_.hooks.trailing(r, hooked, w);
    parts::CloseResource(out);
  }

  // ---- handlers ----

  kernel::Result<void> HandleCreate(kernel::http::Exchange& ex) const {
    auto body = parts::DecodeBody(ex.Req().body, specs_);
    if (!body) return InvalidJSON(ex, body.error());
    std::vector<parts::ErrorObject> errors;
    if (auto bad = parts::CheckType(body->type, e_.type, "create")) errors.push_back(std::move(*bad));
    for (std::size_t i = 0; i < e_.fields.size(); ++i) {
      const auto& in = body->inputs[i];
      if (e_.fields[i].required && (!in.Given() || (e_.fields[i].kind == Kind::Text && in.text.empty()))) {
        errors.push_back(parts::RuleFailure(e_.fields[i].json, "required"));
      }
    }
    if (!errors.empty()) return Errors(ex, 422, std::move(errors));

    R r{};
    errors = Apply(*body, r, Write::Create);
    if (!errors.empty()) return Errors(ex, 422, std::move(errors));
    const Id actor = kernel::handlers::ActorUserID(ex.Values());
    r.created_by = r.updated_by = actor;
    if (e_.hooks.before_write) {
      if (auto refused = e_.hooks.before_write(ex.Ctx(), Write::Create, r); !refused.empty()) {
        return Errors(ex, 422, std::move(refused));
      }
    }
    if (auto done = Create(ex.Ctx(), r); !done) {
      return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Create failed", "CREATE_FAILED", done.error());
    }
    return SendOne(ex, 201, r);
  }

  kernel::Result<void> HandleUpdate(kernel::http::Exchange& ex) const {
    const std::string_view path_id = ex.Param("uuid");
    auto id = Id::Parse(path_id);
    if (!id) return Errors(ex, 422, {parts::Invalid("uuid is invalid UUID", "/path/uuid")});
    auto body = parts::DecodeBody(ex.Req().body, specs_);
    if (!body) return InvalidJSON(ex, body.error());
    if (auto bad = parts::CheckType(body->type, e_.type, "update")) return Errors(ex, 422, {std::move(*bad)});
    if (e_.rules.update_checks_id) {
      const std::string given = body->id.value_or("");
      if (parts::Trim(given).empty()) return Errors(ex, 422, {parts::Invalid("id is required", "/data/id")});
      if (given != path_id) return Errors(ex, 422, {parts::Invalid("id does not match path uuid", "/data/id")});
    }
    if (e_.rules.update_needs_attribute) {
      bool any = false;
      for (std::size_t i = 0; i < e_.fields.size(); ++i) {
        const auto& in = body->inputs[i];
        any = any || (e_.fields[i].writable &&
                      (in.Given() || (e_.fields[i].kind == Kind::Number && in.state == Input::State::Null)));
      }
      if (!any) {
        return Errors(ex, 422, {parts::Invalid("at least one attribute must be provided", "/data/attributes")});
      }
    }
    auto read = Get(ex.Ctx(), *id);
    if (!read || !*read) return NotFound(ex);
    R r = std::move(**read);

    if (auto errors = Apply(*body, r, Write::Update); !errors.empty()) return Errors(ex, 422, std::move(errors));
    r.updated_by = kernel::handlers::ActorUserID(ex.Values());
    if (e_.hooks.before_write) {
      if (auto refused = e_.hooks.before_write(ex.Ctx(), Write::Update, r); !refused.empty()) {
        return Errors(ex, 422, std::move(refused));
      }
    }
    if (auto done = Update(ex.Ctx(), r); !done) {
      if (done.error().Is(core::db::ErrNotFound())) return NotFound(ex);
      return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Update failed", "UPDATE_FAILED", done.error());
    }
    return SendOne(ex, 200, r);
  }

  kernel::Result<void> HandleDelete(kernel::http::Exchange& ex) const {
    auto id = Id::Parse(ex.Param("uuid"));
    if (!id) return Errors(ex, 422, {parts::Invalid("uuid is invalid UUID", "/path/uuid")});
    if (auto done = Delete(ex.Ctx(), *id, kernel::handlers::ActorUserID(ex.Values())); !done) {
      if (const auto* conflict = kernel::apperrors::AsDeleteConflict(done.error())) {
        const int status = e_.rules.conflict_status;
        return Errors(
            ex, status,
            {parts::ErrorObject{.title = status == 409 ? "Conflict" : "Delete failed", .detail = conflict->Message()}});
      }
      return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Delete failed", "DELETE_FAILED", done.error());
    }
    parts::SendDeleted(ex.Res(), e_.type);
    return {};
  }

  kernel::Result<void> HandleList(kernel::http::Exchange& ex) const {
    const parts::ListQuery q = parts::ReadListQuery(ex);
    auto page = ListPage(ex, q, kernel::sortkey::NormalizeSortByRules(q.sort, sort_));
    if (!page) return ListFailed(ex, page.error());
    return SendPage(ex, *page,
                    "{\"page_number\":" + std::to_string(q.page) + ",\"page_size\":" + std::to_string(q.size) +
                        ",\"total\":" + std::to_string(page->total) + "}");
  }

  kernel::Result<void> HandleDatatable(kernel::http::Exchange& ex) const {
    const parts::ListQuery q = parts::ReadDatatableQuery(ex);
    auto page = ListPage(ex, q, {});
    if (!page) return ListFailed(ex, page.error());
    const std::string total = std::to_string(page->total);
    return SendPage(
        ex, *page,
        "{\"draw\":" + std::to_string(q.draw) + ",\"records_total\":" + total + ",\"records_filtered\":" + total + "}");
  }

  // The entity's error writer.
  kernel::Result<void> Errors(kernel::http::Exchange& ex, int status, std::vector<parts::ErrorObject> objects) const {
    return parts::WriteErrors(ex.Res(), e_.errors, family_fields_, status, std::move(objects));
  }

 private:
  std::string CatalogOrder(bool descending) const {
    return parts::CatalogOrder(Qualified(catalog_.active->column.name), Qualified(catalog_.name->column.name),
                               descending, table_);
  }

  // `table`.`column`.
  std::string Qualified(std::string_view column) const { return table_ + "." + core::db::QuoteIdent(column); }

  std::vector<kernel::sortkey::SortRule> DerivedSort() const {
    std::vector<kernel::sortkey::SortRule> rules;
    for (const auto& f : e_.fields) {
      if (!f.sortable || !f.Stored()) continue;  // a joined column sorts by a rule of its own
      if (f.role == Role::SortKey && catalog_.Complete()) {
        rules.push_back({{f.json}, CatalogOrder(false), CatalogOrder(true)});
        continue;
      }
      const std::string c = Qualified(f.column.name);
      rules.push_back({{f.json}, c + " ASC", c + " DESC"});
    }
    for (const char* c : {"created_at", "updated_at"}) {
      rules.push_back({{c}, Qualified(c) + " ASC", Qualified(c) + " DESC"});
    }
    return rules;
  }

  core::db::Executor& DB(const kernel::Context& ctx) const { return core::db::DB(ctx, *pool_); }

  // One statement: the live rows matching condition in order (none when
  // empty), at most limit of them from offset when limit is above zero, with
  // their authors' names and, when counted, the total of the matching rows.
  // Condition and order name the table's columns unqualified.
  kernel::Result<Page<R>> ReadPage(const kernel::Context& ctx, const std::string& condition,
                                   const core::db::Params& condition_params, std::string_view order, std::int64_t limit,
                                   std::int64_t offset, bool counted) const {
    std::string sql = select_;
    core::db::Params params;
    if (counted) {
      sql += ", (" + count_ + condition + ")";
      params = condition_params;
    }
    sql += authors_;
    sql += joined_select_;
    params.insert(params.end(), condition_params.begin(), condition_params.end());
    const std::string by = order.empty() ? std::string() : " ORDER BY " + std::string(order);
    if (limit > 0) {
      // The ids of the page first, off the order's index alone: the rows
      // skipped by the offset are never read, nor their authors looked up.
      sql += " FROM (SELECT " + Qualified("id") + " AS `page_id`" + from_ + condition + by +
             " LIMIT ? OFFSET ?) AS `page` JOIN " + table_ + " ON " + Qualified("id") + " = `page`.`page_id`" + joins_ +
             by;
      params.emplace_back(limit);
      params.emplace_back(offset);
    } else {
      sql += joined_from_ + condition + by;
    }
    auto rows = DB(ctx).Query(ctx, sql, std::move(params));
    if (!rows) return std::unexpected(rows.error());
    Page<R> page;
    page.rows.reserve(rows->size());
    page.authors.reserve(rows->size());
    std::size_t at = columns_.Fields().size();
    if (counted && !rows->empty()) page.total = rows->front().template Get<std::int64_t>(at);
    if (counted) ++at;
    const std::size_t joined_at = at + (authors_.empty() ? 0 : 4);
    for (const auto& row : *rows) {
      page.rows.push_back(columns_.Decode(row));
      for (std::size_t j = 0; j < joined_.size(); ++j)
        e_.fields[joined_[j]].decode(page.rows.back(), row, joined_at + j);
      page.authors.push_back(authors_.empty() ? parts::AuthorIds(page.rows.back())
                                              : parts::ReadAuthors(row, at, page.rows.back()));
    }
    if (!counted) page.total = static_cast<std::int64_t>(page.rows.size());
    // What the page's relations and page lookup need: once for the page.
    if (!page.rows.empty()) {
      for (const auto& relation : relations_) {
        auto loaded = relation->Load(ctx, std::span<R>(page.rows));
        if (!loaded) return std::unexpected(loaded.error());
        page.loaded.push_back(std::move(*loaded));
      }
      if (e_.hooks.page_lookup) {
        auto found = e_.hooks.page_lookup(ctx, DB(ctx), std::span<const R>(page.rows));
        if (!found) return std::unexpected(found.error());
        page.found = std::move(*found);
      }
    }
    return page;
  }

  kernel::Result<Page<R>> GetPage(const kernel::Context& ctx, const Id& id) const {
    return ReadPage(ctx, Qualified("id") + " = ? AND " + Qualified("deleted_at") + " IS NULL", {id}, {}, 1, 0, false);
  }

  // Sets the given attributes of body on r: texts trimmed, a required text
  // left blank refused ("is required" on create, "cannot be empty" on
  // update), a null number cleared by an update, a reference that is not
  // UUID text refused. Nothing is set when anything is refused.
  std::vector<parts::ErrorObject> Apply(const parts::Body& body, R& r, Write write) const {
    std::vector<parts::ErrorObject> errors;
    R changed = r;
    for (std::size_t i = 0; i < e_.fields.size(); ++i) {
      const auto& f = e_.fields[i];
      Input in = body.inputs[i];
      if (!f.writable) continue;
      if (f.refuse && in.Given()) {
        if (auto refused = f.refuse(in)) {
          errors.push_back(std::move(*refused));
          continue;
        }
      }
      if (in.state == Input::State::Null && f.kind == Kind::Number && write == Write::Update) {
        f.assign(changed, in);
        continue;
      }
      if (!in.Given()) continue;
      if (f.trim && (f.kind == Kind::Text || f.kind == Kind::Reference)) in.text = parts::Trim(in.text);
      if (f.required && f.kind == Kind::Text && in.text.empty()) {
        errors.push_back(parts::Invalid(f.json + (write == Write::Create ? " is required" : " cannot be empty"),
                                        "/data/attributes/" + f.json));
        continue;
      }
      if (f.kind == Kind::Reference && !in.text.empty() && !Id::Parse(in.text)) {
        errors.push_back(parts::Invalid(f.json + " is invalid UUID", "/data/attributes/" + f.json));
        continue;
      }
      f.assign(changed, in);
    }
    if (errors.empty()) r = std::move(changed);
    return errors;
  }

  kernel::Result<Page<R>> ListPage(kernel::http::Exchange& ex, const parts::ListQuery& q, std::string order) const {
    Condition where;
    parts::AddSearch(where, search_, q.search);
    if (e_.hooks.filter) e_.hooks.filter(ex, where);
    return List(ex.Ctx(), where, order, q.size, q.Offset());
  }

  kernel::Result<void> SendPage(kernel::http::Exchange& ex, const Page<R>& page, const std::string& meta) const {
    std::string data;
    data.reserve(64 + page.rows.size() * 384);
    data += '[';
    Render(data, page);
    data += ']';
    parts::SendDocument(ex.Res(), 200, data, meta);
    return {};
  }

  // The row read back after a write, else the record as written.
  kernel::Result<void> SendOne(kernel::http::Exchange& ex, int status, const R& written) const {
    auto back = GetPage(ex.Ctx(), written.id);
    Page<R> shown;
    if (back && !back->rows.empty()) {
      shown = std::move(*back);
    } else {
      shown.rows.push_back(written);
    }
    std::string data;
    Render(data, shown);
    parts::SendDocument(ex.Res(), status, data);
    return {};
  }

  kernel::Result<void> InvalidJSON(kernel::http::Exchange& ex, const kernel::Error& err) const {
    return Errors(ex, 400, {parts::ErrorObject{.title = "Invalid JSON", .detail = err.Message()}});
  }
  kernel::Result<void> NotFound(kernel::http::Exchange& ex) const {
    return Errors(ex, 404, {parts::ErrorObject{.title = "Not found", .detail = not_found_}});
  }
  kernel::Result<void> ListFailed(kernel::http::Exchange& ex, const kernel::Error& err) const {
    return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "List failed", "LIST_FAILED", err);
  }

  const Entity<R>& e_;
  std::shared_ptr<core::db::Pool> pool_;
  core::db::ColumnTable<R> columns_;
  std::vector<parts::AttributeSpec> specs_;
  parts::FamilyFields family_fields_;
  std::vector<std::string> search_;
  std::vector<kernel::sortkey::SortRule> sort_;
  std::string default_order_;
  std::string not_found_;
  std::string select_;   // SELECT <columns>
  std::string authors_;  // the author name columns, or none when ids are shown
  std::string table_;    // <table>, quoted
  std::string from_;     // FROM <table> WHERE
  std::string count_;    // SELECT COUNT(*) FROM <table> WHERE
  detail::CatalogFields<R> catalog_;

  // ---- attributes beyond the columns ----
  std::vector<std::shared_ptr<const BoundRelation<R>>> relations_;  // of the relation fields, in field order
  std::vector<std::size_t> relation_of_;  // per field: its index in relations_ (and Page::loaded)
  bool writes_relations_ = false;         // some relation writes with the row: writes run in one transaction
  std::vector<std::size_t> joined_;       // the joined fields, in select order
  std::string joined_select_;             // their select-list expressions
  std::string joins_;                     // their LEFT JOINs
  std::string joined_from_;               // FROM <table> <joins> WHERE
};

namespace detail {

kernel::http::RouteDoc RouteDocFor(std::string_view type, std::string_view summary, std::string_view body, int status,
                                   std::string_view answer, bool path_id, bool list);

}  // namespace detail

// Mounts the entity's group and its five routes (then the routes hook) on
// the /api/v1 router; e must outlive the router.
template <class R>
std::shared_ptr<const Frame<R>> Mount(kernel::http::Router& v1, const Entity<R>& e,
                                      std::shared_ptr<core::db::Pool> pool, const Guards& guards) {
  auto frame = std::make_shared<const Frame<R>>(e, std::move(pool));
  std::vector<kernel::http::Handler> group_steps;
  if (guards.auth) group_steps.push_back(guards.auth);
  kernel::http::Router group = v1.Group(e.route, std::move(group_steps));
  auto route = [&](std::string action, auto member) {
    std::vector<kernel::http::Handler> steps;
    if (guards.permission) steps.push_back(guards.permission(e.permission + "." + action));
    steps.push_back([frame, member](kernel::http::Exchange& ex) { return ((*frame).*member)(ex); });
    return steps;
  };
  using F = Frame<R>;
  const std::string& t = e.type;
  group.Post("/create", route("create", &F::HandleCreate),
             detail::RouteDocFor(t, "Create", "CreateRequest", 201, "Resource", false, false));
  group.Get("/get-all", route("read", &F::HandleList),
            detail::RouteDocFor(t, "List", "", 200, "ListDocument", false, true));
  group.Get("/get-all/dt", route("read", &F::HandleDatatable),
            detail::RouteDocFor(t, "Datatable", "", 200, "DatatableDocument", false, true));
  group.Patch("/update/:uuid", route("update", &F::HandleUpdate),
              detail::RouteDocFor(t, "Update", "UpdateRequest", 200, "Resource", true, false));
  group.Delete("/delete/:uuid", route("delete", &F::HandleDelete),
               detail::RouteDocFor(t, "Delete", "", 200, "DeleteResource", true, false));
  if (e.hooks.routes) e.hooks.routes(group, guards);
  return frame;
}

}  // namespace core::entity
