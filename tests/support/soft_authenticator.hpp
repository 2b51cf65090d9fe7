#pragma once
// A software authenticator for the tests: it makes a key pair for one
// algorithm, answers registration and sign-in ceremonies with the browser's
// JSON form of the credential, and can be told to get any one thing wrong.
//
//   SoftAuthenticator authenticator(Algorithm::ES256, "example.com", "https://app.example.com");
//   std::string registration = authenticator.Register(challenge, Format::Packed);
//   std::string assertion = authenticator.Assert(next_challenge, user_id);
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "identity/passkeys/webauthn/cose.hpp"

namespace webauthntest {

using Bytes = std::vector<std::uint8_t>;
using identity::webauthn::Algorithm;

// "none", "packed" signed by the credential key, or "packed" signed by an
// attestation key whose self-signed certificate travels in x5c.
enum class Format { None, Packed, PackedX5c };

// Each switch spoils one thing of the next answer.
struct Faults {
  bool wrong_origin = false;
  bool wrong_type = false;
  bool wrong_challenge = false;
  bool wrong_rp_id_hash = false;
  bool clear_up = false;
  bool clear_uv = false;
  bool bad_signature = false;
  bool lower_counter = false;       // sign-in: a counter below the last one sent
  bool unknown_credential = false;  // sign-in: another credential id
  bool other_user_handle = false;   // sign-in: another user handle
  bool truncated = false;           // authenticator data cut short
};

// A small CBOR writer for definite-length items, enough to build what
// authenticators send (and to build malformed items on purpose).
class CborWriter {
 public:
  CborWriter& Head(int major, std::uint64_t argument);
  CborWriter& Int(std::int64_t v);
  CborWriter& Bytes(std::span<const std::uint8_t> b);
  CborWriter& Text(std::string_view s);
  CborWriter& Map(std::size_t entries) { return Head(5, entries); }
  CborWriter& Array(std::size_t items) { return Head(4, items); }
  CborWriter& Raw(std::span<const std::uint8_t> b);
  const webauthntest::Bytes& data() const { return out_; }

 private:
  webauthntest::Bytes out_;
};

// The bytes of one member of the "response" object of a credential's JSON
// (clientDataJSON, attestationObject, authenticatorData, signature...).
Bytes ResponseBytes(const std::string& credential_json, std::string_view member);

class SoftAuthenticator {
 public:
  SoftAuthenticator(Algorithm algorithm, std::string rp_id, std::string origin);
  ~SoftAuthenticator();
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  // The credential created for challenge, as navigator.credentials.create
  // hands it to the page, serialised as JSON.
  std::string Register(std::span<const std::uint8_t> challenge, Format format = Format::None,
                       const Faults& faults = {});
  // An assertion for challenge; the counter advances by one first.
  std::string Assert(std::span<const std::uint8_t> challenge, std::span<const std::uint8_t> user_handle,
                     const Faults& faults = {});

  void SetCounter(std::uint32_t counter) { counter_ = counter; }
  std::uint32_t counter() const { return counter_; }
  const webauthntest::Bytes& credential_id() const { return credential_id_; }
  // The credential's public key as a COSE_Key.
  webauthntest::Bytes CosePublicKey() const;

  // Helpers the tests share.
  static webauthntest::Bytes Sha256(std::span<const std::uint8_t> data);
  static webauthntest::Bytes RandomBytes(std::size_t n);

 private:
  struct Keys;
  webauthntest::Bytes AuthenticatorData(const Faults& faults, bool attested, std::uint32_t counter) const;
  std::string ClientData(std::string_view type, std::span<const std::uint8_t> challenge, const Faults& faults) const;

  Algorithm algorithm_;
  std::string rp_id_;
  std::string origin_;
  std::unique_ptr<Keys> keys_;
  webauthntest::Bytes credential_id_;
  webauthntest::Bytes aaguid_;
  std::uint32_t counter_ = 0;
};

}  // namespace webauthntest
