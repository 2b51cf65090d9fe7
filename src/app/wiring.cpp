#include "app/wiring.hpp"

#include "core/email/producer.hpp"
#include "files/startup.hpp"
#include "identity/client_ip.hpp"

namespace app {

using kernel::Fail;
using kernel::Result;

Result<Repositories> initializeRepositories(std::shared_ptr<core::db::Pool> db) {
  if (!db) return Fail("database is required");
  Repositories r;
  r.Audit = std::make_shared<core::audit::AuditRepository>(db);
  return r;
}

Result<Infrastructure> initializeInfrastructure(const kernel::Context& ctx, std::shared_ptr<core::db::Pool> db,
                                                const kernel::config::AppConfig& cfg) {
  Infrastructure infra;
  infra.DB = std::move(db);
  infra.Logger = kernel::log::New(cfg.Logging.Level, cfg.Logging.Format).With({{"component", "api"}});
  kernel::log::SetDefault(infra.Logger);
  infra.Tasks = std::make_shared<core::tasks::BackgroundTasks>();

  if (auto r = kernel::config::ValidateDistinctQueueURLs(cfg.SQS, cfg.FileSQS); !r) return Fail(r.error());

  infra.SQSBreaker = kernel::resilience::NewExecutor("sqs", cfg.Resilience.SQS, &infra.Logger,
                                                     kernel::resilience::ClassifySQSError);

  if (!cfg.Queue.OutboxEnabled) {
    auto producer = core::email::NewEmailProducer(ctx, cfg.Queue, cfg.SQS, infra.SQSBreaker, &infra.Logger);
    if (!producer) return Fail(producer.error());
    infra.EmailQueue = core::email::AdaptEmailQueue(*producer);
  }

  auto storage = files::OpenObjectStorage(ctx, cfg.FileStorage);
  if (!storage) return Fail(storage.error());
  infra.FileStorage = *storage;
  return infra;
}

Result<Services> initializeServices(const Repositories* repos, const Infrastructure* infra,
                                    const kernel::config::AppConfig& cfg) {
  if (!repos) return Fail("repositories are required");
  if (!infra) return Fail("infrastructure is required");
  Services s;

  if (auto protector = identity::NewAESGCMProtectorFromBase64(cfg.Auth.TOTPSecretKeyB64)) s.Protector = *protector;

  // Client addresses are sealed with the key of the auth section (the loader
  // lets the password pepper stand in for an empty one).
  s.Audit = core::audit::NewAuditLogService(repos->Audit, {.queue_size = cfg.Audit.QueueSize,
                                                           .workers = cfg.Audit.Workers,
                                                           .ip_sealer = identity::NewAuditIPSealer(cfg.Auth.IPEncryptionKey)});
  infra->Tasks->Add([audit = s.Audit] { audit->Stop(); });
  s.MicrosoftSSO = identity::NewMicrosoftSSOClient(cfg.MicrosoftSSO, cfg.Resilience.MicrosoftSSO);

  if (auto r = files::RequireFileQueue(cfg, infra->FileStorage != nullptr); !r) return Fail(r.error());
  return s;
}

Result<Handlers> initializeHandlers(const Services* services, const Infrastructure* infra) {
  if (!services) return Fail("services are required");
  if (!infra) return Fail("infrastructure is required");
  Handlers h;
  h.Health = std::make_shared<core::routes::HealthHandler>();
  h.BuildInfo = std::make_shared<core::routes::BuildInfoHandler>();
  return h;
}

Result<void> initializeRealtimeComponents(const kernel::Context&, const Repositories* repos, const Services* services,
                                          const Infrastructure* infra) {
  if (!repos || !services || !infra) return Fail("repositories, services, and infrastructure are required");
  return {};
}

}  // namespace app
