#pragma once
// The entity frame: from one Entity declaration (core/entity/entity.hpp) the
// table for the migration, the store, the routes with their guards and
// API-document entries, the JSON:API resource and the error answers.
//
//   migrations.Add(core::entity::TableOf(VocationEntity()));
//   core::entity::Mount(v1, VocationEntity(), pool, guards);
//
// The routes under the entity's group, every one behind the group's sign-in
// guard and its own permission guard (core/entity/routes.hpp says which
// exist and how they are named):
//   POST   /create        "<permission>.create"  201, one resource
//   GET    /get-all       "<permission>.read"    200, list envelope
//   GET    /get-all/dt    "<permission>.read"    200, datatable envelope
//   GET    /get/:uuid     "<permission>.read"    200, one resource (when declared)
//   PATCH  /update/:uuid  "<permission>.update"  200, one resource
//   DELETE /delete/:uuid  "<permission>.delete"  200, {"type":"<type>_delete","attributes":{"deleted":true}}
//
// The store reads live rows only, under the request's scope when the entity
// declares one. Every write is one transaction (the row's statements, the
// guard and checks of a delete, the entity's steps); an update is conditioned
// on the row still being live and never writes deleted_at or deleted_by, so
// an update that overlaps the delete of its row never brings it back (it
// answers 404 and writes nothing). The after-commit hook runs once the
// transaction is done; its failure is answered while the write stays.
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
#include <algorithm>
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
#include "core/entity/store.hpp"
#include "core/entity/relations.hpp"
#include "core/schema/record.hpp"
#include "core/schema/reference_guard.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace core::entity {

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
    if (!f.Stored()) continue;
    if (!c.name && f.kind == Kind::Text && e.list.catalog_fallback.empty()) c.name = &f;
    if (!c.name && f.column.name == e.list.catalog_fallback) c.name = &f;
  }
  return c;
}

}  // namespace detail

// The entity's columns: id first, the declared fields, then the Audit
// columns and, unless rows are hard-deleted, the soft-delete columns.
template <class R>
core::db::ColumnTable<R> ColumnsOf(const Entity<R>& e) {
  namespace db = core::db;
  auto fields = db::Fields<R>({db::Field<R>(db::Id("id").PrimaryKey(), &Record::id)});
  for (const auto& f : e.fields) {
    if (f.Stored()) fields.push_back({f.column, f.param, f.decode});
  }
  for (auto& f : db::AuditFieldsOf<R>()) fields.push_back(std::move(f));
  if (!e.rules.hard_delete) {
    fields.push_back(db::Field<R>(db::Timestamp("deleted_at"), &Record::deleted_at));
    fields.push_back(db::Field<R>(db::Id("deleted_by"), &Record::deleted_by));
  }
  return db::ColumnTable<R>(e.table, std::move(fields), {.foreign_keys = e.foreign_keys});
}

// The table of the entity, for the migration: its columns; with the Catalog
// columns, the two generated columns of their order; the indexes of the
// list's orders and of its count, as the contract above says (none over a
// text or blob column, which no key covers in full).
template <class R>
core::db::Table TableOf(const Entity<R>& e) {
  namespace db = core::db;
  db::Table t = ColumnsOf(e).Schema();

  const std::string live = "deleted_at";
  const bool soft = !e.rules.hard_delete;
  // Leads every list index with deleted_at where rows are soft-deleted.
  auto listed = [&](std::vector<std::string> columns) {
    if (soft) columns.insert(columns.begin(), live);
    return columns;
  };
  if (soft) t.indexes.push_back({.name = "idx_" + e.table + "_live", .columns = {live}});
  const auto catalog = detail::CatalogOf(e);
  if (catalog.Complete()) {
    const std::string active = catalog.active->column.name, sortkey = catalog.sortkey->column.name;
    const std::string bucket(parts::kCatalogBucket), key(parts::kCatalogSortKey);
    t.columns.push_back(db::Int(bucket, 8).Generated(parts::CatalogBucketExpression(active, sortkey)));
    t.columns.push_back(db::Int(key).Generated(parts::CatalogSortKeyExpression(active, sortkey)));
    const std::vector<std::string> order = listed({active, bucket, key, catalog.name->column.name});
    t.indexes.push_back({.name = "idx_" + e.table + "_catalog_order", .columns = order, .descending = {active}});
    t.indexes.push_back(
        {.name = "idx_" + e.table + "_catalog_order_desc", .columns = order, .descending = {active, key}});
  }
  for (const auto& f : e.fields) {
    if (!f.sortable || !f.Stored() || !f.sort_sql.empty() || (f.role == Role::SortKey && catalog.Complete())) continue;
    // A text or blob column has no key over its whole length: sorted unindexed.
    const std::string type = kernel::text::ToLowerASCII(f.column.sql_type);
    if (type.find("text") != std::string::npos || type.find("blob") != std::string::npos) continue;
    t.indexes.push_back({.name = "idx_" + e.table + "_live_" + f.column.name, .columns = listed({f.column.name})});
  }
  return t;
}

// The tables the entity's module migrates: its own, or none when another
// module owns it (Rules::own_table). The link tables of its link sets come
// from RelationTablesOf, after the tables they link.
template <class R>
std::vector<core::db::Table> TablesOf(const Entity<R>& e) {
  if (!e.rules.own_table) return {};
  return {TableOf(e)};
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
    if (AuthorFormOf() != AuthorForm::Id) authors_ = parts::AuthorColumns(e.table);
    from_ = " FROM " + table_ + " WHERE ";
    count_ = "SELECT COUNT(*)" + from_;
    live_ = e.rules.hard_delete ? "TRUE" : Qualified("deleted_at") + " IS NULL";
    if (e.store) store_ = e.store(pool_);
    family_fields_.param = e.routes.param;
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
      const auto& f = e.fields[i];
      specs_.push_back(SpecOf(f));
      if (f.required) family_fields_.required.push_back(f.json);
      if (f.kind == Kind::Reference) family_fields_.references.push_back(f.json);
      if (f.searchable && e.search.empty()) search_.push_back(Qualified(f.column.name));
      relation_of_.push_back(relations_.size());
      if (f.relation) {
        relations_.push_back(f.relation->Bind(pool_));
      }
      if (!f.select_sql.empty()) {
        joined_.push_back(i);
        joined_select_ += ", " + f.select_sql;
        if (!f.join_sql.empty() && joins_.find(f.join_sql) == std::string::npos) joins_ += " " + f.join_sql;
      }
    }
    joined_from_ = " FROM " + table_ + joins_ + " WHERE ";
    create_order_ = CheckOrderOf(e.rules.check_order.create);
    update_order_ = CheckOrderOf(e.rules.check_order.update);
    // The link sets are steps of the write, ahead of the declared ones.
    for (const auto& relation : relations_) {
      if (!relation->Writes()) continue;
      steps_.push_back([relation](const kernel::Context& tx, core::db::Executor&, Change change,
                                  const R& r) -> kernel::Result<void> {
        if (change == Change::Delete) return {};
        return relation->Store(tx, r, change == Change::Create ? Write::Create : Write::Update);
      });
    }
    steps_.insert(steps_.end(), e.hooks.steps.begin(), e.hooks.steps.end());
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
  // The supplied store (Entity::store), or none: the entity's own routes
  // reach its further operations through it.
  const std::shared_ptr<Store<R>>& store() const { return store_; }

  // ---- store ----
  //
  // Every write runs in one transaction (joining one the context carries):
  // the row's own statement, then the steps (the link sets of the relation
  // fields, then Hooks::steps); an error of any of them rolls all of it back.
  // With a supplied store (Entity::store) the rows are read and written by
  // it, inside the same transaction.

  // Inserts r (a new id when it has none; created_at and updated_at now),
  // then writes is_active a second time, so that a false survives a column
  // default; then the steps.
  kernel::Result<void> Create(const kernel::Context& ctx, R& r) const {
    core::schema::AssignIdIfEmpty(r.id);
    r.created_at = r.updated_at = core::db::NowUTC();
    r.deleted_at.reset();
    r.deleted_by = Id();
    return core::db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
      auto done = store_ ? store_->Insert(tx, r) : InsertRow(tx, r);
      if (!done) return done;
      return RunSteps<R>(tx, DB(tx), steps_, Change::Create, r);
    });
  }

  // Writes every column of the live row r.id under scope back (updated_at
  // now), never deleted_at and deleted_by, then the steps; ErrNotFound()
  // when there is no such live row any more (a delete came first), and then
  // nothing is written. There is no upsert.
  kernel::Result<void> Update(const kernel::Context& ctx, R& r, const Condition& scope = {}) const {
    r.updated_at = core::db::NowUTC();
    return core::db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
      auto done = store_ ? store_->Update(tx, r, scope) : UpdateRow(tx, r, scope);
      if (!done) return done;
      return RunSteps<R>(tx, DB(tx), steps_, Change::Update, r);
    });
  }

  // In one transaction: the entity's own refusal, the reference guard when
  // the entity keeps it (soft-deleted referrers count), the check after it,
  // then the soft delete (or the removal) of the live row under scope and
  // the steps; an id without such a row is no error.
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor,
                              const Condition& scope = {}) const {
    auto removed = DeleteRow(ctx, id, actor, scope);
    if (!removed) return std::unexpected(removed.error());
    return {};
  }

  // The live row of id under scope, or none.
  kernel::Result<std::optional<R>> Get(const kernel::Context& ctx, const Id& id, const Condition& scope = {}) const {
    auto page = GetPage(ctx, id, scope);
    if (!page) return std::unexpected(page.error());
    if (page->rows.empty()) return std::optional<R>();
    return std::optional<R>(std::move(page->rows.front()));
  }

  // The live rows matching where, in order (the default order when empty;
  // none at all when empty and not ordered), with the limit when above
  // zero, and their total: one statement, and a second (the count alone)
  // only for a page past the end.
  kernel::Result<Page<R>> List(const kernel::Context& ctx, const Condition& where, std::string_view order,
                               std::int64_t limit, std::int64_t offset, bool ordered = true) const {
    if (order.empty() && ordered) order = default_order_;
    if (store_) return store_->List(ctx, where, order, limit, offset);
    const std::string condition = Where(live_, where);
    const bool counted = limit > 0;
    auto page = ReadPage(ctx, condition, where.params, order, limit, offset, counted);
    if (!page || !counted || !page->rows.empty() || offset <= 0) return page;
    auto total = DB(ctx).QueryOne(ctx, count_ + condition, where.params);
    if (!total) return std::unexpected(total.error());
    page->total = total->template Get<std::int64_t>(0);
    return page;
  }

  // The request's scope (Hooks::scope), or none.
  kernel::Result<Condition> ScopeOf(const kernel::http::Exchange& ex) const {
    Condition scope;
    if (e_.hooks.scope) {
      if (auto ok = e_.hooks.scope(ex, scope); !ok) return std::unexpected(ok.error());
    }
    return scope;
  }

  // The rows of ids, live ones or deleted ones too, in no particular order,
  // with their authors and relations: one statement, and one per relation.
  // With only (json names of fields), only the relations among them are
  // loaded, and the page lookup only when one of them is shown by it.
  kernel::Result<Page<R>> ReadByIds(const kernel::Context& ctx, const std::vector<Id>& ids, bool deleted_too,
                                    std::span<const std::string> only = {}) const {
    std::string condition = Qualified("id") + " IN (?)";
    if (!deleted_too) condition += " AND " + live_;
    return ReadPage(ctx, condition, {core::db::In(ids)}, {}, 0, 0, false, only);
  }

  // Whether showing the fields named (all of them when none is named) needs
  // the page's lookup.
  bool NeedsLookup(std::span<const std::string> only = {}) const {
    if (only.empty()) return true;
    return std::any_of(e_.fields.begin(), e_.fields.end(), [&](const Field<R>& f) { return f.show && Named(only, f); });
  }

  // The object of the named members of row i's resource, in that order ("id"
  // the row's id; relations from what the page loaded), appended to out.
  void RenderMembers(std::string& out, const Page<R>& page, std::size_t i, const std::any& hooked,
                     std::span<const std::string> members) const {
    const R& row = page.rows[i];
    out += '{';
    {
      AttributeWriter w(out);
      for (const auto& name : members) {
        if (name == "id") {
          w.Text("id", row.id.ToString());
          continue;
        }
        for (std::size_t k = 0; k < e_.fields.size(); ++k) {
          if (e_.fields[k].json == name) ShowField(w, page, i, k, hooked);
        }
      }
    }
    out += '}';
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
      RenderRow(out, page, i, hooked);
    }
  }

  // The resource of row i of the page: its type (per row when declared), the
  // leading hook, the declared fields (relations and computed attributes from
  // what the page loaded) with the audit attributes where declared, the
  // trailing hook.
  void RenderRow(std::string& out, const Page<R>& page, std::size_t i, const std::any& hooked) const {
    const R& r = page.rows[i];
    const parts::Authors by = i < page.authors.size() ? page.authors[i] : parts::AuthorIds(r);
    parts::OpenResource(out, e_.resource_type ? e_.resource_type(r) : e_.type, r.id);
    {
      AttributeWriter w(out, e_.attribute_order);
      if (e_.hooks.leading) e_.hooks.leading(r, hooked, w);
      const bool audit_last = e_.audit.after.empty();
      for (std::size_t k = 0; k < e_.fields.size(); ++k) {
        ShowField(w, page, i, k, hooked);
        if (!audit_last && e_.fields[k].json == e_.audit.after) WriteAudit(r, by, w);
      }
      if (audit_last) WriteAudit(r, by, w);
      if (e_.hooks.trailing) e_.hooks.trailing(r, hooked, w);
    }
    parts::CloseResource(out);
  }

  // ---- handlers ----

  kernel::Result<void> HandleCreate(kernel::http::Exchange& ex) const {
    auto body = parts::DecodeBody(ex.Req().body, specs_);
    if (!body) return InvalidJSON(ex, body.error());
    std::vector<parts::ErrorObject> errors;
    if (auto bad = parts::CheckType(body->type, e_.type, "create")) errors.push_back(std::move(*bad));
    CheckRules(*body, Write::Create, errors);
    if (!errors.empty()) return ValidatorErrors(ex, 422, std::move(errors));

    if (const auto& blank = e_.rules.blank_required) {
      for (std::size_t i = 0; i < e_.fields.size(); ++i) {
        const auto& in = body->inputs[i];
        if (specs_[i].required && specs_[i].kind == Kind::Text && in.Given() && parts::Trim(in.text).empty()) {
          return Errors(ex, 422, {*blank});
        }
      }
    }
    R r{};
    errors = Apply(*body, r, Write::Create);
    if (!errors.empty()) return Errors(ex, 422, std::move(errors));
    const Id actor = kernel::handlers::ActorUserID(ex.Values());
    r.created_by = r.updated_by = actor;
    if (e_.hooks.before_write) {
      if (auto refused = e_.hooks.before_write(ex.Ctx(), Write::Create, r); !refused.empty()) {
        return Errors(ex, 422, FirstOnly(std::move(refused)));
      }
    }
    if (auto refused = Check(ex, Write::Create, r)) return std::move(*refused);
    auto done = Create(ex.Ctx(), r);
    if (!done) WriteFailed(ex.Ctx(), Write::Create, r);
    if (done) done = AfterCommit(ex.Ctx(), Change::Create, nullptr, r);
    if (!done) {
      return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Create failed", "CREATE_FAILED", done.error());
    }
    return SendOne(ex, 201, r);
  }

  kernel::Result<void> HandleUpdate(kernel::http::Exchange& ex) const {
    const std::string_view path_id = ex.Param(e_.routes.param);
    auto id = Id::Parse(path_id);
    if (!id) return InvalidPathId(ex);
    auto body = parts::DecodeBody(ex.Req().body, specs_);
    if (!body) return InvalidJSON(ex, body.error());
    {
      std::vector<parts::ErrorObject> errors;
      const char* action = e_.rules.update_takes_create_type ? "create" : "update";
      if (auto bad = parts::CheckType(body->type, e_.type, action)) errors.push_back(std::move(*bad));
      CheckRules(*body, Write::Update, errors);
      if (!errors.empty()) return ValidatorErrors(ex, 422, std::move(errors));
    }
    if (e_.rules.update_checks_id) {
      const std::string given = body->id.value_or("");
      if (parts::Trim(given).empty()) return Errors(ex, 422, {parts::Invalid("id is required", "/data/id")});
      if (given != path_id) {
        return Errors(ex, 422, {parts::Invalid("id does not match path " + e_.routes.param, "/data/id")});
      }
    }
    if (e_.rules.update_needs_attribute) {
      bool any = false;
      for (std::size_t i = 0; i < e_.fields.size(); ++i) {
        const auto& in = body->inputs[i];
        any = any || (e_.fields[i].writable && (in.Given() || (in.state == Decoded::State::Null && NullCounts(i))));
      }
      if (!any) {
        return Errors(ex, 422, {parts::Invalid("at least one attribute must be provided", "/data/attributes")});
      }
    }
    auto scope = ScopeOf(ex);
    if (!scope) {
      return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Update failed", "UPDATE_FAILED", scope.error());
    }
    auto read = Get(ex.Ctx(), *id, *scope);
    if (!read) {
      return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Update failed", "UPDATE_FAILED", read.error());
    }
    if (!*read) return NotFound(ex);
    R r = std::move(**read);
    std::optional<R> before;
    if (e_.hooks.after_commit_from) before = r;

    if (auto errors = Apply(*body, r, Write::Update); !errors.empty()) return Errors(ex, 422, std::move(errors));
    r.updated_by = kernel::handlers::ActorUserID(ex.Values());
    if (e_.hooks.before_write) {
      if (auto refused = e_.hooks.before_write(ex.Ctx(), Write::Update, r); !refused.empty()) {
        return Errors(ex, 422, FirstOnly(std::move(refused)));
      }
    }
    if (auto refused = Check(ex, Write::Update, r)) return std::move(*refused);
    auto done = Update(ex.Ctx(), r, *scope);
    if (!done) WriteFailed(ex.Ctx(), Write::Update, r);
    if (!done && done.error().Is(core::db::ErrNotFound())) return NotFound(ex);
    if (done) done = AfterCommit(ex.Ctx(), Change::Update, before ? &*before : nullptr, r);
    if (!done) {
      return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Update failed", "UPDATE_FAILED", done.error());
    }
    return SendOne(ex, 200, r);
  }

  kernel::Result<void> HandleDelete(kernel::http::Exchange& ex) const {
    auto id = Id::Parse(ex.Param(e_.routes.param));
    if (!id) return InvalidPathId(ex);
    auto scope = ScopeOf(ex);
    if (!scope) {
      return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Delete failed", "DELETE_FAILED", scope.error());
    }
    R gone{};
    gone.id = *id;
    gone.deleted_by = kernel::handlers::ActorUserID(ex.Values());
    std::optional<R> before;
    if (e_.hooks.after_commit_from) {
      auto read = GetPage(ex.Ctx(), gone.id, *scope);  // a failed read counts as no row
      if (read && !read->rows.empty()) before = std::move(read->rows.front());
    }
    auto removed = DeleteRow(ex.Ctx(), gone.id, gone.deleted_by, *scope);
    kernel::Result<void> done;
    if (!removed) done = std::unexpected(removed.error());
    if (removed && *removed) done = AfterCommit(ex.Ctx(), Change::Delete, before ? &*before : nullptr, gone);
    if (!done) {
      // A family that translates its store failures answers a conflict by the translation too.
      const auto* conflict = kernel::apperrors::AsDeleteConflict(done.error());
      if (conflict && e_.errors.translate.module.empty()) {
        const int status = e_.rules.conflict_status;
        return Errors(
            ex, status,
            {parts::ErrorObject{.title = status == 409 ? "Conflict" : "Delete failed", .detail = conflict->Message()}});
      }
      return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Delete failed", "DELETE_FAILED", done.error());
    }
    if (e_.routes.nested_delete) {
      parts::SendDocument(ex.Res(), 200, "{\"data\":" + parts::DeletedResource(e_.type) + "}");
    } else {
      parts::SendDeleted(ex.Res(), e_.type);
    }
    return {};
  }

  // GET /get/:<param>: the live row, 404 without one.
  kernel::Result<void> HandleGet(kernel::http::Exchange& ex) const {
    auto id = Id::Parse(ex.Param(e_.routes.param));
    if (!id) return InvalidPathId(ex);
    auto scope = ScopeOf(ex);
    if (!scope) return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Get failed", "GET_FAILED", scope.error());
    auto page = GetPage(ex.Ctx(), *id, *scope);
    if (!page) return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Get failed", "GET_FAILED", page.error());
    if (page->rows.empty()) return NotFound(ex);
    return SendResource(ex, 200, *page);
  }

  // GET /get-all: the query by the list rules, the sort through the
  // allow-list, else the declared order.
  kernel::Result<void> HandleList(kernel::http::Exchange& ex) const {
    const parts::ListQuery q = parts::ReadListQuery(ex, e_.list);
    return ListPage(ex, q, kernel::sortkey::NormalizeSortByRules(q.sort, sort_), e_.list.order, e_.list.meta, false);
  }

  // GET /get-all/dt: the same by the datatable rules.
  kernel::Result<void> HandleDatatable(kernel::http::Exchange& ex) const {
    const auto& dt = e_.list.datatable;
    const parts::ListQuery q = parts::ReadDatatableQuery(ex, e_.list);
    std::string order = dt.sort ? kernel::sortkey::NormalizeSortByRules(q.sort, sort_) : std::string();
    return ListPage(ex, q, std::move(order), dt.order, dt.meta, true);
  }

  // The entity's error writer (the general codes on the family's general routes).
  kernel::Result<void> Errors(kernel::http::Exchange& ex, int status, std::vector<parts::ErrorObject> objects) const {
    if (parts::GeneralCodes(e_.errors, ex)) ApplyCodes(Codes::General, status, objects);
    return parts::WriteErrors(ex.Res(), e_.errors, family_fields_, status, std::move(objects));
  }

  // The error writer of the request validator's objects: with the family's
  // validator_codes.
  kernel::Result<void> ValidatorErrors(kernel::http::Exchange& ex, int status,
                                       std::vector<parts::ErrorObject> objects) const {
    ApplyCodes(e_.errors.validator_codes, status, objects);
    return Errors(ex, status, std::move(objects));
  }

 private:
  std::string CatalogOrder(bool descending) const {
    return parts::CatalogOrder(Qualified(catalog_.active->column.name), Qualified(catalog_.name->column.name),
                               descending, table_);
  }

  // Field k of row i: a relation from what the page loaded, a computed
  // attribute from the lookup, else the member.
  void ShowField(AttributeWriter& w, const Page<R>& page, std::size_t i, std::size_t k, const std::any& hooked) const {
    static const std::any kNothing;
    const R& r = page.rows[i];
    const auto& f = e_.fields[k];
    if (f.relation) {
      const std::size_t at = relation_of_[k];
      relations_[at]->Show(r, at < page.loaded.size() ? page.loaded[at] : kNothing, w, f.omit_empty);
    } else if (f.show) {
      f.show(r, hooked, w);
    } else {
      f.write(r, w, f.omit_empty);
    }
  }

  static bool Named(std::span<const std::string> names, const Field<R>& f) {
    return std::find(names.begin(), names.end(), f.json) != names.end();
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
      const std::string c = f.sort_sql.empty() ? Qualified(f.column.name) : f.sort_sql;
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
                                   std::int64_t offset, bool counted, std::span<const std::string> only = {}) const {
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
      for (std::size_t k = 0; k < e_.fields.size(); ++k) {
        if (!e_.fields[k].relation) continue;
        if (!only.empty() && !Named(only, e_.fields[k])) {
          page.loaded.emplace_back();
          continue;
        }
        auto loaded = relations_[relation_of_[k]]->Load(ctx, std::span<R>(page.rows));
        if (!loaded) return std::unexpected(loaded.error());
        page.loaded.push_back(std::move(*loaded));
      }
      if (e_.hooks.page_lookup && NeedsLookup(only)) {
        auto found = e_.hooks.page_lookup(ctx, DB(ctx), std::span<const R>(page.rows));
        if (!found) return std::unexpected(found.error());
        page.found = std::move(*found);
      }
    }
    return page;
  }

  // The page of the one live row of id under scope (none when there is none).
  kernel::Result<Page<R>> GetPage(const kernel::Context& ctx, const Id& id, const Condition& scope = {}) const {
    if (store_) {
      auto found = store_->Find(ctx, id, scope);
      if (!found) return std::unexpected(found.error());
      Page<R> page;
      if (*found) page.rows.push_back(std::move(**found));
      page.total = static_cast<std::int64_t>(page.rows.size());
      return page;
    }
    core::db::Params params = {id};
    params.insert(params.end(), scope.params.begin(), scope.params.end());
    return ReadPage(ctx, Where(Qualified("id") + " = ? AND " + live_, scope), params, {}, 1, 0, false);
  }

  // ---- the SQL store ----

  // base, and the condition's SQL when there is one.
  static std::string Where(const std::string& base, const Condition& c) {
    return c.sql.empty() ? base : base + " AND " + c.sql;
  }

  // The insert (without the database-assigned columns, which are read back
  // into r), then is_active a second time, so that a false survives a
  // column default.
  kernel::Result<void> InsertRow(const kernel::Context& tx, R& r) const {
    auto& db = DB(tx);
    auto [names, values] = InsertColumns(r);
    auto done = core::db::Insert(tx, db, e_.table, std::move(names), {std::move(values)}, {.timestamps = false});
    if (!done) return std::unexpected(done.error());
    for (const auto& f : e_.fields) {
      if (f.assigned && f.set_assigned) f.set_assigned(r, static_cast<std::int64_t>(done->last_insert_id));
    }
    if (const Field<R>* active = catalog_.active) {
      auto again =
          db.Exec(tx, "UPDATE " + table_ + " SET " + core::db::QuoteIdent(active->column.name) + " = ? WHERE `id` = ?",
                  {active->param(r), r.id});
      if (!again) return std::unexpected(again.error());
    }
    return {};
  }

  kernel::Result<void> UpdateRow(const kernel::Context& tx, const R& r, const Condition& scope) const {
    std::vector<std::pair<std::string, core::db::Param>> values;
    for (const auto& f : columns_.Fields()) {
      if (f.Name() != "id" && f.Name() != "deleted_at" && f.Name() != "deleted_by")
        values.emplace_back(f.Name(), f.get(r));
    }
    core::db::Params params = {r.id};
    params.insert(params.end(), scope.params.begin(), scope.params.end());
    const std::string condition = Where("`id` = ? AND " + live_, scope);
    auto& db = DB(tx);
    auto done = core::db::Update(tx, db, e_.table, std::move(values), condition, params, false);
    if (!done) return std::unexpected(done.error());
    if (done->affected_rows > 0) return {};
    // Nothing changed: the row is gone, or was written with these very values.
    auto live = db.QueryOne(tx, count_ + condition, std::move(params));
    if (!live) return std::unexpected(live.error());
    if (live->template Get<std::int64_t>(0) == 0) return kernel::Fail(core::db::ErrNotFound());
    return {};
  }

  // Delete's work; whether a row was deleted.
  kernel::Result<bool> DeleteRow(const kernel::Context& ctx, const Id& id, const Id& actor,
                                 const Condition& scope) const {
    return core::db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<bool> {
      auto& db = DB(tx);
      if (e_.hooks.before_delete) {
        if (auto ok = e_.hooks.before_delete(tx, db, id); !ok) return std::unexpected(ok.error());
      }
      if (e_.rules.reference_guard) {
        if (auto ok = core::schema::EnsureNoReferenceBeforeDelete(tx, db, e_.table, id); !ok) {
          return std::unexpected(ok.error());
        }
      }
      if (e_.hooks.after_guard) {
        if (auto ok = e_.hooks.after_guard(tx, db, id); !ok) return std::unexpected(ok.error());
      }
      auto removed = store_ ? store_->Remove(tx, id, actor, scope) : RemoveRow(tx, id, actor, scope);
      if (!removed || !*removed) return removed;
      R gone{};
      gone.id = id;
      gone.deleted_by = actor;
      if (auto done = RunSteps<R>(tx, DB(tx), steps_, Change::Delete, gone); !done)
        return std::unexpected(done.error());
      return true;
    });
  }

  kernel::Result<bool> RemoveRow(const kernel::Context& tx, const Id& id, const Id& actor,
                                 const Condition& scope) const {
    core::db::Params params;
    std::string sql;
    if (e_.rules.hard_delete) {
      sql = "DELETE FROM " + table_ + " WHERE `id` = ?";
    } else {
      const auto now = core::db::NowUTC();
      sql = "UPDATE " + table_ +
            " SET `deleted_at` = ?, `deleted_by` = ?, `updated_by` = ?, `updated_at` = ?"
            " WHERE `id` = ? AND `deleted_at` IS NULL";
      params = {now, actor, actor, now};
    }
    params.emplace_back(id);
    params.insert(params.end(), scope.params.begin(), scope.params.end());
    auto done = DB(tx).Exec(tx, Where(sql, scope), std::move(params));
    if (!done) return std::unexpected(core::schema::MapDeleteConstraintError(done.error()));
    return done->affected_rows > 0;
  }

  // The write check's answer when it refuses, else none.
  std::optional<kernel::Result<void>> Check(kernel::http::Exchange& ex, Write write, R& r) const {
    if (!e_.hooks.write_check) return std::nullopt;
    auto refused = e_.hooks.write_check(ex, write, r);
    if (!refused) return std::nullopt;
    if (refused->answered) return kernel::Result<void>();
    return Errors(ex, refused->status, std::move(refused->errors));
  }

  void WriteFailed(const kernel::Context& ctx, Write write, const R& row) const {
    if (e_.hooks.write_failed) e_.hooks.write_failed(ctx, write, row);
  }

  kernel::Result<void> AfterCommit(const kernel::Context& ctx, Change change, const R* before, const R& row) const {
    if (e_.hooks.after_commit) {
      if (auto done = e_.hooks.after_commit(ctx, change, row); !done) return done;
    }
    if (!e_.hooks.after_commit_from) return {};
    return e_.hooks.after_commit_from(ctx, change, before, row);
  }

  // Sets the given attributes of body on r after each field's own checks
  // (parts::PrepareInput); an update's null clears the fields it clears.
  // Nothing is set when anything is refused; with first_refusal_only the
  // first refusal ends the checks.
  std::vector<parts::ErrorObject> Apply(const parts::Body& body, R& r, Write write) const {
    std::vector<parts::ErrorObject> errors;
    R changed = r;
    for (const std::size_t i : write == Write::Create ? create_order_ : update_order_) {
      const auto& f = e_.fields[i];
      Decoded in = body.inputs[i];
      if (!f.writable) continue;
      if (write == Write::Update && f.cleared_when_absent && !in.Given()) {
        f.assign(changed, Decoded{});
        continue;
      }
      if (f.refuse && in.Given()) {
        if (auto refused = f.refuse(in)) {
          errors.push_back(std::move(*refused));
          if (e_.rules.first_refusal_only) break;
          continue;
        }
      }
      if (in.state == Decoded::State::Null) {
        if (!f.column_backed || (write == Write::Update && specs_[i].clears_on_null)) f.assign(changed, in);
        continue;
      }
      if (!in.Given()) continue;
      if (auto refused = parts::PrepareInput(specs_[i], in, write)) {
        errors.push_back(std::move(*refused));
        if (e_.rules.first_refusal_only) break;
        continue;
      }
      f.assign(changed, in);
    }
    if (errors.empty()) r = std::move(changed);
    return errors;
  }

  // The page of q under the request's scope: the search, the filter hook
  // and the query filter (its refusals 422, its failure 400 "List failed"),
  // then the rows in order (the fallback when empty), answered with the meta
  // of this shape.
  kernel::Result<void> ListPage(kernel::http::Exchange& ex, const parts::ListQuery& q, std::string order,
                                Order fallback, Meta meta, bool datatable) const {
    auto scoped = ScopeOf(ex);
    if (!scoped) return ListFailed(ex, scoped.error());
    Condition where = std::move(*scoped);
    parts::AddSearch(where, search_, q.search);
    if (e_.hooks.filter) e_.hooks.filter(ex, where);
    if (e_.list.query_filter) {
      auto refused = e_.list.query_filter(ex, where);
      if (!refused) return ListFailed(ex, refused.error());
      if (!refused->empty()) return Errors(ex, 422, std::move(*refused));
    }
    auto page = List(ex.Ctx(), where, order, q.Limit(), q.Offset(), fallback != Order::NoOrder);
    if (!page) return ListFailed(ex, page.error());
    return SendPage(ex, *page, q, datatable, parts::ListMeta(meta, q, page->total));
  }

  // The list answer: the resources and the meta, or the list answer hook's.
  kernel::Result<void> SendPage(kernel::http::Exchange& ex, const Page<R>& page, const parts::ListQuery& q,
                                bool datatable, std::string meta) const {
    if (e_.list_answer) {
      std::any hooked;
      if (e_.hooks.lookup) hooked = e_.hooks.lookup(ex.Ctx(), std::span<const R>(page.rows));
      std::vector<std::string> resources(page.rows.size());
      for (std::size_t i = 0; i < page.rows.size(); ++i) RenderRow(resources[i], page, i, hooked);
      return e_.list_answer(ex, ListAnswer<R>{.query = q,
                                              .datatable = datatable,
                                              .rows = std::span<const R>(page.rows),
                                              .resources = resources,
                                              .total = page.total,
                                              .meta = std::move(meta)});
    }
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
    return SendResource(ex, status, shown);
  }

  // The one resource of page, nested under a second "data" when declared.
  kernel::Result<void> SendResource(kernel::http::Exchange& ex, int status, const Page<R>& page) const {
    std::string data = e_.routes.nested ? "{\"data\":" : "";
    Render(data, page);
    if (e_.routes.nested) data += '}';
    parts::SendDocument(ex.Res(), status, data);
    return {};
  }

  AuthorForm AuthorFormOf() const { return e_.rules.authors_as_ids ? AuthorForm::Id : e_.audit.authors; }

  // The declared audit attributes of r, its authors shown as by holds them.
  void WriteAudit(const R& r, const parts::Authors& by, AttributeWriter& w) const {
    const bool omit = e_.audit.omit_empty;
    const bool omit_authors = omit || e_.rules.omit_empty_authors;
    const AuthorForm form = AuthorFormOf();
    auto time = [&](std::string_view key, const std::optional<TimePoint>& t, bool only_set) {
      std::string text = kernel::handlers::TimeStringOrEmpty(t);
      if (text.empty() && (omit || only_set)) return;
      w.Text(key, text);
    };
    auto author = [&](std::string_view key, const Id& id, const std::string& shown) {
      if (id.Empty() && omit_authors) return;
      if (form != AuthorForm::IdAndName) return w.Text(key, shown);
      w.Object(key, [&](AttributeWriter& o) {
        o.Text("id", id.Empty() ? std::string() : id.ToString());
        o.Text("name", id.Empty() ? std::string() : shown);
      });
    };
    for (const Audit a : e_.audit.shown) {
      switch (a) {
        case Audit::CreatedAt:
          time("created_at", r.created_at, false);
          break;
        case Audit::CreatedBy:
          author("created_by", r.created_by, by.created_by);
          break;
        case Audit::UpdatedAt:
          time("updated_at", r.updated_at, false);
          break;
        case Audit::UpdatedBy:
          author("updated_by", r.updated_by, by.updated_by);
          break;
        case Audit::DeletedAt:
          time("deleted_at", r.deleted_at, true);
          break;
        case Audit::DeletedBy:
          if (!r.deleted_by.Empty()) w.Text("deleted_by", r.deleted_by.ToString());
          break;
      }
    }
  }

  kernel::Result<void> InvalidPathId(kernel::http::Exchange& ex) const {
    const std::string& p = e_.routes.param;
    const std::string& text = e_.routes.param_refusal;
    return Errors(ex, 422, {parts::Invalid(text.empty() ? p + " is invalid UUID" : text, "/path/" + p)});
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

  // ---- field kinds and options ----

  static parts::AttributeSpec SpecOf(const Field<R>& f) {
    return {.json = f.json,
            .kind = f.kind,
            .bits = f.column.bits,
            .is_unsigned = f.column.kind == core::db::ColumnKind::Uint,
            // Hidden, database-assigned and shown-only (computed, joined)
            // fields are never read from bodies.
            .skip = f.hidden || f.assigned || !(f.writable || f.Stored()),
            .trim = f.trim,
            .required = f.required,
            .blank_refused = f.blank_refused,
            .clears_on_null = f.null_clears || f.kind == Kind::Number || !f.column_backed,
            .scale = f.scale,
            .message = f.message,
            .normalize = f.normalize ? &f.normalize : nullptr};
  }

  // The validator's part of a write: Required (on an update only with
  // RequiredAlways), then the field's rules for the write, in field order.
  void CheckRules(const parts::Body& body, Write write, std::vector<parts::ErrorObject>& errors) const {
    for (std::size_t i = 0; i < e_.fields.size(); ++i) {
      const auto& f = e_.fields[i];
      const auto& in = body.inputs[i];
      const bool required = write == Write::Create ? f.required : f.required_always;
      if (required && (!in.Given() || (f.kind == Kind::Text && in.text.empty()))) {
        errors.push_back(parts::RuleFailure(f.json, "required"));
        continue;
      }
      const auto& plan = write == Write::Create ? f.create_rules : f.update_rules;
      if (plan) parts::CheckRules(specs_[i], *plan, in, write, errors);
    }
  }

  // Whether field i's null member counts for the update's at-least-one check.
  bool NullCounts(std::size_t i) const {
    switch (e_.rules.update_nulls) {
      case Rules::Nulls::Count:
        return true;
      case Rules::Nulls::Ignore:
        return false;
      case Rules::Nulls::Clearing:
        break;
    }
    return specs_[i].clears_on_null;
  }

  // The field indexes of a write's checks: those named, in order, then the others.
  std::vector<std::size_t> CheckOrderOf(const std::vector<std::string>& named) const {
    std::vector<std::size_t> order;
    for (const auto& json : named) {
      for (std::size_t i = 0; i < e_.fields.size(); ++i) {
        if (e_.fields[i].json == json) order.push_back(i);
      }
    }
    for (std::size_t i = 0; i < e_.fields.size(); ++i) {
      if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    }
    return order;
  }

  std::vector<parts::ErrorObject> FirstOnly(std::vector<parts::ErrorObject> refused) const {
    if (e_.rules.first_refusal_only && refused.size() > 1) refused.resize(1);
    return refused;
  }

  // The insert's columns and values: every column but those the database assigns.
  std::pair<std::vector<std::string>, core::db::Params> InsertColumns(const R& r) const {
    std::vector<std::string> names;
    core::db::Params values;
    for (const auto& c : columns_.Fields()) {
      if (c.column.auto_increment) continue;
      names.push_back(c.Name());
      values.push_back(c.get(r));
    }
    return {std::move(names), std::move(values)};
  }

  const Entity<R>& e_;
  std::shared_ptr<core::db::Pool> pool_;
  core::db::ColumnTable<R> columns_;
  std::vector<parts::AttributeSpec> specs_;
  std::vector<std::size_t> create_order_, update_order_;  // the fields, in the order of each write's checks
  parts::FamilyFields family_fields_;
  std::vector<std::string> search_;
  std::vector<kernel::sortkey::SortRule> sort_;
  std::string default_order_;
  std::string not_found_;
  std::string select_;               // SELECT <columns>
  std::string authors_;              // the author name columns, or none when ids are shown
  std::string table_;                // <table>, quoted
  std::string from_;                 // FROM <table> WHERE
  std::string count_;                // SELECT COUNT(*) FROM <table> WHERE
  std::string live_;                 // the condition of a live row
  std::shared_ptr<Store<R>> store_;  // a supplied store, or none for the SQL one
  // The write's steps, in order: the declared ones (Hooks::steps).
  std::vector<Step<R>> steps_;
  detail::CatalogFields<R> catalog_;

  // ---- attributes beyond the columns ----
  std::vector<std::shared_ptr<const BoundRelation<R>>> relations_;  // of the relation fields, in field order
  std::vector<std::size_t> relation_of_;  // per field: its index in relations_ (and Page::loaded)
  std::vector<std::size_t> joined_;       // the joined fields, in select order
  std::string joined_select_;             // their select-list expressions
  std::string joins_;                     // their LEFT JOINs
  std::string joined_from_;               // FROM <table> <joins> WHERE
};

namespace detail {

// The query keys the API document lists for the list and the datatable.
std::vector<std::string> ListKeys(const ListRules& rules);
std::vector<std::string> DatatableKeys(const ListRules& rules);

}  // namespace detail

// Mounts the entity's routes on the /api/v1 router (core/entity/routes.hpp):
// the public group when there are open routes, the guarded group with the
// `before` routes, the standard ones, the `after` routes and the routes hook,
// then the alias group; e must outlive the router.
template <class R>
std::shared_ptr<const Frame<R>> MountFrame(kernel::http::Router& v1, std::shared_ptr<const Frame<R>> frame,
                                           const Guards& guards);

template <class R>
std::shared_ptr<const Frame<R>> Mount(kernel::http::Router& v1, const Entity<R>& e,
                                      std::shared_ptr<core::db::Pool> pool, const Guards& guards) {
  return MountFrame(v1, std::make_shared<const Frame<R>>(e, std::move(pool)), guards);
}

// The same for a declaration built when mounting (its hooks holding
// collaborators made at start-up): the frame keeps it alive.
template <class R>
std::shared_ptr<const Frame<R>> Mount(kernel::http::Router& v1, std::shared_ptr<const Entity<R>> e,
                                      std::shared_ptr<core::db::Pool> pool, const Guards& guards) {
  struct Owned {
    Owned(std::shared_ptr<const Entity<R>> e, std::shared_ptr<core::db::Pool> pool)
        : entity(std::move(e)), frame(*entity, std::move(pool)) {}
    std::shared_ptr<const Entity<R>> entity;  // before the frame that refers to it
    Frame<R> frame;
  };
  auto owned = std::make_shared<const Owned>(std::move(e), std::move(pool));
  return MountFrame(v1, std::shared_ptr<const Frame<R>>(owned, &owned->frame), guards);
}

// Mounts the routes of a frame (as Mount does).
template <class R>
std::shared_ptr<const Frame<R>> MountFrame(kernel::http::Router& v1, std::shared_ptr<const Frame<R>> frame,
                                           const Guards& guards) {
  using kernel::http::Handler;
  using kernel::http::Router;
  using F = Frame<R>;
  const Entity<R>& e = frame->entity();
  const Routes<R>& rs = e.routes;
  auto steps = [&](const std::string& key, FrameHandler<R> handler) {
    std::vector<Handler> out;
    if (!key.empty() && guards.permission) out.push_back(guards.permission(key));
    out.push_back([frame, handler = std::move(handler)](kernel::http::Exchange& ex) { return handler(*frame, ex); });
    return out;
  };
  auto standard = [&](Standard which, FrameHandler<R> handler) {
    for (const auto& own : rs.own) {
      if (own.route == which && own.handler) return own.handler;
    }
    return handler;
  };
  auto extras = [&](Router& group, const std::vector<ExtraRoute<R>>& routes) {
    for (const auto& x : routes) {
      if (!x.follows) group.Add(x.method, x.path, steps(x.permission, x.handler), x.doc);
    }
  };
  // The `after` routes that follow the standard route which.
  auto following = [&](Router& group, Standard which) {
    for (const auto& x : rs.after) {
      if (x.follows == which) group.Add(x.method, x.path, steps(x.permission, x.handler), x.doc);
    }
  };
  const std::string& t = e.type;
  const std::string read = e.permission + ".read";
  auto lists = [&](Router& group, bool guarded) {
    if (rs.list) {
      group.Get("/get-all", steps(read, standard(Standard::List, &F::HandleList)),
                detail::RouteDocFor(t, "List", "", 200, "ListDocument", "", detail::ListKeys(e.list)));
    }
    if (guarded) following(group, Standard::List);
    if (rs.datatable) {
      group.Get("/get-all/dt", steps(read, standard(Standard::Datatable, &F::HandleDatatable)),
                detail::RouteDocFor(t, "Datatable", "", 200, "DatatableDocument", "", detail::DatatableKeys(e.list)));
    }
    if (guarded) following(group, Standard::Datatable);
  };
  std::vector<Handler> group_steps;
  if (guards.auth) group_steps.push_back(guards.auth);

  if (!rs.open.empty()) {
    Router open = v1.Group(e.route);
    extras(open, rs.open);
  }
  Router group = v1.Group(e.route, group_steps);
  extras(group, rs.before);
  const std::string& p = rs.param;
  const std::string one = "/:" + p;
  if (rs.create) {
    group.Post("/create", steps(e.permission + ".create", standard(Standard::Create, &F::HandleCreate)),
               detail::RouteDocFor(t, "Create", "CreateRequest", 201, "Resource", ""));
  }
  following(group, Standard::Create);
  auto get = [&] {
    if (rs.get) {
      group.Get(rs.bare ? one : "/get" + one, steps(read, standard(Standard::Get, &F::HandleGet)),
                detail::RouteDocFor(t, "Get", "", 200, "Resource", p));
    }
    following(group, Standard::Get);
  };
  if (rs.get_first) get();
  lists(group, true);
  if (!rs.get_first) get();
  if (rs.update) {
    group.Patch(rs.bare ? one : "/update" + one,
                steps(e.permission + ".update", standard(Standard::Update, &F::HandleUpdate)),
                detail::RouteDocFor(t, "Update", "UpdateRequest", 200, "Resource", p));
  }
  following(group, Standard::Update);
  if (rs.remove) {
    group.Delete(rs.bare ? one : "/delete" + one,
                 steps(e.permission + ".delete", standard(Standard::Delete, &F::HandleDelete)),
                 detail::RouteDocFor(t, "Delete", "", 200, "DeleteResource", p));
  }
  following(group, Standard::Delete);
  extras(group, rs.after);
  if (e.hooks.routes) e.hooks.routes(group, guards);
  if (!rs.alias.empty()) {
    Router second = v1.Group(rs.alias, group_steps);
    lists(second, false);
  }
  return frame;
}

}  // namespace core::entity
