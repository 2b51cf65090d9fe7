#pragma once
// The contact service: the one way to the contact store for the contact
// routes and the modules that read a contact. It forwards every operation
// unchanged, maps the list's sort key through its allow-list, and checks a
// PIN action token for a sensitive action.
//
//   directory::ContactService contacts(directory::NewContactRepository(pool), verifier);
//   auto page = contacts.ListContacts(ctx, {.search = "smith", .sort = "-name", .limit = 20});
//   auto me = contacts.GetContactByID(ctx, kernel::appctx::GetUserID(ctx));
//
// Without a repository every forwarding operation answers "contact
// repository not configured". The service holds no state of its own.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "directory/contact.hpp"
#include "kernel/sortkey.hpp"

namespace directory {

// Consumes a PIN action token issued to the user for the action, not bound
// to a session; the identity service's ConsumeSecurityPINActionToken.
using PINVerifier = std::function<kernel::Result<void>(const kernel::Context& ctx, const Id& user_id,
                                                       std::string_view action, std::string_view token)>;

// The sort values of the contact list ("-" for descending), matched exactly:
// sortkey (the default order, "-sortkey" turning only the sort key's term
// descending), note (over the six profiles' notes), is_active, first_name and
// name, last_name, email, created_at, updated_at (users.<column>).
const std::vector<kernel::sortkey::SortRule>& ContactSortRules();
// The ORDER BY text of a sort value, or "" (the default order) when no rule
// matches.
std::string NormalizeContactSort(std::string_view sort);

class ContactService {
 public:
  ContactService(std::shared_ptr<ContactRepository> repo, PINVerifier pin_verifier)
      : repo_(std::move(repo)), pin_verifier_(std::move(pin_verifier)) {}

  kernel::Result<std::int64_t> BulkUpdateStatus(const kernel::Context& ctx, const std::vector<Id>& user_ids,
                                                bool active) const;
  // ErrInvalidPINAction (identity) for an empty user id, a blank action or
  // token, or a token that does not match; "pin verifier not configured"
  // without a verifier. The token is used up.
  kernel::Result<void> CheckSensitiveAction(const kernel::Context& ctx, const Id& user_id, std::string_view token,
                                            std::string_view action) const;
  kernel::Result<Id> CreateContact(const kernel::Context& ctx, const CreateInput& in) const;
  kernel::Result<void> DeleteContact(const kernel::Context& ctx, const Id& user_id) const;
  kernel::Result<std::optional<ContactListItem>> GetContactByID(const kernel::Context& ctx, const Id& user_id) const;
  kernel::Result<bool> IsActorAdmin(const kernel::Context& ctx) const;
  // filter.sort is a sort value of ContactSortRules; the store gets its
  // ORDER BY text.
  kernel::Result<ContactRepository::Page> ListContacts(const kernel::Context& ctx, ListFilter filter) const;
  kernel::Result<std::string> ResolveRoleCodeByID(const kernel::Context& ctx, const Id& role_id) const;
  kernel::Result<void> UpdateChiefFlags(const kernel::Context& ctx, const Id& user_id, const ProfilePatch& patch) const;
  kernel::Result<void> UpdateContact(const kernel::Context& ctx, const UpdateInput& in) const;
  kernel::Result<void> UpdateContactRole(const kernel::Context& ctx, const Id& user_id,
                                         std::string_view role_code) const;
  kernel::Result<void> UpdateContactStatus(const kernel::Context& ctx, const Id& user_id, bool active) const;
  kernel::Result<void> UpdateLicense(const kernel::Context& ctx, const Id& user_id,
                                     const std::optional<std::string>& license_no,
                                     const std::optional<std::string>& medical_license_no) const;
  kernel::Result<void> UpdatePilotCategory(const kernel::Context& ctx, const Id& user_id,
                                           std::string_view category) const;
  kernel::Result<void> UpdateResponsibleComplaints(const kernel::Context& ctx, const Id& user_id, bool value) const;
  // The repository's transaction: the operations called with the context fn
  // is given join it.
  kernel::Result<void> WithTransaction(const kernel::Context& ctx,
                                       const std::function<kernel::Result<void>(const kernel::Context&)>& fn) const;

 private:
  std::shared_ptr<ContactRepository> repo_;
  PINVerifier pin_verifier_;
};

}  // namespace directory
