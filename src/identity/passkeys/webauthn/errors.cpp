/*
 * Each sentinel is a function-local static, built once on first use, and a detailed error puts the
 * sentinel's text before the detail and carries the sentinel as its cause, so Is still finds it.
 */
#include "identity/passkeys/webauthn/errors.hpp"

namespace identity::webauthn {

const kernel::Error& ErrMalformedResponse() {
  static const kernel::Error e("malformed webauthn response");
  return e;
}

const kernel::Error& ErrVerificationFailed() {
  static const kernel::Error e("webauthn verification failed");
  return e;
}

kernel::Error Malformed(const std::string& detail) {
  return kernel::Error::WithCause(ErrMalformedResponse().Message() + ": " + detail, ErrMalformedResponse());
}

kernel::Error VerificationFailed(const std::string& detail) {
  return kernel::Error::WithCause(ErrVerificationFailed().Message() + ": " + detail, ErrVerificationFailed());
}

}  // namespace identity::webauthn
