#pragma once
// A fresh database with a pool on it, the migration list of every declared
// table, and a recorder of the DDL statements the pool runs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/registry.hpp"
#include "core/db/db.hpp"
#include "core/db/migrate.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "support/database_fixture.hpp"

namespace schematest {

namespace db = core::db;

// Every table the registered modules declare.
inline std::vector<db::Table> DeclaredTables() { return app::DeclaredTables(); }

class SchemaFixture : public testenv::DatabaseTest {
 protected:
  void Migrate(const std::vector<db::Table>& extra = {}) {
    auto tables = DeclaredTables();
    tables.insert(tables.end(), extra.begin(), extra.end());
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }
};

}  // namespace schematest
