#include "kernel/nullable.hpp"

#include <boost/json.hpp>

#include "kernel/json.hpp"

namespace kernel::dto {
namespace {

// The JSON kind of a refused value, as an error text names it.
std::string Describe(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number " + json::Encode(v);
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
  }
  return "value";
}

Error CannotUnmarshal(const boost::json::value& v, const char* target) {
  return Error("json: cannot unmarshal " + Describe(v) + " into " + target);
}

}  // namespace

Result<void> NullInt64::UnmarshalJSON(const boost::json::value& raw) {
  set = true;
  if (raw.is_null()) {
    valid = false;
    value = 0;
    return {};
  }
  if (!raw.is_int64()) return Fail(CannotUnmarshal(raw, "an integer"));
  valid = true;
  value = raw.get_int64();
  return {};
}

Result<void> NullString::UnmarshalJSON(const boost::json::value& raw) {
  set = true;
  if (raw.is_null()) {
    valid = false;
    value.clear();
    return {};
  }
  if (!raw.is_string()) return Fail(CannotUnmarshal(raw, "a string"));
  valid = true;
  value = std::string(raw.get_string());
  return {};
}

}  // namespace kernel::dto
