#include "app/record_lookups.hpp"

namespace app {
namespace {

class AccountUserLookup final : public files::UserLookup {
 public:
  explicit AccountUserLookup(const identity::AuthService* auth) : auth_(auth) {}

  kernel::Result<std::optional<files::UserRecord>> GetByID(const kernel::Context& ctx, const kernel::Id& id) override {
    auto user = auth_->GetUserByID(ctx, id);
    if (!user) return kernel::Fail(user.error());
    if (!*user) return std::optional<files::UserRecord>{};
    return files::UserRecord{
        .username = (*user)->username.value_or(""), .first_name = (*user)->first_name, .last_name = (*user)->last_name};
  }

 private:
  const identity::AuthService* auth_;
};

class ServiceBaseLookup final : public files::BaseLookup {
 public:
  explicit ServiceBaseLookup(std::shared_ptr<org::BaseService> bases) : bases_(std::move(bases)) {}

  kernel::Result<std::optional<files::BaseRecord>> GetBaseByID(const kernel::Context& ctx, const kernel::Id& id,
                                                               std::string_view category) override {
    auto base = bases_->GetBaseByID(ctx, id, category);
    if (!base) return kernel::Fail(base.error());
    if (!*base) return std::optional<files::BaseRecord>{};
    return files::BaseRecord{.base_name = (*base)->base_name};
  }

 private:
  std::shared_ptr<org::BaseService> bases_;
};

}  // namespace

std::shared_ptr<files::BaseLookup> NewBaseLookup(std::shared_ptr<org::BaseService> bases) {
  if (!bases) return nullptr;
  return std::make_shared<ServiceBaseLookup>(std::move(bases));
}

std::shared_ptr<files::UserLookup> NewAccountUserLookup(const identity::AuthService* auth) {
  return std::make_shared<AccountUserLookup>(auth);
}

}  // namespace app
