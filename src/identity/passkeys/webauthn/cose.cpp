/*
 * Turns COSE maps and X.509 certificates into OpenSSL public keys tied to one algorithm, and
 * verifies signatures with them. ParsePublicKey settles the algorithm first, requires the matching
 * key type, and then lets one builder per type read its parameters. PublicKeyFromCertificate
 * instead gets a ready key from OpenSSL and tests it against the given algorithm. Both end in a
 * PublicKey, whose Verify relies on that pairing when it picks the digest. Failed OpenSSL calls on
 * outside data are followed by clearing the thread's error queue, so stale entries do not show up
 * in later, unrelated calls.
 */
#include "identity/passkeys/webauthn/cose.hpp"

#include <string>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace identity::webauthn {
namespace {

using kernel::Error;
using kernel::Fail;
using kernel::Result;

// COSE key parameters and values (RFC 9052, RFC 9053).
constexpr std::int64_t kKty = 1, kAlg = 3, kCrv = -1, kX = -2, kY = -3, kN = -1, kE = -2;
constexpr std::int64_t kKtyOKP = 1, kKtyEC2 = 2, kKtyRSA = 3;
constexpr std::int64_t kCrvP256 = 1, kCrvEd25519 = 6;
// Lengths are in bytes: 256 bytes hold 2048 bits and 512 hold 4096.
constexpr std::size_t kMinRSABytes = 256, kMaxRSABytes = 512, kMaxRSAExponentBytes = 8;

using UniqueKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BuildDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

Error Cose(std::string what) { return Error("cose key: " + what); }

// Gives nullptr both for an absent label and for a value that is not a byte string. The result
// points into key, which must outlive it.
const std::vector<std::uint8_t>* BytesParam(const cbor::Value& key, std::int64_t label) {
  const cbor::Value* v = key.Find(label);
  return v != nullptr && v->kind == cbor::Value::Kind::Bytes ? &v->bytes : nullptr;
}

// Absent, non-integer and too large values all give nullopt, which compares unequal to any
// expected number, so callers can compare directly.
std::optional<std::int64_t> IntParam(const cbor::Value& key, std::int64_t label) {
  const cbor::Value* v = key.Find(label);
  return v != nullptr ? v->Int() : std::nullopt;
}

// A key from OpenSSL parameters, checked as a public key of its type (for EC
// this includes the point lying on the curve).
Result<UniqueKey> FromParams(const char* type, OSSL_PARAM_BLD* build) {
  // The builder only collects values; this call turns them into the array EVP_PKEY_fromdata reads.
  // A null result is caught together with the context below.
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(build));
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return Fail(Cose("key set-up failed"));
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return Fail(Cose("invalid public key"));
  }
  // Takes ownership at once, so the early returns below free the key.
  UniqueKey key(raw);
  // The check needs a context made from the finished key; the one above was made from a type name
  // only.
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return Fail(Cose("invalid public key"));
  }
  return key;
}

Result<UniqueKey> EC2Key(const cbor::Value& cose) {
  if (IntParam(cose, kCrv) != kCrvP256) return Fail(Cose("EC2 key needs crv P-256"));
  const auto* x = BytesParam(cose, kX);
  const auto* y = BytesParam(cose, kY);
  if (x == nullptr || y == nullptr || x->size() != 32 || y->size() != 32) {
    return Fail(Cose("EC2 key needs x and y of 32 bytes"));
  }
  // 0x04 marks an uncompressed point, followed by x and then y: 65 bytes in all. The exact 32-byte
  // sizes required above keep the two coordinates at their fixed places.
  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  std::unique_ptr<OSSL_PARAM_BLD, BuildDeleter> build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return Fail(Cose("key set-up failed"));
  }
  return FromParams("EC", build.get());
}

// Ed25519 has a raw public key form of 32 bytes, so no parameter builder is needed and FromParams
// is not used.
Result<UniqueKey> OKPKey(const cbor::Value& cose) {
  if (IntParam(cose, kCrv) != kCrvEd25519) return Fail(Cose("OKP key needs crv Ed25519"));
  const auto* x = BytesParam(cose, kX);
  if (x == nullptr || x->size() != 32) return Fail(Cose("OKP key needs x of 32 bytes"));
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size());
  if (raw == nullptr) {
    ERR_clear_error();
    return Fail(Cose("invalid public key"));
  }
  return UniqueKey(raw);
}

Result<UniqueKey> RSAKey(const cbor::Value& cose) {
  const auto* n = BytesParam(cose, kN);
  const auto* e = BytesParam(cose, kE);
  if (n == nullptr || e == nullptr || e->empty() || e->size() > kMaxRSAExponentBytes) {
    return Fail(Cose("RSA key needs n and e"));
  }
  if (n->size() < kMinRSABytes || n->size() > kMaxRSABytes || (*n)[0] == 0) {
    return Fail(Cose("RSA modulus must have 2048 to 4096 bits"));
  }
  // The casts to int cannot overflow, as the checks above limit n to 512 bytes and e to 8.
  // BN_bin2bn reads big-endian bytes, which is how COSE stores both numbers.
  std::unique_ptr<BIGNUM, BNDeleter> bn_n(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BNDeleter> bn_e(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BuildDeleter> build(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return Fail(Cose("key set-up failed"));
  }
  return FromParams("RSA", build.get());
}

// The COSE key type each algorithm signs with.
std::int64_t KeyTypeOf(Algorithm alg) {
  switch (alg) {
    case Algorithm::ES256:
      return kKtyEC2;
    case Algorithm::EdDSA:
      return kKtyOKP;
    case Algorithm::RS256:
      return kKtyRSA;
  }
  // Reached only for a value that is not one of the enumerators; 0 equals none of the kKty
  // constants.
  return 0;
}

// Whether key has the OpenSSL type that alg signs with.
bool KeyFits(EVP_PKEY* key, Algorithm alg) {
  switch (alg) {
    case Algorithm::ES256: {
      if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
      char group[64] = {};
      std::size_t len = 0;
      // The base id says only that this is an EC key, and a P-384 key has the same one, so the
      // curve name decides. len excludes the terminator and bounds the comparison.
      return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
             std::string_view(group, len) == "prime256v1";
    }
    case Algorithm::EdDSA:
      return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    case Algorithm::RS256: {
      int bits = EVP_PKEY_get_bits(key);
      return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && bits >= 2048 && bits <= 4096;
    }
  }
  return false;
}

}  // namespace

// Defined here because the header only forward-declares EVP_PKEY and does not include OpenSSL.
void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// Looks the number up instead of casting it, so an unsupported number never becomes an Algorithm
// value.
std::optional<Algorithm> AlgorithmFromCOSE(std::int64_t number) {
  for (Algorithm a : kSupportedAlgorithms) {
    if (static_cast<std::int64_t>(a) == number) return a;
  }
  return std::nullopt;
}

// Ownership passes from the unique pointer to a shared one, so copies of a PublicKey share one
// EVP_PKEY and the last of them frees it.
PublicKey::PublicKey(Algorithm algorithm, std::unique_ptr<EVP_PKEY, KeyDeleter> key)
    : algorithm_(algorithm), key_(key.release(), KeyDeleter{}) {}

Result<void> PublicKey::Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing and OpenSSL requires a null digest for it. The other two
  // algorithms sign a SHA-256 digest. No RSA padding is set, so the EVP default, PKCS#1 v1.5,
  // applies.
  const EVP_MD* md = algorithm_ == Algorithm::EdDSA ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key_.get()) != 1) {
    ERR_clear_error();
    return Fail("signature check set-up failed");
  }
  // The one-shot call is required, since Ed25519 has no incremental form. It gives 1 for a match,
  // 0 for a mismatch and possibly a negative value for a malformed signature; all but 1 are
  // reported as a mismatch.
  int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  ERR_clear_error();
  if (ok != 1) return Fail("signature mismatch");
  return {};
}

Result<PublicKey> ParsePublicKey(const cbor::Value& cose) {
  if (cose.kind != cbor::Value::Kind::Map) return Fail(Cose("not a map"));
  auto kty = IntParam(cose, kKty);
  auto alg_number = IntParam(cose, kAlg);
  if (!kty) return Fail(Cose("kty missing"));
  if (!alg_number) return Fail(Cose("alg missing"));
  auto alg = AlgorithmFromCOSE(*alg_number);
  if (!alg) return Fail(Cose("unsupported alg " + std::to_string(*alg_number)));

  // With alg -7 and kty 3, KeyTypeOf gives 2 and the key is refused before its parameters are
  // read.
  if (*kty != KeyTypeOf(*alg)) {
    return Fail(Cose("kty " + std::to_string(*kty) + " does not match alg " + std::to_string(*alg_number)));
  }
  // The type must be known before parameters are read, because label -1 is the curve for EC2 and
  // OKP keys but the modulus for RSA. RSA is the remaining case after the check above.
  Result<UniqueKey> key = *kty == kKtyEC2 ? EC2Key(cose) : *kty == kKtyOKP ? OKPKey(cose) : RSAKey(cose);
  if (!key) return Fail(key.error());
  return PublicKey(*alg, std::move(*key));
}

Result<PublicKey> ParsePublicKey(std::span<const std::uint8_t> cose) {
  auto value = cbor::Decode(cose);
  if (!value) return Fail(value.error());
  return ParsePublicKey(*value);
}

Result<PublicKey> PublicKeyFromCertificate(std::span<const std::uint8_t> der, Algorithm algorithm) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed, so p short of the end means bytes follow the
  // certificate.
  if (!cert || p != der.data() + der.size()) {
    ERR_clear_error();
    return Fail("attestation certificate does not parse");
  }
  // X509_get_pubkey returns a reference of its own, so the key stays valid after cert is freed.
  UniqueKey key(X509_get_pubkey(cert.get()));
  if (!key || !KeyFits(key.get(), algorithm)) {
    ERR_clear_error();
    return Fail("attestation certificate key does not fit its algorithm");
  }
  return PublicKey(algorithm, std::move(key));
}

}  // namespace identity::webauthn
