#pragma once
// Bytes from the operating system's secure random source (through OpenSSL).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/error.hpp"

namespace kernel::random {

// n random bytes; fails with "read random bytes: <reason>" only when the
// source does.
Result<std::vector<std::uint8_t>> Bytes(std::size_t n);

}  // namespace kernel::random
