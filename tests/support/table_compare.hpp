#pragma once
// Comparing a record's derived table with a reference declaration: column by
// column in the declaration (every definition fact), and as the server
// creates it (SHOW CREATE TABLE after a fresh migration of each).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/migrate.hpp"
#include "core/db/table.hpp"
#include "support/database_fixture.hpp"

namespace testenv {

inline std::string IndexTagsText(const core::db::Column& c) {
  std::string out;
  for (const auto& t : c.indexes) out += "[" + t.name + (t.unique ? " unique" : "") + "]";
  return out;
}

// Every fact of the two declarations, column by column.
inline void ExpectSameTable(const core::db::Table& got, const core::db::Table& want) {
  SCOPED_TRACE("table " + want.name);
  EXPECT_EQ(got.name, want.name);
  ASSERT_EQ(got.columns.size(), want.columns.size());
  for (std::size_t i = 0; i < want.columns.size(); ++i) {
    const auto& g = got.columns[i];
    const auto& w = want.columns[i];
    SCOPED_TRACE("column " + w.name);
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.bits, w.bits);
    EXPECT_EQ(g.size, w.size);
    EXPECT_EQ(g.scale, w.scale);
    EXPECT_EQ(g.sql_type, w.sql_type);
    EXPECT_EQ(g.collation, w.collation);
    EXPECT_EQ(g.not_null, w.not_null);
    EXPECT_EQ(g.default_value, w.default_value);
    EXPECT_EQ(g.auto_increment, w.auto_increment);
    EXPECT_EQ(g.primary_key, w.primary_key);
    EXPECT_EQ(IndexTagsText(g), IndexTagsText(w));
    EXPECT_EQ(core::db::ResolveType(got, g), core::db::ResolveType(want, w));
  }
  EXPECT_EQ(got.primary_key, want.primary_key);
  ASSERT_EQ(got.indexes.size(), want.indexes.size());
  for (std::size_t i = 0; i < want.indexes.size(); ++i) {
    EXPECT_EQ(got.indexes[i].name, want.indexes[i].name);
    EXPECT_EQ(got.indexes[i].columns, want.indexes[i].columns);
    EXPECT_EQ(got.indexes[i].unique, want.indexes[i].unique);
  }
  ASSERT_EQ(got.checks.size(), want.checks.size());
  for (std::size_t i = 0; i < want.checks.size(); ++i) {
    EXPECT_EQ(got.checks[i].name, want.checks[i].name);
    EXPECT_EQ(got.checks[i].expression, want.checks[i].expression);
  }
  ASSERT_EQ(got.foreign_keys.size(), want.foreign_keys.size());
  for (std::size_t i = 0; i < want.foreign_keys.size(); ++i) {
    const auto& g = got.foreign_keys[i];
    const auto& w = want.foreign_keys[i];
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.columns, w.columns);
    EXPECT_EQ(g.ref_table, w.ref_table);
    EXPECT_EQ(g.ref_columns, w.ref_columns);
    EXPECT_EQ(g.on_update, w.on_update);
    EXPECT_EQ(g.on_delete, w.on_delete);
  }
}

inline core::db::MigrationList MigrationOf(const std::vector<core::db::Table>& tables) {
  core::db::MigrationList list;
  list.Add(tables);
  return list;
}

// The server's SHOW CREATE TABLE text of each table, in order.
inline std::vector<std::string> ShowCreateTables(const kernel::Context& ctx, core::db::Executor& db,
                                                 const std::vector<core::db::Table>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) {
    auto row = db.QueryOne(ctx, "SHOW CREATE TABLE " + core::db::QuoteIdent(t.name));
    EXPECT_TRUE(row.has_value()) << t.name << ": " << row.error().Message();
    out.push_back(row ? row->Get<std::string>(1) : std::string());
  }
  return out;
}

// Drops the tables, last first (a referencing table after what it references
// in the list is dropped before it).
inline void DropTables(const kernel::Context& ctx, core::db::Executor& db, const std::vector<core::db::Table>& tables) {
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    auto done = db.Exec(ctx, "DROP TABLE " + core::db::QuoteIdent(it->name));
    ASSERT_TRUE(done.has_value()) << it->name << ": " << done.error().Message();
  }
}

// A fresh database per test, in which derived tables are checked against the
// reference declarations they replace.
class DerivedTablesTest : public DatabaseTest {
 protected:
  // Migrates the reference tables and keeps what the server shows of them,
  // drops them, migrates the derived ones: the server shows them byte for
  // byte alike, and a second migration issues no DDL. Tables the reference
  // ones refer to must exist already.
  void ExpectCreatedLikeReference(const std::vector<core::db::Table>& reference,
                                  const std::vector<core::db::Table>& derived) {
    ASSERT_TRUE(core::db::MigrateTables(ctx_, *pool_, MigrationOf(reference)).has_value());
    const auto want = ShowCreateTables(ctx_, *pool_, reference);
    DropTables(ctx_, *pool_, reference);

    ASSERT_TRUE(core::db::MigrateTables(ctx_, *pool_, MigrationOf(derived)).has_value());
    EXPECT_EQ(ShowCreateTables(ctx_, *pool_, derived), want);

    (void)TakeDdl();
    ASSERT_TRUE(core::db::MigrateTables(ctx_, *pool_, MigrationOf(derived)).has_value());
    EXPECT_EQ(TakeDdl(), std::vector<std::string>{});
  }
};

}  // namespace testenv
