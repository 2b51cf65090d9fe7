#pragma once
// Records of the flights module declared for the migration list.
#include <string>
#include <string_view>
#include <vector>

#include "core/db/table.hpp"
#include "core/schema/record.hpp"

namespace flights {

using core::schema::Id;

// A mission type ("HEMS", "CAT", "SPO", "NCO").
struct MissionCategory {
  Id id;
  std::string code_type;
  std::string name;

  static constexpr std::string_view TableName() { return "mission_categories"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// A subtype of a mission type ("PRIM", "SECONDARY" of "HEMS").
struct MissionSubCategory {
  Id id;
  Id mission_category_id;
  std::string sub_type;
  std::string name;
  std::string task_name;

  static constexpr std::string_view TableName() { return "mission_subcategories"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// Every table of this module declared so far, for the migration list.
std::vector<core::db::Table> Tables();

}  // namespace flights
