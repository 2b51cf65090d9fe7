#pragma once
// The branding of account e-mails: the company name and an inline logo taken
// from the tenant's newest master settings row and the file manager.
//
//   auto resolver = identity::NewAuthEmailBrandingResolver({.master = settings, .files = files,
//                                                           .storage = storage});
//   auto branding = resolver->ResolveEmailBranding(ctx);   // never fails
//   branding.company_name;                                  // "Oskren" at least
//   if (branding.logo_attachment) ...                       // cid:branding-email-logo
//
// The master settings (tenant settings) and the file manager live in modules
// above identity; they reach the resolver through the small interfaces below,
// which those modules implement. Any of them may be absent: without master
// settings every e-mail shows "Oskren" and no logo, and without the file
// manager or object storage the company name comes without a logo. Every
// failure is silent and nothing is logged; the e-mail is still sent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/email/job.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace identity {

inline constexpr std::string_view kDefaultEmailCompanyName = "Oskren";
inline constexpr std::string_view kEmailLogoContentID = "branding-email-logo";
inline constexpr std::string_view kEmailLogoFilename = "email-logo.png";
// The largest logo attached, in bytes; the download reads one byte more to
// tell a larger one.
inline constexpr std::size_t kMaxEmailLogoBytes = 5242880;

struct AuthEmailBranding {
  std::string company_name;
  std::string logo_content_id;  // "" without a logo
  std::optional<core::email::EmailAttachment> logo_attachment;
};

class AuthEmailBrandingResolver {
 public:
  virtual ~AuthEmailBrandingResolver() = default;
  // Never fails: every failure gives the default branding or the company name
  // without a logo.
  virtual AuthEmailBranding ResolveEmailBranding(const kernel::Context& ctx) const = 0;
};

// ---- what the resolver asks of other modules ----

// One master settings row as the branding reads it.
struct BrandingMasterSettings {
  std::string company_name;
  std::string logo_file_id;  // "" without a logo
};

class BrandingMasterSettingsService {
 public:
  virtual ~BrandingMasterSettingsService() = default;
  // The live rows matching search, ordered by sort ("-updated_at": newest
  // update first), one page of limit rows from offset.
  virtual kernel::Result<std::vector<BrandingMasterSettings>> ListMasterSettings(const kernel::Context& ctx,
                                                                                 std::string_view search,
                                                                                 std::string_view sort,
                                                                                 std::int64_t limit,
                                                                                 std::int64_t offset) const = 0;
};

// A managed file as the branding reads it.
struct BrandingFile {
  std::string status;  // "ready" once processed
  std::string object_key;
  std::string mime_type;
  std::string thumbnail_object_key;
  std::string thumbnail_mime_type;
};

class BrandingFileService {
 public:
  virtual ~BrandingFileService() = default;
  // The live file of that id; nullopt when there is none.
  virtual kernel::Result<std::optional<BrandingFile>> GetFileByID(const kernel::Context& ctx,
                                                                  std::string_view file_id) const = 0;
};

class BrandingObjectStorage {
 public:
  virtual ~BrandingObjectStorage() = default;
  // A presigned GET address of the object, valid for ttl.
  virtual kernel::Result<std::string> PresignGetObject(const kernel::Context& ctx, std::string_view key,
                                                       std::chrono::nanoseconds ttl) const = 0;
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
// deadline).
std::shared_ptr<BrandingHTTPClient> NewCurlBrandingHTTPClient(std::chrono::nanoseconds total_timeout);

// ---- the resolver ----

struct AuthEmailBrandingResolverDependencies {
  std::shared_ptr<BrandingMasterSettingsService> master;
  std::shared_ptr<BrandingFileService> files;
  std::shared_ptr<BrandingObjectStorage> storage;  // absent without object storage
  // Absent: the libcurl client with a total time-out of 10 s.
  std::shared_ptr<BrandingHTTPClient> http;
};

// The branding from the newest master settings row: its trimmed company name
// ("Oskren" when blank) and, when the row names a logo file, the inline logo.
class MasterSettingsBrandingResolver final : public AuthEmailBrandingResolver {
 public:
  explicit MasterSettingsBrandingResolver(AuthEmailBrandingResolverDependencies deps);

  AuthEmailBranding ResolveEmailBranding(const kernel::Context& ctx) const override;

  // The inline logo of a managed file: its thumbnail or main object (the
  // first of e-mail-safe type), presigned for 60 s and downloaded. The
  // response's Content-Type wins over the file's declared type. Errors name
  // the step that failed ("managed branding file is not ready", "logo object
  // exceeds max allowed size", "managed branding asset is not email-safe",
  // ...).
  kernel::Result<core::email::EmailAttachment> resolveInlineLogoAttachment(const kernel::Context& ctx,
                                                                           std::string_view file_id) const;

 private:
  std::shared_ptr<BrandingMasterSettingsService> master_;
  std::shared_ptr<BrandingFileService> files_;
  std::shared_ptr<BrandingObjectStorage> storage_;
  std::shared_ptr<BrandingHTTPClient> http_;
};

std::shared_ptr<MasterSettingsBrandingResolver> NewAuthEmailBrandingResolver(
    AuthEmailBrandingResolverDependencies deps);

// The variant of a file the e-mail shows: the key (trimmed) and the declared
// content type (trimmed, not normalised).
struct AuthEmailLogoVariant {
  std::string object_key;
  std::string content_type;
};

// The thumbnail when its key is not blank and its type is e-mail-safe, else
// the main object on the same terms, else "managed branding file has no
// email-safe variant".
kernel::Result<AuthEmailLogoVariant> selectAuthEmailLogoVariant(const BrandingFile& file);

// Trimmed, lower-cased, cut at the first ";" and trimmed again; "image/jpg"
// becomes "image/jpeg".
std::string normalizeAuthEmailImageContentType(std::string_view content_type);

// Exactly "image/png", "image/jpeg" or "image/gif" after normalisation.
bool isEmailSafeImageContentType(std::string_view content_type);

}  // namespace identity
