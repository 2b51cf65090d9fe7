#pragma once
// One round of a race of the orphan clean-up with a write that names a file
// it is about to remove, for the writers' tests:
//
//   OrphanSince(file.id, 40);  // with the test's own statement runner
//   auto cleaned = filestest::CleanupRacing(*service_, ctx_, round, [&] { answer = Update(...); });
//
// The clean-up (grace 30 days) and the write start together; the write
// waits a step longer each round (3 ms unless given), so that over the
// rounds it lands in every phase of the clean-up's work.
#include <chrono>
#include <string>
#include <thread>

#include "core/db/db.hpp"
#include "files/attachments/attachment_service.hpp"
#include "support/at_once.hpp"

namespace filestest {

// The statement that makes the file an orphan since 40 days, past the grace.
inline constexpr const char* kOrphanedLongAgo =
    "UPDATE `file_files` SET `lifecycle_status` = 'orphan_pending', "
    "`orphaned_at` = UTC_TIMESTAMP(3) - INTERVAL 40 DAY WHERE `id` = ?";

template <class Write>
kernel::Result<files::FileCleanupStats> CleanupRacing(files::LifecycleManager& file_manager, const kernel::Context& ctx,
                                                      int round, Write&& write,
                                                      std::chrono::milliseconds step = std::chrono::milliseconds(3)) {
  kernel::Result<files::FileCleanupStats> cleaned;
  testenv::AtOnce({[&] {
                     cleaned = file_manager.CleanupOrphanPendingFiles(ctx, core::db::NowUTC(),
                                                                      std::chrono::hours(24 * 30), 0, false);
                   },
                   [&] {
                     std::this_thread::sleep_for(step * round);
                     write();
                   }});
  return cleaned;
}

}  // namespace filestest
