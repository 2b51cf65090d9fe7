#pragma once
// The foreign keys of the HEMS records' references to other rows.
#include <string>

#include "core/db/table.hpp"

namespace hems {

// A foreign key from column to table's id that follows an id change and is
// nulled when the row itself is removed (ON UPDATE CASCADE, ON DELETE SET
// NULL); a soft delete leaves it in place.
core::db::ForeignKey NullingReference(std::string column, std::string table);

}  // namespace hems
