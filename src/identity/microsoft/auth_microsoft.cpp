// Microsoft identities of accounts: sign-in with a code or with an ID token
// the browser obtained, linking and unlinking, and the sealed Microsoft
// tokens with their refresh.
#include <boost/json.hpp>

#include "identity/auth_service.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace identity {

using kernel::text::ToLowerASCII;
using kernel::text::TrimSpace;

namespace {

using kernel::text::Trimmed;

// The function-local static is built once, on first use and thread-safely, so the returned
// reference stays valid for later callers.
const kernel::Error& ErrMicrosoftTokenStoreNotConfigured() {
  static const kernel::Error err("microsoft oauth token store is not configured");
  return err;
}
const kernel::Error& ErrSubjectEmpty() {
  static const kernel::Error err("microsoft subject is empty");
  return err;
}

// The provider a caller names, trimmed and lower-cased; only "microsoft".
kernel::Result<void> RequireMicrosoftProvider(std::string_view provider) {
  // Both sides are compared in lower case without outer blanks, so " Microsoft " passes; an empty
  // provider is refused, not defaulted.
  if (ToLowerASCII(TrimSpace(provider)) != kMicrosoftProvider) return kernel::Fail(ErrUnsupportedSSOProvider());
  return {};
}

// Entra's answers to a refresh that only a new interactive sign-in can cure.
bool NeedsNewSignIn(const kernel::Error& err) {
  // The decision rests on the text of the error message, lower-cased first, so "Invalid_Grant"
  // matches too. An error without one of the three codes counts as a plain failure and leaves the
  // stored tokens in place.
  const auto text = ToLowerASCII(err.Message());
  return text.find("invalid_grant") != std::string::npos || text.find("interaction_required") != std::string::npos ||
         text.find("consent_required") != std::string::npos;
}

// Copies the bytes one for one, with no check of their encoding.
std::string Text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// Picks the first value that is not blank and trims it: {"", "  ", " v1 "} gives "v1". An empty
// list or only blank values give "", which the callers pass on as the code verifier.
std::string msFirstNonEmpty(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (!TrimSpace(v).empty()) return Trimmed(v);
  }
  return "";
}

// Turns a blank-separated scope list into one joined by ", ". For "openid  profile\tUser.Read" the
// loop takes "openid", then "profile", then "User.Read" and returns "openid, profile, User.Read";
// a blank scope gives "".
std::string normalizeMicrosoftScopeCSV(std::string_view scope) {
  std::string out;
  std::string_view rest = TrimSpace(scope);
  while (!rest.empty()) {
    const auto end = rest.find_first_of(" \t\r\n\v\f");
    if (!out.empty()) out += ", ";
    out += rest.substr(0, end);
    // Trimming the remainder swallows a run of blanks, so no empty entry is added. After the last
    // word end is npos; the empty view then ends the loop, where substr(npos) would throw.
    rest = end == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(end));
  }
  return out;
}

// Yields null both when there is no repository and when the repository does not implement the
// token store, so callers must test it. The pointer is borrowed from repo_ and must not be
// deleted.
MicrosoftOAuthTokenStore* AuthService::microsoftTokenStore() const {
  return dynamic_cast<MicrosoftOAuthTokenStore*>(repo_.get());
}

// Hides the two kinds of SSO client from sign-in and linking: claims come back from either, tokens
// only from a client that is also a MicrosoftTokenExchanger.
kernel::Result<std::pair<MicrosoftClaims, std::optional<MicrosoftTokenSet>>> AuthService::exchangeMicrosoftCode(
    const kernel::Context& ctx, std::string_view code, std::string_view code_verifier) const {
  using Out = std::pair<MicrosoftClaims, std::optional<MicrosoftTokenSet>>;
  if (!sso_) return kernel::Fail(ErrSSONotConfigured());
  if (const auto* exchanger = dynamic_cast<const MicrosoftTokenExchanger*>(sso_.get())) {
    auto got = exchanger->ExchangeCodeAndTokens(ctx, code, code_verifier);
    if (!got) return std::unexpected(got.error());
    // The exchanger puts tokens first and claims second, while the callers expect claims first,
    // hence the swap.
    return Out{std::move(got->second), std::move(got->first)};
  }
  auto claims = sso_->ExchangeCode(ctx, code);
  if (!claims) return std::unexpected(claims.error());
  // The missing token set tells the callers to skip token storage; it is not an error.
  return Out{std::move(*claims), std::nullopt};
}

// ---- sign-in ----

kernel::Result<UserIdentity> AuthService::LoginWithMicrosoft(const kernel::Context& ctx, std::string_view code,
                                                             const std::vector<std::string>& code_verifiers) const {
  // The code is exchanged first because the account is looked up from the claims, and the tokens
  // are stored last because their row needs the user id of the resolved identity.
  auto exchanged = exchangeMicrosoftCode(ctx, code, msFirstNonEmpty(code_verifiers));
  if (!exchanged) return std::unexpected(exchanged.error());
  auto identity = resolveOrSyncMicrosoftIdentityByClaims(ctx, exchanged->first);
  if (!identity) return identity;
  if (exchanged->second) {
    // A failed store fails the whole sign-in, so a token set without a refresh token, tenant id or
    // object id ends here with an error.
    if (auto stored = storeMicrosoftOAuthToken(ctx, identity->user_id, exchanged->first, *exchanged->second); !stored) {
      return std::unexpected(stored.error());
    }
  }
  return identity;
}

// Sign-in without a code exchange. The ID token is parsed, then verified, and only the verified
// claims reach the account lookup; no Microsoft tokens are stored on this path.
kernel::Result<UserIdentity> AuthService::ExchangeMicrosoftToken(const kernel::Context& ctx,
                                                                 std::string_view access_token,
                                                                 std::string_view id_token) const {
  if (TrimSpace(access_token).empty()) return kernel::Fail("access token is required");
  const auto token = TrimSpace(id_token);
  if (token.empty()) return kernel::Fail("id token is required");
  // The parsed claims are dropped: this step only turns away an unreadable token before the
  // verifier runs. Do not use them to choose an account.
  if (!parseMicrosoftClaimsFromIDToken(token)) return kernel::Fail("invalid id token claims");
  // The cast gives null for a missing SSO client as well as for one that cannot verify ID tokens,
  // so one test covers both.
  const auto* verifier = dynamic_cast<const MicrosoftIDTokenVerifier*>(sso_.get());
  if (verifier == nullptr) return kernel::Fail(ErrSSONotConfigured());
  auto verified = verifier->VerifyIDToken(ctx, token, Now());
  // A configuration error keeps its identity; every other verification failure becomes
  // ErrInvalidToken, so the caller does not learn which check failed.
  if (!verified) {
    if (verified.error().Is(ErrSSONotConfigured())) return std::unexpected(verified.error());
    return kernel::Fail(ErrInvalidToken());
  }
  return ExchangeMicrosoftEstablishedClaims(ctx, *verified);
}

// Expects claims that have already passed verification; only the expiry is checked again here, so
// raw parsed claims must not be passed in.
kernel::Result<UserIdentity> AuthService::ExchangeMicrosoftEstablishedClaims(const kernel::Context& ctx,
                                                                             const VerifiedIDToken& established) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  // Both values are whole seconds. With now at 1000, exp 1000 still passes and 999 is refused;
  // zero or a negative exp counts as expired.
  if (established.exp <= 0 || established.exp < now) return kernel::Fail(ErrInvalidToken());
  return resolveOrSyncMicrosoftIdentityByClaims(ctx, established.claims);
}

// Both sign-in paths end here. Claims are validated, the account found and the subject's owner
// checked before anything is written, so a refused sign-in leaves the stored identities as they
// were.
kernel::Result<UserIdentity> AuthService::resolveOrSyncMicrosoftIdentityByClaims(const kernel::Context& ctx,
                                                                                 const MicrosoftClaims& claims) const {
  const std::string subject = Trimmed(claims.subject);
  if (subject.empty()) return kernel::Fail(ErrSubjectEmpty());
  const std::string email = kernel::text::ToLowerUnicode(TrimSpace(claims.email));
  if (email.empty()) return kernel::Fail(ErrSSOEmailNotFound());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());

  // The account is chosen by its sso_email alone, never by its e-mail.
  auto user = repo_->GetUserBySSOEmail(ctx, email);
  if (!user) return std::unexpected(user.error());
  // No row and a row with an empty id are treated alike: sign-in does not create an account, it
  // answers that none is linked.
  if (!user->has_value() || (*user)->id.Empty()) return kernel::Fail(ErrSSONotLinked());
  const Id user_id = (*user)->id;

  auto by_subject = repo_->GetIdentityByProviderSubject(ctx, kMicrosoftProvider, subject);
  if (!by_subject) return std::unexpected(by_subject.error());
  // A subject held by user A cannot be moved to user B by signing in as B. A row with an empty
  // user id does not block, and is taken over by the upsert below.
  if (*by_subject && !(*by_subject)->user_id.Empty() && (*by_subject)->user_id != user_id) {
    return kernel::Fail(ErrSSOLinkedToAnotherUser());
  }

  // A sign-in with another Microsoft subject replaces the account's identity.
  auto by_user = repo_->GetIdentityByUserID(ctx, user_id);
  if (!by_user) return std::unexpected(by_user.error());
  // Subjects are compared without ASCII case, so a stored "AbC" and an incoming "abc" count as the
  // same and nothing is deleted. Identities of another provider are left alone.
  if (*by_user && (*by_user)->provider == kMicrosoftProvider && !TrimSpace((*by_user)->provider_subject).empty() &&
      ToLowerASCII(TrimSpace((*by_user)->provider_subject)) != ToLowerASCII(subject)) {
    if (auto r = repo_->DeleteIdentityByUserIDProvider(ctx, user_id, kMicrosoftProvider); !r) {
      return std::unexpected(r.error());
    }
  }

  UserIdentity identity;
  // Carrying over the id of the row already found for this subject makes the upsert refer to that
  // row; for a new subject the id stays at its default.
  if (*by_subject && !(*by_subject)->id.Empty()) identity.id = (*by_subject)->id;
  identity.user_id = user_id;
  identity.provider = std::string(kMicrosoftProvider);
  identity.provider_subject = subject;
  identity.email = email;
  // A blank name leaves the metadata at its default, while "Ann" is encoded as {"name":"Ann"}.
  if (const auto name = TrimSpace(claims.name); !name.empty()) {
    identity.metadata = kernel::json::Encode(boost::json::object{{"name", name}});
  }
  if (auto r = repo_->UpsertIdentity(ctx, identity); !r) return std::unexpected(r.error());

  // Reads the identity back so the caller gets it as stored; the locally built value is returned
  // only when the lookup finds nothing.
  auto stored = repo_->GetIdentityByProviderSubject(ctx, kMicrosoftProvider, subject);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  return identity;
}

// ---- linking ----

kernel::Result<UserIdentity> AuthService::LinkSSOForUser(const kernel::Context& ctx, const Id& user_id,
                                                         std::string_view provider, std::string_view code,
                                                         const std::vector<std::string>& code_verifiers) const {
  // The checks that need no exchange come first, because an OAuth authorization code can be
  // redeemed only once and a request that is bound to fail should not spend it.
  if (!sso_) return kernel::Fail(ErrSSONotConfigured());
  if (user_id.Empty()) return kernel::Fail(ErrUserNotFound());
  if (auto r = RequireMicrosoftProvider(provider); !r) return std::unexpected(r.error());
  if (TrimSpace(code).empty()) return kernel::Fail("authorization code is required");
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());

  auto user = repo_->GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value() || (*user)->id.Empty()) return kernel::Fail(ErrUserNotFound());

  auto exchanged = exchangeMicrosoftCode(ctx, code, msFirstNonEmpty(code_verifiers));
  if (!exchanged) return std::unexpected(exchanged.error());
  const auto& claims = exchanged->first;

  // Linking compares with the account e-mail (sign-in with sso_email).
  if (kernel::text::ToLowerUnicode(TrimSpace((*user)->email)) !=
      kernel::text::ToLowerUnicode(TrimSpace(claims.email))) {
    return kernel::Fail(ErrSSONotLinked());
  }
  const std::string subject = Trimmed(claims.subject);
  if (subject.empty()) return kernel::Fail(ErrSubjectEmpty());

  auto by_subject = repo_->GetIdentityByProviderSubject(ctx, kMicrosoftProvider, subject);
  if (!by_subject) return std::unexpected(by_subject.error());
  if (*by_subject) {
    // Unlike sign-in, linking replaces nothing: even the user's own existing link is refused, with
    // a different error from a subject that belongs to someone else.
    return kernel::Fail((*by_subject)->user_id == user_id ? ErrSSOAlreadyLinked() : ErrSSOLinkedToAnotherUser());
  }
  auto by_user = repo_->GetIdentityByUserID(ctx, user_id);
  if (!by_user) return std::unexpected(by_user.error());
  // The provider is not looked at, so an identity of whatever provider blocks a new link until it
  // is removed.
  if (*by_user) return kernel::Fail(ErrSSOAlreadyLinked());

  UserIdentity identity;
  identity.user_id = user_id;
  identity.provider = std::string(kMicrosoftProvider);
  identity.provider_subject = subject;
  identity.email = kernel::text::ToLowerUnicode(TrimSpace(claims.email));
  // Create is used instead of upsert because both lookups above found no row.
  if (auto r = repo_->CreateIdentity(ctx, identity); !r) return std::unexpected(r.error());
  if (exchanged->second) {
    if (auto r = storeMicrosoftOAuthToken(ctx, user_id, claims, *exchanged->second); !r) {
      return std::unexpected(r.error());
    }
  }
  return identity;
}

kernel::Result<void> AuthService::UnlinkSSOForUser(const kernel::Context& ctx, const Id& user_id,
                                                   std::string_view provider) const {
  if (user_id.Empty()) return kernel::Fail(ErrUserNotFound());
  if (auto r = RequireMicrosoftProvider(provider); !r) return r;
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  auto user = repo_->GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value() || (*user)->id.Empty()) return kernel::Fail(ErrUserNotFound());
  auto identity = repo_->GetIdentityByUserID(ctx, user_id);
  if (!identity) return std::unexpected(identity.error());
  // The provider argument has already been checked, so this really asks whether the stored
  // identity is a Microsoft one, ignoring ASCII case.
  if (!*identity || ToLowerASCII((*identity)->provider) != ToLowerASCII(TrimSpace(provider))) {
    return kernel::Fail(ErrSSONotLinked());
  }
  auto deleted = repo_->DeleteIdentityByUserIDProvider(ctx, user_id, kMicrosoftProvider);
  if (!deleted) return std::unexpected(deleted.error());
  // The delete reports whether it removed something. If another request unlinked between the
  // lookup and here, this caller gets ErrSSONotLinked, not a false success.
  if (!*deleted) return kernel::Fail(ErrSSONotLinked());
  return {};
}

// True for an identity of whatever provider. An empty user id is answered with false, before the
// repository is needed, while a failed read stays an error.
kernel::Result<bool> AuthService::IsSSOLinked(const kernel::Context& ctx, const Id& user_id) const {
  if (user_id.Empty()) return false;
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  auto identity = repo_->GetIdentityByUserID(ctx, user_id);
  if (!identity) return std::unexpected(identity.error());
  return identity->has_value();
}

// ---- stored tokens ----

kernel::Result<std::string> AuthService::GetMicrosoftScopeByUserID(const kernel::Context& ctx,
                                                                   const Id& user_id) const {
  auto* store = microsoftTokenStore();
  // No user, no token store and no stored row all give an empty scope; only a failed read is an
  // error.
  if (user_id.Empty() || store == nullptr) return std::string();
  auto row = store->GetMicrosoftOAuthTokenByUserIDProvider(ctx, user_id, kMicrosoftProvider);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string();
  return normalizeMicrosoftScopeCSV((*row)->scope.value_or(""));
}

// Builds the complete row and writes it last, so a missing value or a failed encryption leaves the
// stored row unchanged. Sign-in, linking and refresh all store their tokens through here.
kernel::Result<void> AuthService::storeMicrosoftOAuthToken(const kernel::Context& ctx, const Id& user_id,
                                                           const MicrosoftClaims& claims,
                                                           const MicrosoftTokenSet& tokens) const {
  auto* store = microsoftTokenStore();
  if (store == nullptr) return kernel::Fail(ErrMicrosoftTokenStoreNotConfigured());
  if (!protector_) return kernel::Fail(ErrSecretProtectorNotConfigured());
  const std::string tenant = Trimmed(claims.tenant_id), object = Trimmed(claims.object_id);
  if (tenant.empty()) return kernel::Fail("missing microsoft tenant id");
  if (object.empty()) return kernel::Fail("missing microsoft object id");
  const auto refresh = TrimSpace(tokens.refresh_token);
  // Mandatory, unlike the access and ID tokens, because RefreshMicrosoftAccessToken can do nothing
  // with a row that lacks it.
  if (refresh.empty()) return kernel::Fail("missing refresh token");

  UserMicrosoftOAuthToken row;
  row.user_id = user_id;
  row.provider = std::string(kMicrosoftProvider);
  row.tenant_id = tenant;
  row.microsoft_object_id = object;
  row.microsoft_subject = Trimmed(claims.subject);
  // Encrypts one token into its column. A blank token is skipped and leaves the column empty,
  // which readers take as absent; an encryption error is handed back and ends the store.
  auto seal = [&](std::string_view plain, Bytes& into) -> kernel::Result<void> {
    if (plain.empty()) return {};
    auto sealed = protector_->Encrypt(identity::Bytes(plain.begin(), plain.end()));
    if (!sealed) return std::unexpected(sealed.error());
    into = std::move(*sealed);
    return {};
  };
  if (auto r = seal(refresh, row.refresh_token_encrypted); !r) return r;
  if (auto r = seal(TrimSpace(tokens.access_token), row.access_token_encrypted); !r) return r;
  if (auto r = seal(TrimSpace(tokens.id_token), row.id_token_encrypted); !r) return r;
  if (const auto scope = TrimSpace(tokens.scope); !scope.empty()) row.scope = std::string(scope);
  if (const auto type = TrimSpace(tokens.token_type); !type.empty()) row.token_type = std::string(type);
  const auto now = Now();
  // An expires_in of 3600 sets the expiry one hour after now; zero or a negative value leaves it
  // unset.
  if (tokens.expires_in > 0) row.access_token_expires_at = now + std::chrono::seconds(tokens.expires_in);
  // Stamped on every store, also when a refresh has carried the old refresh token over.
  row.refresh_token_rotated_at = now;
  return store->UpsertMicrosoftOAuthToken(ctx, row);
}

// Opens the stored refresh token, trades it for a new set and stores that set before returning it.
// ErrMicrosoftReauthRequired means the user must sign in again; other errors leave the stored row
// in place.
kernel::Result<MicrosoftTokenSet> AuthService::RefreshMicrosoftAccessToken(const kernel::Context& ctx,
                                                                           const Id& user_id) const {
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  const auto* exchanger = dynamic_cast<const MicrosoftTokenExchanger*>(sso_.get());
  if (exchanger == nullptr) return kernel::Fail("microsoft refresh is not supported");
  if (!protector_) return kernel::Fail(ErrSecretProtectorNotConfigured());
  auto* store = microsoftTokenStore();
  if (store == nullptr) return kernel::Fail(ErrMicrosoftTokenStoreNotConfigured());

  auto row = store->GetMicrosoftOAuthTokenByUserIDProvider(ctx, user_id, kMicrosoftProvider);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->refresh_token_encrypted.empty()) return kernel::Fail(ErrMicrosoftReauthRequired());
  auto opened = protector_->Decrypt((*row)->refresh_token_encrypted);
  // A token that cannot be decrypted is as useless as a missing one, so both ask for a new
  // sign-in, not for a retry.
  if (!opened || opened->empty()) return kernel::Fail(ErrMicrosoftReauthRequired());
  const std::string old_refresh = Text(*opened);

  auto set = exchanger->RefreshAccessToken(ctx, old_refresh, "");
  if (!set) {
    if (NeedsNewSignIn(set.error())) {
      (void)store->DeleteMicrosoftOAuthTokenByUserIDProvider(ctx, user_id, kMicrosoftProvider);
      // The dead tokens are dropped so the next call stops at the missing row without asking
      // Microsoft again. The result of the delete is ignored, since the answer is the same either
      // way.
      return kernel::Fail(ErrMicrosoftReauthRequired());
    }
    return set;
  }
  auto claims = parseMicrosoftClaimsFromIDToken(set->id_token);
  if (!claims) return std::unexpected(claims.error());
  // Identifiers absent from the new ID token are filled from the old row; without a tenant or
  // object id the store below would refuse the set.
  if (TrimSpace(claims->subject).empty()) claims->subject = (*row)->microsoft_subject;
  if (TrimSpace(claims->tenant_id).empty()) claims->tenant_id = (*row)->tenant_id;
  if (TrimSpace(claims->object_id).empty()) claims->object_id = (*row)->microsoft_object_id;
  // A refresh response may omit the refresh token, which means the old one stays in use. Without
  // this line the store would fail with "missing refresh token".
  if (TrimSpace(set->refresh_token).empty()) set->refresh_token = old_refresh;
  // Stored before the set is handed out: if the refresh token was replaced, the caller must not go
  // on with a set whose new token was not kept.
  if (auto stored = storeMicrosoftOAuthToken(ctx, user_id, *claims, *set); !stored) {
    return std::unexpected(stored.error());
  }
  return set;
}

kernel::Result<void> AuthService::LogoutMicrosoft(const kernel::Context& ctx, const Id& user_id) const {
  // The writes must use tx, the context given to the lambda, and not the outer ctx, or they would
  // not belong to the same transaction.
  return inOneTransaction(ctx, [&](const kernel::Context& tx) { return logoutMicrosoftWrites(tx, user_id); });
}

// Does the work of LogoutMicrosoft on the context it is given and starts no transaction of its
// own.
kernel::Result<void> AuthService::logoutMicrosoftWrites(const kernel::Context& ctx, const Id& user_id) const {
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  auto* store = microsoftTokenStore();
  if (store == nullptr) return kernel::Fail(ErrMicrosoftTokenStoreNotConfigured());
  // Only an error stops here, and then no session is revoked. The revocation that follows covers
  // all the user's sessions, not just the current one.
  if (auto r = store->DeleteMicrosoftOAuthTokenByUserIDProvider(ctx, user_id, kMicrosoftProvider); !r) {
    return std::unexpected(r.error());
  }
  return RevokeAllUserSessions(ctx, user_id);
}

}  // namespace identity
