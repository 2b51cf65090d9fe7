#pragma once
// A small OpenID provider in the manner of Microsoft Entra ID's v2.0
// endpoints, on a loopback port, for the tests: per-tenant discovery
// metadata, a JSON Web Key Set and a token endpoint that answers the
// authorization-code and refresh-token grants. Its RSA keys are made when
// the test binary first needs them; one key is published, the other is not
// (tokens signed with it must be refused).
//
//   oidctest::StandIn idp;                                 // tenant "tenant-a", client "client-1"
//   auto cfg = idp.Config();                               // complete Entra settings pointing at it
//   idp.AddCode("code-1", idp.Claims("sub-1", "crew@base.test"));
//   std::string id_token = idp.Sign(idp.Claims("sub-1", "crew@base.test"));
//   idp.Script({.status = 400, .body = R"({"error":"invalid_grant"})"});   // the next token answer
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/server/server.hpp"
#include "kernel/config.hpp"
#include "kernel/http/router.hpp"

namespace oidctest {

enum class Key { Published, Unpublished };

// The decoded query parameters of an address (the Entra addresses the
// service hands out, the front-end redirects); the last value of a key wins.
std::map<std::string, std::string> QueryOf(const std::string& url);

// One scripted token answer in place of the normal one.
struct TokenAnswer {
  int status = 200;
  std::string body;                    // sent as it is
  std::chrono::milliseconds delay{0};  // before answering
};

class StandIn {
 public:
  explicit StandIn(std::string tenant = "tenant-a", std::string client_id = "client-1");
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:<port>/".
  std::string Authority() const;
  const std::string& Tenant() const { return tenant_; }
  const std::string& ClientID() const { return client_id_; }
  // The issuer of a tenant's tokens: authority + tenant + "/v2.0".
  std::string Issuer(const std::string& tenant) const;
  std::string Issuer() const { return Issuer(tenant_); }
  // Complete settings with the client secret "secret-1" and the redirect
  // "https://app.test/callback".
  kernel::config::MicrosoftSSOConfig Config() const;

  // Valid claims for this tenant and client: iss, aud, tid, sub, oid, email,
  // name, iat, nbf (now - 60 s) and exp (now + 1 h).
  boost::json::object Claims(const std::string& sub, const std::string& email) const;
  // A compact RS256 JWS of the claims with kid "k1" (published) or "k2".
  std::string Sign(const boost::json::object& claims, Key key = Key::Published) const;

  // The token endpoint answers a known code with tokens for its claims (a
  // new refresh token each time, which a later refresh grant accepts).
  void AddCode(const std::string& code, boost::json::object claims);
  // The next token answers, in order, in place of the normal ones.
  void Script(TokenAnswer answer);

  // What the token endpoint received: the decoded form of each request.
  std::vector<std::map<std::string, std::string>> TokenRequests() const;
  int KeySetFetches() const;
  // Publishes the second key too (a key roll-over).
  void PublishSecondKey();
  // The key that signs the ID tokens of the token endpoint's normal answers
  // (Unpublished: a forged answer that the service must refuse).
  void SignTokenAnswersWith(Key key);

 private:
  kernel::Result<void> Token(kernel::http::Exchange& ex);
  std::string TokenSet(const boost::json::object& claims);

  std::string tenant_;
  std::string client_id_;
  kernel::http::Router router_;
  std::unique_ptr<core::server::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, boost::json::object> codes_;
  std::map<std::string, boost::json::object> refresh_tokens_;
  std::deque<TokenAnswer> scripted_;
  std::vector<std::map<std::string, std::string>> requests_;
  int key_set_fetches_ = 0;
  bool second_key_published_ = false;
  Key token_key_ = Key::Published;
  int issued_ = 0;
};

}  // namespace oidctest
