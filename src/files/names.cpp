/*
 * Normalises folder and file names, builds storage keys and numbered names, and checks uploads
 * against a policy. normalizeUploadPolicy prepares the limits and lists, and
 * validateUploadAgainstPolicy then compares them exactly with tokens put through the same
 * normalisers, so the policy has to be normalised first. File name handling rests on two helpers
 * that find the last path element and its dotted extension, and name lengths are counted in
 * characters by countRunes, not in bytes. Failures come back as error values, with WrapDetail
 * adding a limit or the refused value to a sentinel. No state is kept between calls.
 */
#include "files/names.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "files/errors.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "kernel/uuid.hpp"

namespace files {

using kernel::text::TrimSpace;

namespace {

std::string_view AfterLastSlash(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The extension with its dot: from the last "." after the last "/".
std::string_view DottedExtension(std::string_view name) {
  // Searching only the last element keeps a dot in a directory out of the result: "v1.2/readme"
  // has no extension, where a search of the whole text would give ".2/readme".
  const std::string_view last = AfterLastSlash(name);
  const auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

// Needs a dot and at least one character after it. Upper case fails, so the caller lower-cases
// first.
bool IsKeyExtension(std::string_view ext) {
  if (ext.size() < 2 || ext[0] != '.') return false;
  for (char c : ext.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// "file name exceeds maximum length: max <n> characters".
kernel::Error NameTooLong(std::size_t max) {
  return WrapDetail(ErrFileNameTooLong(), "max " + std::to_string(max) + " characters");
}

}  // namespace

kernel::Error WrapDetail(const kernel::Error& sentinel, std::string_view detail) {
  // The sentinel goes in as the cause so that Is() still finds it; normalizeUploadFileName depends
  // on that to recognise a name that is too long.
  return kernel::Error::WithCause(sentinel.Message() + ": " + std::string(detail), sentinel);
}

std::string bytesToUUIDString(const Id& id) { return id.ToString(); }

std::map<std::string, std::string> cloneTrimmedStringMap(const std::map<std::string, std::string>& map) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : map) {
    const std::string_view k = TrimSpace(key);
    // Keys that become equal by trimming share one entry, and the later one in the input map's
    // order wins: of " a" and "a", the value of "a" stays.
    if (!k.empty()) out[std::string(k)] = std::string(TrimSpace(value));
  }
  return out;
}

kernel::Result<NormalizedName> normalizeFolderName(std::string_view raw) {
  const std::string_view name = TrimSpace(raw);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || countRunes(name) > kMaxFolderNameChars) {
    return std::unexpected(ErrInvalidName());
  }
  std::string normalized = kernel::text::ToLowerUnicode(name);
  // isSystemRootFolder knows the hidden root by this name, so a top-level folder allowed to take
  // it would be mistaken for the root.
  if (normalized == kSystemRootFolderName) return std::unexpected(ErrReservedName());
  return NormalizedName{std::string(name), std::move(normalized)};
}

kernel::Result<NormalizedName> normalizeFileName(std::string_view raw) {
  std::string name(TrimSpace(raw));
  if (name.empty()) return std::unexpected(ErrInvalidName());
  // Makes one separator serve both path styles: "C:\scans\Q1.PDF" becomes "C:/scans/Q1.PDF", of
  // which "Q1.PDF" is kept. The views below point into this copy, so it must not change after the
  // loop.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // Trailing slashes go first, else "scans/" would end in an empty element. One character is left
  // standing, so "///" stops at "/" and is refused below.
  std::string_view path = name;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string_view element = path == "/" ? path : AfterLastSlash(path);
  if (element.empty() || element == "." || element == "/" || element.find('\0') != std::string_view::npos) {
    return std::unexpected(ErrInvalidName());
  }
  // Only the kept element is measured; a long directory part in front of it does not count.
  if (countRunes(element) > kMaxFileNameChars) return std::unexpected(NameTooLong(kMaxFileNameChars));
  return NormalizedName{std::string(element), kernel::text::ToLowerUnicode(element)};
}

kernel::Result<NormalizedName> normalizeUploadFileName(const FileUploadPolicy& policy, std::string_view raw) {
  auto name = normalizeFileName(raw);
  // Only the length error is reworded. With a policy limit of 100, a name of 300 characters
  // answers "max 100 characters" instead of 255, while one of 150 passes here and is left to
  // validateUploadAgainstPolicy.
  if (!name && name.error().Is(ErrFileNameTooLong()) && policy.max_filename_length > 0 &&
      policy.max_filename_length < static_cast<std::int64_t>(kMaxFileNameChars)) {
    return std::unexpected(NameTooLong(static_cast<std::size_t>(policy.max_filename_length)));
  }
  return name;
}

std::string extensionFromName(std::string_view name) {
  const std::string_view ext = DottedExtension(name);
  if (ext.empty()) return "";
  // The cut comes after lower-casing because a change of case can change the byte length. A name
  // ending in its dot gives "".
  return std::string(kernel::text::CutBytes(kernel::text::ToLowerUnicode(ext.substr(1)), 32));
}

std::pair<std::string, std::string> splitNameAndExt(std::string_view name) {
  const std::string_view ext = DottedExtension(name);
  // Equal sizes mean the last element is all extension, as in "dir/.env". Otherwise
  // "report.final.pdf" splits into "report.final" and ".pdf". Either way the two parts joined give
  // the name back.
  if (ext.empty() || ext.size() == AfterLastSlash(name).size()) return {std::string(name), ""};
  return {std::string(name.substr(0, name.size() - ext.size())), std::string(ext)};
}

std::size_t countRunes(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t cp = 0;
    const std::size_t n = kernel::text::DecodeUTF8(text.substr(i), cp);
    // A decoded length of 0 marks an invalid byte; stepping over it by one keeps the loop moving.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string truncateRunes(std::string_view text, int count) {
  if (count <= 0) return "";
  // count is positive here, so the cast to an unsigned type keeps its value.
  if (countRunes(text) <= static_cast<std::size_t>(count)) return std::string(text);
  std::string out;
  std::size_t i = 0;
  for (int taken = 0; taken < count && i < text.size(); ++taken) {
    char32_t cp = 0;
    const std::size_t n = kernel::text::DecodeUTF8(text.substr(i), cp);
    if (n == 0) {
      // The replacement is three bytes for one, so the result can grow in bytes while its
      // character count stays within the limit.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string indexedFileName(std::string_view base, std::string_view extension, int n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  // For ".pdf" and " (2)" this leaves 255 - 4 - 4 = 247 characters; " (10)" leaves 246. The sum is
  // signed because an unsigned one would wrap to a huge number with a long extension, and the
  // floor of 1 catches a result of zero or less.
  const long allowed = std::max<long>(1, static_cast<long>(kMaxFileNameChars) - static_cast<long>(countRunes(extension)) -
                                             static_cast<long>(countRunes(suffix)));
  std::string b(base);
  if (countRunes(b) > static_cast<std::size_t>(allowed)) {
    // The cut may fall just after a space, which would double the one that starts the suffix.
    // Trimming can also empty the base, hence the fallback.
    b = std::string(TrimSpace(truncateRunes(b, static_cast<int>(allowed))));
    if (b.empty()) b = "file";
  }
  return b + suffix + std::string(extension);
}

std::string tempUploadNameSlot() { return kernel::uuidv7::MustNew().ToString(); }

std::string buildImmutableFileObjectKey(std::string_view name, TimePoint now) {
  using namespace std::chrono;
  // floor rounds towards the earlier day, so times before 1970 also land on their own date.
  const year_month_day ymd(floor<days>(now));
  char date[16];
  std::snprintf(date, sizeof date, "%04d/%02u/%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  // The 36 characters of the UUID text lose four hyphens and leave 32. A new UUID per call keeps
  // two files of the same name and day apart.
  std::string hex = kernel::uuidv7::MustNew().ToString();
  std::erase(hex, '-');
  // The extension is kept whole or dropped: ".JPEG" becomes ".jpeg", but ".tar gz" fails
  // IsKeyExtension on its space and the key ends after the hex digits.
  const std::string ext(
      kernel::text::CutBytes(kernel::text::ToLowerUnicode(TrimSpace(DottedExtension(name))), 16));
  return "files/" + std::string(date) + "/" + hex + (IsKeyExtension(ext) ? ext : "");
}

kernel::Result<void> ensureFileStatusTransition(std::string_view from, std::string_view to) {
  // Normalised here so that the message shows the canonical words: a move from "pending" to
  // "ready" reports "uploaded -> ready".
  const std::string f = NormalizeFileStatus(from);
  const std::string t = NormalizeFileStatus(to);
  if (CanTransitionFileStatus(f, t)) return {};
  return std::unexpected(WrapDetail(ErrInvalidFileStatusTransition(), f + " -> " + t));
}

std::string normalizeMimeTypeToken(std::string_view text) {
  std::string lower = kernel::text::ToLowerASCII(TrimSpace(text));
  const auto semi = lower.find(';');
  if (semi != std::string::npos) lower.resize(semi);
  // The second trim removes a space left before the semicolon: "Text/Plain ; charset=utf-8" is
  // first cut to "text/plain ".
  return std::string(TrimSpace(lower));
}

std::string normalizeExtensionToken(std::string_view text) {
  std::string lower = kernel::text::ToLowerUnicode(TrimSpace(text));
  if (!lower.empty() && lower.front() == '.') lower.erase(0, 1);
  return lower;
}

FileUploadPolicy normalizeUploadPolicy(const FileUploadPolicy& policy) {
  FileUploadPolicy out;
  out.max_file_size_bytes = policy.max_file_size_bytes;
  out.allow_empty_file = policy.allow_empty_file;
  out.max_filename_length = policy.max_filename_length <= 0 ? 255 : policy.max_filename_length;
  auto keep = [](const std::vector<std::string>& in, auto normalize) {
    std::vector<std::string> list;
    std::set<std::string> seen;
    for (const auto& v : in) {
      std::string n = normalize(v);
      // The set spots repeats and the vector holds the order. insert copies n, so moving it
      // afterwards leaves the set intact. Extensions "PDF", ".pdf" and " " come out as the single
      // entry "pdf".
      if (!n.empty() && seen.insert(n).second) list.push_back(std::move(n));
    }
    return list;
  };
  out.allowed_mime_types = keep(policy.allowed_mime_types, normalizeMimeTypeToken);
  out.allowed_extensions = keep(policy.allowed_extensions, normalizeExtensionToken);
  return out;
}

kernel::Result<void> CheckDeclaredSize(std::int64_t size) {
  if (size < 0) return kernel::Fail("size bytes must be non-negative");
  return {};
}

kernel::Result<void> validateUploadAgainstPolicy(const FileUploadPolicy& policy, std::string_view file_name,
                                                 std::string_view content_type, std::int64_t size) {
  if (size == 0 && !policy.allow_empty_file) return std::unexpected(ErrEmptyFileNotAllowed());
  // A size equal to the limit passes. Negative sizes are not tested here; CheckDeclaredSize
  // refuses those.
  if (policy.max_file_size_bytes > 0 && size > policy.max_file_size_bytes) {
    return std::unexpected(
        WrapDetail(ErrFileTooLarge(), "max " + std::to_string(policy.max_file_size_bytes) + " bytes"));
  }
  if (policy.max_filename_length > 0 &&
      countRunes(file_name) > static_cast<std::size_t>(policy.max_filename_length)) {
    return std::unexpected(NameTooLong(static_cast<std::size_t>(policy.max_filename_length)));
  }
  if (!policy.allowed_mime_types.empty()) {
    const std::string type = normalizeMimeTypeToken(content_type);
    if (std::find(policy.allowed_mime_types.begin(), policy.allowed_mime_types.end(), type) ==
        policy.allowed_mime_types.end()) {
      return std::unexpected(WrapDetail(ErrFileMimeTypeNotAllowed(), type));
    }
  }
  if (policy.allowed_extensions.empty()) return {};
  // The name "a.PNG" gives "png", matched against entries without a dot. A name without an
  // extension gives "", which a normalised list does not contain.
  const std::string ext = normalizeExtensionToken(extensionFromName(file_name));
  if (std::find(policy.allowed_extensions.begin(), policy.allowed_extensions.end(), ext) !=
      policy.allowed_extensions.end()) {
    return {};
  }
  if (!ext.empty()) return std::unexpected(WrapDetail(ErrFileExtensionNotAllowed(), "." + ext));
  return std::unexpected(WrapDetail(ErrFileExtensionNotAllowed(), "file has no extension"));
}

bool isSystemRootFolder(const Folder* folder) {
  // The null test must come first, as the rest reads through the pointer. A nested folder of the
  // same name is not the root.
  return folder != nullptr && folder->parent_id.Empty() &&
         kernel::text::ToLowerASCII(TrimSpace(folder->name_normalized)) == kSystemRootFolderName;
}

std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    std::string trimmed(TrimSpace(text));
    // The result doubles as the list of texts already seen, and trimmed forms are compared, so "a"
    // and " a " count as one.
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace files
