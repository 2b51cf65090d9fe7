// CBOR as authenticators send it, and COSE keys read from what decodes.
#include <cstdlib>

#include "driver.hpp"
#include "identity/webauthn/cbor.hpp"
#include "identity/webauthn/cose.hpp"
#include "identity/webauthn/soft_authenticator.hpp"

namespace wa = identity::webauthn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  std::size_t used = 0;
  auto first = wa::cbor::DecodeFirst(input, used);
  if (first && used > size) std::abort();
  auto whole = wa::cbor::Decode(input);
  if (whole) {
    if (!first || used != size) std::abort();
    auto key = wa::ParsePublicKey(*whole);
    if (key) (void)key->Verify(input, input);
    for (const char* name : {"fmt", "attStmt", "authData"}) (void)whole->Find(name);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  std::vector<std::uint8_t> challenge(32, 0x5A);
  for (wa::Algorithm alg : wa::kSupportedAlgorithms) {
    webauthntest::SoftAuthenticator a(alg, "example.com", "https://example.com");
    seeds.push_back(a.CosePublicKey());
    for (auto format : {webauthntest::Format::None, webauthntest::Format::Packed, webauthntest::Format::PackedX5c}) {
      seeds.push_back(webauthntest::ResponseBytes(a.Register(challenge, format), "attestationObject"));
    }
  }
  seeds.push_back(webauthntest::CborWriter().Array(3).Int(-1).Text("x").Map(1).Int(1).Array(0).data());
  return seeds;
}
