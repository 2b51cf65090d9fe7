#pragma once
// Compact JSON Web Tokens signed with HMAC-SHA-2 (RFC 7519, RFC 7515): the
// access and refresh tokens of the identity service. Only the identity
// service's token code includes this header (it carries Boost.JSON).
//
//   std::string token = identity::jwt::SignHS256(claims, secret);
//   auto claims = identity::jwt::VerifyHMAC(token, secret, now);   // nullopt when refused
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include "kernel/instant.hpp"

namespace identity::jwt {

// header.payload.signature with the header {"alg":"HS256","typ":"JWT"}; the
// secret's bytes are the key.
std::string SignHS256(const boost::json::object& claims, std::string_view secret);

// The claims of a token that has three base64url parts, a header naming
// HS256, HS384 or HS512 (any other algorithm, "none" included, is refused), a
// signature that verifies under secret with that algorithm (compared in
// constant time), a JSON object as payload, and a numeric exp later than now
// (no leeway; a token without exp is refused). nullopt otherwise; never
// throws.
std::optional<boost::json::object> VerifyHMAC(std::string_view token, std::string_view secret, kernel::Instant now);

// A text claim; "" when absent or of another kind.
std::string StringClaim(const boost::json::object& claims, std::string_view name);
// A numeric claim: integers their value, reals cut toward zero, anything
// else (texts included) and absent 0.
std::int64_t NumberClaim(const boost::json::object& claims, std::string_view name);
// An integer claim: absent 0, integers their value, reals cut toward zero,
// decimal text parsed (0 when it is none), anything else 0.
std::int64_t IntClaim(const boost::json::object& claims, std::string_view name);
// A flag claim: the boolean true, or a text equal to "true" ignoring case
// after trimming.
bool FlagClaim(const boost::json::object& claims, std::string_view name);

}  // namespace identity::jwt
