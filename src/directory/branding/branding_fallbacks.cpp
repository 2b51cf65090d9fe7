// The branding fallbacks (two SVG documents and a generated PNG) and the
// validators every branding answer carries: the quoted digests, the HTTP
// dates and the conditional-request check.
#include <openssl/sha.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "directory/branding/branding_handler.hpp"
#include "kernel/text.hpp"

namespace directory {

namespace {

using kernel::text::TrimSpace;

constexpr std::string_view kFallbackCacheControl = "public, max-age=60, stale-while-revalidate=300";
constexpr std::string_view kSVGContentType = "image/svg+xml; charset=utf-8";

constexpr std::string_view kDefaultLogoSVG =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="220" height="48" viewBox="0 0 220 48" role="img" )svg"
    R"svg(aria-label="Company Logo"><rect x="0" y="0" width="220" height="48" rx="8" fill="#0F172A"/>)svg"
    R"svg(<text x="20" y="31" font-family="Arial, Helvetica, sans-serif" font-size="18" font-weight="700" )svg"
    R"svg(fill="#F8FAFC">COMPANY</text></svg>)svg";

constexpr std::string_view kDefaultCoverSVG =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="900" viewBox="0 0 1600 900" role="img" )svg"
    R"svg(aria-label="Login Background"><defs><linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">)svg"
    R"svg(<stop offset="0%" stop-color="#0F172A"/><stop offset="100%" stop-color="#1D4ED8"/></linearGradient></defs>)svg"
    R"svg(<rect x="0" y="0" width="1600" height="900" fill="url(#bg)"/>)svg"
    R"svg(<circle cx="1300" cy="120" r="180" fill="#FFFFFF" fill-opacity="0.08"/>)svg"
    R"svg(<circle cx="200" cy="760" r="260" fill="#FFFFFF" fill-opacity="0.06"/></svg>)svg";

// ---- the PNG ----

void PutU32(std::string& out, std::uint32_t v) {
  // Most significant byte first, as PNG wants its integers: 220 becomes 00 00 00 DC.
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data, which is why start is taken after the length is written.
void PutChunk(std::string& out, std::string_view type, std::string_view data) {
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type);
  out.append(data);
  // Taken only after both appends, since either may move the string's buffer.
  const auto* p = reinterpret_cast<const Bytef*>(out.data() + start);
  PutU32(out, static_cast<std::uint32_t>(crc32(0L, p, static_cast<uInt>(out.size() - start))));
}

// 220x48 RGBA, opaque: #0F172A, a #94A3B8 stripe over rows 0-3, a white box
// over columns 16-47 and rows 14-33. Empty when zlib fails.
std::string EncodeDefaultEmailLogo() {
  constexpr int kWidth = 220, kHeight = 48;
  struct RGB {
    std::uint8_t r, g, b;
  };
  auto colour = [](int x, int y) -> RGB {
    if (x >= 16 && x <= 47 && y >= 14 && y <= 33) return {0xFF, 0xFF, 0xFF};
    if (y <= 3) return {0x94, 0xA3, 0xB8};
    return {0x0F, 0x17, 0x2A};
  };
  std::string raw;
  // Each row is one filter byte and 220 pixels of 4 bytes, 881 in all, so 48 rows make 42,288
  // bytes.
  raw.reserve(kHeight * (1 + kWidth * 4));
  for (int y = 0; y < kHeight; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < kWidth; ++x) {
      const RGB c = colour(x, y);
      raw.push_back(static_cast<char>(c.r));
      raw.push_back(static_cast<char>(c.g));
      raw.push_back(static_cast<char>(c.b));
      raw.push_back(static_cast<char>(0xFF));
    }
  }
  // Goes in as the room available and comes back from compress2 as the bytes used, so packed is
  // cut to it afterwards.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return {};
  }
  packed.resize(packed_size);

  // IHDR has to follow the signature and IEND has to come last; a decoder refuses another order.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  PutU32(header, kWidth);
  PutU32(header, kHeight);
  // The length is given because the text holds zero bytes, at the first of which a plain C string
  // would end.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter choice, no interlace
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  return png;
}

// Made when the program starts, before any request.
const std::string kDefaultEmailLogoPNG = [] {
  // An empty result ends the program here, so the handlers can take the image as present and need
  // no error path for it.
  auto png = EncodeDefaultEmailLogo();
  if (png.empty()) {
    std::fputs("branding: cannot encode the default e-mail logo\n", stderr);
    std::abort();
  }
  return png;
}();

// Builds the payload the three built-in images share. The prefix goes into the digest but not into
// the body, so equal bytes served as different kinds of image would still get different tags.
BrandingLogoPayload Fallback(std::string body, std::string_view content_type, std::string_view etag_prefix,
                             std::string_view source) {
  BrandingLogoPayload p;
  // Before the move below, which leaves body without its content.
  p.ETag = quotedSHA256(std::string(etag_prefix) + body);
  p.Body = std::move(body);
  p.ContentType = content_type;
  p.LastModified = BrandingDefaultLastModified();
  p.CacheControl = kFallbackCacheControl;
  p.Source = source;
  return p;
}

// t parsed in full with format as UTC; nullopt when it does not fit.
std::optional<std::time_t> ParseDate(const std::string& text, const char* format) {
  // Zeroed first, because strptime sets only the fields its format names.
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), format, &tm);
  // strptime stops at the first character it cannot use; anything left over, such as text after
  // "GMT", refuses the whole date.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return ::timegm(&tm);
}

}  // namespace

BrandingTime BrandingDefaultLastModified() {
  // A fixed date, so that Last-Modified stays the same across restarts and between processes and
  // clients can keep their copies.
  return std::chrono::sys_days{std::chrono::year{2026} / std::chrono::January / 1};
}

const std::string& BrandingDefaultEmailLogoPNG() { return kDefaultEmailLogoPNG; }

BrandingLogoPayload defaultLogoPayload() {
  return Fallback(std::string(kDefaultLogoSVG), kSVGContentType, "branding-default:", "default_logo");
}

BrandingLogoPayload defaultEmailLogoPayload() {
  return Fallback(kDefaultEmailLogoPNG, "image/png", "branding-email-default:", "default_email_logo");
}

BrandingLogoPayload defaultCoverPayload() {
  return Fallback(std::string(kDefaultCoverSVG), kSVGContentType, "branding-cover-default:", "default_cover");
}

// ---- validators ----

std::string quotedSHA256(std::string_view text) {
  // The result is 66 characters: 64 hex digits for the 32 bytes, and the quotes that an ETag
  // header needs around its value.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char b : digest) {
    // High half first: the byte 0xA7 gives "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  out.push_back('"');
  return out;
}

// Drops the weak marker and outer spaces but keeps the quotes, so W/"ab" and "ab" compare equal.
// That is the weak comparison If-None-Match asks for.
std::string normalizeETag(std::string_view etag) {
  auto t = TrimSpace(etag);
  if (t.starts_with("W/")) t.remove_prefix(2);
  if (t.starts_with("w/")) t.remove_prefix(2);
  return std::string(TrimSpace(t));
}

// Tells whether an If-None-Match list names etag. With the header W/"a", "b" and the tag "b", the
// first piece fails, the second matches once its leading space is trimmed. An empty header or an
// empty etag matches nothing, not even with "*".
bool etagMatches(std::string_view header, std::string_view etag) {
  const auto h = TrimSpace(header);
  if (h.empty() || TrimSpace(etag).empty()) return false;
  if (h == "*") return true;
  const auto want = normalizeETag(etag);
  std::size_t start = 0;
  for (;;) {
    // The tags made by quotedSHA256 are hex in quotes and hold no comma, so splitting here cannot
    // cut one of them in two.
    const auto comma = h.find(',', start);
    if (normalizeETag(h.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)) ==
        want) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool brandingNotModified(const kernel::http::Request& req, std::string_view etag, BrandingTime last_modified) {
  if (etagMatches(req.Header("If-None-Match").value_or(""), etag)) return true;
  const std::string since(TrimSpace(req.Header("If-Modified-Since").value_or("")));
  // A zero time means the date is not known, and it would otherwise count as older than nearly any
  // date the client sends.
  if (since.empty() || last_modified == BrandingTime{}) return false;
  std::optional<std::time_t> parsed;
  // The three date forms HTTP lets a client send: the current one, the older one with a full day
  // name and a two-digit year, and that of C's asctime. The first that fits the whole text is
  // taken.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    if ((parsed = ParseDate(since, format))) break;
  }
  // An unreadable date counts as no condition, and the full answer is sent.
  if (!parsed) return false;
  // The header carries whole seconds. A change at 12:00:00.7 is sent as 12:00:00, and without the
  // floor the client's own date would look older than the resource each time it came back.
  const auto modified = std::chrono::floor<std::chrono::seconds>(last_modified).time_since_epoch().count();
  return modified <= static_cast<std::int64_t>(*parsed);
}

std::string BrandingHTTPDate(BrandingTime t) {
  // Floor, not a cast, so that times before 1970 also round down.
  const auto tt = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // Names come from these tables and not from strftime, whose names follow the process locale
  // while HTTP dates are in English.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  // The fixed default date gives "Thu, 01 Jan 2026 00:00:00 GMT": 29 characters, which leaves room
  // in buf. tm_year counts from 1900, tm_mon and tm_wday from 0.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace directory
