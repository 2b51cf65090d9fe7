#pragma once
// The long-lived objects of the process, built once at start-up in five
// steps and shared by every request afterwards:
//
//   auto repos = app::initializeRepositories(pool);                 // "database is required"
//   auto infra = app::initializeInfrastructure(ctx, pool, cfg);     // installs the process logger first
//   auto services = app::initializeServices(&*repos, &*infra, cfg);
//   auto handlers = app::initializeHandlers(&*services, &*infra);
//   app::initializeRealtimeComponents(ctx, &*repos, &*services, &*infra);
//
// Each step takes the records of the steps before it and refuses a missing
// one with its fixed text. A module adds its objects as fields of these
// records and builds them in its builder's section; the builders' shape stays.
//
// An absent optional component is a null pointer: no object storage without
// bucket and region, no e-mail producer with the e-mail outbox, no secret
// protector without a valid totp.secretKey.
#include <memory>

#include "access/access.hpp"
#include "access/audit_logs.hpp"
#include "access/user_routes.hpp"
#include "access/users.hpp"
#include "catalogs/catalogs.hpp"
#include "catalogs/dul.hpp"
#include "core/audit/audit_log.hpp"
#include "core/db/db.hpp"
#include "core/email/enqueuer.hpp"
#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "core/tasks/periodic.hpp"
#include "directory/contact_repository.hpp"
#include "directory/branding/branding_handler.hpp"
#include "directory/contact_routes.hpp"
#include "directory/contact_service.hpp"
#include "directory/master_settings/master_settings_routes.hpp"
#include "directory/master_settings/master_settings_service.hpp"
#include "files/attachments/attachment.hpp"
#include "files/attachments/attachment_handler.hpp"
#include "files/events/events_handler.hpp"
#include "files/events/status_hub.hpp"
#include "files/file_handler.hpp"
#include "files/file_manager_service.hpp"
#include "files/file_repository.hpp"
#include "files/storage/file_object_storage.hpp"
#include "files/tree/folder.hpp"
#include "files/tree/folder_handler.hpp"
#include "fleet/helicopter_files/helicopter_file_handler.hpp"
#include "fleet/helicopter_files/helicopter_file_repository.hpp"
#include "fleet/helicopter_files/helicopter_file_service.hpp"
#include "fleet/helicopters/helicopter_handler.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"
#include "fleet/helicopters/helicopter_service.hpp"
#include "flights/flight_repository.hpp"
#include "flights/flight_service.hpp"
#include "flights/flight_data.hpp"
#include "flights/flight_handler.hpp"
#include "flights/mission_handler.hpp"
#include "flights/mission_repository.hpp"
#include "flights/mission_service.hpp"
#include "flights/flight_data_entity.hpp"
#include "hems/hems.hpp"
#include "fleet/status/fleet_status_handler.hpp"
#include "fleet/status/fleet_status_repository.hpp"
#include "fleet/status/fleet_status_service.hpp"
#include "identity/auth.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "identity/secret_protector.hpp"
#include "identity/store/role.hpp"
#include "identity/store/token_store.hpp"
#include "inspections/after_flight.hpp"
#include "inspections/air_rescuer_checklist/checklist.hpp"
#include "inspections/air_rescuer_checklist/checklist_handler.hpp"
#include "inspections/before_flight.hpp"
#include "inspections/file_checklist.hpp"
#include "roster/duty_roster_handler.hpp"
#include "roster/takeover_handler.hpp"
#include "inspections/flight_inspection.hpp"
#include "inspections/prep_check.hpp"
#include "inspections/reserve_ac.hpp"
#include "inspections/reserve_ac_handler.hpp"
#include "kernel/circuit_breaker.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/log.hpp"
#include "org/bases/base_handler.hpp"
#include "org/bases/base_service.hpp"

namespace app {

// One repository per field, each on the one database handle.
struct Repositories {
  std::shared_ptr<files::FileManagerFolderRepository> FileManagerFolder;
  std::shared_ptr<files::FileManagerFileRepository> FileManagerFile;
  std::shared_ptr<files::FileManagerAttachmentRepository> FileManagerAttachment;
  // The administered users; the display-name cache reads them too.
  std::shared_ptr<access_admin::UserRepository> User;
  // The contacts over users; probes base_contact_roles once when built.
  std::shared_ptr<directory::ContactRepository> Contact;
  std::shared_ptr<identity::DBRoleRepository> Role;
  std::shared_ptr<org::BaseRepository> Base;
  // Knows from its construction whether the table `users` exists.
  std::shared_ptr<fleet::HelicopterRepository> Helicopter;
  std::shared_ptr<inspections::FlightInspectionRepository> FlightInspection;
  std::shared_ptr<flights::FlightRepository> Flight;
  std::shared_ptr<inspections::ReserveAcRepository> ReserveAc;
  std::shared_ptr<inspections::BeforeFlightInspectionRepository> BeforeFlightInspection;
  std::shared_ptr<inspections::AfterFlightInspectionRepository> AfterFlightInspection;
  std::shared_ptr<inspections::FlightPrepCheckRepository> FlightPrepCheck;
  std::shared_ptr<inspections::FlightInspectionFileChecklistRepository> FlightInspectionFileChecklist;
  // Knows from its construction which of the optional SPO tables exist.
  std::shared_ptr<flights::FlightDataRepository> FlightData;
  std::shared_ptr<flights::MissionRepository> Mission;
  std::shared_ptr<fleet::HelicopterFileRepository> HelicopterFile;
  std::shared_ptr<roster::DutyRosterRepository> DutyRoster;
  std::shared_ptr<inspections::AirRescuerChecklistRepository> AirRescuerChecklist;
  // Probes the optional flight data tables of its summary once.
  std::shared_ptr<fleet::FleetStatusRepository> FleetStatus;
  std::shared_ptr<directory::MasterSettingsRepository> MasterSettings;
  std::shared_ptr<identity::DBTokenStore> TokenStore;
  std::shared_ptr<identity::AuthRepository> Auth;
  std::shared_ptr<core::audit::AuditRepository> Audit;
};

struct Infrastructure {
  std::shared_ptr<core::db::Pool> DB;
  kernel::log::Logger Logger;  // the process logger, component "api"
  // Guards every call of both queue producers.
  std::shared_ptr<kernel::resilience::Executor> SQSBreaker;
  // Null unless file.s3.bucket and file.s3.region are both set.
  std::shared_ptr<files::storage::FileObjectStorage> FileStorage;
  // The e-mail producer behind its queue adapter; null with the e-mail outbox.
  std::shared_ptr<core::email::EmailJobProducer> EmailQueue;
  // The file-processing producer behind its queue adapter; null with the file
  // outbox or without a file queue URL.
  std::shared_ptr<files::FileProcessingQueue> FileQueue;
  // The process's one file status hub (queues of 64 events): the poller
  // publishes into it, the event streams subscribe to it.
  std::shared_ptr<files::Hub> FileStatusHub;

  // Every background task that uses the pool; the process stops them all
  // before the pool closes.
  std::shared_ptr<core::tasks::BackgroundTasks> Tasks;
};

struct Services {
  // Seals secrets at rest (totp.secretKey); null when the key is missing or
  // is not 32 bytes of base64. The master settings and auth services take it.
  std::shared_ptr<identity::SecretProtector> Protector;
  // The administered users: the user routes, the file manager's user
  // pictures and the modules above.
  std::shared_ptr<access_admin::UserService> User;
  // The contacts: the contact routes, the "me" answer and the DUL notices.
  std::shared_ptr<directory::ContactService> Contact;
  // The helicopters: read by reserve aircraft, flights, the takeover and the
  // file manager's image endpoints.
  std::shared_ptr<fleet::HelicopterService> Helicopter;
  // The flight inspection and its stages: read and written by the reserve
  // aircraft, the after-flight inspection and the takeover.
  std::shared_ptr<inspections::FlightInspectionService> FlightInspection;
  std::shared_ptr<inspections::BeforeFlightInspectionService> BeforeFlightInspection;
  std::shared_ptr<inspections::AfterFlightInspectionService> AfterFlightInspection;
  std::shared_ptr<inspections::FlightPrepCheckService> FlightPrepCheck;
  // The ticks of the helicopter files of each flight inspection.
  std::shared_ptr<inspections::FlightInspectionFileChecklistService> FlightInspectionFileChecklist;
  // The reserve aircraft with the last daily inspection of a helicopter:
  // one object for the reserve aircraft, flight, takeover and helicopter
  // handlers.
  std::shared_ptr<inspections::ReserveAcService> ReserveAc;
  // Flight data: the missions create its placeholder rows and read its
  // completeness.
  std::shared_ptr<flights::FlightDataService> FlightData;
  // The missions with their placeholder forms: the mission routes and the
  // flight views.
  std::shared_ptr<flights::MissionService> Mission;
  // The helicopter master files, with the file manager handed in; read by
  // the reserve aircraft, the inspections and the takeover.
  std::shared_ptr<fleet::HelicopterFileService> HelicopterFile;
  // The flights: read and written by the flights view, the duty roster, the
  // takeover and the reserve aircraft, through flight::Service.
  std::shared_ptr<flights::FlightService> Flight;
  // Its tag tasks are stopped among Infrastructure::Tasks.
  std::shared_ptr<files::FileManagerService> FileManager;
  // Bases by category: the base routes, the file manager's base pictures,
  // the takeover and the DUL notices.
  std::shared_ptr<org::BaseService> Base;
  // The duty rosters: their routes only.
  std::shared_ptr<roster::DutyRosterService> DutyRoster;
  // The air rescuer checklists: their routes only.
  std::shared_ptr<inspections::AirRescuerChecklistService> AirRescuerChecklist;
  // The fleet status: its routes, and the current fleet status that the
  // helicopter and takeover handlers read.
  std::shared_ptr<fleet::FleetStatusService> FleetStatus;
  // The tenant settings with the protector: their routes, the Entra
  // client's settings, the login-code switch, the e-mail branding and the
  // public branding endpoints.
  std::shared_ptr<directory::MasterSettingsService> MasterSettings;
  // The identity service: guards, /auth endpoints and other modules.
  std::shared_ptr<identity::AuthService> Auth;
  // Its writer threads are among Infrastructure::Tasks.
  std::shared_ptr<core::audit::AuditLogService> Audit;
  // The Microsoft Entra client of the microsoftSSO section: a 10-second HTTP
  // client and the "microsoft_sso" breaker. The auth service takes it.
  std::shared_ptr<identity::MicrosoftSSOClient> MicrosoftSSO;
};

struct Handlers {
  std::shared_ptr<core::routes::HealthHandler> Health;
  std::shared_ptr<core::routes::BuildInfoHandler> BuildInfo;
  std::shared_ptr<identity::AuthHandler> Auth;
  // The /helicopters routes, with the file manager, the storage, the reserve
  // aircraft service, the fleet status and the identity service's PIN check.
  std::shared_ptr<fleet::HelicopterHandler> Helicopter;
  std::shared_ptr<fleet::HelicopterFileHandler> HelicopterFile;
  // The file and attachment endpoints, with the record lookups of the
  // users, bases, helicopters and DUL notices.
  std::shared_ptr<files::FileManagerFileHandler> FileManagerFile;
  std::shared_ptr<files::FileManagerAttachmentHandler> FileManagerAttachment;
  // The explorer, trash, folder and bulk node endpoints.
  std::shared_ptr<files::FileManagerFolderHandler> FileManagerFolder;
  // The file status event stream, on the hub; one handler for every path
  // that mounts it.
  std::shared_ptr<files::FileManagerEventsHandler> FileManagerEvents;
  // The /bases routes, on the base service, the file manager and the storage.
  std::shared_ptr<org::BaseHandler> Base;
  // The /duty-roster routes, on the roster, flight and audit services.
  std::shared_ptr<roster::DutyRosterHandler> DutyRoster;
  // The /air-rescuer-checklist routes, on the checklist service.
  std::shared_ptr<inspections::AirRescuerChecklistHandler> AirRescuerChecklist;
  // The /fleet-status routes, on the fleet status and helicopter services.
  std::shared_ptr<fleet::FleetStatusHandler> FleetStatus;
  // The public branding endpoints, on the master settings, the file manager
  // and the storage.
  std::shared_ptr<directory::BrandingHandler> Branding;
  // The /mission and /mission-type routes, on the mission and flight data
  // services.
  std::shared_ptr<flights::MissionHandler> Mission;
  // The /reserve-acs routes: the coordinator over the reserve aircraft,
  // flight, inspection, stage, checklist and helicopter file services.
  std::shared_ptr<inspections::ReserveAcHandler> ReserveAc;
  // The /takeovers routes (and the reserve aircraft routes' takeover create):
  // the takeover transaction and the services the takeover resource reads.
  std::shared_ptr<roster::TakeoverHandler> Takeover;
  // The /flights routes: the flight, mission and identity services, and the
  // takeover, reserve aircraft and after-flight inspection readers.
  std::shared_ptr<flights::FlightHandler> Flight;
  // The identity module's guards for the modules' route files.
  core::entity::Guards Guards;
  // The role routes: the pool and the identity guards.
  access_admin::RouteContext Access;
  // The audit log listing: the audit service and the identity guards.
  access_admin::AuditRouteContext AuditLogs;
  // The user routes: the user service, the file manager, the storage and
  // the event stream.
  access_admin::UserRouteContext Users;
  // The contact routes: the contact service, the file manager, the storage
  // and the identity service's invitation.
  directory::ContactRouteContext Contacts;
  // The entities of the catalogs and hems modules (Vocation, ForcesPresent,
  // ...): the pool and the identity guards.
  catalogs::RouteContext Catalogs;
  // The operational data: the pool, the identity guards and the file manager.
  hems::OperationalDataRouteContext HEMSOperationalData;
  // The master settings routes: the service, the file manager and the storage.
  directory::MasterSettingsRouteContext MasterSettings;
  // The DUL notices: the pool, the guards, the base and contact services,
  // the file manager, the storage and the event stream.
  catalogs::DULRouteContext DUL;
  // The flight data routes: the pool, the identity guards, the flight data
  // service and the pilot, ICAO and hospital lookups.
  flights::FlightDataRouteContext FlightData;
};

// The repositories on db; "database is required" without one.
kernel::Result<Repositories> initializeRepositories(std::shared_ptr<core::db::Pool> db);

// In this order: installs the process logger (cfg.Logging, component "api")
// as the default; refuses equal queue URLs; builds the "sqs" breaker; with
// queue.outbox.enabled false, the e-mail producer (whose settings' error ends
// the step; with the outbox on, aws.sqs is not looked at); the object storage
// when bucket and region are set (its error ends the step); with
// fileQueue.outbox.enabled false and a file queue URL, the file-processing
// producer (its settings' error ends the step).
kernel::Result<Infrastructure> initializeInfrastructure(const kernel::Context& ctx, std::shared_ptr<core::db::Pool> db,
                                                        const kernel::config::AppConfig& cfg);

// "repositories are required", "infrastructure is required"; then the secret
// protector (its failure is no error), the file manager service, the audit
// log service (its writers start here), the Microsoft Entra client, and last
// the file queue check ("FILE_SQS_QUEUE_URL is
// required when FILE_QUEUE_OUTBOX_ENABLED=false and file manager upload is
// enabled"), which therefore fails with the writers already running.
kernel::Result<Services> initializeServices(const Repositories* repos, const Infrastructure* infra,
                                            const kernel::config::AppConfig& cfg);

// "services are required", "infrastructure is required".
kernel::Result<Handlers> initializeHandlers(const Services* services, const Infrastructure* infra);

// "repositories, services, and infrastructure are required" when any is
// missing. First the user display-name cache (5 minutes), installed as the
// process-wide name lookup; then the background tasks of the modules. Each
// joins infra->Tasks.
kernel::Result<void> initializeRealtimeComponents(const kernel::Context& ctx, const Repositories* repos,
                                                  const Services* services, const Infrastructure* infra);

}  // namespace app
