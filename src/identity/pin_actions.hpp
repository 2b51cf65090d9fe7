#pragma once
// The PIN action table: the fixed action identifier (a canonical lower-case
// UUID) of every permission key whose routes can ask for a security PIN, and
// the normalisation of actions that PIN action tokens are bound to. The front
// end requests its tokens for the same identifiers.
#include <string>
#include <string_view>

namespace identity {

// The action identifier of the key (trimmed, lower-cased, looked up
// exactly); "" when the key has no row.
std::string PinActionForPermissionKey(std::string_view key);

// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal groups.
bool isCanonicalUUID(std::string_view text);

// The action trimmed and lower-cased when that is a canonical UUID; else "".
std::string normalizeSensitiveAction(std::string_view action);

}  // namespace identity
