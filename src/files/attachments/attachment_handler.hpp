#pragma once
// The attachment endpoints under /api/v1/file-manager/attachments: create,
// read, list and remove the links of files to records of other modules. They
// do not wait for a file in processing: such a file is refused at once.
#include <memory>

#include "files/file_manager_service.hpp"
#include "kernel/http/exchange.hpp"

namespace files {

class FileManagerAttachmentHandler {
 public:
  explicit FileManagerAttachmentHandler(std::shared_ptr<FileManagerService> service);

  kernel::Result<void> CreateAttachment(kernel::http::Exchange& ex) const;
  kernel::Result<void> ListAttachments(kernel::http::Exchange& ex) const;
  kernel::Result<void> GetAttachment(kernel::http::Exchange& ex) const;
  kernel::Result<void> DeleteAttachment(kernel::http::Exchange& ex) const;

 private:
  std::shared_ptr<FileManagerService> service_;
};

}  // namespace files
