#pragma once
// A test database with the audit_logs table, and ways to wait for the
// background writers and read what they stored.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/audit/audit_log.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "support/database_fixture.hpp"

namespace testenv {

class AuditDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(core::schema::Tables()));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    repo_ = std::make_shared<core::audit::AuditRepository>(pool_);
  }

  // Waits (up to 10 s) until audit_logs holds n rows; the count seen last.
  std::int64_t WaitForRows(std::int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::int64_t seen = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = Count("SELECT COUNT(*) FROM `audit_logs`");
      if (seen >= n) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
  }

  // Every stored row, oldest first, as the repository reads them (addresses
  // as stored).
  std::vector<core::audit::AuditLog> Rows() {
    core::audit::AuditListQuery q;
    q.sort = "created_at ASC";
    q.limit = 200;
    auto page = repo_->List(ctx_, q);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    return page ? page->rows : std::vector<core::audit::AuditLog>{};
  }

  std::shared_ptr<core::audit::AuditRepository> repo_;
};

}  // namespace testenv
