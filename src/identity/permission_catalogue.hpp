#pragma once
// The fixed permission catalogue written at every start, and which of its
// permissions need a security PIN by default.
#include <string>
#include <string_view>
#include <vector>

namespace identity {

struct PermissionSeed {
  std::string key;
  std::string name;
  std::string description;
  bool requires_pin = false;
};

// The 129 permissions in catalogue order.
const std::vector<PermissionSeed>& PermissionCatalogue();

// Whether a permission key needs a security PIN by default: the key, trimmed
// and lower-cased, is "audit.read".
bool DefaultPermissionRequiresPIN(std::string_view key);

}  // namespace identity
