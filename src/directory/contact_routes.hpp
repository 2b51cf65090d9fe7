#pragma once
// The contact routes under /api/v1/contacts: the contact directory over the
// contact service, mounted on the entity frame (group, guards, API-document
// entries, the path parameter, the list declarations, the error table and
// the resource in lexical key order), with the contact's own operations.
//
//   auto file = directory::ContactRouteFile(context);   // slot Contact
//   file(v1);
//
// The routes, in this order, each behind the group's sign-in guard and its
// own consuming permission guard:
//   POST   /create                           user.create  201 contact (+ invite_sent, invite_error)
//   GET    /get-all                          user.read    list, meta total, limit, offset
//   GET    /get-all/dt                       user.read    datatable, meta draw, records_total, records_filtered
//   GET    /:user_id                         user.read    contact
//   PATCH  /:user_id                         user.update  contact
//   DELETE /:user_id                         user.delete  contact_delete
//   PATCH  /:user_id/status                  user.update  contact
//   PATCH  /:user_id/role                    user.update  contact
//   PATCH  /:user_id/pilot-category          user.update  contact
//   PATCH  /:user_id/license                 user.update  contact
//   PATCH  /:user_id/chief-flags             user.update  contact
//   PATCH  /:user_id/responsible-complaints  user.update  contact
//   POST   /bulk-update                      user.update  contact_bulk_update
//
// Every error answer carries the contact codes (module "08"), except those
// the file manager's attachment resolver writes for a photo.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "directory/contact_resource.hpp"
#include "directory/contact_service.hpp"
#include "files/file_manager_service.hpp"
#include "files/storage/download_urls.hpp"

namespace directory {

// Sends the invitation to set a password to a new contact (the identity
// service's SendInviteSetPasswordForUser).
using ContactInviter = std::function<kernel::Result<void>(const kernel::Context& ctx, const Id& user_id)>;

// What the contact routes are made over. The file manager, the storage and
// the inviter may be absent: photos then answer 400 "Update failed", carry
// no addresses, and no invitation is sent.
struct ContactRouteContext {
  core::entity::Guards guards;
  std::shared_ptr<ContactService> contacts;
  std::shared_ptr<files::FileManagerService> file_manager;
  std::shared_ptr<files::DownloadURLStorage> storage;
  ContactInviter inviter;
};

// The contact routes (slot Contact) and their permission keys.
core::routes::RouteFile ContactRouteFile(const ContactRouteContext& context);
std::vector<std::string> ContactPermissionKeys();

// The contact error codes, in the order they are tried.
const std::vector<core::entity::ErrorRow>& ContactErrorTable();
// The code and catalogue number of a contact error answered with status.
core::entity::ErrorCode inferContactErrorCode(int status, std::string_view title, std::string_view detail);

// The DUL bases of a pilot contact for /auth/me: none when the user is no
// contact or no pilot; the error when the read fails.
kernel::Result<std::vector<ContactDULBase>> PilotDULBases(const ContactService& contacts, const kernel::Context& ctx,
                                                          const Id& user_id);

}  // namespace directory
