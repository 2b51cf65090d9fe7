#pragma once
// The tables HEMS operational data needs in a test: what it references
// (countries, federal states, vocations, the file manager's tables) and its
// own with the two link tables. The forces present table is the caller's.
#include <vector>

#include "catalogs/vocation.hpp"
#include "core/entity/frame.hpp"
#include "files/records.hpp"
#include "hems/operational_data.hpp"
#include "org/places.hpp"

namespace hemstest {

inline std::vector<core::db::Table> OperationalDataTables() {
  static const auto entity = hems::HEMSOperationalDataEntity(nullptr);
  std::vector<core::db::Table> tables = files::Tables();
  for (auto& t : org::PlaceTables()) tables.push_back(std::move(t));
  tables.push_back(core::entity::TableOf(catalogs::VocationEntity()));
  tables.push_back(core::entity::TableOf(entity));
  for (auto& t : core::entity::RelationTablesOf(entity)) tables.push_back(std::move(t));
  return tables;
}

}  // namespace hemstest
