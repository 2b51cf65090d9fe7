#pragma once
// Readers for the members of a JSON request body, for handlers written by
// hand (the entity frame decodes its own bodies). Each reader tells an absent
// member, a null one and a value apart, and refuses a value of another JSON
// type with a failure whose text names the member's path; the handler answers
// such a failure, like a body that is not JSON, with 400 "Invalid JSON" and
// the failure's text as the detail.
//
//   namespace body = core::entity::body;
//   auto doc = body::ParseBody(ex.Req().body);
//   if (!doc) return writeError(ex, 400, "Invalid JSON", doc.error().Message());
//   const boost::json::object* data = ...;
//   auto name = body::Text(*data, "name", "data.attributes.name");
//   if (!name) return writeError(ex, 400, "Invalid JSON", name.error().Message());
//   if (name->IsNull()) ...          // "name": null
//   else if (*name) use(**name);     // "name": "..."
//   else ...                         // no "name" member
//
// A Member is a std::optional holding the value when one is given, so a
// caller to whom null means "not given" reads it as the optional it is.
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/entity/member.hpp"
#include "kernel/error.hpp"

namespace core::entity::body {

// The sentinel every refusal of these readers carries: err.Is(ErrInvalidJSON()).
const kernel::Error& ErrInvalidJSON();

// The text parsed as JSON; otherwise a failure with the parser's text.
kernel::Result<boost::json::value> ParseBody(std::string_view text);

// The state of member key of obj.
State StateOf(const boost::json::object& obj, std::string_view key);
// True when the member is there and not null.
bool Present(const boost::json::object& obj, std::string_view key);

// A string member; another JSON type fails with "<path>: expected a string".
kernel::Result<Member<std::string>> Text(const boost::json::object& obj, std::string_view key, std::string_view path);
// A whole number that fits a signed 64-bit integer (1.0 is not one); else
// "<path>: expected an integer".
kernel::Result<Member<std::int64_t>> Integer(const boost::json::object& obj, std::string_view key,
                                             std::string_view path);
// Any JSON number within a double's range, as a double; else "<path>:
// expected a number".
kernel::Result<Member<double>> Number(const boost::json::object& obj, std::string_view key, std::string_view path);
// true or false; else "<path>: expected a boolean".
kernel::Result<Member<bool>> Boolean(const boost::json::object& obj, std::string_view key, std::string_view path);
// An object member; absent and null give an empty object (StateOf tells them
// apart); else "<path>: expected an object".
kernel::Result<boost::json::object> Object(const boost::json::object& obj, std::string_view key, std::string_view path);
// An array member; absent and null give an empty array (StateOf tells them
// apart); else "<path>: expected an array".
kernel::Result<boost::json::array> List(const boost::json::object& obj, std::string_view key, std::string_view path);

}  // namespace core::entity::body
