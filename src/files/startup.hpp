#pragma once
// What start-up builds of the file manager's infrastructure, and the checks
// that end start-up when its settings do not fit together.
//
//   auto storage = files::OpenObjectStorage(ctx, cfg.FileStorage);  // null without bucket and region
//   if (!storage) return Fail(storage.error());
//   if (auto r = files::RequireFileQueue(cfg, *storage != nullptr); !r) return r;
#include <memory>

#include "files/storage/file_object_storage.hpp"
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

}  // namespace files
