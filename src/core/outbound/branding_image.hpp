#pragma once
// Fetching a tenant's branding image (a logo, a login cover) out of private
// object storage: the download limits, the e-mail-safe rule and the choice of
// the stored variant, shared by the account e-mails and the public branding
// endpoints.
//
//   auto http = core::outbound::NewCurlBrandingHTTPClient(core::outbound::kBrandingFetchTimeout);
//   auto image = core::outbound::FetchBrandingImage(ctx, file, /*email_safe=*/true, presign, *http);
//   if (image) ... image->body, image->content_type ...
//
// Every error names the step that failed ("managed branding file is not
// ready", "object storage returned status 404", "logo object exceeds max
// allowed size", ...); these texts are for the log, never for a client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace core::outbound {

// The largest image served or attached, in bytes; the download reads one
// byte more to tell a larger one.
inline constexpr std::size_t kBrandingMaxBytes = 5242880;
// Lifetime of the presigned address the image is fetched from.
inline constexpr std::chrono::seconds kBrandingPresignTTL{60};
// The download client's limit for the whole exchange.
inline constexpr std::chrono::seconds kBrandingFetchTimeout{10};

// A managed file as the branding reads it.
struct BrandingFile {
  std::string status;  // "ready" once processed
  std::string object_key;
  std::string mime_type;
  std::string thumbnail_object_key;
  std::string thumbnail_mime_type;
};

// The answer to a GET: the status, the Content-Type header as sent, and the
// first bytes of the body.
struct BrandingHTTPResponse {
  int status = 0;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

class BrandingHTTPClient {
 public:
  virtual ~BrandingHTTPClient() = default;
  // GETs url and keeps at most max_body_bytes of the body (the transfer stops
  // there). Each error names its step: "build object request: ..." when the
  // request cannot be made, "download logo object: ..." when the exchange
  // fails, "read logo object body: ..." when the body breaks off.
  virtual kernel::Result<BrandingHTTPResponse> Get(const kernel::Context& ctx, std::string_view url,
                                                   std::size_t max_body_bytes) const = 0;
};

// The HTTP client over libcurl: http and https only, no redirects, at most
// total_timeout for the whole exchange (and never past the context's
// deadline). Safe for concurrent use.
std::shared_ptr<BrandingHTTPClient> NewCurlBrandingHTTPClient(std::chrono::nanoseconds total_timeout);

// Trimmed, lower-cased, cut at the first ";" and trimmed again; "image/jpg"
// becomes "image/jpeg".
std::string NormalizeImageContentType(std::string_view content_type);

// Exactly "image/png", "image/jpeg" ("image/jpg") or "image/gif" after
// normalisation; SVG and WebP are not.
bool isEmailSafeImageContentType(std::string_view content_type);

// The object of a file to fetch: the key (trimmed) and the declared content
// type (trimmed, not normalised).
struct BrandingObjectVariant {
  std::string object_key;
  std::string content_type;
};

// Without email_safe: the main object, unchecked. With it: the thumbnail
// when its key is not blank and its type is e-mail-safe, else the main
// object on the same terms, else "managed branding file has no email-safe
// variant".
kernel::Result<BrandingObjectVariant> selectBrandingObjectVariant(const BrandingFile& file, bool email_safe);

// A presigned GET address of key, valid for ttl.
using BrandingPresigner =
    std::function<kernel::Result<std::string>(std::string_view key, std::chrono::nanoseconds ttl)>;

struct BrandingImage {
  std::vector<std::uint8_t> body;
  // The storage's Content-Type (trimmed), else the variant's declared type,
  // else "application/octet-stream".
  std::string content_type;
};

// In this order: the file's status must be "ready" (trimmed, any case); the
// variant; a non-blank key; a presign of kBrandingPresignTTL; the GET (at
// most kBrandingMaxBytes + 1 bytes read); status exactly 200; a body neither
// empty nor over kBrandingMaxBytes; with email_safe, an e-mail-safe content
// type (the storage's own type wins over the declared one). A failed GET or
// an answer of 500 or above is a kernel::dependency::DependencyError of
// "s3" (noted in the request's record): the storage failed. Every other
// failure means there is no usable image.
kernel::Result<BrandingImage> FetchBrandingImage(const kernel::Context& ctx, const BrandingFile& file,
                                                 bool email_safe, const BrandingPresigner& presign,
                                                 const BrandingHTTPClient& http);

}  // namespace core::outbound
