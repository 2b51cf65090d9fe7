/*
 * Holds the one list of modules from which the application's schema, seeds, error translations and
 * routes are assembled. The functions below walk that list in order and each takes one aspect of
 * it, so a new module takes part in startup by gaining an entry there. Tables come first:
 * BootstrapData migrates them all and only then runs seeds. Routes are bound later, when
 * RouteFiles passes the finished handlers to each entry's make function. Sign-in routes are the
 * exception and are added by ServedRoutes.
 */
#include "app/registry.hpp"

#include <algorithm>
#include <utility>

#include "access/access.hpp"
#include "access/audit_logs.hpp"
#include "access/user_routes.hpp"
#include "catalogs/catalogs.hpp"
#include "catalogs/dul.hpp"
#include "catalogs/medicine.hpp"
#include "core/audit/audit_middleware.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "directory/branding/branding_handler.hpp"
#include "directory/directory.hpp"
#include "directory/master_settings/master_settings_routes.hpp"
#include "files/records.hpp"
#include "files/routes.hpp"
#include "fleet/error_translations.hpp"
#include "fleet/fleet.hpp"
#include "fleet/helicopters/helicopter_handler.hpp"
#include "fleet/status/fleet_status_handler.hpp"
#include "flights/flight_data_entity.hpp"
#include "flights/records.hpp"
#include "hems/hems.hpp"
#include "identity/auth_routes.hpp"
#include "identity/error_translations.hpp"
#include "identity/seed.hpp"
#include "identity/store/records.hpp"
#include "inspections/air_rescuer_checklist/checklist_handler.hpp"
#include "inspections/inspections.hpp"
#include "org/bases/base_handler.hpp"
#include "org/error_translations.hpp"
#include "org/places.hpp"
#include "org/records.hpp"
#include "org/seed.hpp"
#include "roster/duty_roster_handler.hpp"
#include "roster/error_translations.hpp"
#include "roster/records.hpp"
#include "roster/takeover_handler.hpp"

namespace app {

// The order of the entries is the order in which tables are collected, seeds run, translations are
// registered and route files are appended to a slot. Within a module the seeds also run as listed:
// identity sets the timezone default, then writes roles, permissions and role permissions. Move an
// entry only after checking what relies on that order.
const std::vector<Module>& Modules() {
  // Built once, on the first call, and shared from then on, so the returned reference stays valid
  // while the program runs. Permission keys are computed at that moment, while the tables, seeds
  // and make functions are merely stored and called later. The designated initializers must follow
  // the declaration order of the members: name, tables, seeds, routes, errors.
  static const std::vector<Module> modules = {
      {.name = "core", .tables = core::schema::Tables},
      {.name = "identity",
       .tables = identity::Tables,
       .seeds = {{"seed users timezone default", identity::SeedUsersTimezoneDefault},
                 {"seed roles", identity::SeedRoles},
                 {"seed permissions", identity::SeedPermissions},
                 {"seed role permissions", identity::SeedRolePermissions}},
       .errors = identity::ErrorTranslations},
      {.name = "files",
       .tables = files::Tables,
       .routes = {{.slot = core::routes::RouteSlot::FileManager,
                   .make = [](const Handlers& h) -> core::routes::RouteFile {
                     // The captures are copies because the returned route file runs after make has
                     // returned, when the reference h may no longer be valid. What h holds at this
                     // moment is what gets served; a handler set in it afterwards is not seen.
                     return [handlers = files::FileManagerHandlers{h.FileManagerFile, h.FileManagerAttachment,
                                                                   h.FileManagerFolder, h.FileManagerEvents},
                             guards = h.Guards](kernel::http::Router& v1) {
                       files::RegisterFileManagerRoutes(v1, handlers, guards);
                     };
                   },
                   .permission_keys = files::FileManagerPermissionKeys()}}},
      // Roles and permissions as administered; their tables are identity's.
      {.name = "access",
       .routes = {{.slot = core::routes::RouteSlot::User,
                   .make = [](const Handlers& h) { return access_admin::UserRouteFile(h.Users); },
                   .permission_keys = access_admin::UserPermissionKeys()},
                  {.slot = core::routes::RouteSlot::Role,
                   .make = [](const Handlers& h) { return access_admin::RoleRouteFile(h.Access); },
                   .permission_keys = access_admin::RolePermissionKeys()},
                  {.slot = core::routes::RouteSlot::Audit,
                   .make = [](const Handlers& h) { return access_admin::AuditRouteFile(h.AuditLogs); },
                   .permission_keys = access_admin::AuditPermissionKeys()}}},
      // Contacts: users seen as crew or staff, with their profile tables.
      {.name = "directory",
       .tables = directory::Tables,
       .routes = {{.slot = core::routes::RouteSlot::Branding,
                   .make = [](const Handlers& h) { return directory::BrandingRouteFile(h.Branding); }},
                  {.slot = core::routes::RouteSlot::Contact,
                   .make = [](const Handlers& h) { return directory::ContactRouteFile(h.Contacts); },
                   .permission_keys = directory::ContactPermissionKeys()},
                  {.slot = core::routes::RouteSlot::MasterSettings,
                   .make = [](const Handlers& h) { return directory::MasterSettingsRouteFile(h.MasterSettings); },
                   .permission_keys = directory::MasterSettingsPermissionKeys()}}},
      {.name = "org",
       .tables = org::Tables,
       .seeds = {{"seed base categories", org::SeedBaseCategories}},
       .routes = {{.slot = core::routes::RouteSlot::FederalState,
                   .make = [](const Handlers& h) { return org::FederalStateRouteFile(h.Catalogs.pool, h.Guards); },
                   .permission_keys = org::FederalStatePermissionKeys()},
                  {.slot = core::routes::RouteSlot::Land,
                   .make = [](const Handlers& h) { return org::LandRouteFile(h.Catalogs.pool, h.Guards); },
                   .permission_keys = org::LandPermissionKeys()},
                  {.slot = core::routes::RouteSlot::Base,
                   .make =
                       [](const Handlers&
                              h) { return org::BaseRouteFile(h.Base, h.FileManagerEvents, h.Catalogs.pool, h.Guards); },
                   .permission_keys = org::BasePermissionKeys()},
                  {.slot = core::routes::RouteSlot::ICAO,
                   .make = [](const Handlers& h) { return org::IcaoRouteFile(h.Catalogs.pool, h.Guards); },
                   .permission_keys = org::IcaoPermissionKeys()},
                  {.slot = core::routes::RouteSlot::Hospital,
                   .make = [](const Handlers& h) { return org::HospitalRouteFile(h.Catalogs.pool, h.Guards); },
                   .permission_keys = org::HospitalPermissionKeys()},
                  {.slot = core::routes::RouteSlot::Facility,
                   .make = [](const Handlers& h) { return org::FacilityRouteFile(h.Catalogs.pool, h.Guards); },
                   .permission_keys = org::FacilityPermissionKeys()}},
       .errors = org::ErrorTranslations},
      {.name = "fleet",
       .tables = fleet::Tables,
       .routes = {{.slot = core::routes::RouteSlot::Helicopter,
                   .make = [](const Handlers& h) { return fleet::HelicopterRouteFile(h.Helicopter, h.Guards); },
                   .permission_keys = fleet::HelicopterPermissionKeys()},
                  {.slot = core::routes::RouteSlot::HelicopterFile,
                   .make = [](const Handlers& h) -> core::routes::RouteFile {
                     // Captured by value for the same reason as the file manager's route file: the
                     // lambda outlives the call that received h.
                     return [handler = h.HelicopterFile, events = h.FileManagerEvents,
                             guards = h.Guards](kernel::http::Router& v1) {
                       fleet::RegisterHelicopterFileRoutes(v1, handler, events, guards);
                     };
                   },
                   .permission_keys = fleet::HelicopterFilePermissionKeys()},
                  {.slot = core::routes::RouteSlot::FleetStatus,
                   .make = [](const Handlers& h) { return fleet::FleetStatusRouteFile(h.FleetStatus, h.Guards); },
                   .permission_keys = fleet::FleetStatusPermissionKeys()}},
       .errors = fleet::ErrorTranslations},
      {.name = "flights",
       .tables = flights::Tables,
       .routes = {{.slot = core::routes::RouteSlot::Mission,
                   .make = [](const Handlers& h) { return flights::MissionRouteFile(h.Mission, h.Guards); },
                   .permission_keys = flights::MissionPermissionKeys()},
                  {.slot = core::routes::RouteSlot::FlightData,
                   .make = [](const Handlers& h) { return flights::FlightDataRouteFile(h.FlightData); },
                   .permission_keys = flights::FlightDataPermissionKeys()},
                  {.slot = core::routes::RouteSlot::Flight,
                   .make = [](const Handlers& h) { return flights::FlightRouteFile(h.Flight, h.Guards); },
                   .permission_keys = flights::FlightPermissionKeys()}}},
      {.name = "inspections",
       .tables = inspections::Tables,
       .routes = {{.slot = core::routes::RouteSlot::AirRescuerChecklist,
                   .make =
                       [](const Handlers& h) {
                         return inspections::AirRescuerChecklistRouteFile(h.AirRescuerChecklist, h.Guards);
                       },
                   .permission_keys = inspections::AirRescuerChecklistPermissionKeys()},
                  {.slot = core::routes::RouteSlot::ReserveAc,
                   .make =
                       [](const Handlers& h) {
                         // Stays empty when there is no takeover handler, and is passed on in that
                         // state. The reserve aircraft routes thus receive the creation of a
                         // takeover as a plain HTTP handler and need not know the roster's handler
                         // type.
                         kernel::http::Handler create_takeover;
                         if (h.Takeover)
                           create_takeover = [t = h.Takeover](kernel::http::Exchange& ex) {
                             // t is a copy of h.Takeover, so the request handler does not reach
                             // back into h when a request arrives.
                             return t->CreateTakeover(ex);
                           };
                         return inspections::ReserveAcRouteFile(h.ReserveAc, h.Guards, std::move(create_takeover));
                       },
                   .permission_keys = inspections::ReserveAcPermissionKeys()},
                  {.slot = core::routes::RouteSlot::LastFlightsInspection,
                   .make =
                       [](const Handlers& h) {
                         // Uses the same handler as the reserve aircraft routes and declares the
                         // same permission keys, so those keys occur twice in the module list.
                         return inspections::LastFlightsInspectionRouteFile(h.ReserveAc, h.Guards);
                       },
                   .permission_keys = inspections::ReserveAcPermissionKeys()}}},
      // The duty roster's trial users, written by the identity service.
      {.name = "roster",
       .tables = roster::Tables,
       .seeds = {{"seed roster users", identity::SeedRosterUsers, [] { return identity::RosterSeedRequested(); }}},
       .routes = {{.slot = core::routes::RouteSlot::DutyRoster,
                   .make = [](const Handlers& h) { return roster::DutyRosterRouteFile(h.DutyRoster, h.Guards); },
                   .permission_keys = roster::DutyRosterPermissionKeys()},
                  {.slot = core::routes::RouteSlot::Takeover,
                   .make = [](const Handlers& h) { return roster::TakeoverRouteFile(h.Takeover, h.Guards); },
                   .permission_keys = roster::TakeoverPermissionKeys()}},
       .errors = roster::ErrorTranslations},
      {.name = "catalogs",
       .tables = catalogs::Tables,
       .routes = {{.slot = core::routes::RouteSlot::Vocation,
                   .make = [](const Handlers& h) { return catalogs::VocationRouteFile(h.Catalogs); },
                   .permission_keys = catalogs::VocationPermissionKeys()},
                  {.slot = core::routes::RouteSlot::Medicine,
                   .make = [](const Handlers& h) { return catalogs::MedicineRouteFile(h.Catalogs); },
                   .permission_keys = catalogs::MedicinePermissionKeys()},
                  {.slot = core::routes::RouteSlot::Opc,
                   .make = [](const Handlers& h) { return catalogs::OpcRouteFile(h.Catalogs); },
                   .permission_keys = catalogs::OpcPermissionKeys()},
                  {.slot = core::routes::RouteSlot::HealthInsuranceCompanies,
                   .make = [](const Handlers& h) { return catalogs::HealthInsuranceCompaniesRouteFile(h.Catalogs); },
                   .permission_keys = catalogs::HealthInsuranceCompaniesPermissionKeys()},
                  {.slot = core::routes::RouteSlot::DUL,
                   .make = [](const Handlers& h) { return catalogs::DULRouteFile(h.DUL); },
                   .permission_keys = catalogs::DULPermissionKeys()}}},
      {.name = "hems",
       .tables = hems::Tables,
       .routes = {{.slot = core::routes::RouteSlot::ForcesPresent,
                   .make = [](const Handlers& h) { return hems::ForcesPresentRouteFile(h.Catalogs); },
                   .permission_keys = hems::ForcesPresentPermissionKeys()},
                  {.slot = core::routes::RouteSlot::HEMSOperationCategory,
                   .make = [](const Handlers& h) { return hems::HEMSOperationCategoryRouteFile(h.Catalogs); },
                   .permission_keys = hems::HEMSOperationCategoryPermissionKeys()},
                  {.slot = core::routes::RouteSlot::HEMSOperationalData,
                   .make = [](const Handlers& h) { return hems::HEMSOperationalDataRouteFile(h.HEMSOperationalData); },
                   .permission_keys = hems::HEMSOperationalDataPermissionKeys()},
                  {.slot = core::routes::RouteSlot::HEMSOperation,
                   .make = [](const Handlers& h) { return hems::HEMSOperationRouteFile(h.Catalogs); },
                   .permission_keys = hems::HEMSOperationPermissionKeys()},
                  {.slot = core::routes::RouteSlot::InsurancePatientData,
                   .make = [](const Handlers& h) { return hems::InsurancePatientDataRouteFile(h.Catalogs); },
                   .permission_keys = hems::InsurancePatientDataPermissionKeys()},
                  {.slot = core::routes::RouteSlot::PatientData,
                   .make = [](const Handlers& h) { return hems::PatientDataRouteFile(h.Catalogs); },
                   .permission_keys = hems::PatientDataPermissionKeys()}}},
  };
  return modules;
}

// Joins the tables of the modules into one flat list, keeping module order and, within a module,
// the order its own function gives. Duplicates are not removed, so a table must be declared by one
// module only.
std::vector<core::db::Table> DeclaredTables() {
  std::vector<core::db::Table> all;
  for (const auto& module : Modules()) {
    // A module may own no tables; access is such a case, as it works on those of identity.
    if (!module.tables) continue;
    // Kept in a variable so that begin and end belong to the same container; calling tables() once
    // for each could yield two different ones.
    auto part = module.tables();
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Works on the joined tables of the whole application rather than module by module.
core::db::MigrationList MigrationList() { return core::schema::BuildMigrationList(DeclaredTables()); }

// Brings the database to the state the application needs: the schema first, then the seeds in
// module order. A seed may therefore write to tables of another module, as the roster's seed does
// through the identity service. The first failure ends the run, and later seeds are not tried. No
// transaction is opened here around the steps, so an error does not by itself undo the earlier
// ones.
kernel::Result<void> BootstrapData(const kernel::Context& ctx, core::db::Pool& db) {
  // Must come before the loop, since the seeds write rows into the tables created here.
  if (auto r = core::schema::AutoMigrate(ctx, db, MigrationList()); !r) return kernel::Fail("auto migrate", r.error());
  for (const auto& module : Modules()) {
    for (const auto& seed : module.seeds) {
      // A seed without a wanted function always runs. The roster's trial users have one, and it is
      // asked here, at run time, not when the module list is built. The first half of the
      // condition keeps an empty function from being called.
      if (seed.wanted && !seed.wanted()) continue;
      // The seed's own text goes along with the error, so a failure in the second identity seed is
      // reported under "seed roles".
      if (auto r = seed.run(ctx, db); !r) return kernel::Fail(seed.what, r.error());
    }
  }
  return {};
}

// Hands the translations of identity, org, fleet and roster, in that order, to the process-wide
// registration in kernel::apperrors. Nothing here remembers an earlier run, so a second call would
// hand over every translation again; call it once during startup.
void RegisterErrorTranslations() {
  for (const auto& module : Modules()) {
    // Modules without translations of their own leave this function empty, and calling it would
    // fail.
    if (!module.errors) continue;
    for (const auto& translation : module.errors()) kernel::apperrors::RegisterModuleTranslation(translation);
  }
}

// Binds the handlers to the declared routes and groups the results by slot. The handlers must be
// complete before this call, because several make functions copy them into the route file or
// decide by them, as the takeover handler does for the reserve aircraft routes.
std::map<core::routes::RouteSlot, std::vector<core::routes::RouteFile>> RouteFiles(const Handlers& handlers) {
  std::map<core::routes::RouteSlot, std::vector<core::routes::RouteFile>> files;
  for (const auto& module : Modules()) {
    // Indexing creates the slot's list on first use, so two entries may share a slot and are then
    // kept in module order. A slot that no entry names is absent from the map. make is called
    // without a test, so every route entry has to set it.
    for (const auto& entry : module.routes) files[entry.slot].push_back(entry.make(handlers));
  }
  return files;
}

// Gathers what the router needs from the handlers and services: the route files by slot, the audit
// middleware, and the health and build info handlers. It takes saml by value so that ownership can
// be moved into the sign-in route file.
core::routes::RouteDependencies ServedRoutes(const Handlers& handlers, const Services& services,
                                             std::shared_ptr<const identity::saml::Handler> saml) {
  core::routes::RouteDependencies routes;
  routes.route_files = RouteFiles(handlers);
  routes.audit_middleware = core::audit::AuditMiddleware(services.Audit);
  routes.health = handlers.Health;
  routes.build_info = handlers.BuildInfo;
  // The sign-in routes need the auth service and the SAML handler, which a make function cannot
  // reach because it is given the handlers alone. This has to follow the assignment of route_files
  // above, which would otherwise overwrite the added entry.
  routes.route_files[core::routes::RouteSlot::Auth].push_back(
      identity::AuthRouteFile(handlers.Auth, services.Auth, std::move(saml)));
  return routes;
}

// Lists the permission keys that routes declare but the seeded set lacks, each once, in the order
// first met. With declared keys a, b, a, c and b seeded, the result is a, c; an empty result means
// every declared key is seeded. Both lists are parameters, so the check can run on any modules,
// not just those of Modules(). Routes added outside the module list, such as sign-in, are not
// covered.
std::vector<std::string> UnseededPermissionKeys(const std::vector<Module>& modules,
                                                const std::vector<std::string>& seeded) {
  std::vector<std::string> missing;
  for (const auto& module : modules) {
    for (const auto& entry : module.routes) {
      for (const auto& key : entry.permission_keys) {
        // Keys are compared as whole strings, so a difference in case or spacing counts as not
        // seeded.
        if (std::find(seeded.begin(), seeded.end(), key) != seeded.end()) continue;
        // Needed because modules may declare a key more than once, as the two reserve aircraft
        // entries do. Searching the result instead of a set keeps the order of discovery, at the
        // cost of a linear scan for each key.
        if (std::find(missing.begin(), missing.end(), key) == missing.end()) missing.push_back(key);
      }
    }
  }
  return missing;
}

}  // namespace app
