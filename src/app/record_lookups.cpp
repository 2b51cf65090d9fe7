/*
 * Lets the file manager look up users and bases without knowing the modules that own them. Each
 * lookup calls the owning service, passes an error on, answers a missing record with an empty
 * optional, and otherwise copies just the naming fields out of the full record.
 */
#include "app/record_lookups.hpp"

namespace app {
namespace {

class ServiceUserLookup final : public files::UserLookup {
 public:
  explicit ServiceUserLookup(std::shared_ptr<access_admin::UserService> users) : users_(std::move(users)) {}

  kernel::Result<std::optional<files::UserRecord>> GetByID(const kernel::Context& ctx, const kernel::Id& id) override {
    auto user = users_->GetByID(ctx, id);
    if (!user) return kernel::Fail(user.error());
    // The user service reports an unknown id as none without an error, and that distinction is
    // kept, so a missing user does not look like a failed read.
    if (!*user) return std::optional<files::UserRecord>{};
    return files::UserRecord{
        .username = (*user)->username, .first_name = (*user)->first_name, .last_name = (*user)->last_name};
  }

 private:
  std::shared_ptr<access_admin::UserService> users_;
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
  // Callers must be ready for a null lookup; the class itself does not test its pointer.
  if (!bases) return nullptr;
  return std::make_shared<ServiceBaseLookup>(std::move(bases));
}

std::shared_ptr<files::UserLookup> NewUserLookup(std::shared_ptr<access_admin::UserService> users) {
  if (!users) return nullptr;
  return std::make_shared<ServiceUserLookup>(std::move(users));
}

}  // namespace app
