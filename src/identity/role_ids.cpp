/*
 * Parses a client's role list all or nothing and, as a separate step, orders a user's roles with
 * the primary first. Parsing keeps duplicates; normalizeRoleIDs drops them.
 */
#include "identity/role_ids.hpp"

#include <algorithm>

#include "kernel/text.hpp"

namespace identity {

namespace {

kernel::jsonapi::ErrorObject Invalid(std::string_view detail, std::string_view pointer) {
  return {.status = "422",
          .title = "Validation error",
          .detail = std::string(detail),
          .source = kernel::jsonapi::ErrorSource{std::string(pointer)}};
}

}  // namespace

ParsedRoleIDs parseRoleIDs(const std::optional<std::vector<std::string>>& role_ids, std::string_view pointer) {
  ParsedRoleIDs out;
  if (!role_ids) return out;
  if (role_ids->empty()) {
    out.errors.push_back(Invalid("role_ids must contain at least one role", pointer));
    return out;
  }
  for (const auto& entry : *role_ids) {
    auto id = kernel::Id::Parse(kernel::text::TrimSpace(entry));
    if (!id) {
      // One bad entry voids the ids parsed before it, so a caller never sees half a list.
      out.ids.clear();
      out.errors.push_back(Invalid("role_ids contains an invalid UUID", pointer));
      return out;
    }
    out.ids.push_back(*id);
  }
  return out;
}

std::vector<kernel::Id> normalizeRoleIDs(const kernel::Id& primary, const std::vector<kernel::Id>& role_ids) {
  std::vector<kernel::Id> out;
  const auto add = [&](const kernel::Id& id) {
    // The linear search keeps first-seen order: primary B with the list A, B, A gives B, A.
    if (!id.Empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  add(primary);
  for (const auto& id : role_ids) add(id);
  return out;
}

}  // namespace identity
