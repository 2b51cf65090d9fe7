#pragma once
// AWS Signature Version 4 in its query-string form: the presigned addresses
// that browsers use to upload and download objects straight from the store,
// signed here with HMAC-SHA-256 over the canonical request. Requests this
// service sends itself are signed by libcurl (CURLOPT_AWS_SIGV4); this
// signer only makes addresses that others send.
//
//   sigv4::PresignRequest req;
//   req.method = "PUT";
//   req.scheme = "https";
//   req.host = "bucket.s3.eu-central-1.amazonaws.com";
//   req.path = sigv4::EncodePath("/" + key);
//   req.headers = {{"content-type", "image/png"}, {"content-length", "1024"}};
//   req.region = "eu-central-1";
//   req.time = now;
//   req.expires = std::chrono::minutes(15);
//   auto signed_url = sigv4::Presign(req, credentials);   // Result<Presigned>
//
// The payload is never signed (UNSIGNED-PAYLOAD): whoever holds the address
// chooses the bytes, within what the signed headers bind (content-length
// binds the size).
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error.hpp"

namespace files::storage::sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // temporary credentials only

  bool Empty() const { return access_key_id.empty() || secret_access_key.empty(); }
};

// The longest lifetime S3 accepts for a presigned address: 7 days.
inline constexpr std::chrono::seconds kMaxPresignLifetime{604800};

struct PresignRequest {
  std::string method;  // "GET", "PUT"
  std::string scheme;  // "https" or "http"
  std::string host;    // as the Host header carries it: name, and ":port" when not the scheme's default
  std::string path;    // already URI-encoded (EncodePath), sent and signed as it stands
  // Headers the sender must send with exactly these values, besides host.
  // Names are lower-cased and trimmed, values trimmed with inner runs of
  // blanks reduced to one; entries with an empty name are dropped.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string region;
  std::string service = "s3";
  std::chrono::system_clock::time_point time;  // the signing time (whole seconds are used)
  std::chrono::seconds expires{0};             // clamped to 1 s .. kMaxPresignLifetime
};

struct Presigned {
  std::string url;
  // Every signed header, host included, by lower-case name.
  std::map<std::string, std::string> signed_headers;
};

// Signs req. Fails with "no credentials for signing" when the access key or
// the secret is empty.
kernel::Result<Presigned> Presign(const PresignRequest& req, const Credentials& credentials);

// URI encoding as SigV4 defines it: unreserved characters (A-Z a-z 0-9 - . _ ~)
// kept, every other byte as %XY in upper-case hex; "/" kept unless
// encode_slash.
std::string UriEncode(std::string_view text, bool encode_slash);
// A path with each "/"-separated segment URI-encoded; "./" and "//" stay.
std::string EncodePath(std::string_view path);

// Lower-case hex of SHA-256, and raw HMAC-SHA-256.
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
// Base64 of the MD5 digest (the Content-MD5 header).
std::string Md5Base64(std::string_view data);

// "20130524T000000Z" and "20130524" for t in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

}  // namespace files::storage::sigv4
