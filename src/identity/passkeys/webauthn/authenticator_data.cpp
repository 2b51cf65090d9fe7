/*
 * Splits the binary authenticator data of a WebAuthn answer into its fields. A fixed head is read
 * first; its flags then decide whether attested credential data and extensions follow, in that
 * order. A shrinking view of the unread bytes links the steps, and each length is checked before
 * it is used. Input must be consumed exactly, or parsing fails.
 */
#include "identity/passkeys/webauthn/authenticator_data.hpp"

#include <algorithm>
#include <string>

#include "identity/passkeys/webauthn/cbor.hpp"

namespace identity::webauthn {
namespace {

using kernel::Error;
using kernel::Fail;
using kernel::Result;

// 32 bytes of hash, 1 of flags and 4 of counter.
constexpr std::size_t kFixedLength = 37;
constexpr std::size_t kAAGUIDLength = 16;

Error Bad(std::string what) { return Error("authenticator data: " + what); }

}  // namespace

Result<AuthenticatorData> ParseAuthenticatorData(std::span<const std::uint8_t> data) {
  if (data.size() < kFixedLength) return Fail(Bad("shorter than 37 bytes"));
  AuthenticatorData out;
  std::copy_n(data.begin(), 32, out.rp_id_hash.begin());
  out.flags = data[32];
  // Big-endian: 00 00 01 02 gives 258.
  out.sign_count = (std::uint32_t{data[33]} << 24) | (std::uint32_t{data[34]} << 16) | (std::uint32_t{data[35]} << 8) |
                   std::uint32_t{data[36]};
  auto rest = data.subspan(kFixedLength);

  if (out.Has(AuthenticatorData::kAttestedCredentialData)) {
    // The 2 are the length bytes read below.
    if (rest.size() < kAAGUIDLength + 2) return Fail(Bad("attested credential data truncated"));
    out.aaguid.assign(rest.begin(), rest.begin() + kAAGUIDLength);
    std::size_t id_length = (std::size_t{rest[kAAGUIDLength]} << 8) | rest[kAAGUIDLength + 1];
    rest = rest.subspan(kAAGUIDLength + 2);
    if (id_length == 0 || id_length > kMaxCredentialIDLength) return Fail(Bad("credential id length out of range"));
    if (id_length > rest.size()) return Fail(Bad("credential id runs past the end"));
    out.credential_id.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(id_length));
    rest = rest.subspan(id_length);
    // The key carries no length of its own; the decoder reports how many bytes it took.
    std::size_t used = 0;
    auto key = cbor::DecodeFirst(rest, used);
    if (!key) return Fail(Error::Wrap("authenticator data: credential public key", key.error()));
    if (key->kind != cbor::Value::Kind::Map) return Fail(Bad("credential public key is not a map"));
    // Kept as the original encoded bytes, not the decoded map.
    out.public_key.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(used));
    rest = rest.subspan(used);
  }

  if (out.Has(AuthenticatorData::kExtensionData)) {
    std::size_t used = 0;
    auto extensions = cbor::DecodeFirst(rest, used);
    if (!extensions) return Fail(Error::Wrap("authenticator data: extensions", extensions.error()));
    if (extensions->kind != cbor::Value::Kind::Map) return Fail(Bad("extensions are not a map"));
    rest = rest.subspan(used);
  }

  if (!rest.empty()) return Fail(Bad("trailing bytes"));
  return out;
}

}  // namespace identity::webauthn
