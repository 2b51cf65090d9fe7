// Accounts: self-registration with its verification e-mail, invitations by
// an administrator with the set-password link (signed with the access secret,
// or an opaque token without one), setting the first password from that
// link, and the verification of the address.
#include <boost/json/object.hpp>

#include "identity/accounts/auth_dispatch.hpp"
#include "identity/accounts/auth_email_templates.hpp"
#include "identity/auth_service.hpp"
#include "identity/sessions/jwt.hpp"
#include "kernel/database_error.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "kernel/uuid.hpp"

namespace identity {

using namespace std::chrono_literals;

namespace {

// Size of the random value when the link carries the token itself: 32 bytes are 256 bits.
constexpr std::size_t kLinkTokenBytes = 32;
// The id of a signed invitation is random as well, because the key of its store entry is derived
// from it.
constexpr std::size_t kInviteJTIBytes = 24;
// Written into the type claim and demanded when reading, so that another token signed with the
// same access secret is not accepted as an invitation.
constexpr std::string_view kInviteTokenType = "invite_set_password";
// MySQL's error number for a value that already exists in a unique key.
constexpr unsigned kDuplicateKey = 1062;

using kernel::text::Trimmed;

// Look-ups, stored addresses and the invitation's e-mail claim all pass through here, so spellings
// that differ only in case or outer blanks mean the same account.
std::string NormalEmail(std::string_view email) { return kernel::text::ToLowerUnicode(kernel::text::TrimSpace(email)); }

// Token entries hold the id's raw bytes, not its text form; IdOf is the reverse and has to change
// together with this.
TokenValue IdValue(const Id& id) { return TokenValue(id.Data().begin(), id.Data().end()); }

// Bytes that form no id and the empty id both give nullopt, which the callers answer as an invalid
// token.
std::optional<Id> IdOf(const TokenValue& v) {
  auto id = Id::FromBytes(std::span<const std::uint8_t>(v));
  if (!id || id->Empty()) return std::nullopt;
  return *id;
}

// Keeps "not given" apart from a value: an empty phone becomes no value at all.
std::optional<std::string> OptionalText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// A new active account of registration and invitation: a fresh id, the
// time zone "UTC", the primary role first among the role ids.
User NewAccount(std::string address, std::string username, std::string_view first_name, std::string_view last_name,
                std::string_view mobile_phone, const Id& role_id, std::vector<Id> role_ids) {
  // The password hash and salt are not filled in here. Registration adds them afterwards; for an
  // invitation the empty hash is what ResendInviteSetPassword later reads as "no password chosen
  // yet".
  User user;
  user.id = kernel::uuidv7::MustNew();
  user.email = std::move(address);
  user.username = std::move(username);
  user.first_name = std::string(first_name);
  user.last_name = std::string(last_name);
  user.mobile_phone = OptionalText(mobile_phone);
  user.timezone = "UTC";
  user.role_id = role_id;
  user.role_ids = std::move(role_ids);
  // Reads the primary role and the list from the user, so both must have been set before this
  // call.
  user.role_ids = AuthService::collectAuthUserRoleIDs(&user);
  user.is_active = true;
  return user;
}

// Whole seconds, as the iat and exp claims of a JWT are counted here; a fraction is cut off, so
// 10.9 becomes 10.
std::int64_t Unix(kernel::Instant t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- registration ----

kernel::Result<User> AuthService::RegisterWithEmail(const kernel::Context& ctx, std::string_view email,
                                                    std::string_view username, std::string_view first_name,
                                                    std::string_view last_name, std::string_view mobile_phone,
                                                    std::string_view password, const Id& role_id) const {
  // The input is checked before the repository, so a missing field is refused in the same way even
  // when no repository is configured.
  const std::string address = NormalEmail(email);
  const std::string name = Trimmed(username);
  if (name.empty()) return kernel::Fail(ErrUsernameRequired());
  if (address.empty() || password.empty()) return kernel::Fail(ErrRegisterFieldsRequired());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // Looked up before hashing, so no hash is computed for a name that is already taken.
  auto taken = repo_->GetUserByUsername(ctx, name);
  if (!taken) return std::unexpected(taken.error());
  if (taken->has_value()) return kernel::Fail(ErrUsernameTaken());
  auto hashed = hashPassword(password);
  if (!hashed) return std::unexpected(hashed.error());

  User user = NewAccount(address, name, first_name, last_name, mobile_phone, role_id, {});
  user.password_hash = hashed->hash;
  user.salt_value = hashed->salt;

  // The id was made by NewAccount and not by the insert, so the token can name the account before
  // its row exists.
  auto job = buildEmailVerificationJob(ctx, user);
  if (!job) return std::unexpected(job.error());
  // The job may be the empty one returned when verification is not set up. It is marked and handed
  // on all the same, so registration takes one path with and without a link.
  job->metadata["skip_send"] = "true";
  job->tags["source"] = "register";
  if (auto created = createUserAndDispatchEmail(ctx, user, *job); !created) return std::unexpected(created.error());
  return user;
}

// Without a token store or a verification URL the result is an empty job, not an error. Otherwise
// the entry is stored before the link is put together, so a link never goes into a job without its
// entry. The plain token appears only in the link; the store is given a key derived from it.
kernel::Result<core::email::EmailJob> AuthService::buildEmailVerificationJob(const kernel::Context& ctx,
                                                                             const User& user) const {
  if (!tokens_ || cfg_.EmailVerifyURL.empty()) return core::email::EmailJob{};
  auto token = randomToken(kLinkTokenBytes);
  if (!token) return std::unexpected(token.error());
  if (auto stored =
          tokens_->Set(ctx, HashedTokenKey(kEmailVerifyKeyPrefix, *token), IdValue(user.id), cfg_.EmailVerifyTTL);
      !stored) {
    return std::unexpected(stored.error());
  }
  const std::string link = appendTokenLink(cfg_.EmailVerifyURL, *token);
  return core::email::EmailJob{.message_type = "email_verify",
                               .to = user.email,
                               .subject = "Verify your email",
                               .template_name = "auth.email_verify",
                               .text_body = "Click this link to verify your email: " + link,
                               .tags = {{"message_type", "email_verify"}, {"template", "auth_email_verify"}}};
}

// Taking the token and marking the address belong together: a token spent without the mark would
// leave the address unverified and the link of no further use.
kernel::Result<void> AuthService::VerifyEmail(const kernel::Context& ctx, std::string_view token) const {
  return inOneTransaction(ctx, [&](const kernel::Context& tx) { return verifyEmailWrites(tx, token); });
}

kernel::Result<void> AuthService::verifyEmailWrites(const kernel::Context& ctx, std::string_view token) const {
  if (token.empty() || !tokens_) return kernel::Fail(ErrInvalidToken());
  // One step: of concurrent uses of a link exactly one takes it.
  auto taken = tokens_->Take(ctx, HashedTokenKey(kEmailVerifyKeyPrefix, token));
  if (!taken) return std::unexpected(taken.error());
  // An unknown, an expired and an already used token look alike here: there is no entry to take.
  if (!taken->has_value()) return kernel::Fail(ErrInvalidToken());
  auto user_id = IdOf(**taken);
  if (!user_id) return kernel::Fail(ErrInvalidToken());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  return repo_->MarkEmailVerified(ctx, *user_id);
}

// ---- invitations ----

kernel::Result<User> AuthService::InviteUser(const kernel::Context& ctx, std::string_view email,
                                             std::string_view username, std::string_view first_name,
                                             std::string_view last_name, std::string_view mobile_phone,
                                             const Id& role_id) const {
  // The empty list means no roles beyond the primary one.
  return InviteUserWithRoles(ctx, email, username, first_name, last_name, mobile_phone, role_id, {});
}

kernel::Result<User> AuthService::InviteUserWithRoles(const kernel::Context& ctx, std::string_view email,
                                                      std::string_view username, std::string_view first_name,
                                                      std::string_view last_name, std::string_view mobile_phone,
                                                      const Id& role_id, const std::vector<Id>& role_ids) const {
  // Carries the user out of the block, which itself can only report success or failure. The block
  // succeeds only after setting it, so it is engaged whenever done holds no error.
  std::optional<User> out;
  auto done = inOneTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto r = inviteUserWithRolesWrites(tx, email, username, first_name, last_name, mobile_phone, role_id, role_ids);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return std::move(*out);
}

// Called inside the transaction of InviteUserWithRoles. The address is checked before the name, so
// when both are taken the answer is ErrEmailTaken.
kernel::Result<User> AuthService::inviteUserWithRolesWrites(const kernel::Context& ctx, std::string_view email,
                                                            std::string_view username, std::string_view first_name,
                                                            std::string_view last_name, std::string_view mobile_phone,
                                                            const Id& role_id, const std::vector<Id>& role_ids) const {
  const std::string address = NormalEmail(email);
  const std::string name = Trimmed(username);
  if (name.empty()) return kernel::Fail(ErrUsernameRequired());
  if (address.empty()) return kernel::Fail(ErrInviteFieldsRequired());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  auto by_email = repo_->GetUserByEmail(ctx, address);
  if (!by_email) return std::unexpected(by_email.error());
  if (by_email->has_value()) return kernel::Fail(ErrEmailTaken());
  auto by_name = repo_->GetUserByUsername(ctx, name);
  if (!by_name) return std::unexpected(by_name.error());
  if (by_name->has_value()) return kernel::Fail(ErrUsernameTaken());

  User user = NewAccount(address, name, first_name, last_name, mobile_phone, role_id, role_ids);

  // Stores the link's token and prepares the mail first; the account and the mail are then handed
  // over in one call.
  auto job = buildInviteSetPasswordJob(ctx, user);
  if (!job) return std::unexpected(job.error());
  if (auto created = createUserAndDispatchEmail(ctx, user, *job); !created) {
    // The address was free at the look-up above and taken by a concurrent
    // create before the insert: answered as the look-up would have.
    if (kernel::DatabaseErrorNumber(created.error()) == kDuplicateKey) {
      // The duplicate may also be the username. Then no account is found under the address, and
      // the database error goes back unchanged.
      if (auto now = repo_->GetUserByEmail(ctx, address); now && now->has_value()) return kernel::Fail(ErrEmailTaken());
    }
    return std::unexpected(created.error());
  }
  return user;
}

// Returns the signed token together with its jti: the token goes into the link, while the caller
// needs the jti for the key of the store entry.
kernel::Result<std::pair<std::string, std::string>> AuthService::issueInviteJWT(const User* user) const {
  if (user == nullptr || user->id.Empty()) return kernel::Fail(ErrInvalidToken());
  auto jti = randomToken(kInviteJTIBytes);
  if (!jti) return std::unexpected(jti.error());
  // Read once, so iat and exp are exactly InviteTTL apart: issued at 1000 with a lifetime of one
  // hour, the token carries exp 4600.
  const auto now = Now();
  boost::json::object claims;
  claims["type"] = kInviteTokenType;
  claims["sub"] = user->id.ToString();
  claims["email"] = NormalEmail(user->email);
  claims["jti"] = *jti;
  claims["iat"] = Unix(now);
  claims["exp"] = Unix(kernel::InstantAfter(now, cfg_.InviteTTL));
  return std::pair{jwt::SignHS256(claims, cfg_.JWTAccessSecret), std::move(*jti)};
}

// Each kind of failure gives the same ErrInvalidToken. SetPasswordWithInviteToken takes it only as
// "no valid signed invitation" and goes on to try the opaque form.
kernel::Result<AuthService::InviteClaims> AuthService::parseInviteJWT(std::string_view token) const {
  if (kernel::text::TrimSpace(token).empty() || cfg_.JWTAccessSecret.empty()) return kernel::Fail(ErrInvalidToken());
  auto claims = jwt::VerifyHMAC(token, cfg_.JWTAccessSecret, Now());
  if (!claims) return kernel::Fail(ErrInvalidToken());
  // A missing claim and one that is not text both give nullptr. The pointers reach into claims,
  // which therefore has to outlive them.
  const auto text = [&](std::string_view name) -> const boost::json::string* {
    auto it = claims->find(name);
    return it != claims->end() && it->value().is_string() ? &it->value().as_string() : nullptr;
  };
  const auto* type = text("type");
  const auto* sub = text("sub");
  const auto* email = text("email");
  const auto* jti = text("jti");
  // The order of the tests matters: each pointer is compared with nullptr before its text is read.
  if (type == nullptr || *type != kInviteTokenType || sub == nullptr || sub->empty() || email == nullptr ||
      jti == nullptr || kernel::text::TrimSpace(*email).empty() || kernel::text::TrimSpace(*jti).empty()) {
    return kernel::Fail(ErrInvalidToken());
  }
  auto user_id = Id::Parse(std::string_view(*sub));
  if (!user_id) return kernel::Fail(ErrInvalidToken());
  return InviteClaims{.user_id = *user_id, .jti = std::string(*jti), .email = NormalEmail(*email)};
}

// The link has two forms. With an access secret it carries a signed token and the entry's key
// comes from the jti; without one it carries a random token and the key comes from that token.
// SetPasswordWithInviteToken rebuilds the key by the same rule, so the two must change together.
kernel::Result<core::email::EmailJob> AuthService::buildInviteSetPasswordJob(const kernel::Context& ctx,
                                                                             const User& user) const {
  if (!tokens_ || cfg_.SetPasswordURL.empty()) return core::email::EmailJob{};
  std::string link_token;
  std::string key;
  if (!cfg_.JWTAccessSecret.empty()) {
    auto issued = issueInviteJWT(&user);
    if (!issued) return std::unexpected(issued.error());
    link_token = std::move(issued->first);
    key = HashedTokenKey(kInviteKeyPrefix, issued->second);
  } else {
    auto token = randomToken(kLinkTokenBytes);
    if (!token) return std::unexpected(token.error());
    link_token = std::move(*token);
    key = HashedTokenKey(kInviteKeyPrefix, link_token);
  }
  // The entry gets the same lifetime as the exp claim, so signature and entry run out together.
  // The entry is what makes a signed link usable once: the signature alone would stay valid until
  // exp.
  if (auto stored = tokens_->Set(ctx, key, IdValue(user.id), cfg_.InviteTTL); !stored) {
    return std::unexpected(stored.error());
  }
  const std::string link = appendTokenLink(cfg_.SetPasswordURL, link_token);
  auto mail = buildInviteSetPasswordEmail(user, link, cfg_.InviteTTL);
  return core::email::EmailJob{
      .message_type = "invite_set_password",
      .to = user.email,
      .subject = std::move(mail.subject),
      .template_name = "auth.invite_set_password",
      .text_body = std::move(mail.text_body),
      .html_body = std::move(mail.html_body),
      .tags = {{"message_type", "invite_set_password"}, {"template", "auth_invite_set_password"}}};
}

// Each call makes a new token under its own key; entries of earlier links are not touched here.
kernel::Result<void> AuthService::sendInviteSetPassword(const kernel::Context& ctx, const User& user) const {
  auto job = buildInviteSetPasswordJob(ctx, user);
  if (!job) return std::unexpected(job.error());
  return dispatchPreparedEmailJob(ctx, *job);
}

// Names each obstacle as an error and keeps no cooldown, unlike ResendInviteSetPassword, which
// passes over the same cases in silence.
kernel::Result<void> AuthService::SendInviteSetPasswordForUser(const kernel::Context& ctx, const Id& user_id) const {
  if (!tokens_ || kernel::text::TrimSpace(cfg_.SetPasswordURL).empty()) {
    return kernel::Fail("invite set-password is not configured");
  }
  if (user_id.Empty()) return kernel::Fail("invalid user id");
  auto user = GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value()) return kernel::Fail("user not found");
  if (kernel::text::TrimSpace((*user)->email).empty()) return kernel::Fail("user email is empty");
  return sendInviteSetPassword(ctx, **user);
}

// Success does not mean that a mail went out: an unknown, inactive or already set-up account and a
// running cooldown all return without an error. Errors are left for failures of the look-ups, the
// token store or the dispatch.
kernel::Result<void> AuthService::ResendInviteSetPassword(const kernel::Context& ctx, const Id& user_id) const {
  // Lives until the function returns, so it spans the silent early returns as well as the full
  // path.
  const MinimumDuration wait{.minimum = cfg_.ForgotPasswordMinDuration};

  if (!tokens_ || !repo_ || kernel::text::TrimSpace(cfg_.SetPasswordURL).empty() || user_id.Empty()) return {};
  const std::string key = std::string(kInviteResendCooldownPrefix) + user_id.ToString();
  // A cooldown of zero or less switches the waiting time off, and then its key is neither read nor
  // written.
  const bool cooldown = cfg_.ForgotPasswordEmailCooldown > 0ns;
  if (cooldown) {
    auto held = tokens_->Get(ctx, key);
    if (!held) return std::unexpected(held.error());
    if (held->has_value()) return {};
  }
  auto user = repo_->GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value()) return {};
  const User& u = **user;
  // A stored password hash means the first password has been chosen, so no further invitation is
  // sent.
  if (!u.is_active || kernel::text::TrimSpace(u.email).empty() || !u.password_hash.empty()) return {};
  if (auto sent = sendInviteSetPassword(ctx, u); !sent) return sent;
  // Written only after a successful dispatch, so a failed one can be repeated at once.
  if (cooldown) return tokens_->Set(ctx, key, TokenValue{'1'}, cfg_.ForgotPasswordEmailCooldown);
  return {};
}

// Works in two parts: the token is resolved to a store entry and a user by reading only, then the
// entry is used up and the password stored together. The first part may fail at any point without
// spending the link.
kernel::Result<void> AuthService::SetPasswordWithInviteToken(const kernel::Context& ctx, std::string_view token,
                                                             std::string_view password) const {
  if (token.empty() || password.empty()) return kernel::Fail(ErrSetPasswordFieldsRequired());
  if (!tokens_ || !repo_) return kernel::Fail(ErrInvalidToken());

  std::string key;
  std::optional<Id> expected;
  // A token that fails as a signed one is not refused yet but looked up whole as an opaque one. An
  // expired signed link lands there too and finds nothing, since its entry was stored under the
  // jti.
  if (auto claims = parseInviteJWT(token)) {
    key = HashedTokenKey(kInviteKeyPrefix, claims->jti);
    expected = claims->user_id;
  } else {
    key = HashedTokenKey(kInviteKeyPrefix, token);
  }
  auto stored = tokens_->Get(ctx, key);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return kernel::Fail(ErrInvalidToken());
  // Kept for the later delete, which goes through only if the entry still holds this same value.
  const TokenValue value = **stored;
  auto user_id = IdOf(value);
  // For a signed link the user in the claims must also be the user in the entry; an opaque link
  // has only the entry to go by.
  if (!user_id || (expected && *expected != *user_id)) return kernel::Fail(ErrInvalidToken());

  // Hashed before the transaction begins, so that no transaction is held open during the
  // computation.
  auto hashed = hashPassword(password);
  if (!hashed) return std::unexpected(hashed.error());

  // The entry is used up in the transaction that stores the password: a
  // failing step keeps the link usable, and of concurrent uses the second
  // waits on the first one's delete and then finds nothing.
  const auto apply = [&](const kernel::Context& tx, Repository& repo) -> kernel::Result<void> {
    auto consumed = tokens_->CompareAndDelete(tx, key, value);
    if (!consumed) return std::unexpected(consumed.error());
    if (!*consumed) return kernel::Fail(ErrInvalidToken());
    if (auto set = repo.SetUserPassword(tx, *user_id, hashed->hash, hashed->salt); !set) return set;
    // The link was sent to the account's address, so using it also shows that the address is
    // reachable.
    return repo.MarkEmailVerified(tx, *user_id);
  };
  // Inside the transaction the writes have to go through the repository and context handed to the
  // block, not repo_ and ctx. A repository without transaction support runs the same steps
  // directly.
  if (auto* transactional = dynamic_cast<TransactionalRepository*>(repo_.get())) {
    return transactional->WithTransaction(
        ctx, [&](const kernel::Context& tx, Repository& repo, EmailOutboxWriter&) { return apply(tx, repo); });
  }
  return apply(ctx, *repo_);
}

}  // namespace identity
