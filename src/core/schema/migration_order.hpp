#pragma once
// The order in which the tables of all modules are handed to the migrator.
// (core/schema/: the application core's records and schema work, built on the
// data layer's table declarations of core/db/table.hpp.)
#include <span>
#include <string_view>
#include <vector>

#include "core/db/table.hpp"

namespace core::schema {

// The tables of the migration in their fixed order (76 names).
std::span<const std::string_view> MigrationOrder();

// The migration list from the tables the modules declare: the tables named by
// MigrationOrder() in that order, skipping those not declared, then the
// declared tables the order does not name (tables that a listed one reaches by
// foreign key), in the order given. A table declared twice is taken once.
// The tables the order names that are not declared are awaited
// (MigrationList::Await): foreign keys to them wait for their declaration.
core::db::MigrationList BuildMigrationList(const std::vector<core::db::Table>& declared);

}  // namespace core::schema
