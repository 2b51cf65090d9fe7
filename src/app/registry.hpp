#pragma once
// The modules of the application, each registered once, lowest first: the
// tables it declares, the reference rows it writes at every start, its route
// files with their slots and the permission keys they ask for, and the
// answers it adds to the error translation. Start-up and the test fixtures
// read this one list, so adding a module is adding its registration to
// Modules() (src/app/registry.cpp) in the modules' order.
//
//   if (auto r = app::BootstrapData(ctx, pool); !r) ...  // "auto migrate: ...", "seed roles: ..."
//   app::RegisterErrorTranslations();
//   deps.route_files = app::RouteFiles(handlers);
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/wiring.hpp"
#include "core/db/db.hpp"
#include "core/db/migrate.hpp"
#include "core/routes/routes.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/translate.hpp"

namespace identity::saml {
class Handler;
}

namespace app {

// Reference rows written after the migration at every start; each step may
// run again.
struct SeedStep {
  std::string what;  // the prefix of its failure: "seed roles: ..."
  std::function<kernel::Result<void>(const kernel::Context&, core::db::Pool&)> run;
  std::function<bool()> wanted;  // null: at every start
};

// A route file of the module in its slot of /api/v1.
struct RouteFileEntry {
  core::routes::RouteSlot slot;
  // The route file over the built handlers.
  std::function<core::routes::RouteFile(const Handlers&)> make;
  // Every permission key its routes ask for; each must be seeded.
  std::vector<std::string> permission_keys;
};

struct Module {
  std::string name;  // as in the build's module list (OSKREN_MODULES)
  std::function<std::vector<core::db::Table>()> tables;
  std::vector<SeedStep> seeds;
  std::vector<RouteFileEntry> routes;
  std::function<std::vector<kernel::apperrors::ModuleTranslation>()> errors;
};

// Every registered module, lowest first.
const std::vector<Module>& Modules();

// Every table the modules declare, in the modules' order.
std::vector<core::db::Table> DeclaredTables();
// The same in the migration's order.
core::db::MigrationList MigrationList();

// Migrates every declared table ("auto migrate: %w"), then runs the wanted
// seeds of every module in order ("<what>: %w"); the first failure ends it.
kernel::Result<void> BootstrapData(const kernel::Context& ctx, core::db::Pool& db);

// Installs every module's answers in the error translation. Start-up calls
// it once before serving; later calls install the same again.
void RegisterErrorTranslations();

// Every module's route files by slot, made over handlers.
std::map<core::routes::RouteSlot, std::vector<core::routes::RouteFile>> RouteFiles(const Handlers& handlers);

// What the server's route root is registered with: every module's route
// files, the sign-in routes (SAML sign-in on the Microsoft routes when saml
// is set), the audit step of /api and the root handlers.
core::routes::RouteDependencies ServedRoutes(const Handlers& handlers, const Services& services,
                                             std::shared_ptr<const identity::saml::Handler> saml = nullptr);

// The permission keys that the modules' routes ask for and that are missing
// from seeded, in the modules' order, each once.
std::vector<std::string> UnseededPermissionKeys(const std::vector<Module>& modules,
                                                const std::vector<std::string>& seeded);

}  // namespace app
