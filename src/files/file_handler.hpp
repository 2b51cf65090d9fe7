#pragma once
// The file endpoints under /api/v1/file-manager/files: upload intents in
// bulk, files created from completed intents, cancelled intents, one file
// read, renamed or moved, and the pictures of aircraft, bases, users and DUL
// notices placed in their fixed folders.
//
//   auto files = std::make_shared<files::FileManagerFileHandler>(service, storage, lookups);
//   group.Post("/upload", {permission("file_manager.create"), [files](auto& ex) { return files->UploadFile(ex); }});
//
// The list operations take a JSON:API document whose data is a list; each
// item succeeds or fails on its own and the answer reports every item with
// total, success, failed and partial_success. Errors leave through
// files/error_mapping.hpp.
#include <memory>

#include "files/file_manager_service.hpp"
#include "files/storage/object_storage.hpp"
#include "files/record_lookups.hpp"
#include "kernel/http/exchange.hpp"

namespace files {

// The record services the image endpoints read; each may be missing.
struct ImageRecordLookups {
  std::shared_ptr<HelicopterLookup> helicopters;
  std::shared_ptr<BaseLookup> bases;
  std::shared_ptr<UserLookup> users;
  std::shared_ptr<DULLookup> duls;
  // Decides who may replace a record's earlier pictures; none: nobody but
  // the user for their own picture.
  PermissionCheck permissions;
};

class FileManagerFileHandler {
 public:
  // storage may be null (answers then carry no download address).
  FileManagerFileHandler(std::shared_ptr<FileManagerService> service, std::shared_ptr<DownloadURLStorage> storage,
                         ImageRecordLookups lookups = {});

  kernel::Result<void> UploadFile(kernel::http::Exchange& ex) const;
  kernel::Result<void> CreateFile(kernel::http::Exchange& ex) const;
  kernel::Result<void> CancelUpload(kernel::http::Exchange& ex) const;
  kernel::Result<void> GetFile(kernel::http::Exchange& ex) const;
  kernel::Result<void> UpdateFile(kernel::http::Exchange& ex) const;

  // Upload intents for image types only.
  kernel::Result<void> UploadAircraftImage(kernel::http::Exchange& ex) const;
  kernel::Result<void> UploadBaseImage(kernel::http::Exchange& ex) const;
  kernel::Result<void> UploadDULImage(kernel::http::Exchange& ex) const { return UploadBaseImage(ex); }
  kernel::Result<void> UploadUserImage(kernel::http::Exchange& ex) const;

  // An aircraft, base or user folder holds one picture. An earlier picture
  // still being uploaded or processed refuses the item with 404 "file not
  // found" and nothing is created. Otherwise the new picture is created
  // first (a failed create keeps the current one) and then the earlier ones
  // are removed ("ready" ones through trash and purge, "failed" ones with
  // their objects); when one cannot be removed, the new picture goes again
  // and the item fails. Removing earlier pictures needs "helicopter.update",
  // "base.update" or "user.update" (or being that user); without it the item
  // fails with 403 and nothing is created. DUL pictures accumulate.
  kernel::Result<void> CreateAircraftImage(kernel::http::Exchange& ex) const;
  kernel::Result<void> CreateBaseImage(kernel::http::Exchange& ex) const;
  kernel::Result<void> CreateDULImage(kernel::http::Exchange& ex) const;
  kernel::Result<void> CreateUserImage(kernel::http::Exchange& ex) const;

 private:
  enum class ImageKind { Aircraft, Base, User, DUL };
  kernel::Result<void> UploadIntents(kernel::http::Exchange& ex, std::string_view image_kind) const;
  kernel::Result<void> CreateImage(kernel::http::Exchange& ex, ImageKind kind) const;

  std::shared_ptr<FileManagerService> service_;
  std::shared_ptr<DownloadURLStorage> storage_;
  ImageRecordLookups lookups_;
};

// Lower-cased; each run of characters other than a-z and 0-9 becomes one
// "-"; "-" at both ends dropped; "user" when nothing is left.
std::string sanitizeFolderName(std::string_view name);

}  // namespace files
