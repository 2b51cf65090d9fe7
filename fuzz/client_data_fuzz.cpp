// The JSON parsers of outside input: client data, the browser's credential
// responses, and stored credential records.
#include <cstdlib>
#include <string_view>

#include "driver.hpp"
#include "identity/passkeys/webauthn/client_data.hpp"
#include "identity/passkeys/webauthn/credential.hpp"
#include "identity/passkeys/webauthn/response.hpp"
#include "support/soft_authenticator.hpp"

namespace wa = identity::webauthn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input goes to all four parsers whatever kind it is, so a mutated registration also tests
  // the record decoder. The view has no terminating zero; its end is given by size alone.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wa::ParseClientData(std::span<const std::uint8_t>(data, size));
  (void)wa::ParseRegistrationResponse(text);
  (void)wa::ParseAssertionResponse(text);
  auto record = wa::DecodeCredential(text);
  if (record) {
    // What decodes must encode and decode to the same record.
    auto again = wa::DecodeCredential(wa::EncodeCredential(*record));
    // Records are compared, not text, so the input need not be written the way EncodeCredential
    // writes it.
    if (!again || !(*again == *record)) std::abort();
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  std::vector<std::vector<std::uint8_t>> seeds;
  std::vector<std::uint8_t> challenge(32, 0x5A);
  webauthntest::SoftAuthenticator a(wa::Algorithm::ES256, "example.com", "https://example.com");
  std::string registration = a.Register(challenge, webauthntest::Format::Packed);
  std::string assertion = a.Assert(challenge, challenge);
  seeds.push_back(bytes(registration));
  seeds.push_back(bytes(assertion));
  // The client data is also given on its own, because ParseClientData takes the bare JSON and not
  // the response around it.
  seeds.push_back(webauthntest::ResponseBytes(registration, "clientDataJSON"));
  seeds.push_back(webauthntest::ResponseBytes(assertion, "clientDataJSON"));
  auto response = wa::ParseRegistrationResponse(registration);
  // The record seed needs the ID and transports of the parsed response. If parsing fails, the seed
  // is left out and the other four are still returned.
  if (response) {
    wa::Credential c{.id = response->raw_id,
                     .public_key = a.CosePublicKey(),
                     .attestation_type = "packed",
                     .transport = response->transports};
    // A nonzero count gives mutations of the record a real number to work on.
    c.authenticator.sign_count = 42;
    seeds.push_back(bytes(wa::EncodeCredential(c)));
  }
  return seeds;
}
