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

// The character set and collation every created table gets, whatever the
// database's default; columns that compare exactly declare their own.
inline constexpr std::string_view kTableCharset = "utf8mb4";
inline constexpr std::string_view kTableCollation = "utf8mb4_unicode_ci";

// Statement text.

// `name` type [COLLATE ...] [NOT] NULL [DEFAULT ...] [AUTO_INCREMENT]
std::string ColumnDefinition(const Table& table, const Column& column);
// CREATE TABLE with every column, key, index and check, and the foreign keys
// for which `withForeignKey` says yes (all when not given).
std::string CreateTableStatement(const Table& table, const std::function<bool(const ForeignKey&)>& withForeignKey = {});

// Comparison forms of what the server reports and what a declaration says.
// "bigint(20)" -> "bigint", "boolean" -> "tinyint(1)", "json" -> "longtext".
std::string CanonicalType(std::string_view type);
// Whether altering a column stored as `stored` to `declared` could cut or
// refuse a value it holds: a shorter string, a smaller or differently signed
// integer, fewer digits or fractional seconds, an enum without one of its
// members, or a type of another kind (text to a number, blob to text).
bool Narrows(std::string_view stored, std::string_view declared);
// NULL and no default -> nullopt; "'1'" and "1" -> "1"; true -> "1";
// now() -> "current_timestamp()".
std::optional<std::string> CanonicalDefault(std::optional<std::string_view> literal);

}  // namespace core::db
