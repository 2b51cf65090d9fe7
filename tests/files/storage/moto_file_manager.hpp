#pragma once
// A file manager on a fresh moto bucket over the test's database, for the
// HTTP tests of modules that show managed files (the test plays the file
// worker by writing file rows and storing objects).
#include <memory>
#include <string>

#include "files/file_manager_service.hpp"
#include "files/file_repository.hpp"
#include "files/storage/storage_fixture.hpp"

namespace storagetest {

struct MotoFileManager {
  std::string bucket;
  std::shared_ptr<files::storage::FileObjectStorage> storage;
  std::shared_ptr<files::FileManagerFileRepository> file_store;
  std::shared_ptr<files::FileManagerService> file_manager;
};

// The bucket is created here; the storage's error when that fails.
inline kernel::Result<MotoFileManager> NewMotoFileManager(const kernel::Context& ctx,
                                                          const std::shared_ptr<core::db::Pool>& pool) {
  auto cfg = MotoConfig();
  cfg.AutoCreateBucket = true;
  auto storage = files::storage::NewFileObjectStorage(ctx, cfg);
  if (!storage) return std::unexpected(storage.error());
  MotoFileManager m{.bucket = cfg.Bucket, .storage = *storage};
  m.file_store = std::make_shared<files::FileManagerFileRepository>(pool);
  files::FileManagerServiceDependencies deps;
  deps.storage = m.storage;
  deps.file_status_events = m.file_store;
  m.file_manager = std::make_shared<files::FileManagerService>(
      std::make_shared<files::FileManagerFolderRepository>(pool), m.file_store,
      std::make_shared<files::FileManagerAttachmentRepository>(pool), std::move(deps));
  return m;
}

}  // namespace storagetest
