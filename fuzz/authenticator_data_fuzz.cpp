// Authenticator data of registrations and sign-ins, and the credential key
// inside it.
#include <cstdlib>

#include "driver.hpp"
#include "identity/passkeys/webauthn/authenticator_data.hpp"
#include "identity/passkeys/webauthn/cbor.hpp"
#include "identity/passkeys/webauthn/cose.hpp"
#include "support/soft_authenticator.hpp"

namespace wa = identity::webauthn;

// A refused input is an ordinary outcome and returns 0. Only a broken promise of an accepted parse
// ends in abort(), which libFuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = wa::ParseAuthenticatorData(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  if (parsed->Has(wa::AuthenticatorData::kAttestedCredentialData)) {
    // The key bytes come out of the input, so a key longer than the whole input would mean a wrong
    // length.
    if (parsed->credential_id.empty() || parsed->credential_id.size() > wa::kMaxCredentialIDLength ||
        parsed->public_key.size() > size) {
      std::abort();
    }
    auto key = wa::ParsePublicKey(std::span<const std::uint8_t>(parsed->public_key));
    // Credential id and AAGUID are just bytes at hand for Verify; its result is dropped because
    // only a crash matters.
    if (key) (void)key->Verify(parsed->credential_id, parsed->aaguid);
  } else if (!parsed->public_key.empty()) {
    std::abort();
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  std::vector<std::uint8_t> challenge(32, 0x5A);
  for (wa::Algorithm alg : wa::kSupportedAlgorithms) {
    webauthntest::SoftAuthenticator a(alg, "example.com", "https://example.com");
    auto object = wa::cbor::Decode(webauthntest::ResponseBytes(a.Register(challenge), "attestationObject"));
    // The registration is pushed before the sign-in, so the front seed normally carries a
    // credential.
    if (object && object->Find("authData") != nullptr) seeds.push_back(object->Find("authData")->bytes);
    seeds.push_back(webauthntest::ResponseBytes(a.Assert(challenge, challenge), "authenticatorData"));
  }
  // With extension outputs after the credential.
  std::vector<std::uint8_t> extended = seeds.front();
  // Byte 32 is the flags byte, right after the 32-byte RP ID hash. The bit announces the appended
  // map.
  extended[32] |= wa::AuthenticatorData::kExtensionData;
  auto ext = webauthntest::CborWriter().Map(1).Text("credProps").Map(1).Text("rk").Int(1).data();
  extended.insert(extended.end(), ext.begin(), ext.end());
  seeds.push_back(extended);
  return seeds;
}
