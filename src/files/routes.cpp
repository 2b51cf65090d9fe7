/*
 * Builds the file manager's route table by joining a permission guard and a bound handler method
 * for each entry. Op turns a method of one of the three shared handler objects into the plain
 * callable the router stores, and the local guard function asks the guards for a check on one of
 * the four keys. In each list the guard stands before the handler, so a refused request does not
 * reach the method. The event stream is mounted through its own function, with a stand-alone
 * handler when none is given.
 */
#include "files/routes.hpp"

namespace files {

namespace {

constexpr std::string_view kRead = "file_manager.read";
constexpr std::string_view kCreate = "file_manager.create";
constexpr std::string_view kUpdate = "file_manager.update";
constexpr std::string_view kDelete = "file_manager.delete";

// The closure holds its own shared pointer, so the handler object lives as long as the route does.
// The pointer is dereferenced when a request arrives, not at registration, so a null handler would
// go unnoticed until then.
template <class H>
kernel::http::Handler Op(std::shared_ptr<H> handler, kernel::Result<void> (H::*op)(kernel::http::Exchange&) const) {
  return [handler = std::move(handler), op](kernel::http::Exchange& ex) { return ((*handler).*op)(ex); };
}

}  // namespace

std::vector<std::string> FileManagerPermissionKeys() {
  return {std::string(kRead), std::string(kCreate), std::string(kUpdate), std::string(kDelete)};
}

void RegisterFileManagerRoutes(kernel::http::Router& v1, const FileManagerHandlers& h, const core::entity::Guards& guards) {
  auto group = v1.Group("/file-manager", {guards.auth});
  // Captures by reference, which is enough because guard is called during registration and is not
  // stored.
  auto guard = [&](std::string_view key) { return guards.permission(std::string(key)); };
  using F = FileManagerFileHandler;
  using A = FileManagerAttachmentHandler;
  using D = FileManagerFolderHandler;
  group.Get("/get-all", {guard(kRead), Op(h.folders, &D::ListAll)});
  // A handler built on nullptr takes the place of a missing one, so the path exists either way.
  MountFileEvents(group, h.events ? h.events : std::make_shared<FileManagerEventsHandler>(nullptr), guard(kRead));
  group.Get("/trash/get-all", {guard(kRead), Op(h.folders, &D::ListTrashItems)});
  group.Patch("/move", {guard(kUpdate), Op(h.folders, &D::MoveNodes)});
  group.Delete("/delete", {guard(kDelete), Op(h.folders, &D::DeleteNodesBulk)});
  // Restoring counts as an update, while purging below asks for the delete key.
  group.Patch("/restore", {guard(kUpdate), Op(h.folders, &D::RestoreNodesBulk)});
  group.Delete("/purge-delete", {guard(kDelete), Op(h.folders, &D::PurgeNodesBulk)});
  auto folders = group.Group("/folders");
  folders.Post("/create", {guard(kCreate), Op(h.folders, &D::CreateFolder)});
  folders.Get("/get/:uuid", {guard(kRead), Op(h.folders, &D::GetFolder)});
  folders.Patch("/update/:uuid", {guard(kUpdate), Op(h.folders, &D::UpdateFolder)});
  auto files = group.Group("/files");
  files.Post("/create", {guard(kCreate), Op(h.files, &F::CreateFile)});
  files.Post("/create-aircraft-image", {guard(kCreate), Op(h.files, &F::CreateAircraftImage)});
  files.Post("/create-base-image", {guard(kCreate), Op(h.files, &F::CreateBaseImage)});
  files.Post("/create-dul-image", {guard(kCreate), Op(h.files, &F::CreateDULImage)});
  files.Post("/create-user-image", {guard(kCreate), Op(h.files, &F::CreateUserImage)});
  files.Post("/upload", {guard(kCreate), Op(h.files, &F::UploadFile)});
  files.Post("/upload-aircraft-image", {guard(kCreate), Op(h.files, &F::UploadAircraftImage)});
  files.Post("/upload-base-image", {guard(kCreate), Op(h.files, &F::UploadBaseImage)});
  // The DUL picture upload is the base picture upload itself.
  files.Post("/upload-dul-image", {guard(kCreate), Op(h.files, &F::UploadBaseImage)});
  files.Post("/upload-user-image", {guard(kCreate), Op(h.files, &F::UploadUserImage)});
  // A DELETE that asks for the create key: whoever may start an upload may also give it up.
  files.Delete("/cancel-upload", {guard(kCreate), Op(h.files, &F::CancelUpload)});
  files.Get("/get/:uuid", {guard(kRead), Op(h.files, &F::GetFile)});
  files.Patch("/update/:uuid", {guard(kUpdate), Op(h.files, &F::UpdateFile)});
  auto attachments = group.Group("/attachments");
  attachments.Post("/create", {guard(kCreate), Op(h.attachments, &A::CreateAttachment)});
  attachments.Get("/get-all", {guard(kRead), Op(h.attachments, &A::ListAttachments)});
  attachments.Get("/get/:uuid", {guard(kRead), Op(h.attachments, &A::GetAttachment)});
  attachments.Delete("/delete/:uuid", {guard(kDelete), Op(h.attachments, &A::DeleteAttachment)});
}

}  // namespace files
