#pragma once
// The table of an entity, derived from its declaration (core/entity/entity.hpp):
// its columns, which give the schema, the SELECT list and the decoder, and,
// for the migration, the table with the indexes of its list orders and of
// its count (core/entity/frame.hpp says which and why).
//
//   migrations.Add(core::entity::TableOf(VocationEntity()));
#include <string>
#include <utility>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/table.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "kernel/text.hpp"

namespace core::entity {

namespace detail {

// The fields that play the Catalog columns' parts, when the entity has all
// three (is_active, sortkey and a text to order by, the first one).
template <class R>
struct CatalogFields {
  const Field<R>* active = nullptr;
  const Field<R>* sortkey = nullptr;
  const Field<R>* name = nullptr;
  bool Complete() const { return active && sortkey && name; }
};

template <class R>
CatalogFields<R> CatalogOf(const Entity<R>& e) {
  CatalogFields<R> c;
  for (const auto& f : e.fields) {
    if (f.role == Role::Active) c.active = &f;
    if (f.role == Role::SortKey) c.sortkey = &f;
    if (!f.Stored()) continue;
    if (!c.name && f.kind == Kind::Text && e.list.catalog_fallback.empty()) c.name = &f;
    if (!c.name && f.column.name == e.list.catalog_fallback) c.name = &f;
  }
  return c;
}

}  // namespace detail

// The entity's columns: id first, the declared fields, then the Audit
// columns and, unless rows are hard-deleted, the soft-delete columns.
template <class R>
core::db::ColumnTable<R> ColumnsOf(const Entity<R>& e) {
  namespace db = core::db;
  auto fields = db::Fields<R>({db::Field<R>(db::Id("id").PrimaryKey(), &Record::id)});
  for (const auto& f : e.fields) {
    if (f.Stored()) fields.push_back({f.column, f.param, f.decode});
  }
  for (auto& f : db::AuditFieldsOf<R>()) fields.push_back(std::move(f));
  if (!e.rules.hard_delete) {
    fields.push_back(db::Field<R>(db::Timestamp("deleted_at"), &Record::deleted_at));
    fields.push_back(db::Field<R>(db::Id("deleted_by"), &Record::deleted_by));
  }
  return db::ColumnTable<R>(e.table, std::move(fields), {.foreign_keys = e.foreign_keys});
}

// The table of the entity, for the migration: its columns; with the Catalog
// columns, the two generated columns of their order; the indexes of the
// list's orders and of its count, as core/entity/frame.hpp says (none over a
// text or blob column, which no key covers in full), then the declared
// order indexes.
template <class R>
core::db::Table TableOf(const Entity<R>& e) {
  namespace db = core::db;
  db::Table t = ColumnsOf(e).Schema();

  const std::string live = "deleted_at";
  const bool soft = !e.rules.hard_delete;
  // Leads every list index with deleted_at where rows are soft-deleted.
  auto listed = [&](std::vector<std::string> columns) {
    if (soft) columns.insert(columns.begin(), live);
    return columns;
  };
  if (soft) t.indexes.push_back({.name = "idx_" + e.table + "_live", .columns = {live}});
  const auto catalog = detail::CatalogOf(e);
  if (catalog.Complete()) {
    const std::string active = catalog.active->column.name, sortkey = catalog.sortkey->column.name;
    const std::string bucket(parts::kCatalogBucket), key(parts::kCatalogSortKey);
    t.columns.push_back(db::Int(bucket, 8).Generated(parts::CatalogBucketExpression(active, sortkey)));
    t.columns.push_back(db::Int(key).Generated(parts::CatalogSortKeyExpression(active, sortkey)));
    const std::vector<std::string> order = listed({active, bucket, key, catalog.name->column.name});
    t.indexes.push_back({.name = "idx_" + e.table + "_catalog_order", .columns = order, .descending = {active}});
    t.indexes.push_back(
        {.name = "idx_" + e.table + "_catalog_order_desc", .columns = order, .descending = {active, key}});
  }
  for (const auto& f : e.fields) {
    if (!f.sortable || !f.Stored() || !f.sort_sql.empty() || (f.role == Role::SortKey && catalog.Complete())) continue;
    // A text or blob column has no key over its whole length: sorted unindexed.
    const std::string type = kernel::text::ToLowerASCII(f.column.sql_type);
    if (type.find("text") != std::string::npos || type.find("blob") != std::string::npos) continue;
    t.indexes.push_back({.name = "idx_" + e.table + "_live_" + f.column.name, .columns = listed({f.column.name})});
  }
  for (auto index : e.order_indexes) {
    index.columns = listed(std::move(index.columns));
    t.indexes.push_back(std::move(index));
  }
  return t;
}

// The tables the entity's module migrates: its own, or none when another
// module owns it (Rules::own_table). The link tables of its link sets come
// from RelationTablesOf, after the tables they link.
template <class R>
std::vector<core::db::Table> TablesOf(const Entity<R>& e) {
  if (!e.rules.own_table) return {};
  return {TableOf(e)};
}

}  // namespace core::entity
