#pragma once
// Base64 in the two alphabets of RFC 4648: the standard one with padding
// (stored byte strings, keys in settings) and the URL-safe one without
// padding (tokens, WebAuthn members handed to browsers).
//
// Decoding is strict: a character outside the alphabet, padding where none
// belongs (or missing where it does), a length no encoder produces, or unused
// low bits that are not zero all fail with "illegal base64 data at input byte
// N", N being the offset of the first offending character.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"

namespace kernel::base64 {

std::string EncodeStd(std::span<const std::uint8_t> data);
std::string EncodeURL(std::span<const std::uint8_t> data);

Result<std::vector<std::uint8_t>> DecodeStd(std::string_view text);
Result<std::vector<std::uint8_t>> DecodeURL(std::string_view text);

}  // namespace kernel::base64
