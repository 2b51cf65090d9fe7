// Access and refresh tokens: issuing a pair for a session, the access check,
// rotation on refresh under a per-session lock with a short, sealed replay
// record, revocation by refresh token, and the session version.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "identity/accounts/auth_dispatch.hpp"
#include "identity/auth_service.hpp"
#include "identity/sessions/client_ip.hpp"
#include "identity/sessions/jwt.hpp"
#include "kernel/base64.hpp"
#include "kernel/dependency.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace identity {

using namespace std::chrono_literals;

namespace {

// The lock lapses by itself after this time, so a holder that stops without releasing it blocks
// its session's refreshes only that long.
constexpr auto kRefreshLockTTL = 15s;
// How long a repeated refresh with the old token is answered with the pair already issued. After
// that the old token is refused, because the record's current_jti has moved on.
constexpr auto kReplayTTL = 5s;
constexpr auto kReplayWait = 5s;
// With a wait of 5 s and a pause of 50 ms, a waiting caller looks about a hundred times at most.
constexpr auto kReplayPoll = 50ms;

// One shared error object, which rotateRefreshToken also uses with Is() to tell missing secrets
// from other failures of issuing.
const kernel::Error& ErrJWTSecretsNotConfigured() {
  static const kernel::Error err("jwt secrets not configured");
  return err;
}

// Whole seconds, as JWT times are usually written; the part below a second is cut off.
std::int64_t Unix(kernel::Instant t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TokenValue ValueOf(std::string_view s) { return TokenValue(s.begin(), s.end()); }
std::string_view Text(const TokenValue& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// The time taken does not show where two values of equal length first differ. The sizes are
// compared first because CRYPTO_memcmp reads the same number of bytes from both.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

kernel::Result<std::string> RandomToken(std::size_t n) { return randomToken(n); }

// Filled only by VerifyTyped, so whoever holds one has a token whose signature, type, sub and sid
// were all accepted.
struct VerifiedClaims {
  boost::json::object claims;
  Id user_id;
  std::string sub;
  std::string sid;
};

// The claims of a token of the given type with a parsing sub and a non-empty
// sid; nullopt for every refusal.
std::optional<VerifiedClaims> VerifyTyped(std::string_view token, std::string_view secret, std::string_view type,
                                          kernel::Instant now) {
  if (token.empty()) return std::nullopt;
  auto claims = jwt::VerifyHMAC(token, secret, now);
  // Keeps a refresh token from passing as an access token or the other way round, even where both
  // secrets are configured alike.
  if (!claims || jwt::StringClaim(*claims, "type") != type) return std::nullopt;
  VerifiedClaims out{.claims = std::move(*claims)};
  out.sub = jwt::StringClaim(out.claims, "sub");
  out.sid = jwt::StringClaim(out.claims, "sid");
  if (out.sub.empty() || out.sid.empty()) return std::nullopt;
  // The sub must be a well-formed id, so later key building and comparisons work from a parsed
  // value.
  auto id = Id::Parse(out.sub);
  if (!id) return std::nullopt;
  out.user_id = *id;
  return out;
}

// The stored session version: 0 when there is none, ErrInvalidToken for a
// value that is no count.
kernel::Result<std::int64_t> StoredVersion(const std::optional<TokenValue>& stored) {
  // An empty value counts like an absent one, so a user whose version was never raised is at 0,
  // the same number issuing puts into the tokens.
  if (!stored || stored->empty()) return 0;
  auto n = kernel::text::ParseInt(Text(*stored));
  if (!n || *n < 0) return kernel::Fail(ErrInvalidToken());
  return *n;
}

// Whether a token's sv claim names the stored version.
bool VersionMatches(const std::optional<TokenValue>& stored, std::int64_t claim) {
  // A stored value that is not a count matches no claim. After a raise from 2 to 3, a token with
  // sv 2 fails here although its signature and expiry are still good.
  auto version = StoredVersion(stored);
  return version && *version == claim;
}

// Writes what loadRefreshReplay needs to rebuild the pair, plus the session and user ids it checks
// before handing the pair out.
std::string EncodeReplay(const TokenPair& pair, const Id& user_id) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(pair.refresh_ttl).count();
  boost::json::object o;
  o["access_token"] = pair.access_token;
  o["refresh_token"] = pair.refresh_token;
  // The lifetime is kept in whole seconds, and zero or less is written as 1. The reader insists on
  // an integer here and refuses the record otherwise.
  o["refresh_ttl_second"] = pair.refresh_ttl <= 0ns ? 1 : secs;
  o["session_id"] = std::string(kernel::text::TrimSpace(pair.session_id));
  o["user_id"] = user_id.ToString();
  return boost::json::serialize(o);
}

}  // namespace

// ---- issuing ----

kernel::Result<TokenPair> AuthService::issueTokensWithRefreshTTLAndClient(
    const kernel::Context& ctx, const User& user, std::chrono::nanoseconds refresh_ttl, bool long_lived,
    std::string_view session_id, std::string_view user_agent, std::string_view ip, std::string_view provider,
    std::string_view device_hint) const {
  // Both secrets are needed for one pair, so this is tested before anything is read or stored.
  if (cfg_.JWTAccessSecret.empty() || cfg_.JWTRefreshSecret.empty()) return kernel::Fail(ErrJWTSecretsNotConfigured());
  // A lifetime of zero or less means that the caller named none, and the configured default is
  // used.
  if (refresh_ttl < 1ns) refresh_ttl = cfg_.JWTRefreshTTL;
  const auto now = Now();
  // A blank id starts a session; any other id continues that session, as rotation does. The choice
  // decides below whether device slots are enforced and what a failure takes back.
  const bool new_session = kernel::text::TrimSpace(session_id).empty();
  std::string sid(session_id);
  if (new_session) {
    auto id = kernel::uuidv7::New();
    if (!id) return std::unexpected(id.error());
    sid = id->ToString();
  }
  std::vector<std::string> before;
  // The list as it stood before this sign-in, from which enforceUserDeviceSlots picks the sessions
  // to end. A continued session ends no others and needs no list.
  if (new_session && tokens_) {
    auto listed = loadUserSessionIDs(ctx, user.id);
    if (!listed) return std::unexpected(listed.error());
    before = std::move(*listed);
  }
  // Both tokens carry this number as sv, so one bumpSessionVersion makes both stale at once.
  auto version = sessionVersion(ctx, user.id);
  if (!version) return std::unexpected(version.error());
  const auto sv = *version;
  const auto sub = user.id.ToString();

  boost::json::object access;
  access["sub"] = sub;
  access["iat"] = Unix(now);
  access["exp"] = Unix(kernel::InstantAfter(now, cfg_.JWTAccessTTL));
  access["type"] = "access";
  access["sv"] = sv;
  access["sid"] = sid;
  // The access token itself is not stored. Each use is judged by its signature, expiry, version
  // and the session that sid names.
  TokenPair pair{
      .access_token = jwt::SignHS256(access, cfg_.JWTAccessSecret), .refresh_ttl = refresh_ttl, .session_id = sid};

  // The random jti names the refresh entry in the store and is noted in the session record, which
  // is how one refresh token is told from its predecessor.
  auto jti = RandomToken(32);
  if (!jti) return std::unexpected(jti.error());
  boost::json::object refresh;
  refresh["sub"] = sub;
  refresh["iat"] = Unix(now);
  refresh["exp"] = Unix(kernel::InstantAfter(now, refresh_ttl));
  refresh["jti"] = *jti;
  refresh["type"] = "refresh";
  refresh["sv"] = sv;
  refresh["sid"] = sid;
  // Written only when true. On refresh the flag is read back from the token and picks the lifetime
  // of the next pair, so a long-lived session stays one.
  if (long_lived) refresh["ll"] = true;
  pair.refresh_token = jwt::SignHS256(refresh, cfg_.JWTRefreshSecret);

  if (!tokens_) return pair;
  // The refresh entry, the session record and the user's list are stored
  // together or not at all.
  auto stored = inOneTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    // A pair is handed out only when its session is recorded: a pair whose
    // refresh entry, record or list entry is missing would fail its first use.
    const auto refresh_key = std::string(kRefreshKeyPrefix) + *jti;
    // The entry leads from the jti to the session id; rotateRefreshToken later compares that value
    // with the token's own sid.
    if (auto r = tokens_->Set(tx, refresh_key, ValueOf(sid), refresh_ttl); !r) return std::unexpected(r.error());

    // Putting the new jti into current_jti is what retires the previous refresh token: rotation
    // accepts only the token that the record names.
    AuthSessionRecord record{.session_id = sid,
                             .user_id = sub,
                             .current_jti = *jti,
                             .refresh_exp_at = kernel::InstantAfter(now, refresh_ttl),
                             .auth_provider = std::string(kernel::text::TrimSpace(provider)),
                             .user_agent = std::string(kernel::text::TrimSpace(user_agent)),
                             .ip_address = SanitizeIP(ip, ip_protector_.get()),
                             .long_lived = long_lived,
                             .created_at = now,
                             .last_active_at = now};
    auto existing = loadSessionRecord(tx, sid);
    // Only a store failure stops here. A record that does not decode is treated as absent and
    // replaced by the new one.
    if (!existing && existing.error().Is(ErrIdentityStoreUnavailable())) return std::unexpected(existing.error());
    // The old values are taken over only from a record of the same user.
    if (existing && existing->has_value() && (*existing)->user_id == sub) {
      const auto& old = **existing;
      // A refresh keeps the sign-in time, and blank details do not erase known ones. Rotation
      // passes no provider, so without this a Microsoft session would lose its provider, and its
      // idle rule, at the first refresh.
      record.created_at = old.created_at;
      if (record.auth_provider.empty()) record.auth_provider = std::string(kernel::text::TrimSpace(old.auth_provider));
      if (record.user_agent.empty()) record.user_agent = old.user_agent;
      if (record.ip_address.empty()) record.ip_address = old.ip_address;
    }
    // Worked out after the merge above, because the user agent may only just have come from the
    // old record.
    record.device_type = classifyDeviceType(record.user_agent, device_hint);
    record.device_name = deriveDeviceName(record.user_agent);

    // Takes back the refresh entry written above and passes the cause on; the delete's own result
    // must not hide that cause.
    auto fail = [&](const kernel::Error& e) -> kernel::Result<void> {
      (void)tokens_->Delete(tx, refresh_key);
      return std::unexpected(e);
    };
    if (auto r = saveSessionRecord(tx, &record, refresh_ttl); !r) return fail(r.error());
    // Only a new sign-in may push out another session of its device type. A refresh just makes
    // sure that its id is listed, which changes nothing when it already is.
    auto listed =
        new_session ? enforceUserDeviceSlots(tx, user.id, before, &record) : addUserSessionID(tx, user.id, sid);
    if (!listed) {
      // Only a record created by this call is removed. A continued session had one before, so it
      // is not deleted here.
      if (new_session) (void)tokens_->Delete(tx, std::string(kSessionKeyPrefix) + sid);
      return fail(listed.error());
    }
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  return pair;
}

kernel::Result<TokenPair> AuthService::issueForNewSession(const kernel::Context& ctx, const User& user,
                                                          std::chrono::nanoseconds refresh_ttl, bool long_lived,
                                                          std::string_view user_agent, std::string_view ip,
                                                          std::string_view provider,
                                                          std::string_view device_hint) const {
  // All the sign-in variants below pass through this test, so an account that is not active gets
  // no pair from them. The blank session id passed on is what asks for a new session.
  if (user.id.Empty() || !user.is_active) return kernel::Fail(ErrInvalidToken());
  return issueTokensWithRefreshTTLAndClient(ctx, user, refresh_ttl, long_lived, "", user_agent, ip, provider,
                                            device_hint);
}

kernel::Result<TokenPair> AuthService::IssueTokensWithClientAndDeviceType(const kernel::Context& ctx, const User& user,
                                                                          std::string_view user_agent,
                                                                          std::string_view ip,
                                                                          std::string_view device_hint) const {
  // Local sign-in: its own refresh lifetime, not long-lived and no provider, so the Microsoft idle
  // rule does not apply.
  return issueForNewSession(ctx, user, cfg_.JWTLocalRefreshTTL, false, user_agent, ip, "", device_hint);
}

kernel::Result<TokenPair> AuthService::IssueTokensAfterTOTPWithClientAndDeviceType(const kernel::Context& ctx,
                                                                                   const User& user,
                                                                                   std::string_view user_agent,
                                                                                   std::string_view ip,
                                                                                   std::string_view device_hint) const {
  // The only variant that sets long_lived, which puts the ll claim into the refresh token and lets
  // each later refresh use the TOTP lifetime again.
  return issueForNewSession(ctx, user, cfg_.JWTRefreshTOTPTTL, true, user_agent, ip, "", device_hint);
}

kernel::Result<TokenPair> AuthService::IssueTokensWithClientForProviderAndDeviceType(
    const kernel::Context& ctx, const User& user, std::string_view user_agent, std::string_view ip,
    std::string_view provider, std::string_view device_hint) const {
  // The provider ends up in the session record, where later checks look for Microsoft.
  return issueForNewSession(ctx, user, cfg_.JWTRefreshTTL, false, user_agent, ip, provider, device_hint);
}

kernel::Result<TokenPair> AuthService::IssueTokensWithClient(const kernel::Context& ctx, const User& user,
                                                             std::string_view user_agent, std::string_view ip) const {
  return IssueTokensWithClientAndDeviceType(ctx, user, user_agent, ip, "");
}

kernel::Result<TokenPair> AuthService::IssueTokensAfterTOTPWithClient(const kernel::Context& ctx, const User& user,
                                                                      std::string_view user_agent,
                                                                      std::string_view ip) const {
  return IssueTokensAfterTOTPWithClientAndDeviceType(ctx, user, user_agent, ip, "");
}

kernel::Result<TokenPair> AuthService::IssueTokensWithClientForProvider(const kernel::Context& ctx, const User& user,
                                                                        std::string_view user_agent,
                                                                        std::string_view ip,
                                                                        std::string_view provider) const {
  return IssueTokensWithClientForProviderAndDeviceType(ctx, user, user_agent, ip, provider, "");
}

kernel::Result<TokenPair> AuthService::IssueTokens(const kernel::Context& ctx, const User& user) const {
  // Without any client details the session is named "Unknown device" and has an unknown type, so
  // it ends no other session.
  return IssueTokensWithClientAndDeviceType(ctx, user, "", "", "");
}

kernel::Result<TokenPair> AuthService::IssueTokensAfterTOTP(const kernel::Context& ctx, const User& user) const {
  return IssueTokensAfterTOTPWithClientAndDeviceType(ctx, user, "", "", "");
}

// ---- the access check ----

kernel::Result<AuthService::AccessCheck> AuthService::checkAccessToken(const kernel::Context& ctx,
                                                                       std::string_view token,
                                                                       std::string_view extra_key) const {
  if (cfg_.JWTAccessSecret.empty() || cfg_.JWTRefreshSecret.empty()) return kernel::Fail(ErrJWTSecretsNotConfigured());
  auto claims = VerifyTyped(token, cfg_.JWTAccessSecret, "access", Now());
  // Without a store or an account repository no token can be checked against its session and
  // account, so every token is refused.
  if (!claims || !tokens_ || !repo_) return kernel::Fail(ErrInvalidToken());
  // One read serves every test below: the session version, the active test,
  // the account, the idle test and the touch. A failed read is the store's
  // problem, not the token's.
  auto read = readSession(ctx, claims->user_id, claims->sid, extra_key);
  if (!read) return std::unexpected(read.error());
  // Two ways to end access before the token expires: a raised version refuses all of the user's
  // older tokens, and a session that is gone refuses only its own.
  if (!VersionMatches(read->version, jwt::IntClaim(claims->claims, "sv")) || !read->session) {
    return kernel::Fail(ErrInvalidToken());
  }
  auto account = read->account;
  if (!account) {
    // A store that does not read accounts: the account repository's row.
    auto user = repo_->GetUserByID(ctx, claims->user_id);
    if (!user) return std::unexpected(IdentityStoreUnavailable(user.error()));
    // Brings the repository's answer into the same three states that the store reports, so one
    // test below serves both. A missing row is a refused token, not an error.
    account = !user->has_value()   ? AccountState::kMissing
              : (*user)->is_active ? AccountState::kActive
                                   : AccountState::kInactive;
  }
  if (*account != AccountState::kActive) return kernel::Fail(ErrInvalidToken());
  auto& session = *read->session;
  // The order matters: the costly Microsoft refresh runs only for a session already found idle. If
  // it succeeds, the session goes on, and the touch below moves last_active_at so that the next
  // request is not idle again.
  if (isSessionIdleExpired(&session.record) && !canRecoverSSOSessionOnIdle(ctx, claims->user_id, &session.record)) {
    (void)RevokeUserSession(ctx, claims->user_id, claims->sid);
    return kernel::Fail(ErrInvalidToken());
  }
  // Must come before the record is moved into the result, because the touch reads it through the
  // pointer. The bytes can be given away here, as nothing below needs them.
  touchSessionActivity(ctx, claims->user_id, claims->sid, std::move(session.stored), &session.record);
  return AccessCheck{.user_id = claims->user_id,
                     .session_id = claims->sid,
                     .record = std::move(session.record),
                     .extra = std::move(read->extra)};
}

// Runs the full check, including the touch and a possible end of an idle session, so it is more
// than parsing.
kernel::Result<Id> AuthService::ParseAccessToken(const kernel::Context& ctx, std::string_view token) const {
  auto check = checkAccessToken(ctx, token);
  if (!check) return std::unexpected(check.error());
  return check->user_id;
}

kernel::Result<std::string> AuthService::ParseAccessTokenSessionID(const kernel::Context& ctx,
                                                                   std::string_view token) const {
  auto check = checkAccessToken(ctx, token);
  if (!check) return std::unexpected(check.error());
  return check->session_id;
}

kernel::Result<SessionAuthContext> AuthService::GetSessionAuthContextFromAccessToken(const kernel::Context& ctx,
                                                                                     std::string_view token) const {
  auto check = checkAccessToken(ctx, token);
  if (!check) return std::unexpected(check.error());
  // Only Microsoft counts as single sign-on here; a session with another provider, or with none,
  // is reported as email.
  if (check->record && IsMicrosoftProvider(check->record->auth_provider)) {
    return SessionAuthContext{.method = "sso", .provider = "microsoft"};
  }
  return SessionAuthContext{.method = "email", .provider = "email"};
}

// ---- refresh ----

kernel::Result<std::optional<TokenPair>> AuthService::loadRefreshReplay(const kernel::Context& ctx,
                                                                        std::string_view jti, const Id& user_id,
                                                                        std::string_view session_id) const {
  // No store or no protector means there is no replay to offer, and the caller goes on with a
  // normal refresh.
  if (!tokens_ || !replay_protector_) return std::optional<TokenPair>{};
  auto sealed = tokens_->Get(ctx, std::string(kRefreshReplayKeyPrefix) + std::string(jti));
  if (!sealed) return std::unexpected(IdentityStoreUnavailable(sealed.error()));
  if (!sealed->has_value()) return std::optional<TokenPair>{};
  auto plain = replay_protector_->Decrypt(**sealed);
  if (!plain) return std::unexpected(plain.error());
  boost::system::error_code ec;
  auto v = boost::json::parse(Text(*plain), ec);
  if (ec || !v.is_object()) return kernel::Fail("decode refresh replay record");
  const auto& o = v.as_object();
  // A missing or non-text field reads as empty. For the two ids this leads to a mismatch below,
  // and so to no replay.
  const auto str = [&](std::string_view k) {
    const auto* f = o.if_contains(k);
    return f != nullptr && f->is_string() ? std::string(f->as_string()) : std::string();
  };
  const auto* ttl = o.if_contains("refresh_ttl_second");
  if (ttl == nullptr || !ttl->is_int64()) return kernel::Fail("decode refresh replay record");
  const auto record_sid = std::string(kernel::text::TrimSpace(str("session_id")));
  // The record must name the same session and user as the token presented; otherwise it is treated
  // as if none had been found.
  if (record_sid != kernel::text::TrimSpace(session_id) ||
      kernel::text::TrimSpace(str("user_id")) != user_id.ToString()) {
    return std::optional<TokenPair>{};
  }
  // A session ended within the few seconds that the replay record lives must not be revived, so
  // the pair is returned only while the session is still active.
  auto active = readActiveSession(ctx, user_id, session_id);
  if (!active) return std::unexpected(active.error());
  if (!active->has_value()) return std::optional<TokenPair>{};
  // Hands back the very pair that the first refresh issued, so a client that sent its old token
  // twice ends up with one valid pair.
  return TokenPair{.access_token = str("access_token"),
                   .refresh_token = str("refresh_token"),
                   .refresh_ttl = std::chrono::seconds(ttl->as_int64()),
                   .session_id = record_sid};
}

kernel::Result<std::optional<TokenPair>> AuthService::waitForRefreshReplay(const kernel::Context& ctx,
                                                                           std::string_view jti, const Id& user_id,
                                                                           std::string_view session_id) const {
  // A steady clock, so a change of the system time neither cuts the wait short nor stretches it.
  const auto deadline = std::chrono::steady_clock::now() + kReplayWait;
  for (;;) {
    auto found = loadRefreshReplay(ctx, jti, user_id, session_id);
    // Both an error and a find end the wait at once. The look-up comes before the deadline test,
    // so at least one look is made.
    if (!found || found->has_value()) return found;
    if (std::chrono::steady_clock::now() > deadline) return std::optional<TokenPair>{};
    // The request's time ran out while another refresh held the session.
    if (ctx.Err()) return std::unexpected(IdentityStoreUnavailable(*ctx.Err()));
    // Blocks the calling thread between looks, for up to the whole wait.
    std::this_thread::sleep_for(kReplayPoll);
  }
}

kernel::Result<TokenPair> AuthService::rotateRefreshToken(const kernel::Context& ctx, const Id& user_id,
                                                          std::string_view session_id, std::string_view jti,
                                                          bool long_lived, std::string_view user_agent,
                                                          std::string_view ip, std::string_view device_hint) const {
  // The caller holds the session's refresh lock and runs this in its transaction. The entry must
  // still exist and lead to the session that the token names.
  auto current = tokens_->Get(ctx, std::string(kRefreshKeyPrefix) + std::string(jti));
  if (!current) return std::unexpected(IdentityStoreUnavailable(current.error()));
  if (!current->has_value() || !ConstantTimeEqual(Text(**current), session_id)) {
    return kernel::Fail(ErrInvalidToken());
  }
  auto record = loadSessionRecord(ctx, session_id);
  if (!record && record.error().Is(ErrIdentityStoreUnavailable())) return std::unexpected(record.error());
  // A token that has already been rotated fails here: its jti no longer equals current_jti, even
  // if its own refresh entry is still stored.
  if (!record || !record->has_value() || (*record)->user_id != user_id.ToString() ||
      !ConstantTimeEqual((*record)->current_jti, jti)) {
    return kernel::Fail(ErrInvalidToken());
  }
  // A Microsoft session lives while its Microsoft token refreshes. The one
  // refresh also decides an idle session: recovering it is exactly such a
  // refresh succeeding now.
  if (IsMicrosoftProvider((*record)->auth_provider) && !RefreshMicrosoftAccessToken(ctx, user_id)) {
    (void)RevokeUserSession(ctx, user_id, session_id);
    return kernel::Fail(ErrInvalidToken());
  }
  if (!repo_) return kernel::Fail(ErrInvalidToken());
  auto user = repo_->GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(IdentityStoreUnavailable(user.error()));
  // The account is read again at each refresh, so one that was deactivated since sign-in gets no
  // further pair.
  if (!user->has_value() || !(*user)->is_active) return kernel::Fail(ErrInvalidToken());
  // The full lifetime starts anew with each refresh, so a session in regular use keeps moving its
  // end forward.
  const auto ttl = long_lived ? cfg_.JWTRefreshTOTPTTL : cfg_.JWTRefreshTTL;
  // Passing the existing session id continues the session. The blank provider makes issuing keep
  // the one on record.
  auto pair =
      issueTokensWithRefreshTTLAndClient(ctx, **user, ttl, long_lived, session_id, user_agent, ip, "", device_hint);
  // Missing secrets come back as they are; any other failure of issuing is
  // the store's (or the random source's), never the client's token.
  if (!pair && !pair.error().Is(ErrJWTSecretsNotConfigured())) {
    return std::unexpected(IdentityStoreUnavailable(pair.error()));
  }
  if (!pair) return pair;
  // The record contains two usable tokens, so it is encrypted before it is stored. It goes under
  // the old jti, because that is what a repeated request brings.
  auto sealed = replay_protector_->Encrypt(ValueOf(EncodeReplay(*pair, user_id)));
  if (!sealed) return std::unexpected(sealed.error());
  // Failing to store the replay fails the rotation: a parallel request waiting for it would
  // otherwise be refused although the refresh had worked.
  if (auto kept = tokens_->Set(ctx, std::string(kRefreshReplayKeyPrefix) + std::string(jti), *sealed, kReplayTTL);
      !kept) {
    return std::unexpected(IdentityStoreUnavailable(kept.error()));
  }
  return pair;
}

kernel::Result<TokenPair> AuthService::RefreshTokensWithClientAndDeviceType(const kernel::Context& ctx,
                                                                            std::string_view refresh_token,
                                                                            std::string_view user_agent,
                                                                            std::string_view ip,
                                                                            std::string_view device_hint) const {
  // Not one transaction: the refresh lock and the wait for the replay work
  // between requests, which must see each other's committed entries.
  return refreshTokensWithClientAndDeviceTypeWrites(ctx, refresh_token, user_agent, ip, device_hint);
}

kernel::Result<TokenPair> AuthService::refreshTokensWithClientAndDeviceTypeWrites(const kernel::Context& ctx,
                                                                                  std::string_view refresh_token,
                                                                                  std::string_view user_agent,
                                                                                  std::string_view ip,
                                                                                  std::string_view device_hint) const {
  if (refresh_token.empty() || cfg_.JWTRefreshSecret.empty()) return kernel::Fail(ErrInvalidToken());
  auto claims = VerifyTyped(refresh_token, cfg_.JWTRefreshSecret, "refresh", Now());
  if (!claims || !tokens_) return kernel::Fail(ErrInvalidToken());
  const auto jti = jwt::StringClaim(claims->claims, "jti");
  // The jti is needed for the refresh entry, the replay record and the lock's value, so a token
  // without one cannot be refreshed.
  if (jti.empty()) return kernel::Fail(ErrInvalidToken());
  // A store that cannot be read fails the refresh as unavailable, never as
  // a refused token (the client keeps its cookies and tries again).
  const auto refused = [](const kernel::Error& e) {
    // Store and dependency failures pass through unchanged. Anything else, such as a replay record
    // that does not decode, becomes a refused token.
    return std::unexpected(
        e.Is(ErrIdentityStoreUnavailable()) || kernel::dependency::HoldsDependencyFailure(e) ? e : ErrInvalidToken());
  };
  auto read = readSession(ctx, claims->user_id, claims->sid);
  if (!read) return std::unexpected(read.error());
  // Tested before the replay look-up, so neither a raised version nor an ended session can be
  // answered from a replay record.
  if (!VersionMatches(read->version, jwt::IntClaim(claims->claims, "sv")) || !read->session) {
    return kernel::Fail(ErrInvalidToken());
  }
  auto replay = loadRefreshReplay(ctx, jti, claims->user_id, claims->sid);
  if (!replay) return refused(replay.error());
  // The common repeat, such as a client's second request with the same old token, ends here
  // without touching the lock.
  if (replay->has_value()) return std::move(**replay);

  const auto lock_key = std::string(kRefreshLockKeyPrefix) + claims->sid;
  // The lock is per session, so one refresh at a time rotates it. Storing the jti as its value
  // lets the release remove the lock only while it still holds that value.
  auto locked = tokens_->SetIfNotExists(ctx, lock_key, ValueOf(jti), kRefreshLockTTL);
  if (!locked) return std::unexpected(IdentityStoreUnavailable(locked.error()));
  if (!*locked) {
    // Another request is rotating this session. If it carries the same token, its replay record
    // soon appears under this jti. A different token finds none and is refused once the wait is
    // over.
    auto waited = waitForRefreshReplay(ctx, jti, claims->user_id, claims->sid);
    if (!waited) return refused(waited.error());
    if (!waited->has_value()) return kernel::Fail(ErrInvalidToken());
    return std::move(**waited);
  }
  // Declared right after the lock is taken, so that every return below releases it. It holds
  // references to lock_key and jti, which must therefore be declared before it.
  struct Unlock {
    const AuthService* self;
    const kernel::Context& ctx;
    const std::string& key;
    const std::string& jti;
    bool released = false;
    // A refresh that failed leaves the lock to the next one at once; one
    // that succeeded released it with its rotation.
    ~Unlock() {
      // Removes the lock only while it still has this value, so a lock that lapsed and was taken
      // with another jti stays in place.
      if (!released) (void)self->tokens_->CompareAndDelete(ctx, key, ValueOf(jti));
    }
  } unlock{this, ctx, lock_key, jti};
  // A holder that finished between this caller's replay look-up and its lock
  // has left the replay record: answer from it rather than refuse the
  // already-rotated token.
  replay = loadRefreshReplay(ctx, jti, claims->user_id, claims->sid);
  if (!replay) return refused(replay.error());
  if (replay->has_value()) return std::move(**replay);
  // The rotation (the new refresh entry, the session record, the replay
  // record) and the lock's release are stored together or not at all; a
  // refused rotation keeps what it ended (the session of a Microsoft token
  // that no longer refreshes).
  std::optional<TokenPair> out;
  auto rotated = inOneTransaction(
      ctx,
      [&](const kernel::Context& tx) -> kernel::Result<void> {
        auto pair = rotateRefreshToken(tx, claims->user_id, claims->sid, jti, jwt::FlagClaim(claims->claims, "ll"),
                                       user_agent, ip, device_hint);
        if (!pair) return std::unexpected(pair.error());
        // Done inside the transaction so that the lock disappears together with the rotation
        // becoming visible: the next holder then sees the new record and the replay.
        auto released = tokens_->CompareAndDelete(tx, lock_key, ValueOf(jti));
        if (!released) return std::unexpected(IdentityStoreUnavailable(released.error()));
        // Set only after the last step that can fail, so out holds a pair whenever the callback
        // returns success.
        out = std::move(*pair);
        return {};
      },
      /*keep_on_refusal=*/true);  // a session that Entra ended stays ended
  // released is still false here, so the guard's destructor gives the lock back at once.
  if (!rotated) return std::unexpected(rotated.error());
  // Set only once the transaction has succeeded; from then on the lock may belong to another
  // refresh, and the guard must leave it alone.
  unlock.released = true;
  return std::move(*out);
}

kernel::Result<TokenPair> AuthService::RefreshTokens(const kernel::Context& ctx, std::string_view refresh_token) const {
  // With no client details given, issuing keeps the user agent and address already on record.
  return RefreshTokensWithClientAndDeviceType(ctx, refresh_token, "", "", "");
}

kernel::Result<TokenPair> AuthService::RefreshTokensWithClient(const kernel::Context& ctx,
                                                               std::string_view refresh_token,
                                                               std::string_view user_agent, std::string_view ip) const {
  return RefreshTokensWithClientAndDeviceType(ctx, refresh_token, user_agent, ip, "");
}

kernel::Result<void> AuthService::RevokeRefreshToken(const kernel::Context& ctx, std::string_view refresh_token) const {
  if (refresh_token.empty() || cfg_.JWTRefreshSecret.empty()) return {};
  auto claims = jwt::VerifyHMAC(refresh_token, cfg_.JWTRefreshSecret, Now());
  // A token that does not verify, for example an expired one, leaves nothing to end and counts as
  // a success, so signing out twice is no error.
  if (!claims) return {};
  const auto sid = jwt::StringClaim(*claims, "sid");
  const auto sub = jwt::StringClaim(*claims, "sub");
  if (!sid.empty() && !sub.empty()) {
    if (auto id = Id::Parse(sub)) {
      // A session already gone or of another user is nothing to end; a
      // store that failed is a failure.
      auto revoked = RevokeUserSession(ctx, *id, sid);
      // RevokeUserSession reports these two before it deletes anything. Other errors go back to
      // the caller, so a sign-out that did not happen is not reported as done.
      if (!revoked && (revoked.error().Is(ErrSessionNotFound()) || revoked.error().Is(ErrInvalidToken()))) return {};
      return revoked;
    }
  }
  // Reached only when sid or sub is missing or sub does not parse. No session can be named then,
  // so just the refresh entry is removed.
  if (const auto jti = jwt::StringClaim(*claims, "jti"); !jti.empty() && tokens_) {
    return tokens_->Delete(ctx, std::string(kRefreshKeyPrefix) + jti);
  }
  return {};
}

// ---- session version ----

kernel::Result<std::int64_t> AuthService::sessionVersion(const kernel::Context& ctx, const Id& user_id) const {
  // Gives 0, the same number as for a user without a stored version, so issuing can go on without
  // a store.
  if (!tokens_ || user_id.Empty()) return 0;
  auto v = tokens_->Get(ctx, std::string(kSessionVersionKeyPrefix) + user_id.ToString());
  if (!v) return std::unexpected(v.error());
  // A stored value that is not a count is an error here, so no tokens are issued against a version
  // that cannot be read.
  return StoredVersion(*v);
}

// Ends all of a user's tokens with a single write: raised from 2 to 3, the stored version no
// longer matches the sv 2 in any token issued before. The session records and the list stay as
// they are.
kernel::Result<void> AuthService::bumpSessionVersion(const kernel::Context& ctx, const Id& user_id) const {
  if (!tokens_ || user_id.Empty()) return {};
  // One statement, so that concurrent raises never fold into one.
  auto v = tokens_->Increment(ctx, std::string(kSessionVersionKeyPrefix) + user_id.ToString(), 0ns);
  if (!v) return std::unexpected(v.error());
  return {};
}

}  // namespace identity
