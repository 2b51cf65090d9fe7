// Serves the root routes (/health, /version, /metrics, /swagger/*) behind the
// default middleware chain on 127.0.0.1:<port> until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "core/server/server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kernel::config::HTTPConfig http;
  http.RateLimitMax = 1'000'000'000;  // measure the chain, not the refusals
  kernel::http::Router app;
  if (auto r = core::middleware::UseDefaultMiddlewares(app, http); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  core::routes::RegisterRoutes(app, {});

  core::server::Server server(app, core::server::ServerOptions::FromConfig(http));
  std::thread serving([&] {
    if (auto r = server.Listen("127.0.0.1:" + std::string(argv[1])); !r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      std::exit(1);
    }
  });
  int sig = 0;
  sigwait(&stop, &sig);
  auto r = server.Shutdown(kernel::Context::Background().WithTimeout(std::chrono::seconds(5)));
  serving.join();
  return r ? 0 : 1;
}
