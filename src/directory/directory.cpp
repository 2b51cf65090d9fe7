#include "directory/directory.hpp"

#include "directory/profiles.hpp"

namespace directory {

std::vector<core::db::Table> Tables() {
  std::vector<core::db::Table> tables;
  for (const auto& t : ContactProfileTables()) tables.push_back(t.schema);
  return tables;
}

}  // namespace directory
