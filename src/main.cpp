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

#include "catalogs/catalogs.hpp"
#include "core/audit/audit_log.hpp"
#include "core/audit/audit_middleware.hpp"
#include "core/db/connect.hpp"
#include "core/db/db.hpp"
#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "core/server/server.hpp"
#include "files/records.hpp"
#include "files/startup.hpp"
#include "flights/records.hpp"
#include "identity/client_ip.hpp"
#include "identity/records.hpp"
#include "identity/seed.hpp"
#include "identity/user_names.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/router.hpp"
#include "kernel/log.hpp"
#include "kernel/userctx.hpp"
#include "org/records.hpp"
#include "org/seed.hpp"

namespace {

using kernel::Context;
using kernel::Error;
using kernel::Result;

constexpr auto kDefaultShutdownTimeout = std::chrono::seconds(30);

// Until the process logger is installed, a start-up failure is one line on
// standard error with the local date and time; afterwards it is the message
// of one info record of the process logger.
bool g_logger_installed = false;

void ReportFailure(const Error& err) {
  if (g_logger_installed) {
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

// Every table the modules declare, in the migration's order.
core::db::MigrationList DeclaredTables() {
  std::vector<core::db::Table> all;
  for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables(), org::Tables(), flights::Tables(),
                    catalogs::Tables()}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return core::schema::BuildMigrationList(all);
}

// The one audit log of the process: its writers insert through the pool, and
// client addresses are sealed with the key of the auth section (the loader
// lets the password pepper stand in for an empty one).
std::shared_ptr<core::audit::AuditLogService> NewAuditLogService(std::shared_ptr<core::db::Pool> pool,
                                                                 std::int64_t queue_size, std::int64_t workers,
                                                                 std::string_view ip_encryption_key) {
  return core::audit::NewAuditLogService(
      std::make_shared<core::audit::AuditRepository>(std::move(pool)),
      {.queue_size = queue_size, .workers = workers, .ip_sealer = identity::NewAuditIPSealer(ip_encryption_key)});
}

Result<void> Step(Result<void> result, const char* what) {
  if (!result) return kernel::Fail(what, result.error());
  return {};
}

// Schema and reference data, on every start; each step may run again.
Result<void> BootstrapData(const Context& ctx, core::db::Pool& db) {
  if (auto r = Step(core::schema::AutoMigrate(ctx, db, DeclaredTables()), "auto migrate"); !r) return r;
  if (auto r = Step(identity::SeedUsersTimezoneDefault(ctx, db), "seed users timezone default"); !r) return r;
  if (auto r = Step(identity::SeedRoles(ctx, db), "seed roles"); !r) return r;
  if (auto r = Step(identity::SeedPermissions(ctx, db), "seed permissions"); !r) return r;
  if (auto r = Step(identity::SeedRolePermissions(ctx, db), "seed role permissions"); !r) return r;
  if (auto r = Step(org::SeedBaseCategories(ctx, db), "seed base categories"); !r) return r;
  if (identity::RosterSeedRequested()) {
    if (auto r = Step(identity::SeedRosterUsers(ctx, db), "seed roster users"); !r) return r;
  }
  return {};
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
  auto& db = **pool;
  // Declared before the server, so the pool closes after the last request.
  struct PoolCloser {
    core::db::Pool& pool;
    ~PoolCloser() { pool.Close(); }
  } closer{db};

  if (auto r = BootstrapData(ctx, db); !r) return r;
  kernel::userctx::WireUserNameGetter(identity::NewUserNameLookup(*pool));

  kernel::log::SetDefault(kernel::log::New(cfg.Logging.Level, cfg.Logging.Format).With({{"component", "api"}}));
  g_logger_installed = true;
  if (auto r = kernel::config::ValidateDistinctQueueURLs(cfg.SQS, cfg.FileSQS); !r) return r;
  auto storage = files::OpenObjectStorage(ctx, cfg.FileStorage);
  if (!storage) return kernel::Fail(storage.error());
  if (auto r = files::RequireFileQueue(cfg, *storage != nullptr); !r) return r;

  // Declared after the pool closer: the writers are stopped and joined before
  // the pool closes. Entries still queued then are lost.
  auto audit = NewAuditLogService(*pool, cfg.Audit.QueueSize, cfg.Audit.Workers, cfg.Auth.IPEncryptionKey);
  struct AuditStopper {
    core::audit::AuditLogService& audit;
    ~AuditStopper() { audit.Stop(); }
  } audit_stopper{*audit};

  kernel::http::Router app;
  if (auto r = core::middleware::UseDefaultMiddlewares(app, cfg.HTTP); !r) return r;
  core::routes::RouteDependencies routes;
  routes.audit_middleware = core::audit::AuditMiddleware(audit);
  core::routes::RegisterRoutes(app, routes);
  const std::string address = core::server::ListenAddress(cfg.HTTPPort);

  auto server = std::make_unique<core::server::Server>(app, core::server::ServerOptions::FromConfig(cfg.HTTP));
  const auto timeout = cfg.HTTP.ShutdownTimeout > std::chrono::nanoseconds::zero()
                           ? cfg.HTTP.ShutdownTimeout
                           : std::chrono::nanoseconds(kDefaultShutdownTimeout);

  signals.Started();
  kernel::log::Default().Info(
      "api listening",
      {{"addr", address}, {"queue_backend", "sqs"}, {"queue_outbox_enabled", cfg.Queue.OutboxEnabled}});
  if (auto r = ServeAPI(signals, *server, address, timeout); !r) {
    // Requests that outlived the shutdown limit may still hold workers and
    // connections: end the process now with the error instead of waiting.
    ReportFailure(r.error());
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
