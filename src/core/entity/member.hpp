#pragma once
// What a JSON request body member is, as the body readers (core/entity/body.hpp)
// and the entity frame's inputs (core::entity::Input) hand it over: absent,
// null, or a value. Kept apart from the readers so that records holding such
// members need not see the JSON library.
#include <cstdint>
#include <optional>
#include <utility>

namespace core::entity::body {

// What a body member is: missing, JSON null, or a value.
enum class State : std::uint8_t { Absent, Null, Value };

// One member as read: a value of T when given, else absent or null.
template <class T>
class Member : public std::optional<T> {
 public:
  Member() = default;  // absent
  explicit Member(T value) : std::optional<T>(std::move(value)) {}
  static Member Null() {
    Member m;
    m.null_ = true;
    return m;
  }

  State state() const { return this->has_value() ? State::Value : null_ ? State::Null : State::Absent; }
  bool IsAbsent() const { return state() == State::Absent; }
  bool IsNull() const { return null_; }
  bool Given() const { return this->has_value(); }

 private:
  bool null_ = false;
};

}  // namespace core::entity::body
