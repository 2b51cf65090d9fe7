#pragma once
// AuthService: the one identity and authentication service. Start-up builds
// it once with NewAuthService and keeps it for the life of the process; the
// route guards, the /auth handlers and services of other modules call it.
//
//   auto auth = identity::NewAuthService(repo, roles, tokens, nullptr, {.Config = cfg.Auth});
//   auto user = auth->LoginWithEmailPassword(ctx, " A@B.test ", password);   // ErrInvalidCredentials, ...
//   auto pair = auth->IssueTokensWithClientAndDeviceType(ctx, *user, ua, ip, "mobile");
//   auto uid = auth->ParseAccessToken(ctx, pair->access_token);                 // ErrInvalidToken
//   auto next = auth->RefreshTokensWithClientAndDeviceType(ctx, pair->refresh_token, ua, ip, "");
//
// Every collaborator may be absent; an operation that needs one reports its
// own error ("role repo not configured", ...). The fields are set by the
// constructor and the two setters (for set-up only, before the service is
// shared) and never change while requests run: everything that changes at
// run time lives in MySQL behind the repositories and the token store, so
// one instance serves all request threads.
//
// Sentinel errors: identity/auth_errors.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/email/job.hpp"
#include "identity/auth.hpp"
#include "identity/auth_errors.hpp"
#include "identity/microsoft/microsoft_sso.hpp"
#include "identity/secret_protector.hpp"
#include "identity/sessions/password_hasher.hpp"
#include "identity/store/role.hpp"
#include "identity/store/token_store.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace core::audit {
class AuditLogService;
}
namespace core::email {
class EmailJobProducer;
class MessageSerializer;
}  // namespace core::email

namespace identity {

class AuthEmailBrandingResolver;
// Passkeys: identity/passkeys/auth_webauthn.hpp.
struct WebAuthnCeremonyStart;
struct WebAuthnChallengeEnvelope;
namespace webauthn {
struct Credential;
}

// Whether the e-mailed sign-in code is switched on (the master settings).
using EmailOTPSwitch = std::function<kernel::Result<bool>(const kernel::Context& ctx)>;

class AuthService;

struct AuthServiceDependencies {
  std::shared_ptr<MicrosoftSSO> SSO;
  std::shared_ptr<SecretProtector> Protector;
  kernel::config::AuthConfig Config;
  std::shared_ptr<core::audit::AuditLogService> Audit;
  std::shared_ptr<EmailOutboxWriter> EmailOutbox;
  std::shared_ptr<core::email::MessageSerializer> EmailSerializer;
  std::shared_ptr<AuthEmailBrandingResolver> EmailBranding;
  EmailOTPSwitch EmailOTPEnabled;
  bool DisableLegacyNoopEmailQueue = false;
  // The most Argon2 computations that run at once; 0: the hardware threads.
  std::size_t MaxConcurrentHashes = 0;
};

// The settings with every default and clamp applied. Never fails.
kernel::config::AuthConfig normalizeAuthConfig(kernel::config::AuthConfig cfg);

// A signed token pair for one session.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::chrono::nanoseconds refresh_ttl{0};
  std::string session_id;
};

// How a session was begun, as /auth/me shows it.
struct SessionAuthContext {
  std::string method;    // "sso" or "email"
  std::string provider;  // "microsoft" or "email"
};

// A session record of the token store ("auth:session:" + session id).
struct AuthSessionRecord {
  std::string session_id;
  std::string user_id;
  std::string current_jti;
  std::optional<kernel::Instant> refresh_exp_at;
  std::string auth_provider;
  std::string device_type;
  std::string user_agent;
  std::string device_name;
  std::string ip_address;  // sealed
  bool long_lived = false;
  std::optional<kernel::Instant> created_at;
  std::optional<kernel::Instant> last_active_at;
};

// One entry of a user's session listing.
struct UserSession {
  std::string id;
  std::string device_name;
  std::string user_agent;
  std::string ip_address;  // the sealed text as stored
  kernel::Instant created_at;
  kernel::Instant last_active_at;
  bool active_now = false;
};

// RFC 3339 in UTC with as many fractional digits as the instant needs (to
// the millisecond).
std::string FormatSessionTime(kernel::Instant t);
// RFC 3339 with "Z" or a numeric offset; nullopt for any other text.
std::optional<kernel::Instant> ParseSessionTime(std::string_view s);

// Device types.
inline constexpr std::string_view kDeviceMobile = "mobile";
inline constexpr std::string_view kDeviceDesktop = "desktop";
inline constexpr std::string_view kDeviceUnknown = "unknown";

// The hint when it is "mobile" or "desktop" (trimmed, any case); else the
// type the user agent names; "unknown" when it names none.
std::string classifyDeviceType(std::string_view user_agent, std::string_view hint);
// Browser " on " system, e.g. "Chrome on Android"; "Unknown device" for an
// empty user agent.
std::string deriveDeviceName(std::string_view user_agent);

// Whether a session's provider names Microsoft (trimmed, any case).
bool IsMicrosoftProvider(std::string_view provider);
// The first text that is not blank, trimmed; "" when there is none.
std::string msFirstNonEmpty(const std::vector<std::string>& values);
// The scopes of a stored Microsoft token, split at runs of white space and
// joined by ", "; "" when there are none.
std::string normalizeMicrosoftScopeCSV(std::string_view scope);

// ---- Microsoft sign-in flows ----

inline constexpr std::string_view kMicrosoftProvider = "microsoft";
// The flows a state record names.
inline constexpr std::string_view kMicrosoftFlowLogin = "login";
inline constexpr std::string_view kMicrosoftFlowLoginCheck = "login_check";
inline constexpr std::string_view kMicrosoftFlowLoginCheckStrict = "login_check_strict";
inline constexpr std::string_view kMicrosoftFlowLink = "link";
inline constexpr std::string_view kMicrosoftFlowReauth = "reauth";
// The purposes of a re-authentication, compared exactly after trimming.
inline constexpr std::string_view kMicrosoftPurposePINResetRequest = "pin_reset_request";
inline constexpr std::string_view kMicrosoftPurposePINResetConfirm = "pin_reset_confirm";

// The record a started flow keeps under its state, stored as JSON with the
// members "flow" (always) and "user_id", "purpose", "code_verifier" (each
// only when set).
struct MicrosoftStatePayload {
  std::string flow;
  std::string user_id;  // canonical UUID text, for "link" and "reauth"
  std::string purpose;  // for "reauth"
  std::string code_verifier;
};

// What a Begin operation gives: the Entra address to send the browser to and
// the state (43 characters) that travels through it, which the caller binds
// to the browser that began the flow.
struct MicrosoftAuthStart {
  std::string url;
  std::string state;
};

// What a completed re-authentication gives: the one-use token (43
// characters) and the purpose it was issued for (as stored).
struct MicrosoftReauthGrant {
  std::string token;
  std::string purpose;
};

// The address with code_challenge_method "S256" and the code_challenge of the
// verifier set, or with prompt set, replacing earlier values; the query is
// written back form-encoded with its keys sorted. A blank address or value,
// or an address that does not parse, gives the trimmed address unchanged.
std::string withMicrosoftPKCE(std::string_view address, std::string_view code_verifier);
std::string withMicrosoftAuthPrompt(std::string_view address, std::string_view prompt);
// A stored state record. "1" reads as the flow "login"; JSON that does not
// parse gives the parser's error, an empty flow ErrInvalidSSOState.
kernel::Result<MicrosoftStatePayload> decodeMicrosoftStatePayload(std::span<const std::uint8_t> stored);

// ---- TOTP ----

// What a TOTP set-up hands the client.
struct TOTPSetupResult {
  std::string secret;  // base32 without padding
  std::string url;     // the otpauth key URL
  std::string issuer;
};

// True without a service or a switch; else the switch's answer, and true
// when the switch fails.
bool IsLoginEmailOTPEnabled(const AuthService* service, const kernel::Context& ctx);

// Runtime token store keys of the tokens and sessions.
inline constexpr std::string_view kRefreshKeyPrefix = "auth:refresh:";
inline constexpr std::string_view kRefreshLockKeyPrefix = "auth:refresh:lock:";
inline constexpr std::string_view kRefreshReplayKeyPrefix = "auth:refresh:replay:";
inline constexpr std::string_view kSessionVersionKeyPrefix = "auth:session_version:";
inline constexpr std::string_view kSessionKeyPrefix = "auth:session:";
inline constexpr std::string_view kUserSessionsKeyPrefix = "auth:sessions:user:";
inline constexpr std::string_view kSecurityPINLockKeyPrefix = "auth:security_pin:lock:";

// ---- security PIN forms ----

// The hash and salt of a stored PIN in the current ("salt$hash") or
// versioned ("v1$salt$hash") form, both unpadded base64url.
struct SecurityPINRecord {
  Bytes hash;
  Bytes salt;
};
// "salt$hash"; empty when either is empty.
Bytes encodeSecurityPINRecord(std::span<const std::uint8_t> hash, std::span<const std::uint8_t> salt);
// nullopt for any other text (an older sealed PIN), and for parts that do
// not decode to non-empty bytes.
std::optional<SecurityPINRecord> decodeSecurityPINRecord(std::span<const std::uint8_t> stored);
// The method trimmed and lower-cased; "password" when empty.
std::string normalizePINResetMethod(std::string_view method);

class AuthService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  AuthService(std::shared_ptr<Repository> repo, std::shared_ptr<RoleRepository> role_repo,
              std::shared_ptr<TokenStore> tokens, std::shared_ptr<core::email::EmailJobProducer> email_queue,
              AuthServiceDependencies deps);

  // ---- set-up ----
  void SetAuditLogger(std::shared_ptr<core::audit::AuditLogService> audit);
  void SetEmailOutbox(std::shared_ptr<EmailOutboxWriter> outbox,
                      std::shared_ptr<core::email::MessageSerializer> serializer);
  // The clock of token and session times (default: the wall clock); for
  // tests that move time, set before the service is shared.
  void SetClock(Clock clock);

  // ---- settings ----
  const kernel::config::AuthConfig& Config() const { return cfg_; }
  std::chrono::nanoseconds AccessTTL() const { return cfg_.JWTAccessTTL; }
  std::chrono::nanoseconds RefreshTTL() const { return cfg_.JWTRefreshTTL; }
  std::chrono::nanoseconds RefreshTOTPTTL() const { return cfg_.JWTRefreshTOTPTTL; }
  std::chrono::nanoseconds EmailOTPResendCooldown() const { return cfg_.EmailOTPResendCooldown; }
  std::int64_t EmailOTPMaxResendPerHour() const { return cfg_.EmailOTPMaxResendPerHour; }
  std::chrono::nanoseconds SecurityPINTokenTTL() const { return cfg_.SecurityPINActionTokenTTL; }
  const std::string& CookieDomain() const { return cfg_.JWTCookieDomain; }
  bool CookieSecure() const { return cfg_.JWTCookieSecure; }
  const std::string& CookieSameSite() const { return cfg_.JWTCookieSameSite; }
  const std::string& AccessCookieName() const { return cfg_.JWTAccessCookieName; }
  const std::string& RefreshCookieName() const { return cfg_.JWTRefreshCookieName; }
  const std::string& SSOSuccessRedirectURL() const { return cfg_.SSOSuccessRedirectURL; }
  std::int64_t ForgotPasswordIPRateMax() const { return cfg_.ForgotPasswordIPRateMax; }
  std::chrono::nanoseconds ForgotPasswordIPRateWindow() const { return cfg_.ForgotPasswordIPRateWindow; }
  std::int64_t LoginIPRateMax() const { return cfg_.LoginIPRateMax; }
  std::chrono::nanoseconds LoginIPRateWindow() const { return cfg_.LoginIPRateWindow; }
  const std::string& DefaultRoleName() const { return cfg_.DefaultRoleName; }
  bool RegisterDisabled() const { return cfg_.DisableRegister; }
  // "" without a Microsoft client; else its sign-out address back to
  // SSOSuccessRedirectURL, trimmed.
  std::string MicrosoftLogoutURL() const;

  // The collaborators as stored (null when absent).
  const std::shared_ptr<core::email::EmailJobProducer>& EmailQueue() const { return email_queue_; }
  const std::shared_ptr<SecretProtector>& IPProtector() const { return ip_protector_; }
  const PasswordHasher& Hasher() const { return hasher_; }

  // ---- password sign-in and permissions ----

  // The account of the trimmed, lower-cased e-mail when the password matches
  // and it is active and verified. The password is tested first: unknown and
  // inactive accounts, and repository failures, answer
  // ErrInvalidCredentials; an unverified one with the right password
  // ErrEmailNotVerified. Without an account that has a password the password
  // is still hashed once (against a dummy), so the time taken does not tell
  // whether the address has an account.
  kernel::Result<User> LoginWithEmailPassword(const kernel::Context& ctx, std::string_view email,
                                              std::string_view password) const;
  kernel::Result<HashedSecret> hashPassword(std::string_view secret) const { return hasher_.Hash(secret); }
  bool verifyPassword(std::string_view secret, std::span<const std::uint8_t> hash,
                      std::span<const std::uint8_t> salt) const {
    return hasher_.Verify(secret, hash, salt);
  }
  // Errors: "role repo not configured", "role not found".
  kernel::Result<Id> GetRoleIDByName(const kernel::Context& ctx, std::string_view name) const;
  // nullopt when there is none; the repository's error unchanged.
  kernel::Result<std::optional<User>> GetUserByID(const kernel::Context& ctx, const Id& id) const;
  // The repository's GetUsersByIDs: the rows alone, in one statement.
  kernel::Result<std::unordered_map<Id, User>> GetUsersByIDs(const kernel::Context& ctx,
                                                             const std::vector<Id>& ids) const;
  // The names of the roles GetUserByID gives the user, in one statement;
  // nullopt when there is none; the repository's error unchanged.
  kernel::Result<std::optional<std::vector<std::string>>> GetUserRoleNames(const kernel::Context& ctx,
                                                                           const Id& id) const;
  // The stored (normalised) zone name. Errors: "user_id is required", the
  // time-zone rule's, the repository's. An unknown id succeeds.
  kernel::Result<std::string> UpdateUserTimezone(const kernel::Context& ctx, const Id& user_id,
                                                 std::string_view zone) const;
  kernel::Result<std::optional<Role>> GetRoleByID(const kernel::Context& ctx, const Id& id) const;
  // False without error for an unknown key.
  kernel::Result<bool> PermissionRequiresPIN(const kernel::Context& ctx, std::string_view key) const;
  // Whether one of the user's effective roles holds the key (exactly as
  // given). An unknown user: false, no error. is_active is not looked at.
  // Errors: "auth repo not configured", "role repo not configured",
  // ErrIdentityStoreUnavailable when the roles cannot be read.
  kernel::Result<bool> HasPermission(const kernel::Context& ctx, const Id& user_id, std::string_view key) const;
  // HasPermission and PermissionRequiresPIN of one guarded request, read in
  // one statement, with the same errors as HasPermission.
  kernel::Result<PermissionGrant> CheckPermission(const kernel::Context& ctx, const Id& user_id,
                                                  std::string_view key) const;
  // Ordered by permission name.
  kernel::Result<std::vector<Permission>> GetPermissionsByRoleID(const kernel::Context& ctx, const Id& role_id) const;
  // The permissions of all effective roles, each key once (the first record
  // met wins), by lower-cased trimmed name, then key.
  kernel::Result<std::vector<Permission>> GetPermissionsByUserID(const kernel::Context& ctx, const Id& user_id) const;
  // The primary role first, then role_ids, each once.
  static std::vector<Id> collectAuthUserRoleIDs(const User* user);

  // ---- access and refresh tokens ----
  // Each sign-in variant needs an existing, active user and opens a new
  // session. Failures: ErrInvalidToken (no such user), "jwt secrets not
  // configured", a random source failure, or the token store's error when
  // the session cannot be recorded (then no pair is returned).
  kernel::Result<TokenPair> IssueTokensWithClientAndDeviceType(const kernel::Context& ctx, const User& user,
                                                               std::string_view user_agent, std::string_view ip,
                                                               std::string_view device_hint) const;
  kernel::Result<TokenPair> IssueTokensAfterTOTPWithClientAndDeviceType(const kernel::Context& ctx, const User& user,
                                                                        std::string_view user_agent,
                                                                        std::string_view ip,
                                                                        std::string_view device_hint) const;
  kernel::Result<TokenPair> IssueTokensWithClientForProviderAndDeviceType(const kernel::Context& ctx, const User& user,
                                                                          std::string_view user_agent,
                                                                          std::string_view ip,
                                                                          std::string_view provider,
                                                                          std::string_view device_hint) const;
  kernel::Result<TokenPair> IssueTokensWithClient(const kernel::Context& ctx, const User& user,
                                                  std::string_view user_agent, std::string_view ip) const;
  kernel::Result<TokenPair> IssueTokensAfterTOTPWithClient(const kernel::Context& ctx, const User& user,
                                                           std::string_view user_agent, std::string_view ip) const;
  kernel::Result<TokenPair> IssueTokensWithClientForProvider(const kernel::Context& ctx, const User& user,
                                                             std::string_view user_agent, std::string_view ip,
                                                             std::string_view provider) const;
  kernel::Result<TokenPair> IssueTokens(const kernel::Context& ctx, const User& user) const;
  kernel::Result<TokenPair> IssueTokensAfterTOTP(const kernel::Context& ctx, const User& user) const;

  // The user id of a valid access token of an active session; touches the
  // session. ErrInvalidToken for every refusal, "jwt secrets not configured"
  // without secrets, ErrIdentityStoreUnavailable when what the check reads
  // (the session version, the session list and record, the account) cannot
  // be read: that is not a refusal. The reads are one statement; nothing is
  // cached, so a revoked session or a deactivated account fails the next
  // check in every process.
  kernel::Result<Id> ParseAccessToken(const kernel::Context& ctx, std::string_view token) const;
  kernel::Result<std::string> ParseAccessTokenSessionID(const kernel::Context& ctx, std::string_view token) const;
  // The PIN step of a guarded request: the access token is checked again as
  // ParseAccessTokenSessionID does (its errors unchanged) and the PIN action
  // token must pass ValidateSecurityPINActionTokenInSession for the user,
  // the action and the access token's session (ErrInvalidPINAction), used up
  // when consume is set. The session and the PIN action entry are read in
  // one statement. An empty access token checks the PIN action token without
  // a session.
  kernel::Result<void> CheckSecurityPINActionForAccessToken(const kernel::Context& ctx, std::string_view access_token,
                                                            const Id& user_id, std::string_view action,
                                                            std::string_view pin_token, bool consume) const;
  kernel::Result<SessionAuthContext> GetSessionAuthContextFromAccessToken(const kernel::Context& ctx,
                                                                          std::string_view token) const;

  // A new pair for the session of a valid, current refresh token. Concurrent
  // refreshes with one token get the same pair; within 5 s of a rotation the
  // old token is answered from the replay record. ErrInvalidToken for every
  // refusal; an issuing error unchanged.
  kernel::Result<TokenPair> RefreshTokensWithClientAndDeviceType(const kernel::Context& ctx,
                                                                 std::string_view refresh_token,
                                                                 std::string_view user_agent, std::string_view ip,
                                                                 std::string_view device_hint) const;
  kernel::Result<TokenPair> RefreshTokens(const kernel::Context& ctx, std::string_view refresh_token) const;
  kernel::Result<TokenPair> RefreshTokensWithClient(const kernel::Context& ctx, std::string_view refresh_token,
                                                    std::string_view user_agent, std::string_view ip) const;
  // Ends the token's session; always succeeds.
  kernel::Result<void> RevokeRefreshToken(const kernel::Context& ctx, std::string_view refresh_token) const;

  // Raising the version refuses every token issued before.
  kernel::Result<void> bumpSessionVersion(const kernel::Context& ctx, const Id& user_id) const;
  kernel::Result<std::int64_t> sessionVersion(const kernel::Context& ctx, const Id& user_id) const;

  // ---- device sessions ----
  // Newest activity first. ErrInvalidToken for an empty user id.
  kernel::Result<std::vector<UserSession>> ListUserSessions(const kernel::Context& ctx, const Id& user_id,
                                                            std::string_view current_session_id) const;
  // Errors: ErrInvalidToken (empty ids, another user's session),
  // ErrSessionNotFound, the store's read error.
  kernel::Result<void> RevokeUserSession(const kernel::Context& ctx, const Id& user_id,
                                         std::string_view session_id) const;
  // The session version is not raised.
  kernel::Result<void> RevokeAllUserSessions(const kernel::Context& ctx, const Id& user_id) const;
  // Sign-out: every session of user_id (none for the empty id) and the
  // refresh token's own, in one transaction.
  kernel::Result<void> SignOut(const kernel::Context& ctx, const Id& user_id, std::string_view refresh_token) const;

  bool isSessionActive(const kernel::Context& ctx, const Id& user_id, std::string_view session_id) const;
  // A session that passes the active test, as read for it: the stored text
  // and its record. The access check reads a session once this way and
  // passes the read on to the idle test and the touch.
  struct ActiveSession {
    TokenValue stored;
    AuthSessionRecord record;
  };
  // nullopt when the session is not active; ErrIdentityStoreUnavailable when
  // the store cannot be read.
  kernel::Result<std::optional<ActiveSession>> readActiveSession(const kernel::Context& ctx, const Id& user_id,
                                                                 std::string_view session_id) const;
  // Everything a check of a session reads, in one round trip: the user's
  // session version entry, the session when it passes the active test, the
  // account's state (nullopt when the store left it unread) and the entry
  // of extra_key (when given). ErrIdentityStoreUnavailable when the store
  // cannot be read.
  struct SessionRead {
    std::optional<TokenValue> version;
    std::optional<ActiveSession> session;
    std::optional<AccountState> account;
    std::optional<TokenValue> extra;
  };
  kernel::Result<SessionRead> readSession(const kernel::Context& ctx, const Id& user_id, std::string_view session_id,
                                          std::string_view extra_key = {}) const;
  bool isSessionIdleExpired(const AuthSessionRecord* record) const;
  bool canRecoverSSOSessionOnIdle(const kernel::Context& ctx, const Id& user_id, const AuthSessionRecord* record) const;
  kernel::Result<std::optional<AuthSessionRecord>> loadSessionRecord(const kernel::Context& ctx,
                                                                     std::string_view session_id) const;
  // The records of the ids in one read, in their order: none for an id
  // without a live record.
  kernel::Result<std::vector<std::optional<AuthSessionRecord>>> loadSessionRecords(
      const kernel::Context& ctx, const std::vector<std::string>& session_ids) const;
  kernel::Result<void> saveSessionRecord(const kernel::Context& ctx, const AuthSessionRecord* record,
                                         std::chrono::nanoseconds ttl) const;
  // Moves last_active_at to now and nothing else: a concurrent refresh's
  // current_jti is never put back. A record touched less than a second ago
  // is not written again. Failures are ignored.
  void touchSessionActivity(const kernel::Context& ctx, const Id& user_id, std::string_view session_id) const;
  // The same, starting from the stored text of the record as already read,
  // and from its decoding when the caller has it (as_decoded, of as_read).
  void touchSessionActivity(const kernel::Context& ctx, const Id& user_id, std::string_view session_id,
                            std::optional<TokenValue> as_read, const AuthSessionRecord* as_decoded = nullptr) const;
  kernel::Result<std::vector<std::string>> loadUserSessionIDs(const kernel::Context& ctx, const Id& user_id) const;
  // The list changes are atomic against each other (compare-and-set with
  // retries), so concurrent sign-ins never drop each other's ids.
  kernel::Result<void> replaceUserSessionIDs(const kernel::Context& ctx, const Id& user_id,
                                             const std::vector<std::string>& ids) const;
  kernel::Result<void> addUserSessionID(const kernel::Context& ctx, const Id& user_id, std::string_view id) const;
  kernel::Result<void> removeUserSessionID(const kernel::Context& ctx, const Id& user_id, std::string_view id) const;
  // Evicts the sessions of the list as read before the sign-in that share
  // the new session's device type (unless "unknown") and lists the new one.
  kernel::Result<void> enforceUserDeviceSlots(const kernel::Context& ctx, const Id& user_id,
                                              const std::vector<std::string>& before,
                                              const AuthSessionRecord* record) const;

  // Whether the e-mailed sign-in code is on; true when the switch is absent
  // or fails.
  bool IsLoginEmailOTPEnabled(const kernel::Context& ctx) const;
  // The switch as read: a read that failed is an error (the sign-in
  // routes answer it as a failure).
  kernel::Result<bool> LoginEmailOTPEnabled(const kernel::Context& ctx) const;

  // ---- account flags ----
  // Reads of the user's second factors and links; an id of no user is
  // false or "" without error. Store errors are returned.
  // The user's TOTP row is enabled.
  kernel::Result<bool> IsTOTPEnabled(const kernel::Context& ctx, const Id& user_id) const;
  // The user has a TOTP row that is not enabled (set up, then disabled).
  kernel::Result<bool> IsTOTPPreviouslyConfigured(const kernel::Context& ctx, const Id& user_id) const;
  // The user has at least one passkey credential.
  kernel::Result<bool> IsWebAuthnConfigured(const kernel::Context& ctx, const Id& user_id) const;
  // The store holds the user's PIN block ("auth:security_pin:lock:" + id).
  kernel::Result<bool> IsSecurityPINBlocked(const kernel::Context& ctx, const Id& user_id) const;

  // ---- Microsoft identities and tokens (auth_microsoft.cpp) ----

  // Signs in with an authorization code: exchanges it (with the first
  // non-blank verifier), resolves the identity from the ID token's claims
  // and stores the Microsoft tokens sealed. Any failure fails the sign-in.
  kernel::Result<UserIdentity> LoginWithMicrosoft(const kernel::Context& ctx, std::string_view code,
                                                  const std::vector<std::string>& code_verifiers = {}) const;
  // Signs in with an ID token the browser obtained from Entra itself. The
  // token is verified first (VerifyIDToken of the Entra client) and the
  // identity is resolved from its claims alone; nothing the client says
  // about the token is consulted. Errors: "access token is required", "id
  // token is required", "invalid id token claims" (not a JWT with a JSON
  // object payload), ErrInvalidToken (a failed check), "sso not configured",
  // and those of resolveOrSyncMicrosoftIdentityByClaims. No tokens are
  // stored.
  kernel::Result<UserIdentity> ExchangeMicrosoftToken(const kernel::Context& ctx, std::string_view access_token,
                                                      std::string_view id_token) const;
  // Claims that an in-process caller has established itself (the SAML
  // assertion consumer, after verifying the signed assertion); never claims
  // a client sent. exp (Unix seconds) must be positive and not past, else
  // ErrInvalidToken; then as ExchangeMicrosoftToken.
  kernel::Result<UserIdentity> ExchangeMicrosoftEstablishedClaims(const kernel::Context& ctx,
                                                                  const VerifiedIDToken& established) const;
  // Finds the account whose sso_email is the claims' e-mail and writes its
  // Microsoft identity for the subject, replacing an identity of another
  // subject. Errors: "microsoft subject is empty", ErrSSOEmailNotFound,
  // ErrSSONotLinked, ErrSSOLinkedToAnotherUser, the repository's.
  kernel::Result<UserIdentity> resolveOrSyncMicrosoftIdentityByClaims(const kernel::Context& ctx,
                                                                      const MicrosoftClaims& claims) const;
  // Links the signed-in user's account to the Microsoft identity of a code,
  // when the Microsoft e-mail is the account e-mail. Errors: "sso not
  // configured", ErrUserNotFound, ErrUnsupportedSSOProvider, "authorization
  // code is required", ErrSSONotLinked, "microsoft subject is empty",
  // ErrSSOAlreadyLinked, ErrSSOLinkedToAnotherUser, the exchange's and
  // storage's.
  kernel::Result<UserIdentity> LinkSSOForUser(const kernel::Context& ctx, const Id& user_id, std::string_view provider,
                                              std::string_view code,
                                              const std::vector<std::string>& code_verifiers = {}) const;
  // Removes the user's identity of the provider; the stored Microsoft tokens
  // stay. Errors: ErrUserNotFound, ErrUnsupportedSSOProvider, ErrSSONotLinked.
  kernel::Result<void> UnlinkSSOForUser(const kernel::Context& ctx, const Id& user_id, std::string_view provider) const;
  // Whether the user has an identity of any provider; false for an empty id.
  kernel::Result<bool> IsSSOLinked(const kernel::Context& ctx, const Id& user_id) const;
  // The stored Microsoft token's scopes joined by ", "; "" when none.
  kernel::Result<std::string> GetMicrosoftScopeByUserID(const kernel::Context& ctx, const Id& user_id) const;
  // Seals and stores the token set for the user. Errors, in this order:
  // "microsoft oauth token store is not configured", "secret protector not
  // configured", "missing microsoft tenant id", "missing microsoft object
  // id", "missing refresh token", a sealing or repository error.
  kernel::Result<void> storeMicrosoftOAuthToken(const kernel::Context& ctx, const Id& user_id,
                                                const MicrosoftClaims& claims, const MicrosoftTokenSet& tokens) const;
  // Refreshes the user's stored Microsoft tokens. No usable stored token, or
  // Entra refusing the grant (invalid_grant, interaction_required,
  // consent_required; the row is then deleted), gives
  // ErrMicrosoftReauthRequired; other failures keep the row. Errors also:
  // ErrInvalidToken (empty id), "microsoft refresh is not supported",
  // "secret protector not configured", "microsoft oauth token store is not
  // configured".
  kernel::Result<MicrosoftTokenSet> RefreshMicrosoftAccessToken(const kernel::Context& ctx, const Id& user_id) const;
  // Deletes the stored Microsoft tokens and ends every session of the user.
  kernel::Result<void> LogoutMicrosoft(const kernel::Context& ctx, const Id& user_id) const;

  // ---- Microsoft sign-in flows and re-authentication (auth_microsoft_flows.cpp) ----
  //
  //   auto start = auth->BeginMicrosoftLink(ctx, user_id);       // {url, state}
  //   ... Entra redirects back to the callback with code and state ...
  //   auto identity = auth->CompleteMicrosoftLink(ctx, code, state);
  //   auto grant = auth->CompleteMicrosoftReauth(ctx, code, state);   // {token, purpose}
  //   auth->consumeMicrosoftReauthToken(ctx, user_id, "pin_reset_request", token);
  //
  // Begin: a new state (43 characters) and PKCE verifier (86), the record
  // stored under the state's hash for SSOStateTTL (unset: no expiry), and the
  // client's authorize address with PKCE added (when the client exchanges
  // codes with a verifier) and, for sign-in and the session checks, the
  // prompt replaced. "sso not configured" without a client or token store, or
  // when the client gives no address (nothing is stored then).
  kernel::Result<MicrosoftAuthStart> BeginMicrosoftLogin(
      const kernel::Context& ctx) const;  // "login", "select_account"
  kernel::Result<MicrosoftAuthStart> BeginMicrosoftSessionCheck(
      const kernel::Context& ctx) const;  // "login_check", "none"
  kernel::Result<MicrosoftAuthStart> BeginMicrosoftSessionCheckStrict(const kernel::Context& ctx) const;
  kernel::Result<MicrosoftAuthStart> beginMicrosoftLoginWithFlowAndPrompt(const kernel::Context& ctx,
                                                                          std::string_view flow,
                                                                          std::string_view prompt) const;
  // ErrUserNotFound for the empty id. The prompt stays "select_account".
  kernel::Result<MicrosoftAuthStart> BeginMicrosoftLink(const kernel::Context& ctx, const Id& user_id) const;
  // ErrInvalidToken for the empty id or a purpose other than the two.
  kernel::Result<MicrosoftAuthStart> BeginMicrosoftReauth(const kernel::Context& ctx, const Id& user_id,
                                                          std::string_view purpose) const;
  // The re-authentication "pin_reset_confirm" of the user whose active PIN
  // reset token the raw token is (found by its SHA-256; not used up here).
  // ErrInvalidResetLink for a blank, unknown, used or expired token.
  kernel::Result<MicrosoftAuthStart> BeginMicrosoftPINResetReauth(const kernel::Context& ctx,
                                                                  std::string_view raw_token) const;
  // The record of a live state (trimmed); reading leaves it in place.
  // ErrInvalidSSOState for a blank, unknown, expired or undecodable state.
  kernel::Result<MicrosoftStatePayload> loadMicrosoftStatePayload(const kernel::Context& ctx,
                                                                  std::string_view state) const;
  kernel::Result<std::string> MicrosoftStateMode(const kernel::Context& ctx, std::string_view state) const;
  // Removes the state's record; never fails.
  void ClearMicrosoftState(const kernel::Context& ctx, std::string_view state) const;
  // Each completion first checks that the state's record fits its flow (else
  // ErrInvalidSSOState, and the state stays usable for the right flow); then
  // it takes the state by compare-and-delete, so that of two callbacks with
  // one state only one goes on (the other gets ErrInvalidSSOState), and the
  // state is gone whatever the outcome. "sso not configured" without a
  // client or token store.
  // Flows "login", "login_check", "login_check_strict": LoginWithMicrosoft.
  kernel::Result<UserIdentity> CompleteMicrosoftLogin(const kernel::Context& ctx, std::string_view code,
                                                      std::string_view state) const;
  // Flow "link" with a user id: LinkSSOForUser for that user.
  kernel::Result<UserIdentity> CompleteMicrosoftLink(const kernel::Context& ctx, std::string_view code,
                                                     std::string_view state) const;
  // Flow "reauth" with a user id and a purpose: exchanges the code (the
  // Microsoft tokens are not kept), requires the Microsoft identity of the
  // answer's subject to belong to the state's user (else ErrInvalidSSOReauth)
  // and issues a one-use token for the purpose, living SSOStateTTL or 5
  // minutes when that is not positive.
  kernel::Result<MicrosoftReauthGrant> CompleteMicrosoftReauth(const kernel::Context& ctx, std::string_view code,
                                                               std::string_view state) const;
  // The user of a re-authentication token issued for one of the purposes.
  // Every purpose must be one of the two (trimmed), else the call fails
  // before the token is read; otherwise the first attempt uses the token up,
  // successful or not (one atomic take: of concurrent callers one at most
  // gets it). ErrInvalidSSOReauth for every refusal.
  kernel::Result<Id> consumeMicrosoftReauthTokenForPurposes(const kernel::Context& ctx,
                                                            const std::vector<std::string>& purposes,
                                                            std::string_view token) const;
  // Success when the token was issued to user_id for purpose; uses it up as
  // above. ErrInvalidSSOReauth for every refusal.
  kernel::Result<void> consumeMicrosoftReauthToken(const kernel::Context& ctx, const Id& user_id,
                                                   std::string_view purpose, std::string_view token) const;

  // ---- e-mailed sign-in code (auth_email_otp.cpp) ----
  // A challenge token (43 characters) whose entry holds the user's 16 raw id
  // bytes for EmailOTPChallengeTTL. Errors: "token store not configured",
  // ErrUserNotFound for the empty id, the random source's or the store's.
  kernel::Result<std::string> CreateEmailOTPChallenge(const kernel::Context& ctx, const Id& user_id) const;
  // The user of a live challenge (token trimmed); ErrInvalidToken for every
  // refusal, the store's error when it fails.
  kernel::Result<Id> ResolveEmailOTPChallenge(const kernel::Context& ctx, std::string_view challenge) const;
  // Replaces the user's active codes by a new one and e-mails it. Errors:
  // ErrInvalidToken, ErrEmailOTPRateLimited (the active code was sent less
  // than the cooldown ago), ErrEmailOTPResendExceeded (the cap of codes
  // within 5 minutes), ErrUserNotFound (missing, inactive or without an
  // address), the repository's, the random source's, the branding's, the
  // delivery's. On any error no code and no e-mail is stored.
  kernel::Result<void> SendLoginEmailOTP(const kernel::Context& ctx, std::string_view challenge) const;
  // The user when the code (trimmed) matches the user's newest active code;
  // the challenge then ends. Errors: ErrInvalidToken, ErrInvalidEmailOTP (bad
  // form: no attempt counted; wrong code: one attempt counted), ErrUserNotFound,
  // the repository's.
  kernel::Result<User> VerifyLoginEmailOTP(const kernel::Context& ctx, std::string_view challenge,
                                           std::string_view code) const;
  // The sign-in code e-mail job for the user; the branding's error when it
  // cannot be read.
  kernel::Result<core::email::EmailJob> buildLoginEmailOTPJob(const kernel::Context& ctx, const User& user,
                                                              std::string_view code) const;
  // SHA-256 over the raw user id, ":", the trimmed code, ":", the trimmed
  // pepper.
  Bytes hashEmailOTPCode(const Id& user_id, std::string_view code) const;

  // ---- TOTP (auth_totp.cpp) ----
  //
  //   auto setup = auth->SetupTOTP(ctx, user.id, user.email);   // {secret, url, issuer}
  //   auth->ConfirmTOTP(ctx, user.id, code);                   // true: switched on
  //   auto challenge = auth->CreateTOTPChallenge(ctx, user.id); // at the password step
  //   auto signed_in = auth->CompleteTOTPChallenge(ctx, challenge, code);   // the user id
  //
  // Codes: HMAC-SHA-1, 30-second steps, 6 digits, the current, next and
  // previous step accepted (identity/totp/totp.hpp). Each accepted code records its
  // step (RecordUserTOTPStep), and a code whose step is not later than the
  // last one recorded is refused: a code signs in once.

  // The secret of a pending or switched-off set-up with the key URL of the
  // stored form, or a new secret stored sealed and switched off with the key
  // URL of the new form. The secret of an enabled set-up is never handed out
  // again: ErrTOTPAlreadyEnabled. Errors also: "secret protector not
  // configured", "Issuer must be set", "AccountName must be set", the
  // sealing's, the random source's and the repository's.
  kernel::Result<TOTPSetupResult> SetupTOTP(const kernel::Context& ctx, const Id& user_id,
                                            std::string_view account_name) const;
  // Switches the set-up on and records the code's step when the code
  // verifies; false (nothing changed) when it does not. ErrInvalidToken
  // without a set-up; "secret protector not configured"; the opening's and
  // the repository's errors.
  kernel::Result<bool> ConfirmTOTP(const kernel::Context& ctx, const Id& user_id, std::string_view code) const;
  // Whether the code verifies against the enabled set-up and its step is
  // later than the last one recorded (recorded by the same conditional
  // update, so that of two concurrent uses of one code one passes). False
  // without an enabled set-up or when it cannot be read; errors: "secret
  // protector not configured", the opening's, the recording's.
  kernel::Result<bool> VerifyTOTP(const kernel::Context& ctx, const Id& user_id, std::string_view code) const;
  // Switches the set-up off; the secret stays.
  kernel::Result<void> DisableTOTP(const kernel::Context& ctx, const Id& user_id) const;
  // Deletes the set-up and writes the audit record "auth.totp.reset_setup".
  // ErrInvalidToken for the empty id; the repository's error before any audit.
  kernel::Result<void> DeleteTOTPSetup(const kernel::Context& ctx, const Id& user_id) const;
  // DeleteTOTPSetup after authorizeWithPINOrPassword.
  kernel::Result<void> ResetTOTPSetup(const kernel::Context& ctx, const Id& user_id, std::string_view method,
                                      std::string_view pin, std::string_view password) const;
  // A challenge token (43 characters) whose entry holds the user's 16 raw id
  // bytes for TOTPChallengeTTL (unset: no expiry). Errors: "token store not
  // configured", ErrInvalidToken (empty id), the random source's, the store's.
  kernel::Result<std::string> CreateTOTPChallenge(const kernel::Context& ctx, const Id& user_id) const;
  // The user of a live challenge (token trimmed), which stays;
  // ErrInvalidToken for every refusal.
  kernel::Result<Id> ResolveTOTPChallenge(const kernel::Context& ctx, std::string_view challenge) const;
  // As resolve (token untrimmed), but the challenge is taken: of concurrent
  // callers one gets the user, the others ErrInvalidToken.
  kernel::Result<Id> ConsumeTOTPChallenge(const kernel::Context& ctx, std::string_view challenge) const;
  // Removes the challenge and its attempt count (token trimmed); the store's
  // errors.
  kernel::Result<void> InvalidateTOTPChallenge(const kernel::Context& ctx, std::string_view challenge) const;
  // Counts a failed code atomically: the attempts left (4 after the first);
  // the fifth failure removes the challenge and answers
  // ErrTOTPChallengeAttemptLimit. ErrInvalidToken without a store or token.
  kernel::Result<std::int64_t> RegisterFailedTOTPChallengeAttempt(const kernel::Context& ctx,
                                                                  std::string_view challenge) const;
  // The code step of a sign-in (token and code trimmed). The attempt takes
  // its slot of the challenge's count before the code is compared, so that a
  // burst of parallel guesses compares at most TOTPChallengeMaxAttempts
  // codes; a right code takes the challenge, so that of two right answers
  // one passes. Errors: ErrInvalidToken (no live challenge, or another
  // request took it), ErrTOTPChallengeAttemptLimit (the fifth failure; the
  // challenge is removed), ErrInvalidTOTPCode (a wrong or used code with
  // attempts left).
  kernel::Result<Id> CompleteTOTPChallenge(const kernel::Context& ctx, std::string_view challenge,
                                           std::string_view code) const;
  static std::int64_t TOTPChallengeMaxAttempts();

  // What the public flows of the same names do, run by them in one transaction.
  kernel::Result<std::string> verifySecurityPINForActionWrites(const kernel::Context& ctx, const Id& user_id,
                                                               std::string_view pin, std::string_view action,
                                                               std::string_view session_id) const;
  kernel::Result<void> resetSecurityPINWrites(const kernel::Context& ctx, std::string_view raw_token,
                                              std::string_view method, std::string_view password,
                                              std::string_view reauth_token, std::string_view new_pin) const;
  kernel::Result<void> sendLoginEmailOTPWrites(const kernel::Context& ctx, std::string_view challenge) const;
  kernel::Result<User> verifyLoginEmailOTPWrites(const kernel::Context& ctx, std::string_view challenge,
                                                 std::string_view code) const;
  kernel::Result<TokenPair> refreshTokensWithClientAndDeviceTypeWrites(const kernel::Context& ctx,
                                                                       std::string_view refresh_token,
                                                                       std::string_view user_agent, std::string_view ip,
                                                                       std::string_view device_hint) const;
  kernel::Result<std::string> updateUserTimezoneWrites(const kernel::Context& ctx, const Id& user_id,
                                                       std::string_view zone) const;
  kernel::Result<void> logoutMicrosoftWrites(const kernel::Context& ctx, const Id& user_id) const;
  kernel::Result<void> verifyEmailWrites(const kernel::Context& ctx, std::string_view token) const;
  kernel::Result<User> inviteUserWithRolesWrites(const kernel::Context& ctx, std::string_view email,
                                                 std::string_view username, std::string_view first_name,
                                                 std::string_view last_name, std::string_view mobile_phone,
                                                 const Id& role_id, const std::vector<Id>& role_ids) const;

  // ---- account e-mail dispatch and service audit (auth_dispatch.cpp) ----
  // RevokeAllUserSessions' writes, in the transaction it opens.
  kernel::Result<void> revokeAllUserSessionsWrites(const kernel::Context& ctx, const Id& user_id) const;
  // Runs fn's writes in one transaction of the repository (a save point inside
  // an open one), so that a request that fails leaves none of them; fn runs
  // on the context it is given, which the stores join. It may run again after
  // a deadlock: fn assigns what it hands out, it never accumulates. A failure
  // rolls everything back. A refusal rolls back too, unless keep_on_refusal:
  // then what fn wrote before refusing (a counted attempt) is committed and
  // the refusal given back. Without a transactional repository fn simply runs.
  kernel::Result<void> inOneTransaction(const kernel::Context& ctx,
                                        const std::function<kernel::Result<void>(const kernel::Context&)>& fn,
                                        bool keep_on_refusal = false) const;

  // Stores the user and delivers its e-mail: in one transaction with the
  // outbox row when the repository offers one and the outbox is in use (both
  // or neither are stored); otherwise the user first, then the delivery,
  // whose failure leaves the user stored and is given back. An empty job:
  // only the user.
  kernel::Result<void> createUserAndDispatchEmail(const kernel::Context& ctx, User& user,
                                                  const core::email::EmailJob& job) const;
  // An empty job: nothing. With the outbox writer and serializer: an outbox
  // row. Else the queue producer, or "email queue is not configured". Logs
  // the outcome by type and recipient hash, never the address.
  kernel::Result<void> dispatchPreparedEmailJob(const kernel::Context& ctx, const core::email::EmailJob& job) const;
  // Validates, serializes and stores the job as an outbox row through
  // outbox (the service's, or one bound to a transaction). "email outbox is
  // not configured" without it or the service's writer and serializer.
  kernel::Result<void> persistEmailOutbox(const kernel::Context& ctx, EmailOutboxWriter* outbox,
                                          const core::email::EmailJob& job) const;
  // One audit entry of layer "service" and module "auth", without request
  // fields; nothing without an audit writer. Never waits.
  void logServiceAudit(const kernel::Context& ctx, std::string_view action, const Id& actor_user_id, bool success,
                       std::string_view message) const;
  void logServiceAudit(const kernel::Context& ctx, std::string_view action, const Id& actor_user_id, bool success,
                       std::string_view message, const boost::json::object& metadata) const;
  // The log line of an anomaly of the forgot-password flow: the reason, the
  // address's short hash and the sealed IP.
  void auditForgotPasswordAnomaly(std::string_view email, std::string_view requested_ip, std::string_view reason) const;

  // ---- accounts (auth_accounts.cpp) ----

  // A new active account with the password, the role and the time zone
  // "UTC" (e-mail trimmed and lower-cased, username trimmed), stored with its
  // verification e-mail (the job carries "skip_send"). Errors: "username is
  // required", "email, username, and password are required", "username
  // already registered", the database's duplicate-key error for an address
  // in use, the hashing's, the store's and the delivery's.
  kernel::Result<User> RegisterWithEmail(const kernel::Context& ctx, std::string_view email, std::string_view username,
                                         std::string_view first_name, std::string_view last_name,
                                         std::string_view mobile_phone, std::string_view password,
                                         const Id& role_id) const;
  // A new active account without password, stored with its set-password
  // invitation. Errors: "username is required", "email and username are
  // required", "email already registered", "username already registered",
  // the repository's, the store's and the delivery's.
  kernel::Result<User> InviteUserWithRoles(const kernel::Context& ctx, std::string_view email,
                                           std::string_view username, std::string_view first_name,
                                           std::string_view last_name, std::string_view mobile_phone, const Id& role_id,
                                           const std::vector<Id>& role_ids) const;
  kernel::Result<User> InviteUser(const kernel::Context& ctx, std::string_view email, std::string_view username,
                                  std::string_view first_name, std::string_view last_name,
                                  std::string_view mobile_phone, const Id& role_id) const;
  // Mails a new invitation to an existing account. Errors: "invite
  // set-password is not configured", "invalid user id", "user not found",
  // "user email is empty", the store's and the delivery's.
  kernel::Result<void> SendInviteSetPasswordForUser(const kernel::Context& ctx, const Id& user_id) const;
  // Silent towards the client: mails an invitation only to an active account
  // with an address and no password, outside the resend cooldown (marked
  // after a send); the run lasts at least ForgotPasswordMinDuration. Errors:
  // the store's and the delivery's (a failed read is no "not allowed").
  kernel::Result<void> ResendInviteSetPassword(const kernel::Context& ctx, const Id& user_id) const;
  // Stores the password of the invitation's account and marks its address
  // verified; the invitation is used up in the same transaction, so of
  // concurrent uses one passes and a failure keeps it usable. Errors: "token
  // and password are required", ErrInvalidToken, the hashing's and the
  // repository's.
  kernel::Result<void> SetPasswordWithInviteToken(const kernel::Context& ctx, std::string_view token,
                                                  std::string_view password) const;
  // Takes the verification entry (one caller wins) and marks the address
  // verified. ErrInvalidToken for every refused token.
  kernel::Result<void> VerifyEmail(const kernel::Context& ctx, std::string_view token) const;
  // The jobs; empty (no error) without a token store or link URL.
  kernel::Result<core::email::EmailJob> buildEmailVerificationJob(const kernel::Context& ctx, const User& user) const;
  kernel::Result<core::email::EmailJob> buildInviteSetPasswordJob(const kernel::Context& ctx, const User& user) const;
  kernel::Result<void> sendInviteSetPassword(const kernel::Context& ctx, const User& user) const;
  // The signed invitation token and its jti.
  kernel::Result<std::pair<std::string, std::string>> issueInviteJWT(const User* user) const;
  struct InviteClaims {
    Id user_id;
    std::string jti;
    std::string email;
  };
  // ErrInvalidToken for every refusal.
  kernel::Result<InviteClaims> parseInviteJWT(std::string_view token) const;

  // ---- password reset (auth_password_reset.cpp) ----

  // Silent towards the client: mails a reset link when the address (trimmed,
  // lower-cased) belongs to an account and no cooldown holds; failures also
  // become audit records and log lines. The run lasts at least
  // ForgotPasswordMinDuration. Errors: the store's, the repository's and the
  // delivery's, so that the route answers them as failures.
  kernel::Result<void> RequestPasswordReset(const kernel::Context& ctx, std::string_view email,
                                            std::string_view requested_ip, std::string_view user_agent) const;
  // RequestPasswordReset with its error left to the audit records.
  void ForgotPassword(const kernel::Context& ctx, std::string_view email, std::string_view requested_ip,
                      std::string_view user_agent) const;
  // Stores the new password for a live reset link (token trimmed), uses up
  // the user's links and ends the user's sessions (raises the session
  // version), all in one transaction: when any step fails nothing changes.
  // Errors: ErrInvalidResetLink, the hashing's, the repository's, the
  // store's.
  kernel::Result<void> ResetPassword(const kernel::Context& ctx, std::string_view raw_token,
                                     std::string_view new_password) const;
  kernel::Result<void> createAndSendPasswordReset(const kernel::Context& ctx, const User& user,
                                                  std::string_view requested_ip, std::string_view user_agent) const;
  kernel::Result<bool> isForgotPasswordCooldownActive(const kernel::Context& ctx, std::string_view key,
                                                      std::string_view email, std::string_view requested_ip) const;
  kernel::Result<void> markForgotPasswordCooldown(const kernel::Context& ctx, std::string_view key) const;

  // ---- security PIN (auth_security_pin.cpp) ----

  // Stores the first PIN (six ASCII digits after trimming). Errors:
  // ErrInvalidSecurityPIN, ErrInvalidToken (no user),
  // ErrSecurityPINAlreadySet, the repository's and the hashing's.
  kernel::Result<void> SetSecurityPIN(const kernel::Context& ctx, const Id& user_id, std::string_view pin) const;
  // Checks the current PIN as verifySecurityPIN does (a wrong one counts),
  // then stores the new one and clears the count and the lock.
  kernel::Result<void> ChangeSecurityPIN(const kernel::Context& ctx, const Id& user_id, std::string_view current_pin,
                                         std::string_view new_pin) const;
  // Success for the user's PIN (trimmed). A malformed PIN
  // (ErrInvalidSecurityPIN), a locked one (ErrSecurityPINLocked), a missing
  // one (ErrSecurityPINNotSet) and a sealed one without protector are not
  // counted. Otherwise the attempt takes its slot of the counter before the
  // comparison: a slot beyond the maximum answers ErrSecurityPINLocked
  // without comparing, the wrong PIN of the last slot locks
  // (ErrSecurityPINAttemptLimit), the others answer ErrInvalidSecurityPIN;
  // the right PIN clears the count and the lock.
  kernel::Result<void> verifySecurityPIN(const kernel::Context& ctx, const Id& user_id, std::string_view pin) const;
  kernel::Result<void> clearSecurityPINLockState(const kernel::Context& ctx, const Id& user_id) const;
  // "salt$hash" (both unpadded base64url) of the PIN's Argon2id hash.
  kernel::Result<Bytes> hashSecurityPIN(std::string_view pin) const;
  // Silent towards the client: mails a PIN reset link for an account's
  // address outside the cooldown; the run lasts at least
  // ForgotSecurityPINMinDuration. Errors: the store's, the repository's and
  // the delivery's.
  kernel::Result<void> ForgotSecurityPIN(const kernel::Context& ctx, std::string_view email,
                                         std::string_view requested_ip, std::string_view user_agent) const;
  // The signed-in owner of a locked PIN asks for the reset link, proving
  // itself by password or Microsoft re-authentication (tested before the
  // cooldown). Errors: ErrInvalidToken, ErrSecurityPINNotBlocked,
  // ErrInvalidPINResetPassword, ErrInvalidSSOReauth, ErrInvalidReauthMethod,
  // ErrSecurityPINResetRatelimit, the issuing's.
  kernel::Result<void> RequestSecurityPINReset(const kernel::Context& ctx, const Id& user_id, std::string_view method,
                                               std::string_view password, std::string_view reauth_token,
                                               std::string_view requested_ip, std::string_view user_agent) const;
  // A new PIN by the e-mailed link and the account password ("password"; a
  // wrong password keeps the link), or by a Microsoft re-authentication
  // ("microsoft"; open links are invalidated). Errors: ErrInvalidSecurityPIN,
  // ErrInvalidResetLink, ErrInvalidPINResetPassword, ErrInvalidSSOReauth,
  // ErrInvalidReauthMethod, ErrInvalidToken, the stores'.
  kernel::Result<void> ResetSecurityPIN(const kernel::Context& ctx, std::string_view raw_token, std::string_view method,
                                        std::string_view password, std::string_view reauth_token,
                                        std::string_view new_pin) const;
  kernel::Result<void> createAndSendSecurityPINReset(const kernel::Context& ctx, const User& user,
                                                     std::string_view requested_ip, std::string_view user_agent) const;
  // "pin" (verifySecurityPIN) or "password" (the account password, as
  // given); ErrInvalidCredentials for a wrong password,
  // ErrInvalidReauthMethod for another method.
  kernel::Result<void> authorizeWithPINOrPassword(const kernel::Context& ctx, const Id& user_id,
                                                  std::string_view method, std::string_view pin,
                                                  std::string_view password) const;

  // Issues a PIN action token (32 characters) for the action after a right
  // PIN, bound to the session when one is given (trimmed). Errors: those of
  // verifySecurityPIN (the PIN is checked before the action), "action is
  // required", "token store not configured", the store's.
  kernel::Result<std::string> VerifySecurityPINForAction(const kernel::Context& ctx, const Id& user_id,
                                                         std::string_view pin, std::string_view action) const;
  kernel::Result<std::string> VerifySecurityPINForActionInSession(const kernel::Context& ctx, const Id& user_id,
                                                                  std::string_view pin, std::string_view action,
                                                                  std::string_view session_id) const;
  kernel::Result<std::string> verifySecurityPINForAction(const kernel::Context& ctx, const Id& user_id,
                                                         std::string_view pin, std::string_view action,
                                                         std::string_view session_id) const;

  // ---- PIN action tokens ----
  // Success when the token (trimmed) names a live PIN action entry of this
  // user for this action (normalizeSensitiveAction) and, when the entry is
  // bound to a session, for session_id (trimmed; an empty one never
  // matches). ErrInvalidPINAction for every refusal;
  // ErrIdentityStoreUnavailable when the store cannot be read or written. The validating form
  // keeps the token until it expires; the consuming form uses it up, and of
  // concurrent callers with one token only one passes.
  kernel::Result<void> ValidateSecurityPINActionTokenInSession(const kernel::Context& ctx, const Id& user_id,
                                                               std::string_view action, std::string_view token,
                                                               std::string_view session_id) const;
  kernel::Result<void> ConsumeSecurityPINActionTokenInSession(const kernel::Context& ctx, const Id& user_id,
                                                              std::string_view action, std::string_view token,
                                                              std::string_view session_id) const;
  // The forms without a session: a token bound to a session fails them.
  kernel::Result<void> ValidateSecurityPINActionToken(const kernel::Context& ctx, const Id& user_id,
                                                      std::string_view action, std::string_view token) const;
  kernel::Result<void> ConsumeSecurityPINActionToken(const kernel::Context& ctx, const Id& user_id,
                                                     std::string_view action, std::string_view token) const;
  kernel::Result<void> validateSecurityPINActionToken(const kernel::Context& ctx, const Id& user_id,
                                                      std::string_view action, std::string_view token,
                                                      std::string_view session_id, bool consume) const;
  // The checks of a PIN action entry as read under key (nullopt: none),
  // then its use when consume is set.
  kernel::Result<void> judgePINActionEntry(const kernel::Context& ctx, const std::string& key,
                                           const std::optional<TokenValue>& stored, const Id& user_id,
                                           std::string_view normalized_action, std::string_view session_id,
                                           bool consume) const;

  // ---- passkeys (auth_webauthn.cpp; the records in auth_webauthn.hpp) ----
  // Every ceremony operation builds the relying party from the settings
  // first and fails with ErrWebAuthnNotConfigured, before reading or writing
  // anything, when they lack the id or every origin. A ceremony's state is
  // kept in the token store for the ceremony lifetime and taken by the
  // finish step in one atomic step, so a challenge token serves one finish
  // whatever its outcome. Each step records its service audit entry
  // ("auth.webauthn.register.begin", ".register.finish", ".login.begin",
  // ".login.finish"). Repository and token store errors pass through.

  // The ceremony lifetime (challengeTTL, 5 minutes when not positive).
  std::chrono::nanoseconds WebAuthnChallengeTTL() const;
  // The creation options for the signed-in user, excluding every passkey
  // already stored. Errors: ErrInvalidToken (empty id, no such user), the
  // decoding error of a stored credential that does not decode.
  kernel::Result<WebAuthnCeremonyStart> BeginWebAuthnRegistration(const kernel::Context& ctx, const Id& user_id) const;
  // Verifies the browser's registration response (raw JSON) and stores the
  // new passkey under name (webAuthnCredentialName). Errors:
  // ErrInvalidToken, ErrWebAuthnChallengeInvalid (unknown, used, expired,
  // another ceremony's or another user's token), ErrWebAuthnPayloadInvalid,
  // ErrWebAuthnVerificationFailed, ErrWebAuthnCredentialExists (the user
  // has that credential already; nothing stored), the database's
  // duplicate-key error when another account has it.
  kernel::Result<void> FinishWebAuthnRegistration(const kernel::Context& ctx, const Id& user_id,
                                                  std::string_view challenge_token, std::string_view credential,
                                                  std::string_view name) const;
  // The request options for the account of the address (trimmed,
  // lower-cased), allowing exactly its passkeys. Errors:
  // ErrInvalidCredentials (unknown or inactive), ErrEmailNotVerified,
  // ErrWebAuthnCredentialUnavailable (no passkey), a decoding error.
  kernel::Result<WebAuthnCeremonyStart> BeginWebAuthnLogin(const kernel::Context& ctx, std::string_view email) const;
  // The account the ceremony was begun for, when the assertion (raw JSON)
  // verifies; the passkey is stored again with its counter (a counter that
  // does not advance sets its clone warning without refusing) and
  // last_used_at. Errors: ErrWebAuthnChallengeInvalid,
  // ErrInvalidCredentials (the account is gone or inactive),
  // ErrWebAuthnCredentialUnavailable, ErrWebAuthnPayloadInvalid,
  // ErrWebAuthnVerificationFailed.
  kernel::Result<User> FinishWebAuthnLogin(const kernel::Context& ctx, std::string_view challenge_token,
                                           std::string_view credential) const;
  // Deletes every passkey of the user and audits "auth.webauthn.reset_setup"
  // "webauthn_credentials_deleted". ErrInvalidToken for the empty id; a
  // store error is returned before any audit.
  kernel::Result<void> DeleteWebAuthnSetup(const kernel::Context& ctx, const Id& user_id) const;
  // DeleteWebAuthnSetup after authorizeWithPINOrPassword (its errors).
  kernel::Result<void> ResetWebAuthnSetup(const kernel::Context& ctx, const Id& user_id, std::string_view method,
                                          std::string_view pin, std::string_view password) const;
  // The user's passkeys, oldest first, decoded; the first row that does not
  // decode fails the whole read.
  kernel::Result<std::vector<webauthn::Credential>> loadWebAuthnCredentials(const kernel::Context& ctx,
                                                                            const Id& user_id) const;
  // Stores the state under a new challenge token and gives the token.
  // ErrWebAuthnChallengeInvalid without a token store.
  kernel::Result<std::string> storeWebAuthnChallenge(const kernel::Context& ctx,
                                                     const WebAuthnChallengeEnvelope& envelope) const;
  // Takes the state of the token (trimmed) for the ceremony: the entry is
  // gone before the state is judged. ErrWebAuthnChallengeInvalid for an
  // empty, unknown, expired or unreadable token, another ceremony's state,
  // or a state whose expiry time has passed.
  kernel::Result<WebAuthnChallengeEnvelope> consumeWebAuthnChallenge(const kernel::Context& ctx,
                                                                     std::string_view challenge_token,
                                                                     std::string_view ceremony) const;

 private:
  struct AccessCheck {
    Id user_id;
    std::string session_id;
    std::optional<AuthSessionRecord> record;
    std::optional<TokenValue> extra;  // the entry of the extra key, as read with the session
  };
  kernel::Result<AccessCheck> checkAccessToken(const kernel::Context& ctx, std::string_view token,
                                               std::string_view extra_key = {}) const;
  kernel::Result<TokenPair> issueForNewSession(const kernel::Context& ctx, const User& user,
                                               std::chrono::nanoseconds refresh_ttl, bool long_lived,
                                               std::string_view user_agent, std::string_view ip,
                                               std::string_view provider, std::string_view device_hint) const;
  kernel::Result<TokenPair> issueTokensWithRefreshTTLAndClient(const kernel::Context& ctx, const User& user,
                                                               std::chrono::nanoseconds refresh_ttl, bool long_lived,
                                                               std::string_view session_id, std::string_view user_agent,
                                                               std::string_view ip, std::string_view provider,
                                                               std::string_view device_hint) const;
  kernel::Result<std::optional<TokenPair>> loadRefreshReplay(const kernel::Context& ctx, std::string_view jti,
                                                             const Id& user_id, std::string_view session_id) const;
  kernel::Result<std::optional<TokenPair>> waitForRefreshReplay(const kernel::Context& ctx, std::string_view jti,
                                                                const Id& user_id, std::string_view session_id) const;
  kernel::Result<TokenPair> rotateRefreshToken(const kernel::Context& ctx, const Id& user_id,
                                               std::string_view session_id, std::string_view jti, bool long_lived,
                                               std::string_view user_agent, std::string_view ip,
                                               std::string_view device_hint) const;
  // Applies fn to the user's current list atomically (compare-and-set with
  // retries) and writes the result without expiry.
  kernel::Result<void> mutateUserSessionIDs(
      const kernel::Context& ctx, const Id& user_id,
      const std::function<std::vector<std::string>(std::vector<std::string>)>& fn) const;
  // The clock's time, to the millisecond.
  kernel::Instant Now() const;
  // The secret text of a TOTP set-up row.
  kernel::Result<std::string> openTOTPSecret(const UserTOTP& row) const;
  // The code exchange: the token set too when the client offers it.
  kernel::Result<std::pair<MicrosoftClaims, std::optional<MicrosoftTokenSet>>> exchangeMicrosoftCode(
      const kernel::Context& ctx, std::string_view code, std::string_view code_verifier) const;
  MicrosoftOAuthTokenStore* microsoftTokenStore() const;
  struct StoredMicrosoftState {
    std::string key;
    TokenValue raw;
    MicrosoftStatePayload payload;
  };
  kernel::Result<StoredMicrosoftState> readMicrosoftState(const kernel::Context& ctx, std::string_view state) const;
  kernel::Result<void> takeMicrosoftState(const kernel::Context& ctx, const StoredMicrosoftState& stored) const;
  kernel::Result<MicrosoftAuthStart> beginMicrosoftFlow(const kernel::Context& ctx, MicrosoftStatePayload record,
                                                        std::string_view prompt) const;

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<RoleRepository> role_repo_;
  std::shared_ptr<TokenStore> tokens_;
  std::shared_ptr<core::email::EmailJobProducer> email_queue_;
  std::shared_ptr<EmailOutboxWriter> email_outbox_;
  std::shared_ptr<core::email::MessageSerializer> email_serializer_;
  std::shared_ptr<core::audit::AuditLogService> audit_;
  std::shared_ptr<MicrosoftSSO> sso_;
  std::shared_ptr<SecretProtector> protector_;
  std::shared_ptr<SecretProtector> ip_protector_;
  std::shared_ptr<AuthEmailBrandingResolver> email_branding_;
  EmailOTPSwitch email_otp_enabled_;
  kernel::config::AuthConfig cfg_;
  PasswordHasher hasher_;
  // What a sign-in without a usable account checks the password against
  // (made once with the hasher's parameters), so that it costs what a
  // wrong password costs.
  HashedSecret dummy_password_;
  // Seals the replay records; keyed from the refresh secret.
  std::shared_ptr<SecretProtector> replay_protector_;
  Clock clock_;
};

// Never fails. Without an e-mail queue the service gets a no-op queue that
// drops every job, unless deps.DisableLegacyNoopEmailQueue is set: then the
// queue stays absent.
std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<Repository> repo, std::shared_ptr<RoleRepository> role_repo,
                                            std::shared_ptr<TokenStore> tokens,
                                            std::shared_ptr<core::email::EmailJobProducer> email_queue,
                                            AuthServiceDependencies deps);

}  // namespace identity
