#pragma once
// The processing worker's side of file_status_realtime_events: tests write
// the rows it would write, straight into the table, and read back which rows
// are still undelivered.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/db/db.hpp"
#include "files/records.hpp"
#include "kernel/uuid.hpp"

namespace filestest {

struct WorkerRow {
  files::Id file_id;
  files::Id user_id;
  std::string status = "processing";
  std::string name = "report.pdf";
  std::string failure_reason;
  files::TimePoint occurred_at = core::db::NowUTC();
};

// Inserts the row undelivered; gives its id.
inline files::Id WriteWorkerRow(const kernel::Context& ctx, core::db::Executor& db, const WorkerRow& row) {
  const files::Id id = kernel::uuidv7::MustNew();
  auto done = db.Exec(ctx,
                      "INSERT INTO `file_status_realtime_events` (`id`, `file_id`, `user_id`, `status`, `name`, "
                      "`failure_reason`, `occurred_at`, `created_at`, `updated_at`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {id, row.file_id, row.user_id, row.status, row.name, row.failure_reason, row.occurred_at,
                       row.occurred_at, row.occurred_at});
  EXPECT_TRUE(done.has_value()) << done.error().Message();
  return id;
}

inline std::int64_t UndeliveredRows(const kernel::Context& ctx, core::db::Executor& db) {
  auto row = db.QueryOne(ctx, "SELECT COUNT(*) FROM `file_status_realtime_events` WHERE `delivered_at` IS NULL");
  EXPECT_TRUE(row.has_value());
  return row ? row->Get<std::int64_t>(0) : -1;
}

// Waits until ready() holds, checking every 10 ms, for at most limit; gives
// its last answer.
inline bool Eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace filestest
