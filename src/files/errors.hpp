/*
 * Keeps the names and texts of the file manager's errors in one macro list and generates code from
 * it by passing in another macro. Here the list expands to accessor declarations; errors.cpp
 * expands the same list to their definitions, so the two cannot drift apart. Errors are reached
 * through functions rather than global objects, so each one is constructed at its first call and
 * does not depend on the initialisation order of other translation units.
 */
#pragma once
// The file manager's error values. Each is one fixed value whose text is its
// message; every layer of the file manager compares them by identity
// (err.Is(files::ErrInvalidMove())), which also holds when they are wrapped.
#include "kernel/error.hpp"

namespace files {

// X is called once per entry with the accessor's name and the message. The text is more than a
// label: mapFileManagerActionError sends the error's message to the client as detail unless a
// dependency failure lies behind it. A new entry also needs a row in ActionRows in
// error_mapping.cpp. Every line but the last must end in a backslash, and a line comment inside
// the list would swallow the entries after it.
#define OSKREN_FILES_ERRORS(X)                                                            \
  X(ErrDuplicateName, "duplicate name in target folder")                                  \
  X(ErrInvalidMove, "invalid folder move")                                                \
  X(ErrFolderNotFound, "folder not found")                                                \
  X(ErrFileNotFound, "file not found")                                                    \
  X(ErrFileAlreadyFinalized, "file already finalized")                                    \
  X(ErrFileNotEligibleForFinalize, "file is not eligible for finalize")                   \
  X(ErrInvalidFileStatusTransition, "invalid file status transition")                     \
  X(ErrFileStatusConflict, "file status conflict")                                        \
  X(ErrStorageUnavailable, "storage unavailable")                                         \
  X(ErrFolderNotEmpty, "folder is not empty")                                             \
  X(ErrFolderNotInTrash, "folder is not in trash")                                        \
  X(ErrFileNotInTrash, "file is not in trash")                                            \
  X(ErrInvalidName, "invalid name")                                                       \
  X(ErrReservedName, "reserved name")                                                     \
  X(ErrFileTooLarge, "file too large")                                                    \
  X(ErrFileMimeTypeNotAllowed, "file mime type is not allowed")                           \
  X(ErrFileExtensionNotAllowed, "file extension is not allowed")                          \
  X(ErrEmptyFileNotAllowed, "empty file is not allowed")                                  \
  X(ErrFileNameTooLong, "file name exceeds maximum length")                               \
  X(ErrFileProcessingQueueDisabled, "file processing queue is not configured")            \
  X(ErrUploadIntentRepositoryDisabled, "file upload intent repository is not configured") \
  X(ErrUploadIntentNotFound, "upload intent not found")                                   \
  X(ErrUploadIntentExpired, "upload intent is expired")                                   \
  X(ErrUploadIntentAlreadyComplete, "upload intent already completed")                    \
  X(ErrUploadIntentStatusConflict, "upload intent status conflict")                       \
  X(ErrUploadObjectNotFound, "uploaded object not found in storage")                      \
  X(ErrUploadObjectMismatch, "uploaded object does not match upload intent")              \
  X(ErrAttachmentRepositoryDisabled, "attachment repository is not configured")           \
  X(ErrAttachmentNotFound, "attachment not found")                                        \
  X(ErrAttachmentAlreadyExists, "attachment already exists for this reference")           \
  X(ErrAttachmentRefRequired, "attachment ref_type and ref_id are required")              \
  X(ErrFileNotReadyForAttachment, "file is not ready for attachment")

// The text is ignored here, and the semicolon belongs to the macro because the list has no
// separators.
#define OSKREN_FILES_DECLARE_ERROR(name, text) const kernel::Error& name();
// ErrInvalidMove, for example, becomes "const kernel::Error& ErrInvalidMove();".
OSKREN_FILES_ERRORS(OSKREN_FILES_DECLARE_ERROR)
#undef OSKREN_FILES_DECLARE_ERROR

}  // namespace files
