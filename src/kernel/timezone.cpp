#include "kernel/timezone.hpp"

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "kernel/text.hpp"

namespace kernel::timezone {
namespace {

constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo/";
// Real names are at most about 32 characters; anything much longer is not one.
constexpr std::size_t kMaxNameLength = 128;

bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '-' || c == '/';
}

// Only names that cannot leave the zone directory reach the file system:
// relative, made of the characters of zone names, no empty or dot segments.
bool IsSafeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    if (!IsNameCharacter(c)) return false;
  }
  return name.find("//") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

bool ZoneFileExists(std::string_view name) {
  std::string path = std::string(kZoneInfoDir) + std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::memcmp(magic, "TZif", 4) == 0;
}

}  // namespace

const Error& ErrEmpty() {
  static const Error e("timezone is required");
  return e;
}

const Error& ErrInvalid() {
  static const Error e("timezone must be a valid IANA timezone");
  return e;
}

Result<std::string> Normalize(std::string_view name) {
  std::string_view trimmed = text::TrimSpace(name);
  if (trimmed.empty()) return Fail(ErrEmpty());
  if (trimmed == "UTC" || trimmed == "Local") return std::string(trimmed);
  if (!IsSafeName(trimmed) || !ZoneFileExists(trimmed)) return Fail(ErrInvalid());
  return std::string(trimmed);
}

}  // namespace kernel::timezone
