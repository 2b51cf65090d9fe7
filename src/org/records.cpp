#include "org/records.hpp"

#include "org/bases/base.hpp"

namespace org {

namespace db = core::db;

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
  return {BaseCategory::Schema(), BaseColumns().Schema(), BaseContactRoleColumns().Schema()};
}

}  // namespace org
