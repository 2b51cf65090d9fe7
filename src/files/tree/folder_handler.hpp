#pragma once
// The explorer, trash, folder and bulk node endpoints under
// /api/v1/file-manager: the listing of one folder (or the merged top level)
// with its breadcrumb, the trash sorted and paged in memory, folder create,
// read and update, and the move, trash, restore and purge of a mixed
// selection of folders and files, each id tried as a folder first.
#include <memory>

#include "files/file_manager_service.hpp"
#include "files/storage/object_storage.hpp"
#include "kernel/http/exchange.hpp"

namespace files {

class FileManagerFolderHandler {
 public:
  // storage may be null (entries then carry no download address).
  FileManagerFolderHandler(std::shared_ptr<FileManagerService> service, std::shared_ptr<DownloadURLStorage> storage);

  kernel::Result<void> ListAll(kernel::http::Exchange& ex) const;
  kernel::Result<void> ListTrashItems(kernel::http::Exchange& ex) const;
  kernel::Result<void> CreateFolder(kernel::http::Exchange& ex) const;
  kernel::Result<void> GetFolder(kernel::http::Exchange& ex) const;
  kernel::Result<void> UpdateFolder(kernel::http::Exchange& ex) const;

  // Always 200 with one result per item.
  kernel::Result<void> MoveNodes(kernel::http::Exchange& ex) const;
  kernel::Result<void> DeleteNodesBulk(kernel::http::Exchange& ex) const;
  kernel::Result<void> RestoreNodesBulk(kernel::http::Exchange& ex) const;
  kernel::Result<void> PurgeNodesBulk(kernel::http::Exchange& ex) const;

 private:
  enum class NodeAction { Move, Delete, Restore, Purge };
  kernel::Result<void> NodesBulk(kernel::http::Exchange& ex, NodeAction action) const;

  std::shared_ptr<FileManagerService> service_;
  std::shared_ptr<DownloadURLStorage> storage_;
};

}  // namespace files
