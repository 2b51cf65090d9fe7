#pragma once
// The master settings service: the rows of the branding (the one in force is
// List("", "-updated_at", 1, 0)) and the Microsoft Entra sign-on settings,
// whose client secret is sealed by the SecretProtector and only ever shown
// masked.
//
//   auto service = std::make_shared<directory::MasterSettingsService>(repo, protector);  // protector may be null
//   auto view = service->UpsertMicrosoftEntraConfig(ctx, input, actor);  // the masked view
//   auto cfg = service->LoadMicrosoftEntraRuntimeConfig(ctx);           // the secret in plain text
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/master_settings/master_settings_repository.hpp"
#include "identity/secret_protector.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace directory {

// The six Entra settings as a client sends them; scopes separated by ",".
struct MicrosoftEntraConfigInput {
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string Authority;
  std::string Scopes;
};

// The stored Entra settings with the secret masked.
struct MicrosoftEntraConfigView {
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecretMasked;
  std::string RedirectURL;
  std::string Authority;
  std::string Scopes;
};

// The six Entra keys, in the order of the input.
const std::vector<std::string>& MicrosoftEntraSettingKeys();

// Trims, normalises the scopes (no blanks, empty items or repeats) and the
// authority (ending in "/"), and checks; the first failure is the error.
kernel::Result<MicrosoftEntraConfigInput> NormalizeMicrosoftEntraConfigInput(MicrosoftEntraConfigInput in);

// "" for an empty secret; else "*" for each byte beyond four and the last
// four bytes, or "****" for four bytes or fewer.
std::string MaskMicrosoftSecret(std::string_view secret);

class MasterSettingsService {
 public:
  MasterSettingsService(std::shared_ptr<MasterSettingsRepository> repo,
                        std::shared_ptr<const identity::SecretProtector> protector)
      : repo_(std::move(repo)), protector_(std::move(protector)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, MasterSettings& row) { return repo_->Create(ctx, row); }
  kernel::Result<void> Delete(const kernel::Context& ctx, const kernel::Id& id, const kernel::Id& deleted_by) {
    return repo_->Delete(ctx, id, deleted_by);
  }
  kernel::Result<std::optional<MasterSettings>> GetByID(const kernel::Context& ctx, const kernel::Id& id) {
    return repo_->GetByID(ctx, id);
  }
  kernel::Result<void> Update(const kernel::Context& ctx, MasterSettings& row) { return repo_->Update(ctx, row); }

  // The sort key ("company_name", "-updated_at", ...) is taken exactly; any
  // other gives no order.
  kernel::Result<MasterSettingsPage> List(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                          std::int64_t limit, std::int64_t offset);
  // The live row with the newest updated_at, or none.
  kernel::Result<std::optional<MasterSettings>> InForce(const kernel::Context& ctx);

  // None (and no error) while the redirect address, authority or scopes is
  // not stored.
  kernel::Result<std::optional<MicrosoftEntraConfigView>> GetMicrosoftEntraConfig(const kernel::Context& ctx);
  // Writes the six settings in one statement (the secret sealed; a blank
  // one, or one of "*" only, keeps the stored secret) and answers the view.
  kernel::Result<std::optional<MicrosoftEntraConfigView>> UpsertMicrosoftEntraConfig(
      const kernel::Context& ctx, const MicrosoftEntraConfigInput& input, const kernel::Id& actor);
  // The settings with the opened secret; "sso not configured" while any is
  // missing. On an error every field is empty.
  kernel::Result<kernel::config::MicrosoftSSOConfig> LoadMicrosoftEntraRuntimeConfig(const kernel::Context& ctx);
  // Whether the password sign-in asks for an e-mailed code: true unless the
  // setting holds a false text. A read error gives true with the error.
  std::pair<bool, std::optional<kernel::Error>> IsLoginEmailOTPEnabled(const kernel::Context& ctx);
  // Writes the file's redirect address, authority and scopes where their key
  // has no row or a blank value; the file's values must be valid.
  kernel::Result<void> SeedMicrosoftEntraConfigIfMissing(const kernel::Context& ctx,
                                                         const kernel::config::MicrosoftSSOConfig& cfg);

 private:
  std::shared_ptr<MasterSettingsRepository> repo_;
  std::shared_ptr<const identity::SecretProtector> protector_;
};

}  // namespace directory
