/*
 * Decodes present JSON members into the tri-state types, refusing a wrong kind with an error that
 * names it and, for numbers, the value.
 */
#include "kernel/nullable.hpp"

#include <boost/json.hpp>

#include "kernel/json.hpp"

namespace kernel::dto {
namespace {

// The JSON kind of a refused value, as an error text names it.
std::string Describe(const boost::json::value& v) {
  std::string kind = json::KindName(v);
  if (v.is_number()) kind += " " + json::Encode(v);
  return kind;
}

Error CannotUnmarshal(const boost::json::value& v, const char* target) {
  return Error("json: cannot unmarshal " + Describe(v) + " into " + target);
}

}  // namespace

Result<void> NullInt64::UnmarshalJSON(const boost::json::value& raw) {
  // Set before any check, so a refused value still counts as present.
  Set = true;
  if (raw.is_null()) {
    Valid = false;
    Value = 0;
    return {};
  }
  // Boost.JSON parses integers above the int64 maximum as uint64, so they fail here, as does 1.0,
  // a double. Valid and Value then keep their earlier contents.
  if (!raw.is_int64()) return Fail(CannotUnmarshal(raw, "an integer"));
  Valid = true;
  Value = raw.get_int64();
  return {};
}

Result<void> NullString::UnmarshalJSON(const boost::json::value& raw) {
  Set = true;
  if (raw.is_null()) {
    Valid = false;
    Value.clear();
    return {};
  }
  if (!raw.is_string()) return Fail(CannotUnmarshal(raw, "a string"));
  Valid = true;
  Value = std::string(raw.get_string());
  return {};
}

}  // namespace kernel::dto
