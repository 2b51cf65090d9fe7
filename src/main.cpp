// The API server process: loads the configuration, brings the database up to
// date, serves HTTP until SIGINT or SIGTERM and then shuts down gracefully.
// It takes no command-line arguments.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/registry.hpp"
#include "app/wiring.hpp"
#include "core/db/connect.hpp"
#include "core/db/db.hpp"
#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "core/server/server.hpp"
#include "core/tasks/periodic.hpp"
#include "identity/saml/handler.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/router.hpp"
#include "kernel/log.hpp"
#include "kernel/userctx.hpp"

namespace {

using kernel::Context;
using kernel::Error;
using kernel::Result;

constexpr auto kDefaultShutdownTimeout = std::chrono::seconds(30);

// Until the process logger is installed, a start-up failure is one line on
// standard error with the local date and time; afterwards it is the message
// of one info record of the process logger. A logger whose level is above
// info would drop that record and the process would end without a word, so
// then the failure keeps the line on standard error.
bool g_logger_installed = false;

void ReportFailure(const Error& err) {
  if (g_logger_installed && kernel::log::Default().Enabled(kernel::log::Level::Info)) {
    kernel::log::Default().Info(err.Message());
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, err.Message().c_str());
}

// Waits for SIGINT or SIGTERM on a thread of its own. The signals are blocked
// in every thread (the mask is inherited), so only this one sees them; the
// first cancels the start-up context, later ones are ignored. A signal during
// start-up gives the step in progress a moment to notice the cancellation (a
// step blocked on the network may not) and then ends the process. The thread
// is woken and joined when the object goes, so it never outlives it.
class StopSignals {
 public:
  static constexpr std::chrono::seconds kStartUpGrace{2};

  StopSignals() : source_(std::make_shared<kernel::CancelSource>()) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { Watch(); });
  }

  ~StopSignals() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    pthread_kill(thread_.native_handle(), SIGTERM);  // wakes sigwait; seen as closing
    thread_.join();
  }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::shared_ptr<kernel::CancelSource> Source() const { return source_; }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      source_->Cancel();
    }
    cv_.notify_all();
  }

  // Start-up is over: a signal from now on asks for the graceful shutdown.
  void Started() {
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
  }

  // Waits until the context is cancelled or ready() holds.
  template <class Ready>
  void Wait(Ready ready) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return source_->Cancelled() || ready(); });
  }

  void Notify() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  void Watch() {
    int sig = 0;
    while (sigwait(&set_, &sig) == 0) {
      {
        std::lock_guard lock(mu_);
        if (closing_) return;
      }
      if (sig != SIGINT && sig != SIGTERM) continue;
      Stop();
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kStartUpGrace, [&] { return started_ || closing_; })) {
        ReportFailure(Error("start-up interrupted by a stop signal"));
        std::fflush(stdout);
        std::_Exit(1);
      }
      return;
    }
  }

  sigset_t set_{};
  std::shared_ptr<kernel::CancelSource> source_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool closing_ = false;
  std::thread thread_;  // last: it starts once everything it touches exists
};

// Serves on address until the stop signal; then shuts down within timeout.
// A listener that ends first (a bind failure) ends the process without a
// shutdown.
Result<void> ServeAPI(StopSignals& signals, core::server::Server& server, const std::string& address,
                      std::chrono::nanoseconds timeout) {
  std::mutex mu;
  std::optional<Result<void>> listened;
  std::thread listener([&] {
    auto r = server.Listen(address);
    {
      std::lock_guard lock(mu);
      listened = std::move(r);
    }
    signals.Notify();
  });

  signals.Wait([&] {
    std::lock_guard lock(mu);
    return listened.has_value();
  });
  {
    std::lock_guard lock(mu);
    if (listened) {
      listener.join();
      return *listened;
    }
  }
  auto shutdown = server.Shutdown(Context::Background().WithTimeout(timeout));
  listener.join();
  if (!shutdown) return shutdown;
  return *listened;
}

Result<void> Run(StopSignals& signals, const kernel::config::AppConfig& cfg) {
  const Context ctx = Context::Background().WithCancel(signals.Source());

  auto pool = core::db::Connect(cfg.MySQL);
  if (!pool) return kernel::Fail(pool.error());
  // Declared before everything that uses the pool. On every way out the
  // background tasks (audit writers, periodic passes) are stopped and joined
  // first, each bounded by its statements' deadlines, and only then does the
  // pool close: no thread is left to touch it.
  struct PoolCloser {
    core::db::Pool& pool;
    std::shared_ptr<core::tasks::BackgroundTasks> tasks;
    ~PoolCloser() {
      if (tasks) tasks->StopAll();
      pool.Close();
    }
  } closer{**pool, nullptr};

  if (auto r = app::BootstrapData(ctx, **pool); !r) return r;

  auto repos = app::initializeRepositories(*pool);
  if (!repos) return kernel::Fail(repos.error());
  auto infra = app::initializeInfrastructure(ctx, *pool, cfg);
  g_logger_installed = true;  // its first act, whatever follows
  if (!infra) return kernel::Fail(infra.error());
  closer.tasks = infra->Tasks;
  auto services = app::initializeServices(&*repos, &*infra, cfg);
  if (!services) return kernel::Fail(services.error());
  // The Entra sign-on settings that the file must provide, stored where the
  // table has none yet.
  if (auto seeded = services->MasterSettings->SeedMicrosoftEntraConfigIfMissing(ctx, cfg.MicrosoftSSO); !seeded) {
    return kernel::Fail(Error::Wrap("seed microsoft entra master settings", seeded.error()));
  }
  auto handlers = app::initializeHandlers(&*services, &*infra);
  if (!handlers) return kernel::Fail(handlers.error());
  if (auto r = app::initializeRealtimeComponents(ctx, &*repos, &*services, &*infra); !r) return r;

  app::RegisterErrorTranslations();
  kernel::http::Router app;
  auto access_log = core::middleware::UseDefaultMiddlewares(app, cfg.HTTP);
  if (!access_log) return kernel::Fail(access_log.error());
  // SAML sign-in on the Microsoft routes when its key pair and the identity
  // provider's metadata can be set up; otherwise, silently, OpenID Connect.
  auto saml = identity::saml::SetUpSAML(ctx, kernel::config::MergeSAMLConfig(kernel::config::LoadEnvConfig(), cfg.SAML),
                                        *pool, services->Auth, repos->TokenStore);
  core::routes::RegisterRoutes(app, app::ServedRoutes(*handlers, *services, saml));
  const std::string address = core::server::ListenAddress(cfg.HTTPPort);

  auto server = std::make_unique<core::server::Server>(app, core::server::ServerOptions::FromConfig(cfg.HTTP));
  const auto timeout = cfg.HTTP.ShutdownTimeout > std::chrono::nanoseconds::zero()
                           ? cfg.HTTP.ShutdownTimeout
                           : std::chrono::nanoseconds(kDefaultShutdownTimeout);

  signals.Started();
  kernel::log::Default().Info(
      "api listening",
      {{"addr", address}, {"queue_backend", "sqs"}, {"queue_outbox_enabled", cfg.Queue.OutboxEnabled}});
  auto served = ServeAPI(signals, *server, address, timeout);
  // The requests are over (or past the shutdown limit): the access records
  // still buffered are written before the last words.
  (*access_log)->Stop();
  if (!served) {
    // Requests that outlived the shutdown limit may still hold workers and
    // connections: end the process now with the error instead of waiting.
    ReportFailure(served.error());
    std::fflush(stdout);
    std::_Exit(1);
  }

  kernel::log::Default().Info("api stopped");
  return {};
}

}  // namespace

int main() {
  StopSignals signals;
  const std::string path = kernel::config::FindConfigPath();
  auto cfg = kernel::config::LoadFromFile(path);
  if (!cfg) {
    ReportFailure(Error::Wrap("load config", cfg.error()));
    return 1;
  }
  if (auto r = Run(signals, *cfg); !r) {
    ReportFailure(r.error());
    return 1;
  }
  return 0;
}
