#pragma once
// What the DUL notices read of the bases and the contacts, served by the
// base and contact services.
#include <memory>

#include "catalogs/dul.hpp"
#include "directory/contact_service.hpp"
#include "org/bases/base_service.hpp"

namespace app {

// The DUL bases as the base list gives them (every category, no search, no
// paging, its default order); null without a service.
std::shared_ptr<catalogs::DULBaseLister> NewDULBaseLister(std::shared_ptr<org::BaseService> bases);

// The acting user's admin role and a contact's role texts as the contact
// service reads them; null without a service.
std::shared_ptr<catalogs::DULContactReader> NewDULContactReader(std::shared_ptr<directory::ContactService> contacts);

}  // namespace app
