// The branding image download: its libcurl client, the content-type rules
// and the fetch itself.
#include "core/outbound/branding_image.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "kernel/dependency.hpp"
#include "kernel/text.hpp"

namespace core::outbound {

namespace {

using kernel::text::Trimmed;

// ---- libcurl ----

void BrandingCurlInit() {
  // libcurl's global setup must be done before handles are used from several threads; call_once
  // makes concurrent constructors wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the two callbacks gather during one transfer. It lives on Get's stack, and libcurl holds
// only a pointer to it.
struct BrandingDownload {
  std::vector<std::uint8_t> body;
  std::size_t limit = 0;
  bool capped = false;  // the transfer was stopped at the limit
  std::string content_type;
};

// With a limit of 10, 8 bytes held and 5 arriving, room is 2: two bytes are kept and 2 is
// returned, which libcurl reports as CURLE_WRITE_ERROR. A body of exactly the limit does not set
// capped.
std::size_t OnBrandingBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<BrandingDownload*>(user);
  const std::size_t n = size * count;
  // The min keeps the unsigned subtraction from wrapping around.
  const std::size_t room = d->limit - std::min(d->limit, d->body.size());
  const std::size_t take = std::min(n, room);
  d->body.insert(d->body.end(), data, data + take);
  if (take < n) {
    // Returning less than given ends the transfer: nothing past the limit
    // is read.
    d->capped = true;
    return take;
  }
  return n;
}

// libcurl calls this once per header line, and the data is not null-terminated, hence the view
// with an explicit length. If Content-Type is repeated, the last one wins.
std::size_t OnBrandingHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<BrandingDownload*>(user);
  const std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos &&
      kernel::text::ToLowerASCII(kernel::text::TrimSpace(line.substr(0, colon))) == "content-type") {
    d->content_type = Trimmed(line.substr(colon + 1));
  } else if (line.starts_with("HTTP/")) {
    d->content_type.clear();  // a new response (after 100 Continue) starts its own headers
  }
  // Anything other than the full size would abort the transfer.
  return size * count;
}

class CurlBrandingHTTPClient final : public BrandingHTTPClient {
 public:
  explicit CurlBrandingHTTPClient(std::chrono::nanoseconds timeout) : timeout_(timeout) { BrandingCurlInit(); }

  // Each call uses a handle and a download record of its own and only reads timeout_, so calls can
  // run side by side on one client.
  kernel::Result<BrandingHTTPResponse> Get(const kernel::Context& ctx, std::string_view url,
                                           std::size_t max_body_bytes) const override {
    if (auto done = ctx.Err()) return kernel::Fail("download logo object", *done);
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout_);
    // The shorter of the client's limit and the context's remaining time applies, rounded up: 10 s
    // against 2.5 ms left gives 3 ms.
    if (auto left = ctx.Remaining(); left && *left < timeout)
      timeout = std::chrono::ceil<std::chrono::milliseconds>(*left);
    // libcurl takes a timeout of 0 as no limit, so a deadline that passes after the check above
    // must still give at least 1 ms.
    timeout = std::max(timeout, std::chrono::milliseconds(1));

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return kernel::Fail("build object request: curl_easy_init failed");
    // libcurl needs a null-terminated string, which a string_view does not promise.
    const std::string target(url);
    CURL* c = curl.get();
    BrandingDownload d{.limit = max_body_bytes};
    // The scheme restriction must be accepted before the transfer starts; otherwise libcurl's
    // wider default set of protocols would apply.
    if (curl_easy_setopt(c, CURLOPT_URL, target.c_str()) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
      return kernel::Fail("build object request: invalid address");
    }
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // A redirect comes back as its own 3xx status, which FetchBrandingImage refuses because it is
    // not 200.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBrandingBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnBrandingHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &d);
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_WRITE_ERROR && d.capped) {
      // Stopped by us at the limit: the bytes read are the answer.
    } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      // FetchBrandingImage looks for this "build object request" prefix to tell an unusable
      // address from unreachable storage, so the two texts must change together.
      return kernel::Fail(std::string("build object request: ") + curl_easy_strerror(rc));
    } else if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) {
      return kernel::Fail(std::string("read logo object body: ") + curl_easy_strerror(rc));
    } else if (rc != CURLE_OK) {
      return kernel::Fail(std::string("download logo object: ") + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return BrandingHTTPResponse{
        .status = static_cast<int>(status), .content_type = std::move(d.content_type), .body = std::move(d.body)};
  }

 private:
  std::chrono::nanoseconds timeout_;
};

bool IsBlank(std::string_view s) { return kernel::text::TrimSpace(s).empty(); }

}  // namespace

std::shared_ptr<BrandingHTTPClient> NewCurlBrandingHTTPClient(std::chrono::nanoseconds total_timeout) {
  return std::make_shared<CurlBrandingHTTPClient>(total_timeout);
}

// ---- content types and variants ----

std::string NormalizeImageContentType(std::string_view content_type) {
  // For example, " Image/JPG; charset=binary" becomes "image/jpg; charset=binary", then
  // "image/jpg", and is returned as "image/jpeg".
  auto t = kernel::text::ToLowerASCII(kernel::text::TrimSpace(content_type));
  if (auto semi = t.find(';'); semi != std::string::npos) t = Trimmed(std::string_view(t).substr(0, semi));
  if (t == "image/jpg") return "image/jpeg";
  return t;
}

bool isEmailSafeImageContentType(std::string_view content_type) {
  const auto t = NormalizeImageContentType(content_type);
  return t == "image/png" || t == "image/jpeg" || t == "image/gif";
}

kernel::Result<BrandingObjectVariant> selectBrandingObjectVariant(const BrandingFile& file, bool email_safe) {
  // A blank key passes here and is refused later by FetchBrandingImage.
  if (!email_safe) return BrandingObjectVariant{.object_key = Trimmed(file.object_key), .content_type = Trimmed(file.mime_type)};
  // The order is the preference: a WebP thumbnail is passed over for a PNG main object, while a
  // PNG thumbnail wins over any main object.
  for (const auto& [key, type] : {std::pair{&file.thumbnail_object_key, &file.thumbnail_mime_type},
                                  std::pair{&file.object_key, &file.mime_type}}) {
    if (!IsBlank(*key) && isEmailSafeImageContentType(*type)) {
      return BrandingObjectVariant{.object_key = Trimmed(*key), .content_type = Trimmed(*type)};
    }
  }
  return kernel::Fail("managed branding file has no email-safe variant");
}

// ---- the fetch ----

kernel::Result<BrandingImage> FetchBrandingImage(const kernel::Context& ctx, const BrandingFile& file,
                                                 bool email_safe, const BrandingPresigner& presign,
                                                 const BrandingHTTPClient& http) {
  if (kernel::text::ToLowerASCII(kernel::text::TrimSpace(file.status)) != "ready") {
    return kernel::Fail("managed branding file is not ready");
  }
  auto variant = selectBrandingObjectVariant(file, email_safe);
  if (!variant) return std::unexpected(variant.error());
  // Only reached with an empty key when email_safe is off, since the e-mail-safe choice skips
  // blank keys.
  if (variant->object_key.empty()) return kernel::Fail("managed branding object key is empty");
  auto url = presign(variant->object_key, kBrandingPresignTTL);
  if (!url) return kernel::Fail("presign managed branding object", url.error());
  // The extra byte makes an oversized image visible: 5242880 bytes are accepted, while a body cut
  // at 5242881 fails the size check below.
  auto got = http.Get(ctx, *url, kBrandingMaxBytes + 1);
  // A failed exchange, and an answer of 500 or above (the storage failed,
  // the object may well be there), are failures of object storage, noted
  // in the request's record. Other answers mean no usable object.
  if (!got || got->status >= 500) {
    std::string text = got ? "object storage returned status " + std::to_string(got->status) : got.error().Message();
    // Must be worked out before text is moved into the error. An answer of 500 or above counts as
    // reached, so the flag is false for it too.
    const bool unreachable = !got && !text.starts_with("build object request");  // else the address was unusable
    auto err = kernel::dependency::NewDependencyError("s3", unreachable, std::move(text));
    kernel::dependency::NoteError(ctx, err);
    return std::unexpected(err);
  }
  if (got->status != 200) return kernel::Fail("object storage returned status " + std::to_string(got->status));
  if (got->body.empty()) return kernel::Fail("logo object body is empty");
  if (got->body.size() > kBrandingMaxBytes) return kernel::Fail("logo object exceeds max allowed size");
  // The type the storage answers with wins; the declared one only fills in
  // for a missing header.
  auto type = Trimmed(got->content_type);
  if (type.empty()) type = variant->content_type;
  // Only happens without email_safe, as an e-mail-safe variant has a declared type.
  if (type.empty()) type = "application/octet-stream";
  // Checked again because the storage's type may differ from the declared one the variant was
  // chosen by: declared "image/png" but served as "image/webp" is refused.
  if (email_safe && !isEmailSafeImageContentType(type)) return kernel::Fail("managed branding asset is not email-safe");
  // The type goes out trimmed but not normalised, so "image/jpg" stays as it is.
  return BrandingImage{.body = std::move(got->body), .content_type = std::move(type)};
}

}  // namespace core::outbound
