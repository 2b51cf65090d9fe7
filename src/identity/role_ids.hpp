#pragma once
// The role lists of account requests: the further roles of a user as the
// client sends them (UUID texts) and the order in which they are stored.
//
//   auto parsed = identity::parseRoleIDs(request.role_ids, "/data/attributes/role_ids");
//   if (!parsed.errors.empty()) return writeAuthErrors(ex, 422, std::move(parsed.errors));
//   auto ordered = identity::normalizeRoleIDs(primary, parsed.ids);   // primary first, each once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/id.hpp"
#include "kernel/jsonapi.hpp"

namespace identity {

struct ParsedRoleIDs {
  std::vector<kernel::Id> ids;
  std::vector<kernel::jsonapi::ErrorObject> errors;
};

// Each entry trimmed and parsed as UUID text. An absent list gives no ids and
// no error; a present empty list one 422 "Validation error" "role_ids must
// contain at least one role"; an entry that is no UUID one 422 "role_ids
// contains an invalid UUID"; both with the pointer.
ParsedRoleIDs parseRoleIDs(const std::optional<std::vector<std::string>>& role_ids, std::string_view pointer);

// The primary id first when it is set, then the others in their order; each
// id once, empty ids dropped.
std::vector<kernel::Id> normalizeRoleIDs(const kernel::Id& primary, const std::vector<kernel::Id>& role_ids);

}  // namespace identity
