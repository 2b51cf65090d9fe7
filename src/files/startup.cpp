#include "files/startup.hpp"

#include "kernel/text.hpp"

namespace files {

kernel::Result<std::shared_ptr<storage::FileObjectStorage>> OpenObjectStorage(
    const kernel::Context& ctx, const kernel::config::FileStorageConfig& cfg) {
  if (kernel::text::TrimSpace(cfg.Bucket).empty() || kernel::text::TrimSpace(cfg.Region).empty()) {
    return std::shared_ptr<storage::FileObjectStorage>();
  }
  return storage::NewFileObjectStorage(ctx, cfg);
}

kernel::Result<void> RequireFileQueue(const kernel::config::AppConfig& cfg, bool has_object_storage) {
  if (has_object_storage && !cfg.FileQueue.OutboxEnabled && kernel::text::TrimSpace(cfg.FileSQS.QueueURL).empty()) {
    return kernel::Fail(
        "FILE_SQS_QUEUE_URL is required when FILE_QUEUE_OUTBOX_ENABLED=false and file manager upload is enabled");
  }
  return {};
}

}  // namespace files
