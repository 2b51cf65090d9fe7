// CBOR as authenticators send it: COSE keys read from what decodes, and
// attestation objects taken through the whole registration check.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "driver.hpp"
#include "identity/passkeys/webauthn/authenticator_data.hpp"
#include "identity/passkeys/webauthn/cbor.hpp"
#include "identity/passkeys/webauthn/cose.hpp"
#include "identity/passkeys/webauthn/relying_party.hpp"
#include "support/soft_authenticator.hpp"

namespace wa = identity::webauthn;

namespace {

// The client data the seeds' registrations were made with (SoftAuthenticator,
// challenge of 32 bytes 0x5A), so that mutated seeds get past the client data
// check and reach the attestation statement.
constexpr std::string_view kClientData =
    R"({"type":"webauthn.create","challenge":"WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo",)"
    R"("origin":"https://example.com","crossOrigin":false})";

// Whether the object verifies as a registration.
bool Register(std::span<const std::uint8_t> object, const wa::cbor::Value& decoded) {
  wa::RegistrationResponse response;
  response.client_data_json.assign(kClientData.begin(), kClientData.end());
  response.attestation_object.assign(object.begin(), object.end());
  // The raw ID is taken from the object's own authenticator data, so the two agree even after a
  // mutation changed the credential ID. If authData is absent or does not parse, raw_id stays
  // empty and the check still runs.
  if (const auto* auth = decoded.Find("authData"); auth != nullptr) {
    auto parsed = wa::ParseAuthenticatorData(auth->bytes);
    if (parsed) response.raw_id = parsed->credential_id;
  }
  wa::RelyingPartyConfig rp{.id = "example.com", .name = "Fuzz", .origins = {"https://example.com"}};
  auto credential = wa::VerifyRegistration(rp, std::vector<std::uint8_t>(32, 0x5A), response);
  if (!credential) return false;
  // A credential that verifies must survive encoding and decoding unchanged; a difference ends the
  // run, while a refused registration is an ordinary result.
  auto again = wa::DecodeCredential(wa::EncodeCredential(*credential));
  if (!again || !(*again == *credential)) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  std::size_t used = 0;
  auto first = wa::cbor::DecodeFirst(input, used);
  if (first && used > size) std::abort();
  auto whole = wa::cbor::Decode(input);
  if (whole) {
    // Decoding the whole input succeeds only if one item fills it, so DecodeFirst must agree: 5
    // bytes that decode here need used == 5. The reverse is not asked, since a first item may have
    // bytes after it.
    if (!first || used != size) std::abort();
    auto key = wa::ParsePublicKey(*whole);
    // The input serves as both arguments and the result is dropped; the call is made for the
    // crashes it may show.
    if (key) (void)key->Verify(input, input);
    if (whole->Find("fmt") != nullptr) Register(input, *whole);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  // Must stay equal to the challenge in Register and in kClientData: three bytes 0x5A encode to
  // "Wlpa" in base64url, and the last two of the 32 to "Wlo".
  std::vector<std::uint8_t> challenge(32, 0x5A);
  for (wa::Algorithm alg : wa::kSupportedAlgorithms) {
    webauthntest::SoftAuthenticator a(alg, "example.com", "https://example.com");
    seeds.push_back(a.CosePublicKey());
    for (auto format : {webauthntest::Format::None, webauthntest::Format::Packed, webauthntest::Format::PackedX5c}) {
      seeds.push_back(webauthntest::ResponseBytes(a.Register(challenge, format), "attestationObject"));
      auto decoded = wa::cbor::Decode(seeds.back());
      // The short circuit keeps an undecoded value from being dereferenced. Stopping here matters
      // because seeds that no longer verify would leave the later checks unexercised without any
      // sign of it.
      if (!decoded || !Register(seeds.back(), *decoded)) {
        std::fprintf(stderr, "fuzz: a seed registration does not verify; the client data here is out of date\n");
        std::abort();
      }
    }
  }
  // A nested value that is neither a key nor an attestation object: an array of -1, "x" and a map
  // from 1 to an empty array.
  seeds.push_back(webauthntest::CborWriter().Array(3).Int(-1).Text("x").Map(1).Int(1).Array(0).data());
  return seeds;
}
