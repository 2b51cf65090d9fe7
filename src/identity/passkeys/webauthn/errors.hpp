#pragma once
// The two ways a WebAuthn response is refused. Callers answer them
// differently: a malformed response is the client's payload at fault, a
// failed verification is a credential that does not prove what it must.
// Both carry the detail in their text and match their sentinel with Is.
#include <string>

#include "kernel/error.hpp"

namespace identity::webauthn {

// "malformed webauthn response"
const kernel::Error& ErrMalformedResponse();
// "webauthn verification failed"
const kernel::Error& ErrVerificationFailed();

// "<sentinel>: <detail>", matching the sentinel.
kernel::Error Malformed(const std::string& detail);
kernel::Error VerificationFailed(const std::string& detail);

}  // namespace identity::webauthn
