/*
 * Pairs the service's sentinel errors with catalogue entries in a single mapper and returns it
 * under two module codes, so a given sentinel gets the same answer in both.
 */
#include "identity/error_translations.hpp"

#include "kernel/catalogue.hpp"

namespace identity {

std::vector<kernel::apperrors::ModuleTranslation> ErrorTranslations() {
  using namespace kernel::apperrors;
  namespace auth = kernel::autherrors;
  // Locked, reset-required and attempt-limit share ErrPINBlocked, so this answer does not tell the
  // three apart.
  const ModuleMapper sentinels = SentinelMapper({
      {auth::ErrInvalidToken, &ErrTokenInvalid},
      {auth::ErrInvalidCredentials, &ErrUserUnauthorized},
      {auth::ErrSecurityPINNotSet, &ErrPINNotSet},
      {auth::ErrSecurityPINLocked, &ErrPINBlocked},
      {auth::ErrSecurityPINResetRequired, &ErrPINBlocked},
      {auth::ErrSecurityPINAttemptLimit, &ErrPINBlocked},
      {auth::ErrInvalidSecurityPIN, &ErrPINIncorrect},
      {auth::ErrInvalidPINAction, &ErrPINVerificationRequired202},
      {auth::ErrInvalidReauthMethod, &ErrValidation},
  });
  return {{.module = "01", .map = sentinels}, {.module = "02", .map = sentinels}};
}

}  // namespace identity
