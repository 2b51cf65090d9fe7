/*
 * Signs and verifies compact JWTs with HMAC, and reads single claims leniently from the parsed
 * payload. Signing joins the encoded header and claims with a dot, computes a MAC over that text
 * and appends it. Verification picks the digest from the token's header, recomputes the MAC over
 * the received text, and only then parses the claims and checks expiry. Both directions share the
 * MAC contexts cached per thread, so no locking is needed around them. The claim readers give an
 * empty or zero value instead of an error.
 */
#include "identity/sessions/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <memory>

#include "kernel/base64.hpp"
#include "kernel/text.hpp"

namespace identity::jwt {

namespace {

std::string EncodeText(std::string_view text) {
  return kernel::base64::EncodeURL({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

constexpr std::string_view kHeaderHS256 = R"({"alg":"HS256","typ":"JWT"})";

// HMAC through a context kept per thread and digest: the one-shot HMAC()
// looks the algorithm up on every call, which costs more than the MAC of a
// token. The context keeps its digest and the key it was given last: a call
// with the same key (the usual case, one secret signing every token) starts
// again from the keyed state instead of setting the key again.
struct MacContextFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

struct KeptMac {
  // Null marks a free slot. It is set together with ctx, once the context is fully configured.
  const EVP_MD* md = nullptr;
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx;
  std::string key;  // the key ctx holds; wiped when the thread ends
  // True only while ctx and key agree; StartMac reuses the keyed state on the strength of it.
  bool keyed = false;
  KeptMac() = default;
  KeptMac(const KeptMac&) = delete;
  KeptMac& operator=(const KeptMac&) = delete;
  ~KeptMac() { OPENSSL_cleanse(key.data(), key.size()); }
};

KeptMac* KeptMacContext(const EVP_MD* md) {
  // Fetched once per process, on first use; initialisation of a function-level static is
  // thread-safe.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  thread_local std::array<KeptMac, 3> kept;  // HS256, HS384, HS512
  for (auto& k : kept) {
    // Slots fill from the front, so the search meets either the digest's own slot or the first
    // free one. Digests are compared by pointer, which works because EVP_sha256() and its siblings
    // return the same object on each call.
    if (k.md == md && k.ctx) return &k;
    if (k.md != nullptr) continue;
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    // The slot is still untouched here, so a failure leaves it free and a later call can try
    // again.
    if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
    k.md = md;
    k.ctx = std::move(ctx);
    return &k;
  }
  // All slots belong to other digests; Mac then takes the one-shot route.
  return nullptr;
}

// Starts a MAC under key on k's context.
bool StartMac(KeptMac& k, std::string_view secret, const unsigned char* key) {
  // A null key tells EVP_MAC_init to keep the key already set and just start a new message.
  if (k.keyed && k.key == secret) return EVP_MAC_init(k.ctx.get(), nullptr, 0, nullptr) == 1;
  OPENSSL_cleanse(k.key.data(), k.key.size());
  k.key.clear();
  // Cleared before the new key is set, so that if EVP_MAC_init fails the next call cannot mistake
  // the context for a keyed one.
  k.keyed = false;
  if (EVP_MAC_init(k.ctx.get(), key, secret.size(), nullptr) != 1) return false;
  k.key.assign(secret);
  k.keyed = true;
  return true;
}

// Returns the raw MAC bytes, not hex or base64, or an empty string when the one-shot fallback
// fails too. VerifyHMAC relies on empty meaning failure.
std::string Mac(const EVP_MD* md, std::string_view secret, std::string_view input) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  // An empty key is still a key: HMAC takes any length.
  static const unsigned char kEmpty = 0;
  // The data pointer of an empty view may be null, and EVP_MAC_init would read a null key as "keep
  // the previous one". Pointing at a real byte with length 0 avoids that.
  const auto* key = secret.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(secret.data());
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (KeptMac* k = KeptMacContext(md)) {
    std::size_t len = 0;
    if (StartMac(*k, secret, key) && EVP_MAC_update(k->ctx.get(), data, input.size()) == 1 &&
        EVP_MAC_final(k->ctx.get(), out.data(), &len, out.size()) == 1) {
      return std::string(reinterpret_cast<const char*>(out.data()), len);
    }
    k->keyed = false;  // a failed call leaves the context in no known state
  }
  unsigned int len = 0;
  if (HMAC(md, key, static_cast<int>(secret.size()), data, input.size(), out.data(), &len) == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Decodes one token segment and accepts it only if it is a JSON object; bad base64url, bad JSON
// and other JSON values such as arrays all give nullopt.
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

std::optional<boost::json::object> VerifyHMAC(std::string_view token, std::string_view secret, kernel::Instant now) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto header = ParseObject(token.substr(0, first));
  if (!header) return std::nullopt;
  const auto* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return std::nullopt;
  const EVP_MD* md = nullptr;
  // Only these three names, compared case-sensitively, select a digest. Anything else, "none"
  // included, leaves md null and the token is refused.
  if (alg->as_string() == "HS256") md = EVP_sha256();
  if (alg->as_string() == "HS384") md = EVP_sha384();
  if (alg->as_string() == "HS512") md = EVP_sha512();
  if (md == nullptr) return std::nullopt;
  auto sig = kernel::base64::DecodeURL(token.substr(second + 1));
  if (!sig) return std::nullopt;
  // The MAC covers the first two segments exactly as received. Encoding the parsed JSON again
  // could change spacing or key order and break the match.
  const auto expected = Mac(md, secret, token.substr(0, second));
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
  // first. Its running time does not depend on where the bytes differ.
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
  // A token is already expired at the second named by exp: with exp 1000, a time of 999.5 passes
  // and 1000.0 does not. The negated form also refuses a NaN.
  if (!(now_seconds < exp_seconds)) return std::nullopt;
  return claims;
}

std::string StringClaim(const boost::json::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}

// Reads a number in whichever of the three forms the JSON parser chose for it. A missing claim,
// another type or a value out of range gives 0, so callers cannot tell these from a real 0.
std::int64_t NumberClaim(const boost::json::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) {
    const auto u = v->as_uint64();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_double()) {
    // Drops the fraction towards zero: 12.9 gives 12 and -12.9 gives -12.
    const double d = std::trunc(v->as_double());
    // The bound lies a little below 2^63, about 9.223e18, because casting a double outside the
    // int64 range is undefined behaviour.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Like NumberClaim, but also takes a number written as a string, so "42" and 42 both give 42; a
// string that does not parse gives 0.
std::int64_t IntClaim(const boost::json::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (v != nullptr && v->is_string()) return kernel::text::ParseInt(std::string_view(v->as_string())).value_or(0);
  return NumberClaim(claims, name);
}

// True for a JSON true or for the word "true" in any letter case with blanks around it. Numbers do
// not count: 1 and "1" are both false.
bool FlagClaim(const boost::json::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (v == nullptr) return false;
  if (v->is_bool()) return v->as_bool();
  if (!v->is_string()) return false;
  auto t = kernel::text::TrimSpace(std::string_view(v->as_string()));
  return kernel::text::EqualFoldASCII(t, "true");
}

}  // namespace identity::jwt
