#pragma once
// A value of any copyable type as a Result carries it: Result<AnyValue>.
//
// A Result cannot carry a bare std::any: asked whether a std::any can be made
// from the expected that holds one, clang with libstdc++ 12 finds that the
// answer depends on itself and refuses to copy the expected.
#include <any>
#include <expected>
#include <type_traits>

#include "kernel/error.hpp"

namespace kernel {

namespace detail {
template <class T>
inline constexpr bool kIsOutcome = false;
template <class T, class E>
inline constexpr bool kIsOutcome<std::expected<T, E>> = true;
template <class E>
inline constexpr bool kIsOutcome<std::unexpected<E>> = true;
template <class T>
inline constexpr bool kIsOutcome<Result<T>> = true;
}  // namespace detail

// Made from any value but an expected or an unexpected one (a std::any is
// kept as it is); the value is taken out by name. Not copyable, so that an
// AnyValue is never put whole into another std::any by mistake.
class AnyValue {
 public:
  AnyValue() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, AnyValue> && !detail::kIsOutcome<std::remove_cvref_t<T>>)
  AnyValue(T&& v) : value(std::forward<T>(v)) {}
  AnyValue(AnyValue&&) = default;
  AnyValue& operator=(AnyValue&&) = default;

  std::any value;
};

}  // namespace kernel
