#pragma once
// The file manager's rules for names, object keys and the upload policy:
// pure functions that the service's operations share. Nothing here touches a
// store.
//
//   auto name = files::normalizeFileName("C:\\scans\\Q1.PDF");   // {"Q1.PDF", "q1.pdf"}
//   auto key = files::buildImmutableFileObjectKey("Photo.JPEG", now);  // files/2025/03/05/<32 hex>.jpeg
//   auto ok = files::validateUploadAgainstPolicy(policy, "a.PNG", "image/png", 1000);
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/records.hpp"
#include "kernel/error.hpp"

namespace files {

// The hidden top-level folder that holds files without a folder of their own.
inline constexpr std::string_view kSystemRootFolderName = "__system_root_files__";
// The longest names the columns hold, in characters.
inline constexpr std::size_t kMaxFolderNameChars = 128;
inline constexpr std::size_t kMaxFileNameChars = 255;

struct NormalizedName {
  std::string name;        // as shown
  std::string normalized;  // Unicode lower case, what names are compared by
};

// Trimmed; ErrInvalidName for an empty name, ".", "..", a name with "/" or
// "\" or one over 128 characters; ErrReservedName for the hidden root's name
// in any letter case.
kernel::Result<NormalizedName> normalizeFolderName(std::string_view raw);

// Trimmed; backslashes read as "/" and only the last path element kept
// (trailing "/" dropped first; nothing but "/" gives "/"). ErrInvalidName for
// an empty text, ".", "/" or a NUL character; ".." is accepted. An element
// over 255 characters gives "<ErrFileNameTooLong>: max 255 characters", the
// answer the upload policy gives for its own limit.
kernel::Result<NormalizedName> normalizeFileName(std::string_view raw);

// The text after the last "." of the last path element, lower-cased, cut to
// 32 bytes on a character boundary; "" without such a dot (".env" gives
// "env").
std::string extensionFromName(std::string_view name);

// (base, extension with its dot); a name that is nothing but its extension
// (".env") is all base.
std::pair<std::string, std::string> splitNameAndExt(std::string_view name);

// base + " (n)" + extension, the base cut (and trimmed) so that the whole
// has at most 255 characters; a base cut to nothing becomes "file".
std::string indexedFileName(std::string_view base, std::string_view extension, int n);

// The number of characters; a byte that is not valid UTF-8 counts as one.
std::size_t countRunes(std::string_view text);
// The first count characters; an invalid byte counts as one and is written
// as U+FFFD. A count of 0 or less gives "".
std::string truncateRunes(std::string_view text, int count);

// A fresh name slot for a file that holds no name yet: a new UUIDv7's text.
std::string tempUploadNameSlot();

// "files/YYYY/MM/DD/" (the UTC date of now), 32 lower-case hex digits of a
// new UUIDv7, and the name's extension: from its last "." (dot included),
// trimmed, lower-cased and cut to 16 bytes, kept only when it is a dot and
// ASCII letters and digits. Nothing else of the name reaches the key.
std::string buildImmutableFileObjectKey(std::string_view name, TimePoint now);

// ErrInvalidFileStatusTransition wrapped as "<it>: <from> -> <to>" unless
// CanTransitionFileStatus allows the move.
kernel::Result<void> ensureFileStatusTransition(std::string_view from, std::string_view to);

// ---- Upload policy ----

struct FileUploadPolicy {
  std::int64_t max_file_size_bytes = 0;  // 0 or less: no limit
  std::vector<std::string> allowed_mime_types;  // empty: any
  std::vector<std::string> allowed_extensions;  // without the dot; empty: any
  bool allow_empty_file = false;
  std::int64_t max_filename_length = 0;  // characters; 0 or less: 255 once normalised
};

// normalizeFileName for a new upload under policy (normalised): a name over
// 255 characters answers the policy's limit when that is lower, as any name
// over it does.
kernel::Result<NormalizedName> normalizeUploadFileName(const FileUploadPolicy& policy, std::string_view raw);

// Trimmed, lower-cased, cut at the first ";" and trimmed again.
std::string normalizeMimeTypeToken(std::string_view text);
// Trimmed, lower-cased, one leading "." dropped.
std::string normalizeExtensionToken(std::string_view text);
// Sizes and the empty-file flag kept, a name length of 0 or less made 255,
// the lists normalised with empties and repeats dropped in first-seen order.
FileUploadPolicy normalizeUploadPolicy(const FileUploadPolicy& policy);

// First failure wins: a size of exactly 0 without allow_empty_file
// (ErrEmptyFileNotAllowed); "<ErrFileTooLarge>: max <n> bytes"; "<ErrFileNameTooLong>:
// max <n> characters"; "<ErrFileMimeTypeNotAllowed>: <type>";
// "<ErrFileExtensionNotAllowed>: .<ext>" or "...: file has no extension".
kernel::Result<void> validateUploadAgainstPolicy(const FileUploadPolicy& policy, std::string_view file_name,
                                                 std::string_view content_type, std::int64_t size);

// A declared upload size below 0: "size bytes must be non-negative" (the
// request readers refuse it first; this keeps it out of the rows).
kernel::Result<void> CheckDeclaredSize(std::int64_t size);

// ---- Small shared helpers ----

// The canonical text of an id, "" for none.
std::string bytesToUUIDString(const Id& id);

// A copy with keys and values trimmed and blank keys dropped.
std::map<std::string, std::string> cloneTrimmedStringMap(const std::map<std::string, std::string>& map);

// Whether folder is the hidden root: a top-level folder whose trimmed
// normalised name is the root's name in any letter case. False for none.
bool isSystemRootFolder(const Folder* folder);

// Each text trimmed; blank ones and repeats dropped; the first order kept.
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& texts);

// "<sentinel>: <detail>", still matching sentinel.
kernel::Error WrapDetail(const kernel::Error& sentinel, std::string_view detail);

}  // namespace files
