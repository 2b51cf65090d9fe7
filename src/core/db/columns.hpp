#pragma once
// A record's columns named once: one table of (column, member) pairs gives
// the SELECT list, the insert's column names and values, and the positional
// row decoder, so that a store never lists a column twice.
//
//   const core::db::ColumnTable<Role>& RoleColumns() {
//     static const core::db::ColumnTable<Role> t("roles", {
//         core::db::Col<Role>("id", &Role::id),
//         core::db::Col<Role>("name", &Role::name),
//         core::db::Col<Role>("created_at", &Role::created_at),   // a member of a base of Role
//     });
//     return t;
//   }
//   auto rows = db.Query(ctx, "SELECT " + RoleColumns().SelectList() + " FROM `roles`");
//   for (const auto& r : *rows) Role role = RoleColumns().Decode(r);
//
// Members convert through Param and Row::Get, so any member type those two
// know works (texts, integers, flags, ids, optional values, time points).
// Table and column names come from code.
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/db.hpp"

namespace core::db {

// One column mapped to a member of R.
template <class R>
struct ColumnField {
  std::string name;
  std::function<Param(const R&)> get;
  std::function<void(R&, const Row&, std::size_t)> set;
};

// The column `name` mapped to `member`, a member of R or of one of its bases.
template <class R, class M, class Owner>
ColumnField<R> Col(std::string name, M Owner::*member) {
  static_assert(std::is_base_of_v<Owner, R>, "the member belongs to another record");
  return ColumnField<R>{
      std::move(name),
      [member](const R& r) { return Param(r.*member); },
      [member](R& r, const Row& row, std::size_t i) { r.*member = row.template Get<std::remove_cvref_t<M>>(i); },
  };
}

template <class R>
class ColumnTable {
 public:
  ColumnTable(std::string table, std::vector<ColumnField<R>> fields)
      : table_(std::move(table)), fields_(std::move(fields)) {
    for (std::size_t i = 0; i < fields_.size(); ++i) select_ += (i ? ", " : "") + QuoteIdent(fields_[i].name);
  }

  const std::string& Table() const { return table_; }
  const std::vector<ColumnField<R>>& Fields() const { return fields_; }
  // `a`, `b`, ... in declaration order: the order Decode reads.
  const std::string& SelectList() const { return select_; }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(f.name);
    return out;
  }
  // The values of every column of r, in declaration order.
  Params Values(const R& r) const {
    Params out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(f.get(r));
    return out;
  }
  // A record from a row read with SelectList (position i is column i).
  R Decode(const Row& row) const {
    R r{};
    for (std::size_t i = 0; i < fields_.size(); ++i) fields_[i].set(r, row, i);
    return r;
  }

 private:
  std::string table_;
  std::vector<ColumnField<R>> fields_;
  std::string select_;
};

}  // namespace core::db
