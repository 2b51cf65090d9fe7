#pragma once
// The route table of a hand-written handler: each route with its
// permission key, the handler's operation and its API-document entry,
// mounted in order in one group behind the sign-in guard.
//
//   MountHandlerRoutes<FleetStatusHandler>(this, v1, "/fleet-status", "fleet_status", guards, {
//       {"GET", "/get/:id", "flight.read", &FleetStatusHandler::GetByID, "Get", 200, "", "FleetStatusResponse", "id", {}},
//   });
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/entity/routes.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"

namespace core::entity {

template <class H>
struct HandlerRoute {
  const char* method;
  const char* path;
  const char* permission;
  kernel::Result<void> (H::*op)(kernel::http::Exchange&) const;
  const char* summary;
  int status;
  const char* body;
  const char* answer;
  const char* param;
  std::vector<std::string> query;
};

// Each route behind its permission guard (when the guards have one); the
// handler must outlive the router.
template <class H>
void MountHandlerRoutes(const H* handler, kernel::http::Router& v1, std::string_view group, std::string_view type,
                        const Guards& guards, const std::vector<HandlerRoute<H>>& routes) {
  auto g = v1.Group(std::string(group), guards.auth ? std::vector<kernel::http::Handler>{guards.auth}
                                                    : std::vector<kernel::http::Handler>{});
  for (const auto& r : routes) {
    std::vector<kernel::http::Handler> steps;
    if (guards.permission) steps.push_back(guards.permission(r.permission));
    steps.push_back([handler, op = r.op](kernel::http::Exchange& ex) { return (handler->*op)(ex); });
    g.Add(r.method, r.path, std::move(steps),
          detail::RouteDocFor(type, r.summary, r.body, r.status, r.answer, r.param, r.query));
  }
}

}  // namespace core::entity
