#pragma once
// The helicopter file service: the next position of a new row, the sort
// allow-list of lists, and the two bulk operations of the upload road
// through the file manager (upload intents; files created from completed
// intents, attached to the helicopter and written as rows). The other
// operations pass through to the store.
//
//   auto service = std::make_shared<fleet::HelicopterFileService>(repo);
//   service->WithFileManagerService(file_manager);          // start-up always hands it in
//   auto items = service->CreateFromUploadIntentsBulk(ctx, inputs, actor);
//
// The file of a creation must commit before its attachment: the processing
// worker makes it ready only once it sees it. So a creation that fails after
// its file was made gives the upload back (GiveBackUpload): the file and its
// attachment go, and the same upload can be sent again. Items of a bulk
// operation share no transaction.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/attachments/attachment_resolver.hpp"
#include "files/file_manager_service.hpp"
#include "fleet/helicopter_files/helicopter_file.hpp"

namespace fleet {

// "file manager service is not configured".
inline constexpr std::string_view kFileManagerNotConfigured = "file manager service is not configured";

// What steps 7 and 8 of a creation need: the intent, the folder as sent
// (none: not sent) and the trimmed file name.
struct FileFromIntent {
  Id upload_intent_id;
  std::optional<std::string> folder_uuid;  // parsed by the caller; blank: the hidden root
  std::string file_name;
  Id actor;
};

class HelicopterFileService final : public helicopter_file::Service {
 public:
  explicit HelicopterFileService(std::shared_ptr<helicopter_file::Repository> repo) : repo_(std::move(repo)) {}

  // Hands in the file manager; returns the service itself.
  HelicopterFileService& WithFileManagerService(std::shared_ptr<files::FileManagerService> file_manager) {
    file_manager_ = std::move(file_manager);
    return *this;
  }
  files::FileManagerService* FileManager() const { return file_manager_.get(); }

  kernel::Result<bool> AttachmentExists(const kernel::Context& ctx, const Id& attachment_id) override {
    return repo_->AttachmentExists(ctx, attachment_id);
  }
  // A position of 0 or less becomes 1 + the greatest position above 0 of
  // the row's helicopter and section (1 when there is none); nothing is
  // locked or renumbered.
  kernel::Result<void> Create(const kernel::Context& ctx, HelicopterFile& row) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) override { return repo_->Delete(ctx, id); }
  kernel::Result<void> WithRowLocked(const kernel::Context& ctx, const Id& id, const Body& fn) override {
    return repo_->WithRowLocked(ctx, id, fn);
  }
  kernel::Result<std::optional<HelicopterFile>> GetByID(const kernel::Context& ctx, const Id& id) override {
    return repo_->GetByID(ctx, id);
  }
  kernel::Result<bool> HelicopterExists(const kernel::Context& ctx, const Id& helicopter_id) override {
    return repo_->HelicopterExists(ctx, helicopter_id);
  }
  // sort is a key (normalizeHelicopterFileSort).
  kernel::Result<helicopter_file::Page> List(const kernel::Context& ctx, std::string_view filter,
                                             std::string_view sort, std::int64_t limit,
                                             std::int64_t offset) override {
    return repo_->List(ctx, filter, normalizeHelicopterFileSort(sort), limit, offset);
  }
  kernel::Result<std::vector<HelicopterFile>> ListByHelicopter(const kernel::Context& ctx,
                                                               const Id& helicopter_id) override {
    return repo_->ListByHelicopter(ctx, helicopter_id);
  }
  kernel::Result<std::vector<HelicopterFile>> ListByHelicopterAndSection(const kernel::Context& ctx,
                                                                         const Id& helicopter_id,
                                                                         std::string_view section) override {
    return repo_->ListByHelicopterAndSection(ctx, helicopter_id, section);
  }
  kernel::Result<std::vector<HelicopterFile>> ListByHelicopters(const kernel::Context& ctx,
                                                                const std::vector<Id>& helicopter_ids) override {
    return repo_->ListByHelicopters(ctx, helicopter_ids);
  }
  kernel::Result<void> Update(const kernel::Context& ctx, HelicopterFile& row) override {
    return repo_->Update(ctx, row);
  }

  std::vector<helicopter_file::UploadIntentBulkItemResult> RequestUploadIntentsBulk(
      const kernel::Context& ctx, const std::vector<helicopter_file::UploadIntentBulkInput>& inputs,
      const Id& actor) override;
  std::vector<helicopter_file::CreateBulkItemResult> CreateFromUploadIntentsBulk(
      const kernel::Context& ctx, const std::vector<helicopter_file::CreateBulkInput>& inputs,
      const Id& actor) override;

  // ---- the steps a single creation shares with the bulk one ----

  // The file of a completed upload intent placed in the folder (or the
  // hidden root); on the file manager's duplicate name the existing file of
  // that name is reused. Failures are the detail of a 400 "Create failed":
  // the file manager's errors, or the fixed texts "unable to create file
  // from upload intent", "unable to resolve target folder" and "duplicate
  // file exists but cannot be resolved". Needs the file manager.
  // When this call made the file, made receives what gives it back.
  kernel::Result<files::File> CreateFileFromUploadIntent(const kernel::Context& ctx, const FileFromIntent& in,
                                                         std::optional<files::CompletedUpload>& made) const;
  // The row (its position first, when none was given) and its read-back in
  // one transaction: the row as stored.
  kernel::Result<HelicopterFile> CreateAndRead(const kernel::Context& ctx, HelicopterFile row);
  // Undoes what CreateFileFromUploadIntent made for a creation that failed
  // later; nothing when it made nothing. A failure is logged by the file
  // manager.
  void GiveBackUpload(const kernel::Context& ctx, const std::optional<files::CompletedUpload>& made) const;
  // The resolver's parameters that attach file_id to the helicopter
  // (reference "helicopter", category "helicopter_file", not primary, a
  // value required, this store's AttachmentExists).
  files::attachmentresolver::Params AttachmentParams(const Id& file_id, const Id& helicopter_id,
                                                     const Id& actor) const;

 private:
  kernel::Result<std::int64_t> nextPositionByHelicopterSection(const kernel::Context& ctx, const Id& helicopter_id,
                                                               std::string_view section);

  std::shared_ptr<helicopter_file::Repository> repo_;
  std::shared_ptr<files::FileManagerService> file_manager_;
};

}  // namespace fleet
