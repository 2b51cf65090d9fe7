#pragma once
// What the identity module reads of the master settings, as the interfaces
// it declares: the Microsoft Entra settings of every sign-on step (falling
// back to the configuration file), the switch of the e-mailed login code, and
// the branding of the account e-mails (the row in force, its logo file and
// the object storage).
//
//   client.WithConfigResolver(directory::NewMicrosoftEntraConfigResolver(settings, cfg.MicrosoftSSO));
//   deps.EmailOTPEnabled = directory::NewLoginEmailOTPSwitch(settings);
//   deps.EmailBranding = identity::NewAuthEmailBrandingResolver(
//       directory::NewEmailBrandingDependencies(settings, file_manager, storage));
#include <memory>

#include "directory/master_settings/master_settings_service.hpp"
#include "files/attachments/attachment_service.hpp"
#include "files/storage/object_storage.hpp"
#include "identity/accounts/branding.hpp"
#include "identity/auth_service.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "kernel/config.hpp"

namespace directory {

// The stored settings; when they cannot be loaded, the file's section if
// its tenant, client id, secret, redirect address and authority are all
// non-blank (logged at warning level "microsoft sso runtime config fallback
// to env" with the reason), else the error with an empty configuration.
identity::MicrosoftSSOConfigResolver NewMicrosoftEntraConfigResolver(std::shared_ptr<MasterSettingsService> service,
                                                                     kernel::config::MicrosoftSSOConfig file);

// IsLoginEmailOTPEnabled of the service; a failed read is the error, never a
// switch either way. Without a service the code is switched on.
identity::EmailOTPSwitch NewLoginEmailOTPSwitch(std::shared_ptr<MasterSettingsService> service);

// The branding resolver's collaborators over the service, the file manager
// and the storage (each absent when given none).
identity::AuthEmailBrandingResolverDependencies NewEmailBrandingDependencies(
    std::shared_ptr<MasterSettingsService> service, std::shared_ptr<files::AttachmentService> file_manager,
    std::shared_ptr<files::DownloadURLStorage> storage);

}  // namespace directory
