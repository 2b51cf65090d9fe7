#pragma once
// Records of the organisation module declared for the migration list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/table.hpp"
#include "core/schema/record.hpp"

namespace org {

using core::schema::Id;
using core::schema::TimePoint;

// The kind of a base: "regular" or "hems".
struct BaseCategory {
  Id id;
  std::string key;
  std::string name;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;

  static constexpr std::string_view TableName() { return "base_categories"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// Every table of this module declared so far, for the migration list.
std::vector<core::db::Table> Tables();

}  // namespace org
