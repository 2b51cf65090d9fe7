#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226) with the fixed
// parameters of the identity service: HMAC-SHA-1, 30-second steps from the
// Unix epoch, 6 digits, one step of tolerance either side; the secrets in
// base32 (RFC 4648, no padding) and the key URLs handed to authenticator
// apps.
//
//   auto secret = identity::totp::NewSecret();                  // 32 base32 characters
//   auto step = identity::totp::MatchStep(*secret, "123 456", now);   // the step the code belongs to
//   std::string url = identity::totp::buildTOTPAuthURL("Oskren", "crew@x.test", *secret);
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"
#include "kernel/instant.hpp"

namespace identity::totp {

inline constexpr std::int64_t kStepSeconds = 30;

// Upper-case RFC 4648 base32 without padding.
std::string EncodeBase32(std::span<const std::uint8_t> data);
// Either case, "=" padding ignored; nullopt for any other character, or for
// a length that is no whole number of bytes.
std::optional<std::vector<std::uint8_t>> DecodeBase32(std::string_view text);

// 20 random bytes in base32 (32 characters).
kernel::Result<std::string> NewSecret();

// The six-digit code of the key for step number counter (RFC 4226).
std::string CodeAt(std::span<const std::uint8_t> key, std::int64_t counter);

// The step numbers of an instant.
std::int64_t StepOf(kernel::Instant t);
kernel::Instant StepStart(std::int64_t step);

// The code as checked: every space removed, then surrounding white space.
std::string NormalizeCode(std::string_view code);

// The step whose code the given code is (after NormalizeCode): the current
// step, the next, then the previous, compared in constant time; nullopt for
// a code that is not 6 characters, another code, or a secret that is no
// base32.
std::optional<std::int64_t> MatchStep(std::string_view secret, std::string_view code, kernel::Instant now);

// The key URL of a new secret: "otpauth://totp/" + issuer + ":" + account
// escaped as a path, then algorithm, digits, issuer, period and secret, the
// values escaped as path segments (a space is %20).
std::string NewKeyURL(std::string_view issuer, std::string_view account, std::string_view secret);
// The key URL of a stored secret: issuer and account (trimmed, joined by
// ":") escaped as one path segment, then only issuer and secret (trimmed),
// form-encoded (a space is "+").
std::string buildTOTPAuthURL(std::string_view issuer, std::string_view account, std::string_view secret);

}  // namespace identity::totp
