#pragma once
// The one form a record takes in the data layer: a column table, one entry
// per column, each giving the column's definition (core/db/table.hpp) and the
// member that holds it. From it come the table for the migration (Schema),
// the SELECT list, the insert's column names and values, and the positional
// row decoder, so a column is named once and nowhere else.
//
//   struct Folder : core::schema::AuditFields {
//     Id id;
//     Id parent_id;
//     std::string name;
//     std::uint16_t depth = 0;
//   };
//
//   const core::db::ColumnTable<Folder>& FolderColumns() {
//     namespace db = core::db;
//     static const db::ColumnTable<Folder> t(
//         "file_folders",
//         db::Fields<Folder>(
//             {
//                 db::Field(db::Id("id").PrimaryKey(), &Folder::id),
//                 db::Field(db::Id("parent_id"), &Folder::parent_id),
//                 db::Field(db::Text("name", 128).NotNull(), &Folder::name),
//                 db::Field(db::Uint("depth", 16).NotNull().Default("0"), &Folder::depth),
//             },
//             db::AuditFieldsOf<Folder>()),                 // created_at, created_by, updated_at, updated_by
//         {.indexes = {{"idx_file_folders_parent", {"parent_id", "name"}, false}},
//          .foreign_keys = {{.columns = {"parent_id"}, .ref_table = "file_folders"}}});
//     return t;
//   }
//
//   migrations.Add(FolderColumns().Schema());
//   auto rows = db.Query(ctx, "SELECT " + FolderColumns().SelectList() + " FROM `file_folders` WHERE ...");
//   for (const auto& r : *rows) Folder f = FolderColumns().Decode(r);
//   db::Insert(ctx, db, "file_folders", FolderColumns().Names(), {FolderColumns().Values(folder)});
//
// Columns are listed in table order: the SELECT list, the insert and the
// decoder all follow it, and so does the created table. Members convert
// through Param and Row::Get, so any member type those two know works (texts,
// integers, flags, ids, byte strings, optional values, time points); a member
// of a base of the record (the audit fields) works too. Table and column
// names come from code.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/table.hpp"

namespace core::db {

// One column of R: its definition, how its value is taken from a record and
// how a result cell is put back.
template <class R>
struct ColumnField {
  Column column;
  std::function<Param(const R&)> get;
  std::function<void(R&, const Row&, std::size_t)> set;

  ColumnField() = default;
  ColumnField(Column c, std::function<Param(const R&)> g, std::function<void(R&, const Row&, std::size_t)> s)
      : column(std::move(c)), get(std::move(g)), set(std::move(s)) {}
  // A field of a base of R serves R.
  template <class Base>
  requires(!std::is_same_v<Base, R> && std::is_base_of_v<Base, R>) ColumnField(const ColumnField<Base>& b)
      : column(b.column),
        get([g = b.get](const R& r) { return g(r); }),
        set([s = b.set](R& r, const Row& row, std::size_t i) { s(r, row, i); }) {}

  const std::string& Name() const { return column.name; }

  // An empty text or byte string is written as NULL (it still reads back as
  // empty), for nullable columns whose stored NULL means "none".
  ColumnField EmptyAsNull() const {
    ColumnField f = *this;
    f.get = [g = get](const R& r) {
      Param p = g(r);
      const auto& v = p.value();
      if (const auto* s = std::get_if<std::string>(&v); s && s->empty()) return Param(nullptr);
      if (const auto* b = std::get_if<Blob>(&v); b && b->empty()) return Param(nullptr);
      return p;
    };
    return f;
  }
};

// A time of day held as the time since midnight, written as "HH:MM:SS";
// none is NULL.
inline Param ClockParam(const std::optional<std::chrono::seconds>& t) {
  if (!t) return Param(nullptr);
  const auto s = t->count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return Param(std::string(buf));
}

// The column c held in member. The record is the member's owner, or R when
// named: Field<Folder>(db::Timestamp("created_at"), &Folder::created_at).
// A std::optional<std::chrono::seconds> member holds a time column (a time
// of day, to the second).
template <class R = void, class M, class Owner>
auto Field(Column c, M Owner::*member) {
  using Rec = std::conditional_t<std::is_void_v<R>, Owner, R>;
  static_assert(std::is_base_of_v<Owner, Rec>, "the member belongs to another record");
  using Value = std::remove_cvref_t<M>;
  if constexpr (std::is_same_v<Value, std::optional<std::chrono::seconds>>) {
    return ColumnField<Rec>(
        std::move(c), [member](const Rec& r) { return ClockParam(r.*member); },
        [member](Rec& r, const Row& row, std::size_t i) {
          auto t = row.template Get<std::optional<std::chrono::microseconds>>(i);
          r.*member = t ? std::optional(std::chrono::floor<std::chrono::seconds>(*t)) : std::nullopt;
        });
  } else {
    return ColumnField<Rec>(
        std::move(c), [member](const Rec& r) { return Param(r.*member); },
        [member](Rec& r, const Row& row, std::size_t i) { r.*member = row.template Get<Value>(i); });
  }
}

// Concatenates field groups: Fields<R>({...}, AuditFieldsOf<R>()).
template <class R, class... More>
std::vector<ColumnField<R>> Fields(std::initializer_list<ColumnField<R>> first, const More&... more) {
  std::vector<ColumnField<R>> out(first);
  (out.insert(out.end(), more.begin(), more.end()), ...);
  return out;
}

// The AuditColumns() (created_at, created_by, updated_at, updated_by) held in
// R's members of those names.
template <class R>
std::vector<ColumnField<R>> AuditFieldsOf() {
  auto c = AuditColumns();
  return {Field<R>(c[0], &R::created_at), Field<R>(c[1], &R::created_by), Field<R>(c[2], &R::updated_at),
          Field<R>(c[3], &R::updated_by)};
}

// The Timestamps() (created_at, updated_at) held in R's members of those names.
template <class R>
std::vector<ColumnField<R>> TimestampFieldsOf() {
  auto c = Timestamps();
  return {Field<R>(c[0], &R::created_at), Field<R>(c[1], &R::updated_at)};
}

// deleted_at (datetime(3) NULL, indexed when asked) and deleted_by
// (binary(16) NULL) held in R's members of those names.
template <class R>
std::vector<ColumnField<R>> SoftDeleteFieldsOf(bool index_deleted_at) {
  Column at = Timestamp("deleted_at");
  if (index_deleted_at) at = at.Index();
  return {Field<R>(at, &R::deleted_at), Field<R>(Id("deleted_by"), &R::deleted_by)};
}

// What a table declares besides its columns (see core::db::Table).
struct TableFacts {
  std::vector<std::string> primary_key;
  std::vector<Index> indexes;
  std::vector<Check> checks;
  std::vector<ForeignKey> foreign_keys;
  // Columns of the table that no member maps, placed after the fields'
  // columns: the SELECT list, the insert and the decoder leave them out.
  // For what the server computes (generated columns), names whose values
  // the reads compute under the same name, and columns that only outside
  // writers fill.
  std::vector<Column> unmapped_columns;
};

template <class R>
class ColumnTable {
 public:
  ColumnTable(std::string table, std::vector<ColumnField<R>> fields, TableFacts facts = {})
      : fields_(std::move(fields)) {
    schema_.name = std::move(table);
    schema_.primary_key = std::move(facts.primary_key);
    schema_.indexes = std::move(facts.indexes);
    schema_.checks = std::move(facts.checks);
    schema_.foreign_keys = std::move(facts.foreign_keys);
    schema_.columns.reserve(fields_.size());
    for (const auto& f : fields_) schema_.columns.push_back(f.column);
    for (auto& c : facts.unmapped_columns) schema_.columns.push_back(std::move(c));
    select_ = SelectList({});
  }

  const std::string& Table() const { return schema_.name; }
  // The table as the migrator takes it: the fields' columns in order, then
  // the unmapped columns, and the facts.
  const ::core::db::Table& Schema() const { return schema_; }
  const std::vector<ColumnField<R>>& Fields() const { return fields_; }
  // `a`, `b`, ... in declaration order: the order Decode reads.
  const std::string& SelectList() const { return select_; }
  // The same columns qualified by a table name or alias of a join: `t`.`a`, `t`.`b`, ...
  std::string SelectList(std::string_view qualifier) const {
    std::string out;
    const std::string prefix = qualifier.empty() ? std::string() : QuoteIdent(qualifier) + ".";
    for (std::size_t i = 0; i < fields_.size(); ++i) out += (i ? ", " : "") + prefix + QuoteIdent(fields_[i].Name());
    return out;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(f.Name());
    return out;
  }
  // The values of every column of r, in declaration order.
  Params Values(const R& r) const {
    Params out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(f.get(r));
    return out;
  }
  // A record from a row read with SelectList: column i at position first + i
  // (first > 0 when the statement selects something before the record).
  R Decode(const Row& row, std::size_t first = 0) const {
    R r{};
    for (std::size_t i = 0; i < fields_.size(); ++i) fields_[i].set(r, row, first + i);
    return r;
  }

 private:
  std::vector<ColumnField<R>> fields_;
  ::core::db::Table schema_;
  std::string select_;
};

}  // namespace core::db
