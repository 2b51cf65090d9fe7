#pragma once
// Checks the IANA time-zone names that users choose.
#include <string>
#include <string_view>

#include "kernel/error.hpp"

namespace kernel::timezone {

// "timezone is required"
const Error& ErrEmpty();
// "timezone must be a valid IANA timezone"
const Error& ErrInvalid();

// The trimmed name when the host's time-zone database (/usr/share/zoneinfo)
// holds it; "UTC" and "Local" are always accepted. Fails with ErrEmpty or
// ErrInvalid (compare with Is).
Result<std::string> Normalize(std::string_view name);

}  // namespace kernel::timezone
