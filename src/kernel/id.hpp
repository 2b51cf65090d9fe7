#pragma once
// The one identifier type: 16 bytes kept in binary(16) columns, shown as the
// canonical lower-case UUID text, with an explicit empty state for "no id"
// (a NULL column, an absent reference).
//
//   auto id = kernel::Id::Parse("018f3abc-def0-7abc-9def-0123456789ab");  // Result<Id>
//   if (id->Empty()) ...                                                   // never, for a parsed id
//   std::string text = id->ToString();                                     // the same text back
//   std::unordered_map<kernel::Id, Role> byId;                             // hashable, ordered
//
// New identifiers come from kernel/uuid.hpp (uuidv7::New, uuidv7::MustNew).
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/error.hpp"

namespace kernel {

class Id {
 public:
  static constexpr std::size_t kSize = 16;
  using Bytes = std::array<std::uint8_t, kSize>;

  // The empty id: no identifier at all (distinct from the all-zero one).
  constexpr Id() = default;
  constexpr explicit Id(const Bytes& bytes) : set_(true), bytes_(bytes) {}

  // Exactly 16 bytes, else "invalid uuid length".
  static Result<Id> FromBytes(std::span<const std::uint8_t> bytes);
  static Result<Id> FromBytes(std::string_view bytes);

  // Reads 36 bytes of hex digits (either case) around four separator
  // positions whose characters are not examined. Not trimmed; version and
  // variant are not checked. Errors: "invalid uuid string length",
  // "invalid uuid character: ...".
  static Result<Id> Parse(std::string_view text);

  constexpr bool Empty() const { return !set_; }
  // The 16 bytes; all zero for the empty id.
  constexpr const Bytes& Data() const { return bytes_; }
  constexpr std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  // 36 characters: lower-case hex in groups of 8-4-4-4-12; "" for the empty id.
  std::string ToString() const;

  // The empty id sorts first; others in byte order (time order for version 7).
  friend constexpr auto operator<=>(const Id&, const Id&) = default;
  friend constexpr bool operator==(const Id&, const Id&) = default;

  std::size_t Hash() const noexcept;

 private:
  bool set_ = false;  // first, so that the empty id sorts before every other
  Bytes bytes_{};
};

}  // namespace kernel

template <>
struct std::hash<kernel::Id> {
  std::size_t operator()(const kernel::Id& id) const noexcept { return id.Hash(); }
};
