// Construction, settings and the password and permission operations of the
// identity service.
#include "identity/auth_service.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "core/email/enqueuer.hpp"
#include "identity/sessions/client_ip.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "kernel/timezone.hpp"

namespace identity {

using namespace std::chrono_literals;
using kernel::config::AuthConfig;

namespace {

// Both bounds are allowed values. A value outside them becomes the fallback and is not clamped to
// the nearer bound: with 15, 30 and 20 minutes, 45 becomes 20, not 30. Callers name the type
// explicitly because the minute literals would otherwise deduce a different type from the
// nanosecond field.
template <class Span>
void InRangeOr(Span& v, Span lo, Span hi, Span fallback) {
  if (v < lo || v > hi) v = fallback;
}

// The replay records' key: HMAC-SHA-256 of a fixed label under the refresh
// secret, so the key changes with the secret and is never the secret itself.
std::shared_ptr<SecretProtector> ReplayProtector(std::string_view refresh_secret) {
  // No secret means no protector, so whoever uses the result has to test for null first.
  if (refresh_secret.empty()) return nullptr;
  // Part of the key derivation: changing even one character gives another key, and records written
  // under the old one can no longer be opened.
  static constexpr std::string_view kLabel = "auth refresh replay record v1";
  // HMAC writes the whole 32-byte SHA-256 result through key.data(), so the key type must never be
  // shorter than that.
  AESGCMProtector::Key key{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), refresh_secret.data(), static_cast<int>(refresh_secret.size()),
       reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), key.data(), &len);
  return std::make_shared<AESGCMProtector>(key);
}

// A hash that no account holds, made with the hasher's parameters. Should
// the random source fail, a zero hash and salt of the same sizes serve as
// well: checking a password against them costs the same.
HashedSecret DummyPassword(const PasswordHasher& hasher, std::uint32_t key_len) {
  if (auto made = hasher.Hash("no account has this password"); made) return std::move(*made);
  // The parentheses matter: they ask for that many zero bytes, whereas braces around 16 would make
  // a single byte of value 16.
  return {.hash = std::vector<std::uint8_t>(key_len), .salt = std::vector<std::uint8_t>(16)};
}

}  // namespace

// Works on a copy and returns it with usable values in place of missing or unusable ones; no
// setting makes it fail. Running it twice changes nothing more, because every fallback passes its
// own check. A test with <= 0 treats zero as unset, while a test with < 0 keeps zero as a
// deliberate choice.
AuthConfig normalizeAuthConfig(AuthConfig c) {
  // A key of blanks counts as missing. If the pepper is blank as well, the key simply stays blank.
  if (kernel::text::TrimSpace(c.IPEncryptionKey).empty()) c.IPEncryptionKey = c.PasswordPepper;
  if (c.HashTime == 0) c.HashTime = 1;
  // In kilobytes, so the default is 64 MiB for each hash being computed. Several sign-ins at once
  // multiply it.
  if (c.HashMemoryKB == 0) c.HashMemoryKB = 65536;
  if (c.HashThreads == 0) c.HashThreads = 4;
  if (c.HashKeyLen == 0) c.HashKeyLen = 32;
  // An invitation without a lifetime lasts a day: its signed token, its
  // store entry and the figure in its e-mail agree.
  if (c.InviteTTL <= 0s) c.InviteTTL = 24h;
  // 15 and 30 minutes are themselves accepted; an unset 0 or a configured 60 both become 20
  // minutes.
  InRangeOr<std::chrono::nanoseconds>(c.PasswordResetTTL, 15min, 30min, 20min);
  InRangeOr<std::chrono::nanoseconds>(c.SecurityPINResetTTL, 15min, 30min, 20min);
  // Zero is kept and means no pause between requests; only a negative value gets the 2 minutes.
  // Compare EmailOTPResendCooldown below, where zero is replaced too.
  if (c.ForgotSecurityPINCooldown < 0s) c.ForgotSecurityPINCooldown = 2min;
  if (c.ForgotSecurityPINMinDuration < 0s) c.ForgotSecurityPINMinDuration = 0s;
  if (c.SecurityPINMaxAttempts <= 0) c.SecurityPINMaxAttempts = 5;
  if (c.SecurityPINLockDuration < 0s) c.SecurityPINLockDuration = 0s;
  if (c.SecurityPINActionTokenTTL <= 0s) c.SecurityPINActionTokenTTL = 5min;
  if (c.JWTAccessTTL <= 0s) c.JWTAccessTTL = 10min;
  if (c.JWTRefreshTTL <= 0s) c.JWTRefreshTTL = 1h;
  // Has to come after JWTRefreshTTL is settled. With both unset this gives 1 hour; with
  // JWTRefreshTTL at 30 minutes it gives 30 minutes. One line earlier it could copy a zero.
  if (c.JWTRefreshTOTPTTL <= 0s) c.JWTRefreshTOTPTTL = c.JWTRefreshTTL;
  // Has its own default and does not follow JWTRefreshTTL, so shortening that one leaves local
  // sign-ins at 24 hours.
  if (c.JWTLocalRefreshTTL <= 0s) c.JWTLocalRefreshTTL = 24h;
  if (c.SessionIdleTTL <= 0s) c.SessionIdleTTL = 15min;
  if (c.ForgotPasswordEmailCooldown < 0s) c.ForgotPasswordEmailCooldown = 2min;
  if (c.ForgotPasswordMinDuration < 0s) c.ForgotPasswordMinDuration = 0s;
  if (c.ForgotPasswordIPRateMax <= 0) c.ForgotPasswordIPRateMax = 10;
  if (c.ForgotPasswordIPRateWindow <= 0s) c.ForgotPasswordIPRateWindow = 15min;
  if (c.LoginIPRateMax <= 0) c.LoginIPRateMax = 5;
  if (c.LoginIPRateWindow <= 0s) c.LoginIPRateWindow = 1min;
  if (c.EmailOTPChallengeTTL <= 0s) c.EmailOTPChallengeTTL = 10min;
  // A length of 9 becomes 6, not 8: out of range means the default, as with InRangeOr.
  if (c.EmailOTPLength < 6 || c.EmailOTPLength > 8) c.EmailOTPLength = 6;
  InRangeOr<std::chrono::nanoseconds>(c.EmailOTPExpiry, 5min, 10min, 10min);
  // From 3 to 5 attempts are accepted. Both 2 and 6 become 5, so asking for fewer than 3 ends up
  // allowing more.
  if (c.EmailOTPMaxAttempts < 3 || c.EmailOTPMaxAttempts > 5) c.EmailOTPMaxAttempts = 5;
  if (c.EmailOTPResendCooldown <= 0s) c.EmailOTPResendCooldown = 60s;
  if (c.EmailOTPMaxResendPerHour <= 0) c.EmailOTPMaxResendPerHour = 5;
  return c;
}

// The order of initialisation matters: cfg_ is normalised first, hasher_ is built from it, and
// dummy_password_ is made with that hasher. C++ follows the order of the declarations in the
// class, not of this list, so those members must stay declared in this order. Making the dummy
// costs one full password hash at construction.
AuthService::AuthService(std::shared_ptr<Repository> repo, std::shared_ptr<RoleRepository> role_repo,
                         std::shared_ptr<TokenStore> tokens, std::shared_ptr<core::email::EmailJobProducer> email_queue,
                         AuthServiceDependencies deps)
    : repo_(std::move(repo)),
      role_repo_(std::move(role_repo)),
      tokens_(std::move(tokens)),
      email_queue_(std::move(email_queue)),
      email_outbox_(std::move(deps.EmailOutbox)),
      email_serializer_(std::move(deps.EmailSerializer)),
      audit_(std::move(deps.Audit)),
      sso_(std::move(deps.SSO)),
      protector_(std::move(deps.Protector)),
      email_branding_(std::move(deps.EmailBranding)),
      email_otp_enabled_(std::move(deps.EmailOTPEnabled)),
      cfg_(normalizeAuthConfig(std::move(deps.Config))),
      hasher_({.time = cfg_.HashTime,
               .memory_kb = cfg_.HashMemoryKB,
               .threads = cfg_.HashThreads,
               .key_len = cfg_.HashKeyLen},
              cfg_.PasswordPepper, deps.MaxConcurrentHashes),
      dummy_password_(DummyPassword(hasher_, cfg_.HashKeyLen)),
      replay_protector_(ReplayProtector(cfg_.JWTRefreshSecret)) {
  // Uses the normalised key, so with no IP key configured the protector is built from the password
  // pepper.
  ip_protector_ = NewIPSecretProtector(cfg_.IPEncryptionKey);
}

// The flag is read before `deps` is moved into the constructor. Code that uses the queue has to
// expect a null one when the flag is set.
std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<Repository> repo, std::shared_ptr<RoleRepository> role_repo,
                                            std::shared_ptr<TokenStore> tokens,
                                            std::shared_ptr<core::email::EmailJobProducer> email_queue,
                                            AuthServiceDependencies deps) {
  // A service built without a queue gets the legacy no-op queue, which drops
  // every job; with the flag set the queue stays absent.
  if (!email_queue && !deps.DisableLegacyNoopEmailQueue) email_queue = core::email::NoopEmailQueue();
  return std::make_shared<AuthService>(std::move(repo), std::move(role_repo), std::move(tokens), std::move(email_queue),
                                       std::move(deps));
}

// A plain assignment without a lock, as in the two setters below. Call them while the service is
// being set up, before other threads use it.
void AuthService::SetAuditLogger(std::shared_ptr<core::audit::AuditLogService> audit) { audit_ = std::move(audit); }

// The writer and its serializer are replaced as a pair; passing null for either clears it instead
// of keeping the old one.
void AuthService::SetEmailOutbox(std::shared_ptr<EmailOutboxWriter> outbox,
                                 std::shared_ptr<core::email::MessageSerializer> serializer) {
  email_outbox_ = std::move(outbox);
  email_serializer_ = std::move(serializer);
}

// An empty clock brings back the system clock, because Now tests for it on each call.
void AuthService::SetClock(Clock clock) { clock_ = std::move(clock); }

kernel::Instant AuthService::Now() const {
  return kernel::ToInstant(clock_ ? clock_() : std::chrono::system_clock::now());
}

// An empty string means there is no single sign-on, so callers must check for it before
// redirecting.
std::string AuthService::MicrosoftLogoutURL() const {
  if (!sso_) return "";
  return std::string(kernel::text::TrimSpace(sso_->LogoutURL(cfg_.SSOSuccessRedirectURL)));
}

// A setting that cannot be read counts as on, so a failing store leads to one more sign-in step
// and never to a skipped one. The error itself is lost here; call LoginEmailOTPEnabled to see it.
bool AuthService::IsLoginEmailOTPEnabled(const kernel::Context& ctx) const {
  auto on = LoginEmailOTPEnabled(ctx);
  return on ? *on : true;
}

// With no lookup function the e-mailed code is on. Otherwise the function is asked on every call,
// so a changed setting needs no restart.
kernel::Result<bool> AuthService::LoginEmailOTPEnabled(const kernel::Context& ctx) const {
  if (!email_otp_enabled_) return true;
  return email_otp_enabled_(ctx);
}

// For callers that may have no service: null counts as on, in line with the member function.
bool IsLoginEmailOTPEnabled(const AuthService* service, const kernel::Context& ctx) {
  return service == nullptr || service->IsLoginEmailOTPEnabled(ctx);
}

// ---- password sign-in ----

kernel::Result<User> AuthService::LoginWithEmailPassword(const kernel::Context& ctx, std::string_view email,
                                                         std::string_view password) const {
  // The address is trimmed and lowercased before the lookup, so accounts must be stored in lower
  // case to be found. Without a repository the result is "no such user", which then takes the
  // dummy-hash path below and not a configuration error.
  auto user = repo_ ? repo_->GetUserByEmail(ctx, kernel::text::ToLowerUnicode(kernel::text::TrimSpace(email)))
                    : kernel::Result<std::optional<User>>(std::nullopt);
  // A read that failed tells nothing about the address: a failure, not a
  // wrong password (after the same work, so that it answers no faster).
  if (!user) {
    (void)verifyPassword(password, dummy_password_.hash, dummy_password_.salt);
    return std::unexpected(user.error());
  }
  // An account without a hash or salt, such as one whose first password was never set, is treated
  // just like an unknown address.
  if (!user->has_value() || (*user)->password_hash.empty() || (*user)->salt_value.empty()) {
    // Nothing to check the password against: the same work all the same,
    // so that an unknown address answers no faster than a wrong password.
    (void)verifyPassword(password, dummy_password_.hash, dummy_password_.salt);
    return kernel::Fail(ErrInvalidCredentials());
  }
  // The password first: an unknown or inactive account answers like a wrong
  // password, and only the right password learns that an address is
  // unverified.
  if (!verifyPassword(password, (*user)->password_hash, (*user)->salt_value)) {
    return kernel::Fail(ErrInvalidCredentials());
  }
  // Checked before the e-mail address, so an account that is both inactive and unverified answers
  // as a wrong password does and reveals nothing about its state.
  if (!(*user)->is_active) return kernel::Fail(ErrInvalidCredentials());
  if (!(*user)->email_verified_at) return kernel::Fail(ErrEmailNotVerified());
  return std::move(**user);
}

// ---- roles and permissions ----

namespace {

const kernel::Error& ErrRoleRepoNotConfigured() {
  static const kernel::Error err("role repo not configured");
  return err;
}

}  // namespace

// Tells three failures apart: no repository, a failed read, and a name that matches nothing. Here
// a missing role is an error, whereas GetRoleByID passes on an empty optional.
kernel::Result<Id> AuthService::GetRoleIDByName(const kernel::Context& ctx, std::string_view name) const {
  if (!role_repo_) return kernel::Fail(ErrRoleRepoNotConfigured());
  auto role = role_repo_->GetRoleByName(ctx, name);
  if (!role) return std::unexpected(role.error());
  if (!role->has_value()) return kernel::Fail("role not found");
  return (*role)->id;
}

// A user who does not exist is a success with an empty optional. Callers have to test both layers
// before they use the value.
kernel::Result<std::optional<User>> AuthService::GetUserByID(const kernel::Context& ctx, const Id& id) const {
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  return repo_->GetUserByID(ctx, id);
}

kernel::Result<std::unordered_map<Id, User>> AuthService::GetUsersByIDs(const kernel::Context& ctx,
                                                                        const std::vector<Id>& ids) const {
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  return repo_->GetUsersByIDs(ctx, ids);
}

kernel::Result<std::optional<std::vector<std::string>>> AuthService::GetUserRoleNames(const kernel::Context& ctx,
                                                                                      const Id& id) const {
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  return repo_->GetUserRoleNames(ctx, id);
}

// Runs the write inside a transaction and carries the stored name out through `out`, because the
// transaction body can return only success or failure.
kernel::Result<std::string> AuthService::UpdateUserTimezone(const kernel::Context& ctx, const Id& user_id,
                                                            std::string_view zone) const {
  std::optional<std::string> out;
  auto done = inOneTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto r = updateUserTimezoneWrites(tx, user_id, zone);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // Safe to dereference without a test: the body reports success only after it has filled `out`.
  return std::move(*out);
}

// The checks come before the write, and the normalised name is what is stored and returned, so it
// may differ from what the caller sent.
kernel::Result<std::string> AuthService::updateUserTimezoneWrites(const kernel::Context& ctx, const Id& user_id,
                                                                  std::string_view zone) const {
  if (user_id.Empty()) return kernel::Fail("user_id is required");
  auto name = kernel::timezone::Normalize(zone);
  if (!name) return std::unexpected(name.error());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  if (auto r = repo_->UpdateUserTimezone(ctx, user_id, *name); !r) return std::unexpected(r.error());
  return *name;
}

kernel::Result<std::optional<Role>> AuthService::GetRoleByID(const kernel::Context& ctx, const Id& id) const {
  if (!role_repo_) return kernel::Fail(ErrRoleRepoNotConfigured());
  return role_repo_->GetRoleByID(ctx, id);
}

// A key that no permission has gives false, not an error. A failed read is reported, so callers
// must not take it for "no PIN needed".
kernel::Result<bool> AuthService::PermissionRequiresPIN(const kernel::Context& ctx, std::string_view key) const {
  if (!role_repo_) return kernel::Fail(ErrRoleRepoNotConfigured());
  auto p = role_repo_->GetPermissionByKey(ctx, key);
  if (!p) return std::unexpected(p.error());
  return p->has_value() && (*p)->requires_pin;
}

// Gives the main role first, then the further ones in their order, without empties or repeats. A
// role_id of 7 with role_ids 3, 7 and an empty one gives 7, 3. A null user gives an empty list.
std::vector<Id> AuthService::collectAuthUserRoleIDs(const User* user) {
  std::vector<Id> out;
  if (user == nullptr) return out;
  auto add = [&](const Id& id) {
    if (id.Empty() || std::find(out.begin(), out.end(), id) != out.end()) return;
    out.push_back(id);
  };
  add(user->role_id);
  for (const auto& id : user->role_ids) add(id);
  return out;
}

// CheckPermission reduced to yes or no; use that one directly when the rest of the grant is
// needed.
kernel::Result<bool> AuthService::HasPermission(const kernel::Context& ctx, const Id& user_id,
                                                std::string_view key) const {
  auto grant = CheckPermission(ctx, user_id, key);
  if (!grant) return std::unexpected(grant.error());
  return grant->held;
}

kernel::Result<PermissionGrant> AuthService::CheckPermission(const kernel::Context& ctx, const Id& user_id,
                                                             std::string_view key) const {
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  if (!role_repo_) return kernel::Fail(ErrRoleRepoNotConfigured());
  // Only role_permissions grant: no role name or code counts by itself. The
  // user's roles are read afresh, so a removed link or permission takes
  // effect on the next request.
  auto grant = role_repo_->GetUserPermissionGrant(ctx, user_id, key);
  // The failure is wrapped so that callers can tell an unreachable store from a refusal. A user
  // who simply lacks the permission is a success with `held` false.
  if (!grant) return std::unexpected(IdentityStoreUnavailable(grant.error()));
  return *grant;
}

kernel::Result<std::vector<Permission>> AuthService::GetPermissionsByRoleID(const kernel::Context& ctx,
                                                                            const Id& role_id) const {
  if (!role_repo_) return kernel::Fail(ErrRoleRepoNotConfigured());
  return role_repo_->ListPermissionsByRoleID(ctx, role_id);
}

// Merges the permissions of all the user's roles, with one query per role. An unknown user has an
// empty list, but a failed read for any one role fails the whole call, so a partial list is never
// returned.
kernel::Result<std::vector<Permission>> AuthService::GetPermissionsByUserID(const kernel::Context& ctx,
                                                                            const Id& user_id) const {
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  if (!role_repo_) return kernel::Fail(ErrRoleRepoNotConfigured());
  auto user = repo_->GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  std::vector<Permission> out;
  if (!user->has_value()) return out;
  std::map<std::string, bool, std::less<>> seen;
  for (const auto& role_id : collectAuthUserRoleIDs(&**user)) {
    auto perms = role_repo_->ListPermissionsByRoleID(ctx, role_id);
    if (!perms) return std::unexpected(perms.error());
    for (auto& p : *perms) {
      // Merged by the trimmed key, or by the raw id when the key is blank.
      auto trimmed = kernel::text::TrimSpace(p.key);
      // The prefixes keep the two kinds apart, so a key whose text happened to equal some id's
      // bytes could not hide that permission. The length is passed explicitly because raw id bytes
      // may include zeros.
      std::string merge_key = trimmed.empty()
                                  ? "id:" + std::string(reinterpret_cast<const char*>(p.id.Data().data()), Id::kSize)
                                  : "key:" + std::string(trimmed);
      // emplace reports false when the key is already there. The first copy is kept, so where
      // roles share a permission the entry from the main role wins.
      if (!seen.emplace(std::move(merge_key), true).second) continue;
      out.push_back(std::move(p));
    }
  }
  // Sorts by name without regard to case or outer blanks, then by key. Keys that differ only in
  // case are separate entries above but compare equal here; the stable sort then leaves them in
  // role order, so the result does not vary between calls.
  std::stable_sort(out.begin(), out.end(), [](const Permission& a, const Permission& b) {
    auto an = kernel::text::ToLowerUnicode(kernel::text::TrimSpace(a.name)),
         bn = kernel::text::ToLowerUnicode(kernel::text::TrimSpace(b.name));
    if (an != bn) return an < bn;
    return kernel::text::ToLowerASCII(kernel::text::TrimSpace(a.key)) <
           kernel::text::ToLowerASCII(kernel::text::TrimSpace(b.key));
  });
  return out;
}

}  // namespace identity
