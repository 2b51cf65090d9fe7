/*
 * Adapts the master settings service, the file manager and the object storage to interfaces
 * declared by the identity module. Small adapter classes share ownership of the service they wrap
 * and translate its results, while the factory functions hand out either those adapters or
 * closures that own their service. Nothing is cached here: a call to an adapter or closure asks
 * the wrapped service again. Apart from the fallback of the Entra settings, a failed read is
 * passed on as an error and not as an empty answer.
 */
#include "directory/master_settings/identity_readers.hpp"

#include <utility>

#include "kernel/dependency.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"

namespace directory {

namespace identity_readers {

bool Blank(std::string_view s) { return kernel::text::TrimSpace(s).empty(); }

// Scopes is not part of the test, so a section with blank scopes still counts as complete, while
// one whose authority is only spaces does not.
bool FileSectionComplete(const kernel::config::MicrosoftSSOConfig& c) {
  return !Blank(c.TenantID) && !Blank(c.ClientID) && !Blank(c.ClientSecret) && !Blank(c.RedirectURL) &&
         !Blank(c.Authority);
}

class MasterSettingsRows final : public identity::BrandingMasterSettingsService {
 public:
  explicit MasterSettingsRows(std::shared_ptr<MasterSettingsService> service) : service_(std::move(service)) {}

  kernel::Result<std::vector<identity::BrandingMasterSettings>> ListMasterSettings(const kernel::Context& ctx,
                                                                                   std::string_view search,
                                                                                   std::string_view sort,
                                                                                   std::int64_t limit,
                                                                                   std::int64_t offset) const override {
    auto page = service_->List(ctx, search, sort, limit, offset);
    if (!page) return std::unexpected(page.error());
    // The page's total is dropped, since the interface takes rows only, and a row without a logo
    // carries an empty string as its file id.
    std::vector<identity::BrandingMasterSettings> out;
    for (const auto& r : page->rows) {
      out.push_back({.company_name = r.company_name,
                     .logo_file_id = r.logo_file_id.Empty() ? std::string() : r.logo_file_id.ToString()});
    }
    return out;
  }

 private:
  std::shared_ptr<MasterSettingsService> service_;
};

class ManagedFiles final : public identity::BrandingFileService {
 public:
  explicit ManagedFiles(std::shared_ptr<files::AttachmentService> files) : files_(std::move(files)) {}

  kernel::Result<std::optional<identity::BrandingFile>> GetFileByID(const kernel::Context& ctx,
                                                                    std::string_view file_id) const override {
    // Text that is not an id is answered like a file that does not exist, without a lookup, so a
    // malformed reference is no error here.
    auto id = kernel::Id::Parse(kernel::text::TrimSpace(file_id));
    if (!id) return std::optional<identity::BrandingFile>();
    auto file = files_->GetFileByID(ctx, *id);
    // Two layers are told apart: an error means the lookup itself failed, an empty optional inside
    // a good result means there is no such file.
    if (!file) return std::unexpected(file.error());
    if (!*file) return std::optional<identity::BrandingFile>();
    const auto& f = **file;
    return std::optional<identity::BrandingFile>(identity::BrandingFile{
        .status = f.status,
        .object_key = f.object_key,
        .mime_type = f.mime_type,
        .thumbnail_object_key = f.thumbnail_object_key.value_or(""),
        .thumbnail_mime_type = f.thumbnail_mime_type.value_or(""),
    });
  }

 private:
  std::shared_ptr<files::AttachmentService> files_;
};

class PresigningStorage final : public identity::BrandingObjectStorage {
 public:
  explicit PresigningStorage(std::shared_ptr<files::DownloadURLStorage> storage) : storage_(std::move(storage)) {}

  kernel::Result<std::string> PresignGetObject(const kernel::Context& ctx, std::string_view key,
                                               std::chrono::nanoseconds ttl) const override {
    return storage_->PresignGetObject(ctx, key, ttl);
  }

 private:
  std::shared_ptr<files::DownloadURLStorage> storage_;
};

}  // namespace identity_readers

identity::MicrosoftSSOConfigResolver NewMicrosoftEntraConfigResolver(std::shared_ptr<MasterSettingsService> service,
                                                                     kernel::config::MicrosoftSSOConfig file) {
  // The closure owns the service pointer and its own copy of the file section, so it may outlive
  // the caller's configuration. The mutable state stays with the service, which is asked at every
  // sign-on step that calls the resolver.
  return [service = std::move(service),
          file = std::move(file)](const kernel::Context& ctx) -> kernel::Result<kernel::config::MicrosoftSSOConfig> {
    auto stored = service->LoadMicrosoftEntraRuntimeConfig(ctx);
    if (stored) return stored;
    // Only settings that are not there give way to the file's: a failed read
    // is no reason to sign in with other ones.
    if (kernel::dependency::HoldsDependencyFailure(stored.error())) return std::unexpected(stored.error());
    // An incomplete section is not used in part: with a tenant but a blank redirect address, the
    // caller gets the reason why the stored settings failed to load.
    if (!identity_readers::FileSectionComplete(file)) return std::unexpected(stored.error());
    kernel::log::Default().Warn("microsoft sso runtime config fallback to env", {{"reason", stored.error().Message()}});
    return file;
  };
}

identity::EmailOTPSwitch NewLoginEmailOTPSwitch(std::shared_ptr<MasterSettingsService> service) {
  return [service = std::move(service)](const kernel::Context& ctx) -> kernel::Result<bool> {
    if (!service) return true;
    auto [enabled, failed] = service->IsLoginEmailOTPEnabled(ctx);
    // The failure is checked before the switch, because the value beside a failure must not be
    // taken as on or off.
    if (failed) return std::unexpected(*failed);
    return enabled;
  };
}

identity::AuthEmailBrandingResolverDependencies NewEmailBrandingDependencies(
    std::shared_ptr<MasterSettingsService> service, std::shared_ptr<files::AttachmentService> file_manager,
    std::shared_ptr<files::DownloadURLStorage> storage) {
  identity::AuthEmailBrandingResolverDependencies deps;
  // An adapter is made only around a real pointer. One wrapped around null would look present to
  // the resolver and then dereference null on its first call.
  if (service) deps.master = std::make_shared<identity_readers::MasterSettingsRows>(std::move(service));
  if (file_manager) deps.files = std::make_shared<identity_readers::ManagedFiles>(std::move(file_manager));
  if (storage) deps.storage = std::make_shared<identity_readers::PresigningStorage>(std::move(storage));
  return deps;
}

}  // namespace directory
