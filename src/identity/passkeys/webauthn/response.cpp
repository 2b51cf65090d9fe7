/*
 * Turns the browser's JSON into plain structs of decoded bytes and stops at the first member with
 * the wrong shape. ParseEnvelope handles what both ceremonies share and keeps the parsed document,
 * from which the two public parsers then read their own members. Helpers carry a path such as
 * "response.signature" so that the error names the member at fault. Whether the bytes mean
 * anything is not looked at here.
 */
#include "identity/passkeys/webauthn/response.hpp"

#include <boost/json.hpp>

#include "identity/passkeys/webauthn/errors.hpp"
#include "kernel/base64.hpp"

namespace identity::webauthn {
namespace {

namespace bj = boost::json;
using kernel::Error;
using kernel::Fail;
using kernel::Result;
using Bytes = std::vector<std::uint8_t>;

// Transport names are short words; a list beyond these bounds is not a browser's.
constexpr std::size_t kMaxTransports = 16;
constexpr std::size_t kMaxTransportLength = 64;

// An optional text member: absent and null give the empty text.
Result<std::string> OptionalText(const bj::object& o, std::string_view key, std::string_view path) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Malformed(std::string(path) + " must be a string"));
  return std::string(v->get_string());
}

// A member holding unpadded base64url; required ones must name at least one byte.
Result<std::optional<Bytes>> Base64URLMember(const bj::object& o, std::string_view key, std::string_view path,
                                             bool required) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) {
    if (required) return Fail(Malformed(std::string(path) + " is required"));
    // Success without a value: the outer Result reports a wrong shape, the inner optional an
    // absent member, so callers have to look at both.
    return std::optional<Bytes>();
  }
  if (!v->is_string()) return Fail(Malformed(std::string(path) + " must be a base64url string"));
  auto decoded = kernel::base64::DecodeURL(v->get_string());
  if (!decoded) return Fail(Malformed(std::string(path) + ": " + decoded.error().Message()));
  // The empty text "" can decode without an error, so emptiness is tested on the bytes: a refusal
  // for a required member, the same as absent for an optional one.
  if (decoded->empty()) {
    if (required) return Fail(Malformed(std::string(path) + " is empty"));
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>(std::move(*decoded));
}

Result<Bytes> Required(const bj::object& o, std::string_view key, std::string_view path) {
  auto member = Base64URLMember(o, key, path, true);
  if (!member) return Fail(member.error());
  // The first dereference opens the Result and the second the optional, which cannot be empty here
  // because each path that leaves it empty fails when required is true.
  return std::move(**member);
}

// The members both forms share: the credential id (id and rawId agreeing) and
// the response object.
struct Envelope {
  // Owns the parsed tree. Top and Response return references into it, so they may not outlive the
  // envelope.
  bj::value document;
  Bytes raw_id;

  const bj::object& Top() const { return document.get_object(); }
  // Relies on ParseEnvelope having found "response" to be an object; on an unchecked document at()
  // or get_object() would throw.
  const bj::object& Response() const { return document.get_object().at("response").get_object(); }
};

Result<Envelope> ParseEnvelope(std::string_view json) {
  Envelope e;
  boost::system::error_code ec;
  bj::parse_options options;
  // Nesting deeper than 16 levels becomes a parse error, which bounds the work spent on a hostile
  // body.
  options.max_depth = 16;
  e.document = bj::parse(json, ec, {}, options);
  if (ec) return Fail(Malformed("not JSON: " + ec.message()));
  if (!e.document.is_object()) return Fail(Malformed("credential must be an object"));
  const bj::object& top = e.document.get_object();

  const bj::value* type = top.if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "public-key") {
    return Fail(Malformed("type must be \"public-key\""));
  }
  auto id = Required(top, "id", "id");
  if (!id) return Fail(id.error());
  auto raw_id = Required(top, "rawId", "rawId");
  if (!raw_id) return Fail(raw_id.error());
  // Compares the decoded bytes. Both members pass through the same decoder, so a difference means
  // they name different credentials.
  if (*id != *raw_id) return Fail(Malformed("id and rawId differ"));
  e.raw_id = std::move(*raw_id);

  const bj::value* response = top.if_contains("response");
  // Checked before the envelope is returned, since Response() reads this member without looking
  // again.
  if (response == nullptr || !response->is_object()) return Fail(Malformed("response must be an object"));
  return e;
}

}  // namespace

Result<RegistrationResponse> ParseRegistrationResponse(std::string_view json) {
  auto e = ParseEnvelope(json);
  if (!e) return Fail(e.error());
  RegistrationResponse out;
  out.raw_id = std::move(e->raw_id);
  auto attachment = OptionalText(e->Top(), "authenticatorAttachment", "authenticatorAttachment");
  if (!attachment) return Fail(attachment.error());
  out.authenticator_attachment = std::move(*attachment);
  auto client_data = Required(e->Response(), "clientDataJSON", "response.clientDataJSON");
  if (!client_data) return Fail(client_data.error());
  out.client_data_json = std::move(*client_data);
  auto object = Required(e->Response(), "attestationObject", "response.attestationObject");
  if (!object) return Fail(object.error());
  out.attestation_object = std::move(*object);

  // An absent or null list leaves transports empty, which is not an error; browsers need not
  // report it.
  if (const bj::value* t = e->Response().if_contains("transports"); t != nullptr && !t->is_null()) {
    // The length is checked before any name is copied: 16 entries pass, 17 are refused.
    if (!t->is_array() || t->get_array().size() > kMaxTransports) {
      return Fail(Malformed("response.transports must be a short list of names"));
    }
    for (const auto& name : t->get_array()) {
      // Names are held to 1 to 64 bytes but not to a fixed set, so a transport introduced later is
      // still kept.
      if (!name.is_string() || name.get_string().empty() || name.get_string().size() > kMaxTransportLength) {
        return Fail(Malformed("response.transports must be a short list of names"));
      }
      out.transports.emplace_back(name.get_string());
    }
  }
  return out;
}

Result<AssertionResponse> ParseAssertionResponse(std::string_view json) {
  auto e = ParseEnvelope(json);
  if (!e) return Fail(e.error());
  AssertionResponse out;
  out.raw_id = std::move(e->raw_id);
  auto client_data = Required(e->Response(), "clientDataJSON", "response.clientDataJSON");
  if (!client_data) return Fail(client_data.error());
  out.client_data_json = std::move(*client_data);
  auto authenticator_data = Required(e->Response(), "authenticatorData", "response.authenticatorData");
  if (!authenticator_data) return Fail(authenticator_data.error());
  out.authenticator_data = std::move(*authenticator_data);
  auto signature = Required(e->Response(), "signature", "response.signature");
  if (!signature) return Fail(signature.error());
  out.signature = std::move(*signature);
  // The one optional member here. When it is absent, null or empty, nullopt goes through and
  // VerifyAssertion skips its comparison of the handle.
  auto user_handle = Base64URLMember(e->Response(), "userHandle", "response.userHandle", false);
  if (!user_handle) return Fail(user_handle.error());
  out.user_handle = std::move(*user_handle);
  return out;
}

}  // namespace identity::webauthn
