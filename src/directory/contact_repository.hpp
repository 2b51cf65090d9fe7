#pragma once
// The contact store on MySQL: the writes (directory/contact_writes.cpp) and
// the contact statement with its reads (directory/contact_reads.cpp) over
// users, user_roles, roles, the six profile tables, user_identities, and the
// organisation's bases, base_categories and base_contact_roles, which it
// reads and writes by its own statements.
//
//   auto contacts = directory::NewContactRepository(pool);   // probes base_contact_roles once
//   auto id = contacts->CreateContact(ctx, input);
//
// The statements name base_contact_roles and its contact_id column
// unconditionally, except the delete's check for base roles, which is left
// out while that table or column is missing.
#include <functional>
#include <memory>
#include <string>

#include "core/db/db.hpp"
#include "directory/contact.hpp"

namespace directory {

// What the probe of base_contact_roles found; a probe that cannot be
// answered counts as absent.
struct BaseContactRoleSchema {
  bool has_table = false;
  bool has_contact_id = false;  // false without the table
  bool has_deleted_at = false;  // false without the table
};

// Probes base_contact_roles once, through a probe cache of its own: the
// table, and only when it exists its columns contact_id and deleted_at.
BaseContactRoleSchema ProbeBaseContactRoles(const kernel::Context& ctx, core::db::Executor& db);

// The refusal of deleting a user whom a base names in base_contact_roles
// (any role; live rows only where the table has deleted_at): a
// kernel::DeleteConflictError naming "bases". Nothing while the schema lacks
// the table or its contact_id column. Run it in the delete's transaction
// after the user's row is locked FOR UPDATE: the bases' writes read the
// users they name with a lock, so none can slip in between.
kernel::Result<void> RefuseContactNamedByBases(const kernel::Context& ctx, core::db::Executor& db,
                                               const BaseContactRoleSchema& schema, const Id& user_id);

// The steps a contact's delete runs on rows of other modules that name the
// user without a foreign key (the application wires the same ones as for the
// user delete, access_admin::UserDeleteCheck): in the delete's transaction,
// after the user's row is locked and the bases' check; a refusal is handed
// back unchanged and nothing is deleted.
using ContactDeleteSteps =
    std::function<kernel::Result<void>(const kernel::Context& tx, core::db::Executor& db, const Id& user_id)>;

// RefuseContactNamedByBases on the schema probed once now, for the delete of
// a user through another module (access_admin::UserDeleteCheck).
std::function<kernel::Result<void>(const kernel::Context&, core::db::Executor&, const Id&)> NewContactDeleteCheck(
    const std::shared_ptr<core::db::Pool>& pool);

class ContactStore final : public ContactRepository {
 public:
  ContactStore(std::shared_ptr<core::db::Pool> pool, BaseContactRoleSchema base_roles,
               ContactDeleteSteps other_delete_steps = {})
      : pool_(std::move(pool)), base_roles_(base_roles), other_delete_steps_(std::move(other_delete_steps)) {}

  kernel::Result<std::int64_t> BulkUpdateStatus(const kernel::Context& ctx, const std::vector<Id>& user_ids,
                                                bool active) override;
  kernel::Result<Id> CreateContact(const kernel::Context& ctx, const CreateInput& in) override;
  kernel::Result<void> DeleteContact(const kernel::Context& ctx, const Id& user_id) override;
  kernel::Result<std::optional<ContactListItem>> GetContactByID(const kernel::Context& ctx, const Id& user_id) override;
  kernel::Result<bool> IsActorAdmin(const kernel::Context& ctx) override;
  kernel::Result<Page> ListContacts(const kernel::Context& ctx, const ListFilter& filter) override;
  kernel::Result<std::string> ResolveRoleCodeByID(const kernel::Context& ctx, const Id& role_id) override;
  kernel::Result<void> UpdateChiefFlags(const kernel::Context& ctx, const Id& user_id,
                                        const ProfilePatch& patch) override;
  kernel::Result<void> UpdateContact(const kernel::Context& ctx, const UpdateInput& in) override;
  kernel::Result<void> UpdateContactRole(const kernel::Context& ctx, const Id& user_id,
                                         std::string_view role_code) override;
  kernel::Result<void> UpdateContactStatus(const kernel::Context& ctx, const Id& user_id, bool active) override;
  kernel::Result<void> UpdateLicense(const kernel::Context& ctx, const Id& user_id,
                                     const std::optional<std::string>& license_no,
                                     const std::optional<std::string>& medical_license_no) override;
  kernel::Result<void> UpdatePilotCategory(const kernel::Context& ctx, const Id& user_id,
                                           std::string_view category) override;
  kernel::Result<void> UpdateResponsibleComplaints(const kernel::Context& ctx, const Id& user_id, bool value) override;
  kernel::Result<void> WithTransaction(const kernel::Context& ctx,
                                       const std::function<kernel::Result<void>(const kernel::Context&)>& fn) override;

 private:
  std::shared_ptr<core::db::Pool> pool_;
  BaseContactRoleSchema base_roles_;  // read by DeleteContact only
  ContactDeleteSteps other_delete_steps_;
};

// A ContactStore on the pool with base_contact_roles probed once.
std::shared_ptr<ContactRepository> NewContactRepository(std::shared_ptr<core::db::Pool> pool,
                                                        ContactDeleteSteps other_delete_steps = {});

// A role as the contact writes resolve it: its id and its effective code
// (code trimmed and lower-cased, else the name so).
struct ResolvedRole {
  Id id;
  std::string code;
};
// The roles row with this id: "role_id is invalid" for an empty id, not
// found for none.
kernel::Result<ResolvedRole> ResolveRoleByID(const kernel::Context& ctx, core::db::Executor& db, const Id& role_id);

// The default contact order: active contacts first; among them those with a
// sort key of 0 or more, by sort key (descending when asked); then by first
// name.
std::string ContactSortKeyOrder(bool descending);

}  // namespace directory
