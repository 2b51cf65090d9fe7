/*
 * Plays a WebAuthn authenticator in software, answering registration and sign-in challenges with
 * the JSON a web page would post. Both ceremonies build the client data and the authenticator
 * data, and a signature, where there is one, covers the authenticator data followed by the SHA-256
 * of the client data. The fault flags spoil chosen pieces: those in the client or authenticator
 * data apply before signing, so the signature still matches the spoiled bytes, while a bad
 * signature is made afterwards. CBOR is written strictly in call order, so callers must announce
 * the right number of map entries themselves.
 */
#include "support/soft_authenticator.hpp"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <boost/json.hpp>

#include "kernel/base64.hpp"
#include "kernel/json.hpp"
#include "kernel/random.hpp"

namespace webauthntest {
namespace {

// Throws, so that no later step runs on a null handle or a half-filled buffer after a failed
// OpenSSL call.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("soft authenticator: ") + what);
}

// EVP_PKEY is an opaque, reference-counted type that must be released through its own function,
// not with delete.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key Generate(Algorithm alg) {
  EVP_PKEY* k = nullptr;
  switch (alg) {
    case Algorithm::ES256:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case Algorithm::EdDSA:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case Algorithm::RS256:
      // The key size is read as a variadic argument of type size_t, so the cast is needed; a plain
      // int could be read with the wrong width.
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
  }
  // Catches both a failed generation and an algorithm value that matches no case.
  Check(k != nullptr, "key generation");
  return Key(k);
}

Bytes Sign(EVP_PKEY* key, Algorithm alg, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing and OpenSSL demands a null digest for it; the other two sign a
  // SHA-256 digest.
  const EVP_MD* md = alg == Algorithm::EdDSA ? nullptr : EVP_sha256();
  Check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1, "sign init");
  // The first call, without a buffer, only reports the largest possible size. The second stores
  // the real length, which can be smaller because ECDSA signatures are DER encoded and vary by a
  // few bytes, hence the resize.
  std::size_t len = 0;
  Check(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) == 1, "sign size");
  Bytes sig(len);
  Check(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1, "sign");
  sig.resize(len);
  return sig;
}

// Gives the number as big-endian bytes without leading zeros, so the exponent 65537 becomes 01 00
// 01. OpenSSL allocates the number because bn starts as null, and it is freed here.
Bytes BigNum(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, "rsa parameter");
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// Encodes the public key as a COSE map: label 1 is the key type, 3 the algorithm, and the negative
// labels are parameters of that key type. The count given to Map must equal the label and value
// pairs that follow.
Bytes CoseKey(EVP_PKEY* key, Algorithm alg) {
  CborWriter w;
  switch (alg) {
    case Algorithm::ES256: {
      std::uint8_t point[65];
      std::size_t len = 0;
      // An uncompressed P-256 point is the byte 04, then 32 bytes of X and 32 of Y, 65 in all.
      // That is why X is taken from offset 1 and Y from offset 33.
      Check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) == 1 &&
                len == 65 && point[0] == 0x04,
            "ec point");
      w.Map(5).Int(1).Int(2).Int(3).Int(-7).Int(-1).Int(1);
      w.Int(-2).Bytes(std::span(point + 1, 32)).Int(-3).Bytes(std::span(point + 33, 32));
      break;
    }
    case Algorithm::EdDSA: {
      std::uint8_t x[32];
      std::size_t len = sizeof x;
      Check(EVP_PKEY_get_raw_public_key(key, x, &len) == 1 && len == 32, "ed25519 key");
      w.Map(4).Int(1).Int(1).Int(3).Int(-8).Int(-1).Int(6).Int(-2).Bytes(x);
      break;
    }
    case Algorithm::RS256:
      w.Map(4).Int(1).Int(3).Int(3).Int(-257);
      w.Int(-1).Bytes(BigNum(key, OSSL_PKEY_PARAM_RSA_N)).Int(-2).Bytes(BigNum(key, OSSL_PKEY_PARAM_RSA_E));
      break;
  }
  return w.data();
}

// A self-signed certificate for key, as an attestation certificate.
Bytes SelfSignedCertificate(EVP_PKEY* key, Algorithm alg) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  Check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 version 3, the version packed attestation
  // requires.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Valid from now for 3600 seconds, one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Soft Attestation"), -1,
                             -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  // Signing comes last because the signature covers all the fields set above.
  Check(X509_sign(cert.get(), key, alg == Algorithm::EdDSA ? nullptr : EVP_sha256()) > 0, "certificate sign");
  int len = i2d_X509(cert.get(), nullptr);
  Bytes der(static_cast<std::size_t>(len));
  // The encoder advances the pointer it is given, so it gets a copy. The earlier call with null
  // only measured the length.
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

std::string URL(std::span<const std::uint8_t> b) { return kernel::base64::EncodeURL(b); }

// The JSON of a PublicKeyCredential as a page hands it to its server.
std::string PublicKeyCredential(const Bytes& id, boost::json::object response) {
  boost::json::object credential;
  credential["id"] = URL(id);
  credential["rawId"] = URL(id);
  credential["type"] = "public-key";
  credential["authenticatorAttachment"] = "cross-platform";
  credential["response"] = std::move(response);
  credential["clientExtensionResults"] = boost::json::object();
  return kernel::json::Encode(credential);
}

}  // namespace

// Reads a binary member back out of a finished credential. A missing member throws from at(), and
// text that is not base64url throws through Check.
Bytes ResponseBytes(const std::string& credential_json, std::string_view member) {
  auto v = boost::json::parse(credential_json);
  auto decoded = kernel::base64::DecodeURL(v.at("response").at(member).as_string());
  Check(decoded.has_value(), "response member");
  return *decoded;
}

// Writes the start of a CBOR item: the major type in the top three bits, then the argument in its
// shortest form. Values below 24 fit in the first byte; otherwise 24, 25, 26 or 27 there announces
// 1, 2, 4 or 8 bytes to follow. A byte string of 32 bytes (major type 2) therefore starts 58 20.
CborWriter& CborWriter::Head(int major, std::uint64_t argument) {
  auto m = static_cast<std::uint8_t>(major << 5);
  auto put = [&](int bytes) {
    // Highest byte first, as CBOR requires: 256 in two bytes is 01 00.
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
  };
  if (argument < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | argument));
  } else if (argument <= 0xFF) {
    out_.push_back(m | 24);
    put(1);
  } else if (argument <= 0xFFFF) {
    out_.push_back(m | 25);
    put(2);
  } else if (argument <= 0xFFFFFFFF) {
    out_.push_back(m | 26);
    put(4);
  } else {
    out_.push_back(m | 27);
    put(8);
  }
  return *this;
}

CborWriter& CborWriter::Int(std::int64_t v) {
  // CBOR stores a negative v as -1 - v under major type 1, so -7 becomes 6 and is written as 26
  // hex. The subtraction cannot overflow, even for the smallest int64.
  return v >= 0 ? Head(0, static_cast<std::uint64_t>(v)) : Head(1, static_cast<std::uint64_t>(-1 - v));
}

CborWriter& CborWriter::Bytes(std::span<const std::uint8_t> b) {
  Head(2, b.size());
  return Raw(b);
}

CborWriter& CborWriter::Text(std::string_view s) {
  // The length counts bytes, not characters, which matters for non-ASCII text.
  Head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

// Adds no head of its own, so it can also embed an item that is already encoded.
CborWriter& CborWriter::Raw(std::span<const std::uint8_t> b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

struct SoftAuthenticator::Keys {
  Key credential;
};

// The key pair, credential id and AAGUID are made once, so repeated registrations with the same
// object present the same credential.
SoftAuthenticator::SoftAuthenticator(Algorithm algorithm, std::string rp_id, std::string origin)
    : algorithm_(algorithm),
      rp_id_(std::move(rp_id)),
      origin_(std::move(origin)),
      keys_(std::make_unique<Keys>(Keys{Generate(algorithm)})),
      credential_id_(RandomBytes(32)),
      aaguid_(RandomBytes(16)) {}

// Defined here, where Keys is a complete type, so that its owner can destroy it.
SoftAuthenticator::~SoftAuthenticator() = default;

Bytes SoftAuthenticator::Sha256(std::span<const std::uint8_t> data) {
  Bytes d(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), d.data());
  return d;
}

Bytes SoftAuthenticator::RandomBytes(std::size_t n) {
  auto b = kernel::random::Bytes(n);
  Check(b.has_value(), "random bytes");
  return *b;
}

Bytes SoftAuthenticator::CosePublicKey() const { return CoseKey(keys_->credential.get(), algorithm_); }

// The returned text is both hashed for the signature and sent, so callers must use these exact
// bytes for the two; encoding the JSON again might not reproduce them.
std::string SoftAuthenticator::ClientData(std::string_view type, std::span<const std::uint8_t> challenge,
                                          const Faults& faults) const {
  Bytes sent(challenge.begin(), challenge.end());
  // Random bytes of the same length, so that only the content of the challenge is wrong.
  if (faults.wrong_challenge) sent = RandomBytes(challenge.size());
  boost::json::object o;
  o["type"] = faults.wrong_type ? (type == "webauthn.create" ? "webauthn.get" : "webauthn.create") : type;
  o["challenge"] = URL(sent);
  o["origin"] = faults.wrong_origin ? "https://evil.example" : origin_;
  o["crossOrigin"] = false;
  return kernel::json::Encode(o);
}

// Lays out a 32-byte hash of the relying party id, one flag byte and a 4-byte counter, 37 bytes in
// all. With attested set, the 16-byte AAGUID, a 2-byte id length, the 32-byte id and the COSE key
// follow, so the key starts at offset 87.
Bytes SoftAuthenticator::AuthenticatorData(const Faults& faults, bool attested, std::uint32_t counter) const {
  std::string_view rp = faults.wrong_rp_id_hash ? std::string_view("evil.example") : std::string_view(rp_id_);
  Bytes out = Sha256(std::span(reinterpret_cast<const std::uint8_t*>(rp.data()), rp.size()));
  // 0x01 says the user was present, 0x04 that the user was verified, and 0x40 below that
  // credential data follows. Without faults a sign-in carries 05 and a registration 45.
  std::uint8_t flags = 0x01 | 0x04;
  if (faults.clear_up) flags &= ~0x01;
  if (faults.clear_uv) flags &= ~0x04;
  if (attested) flags |= 0x40;
  out.push_back(flags);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  if (attested) {
    out.insert(out.end(), aaguid_.begin(), aaguid_.end());
    // High byte first, so the 32-byte id is announced as 00 20.
    out.push_back(static_cast<std::uint8_t>(credential_id_.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(credential_id_.size()));
    out.insert(out.end(), credential_id_.begin(), credential_id_.end());
    Bytes key = CosePublicKey();
    out.insert(out.end(), key.begin(), key.end());
  }
  // At registration the cut falls inside the COSE key at the end; at sign-in only 20 bytes remain,
  // less than the hash alone.
  if (faults.truncated) out.resize(attested ? out.size() - 10 : 20);
  return out;
}

std::string SoftAuthenticator::Register(std::span<const std::uint8_t> challenge, Format format, const Faults& faults) {
  std::string client_data = ClientData("webauthn.create", challenge, faults);
  Bytes client_bytes(client_data.begin(), client_data.end());
  Bytes auth_data = AuthenticatorData(faults, true, counter_);

  CborWriter statement;
  if (format == Format::None) {
    // This format has an empty statement and no signature, so bad_signature has no effect on it.
    statement.Map(0);
  } else {
    Bytes signed_data = auth_data;
    Bytes hash = Sha256(client_bytes);
    signed_data.insert(signed_data.end(), hash.begin(), hash.end());
    // With a certificate a fresh key signs and the certificate carries its public half. Otherwise
    // the credential's own key signs, which is self attestation.
    Key attestation_key = format == Format::PackedX5c ? Generate(algorithm_) : nullptr;
    EVP_PKEY* signer = attestation_key ? attestation_key.get() : keys_->credential.get();
    Bytes sig = Sign(signer, algorithm_, signed_data);
    // Flips one bit after signing, which keeps the length of the signature unchanged.
    if (faults.bad_signature) sig[sig.size() / 2] ^= 0x01;
    // The enum's numeric value is written as the algorithm, so it has to match the number CoseKey
    // puts under label 3. The map has a third entry only when x5c is added below.
    statement.Map(format == Format::PackedX5c ? 3 : 2).Text("alg").Int(static_cast<std::int64_t>(algorithm_));
    statement.Text("sig").Bytes(sig);
    if (format == Format::PackedX5c) statement.Text("x5c").Array(1).Bytes(SelfSignedCertificate(signer, algorithm_));
  }
  CborWriter object;
  object.Map(3).Text("fmt").Text(format == Format::None ? "none" : "packed");
  // The statement is already an encoded map and goes in raw; the authenticator data must be
  // wrapped as a byte string.
  object.Text("attStmt").Raw(statement.data()).Text("authData").Bytes(auth_data);

  boost::json::object response;
  response["clientDataJSON"] = URL(client_bytes);
  response["attestationObject"] = URL(object.data());
  response["transports"] = boost::json::array{"usb", "nfc"};
  return PublicKeyCredential(credential_id_, std::move(response));
}

std::string SoftAuthenticator::Assert(std::span<const std::uint8_t> challenge,
                                      std::span<const std::uint8_t> user_handle, const Faults& faults) {
  // The counter is raised before it is sent: from 5 it goes to 6, and 6 is sent. With
  // lower_counter the next call sends 5 and leaves the stored 6 alone, so a normal call after it
  // sends 7.
  std::uint32_t sent = faults.lower_counter ? counter_ - 1 : ++counter_;
  std::string client_data = ClientData("webauthn.get", challenge, faults);
  Bytes client_bytes(client_data.begin(), client_data.end());
  // No key is attached here, since the server got it at registration, so an unspoiled result is
  // just the 37-byte fixed part.
  Bytes auth_data = AuthenticatorData(faults, false, sent);
  Bytes signed_data = auth_data;
  Bytes hash = Sha256(client_bytes);
  signed_data.insert(signed_data.end(), hash.begin(), hash.end());
  Bytes sig = Sign(keys_->credential.get(), algorithm_, signed_data);
  if (faults.bad_signature) sig[sig.size() / 2] ^= 0x01;

  // The signature covers neither the credential id nor the user handle, so replacing them leaves
  // it valid.
  Bytes id = faults.unknown_credential ? RandomBytes(credential_id_.size()) : credential_id_;
  Bytes handle(user_handle.begin(), user_handle.end());
  if (faults.other_user_handle) handle = RandomBytes(16);

  boost::json::object response;
  response["clientDataJSON"] = URL(client_bytes);
  response["authenticatorData"] = URL(auth_data);
  response["signature"] = URL(sig);
  // Written even when the caller gives no handle, as an empty string.
  response["userHandle"] = URL(handle);
  return PublicKeyCredential(id, std::move(response));
}

}  // namespace webauthntest
