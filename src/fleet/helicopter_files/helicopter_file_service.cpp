/*
 * Answers lists of upload and creation requests item by item, so a refused item leaves the others
 * to go on. A creation validates the item, turns its completed upload into a file, resolves an
 * attachment for that file and stores the row, in that order. Once the file step has begun, a
 * failure hands the completed upload back to the file manager. The file manager may be absent, in
 * which case the operations that need it report that it is not configured.
 */
#include "fleet/helicopter_files/helicopter_file_service.hpp"

#include "files/errors.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "kernel/translate.hpp"

namespace fleet {

using helicopter_file::BulkItemError;
using kernel::text::TrimSpace;

namespace {

constexpr std::string_view kItemCreateFailed = "Create failed";
constexpr std::string_view kItemUploadIntentFailed = "Upload intent failed";
constexpr std::string_view kItemValidation = "Validation error";

// For items whose content is at fault (422); failures while carrying out a valid item are worded
// as 400.
BulkItemError ItemInvalid(std::string_view detail) {
  return {.status = 422, .title = std::string(kItemValidation), .detail = std::string(detail)};
}

// A failure's text for a 400 "Create failed": a database failure's text is
// replaced by the catalogue's message.
BulkItemError ItemCreateFailed(const kernel::Error& err) {
  return {
      .status = 400,
      .title = std::string(kItemCreateFailed),
      .detail = kernel::apperrors::ClientErrorText(err, 400, kernel::apperrors::ErrHelicopterFileCreateFailed.message)};
}
// Shows detail to the client word for word, so it is meant for fixed texts; a kernel::Error goes
// through the overload above.
BulkItemError ItemCreateFailed(std::string_view detail) {
  return {.status = 400, .title = std::string(kItemCreateFailed), .detail = std::string(detail)};
}

// The last element of a slash-separated path: "a/b.pdf" gives "b.pdf".
std::string_view LastPathElementOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b/" has become "a/b" and gives "b". A lone "/" is
  // returned as it is, and a path without a slash is its own last element.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

}  // namespace

// Takes one more than the greatest position, so 1, 2 and 5 give 6 and gaps are not filled. A
// section without rows gives 1.
kernel::Result<std::int64_t> HelicopterFileService::nextPositionByHelicopterSection(const kernel::Context& ctx,
                                                                                    const Id& helicopter_id,
                                                                                    std::string_view section) {
  auto rows = repo_->ListByHelicopterAndSection(ctx, helicopter_id, section);
  if (!rows) return std::unexpected(rows.error());
  std::int64_t greatest = 0;
  for (const auto& r : *rows) greatest = std::max(greatest, r.position);
  return greatest + 1;
}

// A position of 0 or below means that none was chosen, and the row goes to the end of its section.
// A positive position is stored as given, even if another row has it. The chosen position is
// written into the caller's row.
kernel::Result<void> HelicopterFileService::Create(const kernel::Context& ctx, HelicopterFile& row) {
  if (row.position <= 0) {
    auto next = nextPositionByHelicopterSection(ctx, row.helicopter_id, row.section);
    if (!next) return std::unexpected(next.error());
    row.position = *next;
  }
  return repo_->Create(ctx, row);
}

// Gives one result per input, in the same order, with index counting from 0. The chain of checks
// stops at the first that fails, so an item carries a single error, and the file manager is asked
// only when all the others have passed.
std::vector<helicopter_file::UploadIntentBulkItemResult> HelicopterFileService::RequestUploadIntentsBulk(
    const kernel::Context& ctx, const std::vector<helicopter_file::UploadIntentBulkInput>& inputs, const Id& actor) {
  std::vector<helicopter_file::UploadIntentBulkItemResult> out;
  out.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    helicopter_file::UploadIntentBulkItemResult item{.index = static_cast<int>(i)};
    // The trimmed copies are both checked and sent on, so a name of blanks counts as missing.
    const std::string name(TrimSpace(in.name));
    const std::string content_type(TrimSpace(in.content_type));
    // Checked inside the loop so that every item gets its own 400 when there is no file manager.
    if (!file_manager_) {
      item.error = {400, std::string(kItemUploadIntentFailed), std::string(kFileManagerNotConfigured)};
    } else if (TrimSpace(in.type) != "helicopter_file_upload") {
      item.error = ItemInvalid("type must be helicopter_file_upload");
    } else if (name.empty()) {
      item.error = ItemInvalid("name is required");
    } else if (content_type.empty()) {
      item.error = ItemInvalid("content_type is required");
    } else if (in.size_bytes < 0) {
      // A size of 0 passes, which is also what the body reader gives for an absent size.
      item.error = ItemInvalid("size_bytes must be greater than or equal to 0");
    } else if (auto grant = file_manager_->RequestFileUploadIntent(
                   ctx, {.name = name, .content_type = content_type, .size_bytes = in.size_bytes, .actor_id = actor});
               !grant) {
      item.error = {400, std::string(kItemUploadIntentFailed),
                    kernel::apperrors::ClientErrorText(grant.error(), 400,
                                                       kernel::apperrors::ErrHelicopterFileCreateFailed.message)};
    } else {
      item.success = true;
      item.grant = std::move(*grant);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Completes the upload and returns its file, or the file already stored under that name. made
// tells the caller what to give back if a later step fails, so it has to be looked at even when
// this call returns an error.
kernel::Result<files::File> HelicopterFileService::CreateFileFromUploadIntent(
    const kernel::Context& ctx, const FileFromIntent& in, std::optional<files::CompletedUpload>& made) const {
  // Cleared first so that a value from an earlier call cannot lead to the wrong upload being given
  // back.
  made.reset();
  if (!file_manager_) return kernel::Fail(std::string(kFileManagerNotConfigured));
  Id folder;
  // Blank text leaves folder empty, as an absent member does, but folder_provided below still
  // tells the two apart.
  if (in.folder_uuid && !TrimSpace(*in.folder_uuid).empty()) {
    auto parsed = Id::Parse(TrimSpace(*in.folder_uuid));
    if (!parsed) return std::unexpected(parsed.error());
    folder = *parsed;
  }
  auto file = file_manager_->CreateFileNodeFromUploadIntent(ctx,
                                                            {.upload_intent_id = in.upload_intent_id,
                                                             .folder_id = folder,
                                                             .folder_provided = in.folder_uuid.has_value(),
                                                             .name = in.file_name,
                                                             .actor_id = in.actor},
                                                            &made);
  if (file) {
    // Without an id there is nothing to attach the row to, so this counts as a failure.
    if (file->id.Empty()) return kernel::Fail("unable to create file from upload intent");
    return file;
  }
  // Only a duplicate name is resolved below; other errors go to the caller unchanged.
  if (!file.error().Is(files::ErrDuplicateName())) return file;
  // Every free name is taken: the file already there under that name is the
  // one this upload meant.
  if (folder.Empty()) {
    // The lookup by name needs a real folder, so without a chosen one the search is made in the
    // system root folder.
    auto root = file_manager_->GetOrCreateSystemRootFolder(ctx);
    if (!root) return std::unexpected(root.error());
    if (root->id.Empty()) return kernel::Fail("unable to resolve target folder");
    folder = root->id;
  }
  // The lookup uses the lowercase last element: "docs/Plan.PDF" is searched as "plan.pdf".
  const std::string name = kernel::text::ToLowerUnicode(LastPathElementOf(TrimSpace(in.file_name)));
  auto existing = file_manager_->GetFileByFolderAndName(ctx, folder, name);
  if (!existing) return std::unexpected(existing.error());
  // The name was reported as taken, yet no file answers to it, so there is nothing to return.
  if (!*existing) return kernel::Fail("duplicate file exists but cannot be resolved");
  return std::move(**existing);
}

// Inserts and reads back on the same transaction context, so the read sees the new row. The caller
// gets it with its helicopter and attachment loaded.
kernel::Result<HelicopterFile> HelicopterFileService::CreateAndRead(const kernel::Context& ctx, HelicopterFile row) {
  if (!file_manager_) return kernel::Fail(std::string(kFileManagerNotConfigured));
  std::optional<HelicopterFile> stored;
  auto done = file_manager_->InTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    // Create fills in the id, position and times, so it works on a copy and row stays as it was
    // given.
    HelicopterFile written = row;
    if (auto created = Create(tx, written); !created) return created;
    auto read = repo_->GetByID(tx, written.id);
    if (!read) return std::unexpected(read.error());
    // If the read finds nothing, the written row is returned, without the loaded helicopter and
    // attachment.
    stored = *read ? std::move(**read) : std::move(written);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // The body sets stored before it succeeds, so it holds a row once done is no error.
  return std::move(*stored);
}

// Does nothing if made is empty. The outcome is dropped because the caller already has the error
// that led here, and that is the one to report.
void HelicopterFileService::GiveBackUpload(const kernel::Context& ctx,
                                           const std::optional<files::CompletedUpload>& made) const {
  if (made && file_manager_) (void)file_manager_->GiveBackUpload(ctx, *made);
}

files::attachmentresolver::Params HelicopterFileService::AttachmentParams(const Id& file_id, const Id& helicopter_id,
                                                                          const Id& actor) const {
  // The callback holds its own share of the repository and does not depend on this service.
  // file_manager is a plain pointer, so the manager must outlive the use of these parameters.
  auto repo = repo_;
  return {.file_manager = file_manager_.get(),
          .raw_file_id = file_id.ToString(),
          .attachment_field = "file_uuid",
          .file_field = "file_uuid",
          .require_value = true,
          .ref_type = "helicopter",
          .ref_id = helicopter_id.ToString(),
          .category = std::string("helicopter_file"),
          .is_primary = false,
          .actor_id = actor,
          .attachment_exists = [repo](const kernel::Context& ctx, const Id& id) {
            return repo->AttachmentExists(ctx, id);
          }};
}

// Items run in input order and see the rows stored before them: if a section's greatest position
// is 3, two items for it without a position get 4 and 5. Checks that need no upload come first, so
// an invalid item is refused while its upload is still untouched.
std::vector<helicopter_file::CreateBulkItemResult> HelicopterFileService::CreateFromUploadIntentsBulk(
    const kernel::Context& ctx, const std::vector<helicopter_file::CreateBulkInput>& inputs, const Id& actor) {
  std::vector<helicopter_file::CreateBulkItemResult> out;
  out.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    helicopter_file::CreateBulkItemResult item{.index = static_cast<int>(i)};
    // Called on the spot, so a return ends this item and not the loop. An error returned is the
    // item's refusal; nullopt means that the row was stored.
    auto done = [&]() -> std::optional<BulkItemError> {
      const auto& in = inputs[i];
      if (!file_manager_) return ItemCreateFailed(kFileManagerNotConfigured);
      const std::string_view type = TrimSpace(in.type);
      if (type != "helicopter_file_create" && type != "helicopter_file") {
        return ItemInvalid("type must be helicopter_file_create or helicopter_file");
      }
      if (!IsValidHelicopterFileSection(in.section)) return ItemInvalid("section is invalid");
      auto helicopter = Id::Parse(TrimSpace(in.helicopter_id));
      if (!helicopter) return ItemInvalid("helicopter_id is invalid UUID");
      auto exists = repo_->HelicopterExists(ctx, *helicopter);
      // A failed query is a 400, while a helicopter that does not exist is a 422 on the item.
      if (!exists) return ItemCreateFailed(exists.error());
      if (!*exists) return ItemInvalid("helicopter_id not found");
      auto intent = Id::Parse(TrimSpace(in.upload_intent_uuid));
      if (!intent) return ItemInvalid("upload_intent_uuid is invalid UUID");
      const std::string file_name(TrimSpace(in.file_name));
      if (file_name.empty()) return ItemInvalid("file_name is required");
      // Checked here so that a malformed folder gets a 422 before the upload is touched; inside
      // CreateFileFromUploadIntent it would come out as a 400. Blank text counts as no folder.
      if (in.folder_uuid && !TrimSpace(*in.folder_uuid).empty() && !Id::Parse(TrimSpace(*in.folder_uuid))) {
        return ItemInvalid("folder_uuid is invalid UUID");
      }
      std::optional<files::CompletedUpload> made;
      auto file = CreateFileFromUploadIntent(
          ctx, {.upload_intent_id = *intent, .folder_uuid = in.folder_uuid, .file_name = file_name, .actor = actor},
          made);
      // From here on a failure gives the upload back.
      const auto failed = [&](BulkItemError error) {
        // Goes by made and not by file, so an upload completed before the file step failed is
        // given back as well.
        GiveBackUpload(ctx, made);
        return std::optional(std::move(error));
      };
      if (!file) return failed(ItemCreateFailed(file.error()));
      auto attachment = files::attachmentresolver::Resolve(ctx, AttachmentParams(file->id, *helicopter, actor));
      if (!attachment) {
        const auto* refusal = files::attachmentresolver::AsResolveError(attachment.error());
        // This one refusal is answered as a 422 with the resolver's own message; other resolver
        // failures become a 400 "Attach failed".
        if (refusal && refusal->Code() == files::attachmentresolver::kCannotResolveFromFile) {
          return failed(ItemInvalid(refusal->Message()));
        }
        return failed(
            BulkItemError{.status = 400,
                          .title = "Attach failed",
                          .detail = kernel::apperrors::ClientErrorText(
                              attachment.error(), 400, kernel::apperrors::ErrHelicopterFileInvalidPayload.message)});
      }
      // The section was validated in trimmed form, so it is trimmed again for storing. An absent
      // position becomes 0, which makes Create choose the next one.
      auto row = CreateAndRead(ctx, {.section = std::string(TrimSpace(in.section)),
                                     .position = in.position.value_or(0),
                                     .helicopter_id = *helicopter,
                                     .file_attachment_id = attachment->value_or(Id()),
                                     .created_by = actor,
                                     .updated_by = actor});
      if (!row) return failed(ItemCreateFailed(row.error()));
      item.row = std::move(*row);
      return std::nullopt;
    }();
    item.success = !done.has_value();
    item.error = std::move(done);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace fleet
