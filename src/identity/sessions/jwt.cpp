#include "identity/sessions/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "kernel/base64.hpp"
#include "kernel/text.hpp"

namespace identity::jwt {

namespace {

std::string EncodeText(std::string_view text) {
  return kernel::base64::EncodeURL({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

constexpr std::string_view kHeaderHS256 = R"({"alg":"HS256","typ":"JWT"})";

std::string Mac(const EVP_MD* md, std::string_view secret, std::string_view input) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // An empty key is still a key: HMAC takes any length.
  static const unsigned char kEmpty = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  if (HMAC(md, key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
           out.data(), &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::optional<boost::json::object> ParseObject(std::string_view part) {
  auto raw = kernel::base64::DecodeURL(part);
  if (!raw) return std::nullopt;
  boost::system::error_code ec;
  auto value = boost::json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

}  // namespace

std::string SignHS256(const boost::json::object& claims, std::string_view secret) {
  std::string input = EncodeText(kHeaderHS256);
  input += '.';
  input += EncodeText(boost::json::serialize(claims));
  const auto sig = Mac(EVP_sha256(), secret, input);
  input += '.';
  input += EncodeText(sig);
  return input;
}

std::optional<boost::json::object> VerifyHMAC(std::string_view token, std::string_view secret,
                                              std::chrono::system_clock::time_point now) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto header = ParseObject(token.substr(0, first));
  if (!header) return std::nullopt;
  const auto* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return std::nullopt;
  const EVP_MD* md = nullptr;
  if (alg->as_string() == "HS256") md = EVP_sha256();
  if (alg->as_string() == "HS384") md = EVP_sha384();
  if (alg->as_string() == "HS512") md = EVP_sha512();
  if (md == nullptr) return std::nullopt;
  auto sig = kernel::base64::DecodeURL(token.substr(second + 1));
  if (!sig) return std::nullopt;
  const auto expected = Mac(md, secret, token.substr(0, second));
  if (expected.empty() || expected.size() != sig->size() ||
      CRYPTO_memcmp(expected.data(), sig->data(), sig->size()) != 0) {
    return std::nullopt;
  }
  auto claims = ParseObject(token.substr(first + 1, second - first - 1));
  if (!claims) return std::nullopt;
  const auto* exp = claims->if_contains("exp");
  if (exp == nullptr || !exp->is_number()) return std::nullopt;
  const double exp_seconds = exp->to_number<double>();
  const double now_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (!(now_seconds < exp_seconds)) return std::nullopt;
  return claims;
}

std::string StringClaim(const boost::json::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}

std::int64_t NumberClaim(const boost::json::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) {
    const auto u = v->as_uint64();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_double()) {
    const double d = std::trunc(v->as_double());
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

std::int64_t IntClaim(const boost::json::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (v != nullptr && v->is_string()) return kernel::text::ParseInt(std::string_view(v->as_string())).value_or(0);
  return NumberClaim(claims, name);
}

bool FlagClaim(const boost::json::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (v == nullptr) return false;
  if (v->is_bool()) return v->as_bool();
  if (!v->is_string()) return false;
  auto t = kernel::text::TrimSpace(std::string_view(v->as_string()));
  return kernel::text::EqualFoldASCII(t, "true");
}

}  // namespace identity::jwt
