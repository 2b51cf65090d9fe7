// The credential a request carries: the access and refresh cookies hold
// compact JSON Web Tokens, which the identity service verifies before it
// reads a claim (the server reads no Authorization header). The first byte
// picks what is read; the rest is a token as sent, or the claims' texts of a
// token the service signs. Properties: a token that verifies has three
// parts, a header naming an HMAC algorithm, a signature that is exactly the
// MAC of its first two parts under the secret (computed here on its own),
// and an exp later than the moment of the check; a token the service signs
// verifies, and its claims read back as they were signed.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "identity/sessions/jwt.hpp"
#include "kernel/base64.hpp"

namespace jwt = identity::jwt;

namespace {

constexpr std::string_view kSecret = "fuzz-access-secret-0123456789abcdef";

kernel::Instant Now() { return kernel::Instant(std::chrono::seconds(1'800'000'000)); }

std::optional<boost::json::object> Part(std::string_view part) {
  auto raw = kernel::base64::DecodeURL(part);
  if (!raw) return std::nullopt;
  boost::system::error_code ec;
  auto value = boost::json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), ec);
  if (ec || !value.is_object()) return std::nullopt;
  return value.as_object();
}

void Verify(std::string_view token) {
  const auto claims = jwt::VerifyHMAC(token, kSecret, Now());
  // The claim readers take whatever a verified token holds.
  if (!claims) return;
  (void)jwt::StringClaim(*claims, "sub"), (void)jwt::NumberClaim(*claims, "iat");
  (void)jwt::IntClaim(*claims, "ver"), (void)jwt::FlagClaim(*claims, "mfa");

  const auto first = token.find('.'), second = token.rfind('.');
  fuzz::Check(first != std::string_view::npos && second != first &&
              token.find('.', first + 1) == second);
  const auto header = Part(token.substr(0, first));
  fuzz::Check(header.has_value());
  const auto* alg = header->if_contains("alg");
  fuzz::Check(alg != nullptr && alg->is_string());
  const EVP_MD* md = alg->as_string() == "HS256"   ? EVP_sha256()
                     : alg->as_string() == "HS384" ? EVP_sha384()
                     : alg->as_string() == "HS512" ? EVP_sha512()
                                                   : nullptr;
  fuzz::Check(md != nullptr);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string_view signed_part = token.substr(0, second);
  fuzz::Check(HMAC(md, kSecret.data(), static_cast<int>(kSecret.size()),
                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &len) != nullptr);
  fuzz::Check(token.substr(second + 1) == kernel::base64::EncodeURL(std::span<const std::uint8_t>(mac, len)));
  const auto payload = Part(token.substr(first + 1, second - first - 1));
  fuzz::Check(payload && *payload == *claims);
  const auto* exp = claims->if_contains("exp");
  fuzz::Check(exp != nullptr && exp->is_number() && exp->to_number<double>() > 1'800'000'000.0);
}

// Claims from the text: its lines as the session id, the subject and a
// further text claim, with a version and an expiry the service would set.
void SignAndVerify(std::string_view text) {
  std::vector<std::string> lines;
  while (lines.size() < 3) {
    const auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  boost::json::object claims;
  claims["sid"] = lines[0];
  claims["sub"] = lines[1];
  claims["typ"] = lines[2];
  claims["ver"] = static_cast<std::int64_t>(text.size());
  claims["exp"] = 1'800'000'000 + 900;
  // Texts that are not UTF-8 are not claims the service writes.
  boost::system::error_code ec;
  (void)boost::json::parse(boost::json::serialize(claims), ec);
  if (ec) return;
  const std::string token = jwt::SignHS256(claims, kSecret);
  const auto back = jwt::VerifyHMAC(token, kSecret, Now());
  fuzz::Check(back && *back == claims);
  fuzz::Check(jwt::StringClaim(*back, "sub") == lines[1] && jwt::IntClaim(*back, "ver") == claims["ver"].as_int64());
  // Expired, or signed under another secret: refused.
  fuzz::Check(!jwt::VerifyHMAC(token, kSecret, Now() + std::chrono::seconds(900)));
  fuzz::Check(!jwt::VerifyHMAC(token, std::string(kSecret) + "x", Now()));
  Verify(token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::RunPicked(data, size, {Verify, SignAndVerify});
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  boost::json::object claims;
  claims["sub"] = "018f3abc-def0-7abc-9def-0123456789ab";
  claims["sid"] = "s-1";
  claims["ver"] = 3;
  claims["exp"] = 1'800'000'000 + 60;
  const std::string token = jwt::SignHS256(claims, kSecret);
  std::vector<std::vector<std::uint8_t>> seeds = {
      fuzz::Picked(0, token),
      fuzz::Picked(0, token.substr(0, token.rfind('.') + 1)),
      fuzz::Picked(0, "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzdWIiOiJ4IiwiZXhwIjo5OTk5OTk5OTk5fQ."),
      fuzz::Picked(1, "s-1\n018f3abc-def0-7abc-9def-0123456789ab\naccess"),
      fuzz::Picked(1, "\n\n"),
  };
  return seeds;
}
