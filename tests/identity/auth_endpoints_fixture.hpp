#pragma once
// The /auth route table over HTTP on a real database: a server mounting it
// on an identity service, accounts to sign in with, and readers of answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "identity/auth_handler.hpp"
#include "identity/auth_routes.hpp"
#include "identity/saml/handler.hpp"
#include "kernel/text.hpp"
#include "store_fixture.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace authhttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

class AuthEndpointsTest : public storetest::IdentityStoreTest {
 protected:
  void SetUp() override {
    IdentityStoreTest::SetUp();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
  }

  // Mounts the route table on svc (with the SAML variant of the Microsoft
  // routes when saml is given) and starts the server.
  void Serve(const std::shared_ptr<identity::AuthService>& svc,
             std::shared_ptr<const identity::saml::Handler> saml = nullptr) {
    kernel::http::Router v1 = app_.Group("/api/v1");
    identity::registerAuthRoutes(v1, identity::NewAuthHandler(svc), svc.get(), std::move(saml));
    server_ = std::make_unique<testhttp::TestServer>(app_);
  }

  testhttp::Reply Call(std::string_view method, std::string_view path, Headers headers = {},
                       std::string_view body = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/vnd.api+json");
    return testhttp::Do(server_->port(), method, "/api/v1/auth" + std::string(path), headers, body);
  }

  static boost::json::object Attributes(const testhttp::Reply& r) {
    return boost::json::parse(r.body).at("data").at("attributes").as_object();
  }
  static boost::json::object FirstError(const testhttp::Reply& r) {
    return boost::json::parse(r.body).at("errors").at(0).as_object();
  }
  static std::vector<std::string> SetCookies(const testhttp::Reply& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
      if (kernel::text::EqualFoldASCII(k, "Set-Cookie")) out.push_back(v);
    }
    return out;
  }
  // The value a Set-Cookie header gives the named cookie.
  static std::string CookieValue(const testhttp::Reply& r, const std::string& name) {
    for (const auto& c : SetCookies(r)) {
      if (c.starts_with(name + "=")) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    }
    return "<none>";
  }
  static Headers RefreshCookie(const std::string& token) {
    return {{"Cookie", std::string(testauth::kRefreshCookie) + "=" + token}};
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  kernel::http::Router app_;  // the server keeps a reference
  std::unique_ptr<testhttp::TestServer> server_;
};

inline void ExpectError(const testhttp::Reply& r, int status, std::string_view code, std::string_view title,
                        std::string_view detail, std::string_view pointer = {}) {
  EXPECT_EQ(r.status, status) << r.body;
  auto e = boost::json::parse(r.body).at("errors").at(0).as_object();
  EXPECT_EQ(e.at("code").as_string(), code) << r.body;
  EXPECT_EQ(e.at("title").as_string(), title) << r.body;
  EXPECT_EQ(e.at("detail").as_string(), detail) << r.body;
  if (!pointer.empty()) {
    EXPECT_EQ(e.at("source").at("pointer").as_string(), pointer) << r.body;
  }
}

}  // namespace authhttp
