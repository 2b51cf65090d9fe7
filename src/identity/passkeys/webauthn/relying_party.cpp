/*
 * Decides whether a parsed registration or assertion proves what it claims, and turns it into the
 * credential record to store. Both entry points first check the client data, then the
 * authenticator data, and only then a signature over the two together. A registration takes its
 * key from the response itself, while an assertion uses the key stored earlier. The first failed
 * check ends the work, and its error goes back to the caller without any partial result. No state
 * is kept between calls, so the challenge, the user and the credentials have to be supplied each
 * time.
 */
#include "identity/passkeys/webauthn/relying_party.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "identity/passkeys/webauthn/authenticator_data.hpp"
#include "identity/passkeys/webauthn/cbor.hpp"
#include "identity/passkeys/webauthn/client_data.hpp"
#include "identity/passkeys/webauthn/cose.hpp"
#include "identity/passkeys/webauthn/errors.hpp"

namespace identity::webauthn {
namespace {

using kernel::Error;
using kernel::Fail;
using kernel::Result;

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::span<const std::uint8_t> data) {
  Digest d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

// The sizes are compared first because CRYPTO_memcmp reads the same length from both sides. Its
// running time does not depend on where the bytes differ. Two empty spans count as equal, which
// callers have to rule out where empty means missing.
bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only the message of the cause is kept, not its identity: the result matches
// ErrVerificationFailed, and a caller cannot test it for the CBOR or key error underneath.
Error Refused(std::string_view what, const Error& cause) {
  return VerificationFailed(std::string(what) + ": " + cause.Message());
}

Result<void> CheckClientData(const RelyingPartyConfig& rp, std::span<const std::uint8_t> json, std::string_view type,
                             std::span<const std::uint8_t> challenge) {
  auto client = ParseClientData(json);
  // A parse failure here counts as a failed verification rather than a malformed response, since
  // the JSON is already past the shape checks of the response parser.
  if (!client) return Fail(VerificationFailed(client.error().Message()));
  // The type keeps the ceremonies apart: client data made for a sign-in says "webauthn.get" and
  // cannot be used to finish a registration, nor the other way round.
  if (client->type != type) return Fail(VerificationFailed("client data type is not " + std::string(type)));
  // An empty expected challenge is refused outright, because SameBytes would find it equal to an
  // empty one in the client data.
  if (challenge.empty() || !SameBytes(client->challenge, challenge)) {
    return Fail(VerificationFailed("challenge does not match"));
  }
  if (std::find(rp.origins.begin(), rp.origins.end(), client->origin) == rp.origins.end()) {
    return Fail(VerificationFailed("origin is not allowed"));
  }
  return {};
}

Result<void> CheckAuthenticatorData(const RelyingPartyConfig& rp, const AuthenticatorData& data) {
  std::string_view id = rp.id;
  // The hash covers the configured id byte for byte, so a different spelling of the domain, even
  // only in letter case, no longer matches existing passkeys.
  Digest want = Sha256(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  if (!SameBytes(data.rp_id_hash, want)) return Fail(VerificationFailed("rpIdHash does not match the relying party"));
  if (!data.Has(AuthenticatorData::kUserPresent)) return Fail(VerificationFailed("user not present"));
  if (!data.Has(AuthenticatorData::kUserVerified)) return Fail(VerificationFailed("user not verified"));
  // Of the four combinations of the two backup flags only one is refused: state set while
  // eligibility is clear.
  if (data.Has(AuthenticatorData::kBackupState) && !data.Has(AuthenticatorData::kBackupEligible)) {
    return Fail(VerificationFailed("backup state without backup eligibility"));
  }
  return {};
}

// authData || SHA-256(clientDataJSON), what both ceremonies sign.
std::vector<std::uint8_t> SignedData(std::span<const std::uint8_t> authenticator_data,
                                     std::span<const std::uint8_t> client_data_json) {
  Digest hash = Sha256(client_data_json);
  // The bytes must be the ones received, not a re-encoding, or the signature no longer matches.
  // With 37 bytes of authenticator data the result is 69 bytes long, the last 32 being the hash.
  std::vector<std::uint8_t> out(authenticator_data.begin(), authenticator_data.end());
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

// Checks a packed statement in two steps: first its shape, then the signature with a key chosen by
// whether x5c is present. The statement must already be known to be a map.
Result<void> CheckPacked(const cbor::Value& statement, const PublicKey& credential_key,
                         std::span<const std::uint8_t> signed_data) {
  for (const auto& [key, value] : statement.entries) {
    if (key.kind != cbor::Value::Kind::Text || (key.text != "alg" && key.text != "sig" && key.text != "x5c")) {
      return Fail(VerificationFailed("packed statement has an unknown member"));
    }
  }
  const cbor::Value* alg_value = statement.Find("alg");
  const cbor::Value* sig = statement.Find("sig");
  const cbor::Value* x5c = statement.Find("x5c");
  // A missing alg and one that is not an integer both end up as nullopt, so the next check answers
  // them alike.
  std::optional<std::int64_t> alg_number = alg_value != nullptr ? alg_value->Int() : std::nullopt;
  if (!alg_number || sig == nullptr || sig->kind != cbor::Value::Kind::Bytes) {
    return Fail(VerificationFailed("packed statement needs alg and sig"));
  }
  auto alg = AlgorithmFromCOSE(*alg_number);
  if (!alg) return Fail(VerificationFailed("packed statement alg is not supported"));

  // Without x5c the credential key has signed for itself, so the stated algorithm has to be the
  // key's own.
  if (x5c == nullptr) {
    if (*alg != credential_key.algorithm()) {
      return Fail(VerificationFailed("self attestation alg differs from the credential key"));
    }
    if (auto ok = credential_key.Verify(signed_data, sig->bytes); !ok) {
      return Fail(Refused("attestation signature", ok.error()));
    }
    return {};
  }
  // Each item must be a byte string even though only the first is used below; the check for an
  // empty list is what makes front() valid.
  if (x5c->kind != cbor::Value::Kind::Array || x5c->items.empty() ||
      std::any_of(x5c->items.begin(), x5c->items.end(),
                  [](const cbor::Value& c) { return c.kind != cbor::Value::Kind::Bytes; })) {
    return Fail(VerificationFailed("x5c must be a list of certificates"));
  }
  // The algorithm named in the statement goes in with the certificate, so the key is read for that
  // algorithm and not for the credential key's, which may differ.
  auto leaf = PublicKeyFromCertificate(x5c->items.front().bytes, *alg);
  if (!leaf) return Fail(Refused("attestation certificate", leaf.error()));
  if (auto ok = leaf->Verify(signed_data, sig->bytes); !ok) return Fail(Refused("attestation signature", ok.error()));
  return {};
}

}  // namespace

Result<Credential> VerifyRegistration(const RelyingPartyConfig& rp, std::span<const std::uint8_t> challenge,
                                      const RegistrationResponse& response) {
  if (auto ok = CheckClientData(rp, response.client_data_json, "webauthn.create", challenge); !ok) {
    return Fail(ok.error());
  }

  // The pointers found below point into this decoded object, so it has to stay alive and unchanged
  // until the credential has been filled in.
  auto object = cbor::Decode(response.attestation_object);
  if (!object) return Fail(Refused("attestation object", object.error()));
  const cbor::Value* fmt = object->Find("fmt");
  const cbor::Value* statement = object->Find("attStmt");
  const cbor::Value* auth_data_value = object->Find("authData");
  if (fmt == nullptr || fmt->kind != cbor::Value::Kind::Text || statement == nullptr ||
      statement->kind != cbor::Value::Kind::Map || auth_data_value == nullptr ||
      auth_data_value->kind != cbor::Value::Kind::Bytes) {
    return Fail(VerificationFailed("attestation object needs fmt, attStmt and authData"));
  }
  // A reference to the original bytes, used for parsing, for the signed data and for the stored
  // record, so all three see the same input.
  const std::vector<std::uint8_t>& raw_auth_data = auth_data_value->bytes;

  auto auth_data = ParseAuthenticatorData(raw_auth_data);
  if (!auth_data) return Fail(VerificationFailed(auth_data.error().Message()));
  if (auto ok = CheckAuthenticatorData(rp, *auth_data); !ok) return Fail(ok.error());
  // Only a registration needs this flag; it says that the credential id and public key read next
  // are present, which is why the check comes before their use.
  if (!auth_data->Has(AuthenticatorData::kAttestedCredentialData)) {
    return Fail(VerificationFailed("no attested credential data"));
  }
  // rawId comes from the JSON around the attestation, the other id from inside the authenticator
  // data; requiring both to agree keeps a passkey from being stored under an id its authenticator
  // did not report.
  if (auth_data->credential_id != response.raw_id) return Fail(VerificationFailed("credential id differs from rawId"));

  auto key = ParsePublicKey(auth_data->public_key);
  if (!key) return Fail(VerificationFailed(key.error().Message()));

  std::vector<std::uint8_t> signed_data = SignedData(raw_auth_data, response.client_data_json);
  // With "none" there is no signature to check, so the statement has to be an empty map;
  // signed_data is then built but not used.
  if (fmt->text == "none") {
    if (!statement->entries.empty()) return Fail(VerificationFailed("none attestation with a statement"));
  } else if (fmt->text == "packed") {
    if (auto ok = CheckPacked(*statement, *key, signed_data); !ok) return Fail(ok.error());
  } else {
    return Fail(VerificationFailed("attestation format is not supported"));
  }

  // Filled only after every check has passed. The clone warning is not set here and keeps its
  // default of false, as there is no earlier counter to compare with.
  Credential c;
  c.id = auth_data->credential_id;
  c.public_key = auth_data->public_key;
  c.attestation_type = fmt->text;
  c.transport = response.transports;
  c.flags.user_present = auth_data->Has(AuthenticatorData::kUserPresent);
  c.flags.user_verified = auth_data->Has(AuthenticatorData::kUserVerified);
  c.flags.backup_eligible = auth_data->Has(AuthenticatorData::kBackupEligible);
  c.flags.backup_state = auth_data->Has(AuthenticatorData::kBackupState);
  c.authenticator.aaguid = auth_data->aaguid;
  c.authenticator.sign_count = auth_data->sign_count;
  c.authenticator.attachment = response.authenticator_attachment;
  c.attestation.client_data_json = response.client_data_json;
  Digest client_hash = Sha256(response.client_data_json);
  c.attestation.client_data_hash.assign(client_hash.begin(), client_hash.end());
  c.attestation.authenticator_data = raw_auth_data;
  c.attestation.public_key_algorithm = static_cast<std::int64_t>(key->algorithm());
  c.attestation.object = response.attestation_object;
  return c;
}

Result<AssertionResult> VerifyAssertion(const RelyingPartyConfig& rp, std::span<const std::uint8_t> challenge,
                                        const kernel::Id& user_id, std::span<const Credential> credentials,
                                        const AssertionResponse& response) {
  if (auto ok = CheckClientData(rp, response.client_data_json, "webauthn.get", challenge); !ok) {
    return Fail(ok.error());
  }
  // The search covers only the list the caller passed, so that list must belong to the user
  // signing in. The key used below comes from this match, not from the response.
  auto found = std::find_if(credentials.begin(), credentials.end(),
                            [&](const Credential& c) { return SameBytes(c.id, response.raw_id); });
  if (found == credentials.end()) return Fail(VerificationFailed("credential is not one of the user's"));
  // A missing handle is accepted, as the credential was already found in the user's list. A given
  // one needs a non-empty user_id to compare with.
  if (response.user_handle && (user_id.Empty() || !SameBytes(*response.user_handle, user_id.Data()))) {
    return Fail(VerificationFailed("user handle does not match"));
  }

  auto auth_data = ParseAuthenticatorData(response.authenticator_data);
  if (!auth_data) return Fail(VerificationFailed(auth_data.error().Message()));
  if (auto ok = CheckAuthenticatorData(rp, *auth_data); !ok) return Fail(ok.error());

  auto key = ParsePublicKey(found->public_key);
  // A stored key that cannot be read is reported as a failed verification too; the text "stored
  // public key" tells it apart from a bad signature.
  if (!key) return Fail(Refused("stored public key", key.error()));
  if (auto ok = key->Verify(SignedData(response.authenticator_data, response.client_data_json), response.signature);
      !ok) {
    return Fail(Refused("assertion signature", ok.error()));
  }

  AssertionResult out;
  // The position in the caller's list, starting at 0, so that the caller can tell which of its
  // records to update.
  out.index = static_cast<std::size_t>(found - credentials.begin());
  // A copy, so the list passed in keeps the old counter. The new counter or clone warning takes
  // effect only when the caller stores this copy.
  out.credential = *found;
  ApplySignCount(out.credential.authenticator, auth_data->sign_count);
  return out;
}

}  // namespace identity::webauthn
