/*
 * Turns an attachment id or file id from a client into one attachment id, and keeps file states in
 * step when a record changes what it references. Resolving either checks a given attachment or
 * creates or finds one for a given file, and a failure becomes a single error object for the HTTP
 * answer. The lifecycle hooks come after that: activation marks newly named files, then release
 * reconciles dropped ones. No state is kept between calls; everything goes through the file
 * manager passed in, and the hooks do nothing when it lacks the lifecycle interface.
 */
#include "files/attachments/attachment_resolver.hpp"

#include <set>
#include <thread>

#include "files/errors.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace files::attachmentresolver {

using kernel::text::TrimSpace;

namespace {

constexpr int kListedAttachments = 100;
// How often a wait looks at its context.
constexpr std::chrono::milliseconds kWaitSlice{20};

// A blank field counts as missing: "  " gives the fallback, while " photo_id " gives "photo_id".
std::string FieldOr(std::string_view field, std::string_view fallback) {
  std::string trimmed(TrimSpace(field));
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// The field names go in as given; ResolveError trims them and fills in defaults when they are
// read.
kernel::Error Refuse(const Params& params, std::string_view code, std::optional<kernel::Error> cause = std::nullopt) {
  return kernel::Error(std::make_shared<ResolveError>(std::string(code), params.attachment_field, params.file_field,
                                                      std::move(cause)));
}

// Waits for d unless ctx ends first; false when it ended.
bool WaitFor(const kernel::Context& ctx, std::chrono::milliseconds d) {
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + d;
  while (!ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    // The last sleep is cut to the time left, so a 500 ms wait is not stretched to a full extra
    // slice, while a cancelled context is noticed after about one slice.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kWaitSlice, until - now));
  }
  return false;
}

// The type compares without regard to ASCII case, the id exactly: " Base_Photo " matches
// "base_photo", but id "AB1" does not match "ab1".
bool SameReference(const Attachment& a, std::string_view ref_type, std::string_view ref_id) {
  return kernel::text::ToLowerASCII(TrimSpace(a.ref_type)) == kernel::text::ToLowerASCII(TrimSpace(ref_type)) &&
         TrimSpace(a.ref_id) == TrimSpace(ref_id);
}

// Checks run from cheap to costly: parse, optional existence callback, then the file manager's
// read. Errors of the callback and the manager are returned unchanged; only a bad id, a missing
// attachment or a foreign one becomes a ResolveError.
kernel::Result<std::optional<Id>> ResolveAttachment(const kernel::Context& ctx, const Params& params,
                                                    std::string_view raw) {
  auto id = Id::Parse(raw);
  if (!id) return std::unexpected(Refuse(params, kInvalidAttachmentUUID, id.error()));
  // The callback runs only when the flag is set and a function was given; the flag alone adds no
  // check here.
  if (params.validate_attachment_exists && params.attachment_exists) {
    auto exists = params.attachment_exists(ctx, *id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected(Refuse(params, kAttachmentNotFound));
  }
  // With no manager there is no record to compare, so the parsed id is the answer.
  if (params.file_manager == nullptr) return std::optional<Id>(*id);
  // With a file manager the attachment is always read: a record may only
  // point at an attachment of its own reference, never at another record's
  // file.
  auto found = params.file_manager->GetAttachmentByID(ctx, *id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Refuse(params, kAttachmentNotFound));
  // Both halves must be non-blank before ownership is compared; a type without an id, or the
  // reverse, counts as no reference.
  const bool has_reference = !TrimSpace(params.ref_type).empty() && !TrimSpace(params.ref_id).empty();
  // A mismatch gets the same code as a missing attachment, so the client cannot tell that the id
  // exists under another record.
  if (has_reference && !SameReference(**found, params.ref_type, params.ref_id)) {
    return std::unexpected(Refuse(params, kAttachmentNotFound));
  }
  return std::optional<Id>(*id);
}

// Tries to create the attachment first and looks for an existing one only when that yields no id,
// repeating while the file is still being processed. The manager is checked before the id is
// parsed, so without one even a malformed id reports kFileManagerUnavailable.
kernel::Result<std::optional<Id>> ResolveFile(const kernel::Context& ctx, const Params& params, std::string_view raw) {
  AttachmentService* fm = params.file_manager;
  if (fm == nullptr) return std::unexpected(Refuse(params, kFileManagerUnavailable));
  auto file_id = Id::Parse(raw);
  if (!file_id) return std::unexpected(Refuse(params, kInvalidFileUUID, file_id.error()));

  auto wait = [&](int attempt) -> kernel::Result<void> {
    // No wait follows the last attempt, since nothing would use it: 31 attempts have at most 30
    // waits of 500 ms, about 15 seconds besides the calls themselves.
    if (attempt >= kAttempts - 1) return {};
    if (!WaitFor(ctx, kRetryWait)) return std::unexpected(ctx.Err().value_or(kernel::ErrCanceled()));
    return {};
  };
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto created = fm->CreateAttachment(ctx, {.file_id = *file_id,
                                              .ref_type = params.ref_type,
                                              .ref_id = params.ref_id,
                                              .category = params.category,
                                              .sort_order = 0,
                                              .is_primary = params.is_primary,
                                              .actor_id = params.actor_id});
    // A success with an empty id is not accepted as an answer; it falls through to the lookup
    // below.
    if (created && !created->id.Empty()) return std::optional<Id>(created->id);
    const bool not_ready = !created && created.error().Is(ErrFileNotReadyForAttachment());
    // Only "not ready" and "already exists" can lead to an id later; any other error ends the call
    // at once.
    if (!created && !not_ready && !created.error().Is(ErrAttachmentAlreadyExists())) {
      return std::unexpected(created.error());
    }
    auto file = fm->GetFileByID(ctx, *file_id);
    if (!file) return std::unexpected(file.error());
    // Processing that has failed will not become ready by waiting, so the loop ends early with
    // kCannotResolveFromFile. A file that is not found does not end it.
    if (*file && NormalizeFileStatus((*file)->status) == kFileStatusFailed) break;
    // A file that is not ready skips the listing and tries again, except on the final attempt,
    // which still looks once for an existing attachment before giving up.
    if (not_ready && attempt < kAttempts - 1) {
      if (auto waited = wait(attempt); !waited) return std::unexpected(waited.error());
      continue;
    }
    // Mainly reached when the attachment already exists: the reference's rows are searched for
    // this file and the first match wins. Only the first 100 rows are looked at.
    auto listed = fm->ListAttachmentsByReference(
        ctx, {.ref_type = params.ref_type, .ref_id = params.ref_id, .limit = kListedAttachments, .offset = 0});
    if (!listed) return std::unexpected(listed.error());
    for (const auto& a : listed->rows) {
      if (a.file_id == *file_id) return std::optional<Id>(a.id);
    }
    // The attachment was reported but not among the rows read, so the next attempt starts again
    // from creation.
    if (auto waited = wait(attempt); !waited) return std::unexpected(waited.error());
  }
  return std::unexpected(Refuse(params, kCannotResolveFromFile));
}

}  // namespace

ResolveError::ResolveError(std::string code, std::string attachment_field, std::string file_field,
                           std::optional<kernel::Error> cause)
    : code_(std::move(code)),
      attachment_field_(std::move(attachment_field)),
      file_field_(std::move(file_field)),
      cause_(std::move(cause)) {}

// Message and the error pointer both read the names through these two getters, so the text and the
// pointer name the same field.
std::string ResolveError::AttachmentField() const { return FieldOr(attachment_field_, "attachment_id"); }
std::string ResolveError::FileField() const { return FieldOr(file_field_, "file_id"); }

// Texts use the caller's field name: with file_field "photo_file_id", a bad id reads
// "photo_file_id is invalid UUID". A code outside the list falls back to the cause's message.
std::string ResolveError::Message() const {
  if (code_ == kRequireValue) return AttachmentField() + " or " + FileField() + " is required";
  if (code_ == kInvalidFileUUID) return FileField() + " is invalid UUID";
  if (code_ == kInvalidAttachmentUUID) return AttachmentField() + " is invalid UUID";
  if (code_ == kAttachmentNotFound) return AttachmentField() + " not found";
  if (code_ == kCannotResolveFromFile) return "cannot resolve attachment from " + FileField();
  if (code_ == kFileManagerUnavailable) return "file manager service is not configured";
  return cause_ ? cause_->Message() : "attachment resolve failed";
}

// Hands the cause to the error chain, so Is and As also find the parse error behind a refusal;
// null ends the chain.
std::shared_ptr<const kernel::ErrorNode> ResolveError::Unwrap() const { return cause_ ? cause_->Node() : nullptr; }

const ResolveError* AsResolveError(const kernel::Error& err) { return err.As<ResolveError>(); }

// The attachment id wins: when both are given, the file id is not even parsed. A blank string
// counts as absent, so "  " as attachment id with a file id set goes on to ResolveFile.
kernel::Result<std::optional<Id>> Resolve(const kernel::Context& ctx, const Params& params) {
  if (params.raw_attachment_id) {
    if (auto raw = TrimSpace(*params.raw_attachment_id); !raw.empty()) return ResolveAttachment(ctx, params, raw);
  }
  if (params.raw_file_id) {
    if (auto raw = TrimSpace(*params.raw_file_id); !raw.empty()) return ResolveFile(ctx, params, raw);
  }
  if (params.require_value) return std::unexpected(Refuse(params, kRequireValue));
  return std::optional<Id>();
}

}  // namespace files::attachmentresolver

namespace files {

using attachmentresolver::ResolveError;

// Sorts failures into two kinds: refusals the client can correct in its input, answered with 422
// and a pointer, and everything else, which keeps the default status 400 and has no pointer.
ResolveAnswer ResolveFailureAnswer(const kernel::Error& err, std::string_view title,
                                   const kernel::RequestValues* values) {
  ResolveAnswer answer;
  kernel::jsonapi::ErrorObject& object = answer.object;
  const ResolveError* refusal = attachmentresolver::AsResolveError(err);
  const std::string code = refusal ? refusal->Code() : std::string();
  // kFileManagerUnavailable is a ResolveError too, but no input field causes it, so it takes the
  // general branch.
  if (refusal && code != attachmentresolver::kFileManagerUnavailable &&
      (code == attachmentresolver::kRequireValue || code == attachmentresolver::kInvalidFileUUID ||
       code == attachmentresolver::kAttachmentNotFound || code == attachmentresolver::kInvalidAttachmentUUID ||
       code == attachmentresolver::kCannotResolveFromFile)) {
    answer.status = 422;
    object.title = "Validation error";
    object.detail = refusal->Message();
    // A missing value stays at "/data/attributes", because either field would satisfy it; the
    // other codes append the field at fault, such as "/data/attributes/photo_file_id".
    std::string pointer = "/data/attributes";
    if (code == attachmentresolver::kInvalidFileUUID || code == attachmentresolver::kCannotResolveFromFile) {
      pointer += "/" + refusal->FileField();
    } else if (code != attachmentresolver::kRequireValue) {
      pointer += "/" + refusal->AttachmentField();
    }
    object.source = kernel::jsonapi::ErrorSource{pointer};
  } else {
    object.title = kernel::text::TrimSpace(title).empty() ? std::string("Request failed") : std::string(title);
    object.detail = kernel::apperrors::ClientErrorText(err, answer.status, "file manager action failed", values);
  }
  return answer;
}

// Callers must test answered before using the id: attachment_id is empty both after a failure and
// when no id was sent.
ResolvedAttachment resolveAttachmentIDFromInput(kernel::http::Exchange& ex, std::string_view title,
                                                const attachmentresolver::Params& params) {
  auto resolved = attachmentresolver::Resolve(ex.Ctx(), params);
  if (resolved) return {.attachment_id = *resolved};
  auto answer = ResolveFailureAnswer(resolved.error(), title, ex.ValuesPtr().get());
  (void)kernel::response::WriteErrors(ex.Res(), answer.status, {std::move(answer.object)});
  return {.answered = true};
}

// A missing attachment is an empty result rather than an error, which lets the release hooks treat
// it as nothing to reconcile.
kernel::Result<std::optional<Id>> resolveFileIDFromAttachment(const kernel::Context& ctx,
                                                              AttachmentService* file_manager,
                                                              const Id& attachment_id) {
  if (attachment_id.Empty() || file_manager == nullptr) return std::optional<Id>();
  auto found = file_manager->GetAttachmentByID(ctx, attachment_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Id>();
  return std::optional<Id>((*found)->file_id);
}

namespace {

// Maps "no file" to the empty Id, the form in which the release hook expects "no reference".
Id OrEmpty(const std::optional<Id>& id) { return id.value_or(Id()); }

// The ids that are set, each once.
std::set<Id> IdSet(const std::vector<Id>& ids) {
  // The set also sorts, so ids are visited in ascending order whatever order the caller gave: {B,
  // empty, A, B} becomes A, B.
  std::set<Id> out;
  for (const auto& id : ids) {
    if (!id.Empty()) out.insert(id);
  }
  return out;
}

// A refusal to mark the file of a reference the record held before as well
// passes over it: only what a write newly names is refused.
kernel::Result<void> KeptUnlessNew(kernel::Result<void> marked, bool named_before) {
  if (marked || !named_before) return marked;
  // Only the two "gone" errors are passed over; a database failure, for example, still fails the
  // write even for a file named before.
  if (marked.error().Is(ErrFileNotFound()) || marked.error().Is(ErrAttachmentNotFound())) return {};
  return marked;
}

// An attachment gone by now cannot be named, like a file that is gone.
kernel::Result<void> AsFileRefusal(kernel::Result<void> marked) {
  if (!marked && marked.error().Is(ErrAttachmentNotFound())) return kernel::Fail(ErrFileNotFound());
  return marked;
}

}  // namespace

kernel::Result<void> activateFileReference(const kernel::Context& ctx, AttachmentService* file_manager,
                                           const Id& old_file_id, const Id& new_file_id, const Id& actor) {
  // A cast across to a separate interface: it gives null both for a null manager and for one that
  // does not implement LifecycleManager.
  auto* lifecycle = dynamic_cast<LifecycleManager*>(file_manager);
  if (lifecycle == nullptr || new_file_id.Empty()) return {};
  // An unchanged file is marked again as well; the comparison only decides whether its absence is
  // tolerated.
  return KeptUnlessNew(lifecycle->MarkFileActive(ctx, new_file_id, actor), new_file_id == old_file_id);
}

kernel::Result<void> activateAttachmentReference(const kernel::Context& ctx, AttachmentService* file_manager,
                                                 const Id& old_attachment_id, const Id& new_attachment_id,
                                                 const Id& actor) {
  // Each id becomes a one-element list; an empty one is dropped by IdSet, so clearing a reference
  // activates nothing.
  return activateAttachmentReferences(ctx, file_manager, {old_attachment_id}, {new_attachment_id}, actor);
}

kernel::Result<void> activateAttachmentReferences(const kernel::Context& ctx, AttachmentService* file_manager,
                                                  const std::vector<Id>& old_attachment_ids,
                                                  const std::vector<Id>& new_attachment_ids, const Id& actor) {
  auto* lifecycle = dynamic_cast<LifecycleManager*>(file_manager);
  if (lifecycle == nullptr) return {};
  const std::set<Id> olds = IdSet(old_attachment_ids);
  for (const auto& attachment : IdSet(new_attachment_ids)) {
    // With old {A, B} and new {B, C}, B and C are marked: a missing B is passed over, a missing C
    // stops the loop. Marks made before the stop are undone only if the caller's transaction rolls
    // back.
    auto marked = KeptUnlessNew(lifecycle->MarkAttachmentFileActive(ctx, attachment, actor), olds.contains(attachment));
    if (!marked) return AsFileRefusal(std::move(marked));
  }
  return {};
}

kernel::Result<void> releaseFileReference(const kernel::Context& ctx, AttachmentService* file_manager,
                                          const Id& old_file_id, const Id& new_file_id, const Id& actor) {
  auto* lifecycle = dynamic_cast<LifecycleManager*>(file_manager);
  // Without a change there is nothing to release. Otherwise the reconcile itself decides whether
  // the old file still has references, so a file shared with another record is not orphaned by
  // this call.
  if (lifecycle == nullptr || old_file_id.Empty() || old_file_id == new_file_id) return {};
  return lifecycle->ReconcileFileLifecycle(ctx, old_file_id, actor);
}

kernel::Result<void> releaseAttachmentReference(const kernel::Context& ctx, AttachmentService* file_manager,
                                                const Id& old_attachment_id, const Id& new_attachment_id,
                                                const Id& actor) {
  if (dynamic_cast<LifecycleManager*>(file_manager) == nullptr) return {};
  if (old_attachment_id.Empty() || old_attachment_id == new_attachment_id) return {};
  // The file is found through the old attachment, so its row must still be readable here; once it
  // is gone, no file is found and nothing is reconciled.
  auto old_file = resolveFileIDFromAttachment(ctx, file_manager, old_attachment_id);
  if (!old_file) return std::unexpected(old_file.error());
  // Two attachments may share one file. If the old and new attachment both lead to file F, the
  // file ids compare equal and F is left alone.
  auto new_file = resolveFileIDFromAttachment(ctx, file_manager, new_attachment_id);
  if (!new_file) return std::unexpected(new_file.error());
  return releaseFileReference(ctx, file_manager, OrEmpty(*old_file), OrEmpty(*new_file), actor);
}

// Compares attachment ids rather than files, unlike the single form: a dropped attachment whose
// file is also held by a kept one still gets that file reconciled, which leaves a referenced file
// active.
kernel::Result<void> releaseAttachmentReferences(const kernel::Context& ctx, AttachmentService* file_manager,
                                                 const std::vector<Id>& old_attachment_ids,
                                                 const std::vector<Id>& new_attachment_ids, const Id& actor) {
  auto* lifecycle = dynamic_cast<LifecycleManager*>(file_manager);
  if (lifecycle == nullptr) return {};
  const std::set<Id> news = IdSet(new_attachment_ids);
  for (const auto& attachment : IdSet(old_attachment_ids)) {
    if (news.contains(attachment)) continue;
    auto file = resolveFileIDFromAttachment(ctx, file_manager, attachment);
    if (!file) return std::unexpected(file.error());
    if (*file) {
      // The first failure ends the loop; files reconciled before it stay as they are, and later
      // ones are not visited.
      if (auto reconciled = lifecycle->ReconcileFileLifecycle(ctx, **file, actor); !reconciled) return reconciled;
    }
  }
  return {};
}

kernel::Result<void> syncFileLifecycleSwap(const kernel::Context& ctx, AttachmentService* file_manager,
                                           const Id& old_file_id, const Id& new_file_id, const Id& actor) {
  // Activation goes first so that a refused new file returns before the old one is touched.
  if (auto active = activateFileReference(ctx, file_manager, old_file_id, new_file_id, actor); !active) return active;
  return releaseFileReference(ctx, file_manager, old_file_id, new_file_id, actor);
}

kernel::Result<void> syncAttachmentLifecycleSwap(const kernel::Context& ctx, AttachmentService* file_manager,
                                                 const Id& old_attachment_id, const Id& new_attachment_id,
                                                 const Id& actor) {
  // The same order as for files: when the new attachment is refused, the old attachment's file
  // keeps its state.
  if (auto active = activateAttachmentReference(ctx, file_manager, old_attachment_id, new_attachment_id, actor);
      !active) {
    return active;
  }
  return releaseAttachmentReference(ctx, file_manager, old_attachment_id, new_attachment_id, actor);
}

kernel::Result<void> syncAttachmentLifecycleSet(const kernel::Context& ctx, AttachmentService* file_manager,
                                                const std::vector<Id>& old_attachment_ids,
                                                const std::vector<Id>& new_attachment_ids, const Id& actor) {
  // With old {A, B} and new {B, C}, the files of B and C are activated first, then only A's file
  // is reconciled.
  if (auto active = activateAttachmentReferences(ctx, file_manager, old_attachment_ids, new_attachment_ids, actor);
      !active) {
    return active;
  }
  return releaseAttachmentReferences(ctx, file_manager, old_attachment_ids, new_attachment_ids, actor);
}

}  // namespace files
