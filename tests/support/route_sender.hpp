#pragma once
// Sending the entries of the route request table (support/route_requests.hpp)
// to the whole application (support/whole_app.hpp).
//
//   testenv::Placeholders values{.rows = seeded.rows, .admin = app.admin.user.id};
//   values.n = ++sends;
//   auto send = testenv::PrepareSend(request, values, ctx_, *pool_, app, accounts);  // runs the setup
//   auto answer = testenv::Send(app, send);
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "support/fake_store.hpp"
#include "support/route_requests.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"
#include "support/whole_app.hpp"

namespace testenv {

// One send of an entry, its placeholders resolved.
struct PreparedSend {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The entry's send for values (fresh ids and n as values holds them), after
// its setup statements have run on pool and its objects are in store. Throws std::runtime_error for a
// placeholder that names no seeded row, or a setup statement that fails.
inline PreparedSend PrepareSend(const RouteRequest& request, Placeholders& values, const kernel::Context& ctx,
                                core::db::Pool& pool, const WholeApp& app, testauth::Accounts& accounts,
                                FakeStore* store = nullptr) {
  PreparedSend out{request.method, Resolve(request.target, values), Resolve(request.body, values), {}};
  for (const auto& object : request.objects) {
    if (!store) throw std::runtime_error("the request needs an object store");
    store->Put(store->Config().Bucket + "/" + Resolve(object.key, values), object.size, object.content_type);
  }
  for (const auto& sql : request.setup) {
    auto made = pool.Exec(ctx, Resolve(sql, values));
    if (!made) throw std::runtime_error("setup " + sql + ": " + made.error().Message());
  }
  if (request.own_session) {
    out.headers = {accounts.SignIn(app.admin.user).CookieHeader()};
  } else if (!request.anonymous) {
    out.headers = app.Headers();
  }
  for (const auto& h : request.headers) out.headers.push_back(h);
  if (request.body_from) {
    const RouteRequest::Ceremony ceremony{
        .first =
            [&app](const std::string& target, const std::string& body) {
              auto headers = app.Headers();
              headers.emplace_back("Content-Type", "application/json");
              auto reply = testhttp::Do(app.port(), "POST", target, headers, body);
              if (reply.status != 200) {
                throw std::runtime_error(target + " answered " + std::to_string(reply.status) + ": " + reply.body);
              }
              return reply.body;
            },
        .admin = app.admin.user.id,
        .admin_email = app.admin.user.email};
    out.body = request.body_from(ceremony);
  }
  if (!out.body.empty()) out.headers.emplace_back("Content-Type", "application/json");
  return out;
}

// The answer to send; status 0 when none came in time.
inline testhttp::Answer Send(const WholeApp& app, const PreparedSend& send,
                             std::vector<std::pair<std::string, std::string>> extra = {}) {
  auto headers = send.headers;
  for (auto& h : extra) headers.push_back(std::move(h));
  try {
    return testhttp::AsJSON(testhttp::Do(app.port(), send.method, send.target, headers, send.body));
  } catch (const std::exception& e) {  // no answer in time: an answer of status 0
    return testhttp::Answer{0, boost::json::string(e.what()), e.what()};
  }
}

}  // namespace testenv
