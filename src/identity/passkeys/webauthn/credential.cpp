/*
 * Converts a credential record to and from its JSON text, and updates its signature counter.
 * Encoding builds the nested objects first and moves them into the top one. Decoding parses the
 * text and reads it through one Reader per object, all writing to a single failure slot, so the
 * fields are read in a row and the slot is tested once at the end. The member names are spelled
 * out in both directions and have to stay the same in each. ApplySignCount works on the record in
 * memory and touches no JSON.
 */
#include "identity/passkeys/webauthn/credential.hpp"

#include <cstdint>
#include <optional>

#include <boost/json.hpp>

#include "kernel/base64.hpp"
#include "kernel/json.hpp"

namespace identity::webauthn {
namespace {

namespace bj = boost::json;
using kernel::Error;
using kernel::Fail;
using kernel::Result;

// Uses the standard base64 alphabet, which ReadBytes expects back, unlike the base64url of the
// client data challenge.
bj::string B64(const Bytes& b) { return bj::string(kernel::base64::EncodeStd(b)); }

Error Bad(std::string what) { return Error("credential json: " + what); }

// Reads the members of one object of the record: absent and null read as the
// zero value; a value of another type reads as the zero value too and leaves
// the first such failure in the shared slot.
class Reader {
 public:
  // Keeps references to object and failure, so both must outlive the Reader. path is the prefix
  // for error messages and is empty for the top object.
  Reader(const bj::object& object, std::string path, std::optional<Error>& failure)
      : object_(object), path_(std::move(path)), failure_(failure) {}

  Bytes ReadBytes(std::string_view key) const {
    const bj::value* v = Member(key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      Refuse(key, "must be a base64 string");
      return Bytes{};
    }
    auto decoded = kernel::base64::DecodeStd(v->get_string());
    if (!decoded) {
      // Does not go through Refuse, because the decoder's own error is wrapped in place of a fixed
      // text. The first failure still wins.
      if (!failure_) failure_ = Error::Wrap("credential json: " + Path(key), decoded.error());
      return {};
    }
    return std::move(*decoded);
  }

  std::string ReadText(std::string_view key) const {
    const bj::value* v = Member(key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      Refuse(key, "must be a string");
      return std::string();
    }
    return std::string(v->get_string());
  }

  bool ReadBool(std::string_view key) const {
    const bj::value* v = Member(key);
    if (v == nullptr) return false;
    if (!v->is_bool()) {
      Refuse(key, "must be a boolean");
      return false;
    }
    return v->get_bool();
  }

  // An absent or null member gives 0 without being compared with min and max.
  std::int64_t ReadInt(std::string_view key, std::int64_t min, std::int64_t max) const {
    const bj::value* v = Member(key);
    if (v == nullptr) return 0;
    if (v->is_int64() && v->get_int64() >= min && v->get_int64() <= max) return v->get_int64();
    // Boost.JSON stores a parsed integer as uint64 only when it is too large for int64. The test
    // max >= 0 protects the cast: a max of -1 would otherwise turn into the largest unsigned value
    // and admit everything.
    if (v->is_uint64() && max >= 0 && v->get_uint64() <= static_cast<std::uint64_t>(max)) {
      return static_cast<std::int64_t>(v->get_uint64());
    }
    {
      Refuse(key, "must be an integer in range");
      return 0;
    }
  }

  std::vector<std::string> ReadTexts(std::string_view key) const {
    const bj::value* v = Member(key);
    std::vector<std::string> out;
    if (v == nullptr) return out;
    if (!v->is_array()) {
      Refuse(key, "must be a list of strings");
      return out;
    }
    for (const auto& e : v->get_array()) {
      // One element that is not a string, null included, drops the whole list, so no shortened
      // list is returned.
      if (!e.is_string()) {
        Refuse(key, "must be a list of strings");
        return std::vector<std::string>{};
      }
      out.emplace_back(e.get_string());
    }
    return out;
  }

  Reader Object(std::string_view key) const {
    // Static because the returned Reader keeps a reference to it. With an empty object, later
    // reads give zero values, so an absent group needs no special case in the caller.
    static const bj::object kEmpty;
    const bj::value* v = Member(key);
    if (v == nullptr) return Reader(kEmpty, Path(key), failure_);
    if (!v->is_object()) {
      Refuse(key, "must be an object");
      return Reader(kEmpty, Path(key), failure_);
    }
    return Reader(v->get_object(), Path(key), failure_);
  }

 private:
  // Folds null into absent, so the read methods handle both with one test.
  const bj::value* Member(std::string_view key) const {
    const bj::value* v = object_.if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // Keeps only the first failure, so the message names the first bad member in reading order.
  void Refuse(std::string_view key, std::string_view what) const {
    if (!failure_) failure_ = Bad(Path(key) + " " + std::string(what));
  }
  // Joins names with dots: signCount inside authenticator is reported as authenticator.signCount.
  std::string Path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  const bj::object& object_;
  std::string path_;
  std::optional<Error>& failure_;
};

}  // namespace

std::string EncodeCredential(const Credential& c) {
  // Filled even when there are no transports, so the member is then an empty list and not null.
  bj::array transport;
  for (const auto& t : c.transport) transport.emplace_back(t);
  bj::object flags;
  flags["userPresent"] = c.flags.user_present;
  flags["userVerified"] = c.flags.user_verified;
  flags["backupEligible"] = c.flags.backup_eligible;
  flags["backupState"] = c.flags.backup_state;
  bj::object authenticator;
  authenticator["AAGUID"] = B64(c.authenticator.aaguid);
  authenticator["signCount"] = c.authenticator.sign_count;
  authenticator["cloneWarning"] = c.authenticator.clone_warning;
  authenticator["attachment"] = c.authenticator.attachment;
  bj::object attestation;
  attestation["clientDataJSON"] = B64(c.attestation.client_data_json);
  attestation["clientDataHash"] = B64(c.attestation.client_data_hash);
  attestation["authenticatorData"] = B64(c.attestation.authenticator_data);
  attestation["publicKeyAlgorithm"] = c.attestation.public_key_algorithm;
  attestation["object"] = B64(c.attestation.object);
  bj::object o;
  o["id"] = B64(c.id);
  o["publicKey"] = B64(c.public_key);
  o["attestationType"] = c.attestation_type;
  // The parts are moved, not copied, so they must be complete by this point.
  o["transport"] = std::move(transport);
  o["flags"] = std::move(flags);
  o["authenticator"] = std::move(authenticator);
  o["attestation"] = std::move(attestation);
  return kernel::json::Encode(o);
}

Result<Credential> DecodeCredential(std::string_view json) {
  boost::system::error_code ec;
  bj::parse_options options;
  options.max_depth = 16;
  bj::value document = bj::parse(json, ec, {}, options);
  if (ec) return Fail(Bad("not JSON: " + ec.message()));
  if (!document.is_object()) return Fail(Bad("not an object"));
  std::optional<Error> failure;
  // document and failure are declared before the readers and outlive them, as the readers hold
  // references into both.
  Reader top(document.get_object(), "", failure);
  Reader flags = top.Object("flags");
  Reader authenticator = top.Object("authenticator");
  Reader attestation = top.Object("attestation");

  Credential c;
  c.id = top.ReadBytes("id");
  c.public_key = top.ReadBytes("publicKey");
  c.attestation_type = top.ReadText("attestationType");
  c.transport = top.ReadTexts("transport");
  c.flags.user_present = flags.ReadBool("userPresent");
  c.flags.user_verified = flags.ReadBool("userVerified");
  c.flags.backup_eligible = flags.ReadBool("backupEligible");
  c.flags.backup_state = flags.ReadBool("backupState");
  c.authenticator.aaguid = authenticator.ReadBytes("AAGUID");
  // The range given to ReadInt makes the narrowing cast lossless.
  c.authenticator.sign_count = static_cast<std::uint32_t>(authenticator.ReadInt("signCount", 0, UINT32_MAX));
  c.authenticator.clone_warning = authenticator.ReadBool("cloneWarning");
  c.authenticator.attachment = authenticator.ReadText("attachment");
  c.attestation.client_data_json = attestation.ReadBytes("clientDataJSON");
  c.attestation.client_data_hash = attestation.ReadBytes("clientDataHash");
  c.attestation.authenticator_data = attestation.ReadBytes("authenticatorData");
  c.attestation.public_key_algorithm = attestation.ReadInt("publicKeyAlgorithm", INT64_MIN, INT64_MAX);
  c.attestation.object = attestation.ReadBytes("object");
  // Tested before the empty checks, since a member of the wrong type also reads as empty: an id
  // given as a number is reported as such and not as "id is empty".
  if (failure) return Fail(*failure);

  // Only id and publicKey are required; other absent members keep their zero values.
  if (c.id.empty()) return Fail(Bad("id is empty"));
  if (c.public_key.empty()) return Fail(Bad("publicKey is empty"));
  return c;
}

// With 5 stored, a received 6 is stored, while 5, 3 or 0 sets the warning and leaves 5 in place.
// Zero on both sides is accepted, as authenticators without a counter send 0 each time. A warning
// once set is not cleared here, even when a later count rises.
void ApplySignCount(CredentialAuthenticator& authenticator, std::uint32_t sign_count) {
  if (sign_count > authenticator.sign_count || (sign_count == 0 && authenticator.sign_count == 0)) {
    authenticator.sign_count = sign_count;
    return;
  }
  authenticator.clone_warning = true;
}

}  // namespace identity::webauthn
