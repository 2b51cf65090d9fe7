// The SAML sign-in's readers of what an identity provider (or anyone
// posting to the callback) sends: the posted response with its XML, its
// status and its signature checks, and the message decoding of both
// bindings. The first byte picks the reader; for the posted response the
// rest is the XML, which the target encodes as the browser would. An
// accepted response names the user and the assertion the input holds and is
// not expired beyond the clock skew; a refusal always says why.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "identity/saml/messages.hpp"
#include "identity/saml/saml_stand_in.hpp"
#include "identity/saml/service_provider.hpp"
#include "kernel/instant.hpp"
#include "kernel/base64.hpp"

namespace saml = identity::saml;

namespace {

struct Setup {
  samltest::StandIn idp;
  std::shared_ptr<const saml::ServiceProvider> sp;
  Setup() {
    auto made = saml::InitSAML(idp.Config());
    if (!made) std::abort();
    sp = *made;
  }
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

// Responses are validated at this instant; the seeds are made valid around it.
kernel::Instant Now() {
  static const kernel::Instant now = kernel::NowInstant();
  return now;
}

void Posted(std::string_view xml) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
  const std::string posted = kernel::base64::EncodeStd(bytes);
  auto result = TheSetup().sp->ValidateResponse(posted, Now());
  (void)saml::ResponseStatus(posted);
  if (!result) {
    fuzz::Check(!result.error().detail.empty());
    return;
  }
  fuzz::Check(!result->name_id.empty() && xml.find(result->name_id) != std::string_view::npos);
  fuzz::Check(!result->id.empty() && xml.find(result->id) != std::string_view::npos);
  // Expired at most by the clock skew the sign-in allows (90 s).
  if (result->valid_until) fuzz::Check(*result->valid_until > Now() - std::chrono::seconds(90));
}

void Message(std::string_view text) {
  auto xml = saml::DecodeMessage(text);
  if (!xml) return;
  fuzz::Check(xml->size() <= saml::kMaxInflatedMessage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::RunPicked(data, size, {Posted, Message});
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  auto add = [&](std::uint8_t reader, std::string_view text) { seeds.push_back(fuzz::Picked(reader, text)); };
  (void)Now();
  const auto& idp = TheSetup().idp;
  using samltest::Fault;
  using samltest::Signed;
  for (auto sign : {Signed::Response, Signed::Assertion, Signed::Both, Signed::Neither}) {
    add(0, idp.ResponseXML({.attributes = {{"http://schemas.microsoft.com/identity/claims/displayname", "Ana"}},
                            .sign = sign}));
  }
  for (auto fault : {Fault::UnsignedBesideSigned, Fault::WrapBefore, Fault::WrapInExtensions, Fault::Tampered}) {
    add(0, idp.ResponseXML({.sign = Signed::Both, .fault = fault}));
  }
  add(0, idp.ResponseXML({.valid_for = std::chrono::seconds(-60)}));
  add(0, idp.ResponseXML({.status = "urn:oasis:names:tc:SAML:2.0:status:Requester", .status_message = "no"}));
  add(1, samltest::StandIn::PostValue(idp.LogoutRequestXML("name-id-1")));
  const std::string deflated = samltest::Deflate(idp.LogoutResponseXML("_lr-1"));
  add(1, kernel::base64::EncodeStd(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(deflated.data()), deflated.size())));
  return seeds;
}
