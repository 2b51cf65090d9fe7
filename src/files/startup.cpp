/*
 * Turns the configuration into the file manager's storage, its hand-off to the processing worker
 * and the service over them. The outbox setting decides the road: with it on, messages go through
 * a serializer and the file store, otherwise through a direct queue when a URL is set. Storage is
 * opened first because the queue check needs to know whether it exists.
 */
#include "files/startup.hpp"

#include "kernel/text.hpp"

namespace files {

kernel::Result<std::shared_ptr<storage::FileObjectStorage>> OpenObjectStorage(
    const kernel::Context& ctx, const kernel::config::FileStorageConfig& cfg) {
  if (kernel::text::TrimSpace(cfg.Bucket).empty() || kernel::text::TrimSpace(cfg.Region).empty()) {
    // Success with a null pointer, not an error: callers test the result first and then the
    // pointer. The checks of ValidateConfig, such as the provider's name, therefore run only when
    // both settings are present.
    return std::shared_ptr<storage::FileObjectStorage>();
  }
  return storage::NewFileObjectStorage(ctx, cfg);
}

kernel::Result<void> RequireFileQueue(const kernel::config::AppConfig& cfg, bool has_object_storage) {
  // Without storage there is nothing to upload, so a missing queue passes. A URL of blanks counts
  // as missing.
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
  // The outbox wins even when a queue URL is set; no producer is opened then.
  if (cfg.FileQueue.OutboxEnabled) {
    out.outbox_serializer = core::queue::NewFileProcessingOutboxSerializer(cfg.FileQueue, cfg.FileSQS);
    return out;
  }
  // Neither road is configured, so both pointers stay null and the caller gets a valid, empty
  // hand-off.
  if (kernel::text::TrimSpace(cfg.FileSQS.QueueURL).empty()) return out;
  auto producer = core::queue::NewFileProcessingProducer(ctx, cfg.FileQueue, cfg.FileSQS, std::move(executor), logger);
  if (!producer) return std::unexpected(producer.error());
  out.queue = AdaptFileProcessingQueue(std::move(*producer));
  return out;
}

std::shared_ptr<FileManagerService> NewFileManagerServiceFromConfig(
    const kernel::config::AppConfig& cfg, std::shared_ptr<FolderRepository> folders,
    std::shared_ptr<FileManagerFileRepository> store, std::shared_ptr<AttachmentRepository> attachments,
    std::shared_ptr<ObjectStorage> storage, std::shared_ptr<FileProcessingQueue> queue,
    const kernel::log::Logger& logger) {
  const auto& upload = cfg.FileUpload;
  FileManagerServiceDependencies deps;
  deps.storage = std::move(storage);
  deps.upload_policy = {.max_file_size_bytes = upload.MaxFileSizeBytes,
                        .allowed_mime_types = upload.AllowedMimeTypes,
                        .allowed_extensions = upload.AllowedExtensions,
                        .allow_empty_file = upload.AllowEmptyFile,
                        .max_filename_length = upload.MaxFilenameLength};
  // With the outbox on, a queue passed in is ignored.
  if (cfg.FileQueue.OutboxEnabled) {
    // Copied, as for the status events below, because store is moved into the service at the end;
    // moving it here would leave those later uses null.
    deps.file_outbox = store;
    deps.file_outbox_serializer = core::queue::NewFileProcessingOutboxSerializer(cfg.FileQueue, cfg.FileSQS);
  } else {
    deps.file_queue = std::move(queue);
  }
  deps.file_status_events = store;
  deps.trash_retention = kernel::config::LoadFileManagerTrashPolicyConfigFromEnv().Retention;
  deps.logger = logger;
  deps.enable_s3_tagging = kernel::config::LoadFileManagerLifecycleConfigFromEnv().EnableS3Tagging;
  return std::make_shared<FileManagerService>(std::move(folders), std::move(store), std::move(attachments),
                                              std::move(deps));
}

}  // namespace files
