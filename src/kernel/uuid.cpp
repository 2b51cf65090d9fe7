#include "kernel/uuid.hpp"

#include <chrono>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace kernel::uuidv7 {
namespace {

Result<void> RandomBytes(std::uint8_t* out, int n) {
  if (RAND_bytes(out, n) == 1) return {};
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Fail(std::string("read random bytes: ") + buf);
}

std::string Canonical(const std::uint8_t* b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidCharacter(char c) {
  auto u = static_cast<unsigned char>(c);
  char buf[64];
  if (u >= 0x20 && u < 0x7F) {
    std::snprintf(buf, sizeof buf, "invalid uuid character: U+%04X '%c'", u, c);
  } else {
    std::snprintf(buf, sizeof buf, "invalid uuid character: byte 0x%02X", u);
  }
  return Error(buf);
}

}  // namespace

Result<UUID> New() {
  std::uint8_t random[10];
  if (auto r = RandomBytes(random, sizeof random); !r) return Fail(r.error());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  UUID id{};
  for (int i = 0; i < 6; ++i) id[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  id[6] = static_cast<std::uint8_t>(0x70 | (random[0] & 0x0F));
  id[7] = random[1];
  id[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3F));
  for (int i = 9; i < 16; ++i) id[i] = random[i - 6];
  return id;
}

std::vector<std::uint8_t> MustBytes() {
  auto id = New();
  if (!id) throw RandomSourceFailure(id.error().Message());
  return ToBytes(*id);
}

std::string String(const UUID& id) { return Canonical(id.data()); }

Result<std::string> BytesToString(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return Fail("invalid uuid length");
  return Canonical(bytes.data());
}

Result<UUID> ParseString(std::string_view text) {
  if (text.size() != 36) return Fail("invalid uuid string length");
  UUID id{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;  // separator, not examined
    int hi = HexValue(text[pos]);
    if (hi < 0) return Fail(InvalidCharacter(text[pos]));
    int lo = HexValue(text[pos + 1]);
    if (lo < 0) return Fail(InvalidCharacter(text[pos + 1]));
    id[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    pos += 2;
  }
  return id;
}

std::string NewV4String() {
  std::uint8_t b[16];
  if (auto r = RandomBytes(b, sizeof b); !r) throw RandomSourceFailure(r.error().Message());
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return Canonical(b);
}

}  // namespace kernel::uuidv7
