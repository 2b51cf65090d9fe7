#pragma once
// Declarative table descriptions. Every record declares its table beside
// itself; the migrator (core/db/migrate.hpp) creates what is missing.
//
// This is the data layer's vocabulary for declaring any table (columns, keys,
// checks, foreign keys). Not to be confused with core/schema/, which uses it:
// the application core's own records and tables, the order of all modules'
// tables and the start-up migration steps, and the reference guard.
//
// Example:
//
//   #include "core/db/table.hpp"
//   namespace db = core::db;
//
//   const db::Table& RolePermissionsTable() {
//     static const db::Table t{
//         .name = "role_permissions",
//         .columns = db::Columns(
//             {
//                 db::Id("id").PrimaryKey(),
//                 db::Id("role_id").NotNull().Index().Unique("ux_role_permission"),
//                 db::Id("permission_id").NotNull().Index().Unique("ux_role_permission"),
//                 db::Text("note", 255),                        // varchar(255) NULL
//                 db::Text("timezone", 64).NotNull().Default("'UTC'"),
//                 db::Bool("is_active").NotNull().Default("true").Index(),
//                 db::Int("sortkey"),                           // bigint NULL
//                 db::Uint("count", 32).NotNull().Default("0"), // int unsigned
//                 db::Json("metadata"),
//             },
//             db::AuditColumns()),                              // created_at, created_by, updated_at, updated_by
//         .checks = {{"chk_role_permissions_count", "`count` < 1000"}},
//         .foreign_keys = {{.name = "fk_role_permissions_role",
//                          .columns = {"role_id"},
//                          .ref_table = "roles",
//                          .ref_columns = {"id"},
//                          .on_update = db::FkAction::Cascade,
//                          .on_delete = db::FkAction::Cascade}},
//     };
//     return t;
//   }
//
// Column-level index tags: Index() / Unique() without a name make a
// single-column index named "idx_<table>_<column>"; with a name, every column
// carrying the same name joins one composite index, columns in declaration
// order. Table::indexes takes indexes whose column order differs from that.
//
// Types a column leaves open follow from its kind (ResolveType): text without
// a size is varchar(191) when indexed, unique, primary key or defaulted, else
// longtext; text of size N is varchar(N) (mediumtext above 65,535, longtext
// above 16,777,216); integers are bigint, or tinyint/smallint/mediumint/int
// for 8/16/24/32 bits, "unsigned" where so; flags boolean; reals double (float
// for 32 bits, decimal(p,s) with a precision); timestamps datetime(3); bytes
// longblob, or varbinary(N) with a size; ids binary(16); json json.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::db {

enum class ColumnKind {
  Text,
  Int,   // signed integer of `bits`
  Uint,  // unsigned integer of `bits`
  Bool,
  Real,       // double, float (bits 32) or decimal(size, scale) when size > 0
  Timestamp,  // datetime(3), UTC
  Date,
  Time,
  Bytes,
  Id,  // binary(16)
  Json,
  Sql,  // the explicit type in Column::sql_type
};

// A column's membership in an index. An empty name means the column's own
// single-column index "idx_<table>_<column>".
struct IndexTag {
  std::string name;
  bool unique = false;
};

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::Text;
  int bits = 64;          // Int/Uint: 8, 16, 24, 32 or 64; Real: 32 or 64
  std::int64_t size = 0;  // Text/Bytes length; Real: decimal precision
  int scale = 0;          // Real with a precision: decimal scale
  std::string sql_type;   // explicit SQL type; overrides the kind when set
  std::string collation;  // text columns: a collation other than the table's
  bool not_null = false;
  std::optional<std::string> default_value;  // SQL literal text from code: "'UTC'", "0", "true"
  bool auto_increment = false;
  bool primary_key = false;
  std::vector<IndexTag> indexes;
  // A stored generated column: the SQL expression (from code) the server
  // computes the value from; such a column is never written.
  std::string generated;

  Column NotNull() const {
    auto c = *this;
    c.not_null = true;
    return c;
  }
  Column Default(std::string literal) const {
    auto c = *this;
    c.default_value = std::move(literal);
    return c;
  }
  Column AutoIncrement() const {
    auto c = *this;
    c.auto_increment = true;
    return c;
  }
  // Part of the primary key (NOT NULL implied).
  Column PrimaryKey() const {
    auto c = *this;
    c.primary_key = true;
    return c;
  }
  Column Index(std::string name = {}) const { return Tag(std::move(name), false); }
  Column Unique(std::string name = {}) const { return Tag(std::move(name), true); }
  Column Type(std::string sql) const {
    auto c = *this;
    c.sql_type = std::move(sql);
    return c;
  }
  // Compares and sorts by this collation ("utf8mb4_nopad_bin": byte for byte,
  // trailing blanks counted) instead of the table's.
  Column Collate(std::string name) const {
    auto c = *this;
    c.collation = std::move(name);
    return c;
  }
  // Computed and stored by the server from expression (SQL text from code).
  Column Generated(std::string expression) const {
    auto c = *this;
    c.generated = std::move(expression);
    return c;
  }

 private:
  Column Tag(std::string name, bool unique) const {
    auto c = *this;
    c.indexes.push_back({std::move(name), unique});
    return c;
  }
};

// Kind helpers: Text("email", 191), Int("sortkey"), Uint("n", 32), ...
inline Column Text(std::string name, std::int64_t size = 0) {
  return Column{.name = std::move(name), .kind = ColumnKind::Text, .size = size};
}
inline Column Int(std::string name, int bits = 64) {
  return Column{.name = std::move(name), .kind = ColumnKind::Int, .bits = bits};
}
inline Column Uint(std::string name, int bits = 64) {
  return Column{.name = std::move(name), .kind = ColumnKind::Uint, .bits = bits};
}
inline Column Bool(std::string name) { return Column{.name = std::move(name), .kind = ColumnKind::Bool}; }
inline Column Real(std::string name, int bits = 64) {
  return Column{.name = std::move(name), .kind = ColumnKind::Real, .bits = bits};
}
inline Column Decimal(std::string name, int precision, int scale) {
  return Column{.name = std::move(name), .kind = ColumnKind::Real, .size = precision, .scale = scale};
}
inline Column Timestamp(std::string name) { return Column{.name = std::move(name), .kind = ColumnKind::Timestamp}; }
inline Column Date(std::string name) { return Column{.name = std::move(name), .kind = ColumnKind::Date}; }
inline Column Time(std::string name) { return Column{.name = std::move(name), .kind = ColumnKind::Time}; }
inline Column Bytes(std::string name, std::int64_t size = 0) {
  return Column{.name = std::move(name), .kind = ColumnKind::Bytes, .size = size};
}
inline Column Id(std::string name) { return Column{.name = std::move(name), .kind = ColumnKind::Id}; }
inline Column Json(std::string name) { return Column{.name = std::move(name), .kind = ColumnKind::Json}; }
// A column of an explicit SQL type, e.g. Sql("state", "enum('a','b')").
inline Column Sql(std::string name, std::string type) {
  return Column{.name = std::move(name), .kind = ColumnKind::Sql, .sql_type = std::move(type)};
}

// created_at and updated_at, datetime(3) NULL (filled by the data layer).
std::vector<Column> Timestamps();
// created_at, created_by, updated_at, updated_by (by-columns binary(16) NULL).
std::vector<Column> AuditColumns();

// Concatenates column groups: Columns({...}, AuditColumns()).
template <class... More>
std::vector<Column> Columns(std::vector<Column> first, const More&... more) {
  (first.insert(first.end(), more.begin(), more.end()), ...);
  return first;
}

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  // Those of columns whose index part is in descending order.
  std::vector<std::string> descending = {};
};

struct Check {
  std::string name;
  std::string expression;  // SQL text from code, without the surrounding parentheses
};

enum class FkAction { Unspecified, Cascade, SetNull, Restrict, NoAction, SetDefault };

struct ForeignKey {
  std::string name;  // empty: "fk_<table>_<first column>"
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;  // empty: {"id"}
  FkAction on_update = FkAction::Unspecified;
  FkAction on_delete = FkAction::Unspecified;
};

// A foreign key of one column to table.id, ON UPDATE CASCADE and ON DELETE
// on_delete; an empty name is "fk_<table>_<column>".
inline ForeignKey Reference(std::string column, std::string table, FkAction on_delete, std::string name = {}) {
  return {.name = std::move(name),
          .columns = {std::move(column)},
          .ref_table = std::move(table),
          .on_update = FkAction::Cascade,
          .on_delete = on_delete};
}

struct Table {
  std::string name;
  std::vector<Column> columns;
  // Primary key columns in order; when empty, the columns marked PrimaryKey().
  std::vector<std::string> primary_key;
  std::vector<Index> indexes;
  std::vector<Check> checks;
  std::vector<ForeignKey> foreign_keys;

  const Column* FindColumn(std::string_view column) const;
};

// The tables in the order they are handed to the migrator. Each module adds
// its own at its place; the migrator still creates referenced tables first.
class MigrationList {
 public:
  MigrationList() = default;
  MigrationList(std::initializer_list<Table> tables) : tables_(tables) {}

  MigrationList& Add(Table table) {
    tables_.push_back(std::move(table));
    return *this;
  }
  MigrationList& Add(const std::vector<Table>& tables) {
    tables_.insert(tables_.end(), tables.begin(), tables.end());
    return *this;
  }
  const std::vector<Table>& Tables() const { return tables_; }

  // A table that is not in this list yet but will be declared by a later
  // version of the schema. A foreign key to it, while it neither is listed
  // nor exists, is left out of the run (and named in one info log line);
  // the first run that has the table creates the key. A foreign key to a
  // table that is neither listed, present nor awaited fails the run.
  MigrationList& Await(std::string table) {
    awaited_.push_back(std::move(table));
    return *this;
  }
  bool Awaits(std::string_view table) const {
    for (const auto& t : awaited_) {
      if (t == table) return true;
    }
    return false;
  }

 private:
  std::vector<Table> tables_;
  std::vector<std::string> awaited_;
};

// ---- Derived facts (what the migrator uses; also handy in tests) ----

// Primary key columns of t (explicit list, else the marked columns).
std::vector<std::string> PrimaryKeyColumns(const Table& t);
// Every index of t: column tags grouped by name, then t.indexes. Names are
// filled in ("idx_<table>_<column>" for unnamed single-column tags).
std::vector<Index> ResolvedIndexes(const Table& t);
// The foreign keys of t with default names and referenced columns filled in.
std::vector<ForeignKey> ResolvedForeignKeys(const Table& t);
// The SQL type of column c of table t ("varchar(191)", "bigint unsigned", "json").
std::string ResolveType(const Table& t, const Column& c);
// True when the column is NOT NULL (declared so, or part of the primary key).
bool IsNotNull(const Table& t, const Column& c);
// "CASCADE", "SET NULL", ...; empty for Unspecified.
const char* FkActionSql(FkAction action);

}  // namespace core::db
