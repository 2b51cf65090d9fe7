// The Microsoft Entra sign-in flows: the state record each flow keeps from
// its Begin operation to its callback, the PKCE and prompt parameters of the
// authorize address, and the one-use re-authentication token.
//
// States and re-authentication tokens are bearer secrets: the store keys
// carry their SHA-256, never the texts. A state is used by one callback only
// (taken by compare-and-delete once the flow fits), a re-authentication
// token by the first attempt to consume it (taken in one statement).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "identity/auth_service.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "kernel/base64.hpp"
#include "kernel/json.hpp"
#include "kernel/random.hpp"
#include "kernel/text.hpp"

namespace identity {

using kernel::text::Trimmed;
using kernel::text::TrimSpace;

namespace {

// Each Begin operation ends in beginMicrosoftFlow, which stores a small JSON record under the
// hashed state and returns the authorize address together with that state. The matching Complete
// operation reads the record back, checks that its flow fits, takes it out of the store and only
// then spends the authorization code. Login and link hand the code on to other AuthService
// methods. Re-authentication exchanges it here, compares the Microsoft account with the user who
// began, and issues a short-lived token that the consume methods turn back into a user id. The
// methods share no memory between calls: what links them is the token store behind tokens_.
constexpr std::size_t kStateBytes = 32;
// 64 random bytes make 86 base64 characters before padding, inside the 43 to 128 that RFC 7636
// allows for a code verifier. 96 bytes, giving 128 characters, is the upper limit.
constexpr std::size_t kVerifierBytes = 64;
constexpr std::size_t kReauthTokenBytes = 32;
// Used only when the configured SSOStateTTL is zero or negative; see CompleteMicrosoftReauth.
constexpr auto kDefaultReauthTTL = std::chrono::minutes(5);

// The comparison time does not depend on where two texts of equal length differ. The size test
// must come first, because CRYPTO_memcmp reads a.size() bytes from both sides.
bool Equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Begin, Complete and consume all ask this one function, so a new purpose has to be added here
// before a re-authentication can be started, finished or redeemed for it.
bool IsReauthPurpose(std::string_view purpose) {
  const auto p = TrimSpace(purpose);
  return p == kMicrosoftPurposePINResetRequest || p == kMicrosoftPurposePINResetConfirm;
}

// A failing random source is reported to the caller; there is no weaker fallback. The count is in
// bytes, so the text is about a third longer: 32 bytes give 43 characters before padding.
kernel::Result<std::string> RandomText(std::size_t bytes) {
  auto raw = kernel::random::Bytes(bytes);
  if (!raw) return std::unexpected(raw.error());
  return kernel::base64::EncodeURL(*raw);
}

// The hash covers the exact text, so callers that get a state from outside trim it first.
std::string StateKey(std::string_view state) { return HashedTokenKey(kSSOStateKeyPrefix, state); }

TokenValue ValueOf(std::string_view text) { return TokenValue(text.begin(), text.end()); }

// Sets the query parameters of a parseable address, replacing earlier
// values, and writes the query back form-encoded with its keys sorted.
std::string WithQueryParameters(std::string_view address, std::vector<std::pair<std::string, std::string>> set) {
  const std::string url = Trimmed(address);
  auto parsed = boost::urls::parse_uri_reference(url);
  // An address that cannot be parsed comes back trimmed and otherwise unchanged, without the new
  // parameters.
  if (!parsed) return url;
  // The parse result only points into the local string; this copy owns its text and can be edited.
  boost::urls::url u(*parsed);
  std::vector<std::pair<std::string, std::string>> params;
  boost::urls::encoding_opts opts;
  // EncodeMicrosoftForm writes a space as a plus, so it has to be read back the same way. Without
  // this, scope=openid+profile would be decoded with a literal plus and written again as
  // openid%2Bprofile.
  opts.space_as_plus = true;
  for (auto p : u.encoded_params()) {
    std::string key = p.key.decode(opts);
    // Keys are compared decoded and case-sensitively, and every earlier occurrence of a replaced
    // key is dropped. With prompt=select_account in the address and prompt=none in the set, only
    // prompt=none remains.
    const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == key; });
    if (!replaced) params.emplace_back(std::move(key), p.has_value ? p.value.decode(opts) : std::string());
  }
  for (auto& kv : set) params.push_back(std::move(kv));
  // The text is already escaped, hence the encoded setter; set_query would escape the percent
  // signs a second time.
  u.set_encoded_query(EncodeMicrosoftForm(std::move(params)));
  return std::string(u.buffer());
}

}  // namespace

// Only the challenge goes into the address; the verifier itself stays in the stored record until
// the token request. An empty address stays empty, which beginMicrosoftFlow relies on to notice a
// client without settings.
std::string withMicrosoftPKCE(std::string_view address, std::string_view code_verifier) {
  if (TrimSpace(address).empty() || TrimSpace(code_verifier).empty()) return Trimmed(address);
  return WithQueryParameters(
      address, {{"code_challenge_method", "S256"}, {"code_challenge", microsoftPKCEChallengeS256(code_verifier)}});
}

// Overrides the prompt that the client's AuthCodeURL already put into the address; a blank prompt
// leaves that one in place.
std::string withMicrosoftAuthPrompt(std::string_view address, std::string_view prompt) {
  if (TrimSpace(address).empty() || TrimSpace(prompt).empty()) return Trimmed(address);
  return WithQueryParameters(address, {{"prompt", Trimmed(prompt)}});
}

// Only a missing flow is an error here. Other members that are absent or not strings become empty
// texts, and each Complete operation checks the ones its own flow needs.
kernel::Result<MicrosoftStatePayload> decodeMicrosoftStatePayload(std::span<const std::uint8_t> stored) {
  // The comparison with the plain 1 has to come before the parser: 1 is valid JSON, but not an
  // object, and would be refused below. Such a state yields a login record with an empty
  // code_verifier.
  const std::string_view text(reinterpret_cast<const char*>(stored.data()), stored.size());
  // The form of states written before flows had records.
  if (text == "1") return MicrosoftStatePayload{.flow = std::string(kMicrosoftFlowLogin)};
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) return kernel::Fail(ec.message());
  if (!value.is_object()) return kernel::Fail("sso state is not a JSON object");
  const auto& o = value.as_object();
  auto member = [&](std::string_view key) -> std::string {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  MicrosoftStatePayload p{.flow = member("flow"),
                          .user_id = member("user_id"),
                          .purpose = member("purpose"),
                          .code_verifier = member("code_verifier")};
  if (p.flow.empty()) return kernel::Fail(ErrInvalidSSOState());
  return p;
}

// ---- starting a flow ----

kernel::Result<MicrosoftAuthStart> AuthService::beginMicrosoftFlow(const kernel::Context& ctx,
                                                                   MicrosoftStatePayload record,
                                                                   std::string_view prompt) const {
  // Some callers make this check too, so that a missing setup is reported ahead of their own
  // argument errors.
  if (!sso_ || !tokens_) return kernel::Fail(ErrSSONotConfigured());
  // State and verifier are drawn independently: the state travels through the browser, so the
  // verifier must not be derivable from it.
  auto state = RandomText(kStateBytes);
  if (!state) return std::unexpected(state.error());
  auto verifier = RandomText(kVerifierBytes);
  if (!verifier) return std::unexpected(verifier.error());
  // Replaces whatever verifier the caller put into the record.
  record.code_verifier = *verifier;

  // Empty members are left out, and decodeMicrosoftStatePayload reads absent ones as empty, so the
  // record survives the round trip. A login record holds just flow and code_verifier.
  boost::json::object stored{{"flow", record.flow}};
  if (!record.user_id.empty()) stored["user_id"] = record.user_id;
  if (!record.purpose.empty()) stored["purpose"] = record.purpose;
  if (!record.code_verifier.empty()) stored["code_verifier"] = record.code_verifier;

  std::string url = Trimmed(sso_->AuthCodeURL(*state));
  // A client that does not implement MicrosoftTokenExchanger gets an address without a challenge,
  // while the record holds the verifier in both cases.
  if (dynamic_cast<const MicrosoftTokenExchanger*>(sso_.get()) != nullptr) url = withMicrosoftPKCE(url, *verifier);
  if (!prompt.empty()) url = withMicrosoftAuthPrompt(url, prompt);
  // AuthCodeURL answers an empty text when its settings are incomplete or cannot be read. Testing
  // before the store call avoids leaving a record for a flow that cannot start.
  if (url.empty()) return kernel::Fail(ErrSSONotConfigured());

  // The address is handed out only once the record is stored; otherwise the callback would find
  // nothing and refuse the state.
  if (auto r = tokens_->Set(ctx, StateKey(*state), ValueOf(kernel::json::Encode(stored)), cfg_.SSOStateTTL); !r) {
    return std::unexpected(r.error());
  }
  return MicrosoftAuthStart{.url = std::move(url), .state = std::move(*state)};
}

kernel::Result<MicrosoftAuthStart> AuthService::beginMicrosoftLoginWithFlowAndPrompt(const kernel::Context& ctx,
                                                                                     std::string_view flow,
                                                                                     std::string_view prompt) const {
  return beginMicrosoftFlow(ctx, {.flow = std::string(flow)}, prompt);
}

// Asks for the account picker even when the browser already has a Microsoft session.
kernel::Result<MicrosoftAuthStart> AuthService::BeginMicrosoftLogin(const kernel::Context& ctx) const {
  return beginMicrosoftLoginWithFlowAndPrompt(ctx, kMicrosoftFlowLogin, "select_account");
}

// With prompt=none the provider shows no page: it answers with a code if a session exists and with
// an error if the user would have to act.
kernel::Result<MicrosoftAuthStart> AuthService::BeginMicrosoftSessionCheck(const kernel::Context& ctx) const {
  return beginMicrosoftLoginWithFlowAndPrompt(ctx, kMicrosoftFlowLoginCheck, "none");
}

// Sends the same request as BeginMicrosoftSessionCheck; the difference is the recorded flow, which
// a caller can read through MicrosoftStateMode.
kernel::Result<MicrosoftAuthStart> AuthService::BeginMicrosoftSessionCheckStrict(const kernel::Context& ctx) const {
  return beginMicrosoftLoginWithFlowAndPrompt(ctx, kMicrosoftFlowLoginCheckStrict, "none");
}

kernel::Result<MicrosoftAuthStart> AuthService::BeginMicrosoftLink(const kernel::Context& ctx,
                                                                   const Id& user_id) const {
  if (!sso_ || !tokens_) return kernel::Fail(ErrSSONotConfigured());
  // The user id goes into the record now, so the callback links the account to the user who began
  // and takes no id from the request.
  if (user_id.Empty()) return kernel::Fail(ErrUserNotFound());
  // Linking keeps the client's "select_account".
  return beginMicrosoftFlow(ctx, {.flow = std::string(kMicrosoftFlowLink), .user_id = user_id.ToString()}, "");
}

kernel::Result<MicrosoftAuthStart> AuthService::BeginMicrosoftReauth(const kernel::Context& ctx, const Id& user_id,
                                                                     std::string_view purpose) const {
  if (!sso_ || !tokens_) return kernel::Fail(ErrSSONotConfigured());
  // User and purpose are both fixed before the browser leaves, and CompleteMicrosoftReauth checks
  // them again when the record comes back.
  if (user_id.Empty() || !IsReauthPurpose(purpose)) return kernel::Fail(ErrInvalidToken());
  return beginMicrosoftFlow(
      ctx, {.flow = std::string(kMicrosoftFlowReauth), .user_id = user_id.ToString(), .purpose = std::string(purpose)},
      "");
}

// Lets the holder of a PIN reset link start a re-authentication: the link's token is resolved to
// its user, and the flow is then bound to that user and to the confirm purpose.
kernel::Result<MicrosoftAuthStart> AuthService::BeginMicrosoftPINResetReauth(const kernel::Context& ctx,
                                                                             std::string_view raw_token) const {
  const auto token = TrimSpace(raw_token);
  if (token.empty()) return kernel::Fail(ErrInvalidResetLink());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  std::array<std::uint8_t, 32> digest{};
  // The repository is asked by SHA-256 digest, not by the token text. The array must keep its 32
  // bytes, because EVP_Digest writes that many without knowing the buffer size.
  EVP_Digest(token.data(), token.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  // The reset token stays usable: the PIN reset itself consumes it.
  auto user = repo_->GetActiveSecurityPINResetTokenUser(ctx, digest, Now());
  if (!user) return std::unexpected(user.error());
  // No matching user and a user with an empty id get the same answer as a blank link; repository
  // failures were passed on one line earlier.
  if (!user->has_value() || (*user)->id.Empty()) return kernel::Fail(ErrInvalidResetLink());
  return BeginMicrosoftReauth(ctx, (*user)->id, kMicrosoftPurposePINResetConfirm);
}

// ---- reading and clearing a state ----

kernel::Result<AuthService::StoredMicrosoftState> AuthService::readMicrosoftState(const kernel::Context& ctx,
                                                                                  std::string_view state) const {
  // Surrounding spaces would change the hash and make an existing state look unknown.
  const auto trimmed = TrimSpace(state);
  if (!tokens_ || trimmed.empty()) return kernel::Fail(ErrInvalidSSOState());
  StoredMicrosoftState out{.key = StateKey(trimmed)};
  auto stored = tokens_->Get(ctx, out.key);
  // A store failure is passed on as it is, whereas a missing entry is an invalid state, so callers
  // can tell an outage from a used or unknown state.
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return kernel::Fail(ErrInvalidSSOState());
  auto payload = decodeMicrosoftStatePayload(**stored);
  // The decoder's reason is dropped: an unreadable record looks to the caller like a missing one.
  if (!payload) return kernel::Fail(ErrInvalidSSOState());
  out.payload = std::move(*payload);
  // Moved only after decoding, which reads these bytes. They are kept exactly as stored because
  // takeMicrosoftState compares against them.
  out.raw = std::move(**stored);
  return out;
}

// Reading does not use the state up, so a Complete operation can still follow.
kernel::Result<MicrosoftStatePayload> AuthService::loadMicrosoftStatePayload(const kernel::Context& ctx,
                                                                             std::string_view state) const {
  auto stored = readMicrosoftState(ctx, state);
  if (!stored) return std::unexpected(stored.error());
  return std::move(stored->payload);
}

// Tells the caller which flow a state belongs to, so that it can pick the matching Complete
// operation; the state stays in the store.
kernel::Result<std::string> AuthService::MicrosoftStateMode(const kernel::Context& ctx, std::string_view state) const {
  auto payload = loadMicrosoftStatePayload(ctx, state);
  if (!payload) return std::unexpected(payload.error());
  return std::move(payload->flow);
}

// Best effort: the result of the delete is ignored, and a blank state or missing store does
// nothing. Unlike takeMicrosoftState it deletes without comparing.
void AuthService::ClearMicrosoftState(const kernel::Context& ctx, std::string_view state) const {
  if (!tokens_) return;
  const auto trimmed = TrimSpace(state);
  if (trimmed.empty()) return;
  (void)tokens_->Delete(ctx, StateKey(trimmed));
}

// Expects a record from readMicrosoftState, which has already established that tokens_ is set. The
// comparison uses the raw bytes, since encoding the payload again need not reproduce them.
kernel::Result<void> AuthService::takeMicrosoftState(const kernel::Context& ctx,
                                                     const StoredMicrosoftState& stored) const {
  // Of two callbacks with one state only the one whose delete removed the
  // entry goes on; the other answers as for a used state.
  auto taken = tokens_->CompareAndDelete(ctx, stored.key, stored.raw);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return kernel::Fail(ErrInvalidSSOState());
  return {};
}

// ---- completing a flow ----

kernel::Result<UserIdentity> AuthService::CompleteMicrosoftLogin(const kernel::Context& ctx, std::string_view code,
                                                                 std::string_view state) const {
  if (!sso_ || !tokens_) return kernel::Fail(ErrSSONotConfigured());
  auto stored = readMicrosoftState(ctx, state);
  if (!stored) return std::unexpected(stored.error());
  const auto& flow = stored->payload.flow;
  // Checked before the state is taken: a link or re-authentication state sent to this callback is
  // refused but stays usable for its own.
  if (flow != kMicrosoftFlowLogin && flow != kMicrosoftFlowLoginCheck && flow != kMicrosoftFlowLoginCheckStrict) {
    return kernel::Fail(ErrInvalidSSOState());
  }
  // Taken before the code is exchanged, so a failed exchange also costs the state and the user has
  // to begin again.
  if (auto r = takeMicrosoftState(ctx, *stored); !r) return std::unexpected(r.error());
  return LoginWithMicrosoft(ctx, code, {stored->payload.code_verifier});
}

kernel::Result<UserIdentity> AuthService::CompleteMicrosoftLink(const kernel::Context& ctx, std::string_view code,
                                                                std::string_view state) const {
  if (!sso_ || !tokens_) return kernel::Fail(ErrSSONotConfigured());
  auto stored = readMicrosoftState(ctx, state);
  if (!stored) return std::unexpected(stored.error());
  auto user_id = kernel::Id::Parse(stored->payload.user_id);
  // The id comes from the stored record. A record of another flow, or one whose id does not parse,
  // is refused while the state is still in the store.
  if (stored->payload.flow != kMicrosoftFlowLink || !user_id || user_id->Empty()) {
    return kernel::Fail(ErrInvalidSSOState());
  }
  if (auto r = takeMicrosoftState(ctx, *stored); !r) return std::unexpected(r.error());
  return LinkSSOForUser(ctx, *user_id, kMicrosoftProvider, code, {stored->payload.code_verifier});
}

kernel::Result<MicrosoftReauthGrant> AuthService::CompleteMicrosoftReauth(const kernel::Context& ctx,
                                                                          std::string_view code,
                                                                          std::string_view state) const {
  if (!sso_ || !tokens_) return kernel::Fail(ErrSSONotConfigured());
  auto stored = readMicrosoftState(ctx, state);
  if (!stored) return std::unexpected(stored.error());
  const auto& p = stored->payload;
  // p refers into stored, which must therefore stay unmoved until the end of the method.
  if (p.flow != kMicrosoftFlowReauth || TrimSpace(p.user_id).empty() || !IsReauthPurpose(p.purpose)) {
    return kernel::Fail(ErrInvalidSSOState());
  }
  if (auto r = takeMicrosoftState(ctx, *stored); !r) return std::unexpected(r.error());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());

  // The Microsoft tokens of a re-authentication are not kept.
  auto exchanged = exchangeMicrosoftCode(ctx, code, p.code_verifier);
  if (!exchanged) return std::unexpected(exchanged.error());
  auto identity = repo_->GetIdentityByProviderSubject(ctx, kMicrosoftProvider, Trimmed(exchanged->first.subject));
  if (!identity) return std::unexpected(identity.error());
  // Signing in to Microsoft is not enough: the account has to be linked here, and to the same user
  // who began. If user A began and the account belongs to user B, no token is issued. The stored
  // id was written by ToString, so the two texts are comparable.
  if (!*identity || (*identity)->user_id.Empty() || (*identity)->user_id.ToString() != p.user_id) {
    return kernel::Fail(ErrInvalidSSOReauth());
  }

  auto token = RandomText(kReauthTokenBytes);
  if (!token) return std::unexpected(token.error());
  // A configured 10 minutes is used as it is; 0 or a negative value gives 5 minutes.
  const auto ttl = cfg_.SSOStateTTL > std::chrono::nanoseconds::zero()
                       ? cfg_.SSOStateTTL
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultReauthTTL);
  // The value is the user id, a bar and the purpose. The consumer splits at the first bar, so the
  // id text must not contain one.
  if (auto r = tokens_->Set(ctx, HashedTokenKey(kMicrosoftReauthKeyPrefix, *token),
                            ValueOf(p.user_id + "|" + p.purpose), ttl);
      !r) {
    return std::unexpected(r.error());
  }
  // The plain token exists only in this answer; the store key holds its hash, so it cannot be
  // looked up again later.
  return MicrosoftReauthGrant{.token = std::move(*token), .purpose = p.purpose};
}

// ---- consuming a re-authentication token ----

kernel::Result<Id> AuthService::consumeMicrosoftReauthTokenForPurposes(const kernel::Context& ctx,
                                                                       const std::vector<std::string>& purposes,
                                                                       std::string_view token) const {
  if (!tokens_ || purposes.empty()) return kernel::Fail(ErrInvalidSSOReauth());
  std::vector<std::string> accepted;
  for (const auto& purpose : purposes) {
    // All purposes are checked before the store is touched, so a call with one unknown purpose
    // fails without using up the token.
    if (!IsReauthPurpose(purpose)) return kernel::Fail(ErrInvalidSSOReauth());
    accepted.push_back(Trimmed(purpose));
  }
  const auto trimmed = TrimSpace(token);
  if (trimmed.empty()) return kernel::Fail(ErrInvalidSSOReauth());

  // Taken in one statement: from here on the token is gone, whatever follows.
  auto taken = tokens_->Take(ctx, HashedTokenKey(kMicrosoftReauthKeyPrefix, trimmed));
  // A store failure is deliberately not told apart from an unknown or used token: both give
  // ErrInvalidSSOReauth.
  if (!taken || !taken->has_value()) return kernel::Fail(ErrInvalidSSOReauth());
  const std::string value((*taken)->begin(), (*taken)->end());
  const auto bar = value.find('|');
  if (bar == std::string::npos) return kernel::Fail(ErrInvalidSSOReauth());
  const std::string user_text = value.substr(0, bar);
  auto user_id = kernel::Id::Parse(user_text);
  if (!user_id || user_id->Empty()) return kernel::Fail(ErrInvalidSSOReauth());
  bool matched = false;
  // The whole value has to match, and every accepted purpose is compared without stopping at the
  // first hit. For a value U|P and accepted purposes P and Q, the first comparison sets matched
  // and the second leaves it set. A mismatch comes after the take, so it still costs the token.
  for (const auto& purpose : accepted) matched |= Equal(value, user_text + "|" + purpose);
  if (!matched) return kernel::Fail(ErrInvalidSSOReauth());
  return *user_id;
}

kernel::Result<void> AuthService::consumeMicrosoftReauthToken(const kernel::Context& ctx, const Id& user_id,
                                                              std::string_view purpose, std::string_view token) const {
  // The token is consumed before its owner is compared, so presenting it for the wrong user uses
  // it up as well.
  auto owner = consumeMicrosoftReauthTokenForPurposes(ctx, {std::string(purpose)}, token);
  if (!owner) return std::unexpected(owner.error());
  const auto& a = owner->Data();
  const auto& b = user_id.Data();
  if (user_id.Empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) != 0) return kernel::Fail(ErrInvalidSSOReauth());
  return {};
}

}  // namespace identity
