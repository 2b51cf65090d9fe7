/*
 * Gives each identity error one lasting object and hands out references to it, so that code in
 * different places compares against the same value. Most are built here by a macro, on first use;
 * the ones that the error translation must recognise are fetched from kernel::autherrors instead.
 * A separate helper marks a failed read with the store-unavailable sentinel while keeping its
 * cause.
 */
#include "identity/auth_errors.hpp"

#include "kernel/translate.hpp"

namespace identity {

// The values the error translation recognises are the translation's own.

#define OSKREN_SENTINEL(name, text)       \
  const kernel::Error& name() {           \
    static const kernel::Error err(text); \
    return err;                           \
  }

// Forwarded, not defined again: the service returns the very object the translation checks for.
// The text is therefore set there, and a change to it does not belong in this file.
const kernel::Error& ErrInvalidCredentials() { return kernel::autherrors::ErrInvalidCredentials(); }
// Each expansion holds a function-local static. It is built on the first call, which C++ makes
// thread-safe, and this also lets initialisers in other source files call it without depending on
// the order of initialisation.
OSKREN_SENTINEL(ErrEmailNotVerified, "email not verified")
const kernel::Error& ErrInvalidToken() { return kernel::autherrors::ErrInvalidToken(); }
OSKREN_SENTINEL(ErrInvalidSSOState, "invalid or expired sso state")
OSKREN_SENTINEL(ErrInvalidSSOReauth, "invalid or expired sso reauth")
OSKREN_SENTINEL(ErrSSONotLinked, "sso not linked")
OSKREN_SENTINEL(ErrSSOEmailNotFound, "sso email not found")
OSKREN_SENTINEL(ErrSSOAlreadyLinked, "sso already linked")
OSKREN_SENTINEL(ErrSSOLinkedToAnotherUser, "sso linked to another user")
OSKREN_SENTINEL(ErrUserNotFound, "user not found")
OSKREN_SENTINEL(ErrUnsupportedSSOProvider, "unsupported sso provider")
OSKREN_SENTINEL(ErrTOTPChallengeAttemptLimit, "totp challenge attempt limit reached")
OSKREN_SENTINEL(ErrInvalidTOTPCode, "invalid totp code")
OSKREN_SENTINEL(ErrTOTPAlreadyEnabled, "totp is already enabled")
OSKREN_SENTINEL(ErrInvalidEmailOTP, "invalid email otp")
OSKREN_SENTINEL(ErrEmailOTPRateLimited, "email otp resend is rate limited")
OSKREN_SENTINEL(ErrEmailOTPResendExceeded, "email otp resend limit exceeded")
OSKREN_SENTINEL(ErrInvalidResetLink, "invalid or expired reset link")
OSKREN_SENTINEL(ErrAuthRepoNotConfigured, "auth repo not configured")
OSKREN_SENTINEL(ErrTokenStoreNotConfigured, "token store not configured")
OSKREN_SENTINEL(ErrSecretProtectorNotConfigured, "secret protector not configured")
OSKREN_SENTINEL(ErrUsernameRequired, "username is required")
OSKREN_SENTINEL(ErrRegisterFieldsRequired, "email, username, and password are required")
OSKREN_SENTINEL(ErrInviteFieldsRequired, "email and username are required")
OSKREN_SENTINEL(ErrUsernameTaken, "username already registered")
OSKREN_SENTINEL(ErrEmailTaken, "email already registered")
OSKREN_SENTINEL(ErrSetPasswordFieldsRequired, "token and password are required")
const kernel::Error& ErrInvalidSecurityPIN() { return kernel::autherrors::ErrInvalidSecurityPIN(); }
// The PIN errors are split between both kinds: this one is local, while its counterpart for a PIN
// that is not set comes from the translation. Check which kind a sentinel is before moving or
// renaming it.
OSKREN_SENTINEL(ErrSecurityPINAlreadySet, "security pin is already set")
const kernel::Error& ErrSecurityPINNotSet() { return kernel::autherrors::ErrSecurityPINNotSet(); }
const kernel::Error& ErrSecurityPINLocked() { return kernel::autherrors::ErrSecurityPINLocked(); }
OSKREN_SENTINEL(ErrSecurityPINNotBlocked, "security pin is not blocked")
OSKREN_SENTINEL(ErrSecurityPINResetRatelimit, "security pin reset request rate limited")
const kernel::Error& ErrSecurityPINResetRequired() { return kernel::autherrors::ErrSecurityPINResetRequired(); }
const kernel::Error& ErrSecurityPINAttemptLimit() { return kernel::autherrors::ErrSecurityPINAttemptLimit(); }
OSKREN_SENTINEL(ErrInvalidPINResetPassword, "invalid password for pin reset")
const kernel::Error& ErrInvalidPINAction() { return kernel::autherrors::ErrInvalidPINAction(); }
const kernel::Error& ErrInvalidReauthMethod() { return kernel::autherrors::ErrInvalidReauthMethod(); }
OSKREN_SENTINEL(ErrSessionNotFound, "session not found")
OSKREN_SENTINEL(ErrIdentityStoreUnavailable, "identity store unavailable")
OSKREN_SENTINEL(ErrMicrosoftReauthRequired, "microsoft reauth required")
OSKREN_SENTINEL(ErrWebAuthnNotConfigured, "webauthn not configured")
OSKREN_SENTINEL(ErrWebAuthnChallengeInvalid, "invalid or expired webauthn challenge")
OSKREN_SENTINEL(ErrWebAuthnPayloadInvalid, "invalid webauthn payload")
OSKREN_SENTINEL(ErrWebAuthnCredentialExists, "webauthn credential already exists")
OSKREN_SENTINEL(ErrWebAuthnCredentialUnavailable, "webauthn credential is not configured for this account")
OSKREN_SENTINEL(ErrWebAuthnVerificationFailed, "webauthn verification failed")

#undef OSKREN_SENTINEL

kernel::Error IdentityStoreUnavailable(const kernel::Error& cause) {
  // An error that already carries the sentinel is returned unchanged, so several layers may call
  // this on the same failure. A time-out wrapped by a lower layer and passed in again is still
  // wrapped once.
  if (cause.Is(ErrIdentityStoreUnavailable())) return cause;
  // The sentinel lets callers recognise the failure as an outage, and the joined cause keeps what
  // failed for the log.
  return kernel::Error::Join(ErrIdentityStoreUnavailable(), cause);
}

}  // namespace identity
