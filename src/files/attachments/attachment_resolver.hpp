#pragma once
// What records of other modules use to point at file manager files: the
// attachment resolver, which turns an attachment id or a file id sent by a
// client into an attachment id, and the lifecycle hooks, which a handler calls
// after it has changed which files its record references.
//
//   auto id = files::resolveAttachmentIDFromInput(ex, "Update failed",
//       {.file_manager = fm, .raw_file_id = body.photo_file_id, .file_field = "photo_file_id",
//        .ref_type = "base_photo", .ref_id = base_id_text, .actor_id = actor});
//   if (id.answered) return {};           // the error answer is written
//   ... save the record with id.attachment_id, then activate it (below) ...
//
// An empty id means "no reference" everywhere.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "files/attachments/attachment_service.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/jsonapi.hpp"

namespace files::attachmentresolver {

struct Params {
  AttachmentService* file_manager = nullptr;  // optional
  std::optional<std::string> raw_attachment_id;
  std::optional<std::string> raw_file_id;
  std::string attachment_field;  // empty: "attachment_id"
  std::string file_field;        // empty: "file_id"
  bool require_value = false;
  std::string ref_type;
  std::string ref_id;
  std::optional<std::string> category;
  bool is_primary = false;
  Id actor_id;
  bool validate_attachment_exists = false;
  // Replaces the file manager's lookup when checking existence.
  std::function<kernel::Result<bool>(const kernel::Context&, const Id&)> attachment_exists;
};

// The resolver's refusal codes.
inline constexpr std::string_view kRequireValue = "require_value";
inline constexpr std::string_view kInvalidFileUUID = "invalid_file_uuid";
inline constexpr std::string_view kInvalidAttachmentUUID = "invalid_attachment_uuid";
inline constexpr std::string_view kAttachmentNotFound = "attachment_not_found";
inline constexpr std::string_view kCannotResolveFromFile = "cannot_resolve_from_file";
inline constexpr std::string_view kFileManagerUnavailable = "file_manager_unavailable";

// A refusal of Resolve: its code, the two field names as given, and the
// cause (reachable through Is and As).
class ResolveError final : public kernel::ErrorNode {
 public:
  ResolveError(std::string code, std::string attachment_field, std::string file_field,
               std::optional<kernel::Error> cause = std::nullopt);
  const std::string& Code() const { return code_; }
  // The field names trimmed, "attachment_id" and "file_id" when empty.
  std::string AttachmentField() const;
  std::string FileField() const;
  std::string Message() const override;
  std::shared_ptr<const kernel::ErrorNode> Unwrap() const override;

 private:
  std::string code_;
  std::string attachment_field_;
  std::string file_field_;
  std::optional<kernel::Error> cause_;
};

// How long Resolve waits between two attempts at a file still in
// processing, and how many attempts it makes.
inline constexpr std::chrono::milliseconds kRetryWait{500};
inline constexpr int kAttempts = 31;

// The attachment id for the input, or none (no id given and none
// required). A given attachment id is parsed and, with a file manager, read;
// when a reference is set, the attachment must belong to it. A file id gets
// an attachment of the reference, waiting while the file is processed (the
// wait ends with ctx, answering ctx's error). Refusals are ResolveErrors;
// the file manager's own errors pass through.
kernel::Result<std::optional<Id>> Resolve(const kernel::Context& ctx, const Params& params);

// The ResolveError along err's chain, or nullptr.
const ResolveError* AsResolveError(const kernel::Error& err);

}  // namespace files::attachmentresolver

namespace files {

struct ResolvedAttachment {
  std::optional<Id> attachment_id;
  bool answered = false;  // an error answer was written; the caller returns
};

// Resolve with the request's context; a refusal is answered with one JSON:API
// error: 422 "Validation error" with the refusal's detail and pointer, or 400
// with title ("Request failed" when empty) and the error's text (a database
// failure's text is logged, not sent).
ResolvedAttachment resolveAttachmentIDFromInput(kernel::http::Exchange& ex, std::string_view title,
                                                const attachmentresolver::Params& params);

// The answer resolveAttachmentIDFromInput gives a failure of Resolve, for a
// caller that writes it through its own error writer: the status and the one
// error object (code and error code left empty).
struct ResolveAnswer {
  int status = 400;
  kernel::jsonapi::ErrorObject object;
};
ResolveAnswer ResolveFailureAnswer(const kernel::Error& err, std::string_view title,
                                   const kernel::RequestValues* values);

// The file of an attachment, or none (an id that is not 16 bytes, no file
// manager, no attachment).
kernel::Result<std::optional<Id>> resolveFileIDFromAttachment(const kernel::Context& ctx,
                                                              AttachmentService* file_manager,
                                                              const Id& attachment_id);

// The hooks act only when the file manager also offers the lifecycle
// operations; they return the first error and undo nothing. A write that
// changes which files its record references runs the activation inside its
// own transaction and the release once it has committed:
//
//   WithTransaction(ctx, pool, [&](const kernel::Context& tx) {
//     ... write the row naming new_id ...
//     return files::activateAttachmentReference(tx, fm, old_id, new_id, actor);  // a refusal rolls back
//   });
//   (void)files::releaseAttachmentReference(ctx, fm, old_id, new_id, actor);
//
// so that an orphan clean-up of the newly named file runs wholly before the
// write (which is then refused and writes nothing) or after it (and finds
// the file referenced).

// In the transaction ctx carries: the file the record names now becomes
// active under the file's lock. ErrFileNotFound when a newly named file is
// missing, trashed or removed by the orphan clean-up; a file the record
// named before as well is marked again, and passed over when gone.
kernel::Result<void> activateFileReference(const kernel::Context& ctx, AttachmentService* file_manager,
                                           const Id& old_file_id, const Id& new_file_id, const Id& actor);
// The same for the attachment's file; ErrFileNotFound also when a newly
// named attachment is gone (the attachment is held by a locking read until
// the transaction ends).
kernel::Result<void> activateAttachmentReference(const kernel::Context& ctx, AttachmentService* file_manager,
                                                 const Id& old_attachment_id, const Id& new_attachment_id,
                                                 const Id& actor);
// The same for every attachment of the new set (each once).
kernel::Result<void> activateAttachmentReferences(const kernel::Context& ctx, AttachmentService* file_manager,
                                                  const std::vector<Id>& old_attachment_ids,
                                                  const std::vector<Id>& new_attachment_ids, const Id& actor);

// After the write committed: the file the record no longer names (the old
// one, when another) is reconciled.
kernel::Result<void> releaseFileReference(const kernel::Context& ctx, AttachmentService* file_manager,
                                          const Id& old_file_id, const Id& new_file_id, const Id& actor);
// The same for the old attachment's file, when it is not the new one's.
kernel::Result<void> releaseAttachmentReference(const kernel::Context& ctx, AttachmentService* file_manager,
                                                const Id& old_attachment_id, const Id& new_attachment_id,
                                                const Id& actor);
// The files of the attachments dropped from the old set.
kernel::Result<void> releaseAttachmentReferences(const kernel::Context& ctx, AttachmentService* file_manager,
                                                 const std::vector<Id>& old_attachment_ids,
                                                 const std::vector<Id>& new_attachment_ids, const Id& actor);

// Activation then release in one call, for a write with nothing newly named
// to hold (a delete) or a caller already inside its write's transaction.
kernel::Result<void> syncAttachmentLifecycleSwap(const kernel::Context& ctx, AttachmentService* file_manager,
                                                 const Id& old_attachment_id, const Id& new_attachment_id,
                                                 const Id& actor);
kernel::Result<void> syncFileLifecycleSwap(const kernel::Context& ctx, AttachmentService* file_manager,
                                           const Id& old_file_id, const Id& new_file_id, const Id& actor);
kernel::Result<void> syncAttachmentLifecycleSet(const kernel::Context& ctx, AttachmentService* file_manager,
                                                const std::vector<Id>& old_attachment_ids,
                                                const std::vector<Id>& new_attachment_ids, const Id& actor);

}  // namespace files
