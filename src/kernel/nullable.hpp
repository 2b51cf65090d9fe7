#pragma once
// Tri-state members of partial update bodies: absent (keep the stored value),
// null (clear it) or a value (store it).
#include <cstdint>
#include <string>

#include <boost/json/fwd.hpp>

#include "kernel/error.hpp"

namespace kernel::dto {

struct NullInt64 {
  bool Set = false;    // the key was present
  bool Valid = false;  // the value was not null
  std::int64_t Value = 0;

  // For a key that is present: null, or a JSON integer that fits 64 bits. A
  // fraction, an exponent or a non-number fails, with Set already true.
  Result<void> UnmarshalJSON(const boost::json::value& raw);
  bool operator==(const NullInt64&) const = default;
};

// The sort key of catalogue and registry updates; same range as NullInt64.
struct NullInt : NullInt64 {};

struct NullString {
  bool Set = false;
  bool Valid = false;
  std::string Value;

  // For a key that is present: null, or a JSON string; anything else fails,
  // with Set already true.
  Result<void> UnmarshalJSON(const boost::json::value& raw);
  bool operator==(const NullString&) const = default;
};

}  // namespace kernel::dto
