#pragma once
// Not part of the data layer's interface: the statement text the migrator
// writes and the comparison forms it reads the server's answers in, declared
// for the migrator, core's start-up migration steps and the tests that check
// migrated columns.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/table.hpp"

namespace core::db {

// Statement text.

// `name` type [COLLATE ...] [NOT] NULL [DEFAULT ...] [AUTO_INCREMENT]
std::string ColumnDefinition(const Table& table, const Column& column);
// CREATE TABLE with every column, key, index and check, and the foreign keys
// for which `withForeignKey` says yes (all when not given).
std::string CreateTableStatement(const Table& table, const std::function<bool(const ForeignKey&)>& withForeignKey = {});

// Comparison forms of what the server reports and what a declaration says.
// "bigint(20)" -> "bigint", "boolean" -> "tinyint(1)", "json" -> "longtext".
std::string CanonicalType(std::string_view type);
// NULL and no default -> nullopt; "'1'" and "1" -> "1"; true -> "1";
// now() -> "current_timestamp()".
std::optional<std::string> CanonicalDefault(std::optional<std::string_view> literal);

}  // namespace core::db
