#pragma once
// The identity service's sentinel errors. Each is one fixed error value with
// its own text; callers compare with Error::Is, never by text.
//
//   if (r.error().Is(identity::ErrInvalidToken())) ...   // 401
//
// The error translation and the /auth handlers map them to answers.
#include "kernel/error.hpp"

namespace identity {

const kernel::Error& ErrInvalidCredentials();         // "invalid credentials"
const kernel::Error& ErrEmailNotVerified();           // "email not verified"
const kernel::Error& ErrInvalidToken();               // "invalid or expired token"
const kernel::Error& ErrInvalidSSOState();            // "invalid or expired sso state"
const kernel::Error& ErrInvalidSSOReauth();           // "invalid or expired sso reauth"
const kernel::Error& ErrSSONotLinked();               // "sso not linked"
const kernel::Error& ErrSSOEmailNotFound();           // "sso email not found"
const kernel::Error& ErrSSOAlreadyLinked();           // "sso already linked"
const kernel::Error& ErrSSOLinkedToAnotherUser();     // "sso linked to another user"
const kernel::Error& ErrUserNotFound();               // "user not found"
const kernel::Error& ErrUnsupportedSSOProvider();     // "unsupported sso provider"
const kernel::Error& ErrTOTPChallengeAttemptLimit();  // "totp challenge attempt limit reached"
const kernel::Error& ErrInvalidTOTPCode();            // "invalid totp code"
const kernel::Error& ErrTOTPAlreadyEnabled();         // "totp is already enabled"
const kernel::Error& ErrInvalidEmailOTP();            // "invalid email otp"
const kernel::Error& ErrEmailOTPRateLimited();        // "email otp resend is rate limited"
const kernel::Error& ErrEmailOTPResendExceeded();     // "email otp resend limit exceeded"
const kernel::Error& ErrInvalidResetLink();           // "invalid or expired reset link"
// A dependency the service was built without.
const kernel::Error& ErrAuthRepoNotConfigured();         // "auth repo not configured"
const kernel::Error& ErrTokenStoreNotConfigured();       // "token store not configured"
const kernel::Error& ErrSecretProtectorNotConfigured();  // "secret protector not configured"
// Refusals of the account flows, shown to the client as written.
const kernel::Error& ErrUsernameRequired();           // "username is required"
const kernel::Error& ErrRegisterFieldsRequired();     // "email, username, and password are required"
const kernel::Error& ErrInviteFieldsRequired();       // "email and username are required"
const kernel::Error& ErrUsernameTaken();              // "username already registered"
const kernel::Error& ErrEmailTaken();                 // "email already registered"
const kernel::Error& ErrSetPasswordFieldsRequired();  // "token and password are required"
const kernel::Error& ErrInvalidSecurityPIN();         // "invalid security pin"
const kernel::Error& ErrSecurityPINAlreadySet();      // "security pin is already set"
const kernel::Error& ErrSecurityPINNotSet();          // "security pin is not set"
const kernel::Error& ErrSecurityPINLocked();          // "security pin is blocked"
const kernel::Error& ErrSecurityPINNotBlocked();      // "security pin is not blocked"
const kernel::Error& ErrSecurityPINResetRatelimit();  // "security pin reset request rate limited"
const kernel::Error& ErrSecurityPINResetRequired();   // "security pin reset required"
const kernel::Error& ErrSecurityPINAttemptLimit();    // "security pin attempt limit reached"
const kernel::Error& ErrInvalidPINResetPassword();    // "invalid password for pin reset"
const kernel::Error& ErrInvalidPINAction();           // "invalid or expired pin verification token"
const kernel::Error& ErrInvalidReauthMethod();        // "invalid reauth method"
const kernel::Error& ErrSessionNotFound();            // "session not found"
// A check could not read what it checks (the token store, the account or its
// roles failed: database, pool, time-out). Not a refusal: the guards answer
// 503, never 401 or 403. The failure is the wrapped cause
// (IdentityStoreUnavailable).
const kernel::Error& ErrIdentityStoreUnavailable();       // "identity store unavailable"
const kernel::Error& ErrMicrosoftReauthRequired();        // "microsoft reauth required"
const kernel::Error& ErrWebAuthnNotConfigured();          // "webauthn not configured"
const kernel::Error& ErrWebAuthnChallengeInvalid();       // "invalid or expired webauthn challenge"
const kernel::Error& ErrWebAuthnPayloadInvalid();         // "invalid webauthn payload"
const kernel::Error& ErrWebAuthnCredentialExists();       // "webauthn credential already exists"
const kernel::Error& ErrWebAuthnCredentialUnavailable();  // "webauthn credential is not configured for this account"
const kernel::Error& ErrWebAuthnVerificationFailed();     // "webauthn verification failed"

// ErrIdentityStoreUnavailable wrapping cause, so that callers tell a read
// that failed from a refusal and still log what failed.
kernel::Error IdentityStoreUnavailable(const kernel::Error& cause);

}  // namespace identity
