#pragma once
// The client data JSON the browser builds for a ceremony and the
// authenticator signs by its hash.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/error.hpp"

namespace identity::webauthn {

struct ClientData {
  std::string type;                     // "webauthn.create" or "webauthn.get"
  std::vector<std::uint8_t> challenge;  // decoded from unpadded base64url
  std::string origin;
};

inline constexpr std::size_t kMaxClientDataLength = 64 * 1024;

// Reads a JSON object with the text members type, challenge (unpadded
// base64url) and origin; other members are ignored. Input that is not UTF-8,
// nested deeper than a few levels, or longer than kMaxClientDataLength fails.
kernel::Result<ClientData> ParseClientData(std::span<const std::uint8_t> json);

}  // namespace identity::webauthn
