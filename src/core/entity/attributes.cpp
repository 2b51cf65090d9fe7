/*
 * Builds JSON text piece by piece in a string the caller owns. Each typed method asks Key or Next
 * for the string that takes its value, and those two also place the commas. In the written order
 * Key hands out the output itself; in the lexical order it hands out a held string, and Finish
 * later sorts and emits the held members. Nested containers are first built in a string of their
 * own and then appended as one value, with the key order passed down.
 */
#include <algorithm>

#include "core/entity/entity.hpp"
#include "kernel/json.hpp"

namespace core::entity {

namespace {

void FillObject(std::string& out, KeyOrder order, const std::function<void(AttributeWriter&)>& fill) {
  std::string members;
  {
    // The block matters: inner's destructor runs Finish, which is what moves lexically held
    // members into the string. Read before that, members would still be empty in the lexical
    // order.
    AttributeWriter inner(members, order);
    if (fill) fill(inner);
  }
  out += '{';
  out += members;
  out += '}';
}

void FillArray(std::string& out, KeyOrder order, const std::function<void(ArrayWriter&)>& fill) {
  std::string elements;
  // No inner block is needed here, because an ArrayWriter writes straight through and holds
  // nothing back.
  ArrayWriter inner(elements, order);
  if (fill) fill(inner);
  out += '[';
  out += elements;
  out += ']';
}

}  // namespace

// ---- AttributeWriter ----

std::string& AttributeWriter::Key(std::string_view key) {
  if (order_ == KeyOrder::Lexical) {
    // The returned reference points into the vector's last element, so it is good only until the
    // next Key call, which may move the elements.
    held_.emplace_back(std::string(key), std::string());
    return held_.back().second;
  }
  if (!first_) out_ += ',';
  first_ = false;
  kernel::json::AppendString(out_, key);
  out_ += ':';
  return out_;
}

void AttributeWriter::Finish() {
  if (held_.empty()) return;
  // The comparison is bytewise, so "B" sorts before "a". Being stable, the sort leaves repeated
  // keys in the order written, and both are emitted.
  std::stable_sort(held_.begin(), held_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : held_) {
    if (!first_) out_ += ',';
    first_ = false;
    kernel::json::AppendString(out_, key);
    out_ += ':';
    out_ += value;
  }
  // Emptying the list makes a second Finish, such as the destructor's after an explicit call,
  // return at once.
  held_.clear();
}

void AttributeWriter::Text(std::string_view key, std::string_view value) {
  kernel::json::AppendString(Key(key), value);
}

void AttributeWriter::Number(std::string_view key, std::int64_t value) { Key(key) += std::to_string(value); }

void AttributeWriter::Number(std::string_view key, const std::optional<std::int64_t>& value) {
  if (!value) return Null(key);
  Number(key, *value);
}

void AttributeWriter::Real(std::string_view key, double value) { kernel::json::AppendDouble(Key(key), value); }

void AttributeWriter::Real(std::string_view key, const std::optional<double>& value) {
  if (!value) return Null(key);
  Real(key, *value);
}

// The conditional binds as the right side of +=, so exactly one of the two words is appended.
void AttributeWriter::Flag(std::string_view key, bool value) { Key(key) += value ? "true" : "false"; }

void AttributeWriter::TextIfAny(std::string_view key, std::string_view value) {
  if (!value.empty()) Text(key, value);
}

void AttributeWriter::FlagIfSet(std::string_view key, const std::optional<bool>& value) {
  if (value) Flag(key, *value);
}

void AttributeWriter::Null(std::string_view key) { Key(key) += "null"; }

// The text goes in unescaped and unchecked, so it must be one complete JSON value.
void AttributeWriter::Raw(std::string_view key, std::string_view json) { Key(key) += json; }

void AttributeWriter::Object(std::string_view key, const std::function<void(AttributeWriter&)>& fill) {
  std::string value;
  FillObject(value, order_, fill);
  Key(key) += value;
}

void AttributeWriter::Array(std::string_view key, const std::function<void(ArrayWriter&)>& fill) {
  std::string value;
  FillArray(value, order_, fill);
  Key(key) += value;
}

// ---- ArrayWriter ----

std::string& ArrayWriter::Next() {
  // Each call opens a new element, so exactly one value must follow it: Number(1) then Null()
  // gives 1,null.
  if (!first_) out_ += ',';
  first_ = false;
  return out_;
}

void ArrayWriter::Text(std::string_view value) { kernel::json::AppendString(Next(), value); }
void ArrayWriter::Number(std::int64_t value) { Next() += std::to_string(value); }
void ArrayWriter::Real(double value) { kernel::json::AppendDouble(Next(), value); }
void ArrayWriter::Flag(bool value) { Next() += value ? "true" : "false"; }
void ArrayWriter::Null() { Next() += "null"; }
void ArrayWriter::Raw(std::string_view json) { Next() += json; }

void ArrayWriter::Object(const std::function<void(AttributeWriter&)>& fill) {
  std::string value;
  FillObject(value, order_, fill);
  Next() += value;
}

void ArrayWriter::Array(const std::function<void(ArrayWriter&)>& fill) {
  std::string value;
  FillArray(value, order_, fill);
  Next() += value;
}

}  // namespace core::entity
