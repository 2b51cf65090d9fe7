/*
 * Turns client data bytes into a ClientData in one pass: size limit, JSON parse, three required
 * text members, then the challenge's base64url decoding. The first problem ends the call with an
 * error, so a partly filled result is not returned. The type and origin are handed back as sent,
 * without comparison to an expected value.
 */
#include "identity/passkeys/webauthn/client_data.hpp"

#include <string_view>

#include <boost/json.hpp>

#include "kernel/base64.hpp"

namespace identity::webauthn {
namespace {

using kernel::Error;
using kernel::Fail;
using kernel::Result;

Error Bad(std::string what) { return Error("client data: " + what); }

// A missing member, null and a value of another type give the same error.
Result<std::string> TextMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* v = object.if_contains(name);
  if (v == nullptr || !v->is_string()) return Fail(Bad(std::string(name) + " must be a string"));
  return std::string(v->get_string());
}

}  // namespace

Result<ClientData> ParseClientData(std::span<const std::uint8_t> json) {
  // Checked before parsing, so oversized input costs no parsing work.
  if (json.size() > kMaxClientDataLength) return Fail(Bad("too long"));
  boost::json::parse_options options;
  options.max_depth = 8;
  boost::system::error_code ec;
  boost::json::value document =
      boost::json::parse(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()), ec, {}, options);
  if (ec) return Fail(Bad("not JSON: " + ec.message()));
  if (!document.is_object()) return Fail(Bad("not an object"));
  const auto& object = document.get_object();

  ClientData out;
  auto type = TextMember(object, "type");
  if (!type) return Fail(type.error());
  auto challenge = TextMember(object, "challenge");
  if (!challenge) return Fail(challenge.error());
  auto origin = TextMember(object, "origin");
  if (!origin) return Fail(origin.error());
  // Decoding comes after all three members are read, so a missing origin is reported ahead of a
  // bad challenge.
  auto decoded = kernel::base64::DecodeURL(*challenge);
  if (!decoded) return Fail(Error::Wrap("client data: challenge", decoded.error()));
  out.type = std::move(*type);
  out.challenge = std::move(*decoded);
  out.origin = std::move(*origin);
  return out;
}

}  // namespace identity::webauthn
