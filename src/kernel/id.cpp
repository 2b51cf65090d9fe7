/*
 * Converts ids between raw bytes and the 36-character UUID text, and hashes them. Both ways in
 * check the length before reading and return a failure instead of a partial id. Parsing takes hex
 * digits of either case, while printing gives lower case, so a round trip can change the text but
 * not the bytes.
 */
#include "kernel/id.hpp"

#include <cstdio>
#include <cstring>

namespace kernel {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidCharacter(char c) {
  auto u = static_cast<unsigned char>(c);
  char buf[64];
  // Only printable ASCII is shown as a character; 'g' reads as U+0067 'g', and other values appear
  // as a hex byte.
  if (u >= 0x20 && u < 0x7F) {
    std::snprintf(buf, sizeof buf, "invalid uuid character: U+%04X '%c'", u, c);
  } else {
    std::snprintf(buf, sizeof buf, "invalid uuid character: byte 0x%02X", u);
  }
  return Error(buf);
}

}  // namespace

Result<Id> Id::FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return Fail("invalid uuid length");
  Bytes b;
  std::memcpy(b.data(), bytes.data(), kSize);
  return Id(b);
}

Result<Id> Id::FromBytes(std::string_view bytes) {
  return FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<Id> Id::Parse(std::string_view text) {
  if (text.size() != 36) return Fail("invalid uuid string length");
  Bytes b{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kSize; ++i) {
    // After four bytes pos is 8, so it moves to 9. Sixteen digit pairs and four separators make
    // exactly 36, which keeps pos + 1 in range.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;  // separator, not examined
    int hi = HexValue(text[pos]);
    if (hi < 0) return Fail(InvalidCharacter(text[pos]));
    int lo = HexValue(text[pos + 1]);
    if (lo < 0) return Fail(InvalidCharacter(text[pos + 1]));
    b[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    pos += 2;
  }
  return Id(b);
}

// An unset id gives empty text, which Parse rejects by its length.
std::string Id::ToString() const {
  if (!set_) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < kSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

// The starting value depends on set_, so an unset id and a set one holding the same bytes hash
// differently.
std::size_t Id::Hash() const noexcept {
  // FNV-1a over the bytes; version-7 ids share their leading time bytes, so
  // every byte takes part.
  std::uint64_t h = set_ ? 0xcbf29ce484222325ULL : 0;
  for (auto b : bytes_) h = (h ^ b) * 0x100000001b3ULL;
  return static_cast<std::size_t>(h);
}

}  // namespace kernel
