#pragma once
// The PIN action table: the fixed action identifier (a canonical lower-case
// version-4 UUID) of every permission key whose routes can ask for a
// security PIN, the fixed identifiers of the TOTP and passkey set-up resets
// and of the change of a helicopter's AOG flag, and the normalisation of
// actions that PIN action tokens are bound to. The front end requests its
// tokens for the same identifiers; pin_actions.cpp is the one place they are
// written down (the README links it).
#include <string>
#include <string_view>

namespace identity {

// The actions of the TOTP and passkey set-up resets, and of a change of a
// helicopter's AOG flag (distinct from every identifier of the table; no
// permission key maps to them).
extern const std::string_view kTOTPResetPINAction;
extern const std::string_view kWebAuthnResetPINAction;
extern const std::string_view kHelicopterAOGPINAction;

// The action identifier of the key (trimmed, lower-cased, looked up
// exactly); "" when the key has no row.
std::string PinActionForPermissionKey(std::string_view key);

// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal groups.
bool isCanonicalUUID(std::string_view text);

// The action trimmed and lower-cased when that is a canonical UUID; else "".
std::string normalizeSensitiveAction(std::string_view action);

}  // namespace identity
