/*
 * Reads and writes an entity's rows with SQL whose fixed parts the constructor builds once. The
 * frame's own reads meet in ReadPage, which composes the statement, decodes the rows by column
 * position and then loads relations, lookup and user names for the whole page. Create, Update and
 * DeleteRow each open a transaction, write through the supplied store or the frame's row method,
 * and then run the steps on the same transaction. Placeholders are positional, so parameters must
 * be added in the order their conditions appear in the text.
 */
#pragma once
// The entity frame's rows: the statements its constructor derives from the
// declaration, the reads (a list's page, a get's row, rows by id) and the
// writes, each one transaction with its steps, through the entity's
// supplied store or the frame's own SQL.
// What each member promises is said where core/entity/frame_class.hpp
// declares it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/save.hpp"
#include "core/entity/frame_class.hpp"
#include "core/entity/relations.hpp"
#include "core/schema/record.hpp"
#include "core/schema/reference_guard.hpp"

namespace core::entity {

// The order of the assignments matters: table_ comes first because the column and order texts use
// it, and the derived sort needs the catalog and table already in place. The frame keeps these
// texts for its lifetime, and the methods only combine them.
template <class R>
Frame<R>::Frame(const Entity<R>& e, std::shared_ptr<core::db::Pool> pool)
    : e_(e), pool_(std::move(pool)), columns_(ColumnsOf(e)), catalog_(detail::CatalogOf(e)) {
  // Every column the frame names is qualified with the table, so that
  // joined tables may have columns of the same names.
  table_ = core::db::QuoteIdent(e.table);
  select_ = "SELECT " + columns_.SelectList(e.table);
  // An empty authors_ also tells ReadPage that the row has no author columns to step over.
  if (AuthorFormOf() != AuthorForm::Id) authors_ = parts::AuthorColumns(e.table);
  from_ = " FROM " + table_ + " WHERE ";
  count_ = "SELECT COUNT(*)" + from_;
  // TRUE keeps conditions such as "... AND " + live_ valid for a table whose rows are deleted for
  // good.
  live_ = e.rules.hard_delete ? "TRUE" : Qualified("deleted_at") + " IS NULL";
  if (e.store) store_ = e.store(pool_);
  family_fields_.param = e.routes.param;
  for (std::size_t i = 0; i < e.fields.size(); ++i) {
    const auto& f = e.fields[i];
    specs_.push_back(SpecOf(f));
    if (f.required) family_fields_.required.push_back(f.json);
    if (f.kind == Kind::Reference) family_fields_.references.push_back(f.json);
    if (f.searchable && e.search.empty()) search_.push_back(Qualified(f.column.name));
    // Noted for every field, and before the relation is added, so that a relation field gets the
    // index its relation is about to take. For other fields the number is not used.
    relation_of_.push_back(relations_.size());
    if (f.relation) {
      relations_.push_back(f.relation->Bind(pool_));
    }
    if (!f.select_sql.empty()) {
      // joined_ and joined_select_ grow together: ReadPage decodes the j-th joined column with the
      // field at joined_[j].
      joined_.push_back(i);
      joined_select_ += ", " + f.select_sql;
      // Fields that declare the same join share it; repeating the text would name the same table
      // twice in one statement.
      if (!f.join_sql.empty() && joins_.find(f.join_sql) == std::string::npos) joins_ += " " + f.join_sql;
    }
  }
  // Built only after the loop, when every join has been collected.
  joined_from_ = " FROM " + table_ + joins_ + " WHERE ";
  create_order_ = CheckOrderOf(e.rules.check_order.create);
  update_order_ = CheckOrderOf(e.rules.check_order.update);
  // The link sets are steps of the write, ahead of the declared ones.
  for (const auto& relation : relations_) {
    if (!relation->Writes()) continue;
    steps_.push_back(
        [relation](const kernel::Context& tx, core::db::Executor&, Change change, const R& r) -> kernel::Result<void> {
          // A delete hands the steps a row with little more than its id, so there are no links to
          // store from it.
          if (change == Change::Delete) return {};
          return relation->Store(tx, r, change == Change::Create ? Write::Create : Write::Update);
        });
  }
  steps_.insert(steps_.end(), e.hooks.steps.begin(), e.hooks.steps.end());
  // A declared search list replaces the one gathered from the fields.
  if (!e.search.empty()) search_ = e.search;
  default_order_ = e.default_order;
  // Without a declared default, a complete catalog supplies the ascending catalog order; otherwise
  // the default stays empty and no ORDER BY is added.
  if (default_order_.empty() && catalog_.Complete()) default_order_ = CatalogOrder(false);
  sort_ = e.sort.empty() ? DerivedSort() : e.sort;
  not_found_ = e.not_found;
  if (not_found_.empty()) {
    // Derives the message from the type: "price_list" gives "price list not found".
    for (char c : e.type) not_found_ += c == '_' ? ' ' : c;
    not_found_ += " not found";
  }
}

template <class R>
kernel::Result<void> Frame<R>::Create(const kernel::Context& ctx, R& r) const {
  // An id the caller has set is kept. Both timestamps take the same instant, and the deletion
  // marks are cleared so that a new row starts out live whatever the caller passed.
  core::schema::AssignIdIfEmpty(r.id);
  r.created_at = r.updated_at = core::db::NowUTC();
  r.deleted_at.reset();
  r.deleted_by = Id();
  return core::db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto done = store_ ? store_->Insert(tx, r) : InsertRow(tx, r);
    if (!done) return done;
    // The steps run after the insert, so they can refer to the row and to the values the database
    // assigned to it.
    return RunSteps<R>(tx, DB(tx), steps_, Change::Create, r);
  });
}

// The row must be complete: UpdateRow writes its columns as they stand, so a member left at its
// default overwrites the stored value.
template <class R>
kernel::Result<void> Frame<R>::Update(const kernel::Context& ctx, R& r, const Condition& scope) const {
  r.updated_at = core::db::NowUTC();
  return core::db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto done = store_ ? store_->Update(tx, r, scope) : UpdateRow(tx, r, scope);
    if (!done) return done;
    return RunSteps<R>(tx, DB(tx), steps_, Change::Update, r);
  });
}

template <class R>
kernel::Result<void> Frame<R>::Delete(const kernel::Context& ctx, const Id& id, const Id& actor,
                                      const Condition& scope) const {
  auto removed = DeleteRow(ctx, id, actor, scope);
  // Only a failure is passed on. That no row was removed, DeleteRow's false, counts as success
  // here; a caller that must tell the two apart needs DeleteRow.
  if (!removed) return std::unexpected(removed.error());
  return {};
}

template <class R>
kernel::Result<std::optional<R>> Frame<R>::Get(const kernel::Context& ctx, const Id& id, const Condition& scope) const {
  auto page = GetPage(ctx, id, scope);
  if (!page) return std::unexpected(page.error());
  // A row that is absent, deleted or outside the scope is an empty optional, not an error.
  if (page->rows.empty()) return std::optional<R>();
  return std::optional<R>(std::move(page->rows.front()));
}

template <class R>
kernel::Result<Page<R>> Frame<R>::List(const kernel::Context& ctx, const Condition& where, std::string_view order,
                                       std::int64_t limit, std::int64_t offset, bool ordered) const {
  // The default order is used only when the caller wants one; with ordered false an empty order
  // stays empty.
  if (order.empty() && ordered) order = default_order_;
  if (store_) {
    auto page = store_->List(ctx, where, order, limit, offset);
    if (!page) return page;
    // A store's page gets only the user names here; relations and the page lookup belong to
    // ReadPage.
    if (auto named = LookUpUserNames(ctx, *page); !named) return std::unexpected(named.error());
    return page;
  }
  const std::string condition = Where(live_, where);
  // A limit of zero reads everything, and the number of rows is then the total.
  const bool counted = limit > 0;
  auto page = ReadPage(ctx, condition, where.params, order, limit, offset, counted);
  // The total travels as a column of the rows, so a page past the end has none to carry it. With
  // 45 matches, limit 20 and offset 60 no row comes back, and the count below supplies 45. At
  // offset 0 an empty page does mean a total of zero.
  if (!page || !counted || !page->rows.empty() || offset <= 0) return page;
  auto total = DB(ctx).QueryOne(ctx, count_ + condition, where.params);
  if (!total) return std::unexpected(total.error());
  page->total = total->template Get<std::int64_t>(0);
  return page;
}

template <class R>
kernel::Result<Condition> Frame<R>::ScopeOf(const kernel::http::Exchange& ex) const {
  Condition scope;
  // Without a scope hook the condition stays empty and restricts nothing.
  if (e_.hooks.scope) {
    if (auto ok = e_.hooks.scope(ex, scope); !ok) return std::unexpected(ok.error());
  }
  return scope;
}

// The rows come in no set order, and ids without a matching row are simply absent, so a caller
// must match them by id rather than by position.
template <class R>
kernel::Result<Page<R>> Frame<R>::ReadByIds(const kernel::Context& ctx, const std::vector<Id>& ids, bool deleted_too,
                                            std::span<const std::string> only) const {
  std::string condition = Qualified("id") + " IN (?)";
  if (!deleted_too) condition += " AND " + live_;
  return ReadPage(ctx, condition, {core::db::In(ids)}, {}, 0, 0, false, only);
}

template <class R>
kernel::Result<Page<R>> Frame<R>::ReadPage(const kernel::Context& ctx, const std::string& condition,
                                           const core::db::Params& condition_params, std::string_view order,
                                           std::int64_t limit, std::int64_t offset, bool counted,
                                           std::span<const std::string> only) const {
  std::string sql = select_;
  core::db::Params params;
  if (counted) {
    sql += ", (" + count_ + condition + ")";
    // The condition stands twice in a counted statement, first inside the count and then in the
    // main part, so its parameters are given twice as well.
    params = condition_params;
  }
  sql += authors_;
  sql += joined_select_;
  params.insert(params.end(), condition_params.begin(), condition_params.end());
  const std::string by = order.empty() ? std::string() : " ORDER BY " + std::string(order);
  // The order is needed twice: inside to choose the page, outside because a join does not promise
  // to keep the inner order. The inner select and the count have no joins, so the condition and
  // the order cannot name a joined table's column directly.
  if (limit > 0) {
    // The ids of the page first, off the order's index alone: the rows
    // skipped by the offset are never read, nor their authors looked up.
    sql += " FROM (SELECT " + Qualified("id") + " AS `page_id`" + from_ + condition + by +
           " LIMIT ? OFFSET ?) AS `page` JOIN " + table_ + " ON " + Qualified("id") + " = `page`.`page_id`" + joins_ +
           by;
    // Last, since LIMIT and OFFSET follow the condition's placeholders.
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
  // The columns stand as they were appended: the record's own, the total if counted, four for the
  // authors if selected, then the joined ones. With 10 own columns and both extras the total is at
  // 10, the authors at 11 to 14 and the joined columns from 15.
  std::size_t at = columns_.Fields().size();
  if (counted && !rows->empty()) page.total = rows->front().template Get<std::int64_t>(at);
  if (counted) ++at;
  const std::size_t joined_at = at + (authors_.empty() ? 0 : 4);
  for (const auto& row : *rows) {
    page.rows.push_back(columns_.Decode(row));
    // The joined values are written into the row just decoded, so the row must be in the page
    // first.
    for (std::size_t j = 0; j < joined_.size(); ++j) e_.fields[joined_[j]].decode(page.rows.back(), row, joined_at + j);
    page.authors.push_back(authors_.empty() ? parts::AuthorIds(page.rows.back())
                                            : parts::ReadAuthors(row, at, page.rows.back()));
  }
  if (!counted) page.total = static_cast<std::int64_t>(page.rows.size());
  // What the page's relations and page lookup need: once for the page.
  if (!page.rows.empty()) {
    for (std::size_t k = 0; k < e_.fields.size(); ++k) {
      if (!e_.fields[k].relation) continue;
      if (!only.empty() && !Named(only, e_.fields[k])) {
        // An unwanted relation still takes its place with an empty value; otherwise later
        // relations would be shown with their neighbour's data.
        page.loaded.emplace_back();
        continue;
      }
      // One call for all rows instead of one for each. The span is not const, so a relation can
      // also fill members of the rows.
      auto loaded = relations_[relation_of_[k]]->Load(ctx, std::span<R>(page.rows));
      if (!loaded) return std::unexpected(loaded.error());
      page.loaded.push_back(std::move(loaded->value));
    }
    // Runs after the relations, so the hook sees the rows as those left them.
    if (e_.hooks.page_lookup && NeedsLookup(only)) {
      auto found = e_.hooks.page_lookup(ctx, DB(ctx), std::span<const R>(page.rows));
      if (!found) return std::unexpected(found.error());
      page.found = std::move(found->value);
    }
  }
  if (auto named = LookUpUserNames(ctx, page); !named) return std::unexpected(named.error());
  return page;
}

template <class R>
kernel::Result<void> Frame<R>::LookUpUserNames(const kernel::Context& ctx, Page<R>& page) const {
  std::vector<Id> ids;
  bool any = false;
  for (const auto& f : e_.fields) {
    if (!f.user) continue;
    any = true;
    // Ids from every user field and row go into a single lookup, repeats and empty ones included.
    for (const R& r : page.rows) ids.push_back(r.*f.user);
  }
  // Without a user field nothing asks for names, so the lookup is spared.
  if (!any) return {};
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ctx, ids);
  if (!names) return std::unexpected(names.error());
  page.user_names = std::make_shared<const kernel::handlers::UUIDStringsOrEmpty>(std::move(*names));
  return {};
}

template <class R>
kernel::Result<Page<R>> Frame<R>::GetPage(const kernel::Context& ctx, const Id& id, const Condition& scope) const {
  if (store_) {
    auto found = store_->Find(ctx, id, scope);
    if (!found) return std::unexpected(found.error());
    Page<R> page;
    // A row from the store comes without authors or loaded relations, and rendering falls back for
    // both.
    if (*found) page.rows.push_back(std::move(**found));
    page.total = static_cast<std::int64_t>(page.rows.size());
    if (auto named = LookUpUserNames(ctx, page); !named) return std::unexpected(named.error());
    return page;
  }
  core::db::Params params = {id};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  // The limit of 1 is not counted, so total is 1 for a row found and 0 otherwise. The id's
  // placeholder comes before the scope's, as in params.
  return ReadPage(ctx, Where(Qualified("id") + " = ? AND " + live_, scope), params, {}, 1, 0, false);
}

template <class R>
kernel::Result<void> Frame<R>::InsertRow(const kernel::Context& tx, R& r) const {
  auto& db = DB(tx);
  auto [names, values] = InsertColumns(r);
  // Create has already stamped the row, so the insert must not set times of its own; the row in
  // memory and the stored one then agree.
  auto done = core::db::Insert(tx, db, e_.table, std::move(names), {std::move(values)}, {.timestamps = false});
  if (!done) return std::unexpected(done.error());
  // Brings the number generated by the database back into the row, for the later update, the steps
  // and the caller.
  for (const auto& f : e_.fields) {
    if (f.assigned && f.set_assigned) f.set_assigned(r, static_cast<std::int64_t>(done->last_insert_id));
  }
  // Written again only now because the value is computed from the row, which did not hold its
  // assigned number at the time of the insert.
  if (const Field<R>* active = catalog_.active) {
    auto again =
        db.Exec(tx, "UPDATE " + table_ + " SET " + core::db::QuoteIdent(active->column.name) + " = ? WHERE `id` = ?",
                {active->param(r), r.id});
    if (!again) return std::unexpected(again.error());
  }
  return {};
}

template <class R>
kernel::Result<void> Frame<R>::UpdateRow(const kernel::Context& tx, const R& r, const Condition& scope) const {
  std::vector<std::pair<std::string, core::db::Param>> values;
  for (const auto& f : columns_.Fields()) {
    // The id is the key, and the deletion marks belong to RemoveRow; an update can neither remove
    // a row nor bring one back.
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
  // Counted under the same condition, a row that is deleted or outside the scope is also reported
  // as not found, while an unchanged one that still matches is a success.
  if (live->template Get<std::int64_t>(0) == 0) return kernel::Fail(core::db::ErrNotFound());
  return {};
}

// Locks the row only if it is live and within the scope. The context must be that of an open
// transaction, since row locks last until the transaction ends.
template <class R>
kernel::Result<bool> Frame<R>::LockRow(const kernel::Context& tx, const Id& id, const Condition& scope) const {
  core::db::Params params = {id};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  return core::db::LockRows(tx, DB(tx), e_.table, Where(Qualified("id") + " = ? AND " + live_, scope),
                            std::move(params));
}

template <class R>
kernel::Result<bool> Frame<R>::DeleteRow(const kernel::Context& ctx, const Id& id, const Id& actor,
                                         const Condition& scope) const {
  return core::db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<bool> {
    auto& db = DB(tx);
    if (e_.rules.reference_guard || e_.hooks.after_guard) {
      // The row is locked before anything is read: a write that comes to
      // name it (a foreign key's check locks the row it names) either
      // committed before and the checks below see it, or waits for this
      // delete. Under REPEATABLE READ a read before the lock would fix an
      // older snapshot for the checks.
      auto locked = db.Query(tx, "SELECT `id` FROM " + table_ + " WHERE `id` = ? FOR UPDATE", {id});
      if (!locked) return std::unexpected(locked.error());
    }
    if (e_.hooks.before_delete) {
      // Comes before the reference guard, so the guard judges the references as this hook has left
      // them. An error here stops the delete.
      if (auto ok = e_.hooks.before_delete(tx, db, id); !ok) return std::unexpected(ok.error());
    }
    if (e_.rules.reference_guard) {
      if (auto ok = core::schema::EnsureNoReferenceBeforeDelete(tx, db, e_.table, id); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (e_.hooks.after_guard) {
      // Runs once the guard, if there is one, has found no reference, and can still refuse the
      // delete.
      if (auto ok = e_.hooks.after_guard(tx, db, id); !ok) return std::unexpected(ok.error());
    }
    auto removed = store_ ? store_->Remove(tx, id, actor, scope) : RemoveRow(tx, id, actor, scope);
    // When no row was removed the false goes back as it is, and the steps do not run.
    if (!removed || !*removed) return removed;
    // The steps get a row holding only the id and the deleting user; on a delete they must not
    // rely on its other members.
    R gone{};
    gone.id = id;
    gone.deleted_by = actor;
    if (auto done = RunSteps<R>(tx, DB(tx), steps_, Change::Delete, gone); !done) return std::unexpected(done.error());
    return true;
  });
}

template <class R>
kernel::Result<bool> Frame<R>::RemoveRow(const kernel::Context& tx, const Id& id, const Id& actor,
                                         const Condition& scope) const {
  core::db::Params params;
  std::string sql;
  if (e_.rules.hard_delete) {
    sql = "DELETE FROM " + table_ + " WHERE `id` = ?";
  } else {
    const auto now = core::db::NowUTC();
    // Requiring an unset deleted_at makes a second delete match no row, so the first time and
    // actor are kept and the answer is false.
    sql = "UPDATE " + table_ +
          " SET `deleted_at` = ?, `deleted_by` = ?, `updated_by` = ?, `updated_at` = ?"
          " WHERE `id` = ? AND `deleted_at` IS NULL";
    // Four values for the four SET placeholders; the id and then the scope's parameters follow for
    // the WHERE part. A hard delete starts with the id.
    params = {now, actor, actor, now};
  }
  params.emplace_back(id);
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  auto done = DB(tx).Exec(tx, Where(sql, scope), std::move(params));
  // A foreign key can still refuse the delete in the database, so the error goes through the
  // constraint mapping before it is returned.
  if (!done) return std::unexpected(core::schema::MapDeleteConstraintError(done.error()));
  return done->affected_rows > 0;
}

template <class R>
std::pair<std::vector<std::string>, core::db::Params> Frame<R>::InsertColumns(const R& r) const {
  std::vector<std::string> names;
  core::db::Params values;
  for (const auto& c : columns_.Fields()) {
    // The database assigns this number itself, and InsertRow reads it back. Name and value are
    // skipped together, so both lists stay in step.
    if (c.column.auto_increment) continue;
    names.push_back(c.Name());
    values.push_back(c.get(r));
  }
  return {std::move(names), std::move(values)};
}

}  // namespace core::entity
