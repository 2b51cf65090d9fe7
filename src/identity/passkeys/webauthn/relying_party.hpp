#pragma once
// The relying party's checks of a registration and of a sign-in assertion.
//
// Every refusal matches ErrVerificationFailed() and says in its text which
// check failed; responses are parsed first (response.hpp), whose refusals are
// ErrMalformedResponse().
//
//   auto response = webauthn::ParseRegistrationResponse(body);        // payload error
//   auto credential = webauthn::VerifyRegistration(rp, challenge, *response);  // verification error
//   std::string stored = webauthn::EncodeCredential(*credential);
#include <cstddef>
#include <cstdint>
#include <span>

#include "identity/passkeys/webauthn/credential.hpp"
#include "identity/passkeys/webauthn/options.hpp"
#include "identity/passkeys/webauthn/response.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace identity::webauthn {

// The registration checks, in order: the client data (type "webauthn.create",
// the challenge byte for byte, an origin among rp.origins); the attestation
// object (a CBOR map with "fmt", "attStmt" and "authData"); the authenticator
// data (rpIdHash = SHA-256 of rp.id, UP, UV and AT set, BS only with BE, the
// credential id equal to rawId); the COSE key (a supported algorithm with its
// key type); the statement: "none" with an empty statement, or "packed" with
// alg and sig, signed over authData || SHA-256(clientDataJSON) by the
// credential key (self attestation) or by the key of the first certificate
// of x5c (the chain itself is not judged, since no attestation is asked for).
// Other formats are refused. The result is the credential to store.
kernel::Result<Credential> VerifyRegistration(const RelyingPartyConfig& rp, std::span<const std::uint8_t> challenge,
                                              const RegistrationResponse& response);

struct AssertionResult {
  std::size_t index = 0;  // of the credential in the list given
  Credential credential;  // that credential with the counter rule applied
};

// The sign-in checks: the client data (type "webauthn.get", challenge,
// origin); the credential among credentials (the user's); the user handle,
// when given, equal to user_id; the authenticator data (rpIdHash, UP, UV, BS
// only with BE); the signature over authenticatorData ||
// SHA-256(clientDataJSON) by the stored key. A counter that does not advance
// does not refuse the sign-in: it sets the clone warning (ApplySignCount).
kernel::Result<AssertionResult> VerifyAssertion(const RelyingPartyConfig& rp, std::span<const std::uint8_t> challenge,
                                                const kernel::Id& user_id, std::span<const Credential> credentials,
                                                const AssertionResponse& response);

}  // namespace identity::webauthn
