#pragma once
// The record lookups the file manager's picture endpoints ask for, served by
// the modules that own the records. Users are the accounts of the identity
// service, bases the base service; the helicopter and DUL lookups join as
// their modules arrive.
#include <memory>

#include "access/users.hpp"
#include "files/record_lookups.hpp"
#include "org/bases/base_service.hpp"

namespace app {

// A user's naming fields (username, first and last name) as the user
// service reads them; a user that does not exist is none. Null without a
// service.
std::shared_ptr<files::UserLookup> NewUserLookup(std::shared_ptr<access_admin::UserService> users);

// A base's name as the base service reads it under one category; a base that
// is not live in that category is none. Null without a service.
std::shared_ptr<files::BaseLookup> NewBaseLookup(std::shared_ptr<org::BaseService> bases);

}  // namespace app
