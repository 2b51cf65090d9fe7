#pragma once
// A bounded CBOR decoder for what authenticators send (attestation objects,
// COSE keys, extension outputs), on libcbor's streaming decoder.
//
// Accepted: unsigned and negative integers, byte and text strings, arrays,
// maps, booleans and null, all of definite length. Refused with an error:
// indefinite lengths, tags, floats, undefined, other simple values, maps with
// a key other than an integer or a text, a key twice in one map, nesting
// deeper than kMaxDepth, more than kMaxItems items, and any length that
// reaches past the input. Nothing is allocated for a length before the input
// is known to hold it.
//
//   std::size_t used = 0;
//   auto key = cbor::DecodeFirst(rest, used);   // a COSE key followed by more
//   auto object = cbor::Decode(bytes);          // exactly one item
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error.hpp"

namespace identity::webauthn::cbor {

inline constexpr int kMaxDepth = 8;
inline constexpr std::size_t kMaxItems = 1024;

struct Value {
  // One key and value of a map. Not a std::pair: both halves would be Value,
  // still incomplete here, which the standard library does not allow.
  struct Entry;

  enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null };

  Kind kind = Kind::Null;
  // Unsigned: the value; Negative: the encoded argument n of the value -1 - n.
  std::uint64_t number = 0;
  bool boolean = false;
  std::vector<std::uint8_t> bytes;               // Bytes
  std::string text;                              // Text
  std::vector<Value> items;                      // Array
  std::vector<Entry> entries;                    // Map, in encoded order

  // The integer when the value is one that fits in 64 signed bits.
  std::optional<std::int64_t> Int() const;
  // The value stored under an integer or a text key of a map; nullptr when
  // absent or when this is not a map.
  const Value* Find(std::int64_t key) const;
  const Value* Find(std::string_view key) const;
};

struct Value::Entry {
  Value key;
  Value value;
};

// Exactly one item that fills data.
kernel::Result<Value> Decode(std::span<const std::uint8_t> data);
// The item at the start of data; consumed gets the number of bytes it took.
kernel::Result<Value> DecodeFirst(std::span<const std::uint8_t> data, std::size_t& consumed);

}  // namespace identity::webauthn::cbor
