#pragma once
// Passkeys in the identity service: the relying party as the auth.webauthn
// settings give it for each ceremony, the account as an authenticator sees
// it, the ceremony state kept between the two steps of a ceremony, and what
// a ceremony's first step hands the browser. The AuthService operations
// themselves are declared in auth_service.hpp (auth_webauthn.cpp).
//
//   auto start = auth->BeginWebAuthnRegistration(ctx, user_id);   // {public_key, challenge_token}
//   ... navigator.credentials.create({publicKey: start->public_key}) in the browser ...
//   auth->FinishWebAuthnRegistration(ctx, user_id, start->challenge_token, credential_json, "Laptop");
//   auto login = auth->BeginWebAuthnLogin(ctx, "pilot@example.org");
//   auto user = auth->FinishWebAuthnLogin(ctx, login->challenge_token, assertion_json);
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "identity/passkeys/webauthn/options.hpp"
#include "identity/store/records.hpp"
#include "kernel/config.hpp"
#include "kernel/error.hpp"
#include "kernel/instant.hpp"

namespace identity {

// What the first step of a ceremony gives: the options for the browser's
// navigator.credentials.create or .get (binary members as unpadded
// base64url) and the challenge token (43 characters) that names the stored
// ceremony state.
struct WebAuthnCeremonyStart {
  boost::json::object public_key;
  std::string challenge_token;
};

// The ceremonies a state is stored for.
inline constexpr std::string_view kWebAuthnCeremonyRegistration = "registration";
inline constexpr std::string_view kWebAuthnCeremonyLogin = "login";

// The most characters a passkey's label keeps.
inline constexpr std::size_t kWebAuthnCredentialNameMax = 100;

// The library's part of a ceremony state: what the finish step checks the
// browser's answer against.
struct WebAuthnSessionData {
  Bytes challenge;
  std::string rp_id;
  Bytes user_id;                           // the user handle
  std::vector<Bytes> allowed_credentials;  // sign-in: the credential ids offered
  std::optional<kernel::Instant> expires;
  std::string user_verification;
};

// The stored ceremony state ("auth:webauthn:challenge:" + the token's hash).
struct WebAuthnChallengeEnvelope {
  std::string ceremony;  // "registration" or "login"
  Bytes user_id;         // the 16 bytes of the account's id
  WebAuthnSessionData session;
};

// {"ceremony", "user_id" (standard base64), "session": {"challenge"
// (unpadded base64url), "rpId", "user_id" (standard base64),
// "allowed_credentials" (list of standard base64, left out when empty),
// "expires" (RFC 3339, left out when unset), "userVerification"}}.
std::string encodeWebAuthnChallengeEnvelope(const WebAuthnChallengeEnvelope& envelope);
// The envelope back; any text of another shape fails.
kernel::Result<WebAuthnChallengeEnvelope> decodeWebAuthnChallengeEnvelope(std::string_view json);

// The ceremony lifetime: challengeTTL when positive, else 5 minutes.
std::chrono::nanoseconds webAuthnChallengeTTL(const kernel::config::AuthConfig& cfg);

// The relying party of the settings: the id trimmed, the display name
// trimmed ("Oskren" when empty), the origins trimmed with empty ones
// dropped, the ceremony lifetime as time-out. ErrWebAuthnNotConfigured when
// the id or every origin is missing.
kernel::Result<webauthn::RelyingPartyConfig> webAuthnClient(const kernel::config::AuthConfig& cfg);

// The account as the authenticator stores it: the id as user handle, the
// e-mail address trimmed as name, first and last name (each trimmed, joined
// by one space) as display name, or the address when both are blank.
webauthn::UserEntity buildWebAuthnUser(const User& user);

// A passkey's label as stored: trimmed and cut to its first
// kWebAuthnCredentialNameMax characters, never inside one.
std::string webAuthnCredentialName(std::string_view name);

}  // namespace identity
