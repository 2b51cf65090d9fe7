#pragma once
// The user routes under /api/v1/users: the users on the entity frame over
// the user service, with the profile picture made through the file
// manager's attachment resolver and its file lifecycle kept in step.
//
//   auto entity = access_admin::NewUserEntity(context);   // keeps the collaborators
//   core::entity::Mount(v1, *entity, context.pool, context.guards);
//
// The routes, in this order, each behind its own consuming permission guard:
//   GET    /events          user.read    the acting user's file status events
//   POST   /create          user.create  201 user
//   GET    /get-all         user.read    list of users, meta page_number, page_size, total
//   GET    /get-all/dt      user.read    datatable, meta draw, records_total, records_filtered
//   GET    /get/:uuid       user.read    user
//   PATCH  /update/:uuid    user.update  user (e-mail, names, phone, time zone, picture)
//   DELETE /delete/:uuid    user.delete  user_delete (its pictures and roles with it)
//
// Only an administrator hands out the administrator role: anyone else
// naming it among the roles is refused 422 "only admin can assign the admin
// role". A picture named by an attachment id is taken only when that
// attachment is the user's own profile picture.
#include <memory>
#include <string>
#include <vector>

#include "access/users.hpp"
#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "files/events/events_handler.hpp"
#include "files/file_manager_service.hpp"
#include "files/storage/object_storage.hpp"

namespace access_admin {

// What the user routes are made over. The file manager, the storage and the
// event stream may be absent: pictures then answer 400 "Update failed" "file
// manager service is not configured", resources carry no addresses, and the
// event stream answers 503.
struct UserRouteContext {
  std::shared_ptr<core::db::Pool> pool;
  core::entity::Guards guards;
  std::shared_ptr<UserService> users;
  std::shared_ptr<files::FileManagerService> file_manager;
  std::shared_ptr<files::DownloadURLStorage> storage;
  std::shared_ptr<files::FileManagerEventsHandler> events;
};

// The user entity over the context's collaborators; the declaration must
// outlive the router it is mounted on (UserRouteFile keeps it so).
std::shared_ptr<const core::entity::Entity<User>> NewUserEntity(const UserRouteContext& context);

// The user routes (slot User) and their permission keys.
core::routes::RouteFile UserRouteFile(const UserRouteContext& context);
std::vector<std::string> UserPermissionKeys();

// The attributes of email .. timezone that an update's body gives, in that
// order (a null one is not given; none for a body that does not read).
std::vector<std::string> GivenAttributes(std::string_view raw);

// The user error codes (module "04"), in the order they are tried.
const std::vector<core::entity::ErrorRow>& UserErrorTable();

}  // namespace access_admin
