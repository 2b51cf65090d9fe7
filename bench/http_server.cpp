// Serves the root routes (/health, /version, /metrics, /swagger/*) behind the
// default middleware chain on 127.0.0.1:<port> until SIGINT or SIGTERM, with
// two routes of its own for bench/http:
//   GET /bench/sleep  sleeps 2 ms on a worker, as a database call would;
//   GET /bench/work   answers at once, but on a worker like every database route.
//
//   oskren-bench-http <port> [--access-log] [--io N] [--workers N]
//
// --access-log writes the access log (one JSON line per request) to standard
// output; without it the log level is warn and no line is written.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "core/server/server.hpp"
#include "kernel/log.hpp"

namespace {

kernel::Result<void> Answer(kernel::http::Exchange& ex) {
  ex.Res().Send(200, "application/json", R"({"ok":true})");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [--access-log] [--io N] [--workers N]\n", argv[0]);
    return 2;
  }
  bool access_log = false;
  core::server::ServerOptions options;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--access-log") == 0) {
      access_log = true;
    } else if (std::strcmp(argv[i], "--io") == 0 && i + 1 < argc) {
      options.io_threads = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc) {
      options.worker_threads = std::atoi(argv[++i]);
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kernel::log::SetDefault(kernel::log::New(access_log ? "info" : "warn", "json"));
  kernel::config::HTTPConfig http;
  http.RateLimitMax = 1'000'000'000;  // measure the chain, not the refusals
  kernel::http::Router app;
  if (auto r = core::middleware::UseDefaultMiddlewares(app, http); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  core::routes::RegisterRoutes(app, {});
  app.Get("/bench/sleep", {[](kernel::http::Exchange& ex) -> kernel::Result<void> {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return Answer(ex);
          }});
  app.Get("/bench/work", {Answer});

  core::server::Server server(app, options);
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
