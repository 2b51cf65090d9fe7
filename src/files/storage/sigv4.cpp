/*
 * Builds presigned store addresses: method, path, query and headers go into one canonical text,
 * whose SHA-256 goes into a second text that is signed with a key derived from the secret. Presign
 * drives this and relies on the helpers for dates, percent-encoding, hashing and HMAC; no state is
 * kept between calls. The same path and query strings are both signed and sent, so the two cannot
 * differ in encoding.
 */
#include "files/storage/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "kernel/text.hpp"

namespace files::storage::sigv4 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::string Hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Trimmed, with every inner run of blanks reduced to one space.
std::string CanonicalHeaderValue(std::string_view value) {
  value = kernel::text::TrimSpace(value);
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank run is written only once a further character follows, so "a \t b" gives "a b".
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string DateOf(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &utc);
  return buf;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  std::string d = Digest(EVP_sha256(), data);
  return Hex(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

// Returned raw rather than as hex, because Presign feeds each result back in as the next key.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Md5Base64(std::string_view data) {
  std::string d = Digest(EVP_md5(), data);
  // A 16-byte digest encodes to 24 characters plus a terminating zero, which the returned length
  // leaves out.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string AmzDate(std::chrono::system_clock::time_point t) { return DateOf(t, "%Y%m%dT%H%M%SZ"); }

std::string UriEncode(std::string_view text, bool encode_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that bytes from 0x80 up shift to an index of 0 to 15: the UTF-8 bytes C3
  // A9 become "%C3%A9".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved || (c == '/' && !encode_slash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string EncodePath(std::string_view path) { return UriEncode(path, false); }

kernel::Result<Presigned> Presign(const PresignRequest& req, const Credentials& credentials) {
  if (credentials.Empty()) return kernel::Fail("no credentials for signing");

  const auto when = std::chrono::floor<std::chrono::seconds>(req.time);
  const std::string amz_date = AmzDate(when);
  // The first eight characters: "20130524T000000Z" gives "20130524", so scope and timestamp cannot
  // disagree on the day.
  const std::string day = amz_date.substr(0, 8);
  const std::string scope = day + "/" + req.region + "/" + req.service + "/aws4_request";
  const auto expires = std::clamp(req.expires, std::chrono::seconds(1), kMaxPresignLifetime);

  Presigned out;
  out.signed_headers["host"] = req.host;
  for (const auto& [name, value] : req.headers) {
    // Names are folded before they become map keys, so entries that differ only in case or outer
    // blanks collapse into one and the later value wins.
    std::string key = kernel::text::ToLowerASCII(kernel::text::TrimSpace(name));
    if (key.empty()) continue;
    out.signed_headers[key] = CanonicalHeaderValue(value);
  }
  std::string canonical_headers;
  std::string signed_names;
  // The map iterates in name order, which the signature requires of both lists; the names come out
  // like "content-length;content-type;host".
  for (const auto& [name, value] : out.signed_headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_names.empty()) signed_names += ";";
    signed_names += name;
  }

  // Sorted by name, as the canonical query must be.
  std::map<std::string, std::string> query{
      {"X-Amz-Algorithm", std::string(kAlgorithm)},
      {"X-Amz-Credential", credentials.access_key_id + "/" + scope},
      {"X-Amz-Date", amz_date},
      {"X-Amz-Expires", std::to_string(expires.count())},
      {"X-Amz-SignedHeaders", signed_names},
  };
  if (!credentials.session_token.empty()) query["X-Amz-Security-Token"] = credentials.session_token;
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += "&";
    canonical_query += UriEncode(name, true) + "=" + UriEncode(value, true);
  }

  // canonical_headers already ends in a newline, so the one added here makes the blank line the
  // format wants before the signed names.
  const std::string canonical_request = req.method + "\n" + req.path + "\n" + canonical_query + "\n" +
                                        canonical_headers + "\n" + signed_names + "\n" + std::string(kUnsignedPayload);
  const std::string string_to_sign =
      std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical_request);

  // The signing key is chained through day, region and service, so it fits only this scope;
  // another order of the steps gives another key.
  std::string key = HmacSha256("AWS4" + credentials.secret_access_key, day);
  key = HmacSha256(key, req.region);
  key = HmacSha256(key, req.service);
  key = HmacSha256(key, "aws4_request");
  const std::string raw = HmacSha256(key, string_to_sign);
  const std::string signature = Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());

  // The signature comes last because it cannot be part of the query it was computed over.
  out.url = req.scheme + "://" + req.host + req.path + "?" + canonical_query + "&X-Amz-Signature=" + signature;
  return out;
}

}  // namespace files::storage::sigv4
