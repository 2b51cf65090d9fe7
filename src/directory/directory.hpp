#pragma once
// The personnel directory module: the contacts with their crew profiles
// (directory/contact.hpp, the store in directory/contact_repository.hpp, the
// service in directory/contact_service.hpp). Its contacts are rows of the
// identity module's users; the module declares the six profile tables.
#include <vector>

#include "core/db/table.hpp"

namespace directory {

// Every table of this module, for the migration list.
std::vector<core::db::Table> Tables();

}  // namespace directory
