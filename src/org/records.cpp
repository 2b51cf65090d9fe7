/*
 * Collects the organisation module's tables into one list for migration: base categories, then the
 * place catalogues, then the tables of the base entity and the base contact role columns.
 */
#include "org/records.hpp"

#include "core/entity/frame.hpp"
#include "org/bases/base.hpp"
#include "org/places.hpp"

namespace org {

namespace db = core::db;

// Built once on the first call and kept for the life of the program, so the returned reference
// stays valid. The unique key column is what lets seeding recognise an existing category.
const db::Table& BaseCategory::Schema() {
  static const db::Table t{
      .name = "base_categories",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Text("key", 64).NotNull().Unique(),
              db::Text("name", 150).NotNull(),
          },
          db::Timestamps()),
  };
  return t;
}

std::vector<db::Table> Tables() {
  std::vector<db::Table> tables = {BaseCategory::Schema()};
  // The loop owns the temporary list, so its tables can be moved out. Their order is kept.
  for (auto& t : PlaceTables()) tables.push_back(std::move(t));
  for (auto& t : core::entity::TablesOf(BaseEntity())) tables.push_back(std::move(t));
  tables.push_back(BaseContactRoleColumns().Schema());
  return tables;
}

}  // namespace org
