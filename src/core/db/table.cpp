/*
 * Turns a declared table into the concrete facts needed to create it: key columns, named indexes,
 * foreign keys with defaults filled in, and SQL types. The functions read the Table and return new
 * values, so the declaration stays as written. PrimaryKeyColumns is the shared base: IsNotNull and
 * the type choice for unsized text both ask it which columns form the key.
 */
#include "core/db/table.hpp"

#include <algorithm>

namespace core::db {

std::vector<Column> Timestamps() { return {Timestamp("created_at"), Timestamp("updated_at")}; }

std::vector<Column> AuditColumns() {
  return {Timestamp("created_at"), Id("created_by"), Timestamp("updated_at"), Id("updated_by")};
}

// The result points into columns, so it is valid only while that vector is unchanged. The match is
// exact, case included.
const Column* Table::FindColumn(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

std::vector<std::string> PrimaryKeyColumns(const Table& t) {
  // A table-level list replaces the column marks entirely; the two are not merged.
  if (!t.primary_key.empty()) return t.primary_key;
  std::vector<std::string> out;
  for (const auto& c : t.columns) {
    if (c.primary_key) out.push_back(c.name);
  }
  return out;
}

std::vector<Index> ResolvedIndexes(const Table& t) {
  std::vector<Index> out;
  for (const auto& c : t.columns) {
    for (const auto& tag : c.indexes) {
      std::string name = tag.name.empty() ? "idx_" + t.name + "_" + c.name : tag.name;
      auto it = std::find_if(out.begin(), out.end(), [&](const Index& i) { return i.name == name; });
      // The first tag with a name creates the index and later ones append to it: role_id and
      // permission_id both tagged "ux" give one index on (role_id, permission_id). One unique tag
      // makes the whole index unique.
      if (it == out.end()) {
        out.push_back(Index{name, {c.name}, tag.unique});
      } else {
        it->columns.push_back(c.name);
        it->unique = it->unique || tag.unique;
      }
    }
  }
  for (const auto& i : t.indexes) {
    auto it = std::find_if(out.begin(), out.end(), [&](const Index& o) { return o.name == i.name; });
    // A name already taken by a column tag wins, and the table-level index is left out.
    if (it == out.end()) out.push_back(i);
  }
  return out;
}

std::vector<ForeignKey> ResolvedForeignKeys(const Table& t) {
  std::vector<ForeignKey> out = t.foreign_keys;
  for (auto& fk : out) {
    // Only the first column enters the name: columns {a, b} on table t give "fk_t_a". A key
    // without columns keeps its empty name.
    if (fk.name.empty() && !fk.columns.empty()) fk.name = "fk_" + t.name + "_" + fk.columns.front();
    if (fk.ref_columns.empty()) fk.ref_columns = {"id"};
  }
  return out;
}

bool IsNotNull(const Table& t, const Column& c) {
  if (c.not_null || c.primary_key) return true;
  // A key listed at table level may name columns that carry no mark of their own.
  auto pk = PrimaryKeyColumns(t);
  return std::find(pk.begin(), pk.end(), c.name) != pk.end();
}

namespace {

bool IsIndexed(const Table& t, const Column& c) {
  if (!c.indexes.empty()) return true;
  for (const auto& i : t.indexes) {
    if (std::find(i.columns.begin(), i.columns.end(), c.name) != i.columns.end()) return true;
  }
  auto pk = PrimaryKeyColumns(t);
  return std::find(pk.begin(), pk.end(), c.name) != pk.end();
}

std::string IntegerType(int bits, bool isUnsigned) {
  // In-between widths round up, so 20 bits gives mediumint; anything above 32 gives bigint.
  const char* base = bits <= 8    ? "tinyint"
                     : bits <= 16 ? "smallint"
                     : bits <= 24 ? "mediumint"
                     : bits <= 32 ? "int"
                                  : "bigint";
  return std::string(base) + (isUnsigned ? " unsigned" : "");
}

}  // namespace

std::string ResolveType(const Table& t, const Column& c) {
  if (!c.sql_type.empty()) return c.sql_type;
  switch (c.kind) {
    case ColumnKind::Text: {
      std::int64_t size = c.size;
      // Must run before the longtext test below, which would otherwise catch every unsized column.
      // Text("email").Index() becomes varchar(191), while a plain Text("note") stays longtext.
      if (size <= 0 && (c.primary_key || c.default_value || IsIndexed(t, c))) size = 191;
      if (size <= 0 || size > 16777216) return "longtext";
      if (size >= 65536) return "mediumtext";
      return "varchar(" + std::to_string(size) + ")";
    }
    case ColumnKind::Int:
      return IntegerType(c.bits, false);
    case ColumnKind::Uint:
      return IntegerType(c.bits, true);
    case ColumnKind::Bool:
      return "boolean";
    case ColumnKind::Real:
      if (c.size > 0) return "decimal(" + std::to_string(c.size) + "," + std::to_string(c.scale) + ")";
      return c.bits == 32 ? "float" : "double";
    case ColumnKind::Timestamp:
      return "datetime(3)";
    case ColumnKind::Date:
      return "date";
    case ColumnKind::Time:
      return "time";
    case ColumnKind::Bytes:
      if (c.size <= 0 || c.size > 16777216) return "longblob";
      if (c.size >= 65536) return "mediumblob";
      return "varbinary(" + std::to_string(c.size) + ")";
    case ColumnKind::Id:
      return "binary(16)";
    case ColumnKind::Json:
      return "json";
    case ColumnKind::Sql:
      return c.sql_type;
  }
  return c.sql_type;
}

const char* FkActionSql(FkAction action) {
  switch (action) {
    case FkAction::Cascade:
      return "CASCADE";
    case FkAction::SetNull:
      return "SET NULL";
    case FkAction::Restrict:
      return "RESTRICT";
    case FkAction::NoAction:
      return "NO ACTION";
    case FkAction::SetDefault:
      return "SET DEFAULT";
    case FkAction::Unspecified:
      break;
  }
  // Unspecified gives an empty string, so a caller can tell that no action was declared.
  return "";
}

}  // namespace core::db
