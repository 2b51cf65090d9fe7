#pragma once
// A fresh database with a pool on it, the migration list of every declared
// table, and a recorder of the DDL statements the pool runs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/migrate.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "files/records.hpp"
#include "flights/records.hpp"
#include "identity/records.hpp"
#include "org/records.hpp"
#include "support/environment.hpp"

namespace schematest {

namespace db = core::db;

inline std::vector<db::Table> DeclaredTables() {
  std::vector<db::Table> all;
  for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables(), org::Tables(), flights::Tables()}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

class SchemaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testenv::FreshDatabase();
    kernel::config::MySQLConfig cfg;
    cfg.DSN = env_.dsn;
    cfg.MaxOpenConns = 4;
    cfg.MaxIdleConns = 4;
    auto pool = db::Connect(cfg);
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    pool_ = *pool;
    pool_->SetStatementObserver([this](std::string_view sql) {
      if (!db::IsDdl(sql)) return;
      std::lock_guard lock(mu_);
      ddl_.emplace_back(sql);
    });
  }

  std::vector<std::string> TakeDdl() {
    std::lock_guard lock(mu_);
    return std::exchange(ddl_, {});
  }

  void Sql(const std::string& sql) { testenv::Exec(env_, sql); }

  std::int64_t Count(const std::string& sql, db::Params params = {}) {
    auto row = pool_->QueryOne(ctx_, sql, std::move(params));
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().Message();
    return row ? row->Get<std::int64_t>(0) : -1;
  }

  void Migrate(const std::vector<db::Table>& extra = {}) {
    auto tables = DeclaredTables();
    tables.insert(tables.end(), extra.begin(), extra.end());
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  testenv::MySQLEndpoint env_;
  std::shared_ptr<db::Pool> pool_;
  kernel::Context ctx_;
  std::mutex mu_;
  std::vector<std::string> ddl_;
};

}  // namespace schematest
