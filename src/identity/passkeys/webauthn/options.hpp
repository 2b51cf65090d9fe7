#pragma once
// The relying party's settings and the options a browser needs to start a
// ceremony, in the JSON form of the Web Authentication recommendation with
// binary members as unpadded base64url.
//
//   auto challenge = webauthn::NewChallenge();
//   boost::json::object options = webauthn::CreationOptions(rp, user, *challenge, existing);
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace identity::webauthn {

struct RelyingPartyConfig {
  std::string id;                    // the relying party id, a registrable domain ("example.com", "localhost")
  std::string name;                  // shown by the authenticator
  std::vector<std::string> origins;  // exactly the origins client data may name
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
};

// The account as the authenticator stores it: the user's id is the user handle.
struct UserEntity {
  kernel::Id id;
  std::string name;
  std::string display_name;
};

// A credential named in excludeCredentials or allowCredentials.
struct CredentialDescriptor {
  std::vector<std::uint8_t> id;
  std::vector<std::string> transports;  // left out of the options when empty
};

inline constexpr std::size_t kChallengeLength = 32;

// kChallengeLength bytes from the secure random source.
kernel::Result<std::vector<std::uint8_t>> NewChallenge();

// rp {name, id}, user {name, displayName, id}, challenge, pubKeyCredParams (the
// supported algorithms in order), timeout (milliseconds), excludeCredentials
// (only when exclude is not empty), authenticatorSelection {requireResidentKey
// false, residentKey "preferred", userVerification "required"}, attestation
// "none".
boost::json::object CreationOptions(const RelyingPartyConfig& rp, const UserEntity& user,
                                    std::span<const std::uint8_t> challenge,
                                    std::span<const CredentialDescriptor> exclude);

// challenge, timeout, rpId, allowCredentials (only when allow is not empty)
// and userVerification "required".
boost::json::object RequestOptions(const RelyingPartyConfig& rp, std::span<const std::uint8_t> challenge,
                                   std::span<const CredentialDescriptor> allow);

}  // namespace identity::webauthn
