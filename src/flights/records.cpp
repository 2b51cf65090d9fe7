#include "flights/records.hpp"

namespace flights {

namespace db = core::db;

const db::Table& MissionCategory::Schema() {
  static const db::Table t{
      .name = "mission_categories",
      .columns =
          {
              db::Id("id").PrimaryKey(),
              db::Text("code_type", 20).NotNull().Unique("uidx_mission_categories_code"),
              db::Text("name", 128).NotNull(),
          },
  };
  return t;
}

const db::Table& MissionSubCategory::Schema() {
  static const db::Table t{
      .name = "mission_subcategories",
      .columns =
          {
              db::Id("id").PrimaryKey(),
              db::Id("mission_category_id").NotNull().Index(),
              db::Text("sub_type", 32).NotNull().Index(),
              db::Text("name", 128).NotNull(),
              db::Text("task_name", 255).NotNull(),
          },
      .foreign_keys = {{.name = "fk_mission_subcategories_mission_category",
                        .columns = {"mission_category_id"},
                        .ref_table = "mission_categories",
                        .ref_columns = {"id"},
                        .on_update = db::FkAction::Cascade,
                        .on_delete = db::FkAction::Cascade}},
  };
  return t;
}

std::vector<db::Table> Tables() { return {MissionCategory::Schema(), MissionSubCategory::Schema()}; }

}  // namespace flights
