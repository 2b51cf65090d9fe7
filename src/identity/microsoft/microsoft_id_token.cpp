/*
 * Checks Microsoft ID tokens in separate steps that a caller must combine. Discover yields a
 * tenant's issuer, key address and allowed algorithms; VerifySignature takes that metadata, finds
 * the token's key and checks the RSA signature. parseJWTClaims decodes the payload without regard
 * to the signature, so its claims prove nothing until VerifySignature has accepted the same token,
 * and CheckIDTokenClaims then tests issuer, tenant, audience and times. Metadata and key sets live
 * in two maps under one mutex, which is held for map access but not during a fetch.
 */
#include "identity/microsoft/microsoft_id_token.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <boost/json/parse.hpp>

#include "core/outbound/http_client.hpp"
#include "identity/auth_errors.hpp"
#include "identity/sessions/jwt.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "kernel/base64.hpp"
#include "kernel/text.hpp"

namespace identity {

namespace json = boost::json;
using kernel::text::ToLowerASCII;
using kernel::text::TrimSpace;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kCacheTTL = std::chrono::hours(24);
// Measured from the set's last successful fetch, so an ordinary load a moment ago also holds back
// a forced one.
constexpr auto kUnknownKeyRefetchInterval = std::chrono::seconds(5);
// Widens the nbf check alone; exp gets no leeway.
constexpr auto kNotBeforeLeeway = std::chrono::seconds(60);

// The payload part: "-" and "_" of base64url mapped to the standard
// alphabet, padding added, line breaks skipped.
kernel::Result<std::vector<std::uint8_t>> decodeSegment(std::string_view segment) {
  std::string s;
  s.reserve(segment.size() + 2);
  for (char c : segment) {
    if (c == '\r' || c == '\n') continue;
    s += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // Base64 works in groups of four: 6 characters leave 2 over and get "==", 7 leave 3 and get "=".
  // Input that is already padded leaves 0 and gains nothing; a remainder of 1 has no valid padding
  // and goes to the decoder as it is.
  if (s.size() % 4 == 2) s += "==";
  if (s.size() % 4 == 3) s += "=";
  return kernel::base64::DecodeStd(s);
}

kernel::Result<json::object> ParseJSONObject(std::string_view text) {
  // With an error code passed in, malformed text is reported through ec instead of an exception.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return kernel::Fail(ec.message());
  if (!v.is_object()) return kernel::Fail("json: the payload is not an object");
  return std::move(v.as_object());
}

// The result points into o and must not outlive it. A missing key and a value that is not a string
// both give an empty view, so code that must tell them apart looks the key up itself, as the tid
// check does.
std::string_view Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// The path segments of an address, lower-cased ("https://h/T/v2.0" gives
// "h", "t", "v2.0").
bool HasPathSegment(std::string_view url, std::string_view segment) {
  if (segment.empty()) return false;
  const std::string lower = ToLowerASCII(url), want = ToLowerASCII(segment);
  std::size_t start = lower.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  while (start <= lower.size()) {
    const auto end = std::min(lower.find('/', start), lower.size());
    if (lower.compare(start, end - start, want) == 0 && end - start == want.size()) return true;
    start = end + 1;
  }
  return false;
}

// Fills the first placeholder and leaves later ones; CheckIDTokenClaims refuses an issuer that
// still contains one.
std::string ReplaceTenant(std::string issuer, std::string_view tenant) {
  constexpr std::string_view kPlaceholder = "{tenantid}";
  if (auto at = issuer.find(kPlaceholder); at != std::string::npos) issuer.replace(at, kPlaceholder.size(), tenant);
  return issuer;
}

// Doubles as the list of accepted algorithms: "none", "HS256" or "PS256" give null, which
// VerifySignature turns into a refusal. The digests belong to OpenSSL and are not freed.
const EVP_MD* DigestOf(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::shared_ptr<EVP_PKEY>;

// An RSA public key from the base64url modulus and exponent of a JWK.
PKey RSAKey(std::string_view n64, std::string_view e64) {
  auto n = kernel::base64::DecodeURL(n64);
  auto e = kernel::base64::DecodeURL(e64);
  // The upper bound of 1024 bytes allows a modulus of up to 8192 bits.
  if (!n || !e || n->empty() || e->empty() || n->size() > 1024) return nullptr;
  BIGNUM* bn = BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr);
  BIGNUM* be = BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // params and key start as null because the cleanup below runs on success and failure alike, and
  // the OpenSSL free functions accept null.
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // The chain stops at the first failure and leaves key null. The builder refers to bn and be
  // until OSSL_PARAM_BLD_to_param has copied them, so they must not be freed earlier.
  if (bn != nullptr && be != nullptr && bld != nullptr && pctx != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1) {
    if (EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  // Keys below 2048 bits are not accepted as signing keys.
  if (key != nullptr && EVP_PKEY_get_bits(key) < 2048) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  // A failed build gives a pointer that tests false; its deleter still runs on null, which
  // EVP_PKEY_free ignores.
  return PKey(key, PKeyDeleter{});
}

bool VerifyRS(EVP_PKEY* key, const EVP_MD* md, std::string_view input, const std::vector<std::uint8_t>& sig) {
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  if (mctx == nullptr) return false;
  // Passing no padding options keeps OpenSSL's RSA default, PKCS #1 v1.5, which the RS algorithms
  // use. The comparison with 1 matters: a mismatch gives 0, but other errors can give negative
  // values, which would count as true.
  const bool ok = EVP_DigestVerifyInit(mctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(mctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(input.data()),
                                   input.size()) == 1;
  EVP_MD_CTX_free(mctx);
  return ok;
}

}  // namespace

// ---- claims ----

kernel::Result<json::object> parseJWTClaims(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return kernel::Fail("invalid jwt");
  auto payload = token.substr(dot + 1);
  // Takes the text up to the next dot, or the rest when there is none: both "a.b" and "a.b.c" give
  // "b".
  payload = payload.substr(0, payload.find('.'));
  auto bytes = decodeSegment(payload);
  if (!bytes) return std::unexpected(bytes.error());
  return ParseJSONObject(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

MicrosoftClaims MicrosoftClaimsOf(const json::object& payload) {
  auto trimmed = [&](std::string_view key) { return std::string(TrimSpace(Text(payload, key))); };
  MicrosoftClaims c{.subject = trimmed("sub"),
                    .email = std::string(Text(payload, "email")),
                    .name = trimmed("name"),
                    .tenant_id = trimmed("tid"),
                    .object_id = trimmed("oid")};
  // The choice is made on the untrimmed text, so an email of blanks alone still counts as present
  // and ends up empty.
  if (c.email.empty()) c.email = std::string(Text(payload, "preferred_username"));
  c.email = std::string(TrimSpace(c.email));
  return c;
}

std::int64_t parseJWTUnixClaim(const json::object& payload, std::string_view name) {
  return jwt::NumberClaim(payload, name);
}

kernel::Result<std::int64_t> CheckIDTokenClaims(const json::object& payload, const IDTokenExpectations& want) {
  const bool single_tenant = isMicrosoftSingleTenant(want.tenant_id);
  const std::string tenant(TrimSpace(want.tenant_id));
  const auto* tid = payload.if_contains("tid");
  // Text would read a tid of another type as absent, so it is refused here first.
  if (tid != nullptr && !tid->is_string()) return kernel::Fail(ErrInvalidToken());
  const std::string_view token_tenant = Text(payload, "tid");

  const std::string issuer = ReplaceTenant(want.issuer, single_tenant ? std::string_view(tenant) : token_tenant);
  // The placeholder is searched for after the replacement, which also catches a tid that is itself
  // the text "{tenantid}". The match with iss is exact, including case.
  if (TrimSpace(want.issuer).empty() || issuer.find("{tenantid}") != std::string::npos ||
      Text(payload, "iss") != issuer) {
    return kernel::Fail(ErrInvalidToken());
  }
  // In single-tenant mode the issuer was built without the token's tid, so the two are compared
  // here. An empty tid fails, since HasPathSegment refuses empty segments.
  if (single_tenant && tid != nullptr && !HasPathSegment(issuer, token_tenant)) return kernel::Fail(ErrInvalidToken());

  const std::string client_id(TrimSpace(want.client_id));
  const auto* aud = payload.if_contains("aud");
  bool audience = false;
  if (aud != nullptr && aud->is_string()) audience = aud->as_string() == client_id;
  if (aud != nullptr && aud->is_array()) {
    for (const auto& a : aud->as_array()) audience = audience || (a.is_string() && a.as_string() == client_id);
  }
  // Without the test for an empty client id, an empty aud would match an unset configuration.
  if (!audience || client_id.empty()) return kernel::Fail(ErrInvalidToken());

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(want.now.time_since_epoch()).count();
  const std::int64_t exp = parseJWTUnixClaim(payload, "exp");
  // A missing or non-numeric exp arrives as 0 and fails. With now at 1000, an exp of 1000 has
  // expired and 1001 passes.
  if (exp <= 0 || exp <= now) return kernel::Fail(ErrInvalidToken());
  if (want.check_not_before) {
    if (const auto* nbf = payload.if_contains("nbf")) {
      // The type is tested first because a text nbf would read as 0 and pass. With now at 1000,
      // 1060 passes and 1061 fails.
      if (!nbf->is_number() || parseJWTUnixClaim(payload, "nbf") > now + kNotBeforeLeeway.count()) {
        return kernel::Fail(ErrInvalidToken());
      }
    }
  }
  return exp;
}

// ---- metadata and keys ----

struct MicrosoftSigningKeys::KeySet {
  struct Key {
    PKey key;
    std::string alg;  // the JWK's own "alg"; empty when it names none
  };
  // Filled by LoadKeys before the set is shared and read-only afterwards, so lookups need no lock.
  std::map<std::string, Key, std::less<>> by_kid;
  SteadyClock::time_point fetched;
};

MicrosoftSigningKeys::MicrosoftSigningKeys(std::shared_ptr<core::outbound::HTTPClient> http) : http_(std::move(http)) {}

MicrosoftSigningKeys::~MicrosoftSigningKeys() = default;

kernel::Result<json::object> MicrosoftSigningKeys::FetchJSON(const kernel::Context& ctx,
                                                             const kernel::resilience::Executor* executor,
                                                             const std::string& url) const {
  // Status and decoding are judged inside the callable, so the executor sees a non-200 answer or
  // bad JSON as a failure too. The request uses c, the context the executor passes in, rather than
  // ctx.
  return kernel::resilience::Do(ctx, executor, [&](const kernel::Context& c) -> kernel::Result<json::object> {
    auto answer =
        http_->Do(c, {.method = "GET", .url = url, .headers = {"Accept: application/json"}, .what = "GET " + url});
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 200) {
      return kernel::Fail(
          kernel::Error(std::make_shared<kernel::resilience::HTTPStatusError>("fetch " + url, answer->status, "")));
    }
    auto object = ParseJSONObject(answer->body);
    if (!object) return kernel::Fail("decode " + url + ": " + object.error().Message());
    return object;
  });
}

kernel::Result<MicrosoftSigningKeys::Metadata> MicrosoftSigningKeys::Discover(
    const kernel::Context& ctx, const kernel::resilience::Executor* executor, const std::string& url) const {
  // A copy, because the lock is released before the fetch and another thread may replace the entry
  // meanwhile.
  std::optional<Metadata> stale;
  {
    std::lock_guard lock(mu_);
    if (auto it = metadata_.find(url); it != metadata_.end()) {
      if (SteadyClock::now() - it->second.fetched < kCacheTTL) return it->second.metadata;
      stale = it->second.metadata;
    }
  }
  // Fetching without the lock keeps a slow answer from blocking other threads. Two threads may
  // fetch the same address at once; the later store wins.
  auto doc = FetchJSON(ctx, executor, url);
  if (!doc) {
    if (stale) return *stale;
    return std::unexpected(doc.error());
  }
  Metadata md{.issuer = std::string(Text(*doc, "issuer")), .jwks_uri = std::string(Text(*doc, "jwks_uri"))};
  if (const auto* algs = doc->if_contains("id_token_signing_alg_values_supported"); algs && algs->is_array()) {
    for (const auto& a : algs->as_array()) {
      if (a.is_string()) md.algorithms.emplace_back(a.as_string());
    }
  }
  // An incomplete document is treated like a failed fetch and does not replace a usable entry.
  if (md.issuer.empty() || md.jwks_uri.empty()) {
    if (stale) return *stale;
    return kernel::Fail("decode " + url + ": issuer and jwks_uri are required");
  }
  std::lock_guard lock(mu_);
  metadata_[url] = {md, SteadyClock::now()};
  return md;
}

kernel::Result<std::shared_ptr<const MicrosoftSigningKeys::KeySet>> MicrosoftSigningKeys::LoadKeys(
    const kernel::Context& ctx, const kernel::resilience::Executor* executor, const std::string& jwks_uri,
    bool force) const {
  // Sharing ownership keeps this set alive for its users even after another thread has put a newer
  // one in the map.
  std::shared_ptr<const KeySet> cached;
  {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(jwks_uri); it != keys_.end()) cached = it->second;
  }
  // Taken before the request and stored as the fetch time, so the set's age includes the time the
  // request took.
  const auto now = SteadyClock::now();
  if (cached && !force && now - cached->fetched < kCacheTTL) return cached;
  // A forced load returns a set fetched 3 seconds ago unchanged and refetches one fetched 6
  // seconds ago.
  if (cached && force && now - cached->fetched < kUnknownKeyRefetchInterval) return cached;

  auto doc = FetchJSON(ctx, executor, jwks_uri);
  if (!doc) {
    // This holds for forced loads as well: the caller gets the old set, does not find its key id
    // there and reports an invalid token rather than a fetch error.
    if (cached) return cached;
    return std::unexpected(doc.error());
  }
  auto set = std::make_shared<KeySet>();
  set->fetched = now;
  if (const auto* keys = doc->if_contains("keys"); keys && keys->is_array()) {
    for (const auto& k : keys->as_array()) {
      // Unusable entries are skipped one by one, so a key of another type or a malformed one does
      // not cost the rest of the set.
      if (!k.is_object()) continue;
      const auto& jwk = k.as_object();
      const auto kid = Text(jwk, "kid");
      if (Text(jwk, "kty") != "RSA" || kid.empty()) continue;
      // "use" is optional: a key without it is kept, one marked "enc" is skipped.
      if (jwk.contains("use") && Text(jwk, "use") != "sig") continue;
      auto key = RSAKey(Text(jwk, "n"), Text(jwk, "e"));
      if (!key) continue;
      // emplace does not overwrite, so the first of two keys with the same kid stays.
      set->by_kid.emplace(std::string(kid), KeySet::Key{std::move(key), std::string(Text(jwk, "alg"))});
    }
  }
  std::lock_guard lock(mu_);
  keys_[jwks_uri] = set;
  return std::shared_ptr<const KeySet>(set);
}

kernel::Result<void> MicrosoftSigningKeys::VerifySignature(const kernel::Context& ctx,
                                                           const kernel::resilience::Executor* executor,
                                                           const Metadata& metadata, std::string_view token) const {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required, which also rules out the five-part encrypted form.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return kernel::Fail(ErrInvalidToken());
  }
  auto header_bytes = kernel::base64::DecodeURL(token.substr(0, first));
  if (!header_bytes) return kernel::Fail(ErrInvalidToken());
  auto header =
      ParseJSONObject(std::string_view(reinterpret_cast<const char*>(header_bytes->data()), header_bytes->size()));
  if (!header) return kernel::Fail(ErrInvalidToken());
  const std::string alg(Text(*header, "alg"));
  const std::string kid(Text(*header, "kid"));
  const EVP_MD* md = DigestOf(alg);
  // The checks on the token's own form come before LoadKeys, so a malformed token causes no
  // request.
  if (md == nullptr || kid.empty()) return kernel::Fail(ErrInvalidToken());
  if (!metadata.algorithms.empty() &&
      std::find(metadata.algorithms.begin(), metadata.algorithms.end(), alg) == metadata.algorithms.end()) {
    return kernel::Fail(ErrInvalidToken());
  }
  auto sig = kernel::base64::DecodeURL(token.substr(second + 1));
  if (!sig || sig->empty()) return kernel::Fail(ErrInvalidToken());

  auto set = LoadKeys(ctx, executor, metadata.jwks_uri, false);
  if (!set) return std::unexpected(set.error());
  auto found = (*set)->by_kid.find(kid);
  if (found == (*set)->by_kid.end()) {
    // Keys roll over: a key id the cached set lacks may be a new key.
    set = LoadKeys(ctx, executor, metadata.jwks_uri, true);
    if (!set) return std::unexpected(set.error());
    // The lookup is repeated because set now holds another pointer, and the old iterator belonged
    // to the previous set.
    found = (*set)->by_kid.find(kid);
    if (found == (*set)->by_kid.end()) return kernel::Fail(ErrInvalidToken());
  }
  // A key that names an algorithm is bound to it: one marked "RS256" does not verify a token that
  // claims "RS512".
  if (!found->second.alg.empty() && found->second.alg != alg) return kernel::Fail(ErrInvalidToken());
  // The signature covers the first two parts as received, still encoded: for "aa.bb.cc" the input
  // is "aa.bb". Decoding and encoding them again could change the bytes.
  if (!VerifyRS(found->second.key.get(), md, token.substr(0, second), *sig)) return kernel::Fail(ErrInvalidToken());
  return {};
}

}  // namespace identity
