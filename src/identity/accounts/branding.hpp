#pragma once
// The branding of account e-mails: the company name and an inline logo taken
// from the tenant's newest master settings row and the file manager.
//
//   auto resolver = identity::NewAuthEmailBrandingResolver({.master = settings, .files = files,
//                                                           .storage = storage});
//   auto branding = resolver->ResolveEmailBranding(ctx);
//   if (!branding) return std::unexpected(branding.error());   // a read failed: no e-mail
//   branding->company_name;                                     // "Oskren" at least
//   if (branding->logo_attachment) ...                          // cid:branding-email-logo
//
// The master settings (tenant settings) and the file manager live in modules
// above identity; they reach the resolver through the small interfaces below,
// which those modules implement. Any of them may be absent: without master
// settings every e-mail shows "Oskren" and no logo, and without the file
// manager or object storage the company name comes without a logo. A logo
// that is missing or unusable (not processed, no e-mail-safe variant, refused
// by the storage, empty, too large) is left out without a word. A read that
// fails (the settings, the file record, the presign, the download, a storage
// that answers 5xx) fails the branding: an e-mail is never sent with a default
// that stood in for it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/email/job.hpp"
#include "core/outbound/branding_image.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace identity {

inline constexpr std::string_view kDefaultEmailCompanyName = "Oskren";
inline constexpr std::string_view kEmailLogoContentID = "branding-email-logo";
inline constexpr std::string_view kEmailLogoFilename = "email-logo.png";
// The largest logo attached, in bytes (the branding download's limit).
inline constexpr std::size_t kMaxEmailLogoBytes = core::outbound::kBrandingMaxBytes;

struct AuthEmailBranding {
  std::string company_name;
  std::string logo_content_id;  // "" without a logo
  std::optional<core::email::EmailAttachment> logo_attachment;
};

class AuthEmailBrandingResolver {
 public:
  virtual ~AuthEmailBrandingResolver() = default;
  // The branding in force; the default branding without settings, the
  // company name without a logo when there is no usable logo. An error when
  // one of the reads fails.
  virtual kernel::Result<AuthEmailBranding> ResolveEmailBranding(const kernel::Context& ctx) const = 0;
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
using BrandingFile = core::outbound::BrandingFile;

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

// The download client (core/outbound/branding_image.hpp).
using core::outbound::BrandingHTTPClient;
using core::outbound::BrandingHTTPResponse;
using core::outbound::NewCurlBrandingHTTPClient;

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
// No row is the default branding; a failed read of the rows is the error.
class MasterSettingsBrandingResolver final : public AuthEmailBrandingResolver {
 public:
  explicit MasterSettingsBrandingResolver(AuthEmailBrandingResolverDependencies deps);

  kernel::Result<AuthEmailBranding> ResolveEmailBranding(const kernel::Context& ctx) const override;

  // The inline logo of a managed file: core::outbound::FetchBrandingImage of
  // its e-mail-safe variant, with the type normalised. Errors name the step
  // that failed ("managed branding file is not ready", "logo object
  // exceeds max allowed size", "managed branding asset is not email-safe",
  // ...). A failed exchange with the storage and a 5xx answer of it come as
  // a kernel::dependency::DependencyError of "s3".
  kernel::Result<core::email::EmailAttachment> resolveInlineLogoAttachment(const kernel::Context& ctx,
                                                                           std::string_view file_id) const;

 private:
  // resolveInlineLogoAttachment; *read_failed tells an error of a read (the
  // file record, the presign, the download) from a logo that is missing or
  // cannot be used.
  kernel::Result<core::email::EmailAttachment> fetchInlineLogo(const kernel::Context& ctx, std::string_view file_id,
                                                               bool* read_failed) const;

  std::shared_ptr<BrandingMasterSettingsService> master_;
  std::shared_ptr<BrandingFileService> files_;
  std::shared_ptr<BrandingObjectStorage> storage_;
  std::shared_ptr<BrandingHTTPClient> http_;
};

std::shared_ptr<MasterSettingsBrandingResolver> NewAuthEmailBrandingResolver(
    AuthEmailBrandingResolverDependencies deps);

}  // namespace identity
