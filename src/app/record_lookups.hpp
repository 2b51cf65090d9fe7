#pragma once
// The record lookups the file manager's picture endpoints ask for, served by
// the modules that own the records. Users are the accounts of the identity
// module, bases the base service; the helicopter and DUL lookups join as
// their modules arrive.
#include <memory>

#include "files/record_lookups.hpp"
#include "identity/auth_service.hpp"
#include "org/bases/base_service.hpp"

namespace app {

// A user's naming fields (username, first and last name) as the accounts
// store holds them; a user that does not exist is none.
std::shared_ptr<files::UserLookup> NewAccountUserLookup(const identity::AuthService* auth);

// A base's name as the base service reads it under one category; a base that
// is not live in that category is none. Null without a service.
std::shared_ptr<files::BaseLookup> NewBaseLookup(std::shared_ptr<org::BaseService> bases);

}  // namespace app
