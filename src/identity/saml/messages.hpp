#pragma once
// SAML messages as they travel: standard Base64, raw DEFLATE for the
// redirect binding, xs:dateTime instants.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"
#include "kernel/instant.hpp"

namespace identity::saml {

// The most bytes a redirect-binding message may inflate to.
inline constexpr std::size_t kMaxInflatedMessage = 256 * 1024;

// The bytes in lower-case hexadecimal.
std::string HexLower(std::span<const std::uint8_t> bytes);

// Standard Base64 with line breaks skipped; the decoder's error otherwise.
kernel::Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

// The XML of a message parameter: Base64 whose bytes are the XML itself when
// they begin with "<" after blanks (POST binding), else raw DEFLATE (RFC
// 1951) data that inflates to it (redirect binding), at most
// kMaxInflatedMessage bytes. (Deflated bytes contain a "<" more often than
// not, so its presence alone cannot tell the bindings apart.)
// Errors: the Base64 decoder's, "invalid deflate data", "inflated message
// too large".
kernel::Result<std::string> DecodeMessage(std::string_view text);

// An xs:dateTime in UTC ("Z") or with an offset, fractions of a second
// allowed (kept to the millisecond), read by kernel::ParseRFC3339: nullopt
// for anything else, and for an instant outside years 1000 to 9999.
std::optional<kernel::Instant> ParseSAMLTime(std::string_view text);

}  // namespace identity::saml
