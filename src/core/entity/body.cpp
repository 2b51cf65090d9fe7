/*
 * Reads typed members out of a parsed JSON object without converting between JSON types. ParseBody
 * turns the text into a value first; each reader then looks its key up through Given, answers an
 * absent or null member without failing, and checks the type before taking the value. Failures are
 * built by Refuse or ParseBody around the one ErrInvalidJSON sentinel, so a caller can recognise
 * them whatever their text.
 */
#include "core/entity/body.hpp"

#include <cmath>
#include <limits>

namespace core::entity::body {

namespace json = boost::json;

namespace {

kernel::Error Refuse(std::string_view path, std::string_view expected) {
  return kernel::Error::WithCause(std::string(path) + ": expected " + std::string(expected), ErrInvalidJSON());
}

// The member's value when it is there and not null.
const json::value* Given(const json::object& obj, std::string_view key) {
  // The pointer leads into obj, so it holds only while obj lives and is not changed.
  const json::value* v = obj.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The empty member of the member's state: absent or null.
template <class T>
Member<T> NotGiven(const json::object& obj, std::string_view key) {
  // Given folds absent and null into one nullptr, so the key is looked up again here to keep the
  // two apart.
  return StateOf(obj, key) == State::Null ? Member<T>::Null() : Member<T>();
}

}  // namespace

const kernel::Error& ErrInvalidJSON() {
  // Built on the first call and kept for the rest of the program, so failures made anywhere share
  // one sentinel and the returned reference stays valid.
  static const kernel::Error err("Invalid JSON");
  return err;
}

kernel::Result<json::value> ParseBody(std::string_view text) {
  // With an error code the parser reports bad text instead of throwing. Text left over after the
  // first complete value is an error too.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return kernel::Fail(kernel::Error::WithCause(ec.message(), ErrInvalidJSON()));
  return v;
}

State StateOf(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr) return State::Absent;
  return v->is_null() ? State::Null : State::Value;
}

// An empty string, 0 and false all count as present.
bool Present(const json::object& obj, std::string_view key) { return Given(obj, key) != nullptr; }

kernel::Result<Member<std::string>> Text(const json::object& obj, std::string_view key, std::string_view path) {
  const json::value* v = Given(obj, key);
  if (v == nullptr) return NotGiven<std::string>(obj, key);
  if (!v->is_string()) return kernel::Fail(Refuse(path, "a string"));
  // An empty string is a given value, and blanks are kept: trimming is left to the caller.
  return Member<std::string>(std::string(v->get_string()));
}

kernel::Result<Member<std::int64_t>> Integer(const json::object& obj, std::string_view key, std::string_view path) {
  const json::value* v = Given(obj, key);
  if (v == nullptr) return NotGiven<std::int64_t>(obj, key);
  if (v->is_int64()) return Member<std::int64_t>(v->get_int64());
  // An integer may be held unsigned, and the cast is sound only up to 9223372036854775807. One
  // more, 9223372036854775808, parses as unsigned, fails this test and is refused below.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Member<std::int64_t>(static_cast<std::int64_t>(v->get_uint64()));
  }
  return kernel::Fail(Refuse(path, "an integer"));
}

kernel::Result<Member<double>> Number(const json::object& obj, std::string_view key, std::string_view path) {
  const json::value* v = Given(obj, key);
  if (v == nullptr) return NotGiven<double>(obj, key);
  // A number beyond a double's range parses as infinity, which no column
  // stores and no answer can show: it is no number to this reader.
  if (!v->is_number() || !std::isfinite(v->to_number<double>())) return kernel::Fail(Refuse(path, "a number"));
  // Integers are converted as well, so 3 gives 3.0. Beyond 2^53 they may be rounded:
  // 9007199254740993 becomes 9007199254740992.
  return Member<double>(v->to_number<double>());
}

kernel::Result<Member<bool>> Boolean(const json::object& obj, std::string_view key, std::string_view path) {
  const json::value* v = Given(obj, key);
  if (v == nullptr) return NotGiven<bool>(obj, key);
  // The texts "true" and "false" and the numbers 0 and 1 are refused, not converted.
  if (!v->is_bool()) return kernel::Fail(Refuse(path, "a boolean"));
  return Member<bool>(v->get_bool());
}

kernel::Result<json::object> Object(const json::object& obj, std::string_view key, std::string_view path) {
  const json::value* v = Given(obj, key);
  if (v == nullptr) return json::object();
  if (!v->is_object()) return kernel::Fail(Refuse(path, "an object"));
  // The result is a copy, so it outlives obj and can be changed without touching it.
  return v->get_object();
}

kernel::Result<json::array> List(const json::object& obj, std::string_view key, std::string_view path) {
  const json::value* v = Given(obj, key);
  if (v == nullptr) return json::array();
  // Only the array itself is checked; its elements may be of any JSON type and are the caller's to
  // check.
  if (!v->is_array()) return kernel::Fail(Refuse(path, "an array"));
  return v->get_array();
}

}  // namespace core::entity::body
