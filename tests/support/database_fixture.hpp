#pragma once
// A test with its own empty database and a pool on it, recording the
// statements (and apart, the DDL statements) the pool runs, on demand with
// their values, and able to dump the structure information_schema
// reports (to prove that a second migration changes nothing).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/db/connect.hpp"
#include "core/db/db.hpp"
#include "core/db/migrate.hpp"
#include "support/environment.hpp"

namespace testenv {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = FreshDatabase(database_options_);
    kernel::config::MySQLConfig cfg;
    cfg.DSN = env_.dsn + "?parseTime=true&loc=UTC";
    cfg.MaxOpenConns = 4;
    cfg.MaxIdleConns = 4;
    auto pool = core::db::Connect(cfg);
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    pool_ = *pool;
    pool_->SetStatementObserver([this](std::string_view sql) {
      std::lock_guard lock(mu_);
      statements_.emplace_back(sql);
      if (core::db::IsDdl(sql)) ddl_.emplace_back(sql);
    });
    pool_->SetStatementRecorder([this](std::string_view sql, const core::db::Params& params) {
      if (!recording_.load()) return;
      std::lock_guard lock(mu_);
      recorded_.push_back({std::string(sql), params});
    });
  }

  // A statement as the pool ran it: its text and the values bound to it.
  struct Recorded {
    std::string sql;
    core::db::Params params;
  };
  // Keeps every statement with its values from now on, until TakeRecorded.
  void StartRecording() { recording_.store(true); }
  // The statements kept since StartRecording; keeps none after.
  std::vector<Recorded> TakeRecorded() {
    recording_.store(false);
    std::lock_guard lock(mu_);
    return std::exchange(recorded_, {});
  }

  // The DDL statements run since the last call.
  std::vector<std::string> TakeDdl() {
    std::lock_guard lock(mu_);
    return std::exchange(ddl_, {});
  }

  // Every statement the pool ran since the last call.
  std::vector<std::string> TakeStatements() {
    std::lock_guard lock(mu_);
    return std::exchange(statements_, {});
  }

  void Sql(const std::string& sql) { Exec(env_, sql); }

  std::int64_t Count(const std::string& sql, core::db::Params params = {}) {
    auto row = pool_->QueryOne(ctx_, sql, std::move(params));
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().Message();
    return row ? row->Get<std::int64_t>(0) : -1;
  }

  // Everything information_schema says about the structure, as text.
  std::string Structure() {
    std::string out;
    const char* queries[] = {
        "SELECT TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, "
        "COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1, 3",
        "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME FROM information_schema.STATISTICS "
        "WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1, 2, 4",
        "SELECT TABLE_NAME, CONSTRAINT_NAME, CONSTRAINT_TYPE FROM information_schema.TABLE_CONSTRAINTS "
        "WHERE CONSTRAINT_SCHEMA = DATABASE() ORDER BY 1, 2",
        "SELECT TABLE_NAME, CONSTRAINT_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS "
        "WHERE CONSTRAINT_SCHEMA = DATABASE() ORDER BY 1, 2",
        "SELECT CONSTRAINT_NAME, TABLE_NAME, REFERENCED_TABLE_NAME, UPDATE_RULE, DELETE_RULE "
        "FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() ORDER BY 1",
        "SELECT TABLE_NAME, CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME "
        "FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1, 2, 3",
    };
    for (const char* q : queries) {
      auto rows = pool_->Query(ctx_, q);
      EXPECT_TRUE(rows.has_value()) << rows.error().Message();
      if (!rows) continue;
      for (const auto& r : *rows) {
        for (std::size_t i = 0; i < r.Size(); ++i) out += (r.IsNull(i) ? "<null>" : r.Get<std::string>(i)) + "|";
        out += "\n";
      }
      out += "--\n";
    }
    return out;
  }

  // The CREATE DATABASE options; a test's constructor may change them.
  std::string database_options_ = kUtf8mb4Database;
  MySQLEndpoint env_;
  std::shared_ptr<core::db::Pool> pool_;
  kernel::Context ctx_;

 private:
  std::mutex mu_;
  std::vector<std::string> ddl_;
  std::vector<std::string> statements_;
  std::atomic<bool> recording_ = false;
  std::vector<Recorded> recorded_;
};

}  // namespace testenv
