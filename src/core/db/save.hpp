#pragma once
// Whole-record writes on a column table (core/db/columns.hpp): the insert of
// a new record and the save of every column of a record by its id; and the
// row lock that a read, change and write of one row takes first.
//
//   auto done = core::db::InsertRecord(ctx, db, FolderColumns(), folder);   // folder.id filled in
//   auto saved = core::db::SaveByID(ctx, db, FolderColumns(), folder);      // update, else insert
//   auto changed = core::db::WithRowLocked(ctx, pool, "folders", id, [&](const kernel::Context& tx) {
//     ... read the folder in tx, set the fields the request names, save it ...
//   });
//
// The record has an `id` member held in the column "id", and the members
// created_at and updated_at (std::optional of a time point) held in columns
// of those names, as core::schema::AuditFields gives them. A record with a
// BeforeCreate() member has it called before its insert (it assigns the id
// and whatever else a new row needs); otherwise an empty id gets a UUIDv7.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/uuid.hpp"

namespace core::db {

namespace save_detail {

template <class R>
void PrepareInsert(R& r, TimePoint now) {
  if constexpr (requires { r.BeforeCreate(); }) {
    r.BeforeCreate();
  }
  if (r.id.Empty()) r.id = kernel::uuidv7::MustNew();
  if (!r.created_at) r.created_at = now;
  if (!r.updated_at) r.updated_at = now;
}

template <class R>
kernel::Result<void> InsertPrepared(const kernel::Context& ctx, Executor& db, const ColumnTable<R>& t, const R& r) {
  auto inserted = Insert(ctx, db, t.Table(), t.Names(), {t.Values(r)}, {.timestamps = false});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace save_detail

// Inserts r (BeforeCreate or a new id first; created_at and updated_at now
// where r has none). A clash with a unique key fails with the server's
// duplicate-key error (1062).
template <class R>
kernel::Result<void> InsertRecord(const kernel::Context& ctx, Executor& db, const ColumnTable<R>& t, R& r) {
  save_detail::PrepareInsert(r, NowUTC());
  return save_detail::InsertPrepared(ctx, db, t, r);
}

// Inserts every record of rs in one statement, each prepared as by
// InsertRecord; nothing for an empty list.
template <class R>
kernel::Result<void> InsertRecords(const kernel::Context& ctx, Executor& db, const ColumnTable<R>& t,
                                   std::vector<R>& rs) {
  if (rs.empty()) return {};
  const TimePoint now = NowUTC();
  std::vector<Params> rows;
  rows.reserve(rs.size());
  for (auto& r : rs) {
    save_detail::PrepareInsert(r, now);
    rows.push_back(t.Values(r));
  }
  auto inserted = Insert(ctx, db, t.Table(), t.Names(), std::move(rows), {.timestamps = false});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Saves every column of r by id. updated_at becomes now. A record without
// an id is inserted. Otherwise one UPDATE writes every column but the id
// (and created_at when r has none, so that the stored one stays); when it
// changes nothing and no row has the id, r is inserted as by InsertRecord.
//
// Deliberately no INSERT ... ON DUPLICATE KEY UPDATE: a clash on another
// unique key must fail with 1062, not turn into an update of some other row,
// so two concurrent first saves of one record leave one row and one error.
template <class R>
kernel::Result<void> SaveByID(const kernel::Context& ctx, Executor& db, const ColumnTable<R>& t, R& r) {
  const TimePoint now = NowUTC();
  r.updated_at = now;
  if (r.id.Empty()) return InsertRecord(ctx, db, t, r);
  std::vector<std::pair<std::string, Param>> values;
  for (const auto& f : t.Fields()) {
    if (f.Name() == "id" || (f.Name() == "created_at" && !r.created_at)) continue;
    values.emplace_back(f.Name(), f.get(r));
  }
  auto updated = Update(ctx, db, t.Table(), std::move(values), "`id` = ?", {r.id}, false);
  if (!updated) return std::unexpected(updated.error());
  if (updated->affected_rows > 0) return {};
  auto there = db.Query(ctx, "SELECT 1 FROM " + QuoteIdent(t.Table()) + " WHERE `id` = ? LIMIT 1", {r.id});
  if (!there) return std::unexpected(there.error());
  if (!there->empty()) return {};
  save_detail::PrepareInsert(r, now);
  return save_detail::InsertPrepared(ctx, db, t, r);
}

// Soft delete of the live row of id in table (from code): deleted_at and
// updated_at now (UTC), deleted_by and updated_by the actor. A missing or
// already deleted row changes nothing (affected_rows 0) and is no error.
inline kernel::Result<ExecResult> SoftDeleteByID(const kernel::Context& ctx, Executor& db, std::string_view table,
                                                 const kernel::Id& id, const kernel::Id& actor) {
  const TimePoint now = NowUTC();
  return Update(ctx, db, table,
                {{"deleted_at", now}, {"deleted_by", actor}, {"updated_by", actor}, {"updated_at", now}},
                "`id` = ? AND `deleted_at` IS NULL", {id}, false);
}

// Locks the rows of table that match condition (from code, with its own
// placeholders, naming the table's columns) until the transaction that ctx
// carries ends (SELECT ... FOR UPDATE); whether there was one. Taken as the
// transaction's first read, it waits for a competing writer of those rows to
// commit, and every plain read after it sees what that writer committed.
inline kernel::Result<bool> LockRows(const kernel::Context& ctx, Executor& db, std::string_view table,
                                     std::string_view condition, Params params) {
  auto locked = db.Query(ctx, "SELECT 1 FROM " + QuoteIdent(table) + " WHERE " + std::string(condition) + " FOR UPDATE",
                         std::move(params));
  if (!locked) return std::unexpected(locked.error());
  return !locked->empty();
}

// LockRows with a shared lock (LOCK IN SHARE MODE): whether rows of table
// match condition as committed now, held so until the transaction ends. The
// check of a write that names a row ("is it there and live"): a writer that
// locks that row for update first (a delete and its "is it used" test)
// either waits for this transaction and sees what it wrote, or makes this
// read wait and answers it with the row as it left it. Outside a
// transaction nothing stays locked.
inline kernel::Result<bool> ShareLockRows(const kernel::Context& ctx, Executor& db, std::string_view table,
                                          std::string_view condition, Params params) {
  auto locked =
      db.Query(ctx, "SELECT 1 FROM " + QuoteIdent(table) + " WHERE " + std::string(condition) + " LOCK IN SHARE MODE",
               std::move(params));
  if (!locked) return std::unexpected(locked.error());
  return !locked->empty();
}

// Runs fn in a transaction (joining one that ctx carries) whose first
// statement locks the row id of table: the shape of a partial update, which
// reads the row in fn as it is now, sets only the fields its request names
// and writes it back, so that an update of other fields made meanwhile stays
// and one made later waits for this one. A missing row is locked by nobody;
// fn's own read finds it missing. fn's error rolls everything back.
template <class F>
auto WithRowLocked(const kernel::Context& ctx, Pool& pool, std::string_view table, const kernel::Id& id, F&& fn)
    -> std::invoke_result_t<F, const kernel::Context&> {
  using Out = std::invoke_result_t<F, const kernel::Context&>;
  return WithTransaction(ctx, pool, [&](const kernel::Context& tx) -> Out {
    if (auto locked = LockRows(tx, DB(tx, pool), table, "`id` = ?", {id}); !locked) {
      return std::unexpected(locked.error());
    }
    return fn(tx);
  });
}

// What a repository offers the service that reads, changes and writes one
// of its rows: WithRowLocked over its table and pool. A repository without
// a database (a test's stand-in) runs fn on ctx as it is.
class RowLocking {
 public:
  using Body = std::function<kernel::Result<void>(const kernel::Context& tx)>;
  virtual ~RowLocking() = default;
  virtual kernel::Result<void> WithRowLocked(const kernel::Context& ctx, const kernel::Id& /*id*/, const Body& fn) {
    return fn(ctx);
  }
};

// repo.WithRowLocked for a body that gives a value: the value of fn once
// the transaction has committed, else the error that rolled it back.
template <class F>
auto Locked(RowLocking& repo, const kernel::Context& ctx, const kernel::Id& id, F&& fn)
    -> std::invoke_result_t<F, const kernel::Context&> {
  return ValueThrough([&](const RowLocking::Body& body) { return repo.WithRowLocked(ctx, id, body); }, fn);
}

}  // namespace core::db
