#pragma once
// The ids a read of many rows binds to its IN list.
//
//   const auto wanted = core::db::SetIDs(ids);
//   if (wanted.empty()) return out;  // nothing to ask
#include <span>
#include <vector>

#include "kernel/id.hpp"

namespace core::db {

// The ids of the list that are set, in its order, repeats kept.
inline std::vector<kernel::Id> SetIDs(std::span<const kernel::Id> ids) {
  std::vector<kernel::Id> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (!id.Empty()) out.push_back(id);
  }
  return out;
}

}  // namespace core::db
