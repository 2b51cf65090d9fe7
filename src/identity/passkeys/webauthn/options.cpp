/*
 * Builds the JSON objects that start a registration or a sign-in. Both builders write binary
 * values with URL and credential lists with Descriptors. Nothing is remembered here, so the caller
 * has to keep the challenge it passed in and hand the same bytes to the verification later.
 */
#include "identity/passkeys/webauthn/options.hpp"

#include <boost/json.hpp>

#include "identity/passkeys/webauthn/cose.hpp"
#include "kernel/base64.hpp"
#include "kernel/random.hpp"

namespace identity::webauthn {
namespace {

namespace bj = boost::json;

bj::string URL(std::span<const std::uint8_t> b) { return bj::string(kernel::base64::EncodeURL(b)); }

bj::array Descriptors(std::span<const CredentialDescriptor> list) {
  bj::array out;
  for (const auto& d : list) {
    bj::object o;
    o["type"] = "public-key";
    o["id"] = URL(d.id);
    if (!d.transports.empty()) {
      bj::array transports;
      for (const auto& t : d.transports) transports.emplace_back(t);
      o["transports"] = std::move(transports);
    }
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace

kernel::Result<std::vector<std::uint8_t>> NewChallenge() { return kernel::random::Bytes(kChallengeLength); }

bj::object CreationOptions(const RelyingPartyConfig& rp, const UserEntity& user,
                           std::span<const std::uint8_t> challenge, std::span<const CredentialDescriptor> exclude) {
  bj::object o;
  o["rp"] = bj::object{{"name", rp.name}, {"id", rp.id}};
  o["user"] = bj::object{{"name", user.name}, {"displayName", user.display_name}, {"id", URL(user.id.Data())}};
  o["challenge"] = URL(challenge);
  bj::array params;
  // Clients read this list as an order of preference, first entry first, so reordering
  // kSupportedAlgorithms changes which key type new passkeys get.
  for (Algorithm a : kSupportedAlgorithms) {
    params.emplace_back(bj::object{{"type", "public-key"}, {"alg", static_cast<std::int64_t>(a)}});
  }
  o["pubKeyCredParams"] = std::move(params);
  // A plain number of milliseconds: the default of five minutes is written as 300000.
  o["timeout"] = rp.timeout.count();
  if (!exclude.empty()) o["excludeCredentials"] = Descriptors(exclude);
  // Asking for user verification goes with CheckAuthenticatorData, which refuses a response
  // without that flag; relaxing only this side would let users finish a ceremony that is then
  // refused.
  o["authenticatorSelection"] =
      bj::object{{"requireResidentKey", false}, {"residentKey", "preferred"}, {"userVerification", "required"}};
  o["attestation"] = "none";
  return o;
}

bj::object RequestOptions(const RelyingPartyConfig& rp, std::span<const std::uint8_t> challenge,
                          std::span<const CredentialDescriptor> allow) {
  bj::object o;
  o["challenge"] = URL(challenge);
  o["timeout"] = rp.timeout.count();
  o["rpId"] = rp.id;
  if (!allow.empty()) o["allowCredentials"] = Descriptors(allow);
  o["userVerification"] = "required";
  return o;
}

}  // namespace identity::webauthn
