/*
 * Builds the module's migration list: the schemas of the contact profile tables first, then the
 * two master settings tables.
 */
#include "directory/directory.hpp"

#include <utility>

#include "directory/master_settings/master_settings.hpp"
#include "directory/profiles.hpp"

namespace directory {

std::vector<core::db::Table> Tables() {
  std::vector<core::db::Table> tables;
  for (const auto& t : ContactProfileTables()) tables.push_back(t.schema);
  for (auto& t : MasterSettingsTables()) tables.push_back(std::move(t));
  return tables;
}

}  // namespace directory
