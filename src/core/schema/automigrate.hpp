#pragma once
// Brings the schema up to date at every start: legacy renames, the tables of
// the migration list, then the drops, reworks and backfills that carry older
// databases forward. Every step probes first, so a second run on an
// up-to-date database changes nothing, and a step whose table is not
// declared (or not present) does nothing. A backfill that a constraint
// depends on runs before the step that adds that constraint: an existing
// bases table gets its categories right before the migrator changes it.
// (core/schema/: the application core's records and schema work, built on the
// data layer's table declarations of core/db/table.hpp.)
//
//   auto list = core::schema::BuildMigrationList(allDeclaredTables);
//   if (auto ok = core::schema::AutoMigrate(ctx, *pool, list); !ok) ... "auto migrate: ..."
#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace core::schema {

// Stops at the first failing statement and returns its error.
kernel::Result<void> AutoMigrate(const kernel::Context& ctx, core::db::Executor& db,
                                 const core::db::MigrationList& tables);

}  // namespace core::schema
