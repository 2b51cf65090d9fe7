#pragma once
// The authenticator data an authenticator signs: the relying party id's hash,
// the flags, the signature counter and, at registration, the new credential
// (AAGUID, id and COSE public key), then optional extension outputs.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/error.hpp"

namespace identity::webauthn {

// The longest credential id a relying party accepts.
inline constexpr std::size_t kMaxCredentialIDLength = 1023;

struct AuthenticatorData {
  static constexpr std::uint8_t kUserPresent = 0x01;
  static constexpr std::uint8_t kUserVerified = 0x04;
  static constexpr std::uint8_t kBackupEligible = 0x08;
  static constexpr std::uint8_t kBackupState = 0x10;
  static constexpr std::uint8_t kAttestedCredentialData = 0x40;
  static constexpr std::uint8_t kExtensionData = 0x80;

  std::array<std::uint8_t, 32> rp_id_hash{};
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  // Present only with kAttestedCredentialData.
  std::vector<std::uint8_t> aaguid;
  std::vector<std::uint8_t> credential_id;
  std::vector<std::uint8_t> public_key;  // the COSE_Key exactly as encoded

  bool Has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// Reads data whole: 37 fixed bytes; with the AT flag the attested credential
// (a credential id of 1 to kMaxCredentialIDLength bytes and one CBOR item as
// the key); with the ED flag one CBOR map of extension outputs; nothing after.
// A part the flags announce that is missing, or bytes the flags do not
// announce, fail.
kernel::Result<AuthenticatorData> ParseAuthenticatorData(std::span<const std::uint8_t> data);

}  // namespace identity::webauthn
