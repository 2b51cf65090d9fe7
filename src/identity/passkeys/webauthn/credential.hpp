#pragma once
// A registered credential as the relying party keeps it, and its stored JSON
// form (the credential_json column).
//
// The JSON object has, in this order: "id", "publicKey" (COSE form),
// "attestationType", "transport", "flags" {"userPresent", "userVerified",
// "backupEligible", "backupState"}, "authenticator" {"AAGUID", "signCount",
// "cloneWarning", "attachment"} and "attestation" {"clientDataJSON",
// "clientDataHash", "authenticatorData", "publicKeyAlgorithm", "object"}.
// Byte strings are padded standard base64. Decoding reads what encoding
// writes back to an equal record, accepts null for an empty byte string or
// list, ignores members it does not know, and needs a non-empty id and key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"

namespace identity::webauthn {

using Bytes = std::vector<std::uint8_t>;

struct CredentialFlags {
  bool user_present = false;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;

  bool operator==(const CredentialFlags&) const = default;
};

struct CredentialAuthenticator {
  Bytes aaguid;
  std::uint32_t sign_count = 0;
  bool clone_warning = false;
  std::string attachment;  // "platform", "cross-platform" or empty

  bool operator==(const CredentialAuthenticator&) const = default;
};

struct CredentialAttestation {
  Bytes client_data_json;
  Bytes client_data_hash;
  Bytes authenticator_data;
  std::int64_t public_key_algorithm = 0;  // COSE algorithm number
  Bytes object;                           // the attestation object as received

  bool operator==(const CredentialAttestation&) const = default;
};

struct Credential {
  Bytes id;
  Bytes public_key;              // COSE_Key as the authenticator encoded it
  std::string attestation_type;  // the attestation statement format: "none", "packed"
  std::vector<std::string> transport;
  CredentialFlags flags;
  CredentialAuthenticator authenticator;
  CredentialAttestation attestation;

  bool operator==(const Credential&) const = default;
};

std::string EncodeCredential(const Credential& credential);
// Fails with "credential json: <what>" for text that is not such an object.
kernel::Result<Credential> DecodeCredential(std::string_view json);

// The counter rule of a sign-in: a counter above the stored one, or both 0,
// is taken; anything else keeps the stored counter and sets the clone warning
// (which stays set). The sign-in itself is not refused for it.
void ApplySignCount(CredentialAuthenticator& authenticator, std::uint32_t sign_count);

}  // namespace identity::webauthn
