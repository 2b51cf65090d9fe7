#include "core/routes/routes.hpp"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <boost/json.hpp>

#include "core/middleware/middleware.hpp"
#include "core/routes/swagger.hpp"
#include "kernel/json.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/metrics.hpp"

// Set by the build; a build that sets nothing is a development build.
#ifndef OSKREN_BUILD_VERSION
#define OSKREN_BUILD_VERSION "dev"
#endif
#ifndef OSKREN_BUILD_COMMIT
#define OSKREN_BUILD_COMMIT "unknown"
#endif
#ifndef OSKREN_BUILD_TIME
#define OSKREN_BUILD_TIME "unknown"
#endif

namespace core::routes {
namespace {

using kernel::http::Exchange;
using kernel::http::Handler;
using kernel::http::ResponseDoc;
using kernel::http::RouteDoc;

RouteDoc SystemDoc(std::string summary, std::string schema = {}) {
  RouteDoc d;
  d.summary = std::move(summary);
  d.tags = {"system"};
  d.produces = {"application/json"};
  d.responses = {ResponseDoc{200, "OK", std::move(schema)}};
  return d;
}

}  // namespace

const BuildInfo& CurrentBuildInfo() {
  static const BuildInfo info{OSKREN_BUILD_VERSION, OSKREN_BUILD_COMMIT, OSKREN_BUILD_TIME};
  return info;
}

// The answer never changes: it is written once.
kernel::Result<void> HealthHandler::Handle(Exchange& ex) const {
  static const kernel::http::Response answer = [] {
    kernel::http::Response res;
    boost::json::object attributes;
    attributes["status"] = "ok";
    (void)kernel::jsonapi::Write(res, 200, kernel::jsonapi::ResourceValue("health", "", attributes));
    return res;
  }();
  ex.Res().Send(answer.status, answer.headers.Get("Content-Type").value_or("application/json"), answer.body);
  ex.Res().errors_document = false;
  return {};
}

// The build does not change while the process runs: its text is made once.
kernel::Result<void> BuildInfoHandler::Handle(Exchange& ex) const {
  static const std::string body = [] {
    const auto& info = CurrentBuildInfo();
    boost::json::object o;
    o["buildTime"] = info.BuildTime;
    o["commit"] = info.Commit;
    o["version"] = info.Version;
    return kernel::json::Encode(o);
  }();
  ex.Res().Send(200, "application/json", body);
  return {};
}

kernel::Result<void> MetricsExposition(Exchange& ex) {
  const std::string text = prometheus::TextSerializer().Serialize(kernel::metrics::DefaultRegistry().Collect());
  ex.Res().Send(200, "text/plain; version=0.0.4; charset=utf-8", text);
  return {};
}

void RegisterRoutes(kernel::http::Router& app, const RouteDependencies& deps) {
  auto health = deps.health ? deps.health : std::make_shared<const HealthHandler>();
  auto build = deps.build_info ? deps.build_info : std::make_shared<const BuildInfoHandler>();
  const Handler health_handler = [health](Exchange& ex) { return health->Handle(ex); };
  const Handler build_handler = [build](Exchange& ex) { return build->Handle(ex); };

  // Answers made from memory: they never block (the metrics exposition only
  // takes the registry's short locks), so the server runs them on the I/O
  // thread, and they keep answering while every worker is busy.
  constexpr auto kInline = kernel::http::Blocking::Never;
  app.Get("/health", {health_handler}, SystemDoc("Health check", "HealthDocument"), kInline);
  app.Get("/version", {build_handler}, SystemDoc("Build information", "BuildInfo"), kInline);
  app.Get("/api/version", {build_handler}, SystemDoc("Build information", "BuildInfo"), kInline);
  app.Get("/api/build-info", {build_handler}, SystemDoc("Build information", "BuildInfo"), kInline);
  RouteDoc metrics_doc = SystemDoc("Prometheus metrics");
  metrics_doc.produces = {"text/plain"};
  app.Get("/metrics", {MetricsExposition}, std::move(metrics_doc), kInline);

  std::vector<Handler> api_steps;
  if (deps.audit_middleware) api_steps.push_back(deps.audit_middleware);
  // Inside the audit step, which records the answer it holds.
  api_steps.push_back(core::middleware::DependencyFailureAnswers());
  kernel::http::Router api = app.Group("/api", std::move(api_steps));
  kernel::http::Router v1 = api.Group("/v1");

  // ---- module route files, in this order ------------------------------------
  for (const auto& [slot, files] : deps.route_files) {  // the slots' order
    for (const auto& file : files) {
      if (file) file(v1);
    }
  }
  // ----------------------------------------------------------------------------

  // The document is made from the finished table; the viewer's own route is
  // not part of the API.
  RouteDoc viewer;
  viewer.hidden = true;
  app.Get("/swagger/*", {SwaggerHandler(SwaggerDocument(app), FindSwaggerAssets(deps.swagger_assets_dir))},
          std::move(viewer));
}

}  // namespace core::routes
