#pragma once
// A fresh database with the base and checklist tables migrated as at
// start-up, the seeded base categories, the checklist store and service on
// it, and builders for bases, checklists and items.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "files/records.hpp"
#include "fleet/fleet.hpp"
#include "identity/store/records.hpp"
#include "inspections/air_rescuer_checklist/checklist.hpp"
#include "inspections/inspections.hpp"
#include "kernel/appctx.hpp"
#include "kernel/uuid.hpp"
#include "org/bases/base_repository.hpp"
#include "org/records.hpp"
#include "org/seed.hpp"
#include "support/database_fixture.hpp"

namespace checklisttest {

namespace arc = inspections::air_rescuer_checklist;
using kernel::Id;

class ChecklistTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    std::vector<core::db::Table> tables;
    for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables(), org::Tables(), fleet::Tables(),
                      inspections::Tables()}) {
      tables.insert(tables.end(), part.begin(), part.end());
    }
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    auto seeded = org::SeedBaseCategories(ctx_, *pool_);
    ASSERT_TRUE(seeded.has_value()) << seeded.error().Message();
    bases_ = std::make_shared<org::BaseStore>(pool_);
    repo_ = std::make_shared<inspections::AirRescuerChecklistRepository>(pool_);
    service_ = std::make_shared<inspections::AirRescuerChecklistService>(repo_);
    actor_ = kernel::uuidv7::MustNew();
    TakeStatements();
  }

  // A base with the checklist flag (unless changed) in the category.
  Id MakeBase(const std::string& name, std::string_view category = "hems",
              std::function<void(org::Base&)> change = {}) {
    org::Base b;
    b.base_name = name;
    b.checklist = true;
    if (change) change(b);
    auto done = bases_->CreateBase(ctx_, b, category);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return b.id;
  }

  // A checklist with items of the given positions (0: none), through the
  // service; gives its id.
  Id MakeChecklist(const Id& base, const std::string& scope, const std::string& title, std::int64_t position = 0,
                   std::vector<std::int64_t> items = {}) {
    std::vector<arc::ChecklistCreateInput> in(1);
    in[0].checklist.hems_base_id = base;
    in[0].checklist.scope_code = scope;
    in[0].checklist.title = title;
    in[0].checklist.position = position;
    for (std::size_t i = 0; i < items.size(); ++i) {
      inspections::AirRescuerChecklistItem item;
      item.name = "item " + std::to_string(i);
      item.position = items[i];
      in[0].items.push_back(item);
    }
    auto done = service_->CreateBulk(ctx_, in);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return in[0].checklist.id;
  }

  // The positions of the live items of a checklist, in insert order.
  std::vector<std::int64_t> ItemPositions(const Id& checklist) {
    std::vector<std::int64_t> out;
    auto rows = pool_->Query(ctx_,
                             "SELECT position FROM air_rescuer_checklist_items WHERE checklist_id = ? AND "
                             "deleted_at IS NULL ORDER BY created_at, name",
                             {checklist});
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Get<std::int64_t>(0));
    }
    return out;
  }

  std::shared_ptr<org::BaseStore> bases_;
  std::shared_ptr<inspections::AirRescuerChecklistRepository> repo_;
  std::shared_ptr<inspections::AirRescuerChecklistService> service_;
  Id actor_;
};

}  // namespace checklisttest
