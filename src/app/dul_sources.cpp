/*
 * Wraps the base service and the contact service in two small adapters, so that the DUL code
 * depends on narrow interfaces of its own. Each call goes straight to the service and copies or
 * moves the few needed fields into a catalogs type; nothing is cached between calls. A failed read
 * is passed on as its error, which keeps it apart from a contact that does not exist.
 */
#include "app/dul_sources.hpp"

#include <utility>

namespace app {
namespace {

class ServiceDULBaseLister final : public catalogs::DULBaseLister {
 public:
  explicit ServiceDULBaseLister(std::shared_ptr<org::BaseService> bases) : bases_(std::move(bases)) {}

  kernel::Result<std::vector<catalogs::DULBase>> ListDULBases(const kernel::Context& ctx) override {
    auto page = bases_->ListBases(ctx, "", "", 0, 0, "", true);
    if (!page) return kernel::Fail(page.error());
    std::vector<catalogs::DULBase> out;
    for (auto& b : page->rows) {
      // The filter runs after the read, so of three bases with dul set on one, a single entry
      // comes out.
      if (!b.dul) continue;
      out.push_back({.id = b.id,
                     .name = std::move(b.base_name),
                     .category = b.base_category ? std::move(b.base_category->name) : std::string()});
    }
    return out;
  }

 private:
  std::shared_ptr<org::BaseService> bases_;
};

class ServiceDULContactReader final : public catalogs::DULContactReader {
 public:
  explicit ServiceDULContactReader(std::shared_ptr<directory::ContactService> contacts)
      : contacts_(std::move(contacts)) {}

  kernel::Result<bool> IsActorAdmin(const kernel::Context& ctx) override { return contacts_->IsActorAdmin(ctx); }

  kernel::Result<std::optional<catalogs::DULContact>> GetContactByID(const kernel::Context& ctx,
                                                                     const kernel::Id& user_id) override {
    auto contact = contacts_->GetContactByID(ctx, user_id);
    if (!contact) return kernel::Fail(contact.error());
    // A contact that is not found is a success holding an empty optional; callers must test both
    // layers.
    if (!*contact) return std::optional<catalogs::DULContact>();
    return std::optional<catalogs::DULContact>(catalogs::DULContact{.role_code = (*contact)->role_code,
                                                                    .roles_raw = (*contact)->roles_raw,
                                                                    .base_roles_raw = (*contact)->base_roles_raw});
  }

 private:
  std::shared_ptr<directory::ContactService> contacts_;
};

}  // namespace

std::shared_ptr<catalogs::DULBaseLister> NewDULBaseLister(std::shared_ptr<org::BaseService> bases) {
  // The adapter uses its pointer unchecked, so a null service has to stop here; callers get null
  // and must test for it.
  if (!bases) return nullptr;
  return std::make_shared<ServiceDULBaseLister>(std::move(bases));
}

std::shared_ptr<catalogs::DULContactReader> NewDULContactReader(std::shared_ptr<directory::ContactService> contacts) {
  if (!contacts) return nullptr;
  return std::make_shared<ServiceDULContactReader>(std::move(contacts));
}

}  // namespace app
