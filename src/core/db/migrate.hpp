#pragma once
// Schema migration from table declarations (core/db/table.hpp), and the
// small probes and DDL steps that hand-written migration steps are made of.
//
// MigrateTables creates missing tables (referenced tables first), adds
// missing columns, alters columns whose type, size, nullability, default or
// declared collation differ, and creates missing indexes, checks and foreign keys by name
// (a generated column is compared by its type only, never by its expression). It
// reads the current database from information_schema and understands how
// MariaDB reports what was declared, so a run on an up-to-date database
// issues no DDL. A foreign key to a table the list awaits
// (MigrationList::Await) that is neither listed nor present is left out with
// one info log line; a later run that has the table adds it. Nothing is
// dropped, and nothing is narrowed: a column stored
// wider than declared (a longer varchar, text where varchar is declared, a
// larger integer) is left as it is, with one warning naming it.
//
// Tables are created as utf8mb4 with the collation utf8mb4_unicode_ci,
// whatever the database's default; columns that declare a collation keep
// theirs. An existing table in another character set is left as it is (its
// conversion is the operator's decision) and named in one warning.
//
// Every DDL statement runs through the executor, so a statement observer on
// the pool (Pool::SetStatementObserver together with IsDdl) sees all of it.
// Identifiers are backtick-quoted; they come from code, never from input.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/db.hpp"
#include "core/db/table.hpp"

namespace core::db {

// Runs for an existing table right before MigrateTables changes anything of
// it (columns, indexes, checks, foreign keys), once the tables it references
// are up to date: the place for a backfill that a constraint about to be
// added depends on. Its error ends the run.
using BeforeTableChange = std::function<kernel::Result<void>(const Table&)>;

kernel::Result<void> MigrateTables(const kernel::Context& ctx, Executor& db, const MigrationList& tables,
                                   const BeforeTableChange& before_change = {});

// ---- probes (current database) ----
kernel::Result<bool> HasTable(const kernel::Context& ctx, Executor& db, std::string_view table);
kernel::Result<bool> HasColumn(const kernel::Context& ctx, Executor& db, std::string_view table,
                               std::string_view column);
kernel::Result<bool> HasIndex(const kernel::Context& ctx, Executor& db, std::string_view table, std::string_view index);
kernel::Result<bool> HasForeignKey(const kernel::Context& ctx, Executor& db, std::string_view table,
                                   std::string_view name);
kernel::Result<bool> HasCheck(const kernel::Context& ctx, Executor& db, std::string_view table, std::string_view name);
// The column's type as the server reports it ("varchar(191)", "bigint(20)");
// ErrNotFound() when the column does not exist.
kernel::Result<std::string> ColumnType(const kernel::Context& ctx, Executor& db, std::string_view table,
                                       std::string_view column);

// ---- DDL steps ----
kernel::Result<void> RenameTable(const kernel::Context& ctx, Executor& db, std::string_view from, std::string_view to);
kernel::Result<void> RenameColumn(const kernel::Context& ctx, Executor& db, std::string_view table,
                                  std::string_view from, std::string_view to);
kernel::Result<void> DropTable(const kernel::Context& ctx, Executor& db, std::string_view table);
kernel::Result<void> DropColumn(const kernel::Context& ctx, Executor& db, std::string_view table,
                                std::string_view column);
kernel::Result<void> DropIndex(const kernel::Context& ctx, Executor& db, std::string_view table,
                               std::string_view index);
kernel::Result<void> DropForeignKey(const kernel::Context& ctx, Executor& db, std::string_view table,
                                    std::string_view name);

// Steps from a declaration: the named column, index, check or foreign key of
// `table` as declared. A name the table does not declare is an error.
kernel::Result<void> AddColumn(const kernel::Context& ctx, Executor& db, const Table& table, std::string_view column);
kernel::Result<void> ModifyColumn(const kernel::Context& ctx, Executor& db, const Table& table,
                                  std::string_view column);
kernel::Result<void> CreateIndex(const kernel::Context& ctx, Executor& db, const Table& table, std::string_view index);
kernel::Result<void> AddCheck(const kernel::Context& ctx, Executor& db, const Table& table, std::string_view check);
kernel::Result<void> CreateForeignKey(const kernel::Context& ctx, Executor& db, const Table& table,
                                      std::string_view name);

// True for statements that change structure (CREATE, ALTER, DROP, RENAME).
bool IsDdl(std::string_view sql);

}  // namespace core::db
