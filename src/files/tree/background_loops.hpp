#pragma once
// The file manager's two background loops: the trash auto-purge and the
// orphan clean-up. Start-up starts them after the user name cache; both stop
// with the process and are joined before the database pool closes.
//
//   files::StartFileManagerLoops(stop_ctx, service, *tasks, logger,
//                                kernel::config::LoadFileManagerTrashPolicyConfigFromEnv(),
//                                kernel::config::LoadFileManagerLifecycleConfigFromEnv());
#include <memory>

#include "core/tasks/periodic.hpp"
#include "files/file_manager_service.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/log.hpp"

namespace files {

// One run of the trash auto-purge: PurgeExpiredTrash at now with the batch
// size (0 or less: 200). A run that purged anything logs "file manager
// auto-purge completed"; a failed one "file manager auto-purge run failed".
class TrashAutoPurgePass final : public core::tasks::PeriodicPass {
 public:
  TrashAutoPurgePass(std::shared_ptr<FileManagerService> service, int batch_size, kernel::log::Logger logger);
  void RunPass(const kernel::Context& ctx, core::tasks::WallTime now) override;

 private:
  std::shared_ptr<FileManagerService> service_;
  int batch_size_;
  kernel::log::Logger logger_;
};

// One run of the orphan clean-up with the grace period, batch size (0 or
// less: 100) and dry-run flag; logged as "file manager lifecycle cleanup run
// completed" or "file manager lifecycle cleanup failed".
class OrphanCleanupPass final : public core::tasks::PeriodicPass {
 public:
  OrphanCleanupPass(std::shared_ptr<FileManagerService> service, std::chrono::nanoseconds grace, int batch_size,
                    bool dry_run, kernel::log::Logger logger);
  void RunPass(const kernel::Context& ctx, core::tasks::WallTime now) override;

 private:
  std::shared_ptr<FileManagerService> service_;
  std::chrono::nanoseconds grace_;
  int batch_size_;
  bool dry_run_;
  kernel::log::Logger logger_;
};

// Starts the auto-purge when enabled (one run at once, then every interval)
// and the clean-up when enabled (at once, then hourly), each joining tasks.
// Nothing without a service.
void StartFileManagerLoops(const kernel::Context& ctx, std::shared_ptr<FileManagerService> service,
                           core::tasks::BackgroundTasks& tasks, const kernel::log::Logger& logger,
                           const kernel::config::FileManagerTrashPolicyConfig& trash,
                           const kernel::config::FileManagerLifecycleConfig& lifecycle);

}  // namespace files
