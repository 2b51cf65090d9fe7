#pragma once
// Not part of the kernel's interface: the label derivations behind the
// metric families, declared for metrics.cpp and its tests.
#include <string>
#include <string_view>

#include "kernel/error.hpp"

namespace kernel::metrics {

// The trimmed, lower-cased value; fallback when it is blank.
std::string NormalizeLabel(std::string_view value, std::string_view fallback);
// The HTTP status an error reports (a StatusError's, a reporter's), else 0.
int StatusCodeFromError(const Error& err);
std::string_view ErrorClass(const Error& err);  // "4xx", "5xx" or "other"

}  // namespace kernel::metrics
