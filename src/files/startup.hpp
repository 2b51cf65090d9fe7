#pragma once
// What start-up builds of the file manager's infrastructure, and the checks
// that end start-up when its settings do not fit together.
//
//   auto storage = files::OpenObjectStorage(ctx, cfg.FileStorage);  // null without bucket and region
//   if (!storage) return Fail(storage.error());
//   if (auto r = files::RequireFileQueue(cfg, *storage != nullptr); !r) return r;
//   auto hand_off = files::OpenFileProcessingHandOff(ctx, cfg, sqs_executor, &logger);
#include <memory>

#include "core/db/db.hpp"
#include "files/file_manager_service.hpp"
#include "files/file_repository.hpp"

#include "core/queue/file_processing.hpp"
#include "files/uploads/processing_queue.hpp"
#include "files/storage/file_object_storage.hpp"
#include "kernel/circuit_breaker.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace files {

// The process's one object storage, built only when the bucket and the
// region are both set (nullptr otherwise: the process runs without one).
// Fails with the settings' own texts (ValidateConfig) or, when the bucket is
// to be created at start, with the store's refusal.
kernel::Result<std::shared_ptr<storage::FileObjectStorage>> OpenObjectStorage(
    const kernel::Context& ctx, const kernel::config::FileStorageConfig& cfg);

// Uploads with object storage and without the file outbox publish straight
// to the file queue, so its URL is needed: "FILE_SQS_QUEUE_URL is required
// when FILE_QUEUE_OUTBOX_ENABLED=false and file manager upload is enabled".
kernel::Result<void> RequireFileQueue(const kernel::config::AppConfig& cfg, bool has_object_storage);

// How uploaded files reach the processing worker, one of the two or neither.
struct FileProcessingHandOff {
  // Direct: only when the file outbox is off and a file queue URL is set.
  std::shared_ptr<FileProcessingQueue> queue;
  // Outbox: only when the file outbox is on; the rows are written with it.
  std::shared_ptr<const core::queue::FileProcessingMessageSerializer> outbox_serializer;
};

// Builds the hand-off the settings ask for (the producer's calls guarded by
// executor, records through logger or the process default); the file queue
// settings' errors come back unchanged.
kernel::Result<FileProcessingHandOff> OpenFileProcessingHandOff(
    const kernel::Context& ctx, const kernel::config::AppConfig& cfg,
    std::shared_ptr<kernel::resilience::Executor> executor, const kernel::log::Logger* logger);

// The process's file manager service over the three stores: the object
// storage and the direct file queue as start-up built them (either may be
// null), with the file outbox on the file store as outbox writer and a
// serializer of the file queue's settings, the file store as status event
// writer, the file.upload policy, FILE_MANAGER_TRASH_RETENTION and
// ENABLE_S3_TAGGING from the environment, and logger.
std::shared_ptr<FileManagerService> NewFileManagerServiceFromConfig(
    const kernel::config::AppConfig& cfg, std::shared_ptr<FolderRepository> folders,
    std::shared_ptr<FileManagerFileRepository> store, std::shared_ptr<AttachmentRepository> attachments,
    std::shared_ptr<ObjectStorage> storage, std::shared_ptr<FileProcessingQueue> queue,
    const kernel::log::Logger& logger);

}  // namespace files
