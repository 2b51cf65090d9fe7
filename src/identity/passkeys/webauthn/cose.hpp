#pragma once
// Credential public keys in COSE form and the signatures made with them.
//
// Three algorithms are supported, each with the one key type it goes with:
// ES256 (-7) with an EC2 key on P-256, EdDSA (-8) with an OKP key on Ed25519,
// RS256 (-257) with an RSA key of 2048 to 4096 bits.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "identity/passkeys/webauthn/cbor.hpp"
#include "kernel/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace identity::webauthn {

enum class Algorithm : std::int64_t { ES256 = -7, EdDSA = -8, RS256 = -257 };

// The algorithms this relying party offers and accepts, in order of preference.
inline constexpr Algorithm kSupportedAlgorithms[] = {Algorithm::ES256, Algorithm::EdDSA, Algorithm::RS256};

// The algorithm with that COSE number, when it is one of the supported ones.
std::optional<Algorithm> AlgorithmFromCOSE(std::int64_t number);

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};

class PublicKey {
 public:
  PublicKey(Algorithm algorithm, std::unique_ptr<EVP_PKEY, KeyDeleter> key);

  Algorithm algorithm() const { return algorithm_; }

  // Checks signature over message: DER-encoded ECDSA with SHA-256, Ed25519,
  // or RSASSA-PKCS1-v1_5 with SHA-256, by the key's algorithm. Fails with
  // "signature mismatch" when it does not verify.
  kernel::Result<void> Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

 private:
  Algorithm algorithm_;
  std::shared_ptr<EVP_PKEY> key_;
};

// The key described by a decoded COSE_Key map. Every parameter of its type
// must be present with the right type and size (kty, alg, crv, x, y; n, e),
// alg must match the key type, and an EC point must lie on the curve.
kernel::Result<PublicKey> ParsePublicKey(const cbor::Value& cose);
// The same from the encoded map (exactly one CBOR item).
kernel::Result<PublicKey> ParsePublicKey(std::span<const std::uint8_t> cose);

// A key taken from a certificate (the leaf of a packed attestation's x5c),
// used with the algorithm the statement names; the key type must fit it.
kernel::Result<PublicKey> PublicKeyFromCertificate(std::span<const std::uint8_t> der, Algorithm algorithm);

}  // namespace identity::webauthn
