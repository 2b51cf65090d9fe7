#include "identity/auth_errors.hpp"

namespace identity {

#define OSKREN_SENTINEL(name, text)       \
  const kernel::Error& name() {           \
    static const kernel::Error err(text); \
    return err;                           \
  }

OSKREN_SENTINEL(ErrInvalidCredentials, "invalid credentials")
OSKREN_SENTINEL(ErrEmailNotVerified, "email not verified")
OSKREN_SENTINEL(ErrInvalidToken, "invalid or expired token")
OSKREN_SENTINEL(ErrInvalidSSOState, "invalid or expired sso state")
OSKREN_SENTINEL(ErrInvalidSSOReauth, "invalid or expired sso reauth")
OSKREN_SENTINEL(ErrSSONotLinked, "sso not linked")
OSKREN_SENTINEL(ErrSSOEmailNotFound, "sso email not found")
OSKREN_SENTINEL(ErrSSOAlreadyLinked, "sso already linked")
OSKREN_SENTINEL(ErrSSOLinkedToAnotherUser, "sso linked to another user")
OSKREN_SENTINEL(ErrUserNotFound, "user not found")
OSKREN_SENTINEL(ErrUnsupportedSSOProvider, "unsupported sso provider")
OSKREN_SENTINEL(ErrTOTPChallengeAttemptLimit, "totp challenge attempt limit reached")
OSKREN_SENTINEL(ErrInvalidEmailOTP, "invalid email otp")
OSKREN_SENTINEL(ErrEmailOTPRateLimited, "email otp resend is rate limited")
OSKREN_SENTINEL(ErrEmailOTPResendExceeded, "email otp resend limit exceeded")
OSKREN_SENTINEL(ErrInvalidResetLink, "invalid or expired reset link")
OSKREN_SENTINEL(ErrInvalidSecurityPIN, "invalid security pin")
OSKREN_SENTINEL(ErrSecurityPINAlreadySet, "security pin is already set")
OSKREN_SENTINEL(ErrSecurityPINNotSet, "security pin is not set")
OSKREN_SENTINEL(ErrSecurityPINLocked, "security pin is blocked")
OSKREN_SENTINEL(ErrSecurityPINNotBlocked, "security pin is not blocked")
OSKREN_SENTINEL(ErrSecurityPINResetRatelimit, "security pin reset request rate limited")
OSKREN_SENTINEL(ErrSecurityPINResetRequired, "security pin reset required")
OSKREN_SENTINEL(ErrSecurityPINAttemptLimit, "security pin attempt limit reached")
OSKREN_SENTINEL(ErrInvalidPINResetPassword, "invalid password for pin reset")
OSKREN_SENTINEL(ErrInvalidPINAction, "invalid or expired pin verification token")
OSKREN_SENTINEL(ErrInvalidReauthMethod, "invalid reauth method")
OSKREN_SENTINEL(ErrSessionNotFound, "session not found")
OSKREN_SENTINEL(ErrMicrosoftReauthRequired, "microsoft reauth required")
OSKREN_SENTINEL(ErrWebAuthnNotConfigured, "webauthn not configured")
OSKREN_SENTINEL(ErrWebAuthnChallengeInvalid, "invalid or expired webauthn challenge")
OSKREN_SENTINEL(ErrWebAuthnPayloadInvalid, "invalid webauthn payload")
OSKREN_SENTINEL(ErrWebAuthnCredentialExists, "webauthn credential already exists")
OSKREN_SENTINEL(ErrWebAuthnCredentialUnavailable, "webauthn credential is not configured for this account")
OSKREN_SENTINEL(ErrWebAuthnVerificationFailed, "webauthn verification failed")

#undef OSKREN_SENTINEL

}  // namespace identity
