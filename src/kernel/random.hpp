#pragma once
// Bytes from the operating system's secure random source (through OpenSSL).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/error.hpp"

namespace kernel::random {

// Fills out with random bytes; fails with "read random bytes: <reason>" only
// when the source does.
Result<void> Fill(std::span<std::uint8_t> out);

// n random bytes, as Fill.
Result<std::vector<std::uint8_t>> Bytes(std::size_t n);

}  // namespace kernel::random
