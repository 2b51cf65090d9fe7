#pragma once
// The entity frame's class, Frame<R>: one per entity, made when it is mounted
// (core/entity/frame.hpp has its contract and Mount). Each member says here
// what it promises; the bodies are in the headers of the paths they serve,
// which core/entity/frame.hpp brings together:
//   core/entity/frame_store.hpp      the statements, the reads and the writes of rows
//   core/entity/frame_resources.hpp  the JSON:API resource of a row
//   core/entity/frame_items.hpp      create, get, update and delete
//   core/entity/frame_lists.hpp      the list and the datatable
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
#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/store.hpp"
#include "core/entity/table.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/id.hpp"
#include "kernel/sortkey.hpp"

namespace core::entity {

template <class R>
class BoundRelation;  // core/entity/relations.hpp

template <class R>
class Frame {
 public:
  // The frame of e, which must outlive it, on pool: its statements and
  // rules, derived once.
  Frame(const Entity<R>& e, std::shared_ptr<core::db::Pool> pool);

  const Entity<R>& entity() const { return e_; }
  const core::db::ColumnTable<R>& columns() const { return columns_; }
  const std::vector<kernel::sortkey::SortRule>& sort_rules() const { return sort_; }
  const std::string& default_order() const { return default_order_; }
  // The supplied store (Entity::store), or none: the entity's own routes
  // reach its further operations through it.
  const std::shared_ptr<Store<R>>& store() const { return store_; }

  // ---- store (core/entity/frame_store.hpp) ----
  //
  // Every write runs in one transaction (joining one the context carries):
  // the row's own statement, then the steps (the link sets of the relation
  // fields, then Hooks::steps); an error of any of them rolls all of it back.
  // With a supplied store (Entity::store) the rows are read and written by
  // it, inside the same transaction.

  // Inserts r (a new id when it has none; created_at and updated_at now),
  // then writes is_active a second time, so that a false survives a column
  // default; then the steps.
  kernel::Result<void> Create(const kernel::Context& ctx, R& r) const;

  // Writes every column of the live row r.id under scope back (updated_at
  // now), never deleted_at and deleted_by, then the steps; ErrNotFound()
  // when there is no such live row any more (a delete came first), and then
  // nothing is written. There is no upsert.
  kernel::Result<void> Update(const kernel::Context& ctx, R& r, const Condition& scope = {}) const;

  // In one transaction: the entity's own refusal, the reference guard when
  // the entity keeps it (soft-deleted referrers count), the check after it,
  // then the soft delete (or the removal) of the live row under scope and
  // the steps; an id without such a row is no error.
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor,
                              const Condition& scope = {}) const;

  // The live row of id under scope, or none.
  kernel::Result<std::optional<R>> Get(const kernel::Context& ctx, const Id& id, const Condition& scope = {}) const;

  // The live rows matching where, in order (the default order when empty;
  // none at all when empty and not ordered), with the limit when above
  // zero, and their total: one statement, and a second (the count alone)
  // only for a page past the end.
  kernel::Result<Page<R>> List(const kernel::Context& ctx, const Condition& where, std::string_view order,
                               std::int64_t limit, std::int64_t offset, bool ordered = true) const;

  // The request's scope (Hooks::scope), or none.
  kernel::Result<Condition> ScopeOf(const kernel::http::Exchange& ex) const;

  // The rows of ids, live ones or deleted ones too, in no particular order,
  // with their authors and relations: one statement, and one per relation.
  // With only (json names of fields), only the relations among them are
  // loaded, and the page lookup only when one of them is shown by it.
  kernel::Result<Page<R>> ReadByIds(const kernel::Context& ctx, const std::vector<Id>& ids, bool deleted_too,
                                    std::span<const std::string> only = {}) const;

  // ---- resources (core/entity/frame_resources.hpp) ----

  // Whether showing the fields named (all of them when none is named) needs
  // the page's lookup.
  bool NeedsLookup(std::span<const std::string> only = {}) const;

  // The object of the named members of row i's resource, in that order ("id"
  // the row's id; relations from what the page loaded), appended to out.
  void RenderMembers(std::string& out, const Page<R>& page, std::size_t i, const std::any& hooked,
                     std::span<const std::string> members) const;

  // The page's lookup: the page_lookup hook's value read with the page, else
  // the lookup hook's, run once for the page.
  std::any LookupFor(const kernel::Context& ctx, const Page<R>& page) const;

  // The resources of the page's rows, comma-separated, appended to out: the
  // leading hook, the declared fields, the audit attributes, the trailing
  // hook. The lookup hook runs once for the page.
  void Render(std::string& out, const Page<R>& page) const;

  // Render with the lookup hook's result already at hand.
  void RenderWith(std::string& out, const Page<R>& page, const std::any& hooked) const;

  // The resource of row i of the page: its type (per row when declared), the
  // leading hook, the declared fields (relations and computed attributes from
  // what the page loaded) with the audit attributes where declared, the
  // trailing hook.
  void RenderRow(std::string& out, const Page<R>& page, std::size_t i, const std::any& hooked) const;

  // ---- request bodies (core/entity/frame_items.hpp) ----

  // A create or update body decoded by the fields' specs (parts::DecodeBody).
  kernel::Result<parts::Body> DecodeBody(std::string_view text) const { return parts::DecodeBody(text, specs_); }

  // Sets the given attributes of body on r after each field's own checks
  // (parts::PrepareInput); an update's null clears the fields it clears.
  // Nothing is set when anything is refused; with first_refusal_only the
  // first refusal ends the checks.
  std::vector<parts::ErrorObject> Apply(const parts::Body& body, R& r, Write write) const;

  // The validator's part of a write, which runs before Apply: Required (on
  // an update only with RequiredAlways), then the field's rules for the
  // write, in field order; each refusal is added to errors.
  void CheckRules(const parts::Body& body, Write write, std::vector<parts::ErrorObject>& errors) const;

  // ---- handlers (core/entity/frame_items.hpp, core/entity/frame_lists.hpp) ----

  kernel::Result<void> HandleCreate(kernel::http::Exchange& ex) const;

  kernel::Result<void> HandleUpdate(kernel::http::Exchange& ex) const;

  kernel::Result<void> HandleDelete(kernel::http::Exchange& ex) const;

  // GET /get/:<param>: the live row, 404 without one.
  kernel::Result<void> HandleGet(kernel::http::Exchange& ex) const;

  // GET /get-all: the query by the list rules, the sort through the
  // allow-list, else the declared order.
  kernel::Result<void> HandleList(kernel::http::Exchange& ex) const;

  // GET /get-all/dt: the same by the datatable rules.
  kernel::Result<void> HandleDatatable(kernel::http::Exchange& ex) const;

  // The entity's error writer (the general codes on the family's general routes).
  kernel::Result<void> Errors(kernel::http::Exchange& ex, int status, std::vector<parts::ErrorObject> objects) const;

  // The error writer of the request validator's objects: with the family's
  // validator_codes.
  kernel::Result<void> ValidatorErrors(kernel::http::Exchange& ex, int status,
                                       std::vector<parts::ErrorObject> objects) const;

 private:
  // ---- store ----

  // `table`.`column`.
  std::string Qualified(std::string_view column) const { return table_ + "." + core::db::QuoteIdent(column); }

  core::db::Executor& DB(const kernel::Context& ctx) const { return core::db::DB(ctx, *pool_); }

  // base, and the condition's SQL when there is one.
  static std::string Where(const std::string& base, const Condition& c) {
    return c.sql.empty() ? base : base + " AND " + c.sql;
  }

  // One statement: the live rows matching condition in order (none when
  // empty), at most limit of them from offset when limit is above zero, with
  // their authors' names and, when counted, the total of the matching rows.
  // Condition and order name the table's columns unqualified.
  kernel::Result<Page<R>> ReadPage(const kernel::Context& ctx, const std::string& condition,
                                   const core::db::Params& condition_params, std::string_view order, std::int64_t limit,
                                   std::int64_t offset, bool counted, std::span<const std::string> only = {}) const;

  // The page of the one live row of id under scope (none when there is none).
  kernel::Result<Page<R>> GetPage(const kernel::Context& ctx, const Id& id, const Condition& scope = {}) const;

  // The insert (without the database-assigned columns, which are read back
  // into r), then is_active a second time, so that a false survives a
  // column default.
  kernel::Result<void> InsertRow(const kernel::Context& tx, R& r) const;

  kernel::Result<void> UpdateRow(const kernel::Context& tx, const R& r, const Condition& scope) const;

  // Locks the live row id under scope until the transaction tx carries ends
  // (its first read, so that the reads after it see the row as the last
  // writer committed it); whether there is one.
  kernel::Result<bool> LockRow(const kernel::Context& tx, const Id& id, const Condition& scope) const;

  // Delete's work; whether a row was deleted.
  kernel::Result<bool> DeleteRow(const kernel::Context& ctx, const Id& id, const Id& actor,
                                 const Condition& scope) const;

  kernel::Result<bool> RemoveRow(const kernel::Context& tx, const Id& id, const Id& actor,
                                 const Condition& scope) const;

  // The insert's columns and values: every column but those the database assigns.
  std::pair<std::vector<std::string>, core::db::Params> InsertColumns(const R& r) const;

  // ---- resources ----

  static bool Named(std::span<const std::string> names, const Field<R>& f) {
    return std::find(names.begin(), names.end(), f.json) != names.end();
  }

  AuthorForm AuthorFormOf() const { return e_.rules.authors_as_ids ? AuthorForm::Id : e_.audit.authors; }

  // Field k of row i: a relation from what the page loaded, a computed
  // attribute from the lookup, else the member.
  void ShowField(AttributeWriter& w, const Page<R>& page, std::size_t i, std::size_t k, const std::any& hooked) const;
  // The names the page's UserName fields show: those LookUpUserNames read
  // with the page, else looked up at the first call.
  const kernel::handlers::UUIDStringsOrEmpty& UserNamesOf(const Page<R>& page) const;
  // Reads the names of the page's UserName fields with ctx, once for the
  // page, as it is read: a failed read fails the page.
  kernel::Result<void> LookUpUserNames(const kernel::Context& ctx, Page<R>& page) const;

  // The declared audit attributes of r, its authors shown as by holds them.
  void WriteAudit(const R& r, const parts::Authors& by, AttributeWriter& w) const;

  // ---- create, get, update, delete ----

  static parts::AttributeSpec SpecOf(const Field<R>& f);

  // Whether field i's null member counts for the update's at-least-one check.
  bool NullCounts(std::size_t i) const;

  // The field indexes of a write's checks: those named, in order, then the others.
  std::vector<std::size_t> CheckOrderOf(const std::vector<std::string>& named) const;

  std::vector<parts::ErrorObject> FirstOnly(std::vector<parts::ErrorObject> refused) const;


  // The write check's answer when it refuses, else none.
  std::optional<kernel::Result<void>> Check(kernel::http::Exchange& ex, Write write, R& r) const;

  void WriteFailed(const kernel::Context& ctx, Write write, const R& row) const;

  kernel::Result<void> BeforeCommit(const kernel::Context& tx, Change change, const R* before, const R& row) const;
  // The after-commit hooks, as a best-effort step: the write stands and is
  // answered whatever they do; a failure of theirs is logged.
  void AfterCommit(const kernel::Context& ctx, Change change, const R* before, const R& row) const;

  // The row read back inside the write's transaction into shown, else the
  // record as written when the read finds none; a failed read fails the
  // write, so that no answer is built on it and nothing of it stays.
  kernel::Result<void> ReadBack(const kernel::Context& tx, const R& written, Page<R>& shown) const;

  // The one resource of page, nested under a second "data" when declared.
  kernel::Result<void> SendResource(kernel::http::Exchange& ex, int status, const Page<R>& page) const;

  kernel::Result<void> InvalidPathId(kernel::http::Exchange& ex) const;

  kernel::Result<void> InvalidJSON(kernel::http::Exchange& ex, const kernel::Error& err) const;

  kernel::Result<void> NotFound(kernel::http::Exchange& ex) const;

  // ---- lists ----

  std::string CatalogOrder(bool descending) const;

  std::vector<kernel::sortkey::SortRule> DerivedSort() const;

  // The page of q under the request's scope: the search, the filter hook
  // and the query filter (its refusals 422, its failure 400 "List failed"),
  // then the rows in order (the fallback when empty), answered with the meta
  // of this shape.
  kernel::Result<void> ListPage(kernel::http::Exchange& ex, const parts::ListQuery& q, std::string order,
                                Order fallback, Meta meta, bool datatable) const;

  // The list answer: the resources and the meta, or the list answer hook's.
  kernel::Result<void> SendPage(kernel::http::Exchange& ex, const Page<R>& page, const parts::ListQuery& q,
                                bool datatable, std::string meta) const;

  kernel::Result<void> ListFailed(kernel::http::Exchange& ex, const kernel::Error& err) const;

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

}  // namespace core::entity
