#pragma once
// The file manager's route table under /api/v1/file-manager: the group
// carries the sign-in guard, every route its consuming permission guard.
#include <memory>

#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "files/attachments/attachment_handler.hpp"
#include "files/events/events_handler.hpp"
#include "files/file_handler.hpp"
#include "files/tree/folder_handler.hpp"

namespace files {

struct FileManagerHandlers {
  std::shared_ptr<FileManagerFileHandler> files;
  std::shared_ptr<FileManagerAttachmentHandler> attachments;
  std::shared_ptr<FileManagerFolderHandler> folders;
  // None: GET /events answers 503 "file events stream is not configured".
  std::shared_ptr<FileManagerEventsHandler> events;
};

// The four permission keys the routes ask for.
std::vector<std::string> FileManagerPermissionKeys();

// Registers the routes in their fixed order; the handlers must outlive the
// router.
void RegisterFileManagerRoutes(kernel::http::Router& v1, const FileManagerHandlers& handlers,
                               const core::entity::Guards& guards);

}  // namespace files
