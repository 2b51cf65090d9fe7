// The name, key and upload policy rules of the file manager.
#include "files/names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "files/errors.hpp"

namespace {

using files::FileUploadPolicy;

// An empty name can mark a refusal because no accepted input in these tables yields one;
// normalized then holds the expected message instead.
struct NameCase {
  std::string raw;
  std::string name;        // empty: refused
  std::string normalized;  // or the error's text
};

// Outer spaces are trimmed and the normalized form is lower-cased beyond ASCII, so "ÄRZTE" gives
// "ärzte". A slash of either kind refuses the whole name, where a file name would be cut at it.
// The length limit is inclusive: 128 passes, 129 does not.
TEST(FileManagerNames, FolderNames) {
  const std::vector<NameCase> cases = {
      {"  Reports ", "Reports", "reports"},
      {"ÄRZTE", "ÄRZTE", "ärzte"},
      {std::string(128, 'x'), std::string(128, 'x'), std::string(128, 'x')},
      {"", "", "invalid name"},
      {"   ", "", "invalid name"},
      {".", "", "invalid name"},
      {"..", "", "invalid name"},
      {"a/b", "", "invalid name"},
      {"a\\b", "", "invalid name"},
      {std::string(129, 'x'), "", "invalid name"},
      {"__SYSTEM_ROOT_files__", "", "reserved name"},
  };
  for (const auto& c : cases) {
    auto got = files::normalizeFolderName(c.raw);
    if (c.name.empty()) {
      // ASSERT ends the test before error() is read from a result that holds a value.
      ASSERT_FALSE(got.has_value()) << c.raw;
      EXPECT_EQ(got.error().Message(), c.normalized) << c.raw;
    } else {
      ASSERT_TRUE(got.has_value()) << c.raw;
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->normalized, c.normalized);
    }
  }
}

// The last path element is the name, with "/" and "\" both separating and trailing slashes
// dropped. Trimming comes before that cut: " ÄRZTE.PDF " loses its spaces, while "dir/ spaced"
// keeps the one after the slash. The row with a zero byte gives its length, 3, because the literal
// alone would end at "a" and be accepted.
TEST(FileManagerNames, FileNames) {
  const std::vector<NameCase> cases = {
      {"C:\\scans\\Q1.PDF", "Q1.PDF", "q1.pdf"},
      {"docs/", "docs", "docs"},
      {"a/b//", "b", "b"},
      {"..", "..", ".."},
      {" ÄRZTE.PDF ", "ÄRZTE.PDF", "ärzte.pdf"},
      {"dir/ spaced", " spaced", " spaced"},
      {std::string(255, 'n'), std::string(255, 'n'), std::string(255, 'n')},
      {"/", "", "invalid name"},
      {"///", "", "invalid name"},
      {".", "", "invalid name"},
      {"x/.", "", "invalid name"},
      {"", "", "invalid name"},
      {std::string("a\0b", 3), "", "invalid name"},
      {std::string(256, 'n'), "", "file name exceeds maximum length: max 255 characters"},
      {"dir/" + std::string(256, 'n'), "", "file name exceeds maximum length: max 255 characters"},
  };
  for (const auto& c : cases) {
    auto got = files::normalizeFileName(c.raw);
    if (c.name.empty()) {
      ASSERT_FALSE(got.has_value()) << c.raw;
      EXPECT_EQ(got.error().Message(), c.normalized) << c.raw;  // the error's text
    } else {
      ASSERT_TRUE(got.has_value()) << c.raw;
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->normalized, c.normalized);
    }
  }
}

TEST(FileManagerNames, ExtensionsAndIndexedNames) {
  // The extension is what follows the last dot of the last path element, lower-cased and without
  // the dot. In "folder.v2/readme" the dot belongs to the folder, so there is none.
  EXPECT_EQ(files::extensionFromName("archive.tar.GZ"), "gz");
  EXPECT_EQ(files::extensionFromName("folder.v2/readme"), "");
  EXPECT_EQ(files::extensionFromName(".env"), "env");
  EXPECT_EQ(files::extensionFromName("x.ÄÖ"), "äö");
  // 31 ASCII bytes and a two-byte character: the cut keeps whole characters.
  EXPECT_EQ(files::extensionFromName("x." + std::string(31, 'a') + "ä"), std::string(31, 'a'));

  using Split = std::pair<std::string, std::string>;
  // Here the extension keeps its dot and its case, so both halves join back to the input. A
  // leading dot does not start an extension: ".env" is all name, though extensionFromName gives
  // "env" for it.
  EXPECT_EQ(files::splitNameAndExt("report.pdf"), Split("report", ".pdf"));
  EXPECT_EQ(files::splitNameAndExt(".env"), Split(".env", ""));
  EXPECT_EQ(files::splitNameAndExt("noext"), Split("noext", ""));
  EXPECT_EQ(files::splitNameAndExt("a.b.c"), Split("a.b", ".c"));

  // The base is shortened to make room for the index and extension: " (3).pdf" takes 8 characters,
  // and 255 - 8 leaves 247 of the 260.
  const std::string long_name = files::indexedFileName(std::string(260, 'b'), ".pdf", 3);
  EXPECT_EQ(files::countRunes(long_name), 255u);
  EXPECT_EQ(long_name, std::string(247, 'b') + " (3).pdf");
  EXPECT_EQ(files::indexedFileName("report", ".pdf", 2), "report (2).pdf");
  // A base of nothing but spaces falls back to "file".
  EXPECT_EQ(files::indexedFileName(std::string(300, ' '), ".pdf", 1), "file (1).pdf");
  const std::string wide = files::indexedFileName(std::string(300, 'x') + "ä", "", 12);  // characters, not bytes
  EXPECT_EQ(files::countRunes(wide), 255u);

  // A byte that is not valid UTF-8 counts as one character and comes out as U+FFFD, the three
  // bytes EF BF BD. The literal is split because "\xFFc" would read the c as part of the hex
  // escape.
  EXPECT_EQ(files::truncateRunes("äb\xFF" "c", 3), "äb\xEF\xBF\xBD");
  EXPECT_EQ(files::truncateRunes("abc", 0), "");
  EXPECT_EQ(files::truncateRunes("ab", 5), "ab");
  EXPECT_EQ(files::countRunes("ä\xFF"), 2u);
}

TEST(FileManagerNames, ObjectKeysComeFromTheServerOnly) {
  using namespace std::chrono;
  // One minute before midnight UTC, so a key dated in a zone east of UTC would show the 6th and
  // miss the pattern.
  const files::TimePoint day = sys_days(year(2025) / March / 5) + hours(23) + minutes(59);
  const std::regex shape(R"(files/2025/03/05/[0-9a-f]{32}(\.[a-z0-9]+)?)");
  // An extension survives only if it is plain ASCII letters and digits; one with a space, "%", "?"
  // or "é" is dropped whole, not cleaned. The rest of the given name must not reach the key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Photo.JPEG", ".jpeg"},
      {"noext", ""},
      {".env", ".env"},
      {"x.abcdefghijklmnopqrs", ".abcdefghijklmno"},  // cut to 16 bytes, dot included
      {"../../etc/passwd", ""},
      {"a.?x=1", ""},
      {"a.%2e", ""},
      {"a. pdf", ""},
      {"a.pdé", ""},
      {"evil/../x.PDF ", ".pdf"},
  };
  std::set<std::string> seen;
  for (const auto& [name, ext] : cases) {
    const std::string key = files::buildImmutableFileObjectKey(name, day);
    EXPECT_TRUE(std::regex_match(key, shape)) << name << " -> " << key;
    // The part before the extension has a fixed length: "files/" is 6, "2025/03/05/" is 11 and the
    // hex digits are 32, together 49.
    EXPECT_EQ(key.substr(49), ext) << name;
    // Several cases share both the day and an empty extension, so the hex digits alone must tell
    // their keys apart.
    EXPECT_TRUE(seen.insert(key).second) << "never reused";
  }
}

TEST(FileManagerPolicy, TokensAndNormalisation) {
  EXPECT_EQ(files::normalizeMimeTypeToken(" Text/Plain; charset=x "), "text/plain");
  EXPECT_EQ(files::normalizeExtensionToken(" .PNG "), "png");
  // Entries are normalized before duplicates are dropped, so "image/png;q=1" falls to the earlier
  // "Image/PNG". Blank entries go too, first-seen order is kept, and an unset name length becomes
  // 255.
  auto p = files::normalizeUploadPolicy({.allowed_mime_types = {"Image/PNG", " ", "image/png;q=1", "text/plain"},
                                         .allowed_extensions = {".PNG", "png", "", "Jpg"}});
  EXPECT_EQ(p.max_filename_length, 255);
  EXPECT_EQ(p.allowed_mime_types, (std::vector<std::string>{"image/png", "text/plain"}));
  EXPECT_EQ(p.allowed_extensions, (std::vector<std::string>{"png", "jpg"}));
}

TEST(FileManagerPolicy, ChecksInOrder) {
  const FileUploadPolicy png = files::normalizeUploadPolicy(
      {.max_file_size_bytes = 1000, .allowed_mime_types = {"image/png"}, .allowed_extensions = {"png"}});
  // A failing row holds the exact message, which also shows which rule answered.
  struct Case {
    FileUploadPolicy policy;
    std::string name;
    std::string type;
    std::int64_t size;
    std::string error;  // empty: passes
  };
  const FileUploadPolicy open = files::normalizeUploadPolicy({});
  // The size limit is inclusive: 1000 passes, 1001 does not. The 256-character name with size 0
  // breaks two rules and reports the empty file, so that check comes before the name length. Size
  // -1 passes, so emptiness means exactly 0. The last row also shows that empty type and extension
  // lists restrict nothing.
  const std::vector<Case> cases = {
      {png, "a.PNG", "IMAGE/PNG; charset=x", 1000, ""},
      {png, "a.png", "image/png", 1001, "file too large: max 1000 bytes"},
      {png, "a.jpg", "image/png", 10, "file extension is not allowed: .jpg"},
      {png, "noext", "image/png", 10, "file extension is not allowed: file has no extension"},
      {png, "a.png", "text/plain", 10, "file mime type is not allowed: text/plain"},
      {open, std::string(256, 'a'), "", 5, "file name exceeds maximum length: max 255 characters"},
      {open, std::string(256, 'a'), "", 0, "empty file is not allowed"},
      {open, "a", "", -1, ""},
  };
  for (const auto& c : cases) {
    auto got = files::validateUploadAgainstPolicy(c.policy, c.name, c.type, c.size);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that passed.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The message carries the offending extension, so callers recognise the error by its kind
  // through Is, not by its text.
  EXPECT_TRUE(files::validateUploadAgainstPolicy(png, "a.jpg", "image/png", 1).error().Is(
      files::ErrFileExtensionNotAllowed()));
}

TEST(FileManagerPolicy, StatusTransitionsForFinalising) {
  // Case is ignored in the current status. A file must be validated first; going from "uploaded"
  // straight to "ready" is refused.
  EXPECT_TRUE(files::ensureFileStatusTransition("Validated", "ready").has_value());
  auto refused = files::ensureFileStatusTransition("uploaded", "ready");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "invalid file status transition: uploaded -> ready");
  EXPECT_TRUE(refused.error().Is(files::ErrInvalidFileStatusTransition()));
}

}  // namespace
