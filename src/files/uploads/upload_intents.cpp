// Upload intents: the presigned upload, its completion with the hand-off to
// processing (outbox row in the completion's transaction, or a direct queue
// message), and its cancellation.
#include <cctype>
#include <chrono>

#include "core/db/db.hpp"
#include "files/errors.hpp"
#include "files/file_manager_service.hpp"
#include "kernel/database_error.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace files {

using kernel::text::TrimSpace;

namespace {

// Applies only when the storage answer carries no expiry time.
constexpr std::chrono::minutes kDefaultUploadWindow{15};
constexpr std::size_t kMaxFailureReasonBytes = 1024;
constexpr std::string_view kOctetStream = "application/octet-stream";

// Both values are trimmed and a blank one counts as empty: "  " and " a.txt " give "a.txt". If
// both are blank the result is empty, so callers that need a value must add their own default.
std::string FirstNonEmpty(std::string_view a, std::string_view b) {
  const std::string_view t = TrimSpace(a);
  return std::string(t.empty() ? TrimSpace(b) : t);
}

// The guarded marks answer with this error when no row matched. Callers that can lose a race test
// for it to tell a lost race from a database failure.
bool IsNoRow(const kernel::Error& err) { return err.Is(core::db::ErrNotFound()); }

}  // namespace

// Chooses the completion route. The outbox, its serializer and a repository able to run
// transactions must all be present, otherwise the completion goes the direct way.
// completeFileUploadIntentDurable relies on this test: its cast to a reference throws if the
// repository is of another kind.
bool FileManagerService::TransactionalHandOff() const {
  return file_outbox_ && file_outbox_serializer_ && dynamic_cast<FileTransactionalRepository*>(files_.get());
}

// Swaps the copy in memory for the stored row, so that values set on writing are seen. If the row
// is not found, the caller's copy comes back unchanged; only a failed read is an error.
kernel::Result<File> FileManagerService::ReadBack(const kernel::Context& ctx, File file) {
  auto got = files_->GetByIDAny(ctx, file.id);
  if (!got) return std::unexpected(got.error());
  if (*got) return std::move(**got);
  return file;
}

// Checks the request, presigns the upload, stores a pending intent and builds the grant from that
// intent. No file row exists yet; it is made on completion. A failed check or a failed presign
// leaves no intent behind.
kernel::Result<FileUploadIntentGrant> FileManagerService::RequestFileUploadIntent(
    const kernel::Context& ctx, const RequestFileUploadIntentParams& params) {
  if (!storage_) return std::unexpected(ErrStorageUnavailable());
  if (!intents_) return std::unexpected(ErrUploadIntentRepositoryDisabled());
  if (auto ok = CheckDeclaredSize(params.size_bytes); !ok) return std::unexpected(ok.error());
  auto name = normalizeUploadFileName(upload_policy_, params.name);
  if (!name) return std::unexpected(name.error());
  std::string type = normalizeMimeTypeToken(params.content_type);
  // The default is filled in before the policy check, so the policy judges the same type that is
  // presigned and later compared with the stored object.
  if (type.empty()) type = kOctetStream;
  if (auto ok = validateUploadAgainstPolicy(upload_policy_, name->name, type, params.size_bytes); !ok) {
    return std::unexpected(ok.error());
  }

  const std::string key = buildImmutableFileObjectKey(name->name, core::db::NowUTC());
  auto presigned =
      storage_->PresignPutObject(ctx, {.object_key = key, .content_type = type, .size_bytes = params.size_bytes});
  if (!presigned) return std::unexpected(presigned.error());

  FileUploadIntent intent;
  intent.id = kernel::uuidv7::MustNew();
  intent.name = name->name;
  intent.name_normalized = name->normalized;
  intent.extension = extensionFromName(name->name);
  intent.size_bytes = static_cast<std::uint64_t>(params.size_bytes);
  intent.mime_type = type;
  intent.bucket = std::string(TrimSpace(presigned->bucket));
  // The key reported by storage wins over the one built here, because completion looks the object
  // up under the key kept in the intent.
  intent.object_key = FirstNonEmpty(presigned->object_key, key);
  intent.status = std::string(kUploadIntentPending);
  // A zero time point counts as "not given": a request at 10:00 then expires at 10:15. A given
  // time is cut to whole milliseconds, so 12.3456 s becomes 12.345 s.
  intent.expires_at = presigned->expires_at == kernel::Instant{}
                          ? core::db::NowUTC() + kDefaultUploadWindow
                          : std::chrono::time_point_cast<std::chrono::milliseconds>(presigned->expires_at);
  intent.created_by = params.actor_id;
  intent.updated_by = params.actor_id;
  // Stored before the grant is returned, so a client never holds an upload URL whose intent could
  // not be saved.
  if (auto stored = intents_->CreateUploadIntent(ctx, intent); !stored) return std::unexpected(stored.error());

  FileUploadIntentGrant grant;
  grant.upload_intent_id = intent.id;
  grant.bucket = intent.bucket;
  grant.object_key = intent.object_key;
  grant.name = intent.name;
  grant.mime_type = intent.mime_type;
  grant.size_bytes = static_cast<std::int64_t>(intent.size_bytes);
  grant.method = std::string(TrimSpace(presigned->method));
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold. "put" becomes "PUT", and a blank method falls back to "PUT" below.
  for (char& c : grant.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (grant.method.empty()) grant.method = "PUT";
  grant.upload_url = std::string(TrimSpace(presigned->url));
  grant.headers = cloneTrimmedStringMap(presigned->headers);
  grant.expires_at = intent.expires_at;
  return grant;
}

// Completion and cancellation both start with this read, which keeps the ownership rule in one
// place. Callers must have checked intents_ first.
kernel::Result<FileUploadIntent> FileManagerService::ReadOwnIntent(const kernel::Context& ctx, const Id& id,
                                                                   const Id& actor) {
  auto intent = intents_->GetUploadIntentByID(ctx, id);
  if (!intent) return std::unexpected(intent.error());
  // Someone else's intent is answered as no intent at all.
  if (!*intent || (*intent)->created_by != actor) return std::unexpected(ErrUploadIntentNotFound());
  return std::move(**intent);
}

// Works in three stages. prepareCompletion talks to storage before the transaction opens,
// finishCompletion writes the rows inside it, and a direct queue message is sent after it. A
// failed send is returned as an error although the file row exists by then; handOff tries to mark
// that row failed.
kernel::Result<File> FileManagerService::CompleteFileUploadIntent(const kernel::Context& ctx,
                                                                  const CompleteFileUploadIntentParams& params) {
  auto prepared = prepareCompletion(ctx, params);
  if (!prepared) return std::unexpected(prepared.error());
  std::optional<File> hand_off;
  auto file = core::db::ValueThrough([&](const auto& body) { return InTransaction(ctx, body); },
                                     [&](const kernel::Context& tx) -> kernel::Result<File> {
                                       // Cleared at each start of the body, so if the body is run
                                       // again no file from an earlier run is handed off.
                                       hand_off.reset();
                                       return finishCompletion(tx, *prepared, params.actor_id, hand_off);
                                     });
  if (!file) return std::unexpected(file.error());
  // Set only when completeDirect created the file. On the outbox route it stays empty, because the
  // outbox row already carries the message. Sending after the transaction keeps a worker from
  // receiving a job for a row it cannot see yet.
  if (hand_off) {
    if (auto sent = handOff(ctx, *file, params.actor_id); !sent) return std::unexpected(sent.error());
  }
  return file;
}

// Decides from the intent's state whether there is anything to complete. The returned object is
// empty exactly when the intent was already completed; finishCompletion branches on that.
kernel::Result<FileManagerService::UploadCompletion> FileManagerService::prepareCompletion(
    const kernel::Context& ctx, const CompleteFileUploadIntentParams& params) {
  if (!storage_) return std::unexpected(ErrStorageUnavailable());
  if (!intents_) return std::unexpected(ErrUploadIntentRepositoryDisabled());
  auto intent = ReadOwnIntent(ctx, params.upload_intent_id, params.actor_id);
  if (!intent) return std::unexpected(intent.error());

  const std::string status = NormalizeFileUploadIntentStatus(intent->status);
  // Lets a client repeat a completion whose answer it lost: the second call skips storage and gets
  // the existing file.
  if (status == kUploadIntentCompleted) return UploadCompletion{std::move(*intent), std::nullopt};
  if (status == kUploadIntentExpired) return std::unexpected(ErrUploadIntentExpired());
  if (status != kUploadIntentPending) return std::unexpected(ErrUploadIntentStatusConflict());

  const TimePoint now = core::db::NowUTC();
  // The deadline itself still counts as in time: with an expiry of 12:15:00.000, that instant
  // passes and 12:15:00.001 is too late.
  if (now > intent->expires_at) {
    // "No row": another request changed the intent meanwhile; it is expired
    // or completed either way.
    auto expired =
        intents_->MarkUploadIntentExpired(ctx, {.id = intent->id, .updated_by = params.actor_id, .expired_at = now});
    if (!expired && !IsNoRow(expired.error())) return std::unexpected(expired.error());
    return std::unexpected(ErrUploadIntentExpired());
  }

  auto object = verifyUploadedObjectForIntent(ctx, *intent);
  if (!object) {
    // A wrong object is removed so that it cannot be mistaken for the upload;
    // the intent stays pending for another try.
    if (object.error().Is(ErrUploadObjectMismatch())) {
      // If the removal fails, its error is answered in place of the mismatch. Other errors, such
      // as a failed look-up of the object, skip this branch and leave the object where it is.
      if (auto removed = storage_->DeleteObject(ctx, intent->object_key); !removed) {
        return std::unexpected(removed.error());
      }
    }
    return std::unexpected(object.error());
  }
  return UploadCompletion{std::move(*intent), std::move(*object)};
}

// Takes one of three ways: return the file of an intent completed earlier, complete directly, or
// complete through the outbox. hand_off is filled on the direct way alone. made, if given, is
// filled only when this call created the file row, so a caller cannot give back a file that
// someone else's completion made.
kernel::Result<File> FileManagerService::finishCompletion(const kernel::Context& tx, const UploadCompletion& prepared,
                                                          const Id& actor, std::optional<File>& hand_off,
                                                          std::optional<CompletedUpload>* made) {
  if (!prepared.object) {
    auto file = files_->GetByObjectKey(tx, prepared.intent.object_key);
    if (!file) return std::unexpected(file.error());
    // The intent says completed but no file has its key any more, so there is nothing to return.
    if (!*file) return std::unexpected(ErrUploadIntentAlreadyComplete());
    touchFoldersAfterCommit(tx, actor, {(*file)->folder_id});
    return std::move(**file);
  }
  if (!TransactionalHandOff()) return completeDirect(tx, prepared.intent, *prepared.object, actor, hand_off, made);

  auto file = completeFileUploadIntentDurable(tx, prepared.intent, actor, *prepared.object, made);
  if (!file) return std::unexpected(file.error());
  touchFoldersAfterCommit(tx, actor, {file->folder_id});
  // A marker that cannot be set fails the completion, whereas the event after it gives no result
  // to check.
  if (auto marked = ensureLifecycleTempMarker(tx, *file); !marked) return std::unexpected(marked.error());
  emitFileStatusRealtimeEvent(tx, *file, kFileStatusUploaded, actor, "");
  return file;
}

// Returns the error of the send itself, after FailHandOff has tried to record it on the file. file
// is changed in place when that happens.
kernel::Result<void> FileManagerService::handOff(const kernel::Context& ctx, File& file, const Id& actor) {
  if (auto sent = enqueueUploadedFileForProcessing(ctx, file, actor); !sent) {
    return std::unexpected(FailHandOff(ctx, file, actor, sent.error()));
  }
  return {};
}

// Compares the object's metadata with what the intent promised, without reading the content. Each
// difference is wrapped as ErrUploadObjectMismatch, which is what makes prepareCompletion delete
// the object; a failed HeadObject keeps its own error and does not.
kernel::Result<ObjectMetadata> FileManagerService::verifyUploadedObjectForIntent(const kernel::Context& ctx,
                                                                                 const FileUploadIntent& intent) {
  auto head = storage_->HeadObject(ctx, intent.object_key);
  if (!head) return std::unexpected(head.error());
  ObjectMetadata object = std::move(*head);
  // A key or bucket that storage leaves blank is filled from the intent and so compares equal
  // below. Only a value that contradicts the intent is a mismatch.
  if (TrimSpace(object.object_key).empty()) object.object_key = std::string(TrimSpace(intent.object_key));
  if (TrimSpace(object.bucket).empty()) object.bucket = std::string(TrimSpace(intent.bucket));

  if (TrimSpace(object.object_key) != TrimSpace(intent.object_key)) {
    return std::unexpected(WrapDetail(ErrUploadObjectMismatch(), "object key mismatch"));
  }
  const std::string_view bucket = TrimSpace(intent.bucket);
  // Buckets are compared without regard to ASCII case, while the key above must match exactly
  // apart from outer spaces. An intent without a bucket skips this test.
  if (!bucket.empty() && kernel::text::ToLowerASCII(TrimSpace(object.bucket)) != kernel::text::ToLowerASCII(bucket)) {
    return std::unexpected(WrapDetail(ErrUploadObjectMismatch(), "bucket mismatch"));
  }
  // The intent's size is unsigned, so a value too large for the signed type turns negative in the
  // cast and is not compared. Otherwise the sizes must be equal: 500 declared and 499 stored is a
  // mismatch.
  if (static_cast<std::int64_t>(intent.size_bytes) >= 0 &&
      object.size_bytes != static_cast<std::int64_t>(intent.size_bytes)) {
    return std::unexpected(WrapDetail(ErrUploadObjectMismatch(), "expected size " + std::to_string(intent.size_bytes) +
                                                                     " bytes, got " +
                                                                     std::to_string(object.size_bytes) + " bytes"));
  }
  const std::string declared = normalizeMimeTypeToken(intent.mime_type);
  const std::string stored = normalizeMimeTypeToken(object.content_type);
  // The types are compared only when both are known: image/png against a blank stored type passes,
  // against image/jpeg it fails.
  if (!declared.empty() && !stored.empty() && declared != stored) {
    return std::unexpected(WrapDetail(ErrUploadObjectMismatch(), "expected mime " + declared + ", got " + stored));
  }
  return object;
}

// Builds the row in memory only; the caller inserts it. What storage reported about the object
// takes precedence over what the intent declared, and the intent fills the gaps.
File FileManagerService::NewFileFromIntent(const FileUploadIntent& intent, const ObjectMetadata& object, const Id& root,
                                           const Id& actor) const {
  File file;
  file.id = kernel::uuidv7::MustNew();
  file.folder_id = root;
  file.name = intent.name;
  file.name_normalized = intent.name_normalized;
  file.extension = FirstNonEmpty(intent.extension, extensionFromName(intent.name));
  // A negative size stands for "not reported" and falls back to the declared one. Zero is a real
  // size: an object of 0 bytes gives 0, while -1 with 500 declared gives 500.
  file.size_bytes = object.size_bytes >= 0 ? static_cast<std::uint64_t>(object.size_bytes) : intent.size_bytes;
  file.mime_type = normalizeMimeTypeToken(FirstNonEmpty(object.content_type, intent.mime_type));
  if (file.mime_type.empty()) file.mime_type = kOctetStream;
  file.bucket = FirstNonEmpty(object.bucket, intent.bucket);
  file.object_key = FirstNonEmpty(object.object_key, intent.object_key);
  file.object_version = std::string(TrimSpace(object.version_id));
  file.etag = std::string(TrimSpace(object.etag));
  file.status = std::string(kFileStatusUploaded);
  file.lifecycle_status = std::string(kFileLifecycleTemp);
  file.name_slot = tempUploadNameSlot();
  file.created_by = actor;
  file.updated_by = actor;
  return file;
}

// Finishes an intent whose file row is already there. "No row" from the mark is accepted, since
// the intent has then already left pending. hand_off and made are not touched on this way, so an
// adopted file is not sent to the queue a second time.
kernel::Result<File> FileManagerService::AdoptExistingFile(const kernel::Context& ctx, File file, const Id& intent_id,
                                                           const Id& actor) {
  auto marked = intents_->MarkUploadIntentCompleted(ctx, {.id = intent_id, .updated_by = actor});
  if (!marked && !IsNoRow(marked.error())) return std::unexpected(marked.error());
  touchFoldersAfterCommit(ctx, actor, {file.folder_id});
  return file;
}

// Completes without locking the intent. Two completions running side by side are settled by the
// look-up by key, by the duplicate-key error on insert and by the guarded mark, so the order of
// these steps matters.
kernel::Result<File> FileManagerService::completeDirect(const kernel::Context& ctx, const FileUploadIntent& intent,
                                                        const ObjectMetadata& object, const Id& actor,
                                                        std::optional<File>& hand_off,
                                                        std::optional<CompletedUpload>* made) {
  // A completion that created the file before (and then failed, or is still
  // running beside this one) left a row with the intent's key: go on with it.
  auto existing = files_->GetByObjectKey(ctx, intent.object_key);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return AdoptExistingFile(ctx, std::move(**existing), intent.id, actor);

  auto root = GetOrCreateSystemRootFolder(ctx);
  if (!root) return std::unexpected(root.error());
  File file = NewFileFromIntent(intent, object, root->id, actor);
  if (auto created = files_->Create(ctx, file); !created) {
    // 1062 is MySQL's duplicate-key error. If another completion inserted the same object key
    // after the look-up above, the second read finds its row and adopts it. If no row has the key,
    // the clash was over something else and the insert's error is returned.
    if (kernel::DatabaseErrorNumber(created.error()) == 1062) {
      auto winner = files_->GetByObjectKey(ctx, file.object_key);
      if (winner && *winner) return AdoptExistingFile(ctx, std::move(**winner), intent.id, actor);
    }
    return std::unexpected(created.error());
  }
  if (auto read = ReadBack(ctx, std::move(file)); !read) {
    return std::unexpected(read.error());
  } else {
    file = std::move(*read);
  }

  // "No row": a completion running beside this one found the row and marked
  // the intent first, or a cancellation expired it and removed the object,
  // and the row goes again.
  if (auto marked = intents_->MarkUploadIntentCompleted(ctx, {.id = intent.id, .updated_by = actor}); !marked) {
    if (!IsNoRow(marked.error())) return std::unexpected(marked.error());
    auto now_stored = intents_->GetUploadIntentByID(ctx, intent.id);
    if (!now_stored) return std::unexpected(now_stored.error());
    // Tells the two ways of losing the mark apart. Expired means a cancellation won, so the new
    // row is purged and a row already gone is accepted. With any other status the run continues,
    // because it created the row and is therefore the one that must hand it off.
    if (*now_stored && NormalizeFileUploadIntentStatus((*now_stored)->status) == kUploadIntentExpired) {
      if (auto purged = files_->Purge(ctx, file.id); !purged && !IsNoRow(purged.error())) {
        return std::unexpected(purged.error());
      }
      return std::unexpected(ErrUploadIntentExpired());
    }
  }
  touchFoldersAfterCommit(ctx, actor, {file.folder_id});
  if (auto marked = ensureLifecycleTempMarker(ctx, file); !marked) return std::unexpected(marked.error());
  emitFileStatusRealtimeEvent(ctx, file, kFileStatusUploaded, actor, "");
  // Set after the last step that can fail, so a completion that ends in an error queues nothing.
  hand_off = file;
  // The outbox id stays empty here, which GiveBackUpload takes to mean that there is no outbox row
  // to delete.
  if (made) *made = CompletedUpload{.file_id = file.id, .intent = intent};
  return file;
}

// Locks the intent, then writes the file row, the outbox row and the completed mark in one
// transaction, so a stored file and its processing message appear together. prepareCompletion's
// checks are repeated on the locked row, since its state may have changed in between.
kernel::Result<File> FileManagerService::completeFileUploadIntentDurable(const kernel::Context& ctx,
                                                                         const FileUploadIntent& intent,
                                                                         const Id& actor, const ObjectMetadata& object,
                                                                         std::optional<CompletedUpload>* made) {
  auto root = GetOrCreateSystemRootFolder(ctx);
  if (!root) return std::unexpected(root.error());
  auto& transactional = dynamic_cast<FileTransactionalRepository&>(*files_);

  std::optional<File> result;
  auto done = transactional.WithTransaction(
      ctx, [&](FileRepository& files, FileProcessingOutboxWriter& outbox) -> kernel::Result<void> {
        // Taken from the repository handed to the step and not from intents_, so that the lock and
        // the marks use the transaction's own handle.
        auto* intents = dynamic_cast<FileUploadIntentRepository*>(&files);
        if (intents == nullptr) return std::unexpected(ErrUploadIntentRepositoryDisabled());
        // A second completion of the same intent waits here until the first transaction ends. It
        // then reads "completed" and returns the first one's file without creating another.
        auto locked = intents->GetUploadIntentByIDForUpdate(ctx, intent.id);
        if (!locked) return std::unexpected(locked.error());
        if (!*locked) return std::unexpected(ErrUploadIntentNotFound());

        const std::string status = NormalizeFileUploadIntentStatus((*locked)->status);
        if (status == kUploadIntentCompleted) {
          auto file = files.GetByObjectKey(ctx, (*locked)->object_key);
          if (!file) return std::unexpected(file.error());
          if (!*file) return std::unexpected(ErrUploadIntentAlreadyComplete());
          result = std::move(**file);
          return {};
        }
        if (status == kUploadIntentExpired) return std::unexpected(ErrUploadIntentExpired());
        if (status != kUploadIntentPending) return std::unexpected(ErrUploadIntentStatusConflict());

        const TimePoint now = core::db::NowUTC();
        if (now > (*locked)->expires_at) {
          auto expired =
              intents->MarkUploadIntentExpired(ctx, {.id = intent.id, .updated_by = actor, .expired_at = now});
          if (!expired && !IsNoRow(expired.error())) return std::unexpected(expired.error());
          return std::unexpected(ErrUploadIntentExpired());
        }

        auto existing = files.GetByObjectKey(ctx, (*locked)->object_key);
        if (!existing) return std::unexpected(existing.error());
        // A row with this key is already stored, so only the intent is marked; no second file row
        // and no further outbox message are written.
        if (*existing) {
          result = std::move(**existing);
          auto marked =
              intents->MarkUploadIntentCompleted(ctx, {.id = intent.id, .updated_by = actor, .completed_at = now});
          if (!marked && !IsNoRow(marked.error())) return std::unexpected(marked.error());
          return {};
        }

        File file = NewFileFromIntent(**locked, object, root->id, actor);
        if (auto created = files.Create(ctx, file); !created) return std::unexpected(created.error());
        Id message;
        if (auto written = persistFileProcessingOutbox(ctx, outbox, file, actor, &message); !written) return written;
        // Here "no row" is an error too, unlike in the branches above that accept it: the row is
        // locked and was just read as pending, so the update has to match.
        if (auto marked =
                intents->MarkUploadIntentCompleted(ctx, {.id = intent.id, .updated_by = actor, .completed_at = now});
            !marked) {
          return std::unexpected(marked.error());
        }
        // The row as stored (its times), read in the same transaction.
        auto stored = files.GetByIDAny(ctx, file.id);
        if (!stored) return std::unexpected(stored.error());
        // Holds the intent as it was before the mark, which is how a give-back can restore its old
        // stamps. It is filled before the transaction ends, so it means something only when the
        // whole call succeeds.
        if (made) *made = CompletedUpload{.file_id = file.id, .outbox_message_id = message, .intent = **locked};
        result = *stored ? std::move(**stored) : std::move(file);
        return {};
      });
  if (!done) return std::unexpected(done.error());
  if (!result) return std::unexpected(ErrFileNotFound());
  return std::move(*result);
}

// Used by both hand-offs, so the outbox and the direct queue describe a file in the same way. An
// empty file id is refused, because the job identifies the file by it.
kernel::Result<FileProcessingJob> FileManagerService::buildFileProcessingJob(const File& file, const Id& actor) const {
  if (file.id.Empty()) return kernel::Fail("convert file id to uuid: invalid uuid length");
  FileProcessingJob job;
  job.file_uuid = file.id.ToString();
  job.bucket = std::string(TrimSpace(file.bucket));
  job.object_key = std::string(TrimSpace(file.object_key));
  job.mime_type = std::string(TrimSpace(file.mime_type));
  job.size_bytes = static_cast<std::int64_t>(file.size_bytes);
  job.uploaded_by = bytesToUUIDString(actor);
  return job;
}

// Serializes the job now and stores the finished message as a row. outbox must be the writer of
// the running transaction, or the message could outlive a file that was rolled back. row_id may be
// null; it is set only after the insert succeeded.
kernel::Result<void> FileManagerService::persistFileProcessingOutbox(const kernel::Context& ctx,
                                                                     FileProcessingOutboxWriter& outbox,
                                                                     const File& file, const Id& actor, Id* row_id) {
  if (!file_outbox_ || !file_outbox_serializer_) return std::unexpected(ErrFileProcessingQueueDisabled());
  auto job = buildFileProcessingJob(file, actor);
  if (!job) return std::unexpected(job.error());
  auto message = file_outbox_serializer_->Serialize(ctx, ToQueueJob(*job));
  if (!message) return std::unexpected(message.error());
  FileProcessingOutboundMessage stored{
      .id = message->id,
      .body = Bytes(message->body.begin(), message->body.end()),
      .attributes = message->attributes,
      .message_group_id = message->message_group_id,
      .deduplication_id = message->deduplication_id,
  };
  auto row = NewFileProcessingOutboxMessage(core::db::NowUTC(), &stored);
  if (!row) return std::unexpected(row.error());
  if (auto created = outbox.CreateFileProcessingOutboxMessage(ctx, &*row); !created) return created;
  if (row_id) *row_id = row->id;
  return {};
}

// A queue that is not configured counts as an error, not as nothing to do. Through handOff it
// leads to FailHandOff, so the file does not sit in "uploaded" waiting for a job nobody sent.
kernel::Result<void> FileManagerService::enqueueUploadedFileForProcessing(const kernel::Context& ctx, const File& file,
                                                                          const Id& actor) {
  if (!file_queue_) return std::unexpected(ErrFileProcessingQueueDisabled());
  auto job = buildFileProcessingJob(file, actor);
  if (!job) return std::unexpected(job.error());
  return file_queue_->Enqueue(ctx, *job);
}

// Records a failed send on the file, announces it and returns the caller's error unchanged. A
// failure while recording does not replace that error; it only means the row is not read back.
kernel::Error FileManagerService::FailHandOff(const kernel::Context& ctx, File& file, const Id& actor,
                                              const kernel::Error& err) {
  const TimePoint now = core::db::NowUTC();
  // Trimmed before it is cut, so leading blanks use up none of the limit: a message of 3000 bytes
  // keeps at most 1024.
  const std::string reason(kernel::text::CutBytes(TrimSpace(err.Message()), kMaxFailureReasonBytes));
  auto failed = files_->TransitionStatus(ctx, {.id = file.id,
                                               .expected_from = std::string(kFileStatusUploaded),
                                               .to = std::string(kFileStatusFailed),
                                               .updated_by = actor,
                                               .processed_at = now,
                                               .failed_at = now,
                                               .failure_reason = reason});
  // The caller's copy is set to failed whether or not the update worked, so the event and the
  // caller agree even when the row could not be written.
  file.status = std::string(kFileStatusFailed);
  file.failure_reason = reason;
  file.updated_by = actor;
  file.updated_at = now;
  // The event carries the time the row was written.
  if (failed) {
    // If this read fails, the values set just above stay and the event goes out with the local
    // time.
    if (auto read = ReadBack(ctx, file); read) file = std::move(*read);
  }
  emitFileStatusRealtimeEvent(ctx, file, kFileStatusFailed, actor, reason);
  return err;
}

// Cancelling is repeatable: an intent that is already expired gives success. A completed one is
// refused, so its object is kept.
kernel::Result<void> FileManagerService::CancelFileUploadIntent(const kernel::Context& ctx,
                                                                const CancelFileUploadIntentParams& params) {
  if (!intents_) return std::unexpected(ErrUploadIntentRepositoryDisabled());
  auto intent = ReadOwnIntent(ctx, params.upload_intent_id, params.actor_id);
  if (!intent) return std::unexpected(intent.error());
  const std::string status = NormalizeFileUploadIntentStatus(intent->status);
  // Comes before the storage check, so repeating a cancellation succeeds even when storage is not
  // configured.
  if (status == kUploadIntentExpired) return {};
  if (status == kUploadIntentCompleted) return std::unexpected(ErrUploadIntentAlreadyComplete());
  if (status != kUploadIntentPending) return std::unexpected(ErrUploadIntentStatusConflict());
  if (!storage_) return std::unexpected(ErrStorageUnavailable());
  // The intent is expired first, by the guarded update that also decides a
  // completion running beside this one: only one of them replaces
  // "pending". The object goes only once the cancellation has won, so a
  // completed file never loses it (a completion whose row came before
  // finds the intent expired and removes its row again).
  // With a transactional store the object goes inside the transaction of
  // the guarded update: a store that fails leaves the intent pending, and a
  // completion waiting on the row finds it expired.
  if (auto* transactional = dynamic_cast<FileTransactionalRepository*>(files_.get())) {
    // Carries a lost race out of the transaction. The step returns success in that case, and the
    // reason is looked up afterwards from the row as it then stands.
    bool lost = false;
    auto done = transactional->WithTransaction(
        ctx, [&](FileRepository& files, FileProcessingOutboxWriter&) -> kernel::Result<void> {
          auto* intents = dynamic_cast<FileUploadIntentRepository*>(&files);
          if (intents == nullptr) return std::unexpected(ErrUploadIntentRepositoryDisabled());
          auto marked = intents->MarkUploadIntentExpired(
              ctx, {.id = intent->id, .updated_by = params.actor_id, .expired_at = core::db::NowUTC()});
          if (!marked) {
            if (!IsNoRow(marked.error())) return marked;
            lost = true;
            return {};
          }
          // Without a key there is no object to remove, and the cancellation still takes effect.
          if (TrimSpace(intent->object_key).empty()) return {};
          return storage_->DeleteObject(ctx, intent->object_key);
        });
    if (!done) return done;
    if (!lost) return {};
    auto now_stored = intents_->GetUploadIntentByID(ctx, intent->id);
    if (!now_stored) return std::unexpected(now_stored.error());
    // The guarded update does not say why it matched nothing, so the row is read again. Completed
    // means the other side won and gets its own error; a row that is gone or in any other state is
    // answered as a conflict.
    if (*now_stored && NormalizeFileUploadIntentStatus((*now_stored)->status) == kUploadIntentCompleted) {
      return std::unexpected(ErrUploadIntentAlreadyComplete());
    }
    return std::unexpected(ErrUploadIntentStatusConflict());
  }
  // Without a transactional store the mark and the removal are separate steps, so the mark has to
  // succeed before the object is touched.
  auto expired = intents_->MarkUploadIntentExpired(
      ctx, {.id = intent->id, .updated_by = params.actor_id, .expired_at = core::db::NowUTC()});
  if (!expired) {
    if (!IsNoRow(expired.error())) return expired;
    auto now_stored = intents_->GetUploadIntentByID(ctx, intent->id);
    if (!now_stored) return std::unexpected(now_stored.error());
    if (*now_stored && NormalizeFileUploadIntentStatus((*now_stored)->status) == kUploadIntentCompleted) {
      return std::unexpected(ErrUploadIntentAlreadyComplete());
    }
    return std::unexpected(ErrUploadIntentStatusConflict());
  }
  if (TrimSpace(intent->object_key).empty()) return {};
  return storage_->DeleteObject(ctx, intent->object_key);
}

}  // namespace files
