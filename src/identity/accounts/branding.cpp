// The branding resolver of account e-mails.
#include "identity/accounts/branding.hpp"

#include "kernel/dependency.hpp"
#include "kernel/text.hpp"

namespace identity {

namespace {

using kernel::text::Trimmed;

// The logo members keep their defaults, so a result built here carries the name alone.
AuthEmailBranding DefaultBranding(std::string company = std::string(kDefaultEmailCompanyName)) {
  return {.company_name = std::move(company)};
}

}  // namespace

// ---- the resolver ----

MasterSettingsBrandingResolver::MasterSettingsBrandingResolver(AuthEmailBrandingResolverDependencies deps)
    : master_(std::move(deps.master)),
      files_(std::move(deps.files)),
      storage_(std::move(deps.storage)),
      http_(deps.http ? std::move(deps.http) : NewCurlBrandingHTTPClient(core::outbound::kBrandingFetchTimeout)) {}

std::shared_ptr<MasterSettingsBrandingResolver> NewAuthEmailBrandingResolver(
    AuthEmailBrandingResolverDependencies deps) {
  return std::make_shared<MasterSettingsBrandingResolver>(std::move(deps));
}

// Missing settings and an unusable logo fall back to defaults, while a failed read is returned as
// an error. Callers can therefore rely on a returned default not hiding an outage.
kernel::Result<AuthEmailBranding> MasterSettingsBrandingResolver::ResolveEmailBranding(
    const kernel::Context& ctx) const {
  if (!master_) return DefaultBranding();
  // Asks for one row from offset 0, sorted by "-updated_at"; that single row decides both the name
  // and the logo.
  auto rows = master_->ListMasterSettings(ctx, "", "-updated_at", 1, 0);
  if (!rows) return kernel::Fail("read email branding settings", rows.error());
  if (rows->empty()) return DefaultBranding();
  const auto& row = rows->front();
  auto company = Trimmed(row.company_name);
  // Only the name falls back here; a row with a blank name but a logo still gets its logo.
  if (company.empty()) company = kDefaultEmailCompanyName;
  if (kernel::text::TrimSpace(row.logo_file_id).empty()) return DefaultBranding(std::move(company));
  bool read_failed = false;
  auto logo = fetchInlineLogo(ctx, row.logo_file_id, &read_failed);
  // Must come before the next check, which turns the remaining logo errors into a name-only
  // branding and would swallow a failed read.
  if (!logo && read_failed) return kernel::Fail("read email branding logo", logo.error());
  if (!logo) return DefaultBranding(std::move(company));  // no usable logo: the name alone
  // The content ID is the same constant that fetchInlineLogo puts on the attachment; if the two
  // differed, the HTML body's image reference would find no attachment.
  return AuthEmailBranding{.company_name = std::move(company),
                           .logo_content_id = std::string(kEmailLogoContentID),
                           .logo_attachment = std::move(*logo)};
}

// The flag is required by the call but dropped here: the caller gets the error without knowing
// whether a read failed.
kernel::Result<core::email::EmailAttachment> MasterSettingsBrandingResolver::resolveInlineLogoAttachment(
    const kernel::Context& ctx, std::string_view file_id) const {
  bool read_failed = false;
  return fetchInlineLogo(ctx, file_id, &read_failed);
}

// The flag must not be null and must start as false: it is set on a failed read but is never
// cleared here. The returned error says what went wrong, the flag whether it counts as an outage.
kernel::Result<core::email::EmailAttachment> MasterSettingsBrandingResolver::fetchInlineLogo(const kernel::Context& ctx,
                                                                                             std::string_view file_id,
                                                                                             bool* read_failed) const {
  if (!files_) return kernel::Fail("file manager service is not configured");
  if (!storage_) return kernel::Fail("object storage is not configured");
  auto file = files_->GetFileByID(ctx, file_id);
  if (!file) {
    *read_failed = true;
    return kernel::Fail("get managed branding file", file.error());
  }
  // A file that does not exist is an answer, not a failed read, so the flag stays unset and the
  // e-mail goes out with the name alone.
  if (!file->has_value()) return kernel::Fail("managed branding file not found");
  auto logo = core::outbound::FetchBrandingImage(
      ctx, **file, /*email_safe=*/true,
      [this, &ctx, read_failed](std::string_view key, std::chrono::nanoseconds ttl) {
        // A failed presign is marked inside the callback, where it is known for certain, instead
        // of being worked out from the fetch's error afterwards.
        auto url = storage_->PresignGetObject(ctx, key, ttl);
        if (!url) *read_failed = true;
        return url;
      },
      *http_);
  if (!logo) {
    // Other fetch errors leave the flag as it is, so they cost only the logo and not the e-mail.
    if (kernel::dependency::HoldsDependencyFailure(logo.error())) *read_failed = true;
    return std::unexpected(logo.error());
  }
  // The file name and content ID are fixed constants, not taken from the stored file; the image
  // bytes are moved, not copied.
  return core::email::EmailAttachment{.filename = std::string(kEmailLogoFilename),
                                      .content_type = core::outbound::NormalizeImageContentType(logo->content_type),
                                      .content_id = std::string(kEmailLogoContentID),
                                      .content = std::move(logo->body),
                                      .is_inline = true};
}

}  // namespace identity
