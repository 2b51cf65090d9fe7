/*
 * Runs file manager housekeeping on timers: one pass purges expired trash, the other cleans up
 * orphaned pending files. StartFileManagerLoops builds each enabled pass and hands it to the
 * periodic runner, whose loop is added to the given tasks. Each RunPass turns the wall time it
 * receives into an instant, calls the shared service with the settings fixed at construction and
 * logs the outcome; a failure the service returns goes no further than the log.
 */
#include "files/tree/background_loops.hpp"

namespace files {

namespace {

constexpr int kDefaultPurgeBatch = 200;
constexpr int kDefaultCleanupBatch = 100;
constexpr std::chrono::hours kCleanupInterval{1};

// Zero and negative settings count as unset: Positive(0, 200) gives 200, Positive(50, 200) gives
// 50.
int Positive(int value, int fallback) { return value > 0 ? value : fallback; }

}  // namespace

TrashAutoPurgePass::TrashAutoPurgePass(std::shared_ptr<FileManagerService> service, int batch_size,
                                       kernel::log::Logger logger)
    : service_(std::move(service)), batch_size_(Positive(batch_size, kDefaultPurgeBatch)), logger_(std::move(logger)) {}

void TrashAutoPurgePass::RunPass(const kernel::Context& ctx, core::tasks::WallTime now) {
  const auto run = service_->PurgeExpiredTrash(ctx, kernel::ToInstant(now), batch_size_);
  // The error comes inside the run result, next to the counts; the counts of a failed run are not
  // logged.
  if (run.err) {
    // A pass cut short by the task's stop (the process ends) did not fail.
    if (!ctx.Cancelled()) logger_.Error("file manager auto-purge run failed", {{"error", *run.err}});
    return;
  }
  // A run that found nothing to purge stays silent, so an idle loop does not fill the log.
  if (run.purged_files > 0 || run.purged_folders > 0) {
    logger_.Info(
        "file manager auto-purge completed",
        {{"purged_files", run.purged_files}, {"purged_folders", run.purged_folders}, {"batch_size", batch_size_}});
  }
}

OrphanCleanupPass::OrphanCleanupPass(std::shared_ptr<FileManagerService> service, std::chrono::nanoseconds grace,
                                     int batch_size, bool dry_run, kernel::log::Logger logger)
    : service_(std::move(service)),
      grace_(grace),
      batch_size_(Positive(batch_size, kDefaultCleanupBatch)),
      dry_run_(dry_run),
      logger_(std::move(logger)) {}

void OrphanCleanupPass::RunPass(const kernel::Context& ctx, core::tasks::WallTime now) {
  auto stats = service_->CleanupOrphanPendingFiles(ctx, kernel::ToInstant(now), grace_, batch_size_, dry_run_);
  if (!stats) {
    if (!ctx.Cancelled()) logger_.Error("file manager lifecycle cleanup failed", {{"error", stats.error()}});
    return;
  }
  // Logged after each successful run, even when the counts are zero, unlike the auto-purge.
  logger_.Info("file manager lifecycle cleanup run completed", {{"scanned", stats->scanned},
                                                                {"deleted", stats->deleted},
                                                                {"skipped", stats->skipped},
                                                                {"failed", stats->failed},
                                                                {"dry_run", stats->dry_run},
                                                                {"batch_size", batch_size_}});
}

void StartFileManagerLoops(const kernel::Context& ctx, std::shared_ptr<FileManagerService> service,
                           core::tasks::BackgroundTasks& tasks, const kernel::log::Logger& logger,
                           const kernel::config::FileManagerTrashPolicyConfig& trash,
                           const kernel::config::FileManagerLifecycleConfig& lifecycle) {
  if (!service) return;
  if (trash.AutoPurgeEnabled) {
    // An interval of zero or less falls back to one hour, so the runner gets a positive one.
    auto interval =
        trash.AutoPurgeInterval > std::chrono::nanoseconds::zero() ? trash.AutoPurgeInterval : std::chrono::hours(1);
    auto pass = std::make_shared<TrashAutoPurgePass>(service, static_cast<int>(trash.AutoPurgeBatchSize), logger);
    tasks.Add(core::tasks::StartPeriodic(ctx, std::move(pass), {.interval = interval}));
  }
  // The grace setting is in days and becomes a duration here: 2 gives 48 hours. The interval is
  // fixed, not configured.
  if (lifecycle.EnableCleanupJob) {
    // TEMP_FILE_TTL_DAYS is read with the other settings and used by nothing.
    auto pass = std::make_shared<OrphanCleanupPass>(service, std::chrono::hours(24) * lifecycle.OrphanGraceDays,
                                                    static_cast<int>(lifecycle.CleanupBatchSize),
                                                    lifecycle.CleanupDryRun, logger);
    tasks.Add(core::tasks::StartPeriodic(ctx, std::move(pass), {.interval = kCleanupInterval}));
  }
}

}  // namespace files
