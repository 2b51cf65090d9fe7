/*
 * Decodes SAML message parameters into bytes or XML text. DecodeMessage first runs DecodeBase64,
 * then looks at the decoded bytes to decide whether they must be inflated. No state outlives a
 * call, and failure comes back in the result or as an empty optional.
 */
#include "identity/saml/messages.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "kernel/base64.hpp"

namespace identity::saml {

std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High half first: 0xAF gives 10 and 15, so "af".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

kernel::Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact += c;
  }
  return kernel::base64::DecodeStd(compact);
}

kernel::Result<std::string> DecodeMessage(std::string_view text) {
  auto raw = DecodeBase64(text);
  if (!raw) return std::unexpected(raw.error());
  // The XML itself when it begins with "<" (after blanks). Deflated bytes
  // may hold a "<" anywhere, but a single-block stream never starts with one.
  const auto first = std::find_if_not(raw->begin(), raw->end(),
                                      [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  if (first != raw->end() && *first == '<') return std::string(raw->begin(), raw->end());

  z_stream z{};
  // Negative window bits tell zlib to expect bare deflate data, with no zlib header or checksum.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return kernel::Fail("invalid deflate data");
  z.next_in = raw->data();
  z.avail_in = static_cast<uInt>(raw->size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // Empty input leaves here too, with Z_BUF_ERROR, and is reported as invalid below.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - z.avail_out);
    // Tested after each chunk, so the buffer holds at most 262144 + 16384 bytes before the message
    // is refused.
    if (out.size() > kMaxInflatedMessage) {
      inflateEnd(&z);
      return kernel::Fail("inflated message too large");
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // input ended before the stream did
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return kernel::Fail("invalid deflate data");
  return out;
}

std::optional<kernel::Instant> ParseSAMLTime(std::string_view s) { return kernel::ParseRFC3339(s); }

}  // namespace identity::saml
