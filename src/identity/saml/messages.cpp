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
  const auto first = std::find_if_not(raw->begin(), raw->end(), [](std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
  if (first != raw->end() && *first == '<') return std::string(raw->begin(), raw->end());

  z_stream z{};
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
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - z.avail_out);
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

std::optional<std::chrono::system_clock::time_point> ParseSAMLTime(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // YYYY-MM-DDThh:mm:ss
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       se = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!day.ok()) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::int64_t scale = 100'000'000, ns = 0;
    const std::size_t start = at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      ns += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
    fraction = std::chrono::nanoseconds(ns);
  }
  std::chrono::minutes offset{0};
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return std::chrono::sys_days(day) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*se) + std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction) -
         offset;
}

}  // namespace identity::saml
