// Passkeys: the relying party's settings, the ceremony state between begin
// and finish, registration and sign-in with their audit entries, and the
// removal of a user's passkeys. The protocol checks are identity/webauthn's.
#include "identity/passkeys/auth_webauthn.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/json.hpp>
#include <ranges>

#include "identity/accounts/auth_dispatch.hpp"
#include "identity/auth_service.hpp"
#include "identity/passkeys/webauthn/credential.hpp"
#include "identity/passkeys/webauthn/relying_party.hpp"
#include "identity/passkeys/webauthn/response.hpp"
#include "kernel/base64.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace identity {

using namespace std::chrono_literals;
namespace bj = boost::json;

namespace {

// 32 random bytes come to 43 characters in unpadded base64url: 256 bits at 6 bits a character,
// rounded up.
constexpr std::size_t kChallengeTokenBytes = 32;
constexpr std::string_view kDefaultRPDisplayName = "Oskren";
constexpr std::string_view kUserVerificationRequired = "required";

// Action names of the audit entries. The outcome goes into the entry's flag and reason text, so
// one action covers both "login_success" and "verification_failed".
constexpr std::string_view kRegisterBegin = "auth.webauthn.register.begin";
constexpr std::string_view kRegisterFinish = "auth.webauthn.register.finish";
constexpr std::string_view kLoginBegin = "auth.webauthn.login.begin";
constexpr std::string_view kLoginFinish = "auth.webauthn.login.finish";
constexpr std::string_view kResetSetup = "auth.webauthn.reset_setup";

// The sizes are compared first because CRYPTO_memcmp takes a single length and would read past the
// shorter span. For equal sizes its running time does not depend on where the bytes differ. Two
// empty spans count as equal.
bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The raw form in which the ceremony state carries an account id; FinishWebAuthnLogin turns it
// back with Id::FromBytes.
Bytes IdBytes(const Id& id) { return Bytes(id.Data().begin(), id.Data().end()); }

// Serves both ceremonies: registration passes the result as the list to exclude, sign-in as the
// list to choose from. The order of the stored passkeys is kept.
std::vector<webauthn::CredentialDescriptor> Descriptors(const std::vector<webauthn::Credential>& credentials) {
  std::vector<webauthn::CredentialDescriptor> out;
  out.reserve(credentials.size());
  for (const auto& c : credentials) out.push_back({.id = c.id, .transports = c.transport});
  return out;
}

// A text member, a byte string member in the given encoding, or nullopt when
// the member is missing or of another type.
const bj::string* TextMember(const bj::object& o, std::string_view key) {
  // The pointer refers into the object, so it holds only while the parsed document lives and is
  // not changed.
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

using Decoder = kernel::Result<std::vector<std::uint8_t>> (*)(std::string_view);

// A missing member, one of another type and one that does not decode all give nullopt. The caller
// decides whether that is fatal: for the challenge it is, while the session's user handle just
// stays empty.
std::optional<Bytes> BytesMember(const bj::object& o, std::string_view key, Decoder decode) {
  const bj::string* text = TextMember(o, key);
  if (text == nullptr) return std::nullopt;
  auto bytes = decode(*text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// This detail stays internal: consumeWebAuthnChallenge replaces it with
// ErrWebAuthnChallengeInvalid.
kernel::Error BadEnvelope(std::string_view what) {
  return kernel::Error("webauthn challenge state: " + std::string(what));
}

}  // namespace

// ---- records ----

std::string encodeWebAuthnChallengeEnvelope(const WebAuthnChallengeEnvelope& e) {
  bj::object session;
  // The challenge alone uses the URL alphabet; the ids below use the standard one. The decoder
  // must pick the same alphabet member by member: bytes fb ff start with "-_" in one and "+/" in
  // the other.
  session["challenge"] = kernel::base64::EncodeURL(e.session.challenge);
  session["rpId"] = e.session.rp_id;
  session["user_id"] = kernel::base64::EncodeStd(e.session.user_id);
  // Leaving the member out loses nothing, since the decoder reads an absent list as an empty one.
  if (!e.session.allowed_credentials.empty()) {
    bj::array allowed;
    for (const auto& id : e.session.allowed_credentials) allowed.emplace_back(kernel::base64::EncodeStd(id));
    session["allowed_credentials"] = std::move(allowed);
  }
  if (e.session.expires) session["expires"] = FormatSessionTime(*e.session.expires);
  session["userVerification"] = e.session.user_verification;
  bj::object o;
  o["ceremony"] = e.ceremony;
  o["user_id"] = kernel::base64::EncodeStd(e.user_id);
  o["session"] = std::move(session);
  return kernel::json::Encode(o);
}

kernel::Result<WebAuthnChallengeEnvelope> decodeWebAuthnChallengeEnvelope(std::string_view json) {
  // With an error code passed in, malformed text is reported through ec instead of by an
  // exception. The envelope itself nests three levels deep (envelope, session, credential list),
  // so a limit of 8 leaves room while bounding the parser's recursion.
  boost::system::error_code ec;
  bj::parse_options options;
  options.max_depth = 8;
  bj::value v = bj::parse(json, ec, {}, options);
  if (ec || !v.is_object()) return kernel::Fail(BadEnvelope("not a JSON object"));
  const bj::object& o = v.get_object();
  const bj::value* session_value = o.if_contains("session");
  if (session_value == nullptr || !session_value->is_object()) return kernel::Fail(BadEnvelope("no session"));
  const bj::object& s = session_value->get_object();

  WebAuthnChallengeEnvelope out;
  const bj::string* ceremony = TextMember(o, "ceremony");
  auto user_id = BytesMember(o, "user_id", &kernel::base64::DecodeStd);
  auto challenge = BytesMember(s, "challenge", &kernel::base64::DecodeURL);
  // These three are mandatory, because the finish steps cannot tie an answer to an account or a
  // challenge without them. A text that is present but empty passes here.
  if (ceremony == nullptr || !user_id || !challenge) return kernel::Fail(BadEnvelope("ceremony, user or challenge"));
  out.ceremony = std::string(*ceremony);
  out.user_id = std::move(*user_id);
  out.session.challenge = std::move(*challenge);
  // The relying party id, user handle and verification setting are optional: when absent or of the
  // wrong type they keep their empty defaults and the envelope still decodes.
  if (const bj::string* rp_id = TextMember(s, "rpId")) out.session.rp_id = std::string(*rp_id);
  if (auto handle = BytesMember(s, "user_id", &kernel::base64::DecodeStd)) out.session.user_id = std::move(*handle);
  if (const bj::string* uv = TextMember(s, "userVerification")) out.session.user_verification = std::string(*uv);
  // Absent and null both mean an empty list, but one bad entry fails the whole envelope. Skipping
  // bad entries could shrink the list to nothing, and FinishWebAuthnLogin reads an empty list as
  // no restriction.
  if (const bj::value* allowed = s.if_contains("allowed_credentials"); allowed != nullptr && !allowed->is_null()) {
    if (!allowed->is_array()) return kernel::Fail(BadEnvelope("allowed_credentials"));
    for (const auto& item : allowed->get_array()) {
      // The text given to Fail here is never seen; the next line replaces it, as it does a
      // decoding error.
      auto id = item.is_string() ? kernel::base64::DecodeStd(item.get_string()) : kernel::Fail("not a string");
      if (!id) return kernel::Fail(BadEnvelope("allowed_credentials"));
      out.session.allowed_credentials.push_back(std::move(*id));
    }
  }
  // Absent or null means no expiry of its own. A value that cannot be read is an error, so that a
  // damaged time does not turn into an unlimited one.
  if (const bj::value* expires = s.if_contains("expires"); expires != nullptr && !expires->is_null()) {
    auto at = expires->is_string() ? ParseSessionTime(expires->get_string()) : std::nullopt;
    if (!at) return kernel::Fail(BadEnvelope("expires"));
    out.session.expires = *at;
  }
  return out;
}

std::chrono::nanoseconds webAuthnChallengeTTL(const kernel::config::AuthConfig& cfg) {
  // One value feeds three places that should agree: the lifetime of the stored entry, the expiry
  // written inside it and the time-out given to the browser. Zero and negative settings both
  // become 5 minutes.
  return cfg.WebAuthnChallengeTTL > 0ns ? cfg.WebAuthnChallengeTTL : std::chrono::nanoseconds(5min);
}

// Every begin and finish step builds this anew from the settings. The finish steps do so before
// they take the challenge, so a configuration error does not use up a token.
kernel::Result<webauthn::RelyingPartyConfig> webAuthnClient(const kernel::config::AuthConfig& cfg) {
  webauthn::RelyingPartyConfig rp;
  rp.id = kernel::text::Trimmed(cfg.WebAuthnRPID);
  rp.name = kernel::text::Trimmed(cfg.WebAuthnRPDisplayName);
  if (rp.name.empty()) rp.name = kDefaultRPDisplayName;
  for (const auto& origin : cfg.WebAuthnRPOrigins) {
    // The settings loader splits the list; entries set in code may still
    // carry blanks or several origins.
    for (auto piece : std::views::split(std::string_view(origin), ',')) {
      // Trimming before the emptiness test drops pieces made only of blanks: "a, b, ," yields the
      // two origins "a" and "b".
      auto trimmed = kernel::text::Trimmed(std::string_view(piece.begin(), piece.end()));
      if (!trimmed.empty()) rp.origins.push_back(std::move(trimmed));
    }
  }
  if (rp.id.empty() || rp.origins.empty()) return kernel::Fail(ErrWebAuthnNotConfigured());
  // The cast cuts fractions of a millisecond, so a lifetime of 1.5 ms gives a time-out of 1 ms.
  rp.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(webAuthnChallengeTTL(cfg));
  return rp;
}

webauthn::UserEntity buildWebAuthnUser(const User& user) {
  webauthn::UserEntity out;
  out.id = user.id;
  out.name = kernel::text::Trimmed(user.email);
  // The outer trim removes the joining space when one part is blank: "Ana" with no last name gives
  // "Ana ", then "Ana". With both blank only the space is left, which trims to nothing and brings
  // in the fallback below.
  out.display_name =
      kernel::text::Trimmed(kernel::text::Trimmed(user.first_name) + " " + kernel::text::Trimmed(user.last_name));
  if (out.display_name.empty()) out.display_name = out.name;
  return out;
}

std::string webAuthnCredentialName(std::string_view name) {
  // Trimming comes before the cut, so leading blanks do not use up any of the 100 characters.
  return std::string(kernel::text::CutCharacters(kernel::text::TrimSpace(name), kWebAuthnCredentialNameMax));
}

// ---- ceremony state ----

std::chrono::nanoseconds AuthService::WebAuthnChallengeTTL() const { return webAuthnChallengeTTL(cfg_); }

kernel::Result<std::string> AuthService::storeWebAuthnChallenge(const kernel::Context& ctx,
                                                                const WebAuthnChallengeEnvelope& envelope) const {
  // Without a token store there is nowhere to keep a ceremony, and the caller sees the same error
  // as for a spent or unknown token.
  if (!tokens_) return kernel::Fail(ErrWebAuthnChallengeInvalid());
  auto token = randomToken(kChallengeTokenBytes);
  if (!token) return std::unexpected(token.error());
  const std::string json = encodeWebAuthnChallengeEnvelope(envelope);
  // The key is made from the token's hash, so the token itself is not written to the store; the
  // caller gets the usable copy. The lifetime lets the store drop ceremonies that are never
  // finished.
  auto stored = tokens_->Set(ctx, HashedTokenKey(kWebAuthnChallengeKeyPrefix, *token),
                             TokenValue(json.begin(), json.end()), WebAuthnChallengeTTL());
  if (!stored) return std::unexpected(stored.error());
  return std::move(*token);
}

kernel::Result<WebAuthnChallengeEnvelope> AuthService::consumeWebAuthnChallenge(const kernel::Context& ctx,
                                                                                std::string_view challenge_token,
                                                                                std::string_view ceremony) const {
  // Trimmed so that blanks picked up around the token on its way back do not change the hash and
  // miss the entry.
  const auto token = kernel::text::TrimSpace(challenge_token);
  if (token.empty() || !tokens_) return kernel::Fail(ErrWebAuthnChallengeInvalid());
  // Taken, not read: the entry is gone before anything is judged, and of two
  // finishes racing on one token only one gets the state.
  auto taken = tokens_->Take(ctx, HashedTokenKey(kWebAuthnChallengeKeyPrefix, token));
  // A failing store is passed on as its own error, apart from the next case, where the store
  // answers but has no such entry: never issued, already used or expired.
  if (!taken) return std::unexpected(taken.error());
  if (!taken->has_value()) return kernel::Fail(ErrWebAuthnChallengeInvalid());
  // A reference into the taken value, which must outlive the decoding below.
  const TokenValue& raw = **taken;
  auto envelope =
      decodeWebAuthnChallengeEnvelope(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // Binds the token to one kind of ceremony: a state stored for "login" cannot finish a
  // "registration". The entry has already been taken, so a token presented to the wrong step is
  // spent.
  if (!envelope || kernel::text::TrimSpace(envelope->ceremony) != ceremony) {
    return kernel::Fail(ErrWebAuthnChallengeInvalid());
  }
  // Checks the time recorded in the state itself, besides the lifetime given to the store. The
  // comparison is strict: with 5 minutes from 12:00:00, a finish at exactly 12:05:00 still passes.
  if (envelope->session.expires && *envelope->session.expires < Now()) {
    return kernel::Fail(ErrWebAuthnChallengeInvalid());
  }
  return envelope;
}

kernel::Result<std::vector<webauthn::Credential>> AuthService::loadWebAuthnCredentials(const kernel::Context& ctx,
                                                                                       const Id& user_id) const {
  // Tested here as well as in the callers, so the function does not depend on their order of
  // checks.
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  auto rows = repo_->ListUserWebAuthnCredentials(ctx, user_id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<webauthn::Credential> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto credential = webauthn::DecodeCredential(
        std::string_view(reinterpret_cast<const char*>(row.credential_json.data()), row.credential_json.size()));
    // One record that cannot be decoded fails the whole list, and with it each ceremony of that
    // account, rather than silently leaving a passkey out. DeleteWebAuthnSetup does not decode
    // records and so does not depend on this.
    if (!credential) return std::unexpected(credential.error());
    out.push_back(std::move(*credential));
  }
  return out;
}

// ---- registration ----

kernel::Result<WebAuthnCeremonyStart> AuthService::BeginWebAuthnRegistration(const kernel::Context& ctx,
                                                                             const Id& user_id) const {
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  auto rp = webAuthnClient(cfg_);
  if (!rp) return std::unexpected(rp.error());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  auto user = repo_->GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  // An id whose account no longer exists gets the same answer as an empty id.
  if (!user->has_value()) return kernel::Fail(ErrInvalidToken());
  auto credentials = loadWebAuthnCredentials(ctx, user_id);
  if (!credentials) return std::unexpected(credentials.error());

  auto challenge = webauthn::NewChallenge();
  if (!challenge) return std::unexpected(challenge.error());
  // The passkeys the account already has, so that the browser can decline an authenticator that
  // holds one of them. FinishWebAuthnRegistration checks for duplicates again on the server.
  const auto exclude = Descriptors(*credentials);
  WebAuthnCeremonyStart out;
  // The options must be built before the state below, which moves the challenge away.
  out.public_key = webauthn::CreationOptions(*rp, buildWebAuthnUser(**user), *challenge, exclude);

  // The account id is stored twice: here to check who finishes the ceremony, and in the session as
  // the user handle.
  WebAuthnChallengeEnvelope state{.ceremony = std::string(kWebAuthnCeremonyRegistration), .user_id = IdBytes(user_id)};
  state.session = {.challenge = std::move(*challenge),
                   .rp_id = rp->id,
                   .user_id = IdBytes(user_id),
                   .expires = kernel::InstantAfter(Now(), WebAuthnChallengeTTL()),
                   .user_verification = std::string(kUserVerificationRequired)};
  auto token = storeWebAuthnChallenge(ctx, state);
  if (!token) return std::unexpected(token.error());
  // Logged only once the state is stored; if storing fails, no challenge counts as issued.
  logServiceAudit(ctx, kRegisterBegin, user_id, true, "challenge_issued");
  out.challenge_token = std::move(*token);
  return out;
}

// Takes the stored state, checks that it belongs to this account, then verifies the browser's
// answer against its challenge and stores the new passkey. The token is spent as soon as the state
// is taken, so any later failure means starting again with BeginWebAuthnRegistration.
kernel::Result<void> AuthService::FinishWebAuthnRegistration(const kernel::Context& ctx, const Id& user_id,
                                                             std::string_view challenge_token,
                                                             std::string_view credential, std::string_view name) const {
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  auto rp = webAuthnClient(cfg_);
  if (!rp) return std::unexpected(rp.error());
  auto state = consumeWebAuthnChallenge(ctx, challenge_token, kWebAuthnCeremonyRegistration);
  if (!state) {
    logServiceAudit(ctx, kRegisterFinish, user_id, false, "invalid_challenge");
    return std::unexpected(state.error());
  }
  // The token alone is not enough: the account finishing must be the one that began, or a passkey
  // could be attached to another account than the one the options were made for.
  if (!SameBytes(state->user_id, user_id.Data())) {
    logServiceAudit(ctx, kRegisterFinish, user_id, false, "challenge_user_mismatch");
    return kernel::Fail(ErrWebAuthnChallengeInvalid());
  }
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  auto user = repo_->GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value()) return kernel::Fail(ErrInvalidToken());
  auto stored = loadWebAuthnCredentials(ctx, user_id);
  if (!stored) return std::unexpected(stored.error());

  // Callers get one general error for a malformed answer and another for a failed verification;
  // the parser's and verifier's own details are dropped here.
  auto response = webauthn::ParseRegistrationResponse(credential);
  if (!response) {
    logServiceAudit(ctx, kRegisterFinish, user_id, false, "invalid_payload");
    return kernel::Fail(ErrWebAuthnPayloadInvalid());
  }
  // The challenge comes from the stored state, while the relying party comes from the current
  // settings. A change of id or origins between the two steps therefore applies to ceremonies
  // already under way.
  auto created = webauthn::VerifyRegistration(*rp, state->session.challenge, *response);
  if (!created) {
    logServiceAudit(ctx, kRegisterFinish, user_id, false, "verification_failed");
    return kernel::Fail(ErrWebAuthnVerificationFailed());
  }
  // Compares with this account's passkeys only, as loaded above. It needs the id from the verified
  // answer, hence its place after the verification.
  if (std::any_of(stored->begin(), stored->end(),
                  [&](const webauthn::Credential& c) { return SameBytes(c.id, created->id); })) {
    return kernel::Fail(ErrWebAuthnCredentialExists());
  }

  // The whole credential goes into the JSON, and its id also into a field of its own, which
  // matches the id that sign-in passes when it updates the record.
  const std::string json = webauthn::EncodeCredential(*created);
  UserWebAuthnCredential row;
  row.user_id = user_id;
  row.name = webAuthnCredentialName(name);
  row.credential_id = created->id;
  row.credential_json = Bytes(json.begin(), json.end());
  if (auto inserted = repo_->CreateUserWebAuthnCredential(ctx, row); !inserted) {
    return std::unexpected(inserted.error());
  }
  logServiceAudit(ctx, kRegisterFinish, user_id, true, "credential_registered");
  return {};
}

// ---- sign-in ----

kernel::Result<WebAuthnCeremonyStart> AuthService::BeginWebAuthnLogin(const kernel::Context& ctx,
                                                                      std::string_view email) const {
  auto rp = webAuthnClient(cfg_);
  if (!rp) return std::unexpected(rp.error());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // The address is trimmed and lowercased before the lookup, so case and surrounding blanks in
  // what the user typed do not matter.
  auto found = repo_->GetUserByEmail(ctx, kernel::text::ToLowerUnicode(kernel::text::TrimSpace(email)));
  if (!found) return std::unexpected(found.error());
  // An unknown address and a deactivated account give the same error, so the answer does not tell
  // them apart.
  if (!found->has_value() || !(*found)->is_active) return kernel::Fail(ErrInvalidCredentials());
  const User& user = **found;
  if (!user.email_verified_at) return kernel::Fail(ErrEmailNotVerified());
  auto credentials = loadWebAuthnCredentials(ctx, user.id);
  if (!credentials) return std::unexpected(credentials.error());
  // Stops before a challenge is issued. It also keeps the stored list of offered ids from being
  // empty, which the finish step would read as no restriction.
  if (credentials->empty()) return kernel::Fail(ErrWebAuthnCredentialUnavailable());

  auto challenge = webauthn::NewChallenge();
  if (!challenge) return std::unexpected(challenge.error());
  WebAuthnCeremonyStart out;
  // Reads the challenge, so it has to run before the move into the state below.
  out.public_key = webauthn::RequestOptions(*rp, *challenge, Descriptors(*credentials));

  WebAuthnChallengeEnvelope state{.ceremony = std::string(kWebAuthnCeremonyLogin), .user_id = IdBytes(user.id)};
  state.session = {.challenge = std::move(*challenge),
                   .rp_id = rp->id,
                   .user_id = IdBytes(user.id),
                   .expires = kernel::InstantAfter(Now(), WebAuthnChallengeTTL()),
                   .user_verification = std::string(kUserVerificationRequired)};
  // Must follow the assignment of the session, which would overwrite the list. The ids are fixed
  // at this moment: a passkey registered after this step cannot finish this sign-in.
  for (const auto& c : *credentials) state.session.allowed_credentials.push_back(c.id);
  auto token = storeWebAuthnChallenge(ctx, state);
  if (!token) return std::unexpected(token.error());
  logServiceAudit(ctx, kLoginBegin, user.id, true, "challenge_issued");
  out.challenge_token = std::move(*token);
  return out;
}

// The account comes from the stored state, not from the browser's answer, so the caller passes no
// user id. On success the result is the account as loaded here; issuing a session is left to the
// caller.
kernel::Result<User> AuthService::FinishWebAuthnLogin(const kernel::Context& ctx, std::string_view challenge_token,
                                                      std::string_view credential) const {
  auto rp = webAuthnClient(cfg_);
  if (!rp) return std::unexpected(rp.error());
  auto state = consumeWebAuthnChallenge(ctx, challenge_token, kWebAuthnCeremonyLogin);
  if (!state) {
    // Without a state no account is known, so the entry carries an empty id.
    logServiceAudit(ctx, kLoginFinish, Id(), false, "invalid_challenge");
    return std::unexpected(state.error());
  }
  auto user_id = Id::FromBytes(state->user_id);
  if (!user_id) return kernel::Fail(ErrWebAuthnChallengeInvalid());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  auto found = repo_->GetUserByID(ctx, *user_id);
  if (!found) return std::unexpected(found.error());
  // An account deactivated since the begin step signs in no more than an
  // account that is gone.
  if (!found->has_value() || !(*found)->is_active) return kernel::Fail(ErrInvalidCredentials());
  // Loaded afresh rather than kept from the begin step, so a passkey removed in between no longer
  // signs in.
  auto credentials = loadWebAuthnCredentials(ctx, *user_id);
  if (!credentials) return std::unexpected(credentials.error());
  if (credentials->empty()) return kernel::Fail(ErrWebAuthnCredentialUnavailable());

  auto response = webauthn::ParseAssertionResponse(credential);
  if (!response) {
    logServiceAudit(ctx, kLoginFinish, *user_id, false, "invalid_payload");
    return kernel::Fail(ErrWebAuthnPayloadInvalid());
  }
  // Only the credentials the options offered count.
  const auto& allowed = state->session.allowed_credentials;
  // An empty list has to be let through explicitly, because any_of over it gives false.
  const bool offered = allowed.empty() || std::any_of(allowed.begin(), allowed.end(),
                                                      [&](const Bytes& id) { return SameBytes(id, response->raw_id); });
  // A passkey that was not offered skips the verification but takes the same failure path, with
  // the same audit reason and error as a failed check.
  auto verified = offered ? webauthn::VerifyAssertion(*rp, state->session.challenge, *user_id, *credentials, *response)
                          : kernel::Fail(ErrWebAuthnVerificationFailed());
  if (!verified) {
    logServiceAudit(ctx, kLoginFinish, *user_id, false, "verification_failed");
    return kernel::Fail(ErrWebAuthnVerificationFailed());
  }

  // What is written back is the credential the verification returned, not the one loaded earlier,
  // so the next sign-in starts from the state this one left.
  const std::string json = webauthn::EncodeCredential(verified->credential);
  auto updated = repo_->UpdateUserWebAuthnCredential(ctx, *user_id, verified->credential.id,
                                                     Bytes(json.begin(), json.end()), Now());
  // If the update fails the sign-in fails too, although the assertion was valid; otherwise the
  // next one would be checked against an outdated record.
  if (!updated) return std::unexpected(updated.error());
  logServiceAudit(ctx, kLoginFinish, *user_id, true, "login_success");
  // The last use of the loaded account, so it can be moved out instead of copied.
  return std::move(**found);
}

// ---- removal ----

kernel::Result<void> AuthService::DeleteWebAuthnSetup(const kernel::Context& ctx, const Id& user_id) const {
  // Asks for no PIN or password itself. Where the user must confirm the removal,
  // ResetWebAuthnSetup does so and then calls this.
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  if (auto deleted = repo_->DeleteAllUserWebAuthnCredentials(ctx, user_id); !deleted) {
    return std::unexpected(deleted.error());
  }
  logServiceAudit(ctx, kResetSetup, user_id, true, "webauthn_credentials_deleted");
  return {};
}

kernel::Result<void> AuthService::ResetWebAuthnSetup(const kernel::Context& ctx, const Id& user_id,
                                                     std::string_view method, std::string_view pin,
                                                     std::string_view password) const {
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  // Has to succeed before anything is deleted. Its error reaches the caller unchanged, and the
  // passkeys stay as they were.
  if (auto authorized = authorizeWithPINOrPassword(ctx, user_id, method, pin, password); !authorized) {
    return std::unexpected(authorized.error());
  }
  return DeleteWebAuthnSetup(ctx, user_id);
}

}  // namespace identity
