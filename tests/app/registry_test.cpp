// The module registry: one registration per module that the build has, in
// the build's order; the permission keys every registered route asks for
// are seeded.
#include "app/registry.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/database_fixture.hpp"
#include "support/environment.hpp"

namespace {

// The build's module list, lowest first (OSKREN_MODULES).
std::vector<std::string> BuildModules() {
  std::vector<std::string> out;
  std::stringstream list(OSKREN_MODULE_LIST);
  for (std::string name; std::getline(list, name, ',');) out.push_back(name);
  return out;
}

TEST(Registry, EveryModuleOfTheBuildIsRegisteredOnceInTheBuildsOrder) {
  const auto order = BuildModules();
  std::vector<std::string> registered;
  for (const auto& module : app::Modules()) registered.push_back(module.name);

  std::vector<std::size_t> ranks;
  for (const auto& name : registered) {
    const auto at = std::find(order.begin(), order.end(), name);
    ASSERT_NE(at, order.end()) << name << " is not a module of the build";
    ranks.push_back(static_cast<std::size_t>(at - order.begin()));
  }
  EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end())) << "registrations out of the modules' order";
  EXPECT_EQ(std::adjacent_find(ranks.begin(), ranks.end()), ranks.end()) << "a module registered twice";

  // Every module library below the application registers (the kernel owns
  // no tables, seeds, routes or answers of its own).
  for (const auto& name : order) {
    if (name == "kernel" || name == "app") continue;
    if (!std::filesystem::exists(testenv::SourceRoot() + "/src/" + name + "/CMakeLists.txt")) continue;
    EXPECT_NE(std::find(registered.begin(), registered.end(), name), registered.end()) << name << " has no registration";
  }
}

class RegistryDatabase : public testenv::DatabaseTest {};

TEST_F(RegistryDatabase, EveryPermissionKeyARegisteredRouteAsksForIsSeeded) {
  auto done = app::BootstrapData(ctx_, *pool_);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  auto rows = pool_->Query(ctx_, "SELECT `key` FROM `permissions`");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::vector<std::string> seeded;
  for (const auto& row : *rows) seeded.push_back(row.Get<std::string>(0));
  ASSERT_FALSE(seeded.empty());

  EXPECT_EQ(app::UnseededPermissionKeys(app::Modules(), seeded), std::vector<std::string>{});

  // The check itself: a route asking for a key nobody seeds is reported once.
  app::Module stray{.name = "stray"};
  stray.routes.push_back({.slot = core::routes::RouteSlot::Land, .permission_keys = {"land.read", "land.fly"}});
  stray.routes.push_back({.slot = core::routes::RouteSlot::Land, .permission_keys = {"land.fly"}});
  EXPECT_EQ(app::UnseededPermissionKeys({stray}, seeded), std::vector<std::string>{"land.fly"});
}

}  // namespace
