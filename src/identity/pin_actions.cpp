/*
 * Folds permission keys and action texts to trimmed lower case before looking at them, so that
 * different spellings of one value end in the same result. Unknown keys and malformed actions give
 * an empty string, not an error.
 */
#include "identity/pin_actions.hpp"

#include <cctype>
#include <map>

#include "kernel/text.hpp"

namespace identity {
namespace {

// Permission key -> action identifier. Identifiers are published to the
// front end: never change one once it has shipped.
const std::map<std::string, std::string, std::less<>>& ActionTable() {
  static const std::map<std::string, std::string, std::less<>> table = {};
  return table;
}

std::string LowerTrimmed(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

}  // namespace

std::string PinActionForPermissionKey(std::string_view key) {
  const auto& table = ActionTable();
  auto it = table.find(LowerTrimmed(key));
  return it == table.end() ? std::string() : it->second;
}

bool isCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters: std::isxdigit is undefined for a negative char, which a non-ASCII byte can
    // be.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string normalizeSensitiveAction(std::string_view action) {
  // Folding comes first because isCanonicalUUID also accepts upper-case hex digits.
  std::string out = LowerTrimmed(action);
  return isCanonicalUUID(out) ? out : std::string();
}

}  // namespace identity
