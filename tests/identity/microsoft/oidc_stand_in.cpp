/*
 * Runs an HTTP identity provider on a loopback port, so that an OpenID Connect client can be
 * tested against it. The constructor registers the routes, binds a port and serves from a
 * background thread; from then on handlers and the test's own calls meet in the state guarded by
 * mu_. A sign-in starts with AddCode, which ties a code to claims; the token handler looks the
 * code up, and TokenSet and Sign turn the claims into a signed ID token. The client can check that
 * token against the key set route, which draws on the same process-wide keys.
 */
#include "identity/microsoft/oidc_stand_in.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <stdexcept>

#include "kernel/base64.hpp"
#include "kernel/json.hpp"

namespace oidctest {

namespace json = boost::json;

namespace {

std::string B64(std::string_view s) {
  return kernel::base64::EncodeURL({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The two RSA keys of the process, made on first use.
EVP_PKEY* KeyOf(Key which) {
  // A local static is initialised once even if a handler and the test get here together. The keys
  // are shared by all instances and are not freed, so callers borrow the pointer.
  static EVP_PKEY* keys[2] = {EVP_RSA_gen(2048), EVP_RSA_gen(2048)};
  if (keys[0] == nullptr || keys[1] == nullptr) throw std::runtime_error("RSA key generation failed");
  return keys[which == Key::Published ? 0 : 1];
}

// A JWK carries its integers as base64url of the unsigned big-endian bytes without leading zeros:
// the usual exponent 65537 is 01 00 01, which becomes "AQAB".
std::string BigParam(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, so it has to be freed here.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("RSA parameter");
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return B64(bytes);
}

// The kid must agree with the one Sign writes for the same key ("k1" for Published, "k2" for
// Unpublished), since a client picks the key by it.
json::object JWK(Key which, const char* kid) {
  return {{"kty", "RSA"},
          {"use", "sig"},
          {"kid", kid},
          {"n", BigParam(KeyOf(which), OSSL_PKEY_PARAM_RSA_N)},
          {"e", BigParam(KeyOf(which), OSSL_PKEY_PARAM_RSA_E)}};
}

// Turns "a%20b+c" into "a b c". A percent sign with fewer than two characters after it is copied
// as it stands, so "5%" stays "5%".
std::string FormDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded "%26" or "%3D" stays part of its value. A
// repeated name keeps its last value and a name without "=" gets an empty one: "a=1&b&a=2" gives a
// = "2" and b = "".
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const auto pair = body.substr(0, amp);
    const auto eq = pair.find('=');
    form[FormDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
  }
  return form;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(kernel::NowInstant().time_since_epoch()).count();
}

void SendJSON(kernel::http::Exchange& ex, int status, const std::string& body) {
  ex.Res().Send(status, "application/json", body);
}

}  // namespace

std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto u = boost::urls::parse_uri_reference(url);
  // An address that does not parse looks the same to the caller as one without a query.
  if (!u) return out;
  for (auto p : u->params()) out[std::string(p.key)] = std::string(p.value);
  return out;
}

StandIn::StandIn(std::string tenant, std::string client_id)
    : tenant_(std::move(tenant)), client_id_(std::move(client_id)) {
  router_.Get("/:tenant/v2.0/.well-known/openid-configuration", {[this](kernel::http::Exchange& ex) {
                const std::string tenant(ex.Param("tenant"));
                // For these shared names the issuer holds the literal text "{tenantid}", as at
                // Entra ID, and the client has to put the token's tid in its place. A path tenant
                // of "tenant-a" gets its own issuer, ending in "/tenant-a/v2.0".
                const bool shared = tenant == "common" || tenant == "organizations" || tenant == "consumers";
                const std::string base = Authority() + tenant;
                SendJSON(ex, 200,
                         kernel::json::Encode(
                             json::object{{"issuer", shared ? Authority() + "{tenantid}/v2.0" : Issuer(tenant)},
                                          {"authorization_endpoint", base + "/oauth2/v2.0/authorize"},
                                          {"token_endpoint", base + "/oauth2/v2.0/token"},
                                          {"jwks_uri", base + "/discovery/v2.0/keys"},
                                          {"id_token_signing_alg_values_supported", json::array{"RS256"}}}));
                return kernel::Result<void>{};
              }});
  router_.Get("/:tenant/discovery/v2.0/keys", {[this](kernel::http::Exchange& ex) {
                json::array keys{JWK(Key::Published, "k1")};
                {
                  // The count and the flag change from the test's thread or other handlers, so
                  // both are used under the lock, which is released before the answer is sent.
                  std::lock_guard lock(mu_);
                  ++key_set_fetches_;
                  if (second_key_published_) keys.push_back(JWK(Key::Unpublished, "k2"));
                }
                SendJSON(ex, 200, kernel::json::Encode(json::object{{"keys", keys}}));
                return kernel::Result<void>{};
              }});
  router_.Post("/:tenant/oauth2/v2.0/token", {[this](kernel::http::Exchange& ex) { return Token(ex); }});

  server_ = std::make_unique<core::server::Server>(router_,
                                                   core::server::ServerOptions{.io_threads = 1, .worker_threads = 8});
  // Port 0 lets the system choose a free port, so several instances can run side by side.
  auto port = server_->Bind("127.0.0.1:0");
  if (!port) throw std::runtime_error("stand-in bind: " + port.error().Message());
  // Must be set before the thread starts: handlers read it through Authority() without a lock.
  port_ = *port;
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

// Shutdown has to come before the join, which would otherwise wait for a Serve that was not told
// to stop. Joining in the body ends the serving thread before the members are destroyed.
StandIn::~StandIn() {
  (void)server_->Shutdown(kernel::Context::Background().WithTimeout(std::chrono::seconds(5)));
  thread_.join();
}

std::string StandIn::Authority() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string StandIn::Issuer(const std::string& tenant) const { return Authority() + tenant + "/v2.0"; }

kernel::config::MicrosoftSSOConfig StandIn::Config() const {
  // The secret has to equal the literal that the token handler compares with.
  return {.TenantID = tenant_,
          .ClientID = client_id_,
          .ClientSecret = "secret-1",
          .RedirectURL = "https://app.test/callback",
          .Authority = Authority(),
          .Scopes = {}};
}

// The result is the caller's own object, so a test can change one claim before passing it to Sign
// or AddCode. With now = 10000, iat is 10000, nbf 9940 and exp 13600.
json::object StandIn::Claims(const std::string& sub, const std::string& email) const {
  const auto now = UnixNow();
  return {{"iss", Issuer()},     {"aud", client_id_}, {"tid", tenant_},        {"sub", sub},
          {"oid", "oid-" + sub}, {"email", email},    {"name", "Crew Member"}, {"iat", now},
          {"nbf", now - 60},     {"exp", now + 3600}, {"ver", "2.0"}};
}

// The signature covers the text "header.payload" after encoding, not the JSON. No member state is
// read, which lets TokenSet call this while mu_ is held.
std::string StandIn::Sign(const json::object& claims, Key key) const {
  const std::string header = kernel::json::Encode(
      json::object{{"alg", "RS256"}, {"kid", key == Key::Published ? "k1" : "k2"}, {"typ", "JWT"}});
  std::string input = B64(header) + "." + B64(kernel::json::Encode(claims));
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  // With a null buffer EVP_DigestSign reports just the room needed, 256 bytes for a 2048-bit key;
  // the second call does the signing.
  if (EVP_DigestSignInit(mctx, nullptr, EVP_sha256(), nullptr, KeyOf(key)) != 1 ||
      EVP_DigestSign(mctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    EVP_MD_CTX_free(mctx);
    throw std::runtime_error("sign");
  }
  sig.resize(len);
  EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(mctx);
  return input + "." + B64(sig);
}

// Adding a code again replaces its claims. Redeeming a code does not remove it.
void StandIn::AddCode(const std::string& code, json::object claims) {
  std::lock_guard lock(mu_);
  codes_[code] = std::move(claims);
}

void StandIn::Script(TokenAnswer answer) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(answer));
}

// Returns a copy taken under the lock, so the test can look through it while handlers add more.
std::vector<std::map<std::string, std::string>> StandIn::TokenRequests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int StandIn::KeySetFetches() const {
  std::lock_guard lock(mu_);
  return key_set_fetches_;
}

void StandIn::PublishSecondKey() {
  std::lock_guard lock(mu_);
  second_key_published_ = true;
}

void StandIn::SignTokenAnswersWith(Key key) {
  std::lock_guard lock(mu_);
  token_key_ = key;
}

// Under mu_.
std::string StandIn::TokenSet(const json::object& claims) {
  // The counter is raised once per answer and used twice, so the first answer pairs "refresh-1"
  // with "access-1". Older refresh tokens stay valid beside the new one.
  const std::string refresh = "refresh-" + std::to_string(++issued_);
  refresh_tokens_[refresh] = claims;
  return kernel::json::Encode(json::object{{"token_type", "Bearer"},
                                           {"scope", "openid profile email offline_access User.Read"},
                                           {"expires_in", 3600},
                                           {"access_token", "access-" + std::to_string(issued_)},
                                           {"refresh_token", refresh},
                                           {"id_token", Sign(claims, token_key_)}});
}

kernel::Result<void> StandIn::Token(kernel::http::Exchange& ex) {
  auto form = ParseForm(ex.Req().body);
  std::optional<TokenAnswer> scripted;
  {
    // Each request is recorded before it can be refused. The lock ends with this block so that a
    // scripted delay does not hold up the key set route or the test's accessors.
    std::lock_guard lock(mu_);
    requests_.push_back(form);
    if (!scripted_.empty()) {
      scripted = std::move(scripted_.front());
      scripted_.pop_front();
    }
  }
  if (scripted) {
    if (scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
    SendJSON(ex, scripted->status, scripted->body);
    return {};
  }
  // A missing field reads as an empty string, so a request without a secret is refused like one
  // with a wrong secret. The lookup may insert into form, but the recorded copy is unaffected.
  if (form["client_id"] != client_id_ || form["client_secret"] != "secret-1") {
    SendJSON(ex, 401, R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret."})");
    return {};
  }
  constexpr std::string_view kInvalidGrant =
      R"({"error":"invalid_grant","error_description":"AADSTS70008: The provided grant has expired."})";
  // Held to the end, since claims points into one of the maps and TokenSet expects the lock. The
  // mutex is not recursive, so nothing called from here may lock it again.
  std::lock_guard lock(mu_);
  const json::object* claims = nullptr;
  if (form["grant_type"] == "authorization_code") {
    if (auto it = codes_.find(form["code"]); it != codes_.end()) claims = &it->second;
  } else if (form["grant_type"] == "refresh_token") {
    if (auto it = refresh_tokens_.find(form["refresh_token"]); it != refresh_tokens_.end()) claims = &it->second;
  }
  // An unknown code, an unknown refresh token and an unsupported grant type all end here.
  if (claims == nullptr) {
    SendJSON(ex, 400, std::string(kInvalidGrant));
    return {};
  }
  // Works on a copy so the stored claims stay as given. An exp passed to AddCode is replaced by
  // one hour from now; the other claims, iat and nbf included, go out unchanged.
  json::object fresh = *claims;
  fresh["exp"] = UnixNow() + 3600;
  SendJSON(ex, 200, TokenSet(fresh));
  return {};
}

}  // namespace oidctest
