#pragma once
// Not part of the kernel's interface: the parsers behind the configuration
// loaders, declared for config.cpp and its tests.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/config.hpp"

namespace kernel::config {

namespace detail {

// Trims the whole text, splits at ",", trims each piece and keeps the
// non-empty ones in order (duplicates stay).
std::vector<std::string> splitCSV(std::string_view text);
// Lower-cased, parameters after ";" dropped, empty and repeated values skipped.
std::vector<std::string> normalizeMimeTypes(const std::vector<std::string>& values);
// Lower-cased, one leading "." dropped, empty and repeated values skipped.
std::vector<std::string> normalizeExtensions(const std::vector<std::string>& values);
// "METHOD /path=span" entries separated by ","; bad entries are skipped.
std::map<std::string, Span> parseHTTPTimeoutOverrides(std::string_view text);
// "METHOD /path=max,window" entries separated by ";"; bad entries are skipped.
std::map<std::string, RateLimitRule> parseHTTPEndpointRateLimitOverrides(std::string_view text);
std::string canonicalQueueURL(std::string_view text);

// A flag: "1", "t", "T", "TRUE", "true", "True" or the matching false forms.
std::optional<bool> parseBool(std::string_view text);

}  // namespace detail

}  // namespace kernel::config
