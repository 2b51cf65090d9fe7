#pragma once
// The small conventions the identity stores share (the records' column
// tables are in identity/columns.hpp). Internal to the module's repositories.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/db/db.hpp"
#include "identity/store/columns.hpp"
#include "identity/store/records.hpp"
#include "kernel/context.hpp"

namespace identity::rows {

// A copy of bytes (an id, a digest) as a parameter.
inline core::db::Blob Copy(std::span<const std::uint8_t> bytes) { return core::db::Blob(bytes.begin(), bytes.end()); }

// The outcome of a write whose counts the caller does not need.
inline kernel::Result<void> Done(const kernel::Result<core::db::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The acting user of the request; the empty id when the context carries none.
Id ActingUser(const kernel::Context& ctx);

// The record in the first row of a single-record read (the statement selects
// t.SelectList()), nullopt for "record not found"; other errors pass through.
template <class T>
kernel::Result<std::optional<T>> One(kernel::Result<core::db::Row> row, const store::ColumnTable<T>& t) {
  if (!row) {
    if (row.error().Is(core::db::ErrNotFound())) return std::nullopt;
    return std::unexpected(row.error());
  }
  return std::optional<T>(t.Decode(*row));
}

// "SELECT <t's columns> FROM <t's table> WHERE <condition>".
template <class T>
std::string SelectWhere(const store::ColumnTable<T>& t, std::string_view condition) {
  return "SELECT " + t.SelectList() + " FROM " + core::db::QuoteIdent(t.Table()) + " WHERE " + std::string(condition);
}

}  // namespace identity::rows
