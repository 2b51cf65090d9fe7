/*
 * Forwards contact operations to the repository and turns the list's sort value into ORDER BY text
 * on the way. Every forwarding method first tests the repository pointer and returns a failed
 * result when it is null, so no call dereferences it. Arguments otherwise pass through as given,
 * and the repository's result comes back unaltered. The PIN check stands apart: it uses only the
 * verifier and works without a repository.
 */
#include "directory/contact_service.hpp"

#include <string>

#include "directory/contact_repository.hpp"
#include "identity/auth_errors.hpp"
#include "kernel/text.hpp"

namespace directory {

namespace {

kernel::Error NotConfigured() { return kernel::Error("contact repository not configured"); }

// Joins the parts unquoted, so both must be fixed SQL words from the rule table and not text from
// a request. Column("email", "DESC") gives "users.email DESC".
std::string Column(std::string_view column, std::string_view direction) {
  return "users." + std::string(column) + " " + std::string(direction);
}

// All keys in the list share one column, which is how "first_name" and "name" both order by
// users.first_name.
kernel::sortkey::SortRule UsersColumn(std::vector<std::string> keys, std::string_view column) {
  return {std::move(keys), Column(column, "ASC"), Column(column, "DESC")};
}

}  // namespace

// Both statics are built on the first call and live until the program ends, so the returned
// reference stays valid. kNote must come first because the rules are built from it.
const std::vector<kernel::sortkey::SortRule>& ContactSortRules() {
  // Takes the first note that is not NULL, in the order written, and an empty string when all six
  // are NULL, so such contacts sort together as blank notes.
  static const std::string kNote = "COALESCE(pp.note, dp.note, arp.note, tp.note, fap.note, sp.note, '')";
  static const std::vector<kernel::sortkey::SortRule> rules = {
      {{"sortkey"}, ContactSortKeyOrder(false), ContactSortKeyOrder(true)},
      {{"note"}, kNote + " ASC", kNote + " DESC"},
      UsersColumn({"is_active"}, "is_active"),
      UsersColumn({"first_name", "name"}, "first_name"),
      UsersColumn({"last_name"}, "last_name"),
      UsersColumn({"email"}, "email"),
      UsersColumn({"created_at"}, "created_at"),
      UsersColumn({"updated_at"}, "updated_at"),
  };
  return rules;
}

// With these rules "-name" becomes "users.first_name DESC", while an unlisted value becomes "".
std::string NormalizeContactSort(std::string_view sort) {
  return kernel::sortkey::NormalizeSortByRules(sort, ContactSortRules());
}

kernel::Result<std::int64_t> ContactService::BulkUpdateStatus(const kernel::Context& ctx,
                                                              const std::vector<Id>& user_ids, bool active) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->BulkUpdateStatus(ctx, user_ids, active);
}

kernel::Result<void> ContactService::CheckSensitiveAction(const kernel::Context& ctx, const Id& user_id,
                                                          std::string_view token, std::string_view action) const {
  // Tested before the verifier, so an empty user id gives the invalid-action error even when no
  // verifier is set. A blank action or token without a verifier gives the configuration error
  // instead.
  if (user_id.Empty()) return kernel::Fail(identity::ErrInvalidPINAction());
  if (!pin_verifier_) return kernel::Fail("pin verifier not configured");
  const auto trimmed_action = kernel::text::TrimSpace(action);
  const auto trimmed_token = kernel::text::TrimSpace(token);
  if (trimmed_action.empty() || trimmed_token.empty()) return kernel::Fail(identity::ErrInvalidPINAction());
  // The verifier takes the action before the token, the reverse of this method's parameters. Both
  // are text, so the compiler would not catch a swap.
  return pin_verifier_(ctx, user_id, trimmed_action, trimmed_token);
}

kernel::Result<Id> ContactService::CreateContact(const kernel::Context& ctx, const CreateInput& in) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->CreateContact(ctx, in);
}

kernel::Result<void> ContactService::DeleteContact(const kernel::Context& ctx, const Id& user_id) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->DeleteContact(ctx, user_id);
}

kernel::Result<std::optional<ContactListItem>> ContactService::GetContactByID(const kernel::Context& ctx,
                                                                              const Id& user_id) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->GetContactByID(ctx, user_id);
}

// Without a repository this is a failed result, not false, so callers must test the result before
// reading the flag.
kernel::Result<bool> ContactService::IsActorAdmin(const kernel::Context& ctx) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->IsActorAdmin(ctx);
}

kernel::Result<ContactRepository::Page> ContactService::ListContacts(const kernel::Context& ctx,
                                                                     ListFilter filter) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  // Rewrites the by-value copy, leaving the caller's filter as it was. Normalize only once:
  // "users.email ASC" is no sort key, so a second pass would yield "" and lose the order.
  filter.sort = NormalizeContactSort(filter.sort);
  return repo_->ListContacts(ctx, filter);
}

kernel::Result<std::string> ContactService::ResolveRoleCodeByID(const kernel::Context& ctx, const Id& role_id) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->ResolveRoleCodeByID(ctx, role_id);
}

kernel::Result<void> ContactService::UpdateChiefFlags(const kernel::Context& ctx, const Id& user_id,
                                                      const ProfilePatch& patch) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->UpdateChiefFlags(ctx, user_id, patch);
}

kernel::Result<void> ContactService::UpdateContact(const kernel::Context& ctx, const UpdateInput& in) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->UpdateContact(ctx, in);
}

kernel::Result<void> ContactService::UpdateContactRole(const kernel::Context& ctx, const Id& user_id,
                                                       std::string_view role_code) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->UpdateContactRole(ctx, user_id, role_code);
}

kernel::Result<void> ContactService::UpdateContactStatus(const kernel::Context& ctx, const Id& user_id,
                                                         bool active) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->UpdateContactStatus(ctx, user_id, active);
}

kernel::Result<void> ContactService::UpdateLicense(const kernel::Context& ctx, const Id& user_id,
                                                   const std::optional<std::string>& license_no,
                                                   const std::optional<std::string>& medical_license_no) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->UpdateLicense(ctx, user_id, license_no, medical_license_no);
}

kernel::Result<void> ContactService::UpdatePilotCategory(const kernel::Context& ctx, const Id& user_id,
                                                         std::string_view category) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->UpdatePilotCategory(ctx, user_id, category);
}

kernel::Result<void> ContactService::UpdateResponsibleComplaints(const kernel::Context& ctx, const Id& user_id,
                                                                 bool value) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->UpdateResponsibleComplaints(ctx, user_id, value);
}

// Without a repository fn is not run at all. Inside fn, pass on the context it receives, since
// calls made with the outer ctx do not join the transaction.
kernel::Result<void> ContactService::WithTransaction(
    const kernel::Context& ctx, const std::function<kernel::Result<void>(const kernel::Context&)>& fn) const {
  if (!repo_) return kernel::Fail(NotConfigured());
  return repo_->WithTransaction(ctx, fn);
}

}  // namespace directory
