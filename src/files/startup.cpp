#include "files/startup.hpp"

#include "files/attachment.hpp"
#include "files/file_repository.hpp"
#include "files/folder.hpp"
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

kernel::Result<std::shared_ptr<FileManagerService>> OpenFileManagerService(
    const kernel::Context& ctx, const kernel::config::AppConfig& cfg, std::shared_ptr<core::db::Pool> pool,
    std::shared_ptr<ObjectStorage> storage, std::shared_ptr<kernel::resilience::Executor> executor) {
  auto hand_off = OpenFileProcessingHandOff(ctx, cfg, std::move(executor), nullptr);
  if (!hand_off) return std::unexpected(hand_off.error());
  auto store = std::make_shared<FileManagerFileRepository>(pool);
  const auto& upload = cfg.FileUpload;

  FileManagerServiceDependencies deps;
  deps.storage = std::move(storage);
  deps.upload_policy = {.max_file_size_bytes = upload.MaxFileSizeBytes,
                        .allowed_mime_types = upload.AllowedMimeTypes,
                        .allowed_extensions = upload.AllowedExtensions,
                        .allow_empty_file = upload.AllowEmptyFile,
                        .max_filename_length = upload.MaxFilenameLength};
  deps.file_queue = std::move(hand_off->queue);
  if (hand_off->outbox_serializer) {
    deps.file_outbox = store;
    deps.file_outbox_serializer = std::move(hand_off->outbox_serializer);
  }
  deps.file_status_events = store;
  deps.trash_retention = kernel::config::LoadFileManagerTrashPolicyConfigFromEnv().Retention;
  deps.logger = kernel::log::Default();
  deps.enable_s3_tagging = kernel::config::LoadFileManagerLifecycleConfigFromEnv().EnableS3Tagging;
  return std::make_shared<FileManagerService>(std::make_shared<FileManagerFolderRepository>(pool), std::move(store),
                                              std::make_shared<FileManagerAttachmentRepository>(pool),
                                              std::move(deps));
}

}  // namespace files
