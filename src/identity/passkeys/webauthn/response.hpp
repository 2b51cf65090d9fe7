#pragma once
// The browser's public-key credential in its JSON form, as the client sends
// it back after a ceremony. Parsing only checks the shape; the contents are
// judged by the relying party (relying_party.hpp).
//
// Any departure from the shape fails with an error matching
// ErrMalformedResponse(): a text that is not a JSON object, "type" other than
// "public-key", "id" and "rawId" missing, empty, not unpadded base64url or not
// naming the same bytes, a missing "response" object, or one of its members
// missing, empty, of the wrong type or not unpadded base64url. Members not
// named here are ignored (browsers add some of their own).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"

namespace identity::webauthn {

// {id, rawId, type, authenticatorAttachment?, response {clientDataJSON,
// attestationObject, transports?}}
struct RegistrationResponse {
  std::vector<std::uint8_t> raw_id;
  std::string authenticator_attachment;
  std::vector<std::uint8_t> client_data_json;
  std::vector<std::uint8_t> attestation_object;
  std::vector<std::string> transports;
};

// {id, rawId, type, response {clientDataJSON, authenticatorData, signature,
// userHandle?}}; an empty or null userHandle counts as not given.
struct AssertionResponse {
  std::vector<std::uint8_t> raw_id;
  std::vector<std::uint8_t> client_data_json;
  std::vector<std::uint8_t> authenticator_data;
  std::vector<std::uint8_t> signature;
  std::optional<std::vector<std::uint8_t>> user_handle;
};

kernel::Result<RegistrationResponse> ParseRegistrationResponse(std::string_view json);
kernel::Result<AssertionResponse> ParseAssertionResponse(std::string_view json);

}  // namespace identity::webauthn
