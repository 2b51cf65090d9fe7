#pragma once
// Record identifiers: time-ordered version-7 UUIDs, 16 bytes in binary(16)
// columns, shown as canonical lower-case text.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"

namespace kernel::uuidv7 {

using UUID = std::array<std::uint8_t, 16>;

// Raised by MustBytes and NewV4String when the random source fails: a fatal
// error of the operation in progress.
class RandomSourceFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new identifier: 48 bits of Unix milliseconds, the version 7, the RFC 9562
// variant and 74 random bits. Fails only when the random source does.
Result<UUID> New();

// A new identifier as a 16-byte list; throws RandomSourceFailure.
std::vector<std::uint8_t> MustBytes();

// 36 characters: lower-case hex in groups of 8-4-4-4-12.
std::string String(const UUID& id);

// The canonical text of exactly 16 bytes, else "invalid uuid length".
Result<std::string> BytesToString(std::span<const std::uint8_t> bytes);

// Reads 36 bytes of hex digits (either case) around four separator positions
// whose characters are not examined. Not trimmed; version and variant are not
// checked.
Result<UUID> ParseString(std::string_view text);

// The identifier as a byte list, the form records keep.
inline std::vector<std::uint8_t> ToBytes(const UUID& id) { return {id.begin(), id.end()}; }

// The canonical text of a new random version-4 UUID (request ids); throws
// RandomSourceFailure.
std::string NewV4String();

}  // namespace kernel::uuidv7
