/*
 * Builds the object graph of the process in layers: repositories over one pool, infrastructure
 * from the configuration, services over both, handlers over the services, and last the background
 * loops. Each builder fills a local record and returns it as a Result, so a step that fails hands
 * back only its error. Objects are joined through shared pointers, small lambdas and adapters,
 * which let one module call another without taking its type. Whatever runs in the background
 * registers its stop with the one task list in Infrastructure, so the caller can end it even when
 * a later step fails. The call order is fixed, since later builders read the earlier records
 * without checking most fields.
 */
#include "app/wiring.hpp"

#include "access/user_name_cache.hpp"
#include "app/dul_sources.hpp"
#include "app/flight_readers.hpp"
#include "app/record_lookups.hpp"
#include "core/email/producer.hpp"
#include "directory/master_settings/identity_readers.hpp"
#include "files/events/status_poller.hpp"
#include "files/startup.hpp"
#include "files/tree/background_loops.hpp"
#include "fleet/fleet.hpp"
#include "identity/accounts/branding.hpp"
#include "identity/sessions/client_ip.hpp"
#include "roster/user_references.hpp"

namespace app {

using kernel::Fail;
using kernel::Result;

Result<Repositories> initializeRepositories(std::shared_ptr<core::db::Pool> db) {
  // The one check for the whole step: everything below receives db as it is. The pointer is copied
  // into each repository and not moved, because the lines after it still need it.
  if (!db) return Fail("database is required");
  Repositories r;
  r.FileManagerFolder = std::make_shared<files::FileManagerFolderRepository>(db);
  r.FileManagerFile = std::make_shared<files::FileManagerFileRepository>(db);
  r.FileManagerAttachment = std::make_shared<files::FileManagerAttachmentRepository>(db);
  // A user whom a base or a live takeover names is not deleted, by either
  // route; the contact delete runs the bases' check itself.
  const auto bases = directory::NewContactDeleteCheck(db);
  // The delete guard runs two checks on the executor it is handed, not on the pool. The order
  // counts: if the bases' check refuses, its error is returned at once and the takeover function
  // is not called. The user is deleted only if both succeed.
  r.User = std::make_shared<access_admin::UserRepository>(
      db, [bases](const kernel::Context& tx, core::db::Executor& x, const kernel::Id& user) -> Result<void> {
        if (auto allowed = bases(tx, x, user); !allowed) return allowed;
        return roster::ReleaseUserFromTakeoverCrews(tx, x, user);
      });
  // Only the takeover function is passed, directly, since it already has the guard's three
  // parameters. Passing the lambda given to the user repository would run the bases' check twice.
  r.Contact = directory::NewContactRepository(db, roster::ReleaseUserFromTakeoverCrews);
  r.Role = std::make_shared<identity::DBRoleRepository>(core::db::Handle(db));
  r.Base = org::NewBaseRepository(db);
  r.Helicopter = std::make_shared<fleet::HelicopterRepository>(db);
  r.FleetStatus = std::make_shared<fleet::FleetStatusRepository>(db);
  r.FlightInspection = std::make_shared<inspections::FlightInspectionRepository>(db);
  r.Flight = std::make_shared<flights::FlightRepository>(db);
  r.ReserveAc = std::make_shared<inspections::ReserveAcRepository>(db);
  r.BeforeFlightInspection = std::make_shared<inspections::BeforeFlightInspectionRepository>(db);
  r.AfterFlightInspection = std::make_shared<inspections::AfterFlightInspectionRepository>(db);
  r.FlightPrepCheck = std::make_shared<inspections::FlightPrepCheckRepository>(db);
  r.FlightInspectionFileChecklist = std::make_shared<inspections::FlightInspectionFileChecklistRepository>(db);
  r.FlightData = std::make_shared<flights::FlightDataRepository>(db);
  r.Mission = std::make_shared<flights::MissionRepository>(db);
  r.HelicopterFile = std::make_shared<fleet::HelicopterFileRepository>(db);
  r.DutyRoster = std::make_shared<roster::DutyRosterRepository>(db);
  r.AirRescuerChecklist = std::make_shared<inspections::AirRescuerChecklistRepository>(db);
  r.MasterSettings = directory::NewMasterSettingsRepository(db);
  r.TokenStore = std::make_shared<identity::DBTokenStore>(core::db::Handle(db));
  r.Auth = std::make_shared<identity::AuthRepository>(core::db::Handle(db));
  r.Audit = std::make_shared<core::audit::AuditRepository>(db);
  return r;
}

Result<Infrastructure> initializeInfrastructure(const kernel::Context& ctx, std::shared_ptr<core::db::Pool> db,
                                                const kernel::config::AppConfig& cfg) {
  Infrastructure infra;
  // db is empty after this move; anything added below has to read infra.DB.
  infra.DB = std::move(db);
  infra.Logger = kernel::log::New(cfg.Logging.Level, cfg.Logging.Format).With({{"component", "api"}});
  // Comes before the first step that can fail, so code logging through the process default already
  // has the configured level and format. The effect is process-wide and stays in place when a
  // later step here returns an error.
  kernel::log::SetDefault(infra.Logger);
  // Must exist before the step returns: initializeServices and initializeRealtimeComponents both
  // dereference Tasks without a null check.
  infra.Tasks = std::make_shared<core::tasks::BackgroundTasks>();

  // Stands ahead of the storage and both producers, so two equal URLs end the start before any of
  // them is built.
  if (auto r = kernel::config::ValidateDistinctQueueURLs(cfg.SQS, cfg.FileSQS); !r) return Fail(r.error());

  // Both producers get this same executor, so failures of the one also count against the other:
  // once the breaker opens, e-mail and file jobs are held back together.
  infra.SQSBreaker =
      kernel::resilience::NewExecutor("sqs", cfg.Resilience.SQS, &infra.Logger, kernel::resilience::ClassifySQSError);

  // The same flag is read again in initializeServices, and the two places must agree. With
  // OutboxEnabled true, EmailQueue stays null here and the auth service gets an outbox there; with
  // false, it gets this producer and no outbox.
  if (!cfg.Queue.OutboxEnabled) {
    auto producer = core::email::NewEmailProducer(ctx, cfg.Queue, cfg.SQS, infra.SQSBreaker, &infra.Logger);
    if (!producer) return Fail(producer.error());
    infra.EmailQueue = core::email::AdaptEmailQueue(*producer);
  }

  // Two outcomes have to be kept apart: an error ends the step, while a success may still carry a
  // null pointer, meaning that no storage is configured. The null is passed on as it is, and later
  // code compares FileStorage with nullptr.
  auto storage = files::OpenObjectStorage(ctx, cfg.FileStorage);
  if (!storage) return Fail(storage.error());
  infra.FileStorage = *storage;

  // A success may carry a null queue too. Whether the process can do without one is not decided
  // here but by RequireFileQueue at the end of initializeServices.
  auto hand_off = files::OpenFileProcessingHandOff(ctx, cfg, infra.SQSBreaker, &infra.Logger);
  if (!hand_off) return Fail(hand_off.error());
  infra.FileQueue = std::move(hand_off->queue);

  // Built in this step because the event handler and the status poller come from two different
  // later builders and need the same hub. With a hub each, published events would not reach the
  // subscribers.
  infra.FileStatusHub = files::NewHub(files::kFileStatusHubBuffer);
  return infra;
}

// The order of construction follows the dependencies, because a service copies the pointers it is
// given and a field filled later would reach it as null. So FlightData comes before Mission,
// FileManager before HelicopterFile, MasterSettings before the Microsoft client's resolver, and
// Auth before Contact.
Result<Services> initializeServices(const Repositories* repos, const Infrastructure* infra,
                                    const kernel::config::AppConfig& cfg) {
  if (!repos) return Fail("repositories are required");
  if (!infra) return Fail("infrastructure is required");
  Services s;

  // A Result without a value skips the assignment, and the start goes on with a null Protector.
  // This has to run before the master settings and auth services are built, as both copy the
  // pointer.
  if (auto protector = identity::NewAESGCMProtectorFromBase64(cfg.Auth.TOTPSecretKeyB64)) s.Protector = *protector;
  s.User = std::make_shared<access_admin::UserService>(repos->User);
  s.Helicopter = std::make_shared<fleet::HelicopterService>(repos->Helicopter);
  s.FleetStatus = std::make_shared<fleet::FleetStatusService>(repos->FleetStatus);
  s.FlightInspection = std::make_shared<inspections::FlightInspectionService>(repos->FlightInspection);
  s.BeforeFlightInspection =
      std::make_shared<inspections::BeforeFlightInspectionService>(repos->BeforeFlightInspection);
  s.AfterFlightInspection = std::make_shared<inspections::AfterFlightInspectionService>(repos->AfterFlightInspection);
  s.FlightPrepCheck =
      std::make_shared<inspections::FlightPrepCheckService>(repos->FlightPrepCheck, repos->FlightInspection);
  s.FlightInspectionFileChecklist =
      std::make_shared<inspections::FlightInspectionFileChecklistService>(repos->FlightInspectionFileChecklist);
  s.ReserveAc = std::make_shared<inspections::ReserveAcService>(repos->ReserveAc);
  s.Flight = std::make_shared<flights::FlightService>(repos->Flight);
  s.FlightData = std::make_shared<flights::FlightDataService>(repos->FlightData);
  s.Mission = std::make_shared<flights::MissionService>(repos->Mission, s.FlightData, infra->DB);

  s.FileManager = files::NewFileManagerServiceFromConfig(cfg, repos->FileManagerFolder, repos->FileManagerFile,
                                                         repos->FileManagerAttachment, infra->FileStorage,
                                                         infra->FileQueue, infra->Logger);
  // The lambda holds its own share of the service, so the object lives until the task list lets go
  // of it, even if the Services record is gone by then. The stop is registered right after
  // construction, so an error further down still leaves it reachable.
  infra->Tasks->Add([file_manager = s.FileManager] { file_manager->StopBackgroundTasks(); });
  s.Base = org::NewBaseService(repos->Base);
  s.HelicopterFile = std::make_shared<fleet::HelicopterFileService>(repos->HelicopterFile);
  s.HelicopterFile->WithFileManagerService(s.FileManager);
  s.DutyRoster = std::make_shared<roster::DutyRosterService>(repos->DutyRoster);
  s.AirRescuerChecklist = std::make_shared<inspections::AirRescuerChecklistService>(repos->AirRescuerChecklist);

  // Client addresses are sealed with the key of the auth section (the loader
  // lets the password pepper stand in for an empty one).
  s.Audit = core::audit::NewAuditLogService(repos->Audit,
                                            {.queue_size = cfg.Audit.QueueSize,
                                             .workers = cfg.Audit.Workers,
                                             .ip_sealer = identity::NewAuditIPSealer(cfg.Auth.IPEncryptionKey)});
  // The file queue check below can fail while the audit writers are running. The Services record
  // then never reaches the caller, but infra->Tasks does, and this entry is how the writers are
  // stopped.
  infra->Tasks->Add([audit = s.Audit] { audit->Stop(); });
  s.MasterSettings = std::make_shared<directory::MasterSettingsService>(repos->MasterSettings, s.Protector);
  s.MicrosoftSSO = identity::NewMicrosoftSSOClient(cfg.MicrosoftSSO, cfg.Resilience.MicrosoftSSO);
  // The resolver gets both the settings service and the configuration section, so it can only be
  // attached once MasterSettings exists.
  s.MicrosoftSSO->WithConfigResolver(directory::NewMicrosoftEntraConfigResolver(s.MasterSettings, cfg.MicrosoftSSO));

  // With the outbox on, account e-mail is written to the outbox table next
  // to the data it belongs to; otherwise it goes to the queue producer.
  identity::AuthServiceDependencies auth_deps{.SSO = s.MicrosoftSSO,
                                              .Protector = s.Protector,
                                              .Config = cfg.Auth,
                                              .Audit = s.Audit,
                                              .EmailBranding = identity::NewAuthEmailBrandingResolver(
                                                  directory::NewEmailBrandingDependencies(
                                                      s.MasterSettings, s.FileManager, infra->FileStorage)),
                                              .EmailOTPEnabled = directory::NewLoginEmailOTPSwitch(s.MasterSettings)};
  // Exactly one way out for account e-mail is set up: here the two outbox fields are filled while
  // infra->EmailQueue is null; with the flag off they keep their defaults and the queue passed
  // below is the producer.
  if (cfg.Queue.OutboxEnabled) {
    auth_deps.EmailOutbox = repos->Auth;
    auth_deps.EmailSerializer = core::email::NewOutboxSerializer(cfg.Queue, cfg.SQS);
  }
  s.Auth =
      identity::NewAuthService(repos->Auth, repos->Role, repos->TokenStore, infra->EmailQueue, std::move(auth_deps));
  // The contact service gets the PIN token check as a function, so it needs no identity type. The
  // lambda copies s.Auth at this moment; built any earlier, it would hold a null pointer and crash
  // on its first call.
  s.Contact = std::make_shared<directory::ContactService>(
      repos->Contact, [auth = s.Auth](const kernel::Context& ctx, const kernel::Id& user_id, std::string_view action,
                                      std::string_view token) {
        return auth->ConsumeSecurityPINActionToken(ctx, user_id, action, token);
      });

  // The second argument tells the check whether object storage exists. Without bucket and region
  // it is false, so a missing file queue is weighed differently from a setup that can store
  // uploads.
  if (auto r = files::RequireFileQueue(cfg, infra->FileStorage != nullptr); !r) return Fail(r.error());
  return s;
}

// Only the two records are checked, not their fields; Helicopter and Contact are the exceptions,
// tested below where they are used. The handlers copy the shared pointers, so the services live on
// without the Services record.
Result<Handlers> initializeHandlers(const Services* services, const Infrastructure* infra) {
  if (!services) return Fail("services are required");
  if (!infra) return Fail("infrastructure is required");
  Handlers h;
  h.Health = std::make_shared<core::routes::HealthHandler>();
  h.BuildInfo = std::make_shared<core::routes::BuildInfoHandler>();
  h.Auth = identity::NewAuthHandler(services->Auth);
  // A plain pointer that owns nothing. The guards, the permission lookup, the PIN verifier, the
  // audit log context and the contact inviter are built on it, so some owner of services->Auth
  // must outlive all of them.
  const identity::AuthService* auth = services->Auth.get();
  h.Guards = catalogs::IdentityGuards(auth);
  files::ImageRecordLookups lookups;
  lookups.users = NewUserLookup(services->User);
  lookups.bases = NewBaseLookup(services->Base);
  // Without a helicopter service the field keeps its default, and no lookup is built over a null
  // pointer.
  if (services->Helicopter) lookups.helicopters = fleet::NewHelicopterFileLookup(services->Helicopter);
  lookups.duls = catalogs::NewDULLookup(infra->DB);
  lookups.permissions = [auth](const kernel::Context& ctx, const kernel::Id& user, std::string_view key) {
    return auth->HasPermission(ctx, user, key);
  };
  // lookups is moved into the handler here, so a new lookup has to be filled in above this line.
  h.FileManagerFile =
      std::make_shared<files::FileManagerFileHandler>(services->FileManager, infra->FileStorage, std::move(lookups));
  h.FileManagerAttachment = std::make_shared<files::FileManagerAttachmentHandler>(services->FileManager);
  h.FileManagerFolder = std::make_shared<files::FileManagerFolderHandler>(services->FileManager, infra->FileStorage);
  // Built before the user and DUL contexts, which copy this pointer as their event stream.
  h.FileManagerEvents = std::make_shared<files::FileManagerEventsHandler>(infra->FileStatusHub);
  h.Base = std::make_shared<org::BaseHandler>(services->Base, services->FileManager, infra->FileStorage);
  h.Helicopter = std::make_shared<fleet::HelicopterHandler>(services->Helicopter);
  // The constructor takes the helicopter service alone; these chained calls attach the rest to the
  // same object, before any route can use it.
  h.Helicopter->WithFileManagerService(services->FileManager)
      .WithFileStorage(infra->FileStorage)
      .WithReserveAcService(services->ReserveAc)
      .WithFleetStatusService(services->FleetStatus)
      .WithPINVerifier(fleet::NewHelicopterPINVerifier(auth));
  h.HelicopterFile =
      std::make_shared<fleet::HelicopterFileHandler>(services->HelicopterFile, services->Helicopter, infra->FileStorage);
  h.DutyRoster = std::make_shared<roster::DutyRosterHandler>(services->DutyRoster, services->Flight, services->Audit);
  h.AirRescuerChecklist = std::make_shared<inspections::AirRescuerChecklistHandler>(services->AirRescuerChecklist);
  h.FleetStatus = std::make_shared<fleet::FleetStatusHandler>(services->FleetStatus);
  h.FleetStatus->WithHelicopterService(services->Helicopter);
  h.Branding = directory::NewBrandingHandler(services->MasterSettings, services->FileManager, infra->FileStorage);
  h.Mission = std::make_shared<flights::MissionHandler>(services->Mission, services->FlightData,
                                                        flights::MissionFlightDataResource(infra->DB, services->FlightData));
  {
    // One record of shared pointers, copied into the coordinator, the after-flight inspections,
    // the reserve aircraft handler and the takeover handler. Each has its own copy, but all copies
    // point at the same services.
    const inspections::ChecklistSections::Dependencies sections{.inspections = services->FlightInspection,
                                                                .before = services->BeforeFlightInspection,
                                                                .prep = services->FlightPrepCheck,
                                                                .checklist = services->FlightInspectionFileChecklist,
                                                                .helicopters = services->Helicopter,
                                                                .helicopter_files = services->HelicopterFile,
                                                                .storage = infra->FileStorage};
    auto coordinator = std::make_shared<inspections::ReserveAcCoordinator>(inspections::ReserveAcCoordinator::Dependencies{
        .pool = infra->DB, .reserve = services->ReserveAc, .flights = services->Flight, .sections = sections});
    auto groups = std::make_shared<inspections::ReserveAcGroups>(
        inspections::ReserveAcGroups::Dependencies{.reserve = services->ReserveAc,
                                                   .flights = services->Flight,
                                                   .helicopters = services->Helicopter,
                                                   .helicopter_files = services->HelicopterFile,
                                                   .before = services->BeforeFlightInspection,
                                                   .prep = services->FlightPrepCheck,
                                                   .storage = infra->FileStorage,
                                                   .auth = services->Auth});
    auto after_flight = std::make_shared<inspections::AfterFlightInspections>(
        inspections::AfterFlightInspections::Dependencies{.pool = infra->DB,
                                                          .reserve = services->ReserveAc,
                                                          .after = services->AfterFlightInspection,
                                                          .flights = services->Flight,
                                                          .missions = services->Mission,
                                                          .flight_data = services->FlightData,
                                                          .sections = sections});
    h.ReserveAc = std::make_shared<inspections::ReserveAcHandler>(
        inspections::ReserveAcHandler::Dependencies{.reserve = services->ReserveAc,
                                                    .flights = services->Flight,
                                                    .coordinator = coordinator,
                                                    .sections = sections,
                                                    .groups = std::move(groups),
                                                    .after_flight = std::move(after_flight)});
    // The takeover repository and service are created in place and have no field in Repositories
    // or Services, so they are reachable through this handler only. A second user would need them
    // moved into those records, or it would work on separate objects.
    h.Takeover = std::make_shared<roster::TakeoverHandler>(roster::TakeoverResources::Dependencies{
        .pool = infra->DB,
        .bases = services->Base,
        .flights = services->Flight,
        .takeovers =
            std::make_shared<roster::TakeoverModuleService>(std::make_shared<roster::TakeoverRepository>(infra->DB)),
        .reserve = services->ReserveAc,
        .fleet_status = services->FleetStatus,
        .sections = sections});
  }
  // The last two fields are readers wrapped around the inspection services, so the flight handler
  // gets a narrow view and not the services themselves.
  h.Flight = std::make_shared<flights::FlightHandler>(flights::FlightViewServices{
      .flights = services->Flight,
      .missions = services->Mission,
      .auth = services->Auth,
      .reserve_acs = NewReserveAcReader(services->ReserveAc),
      .after_flight_inspections = NewAfterFlightInspectionReader(services->AfterFlightInspection)});
  // This context and those below copy h.Guards as it stands, which is why the guards are set near
  // the top of the builder.
  h.Access = {.pool = infra->DB, .guards = h.Guards};
  h.AuditLogs = {.service = services->Audit, .auth = auth};
  h.Users = {.pool = infra->DB,
             .guards = h.Guards,
             .users = services->User,
             .file_manager = services->FileManager,
             .storage = infra->FileStorage,
             .events = h.FileManagerEvents};
  h.Contacts = {.guards = h.Guards,
                .contacts = services->Contact,
                .file_manager = services->FileManager,
                .storage = infra->FileStorage,
                .inviter = [auth](const kernel::Context& ctx, const kernel::Id& user_id) {
                  return auth->SendInviteSetPasswordForUser(ctx, user_id);
                }};
  // The lookup is attached to the auth handler and not to the auth service. The contact service
  // already holds a share of the auth service; a share in the other direction would close a cycle,
  // and neither would be freed.
  if (services->Contact) {
    h.Auth->WithPilotDULBases([contacts = services->Contact](const kernel::Context& ctx, const kernel::Id& user_id)
                                  -> kernel::Result<std::vector<identity::PilotDULBase>> {
      auto bases = directory::PilotDULBases(*contacts, ctx, user_id);
      if (!bases) return std::unexpected(bases.error());
      std::vector<identity::PilotDULBase> out;
      // Converts field by field between the two modules' types and keeps the order. The strings
      // can be moved because bases is local to this call. A pilot without bases gets an empty
      // vector, not an error.
      for (auto& b : *bases) out.push_back({std::move(b.id), std::move(b.name), std::move(b.category)});
      return out;
    });
  }
  h.Catalogs = {.pool = infra->DB, .guards = h.Guards};
  h.HEMSOperationalData = {.pool = infra->DB, .guards = h.Guards, .file_manager = services->FileManager};
  h.MasterSettings = {.pool = infra->DB,
                      .guards = h.Guards,
                      .service = services->MasterSettings,
                      .file_manager = services->FileManager,
                      .storage = infra->FileStorage};
  h.DUL = {.pool = infra->DB,
           .guards = h.Guards,
           .bases = NewDULBaseLister(services->Base),
           .contacts = NewDULContactReader(services->Contact),
           .file_manager = catalogs::NewDULFileManager(services->FileManager),
           .storage = infra->FileStorage,
           .events = h.FileManagerEvents};
  h.FlightData = {
      .pool = infra->DB,
      .guards = h.Guards,
      .service = services->FlightData,
      .lookups = flights::FlightDataLookupsOn(
          infra->DB, [users = services->User](const kernel::Context& ctx, const kernel::Id& id) -> Result<bool> {
            // Turns a lookup into an existence test with three outcomes: a failed query returns
            // its error, a user found gives true, and no such user gives false. Without the first
            // branch, a database failure would be taken for an unknown user.
            auto user = users->GetByID(ctx, id);
            if (!user) return std::unexpected(user.error());
            return user->has_value();
          })};
  return h;
}

Result<void> initializeRealtimeComponents(const kernel::Context& ctx, const Repositories* repos,
                                          const Services* services, const Infrastructure* infra) {
  if (!repos || !services || !infra) return Fail("repositories, services, and infrastructure are required");
  // The cache reads through the user repository directly, not through UserService. The stop task
  // and the process-wide lookup below get the same cache object.
  auto names = access_admin::NewUserNameCache(access_admin::NewUserNameRepository(repos->User),
                                              access_admin::kDefaultUserNameTTL);
  infra->Tasks->Add([names] { names->Stop(); });
  kernel::userctx::WireUserNameGetter(names);
  // The trash and lifecycle settings are read from the environment at this point; this builder
  // gets no AppConfig, so values set there do not reach the loops. The task list is passed by
  // reference for the loops to join.
  files::StartFileManagerLoops(ctx, services->FileManager, *infra->Tasks, infra->Logger,
                               kernel::config::LoadFileManagerTrashPolicyConfigFromEnv(),
                               kernel::config::LoadFileManagerLifecycleConfigFromEnv());
  // The status poller, after the two loops: 1 s between empty polls, 100 rows a batch.
  auto poller = std::make_shared<files::StatusPoller>(repos->FileManagerFile, infra->FileStatusHub, infra->Logger,
                                                      files::StatusPollerConfig{});
  // The poller is handed over for good, and its task keeps it alive. It must publish into
  // infra->FileStatusHub, the hub on which initializeHandlers built the event streams.
  files::StartStatusPoller(ctx, std::move(poller), *infra->Tasks, infra->Logger);
  // Once the three records are present, nothing in this step reports a failure, so the null check
  // is its only error.
  return {};
}

}  // namespace app
