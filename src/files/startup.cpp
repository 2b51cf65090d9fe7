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

kernel::Result<FileProcessingHandOff> OpenFileProcessingHandOff(
    const kernel::Context& ctx, const kernel::config::AppConfig& cfg,
    std::shared_ptr<kernel::resilience::Executor> executor, const kernel::log::Logger* logger) {
  FileProcessingHandOff out;
  if (cfg.FileQueue.OutboxEnabled) {
    out.outbox_serializer = core::queue::NewFileProcessingOutboxSerializer(cfg.FileQueue, cfg.FileSQS);
    return out;
  }
  if (kernel::text::TrimSpace(cfg.FileSQS.QueueURL).empty()) return out;
  auto producer = core::queue::NewFileProcessingProducer(ctx, cfg.FileQueue, cfg.FileSQS, std::move(executor), logger);
  if (!producer) return std::unexpected(producer.error());
  out.queue = AdaptFileProcessingQueue(std::move(*producer));
  return out;
}

}  // namespace files
