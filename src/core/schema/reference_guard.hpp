#pragma once
// Refuses the delete of a row that other rows still point at, naming the
// modules that hold them, so that the handler answers 409 with a readable
// text instead of a database error. The foreign keys are read from the
// database's own catalogue, so no list is kept here.
// (core/schema/: the application core's records and schema work, built on the
// data layer's table declarations of core/db/table.hpp.)
//
//   if (auto ok = EnsureNoReferenceBeforeDelete(ctx, db, "lands", id); !ok) return ok;
//   auto done = db.Exec(ctx, "UPDATE `lands` SET `deleted_at` = ? ...", {...});
//   if (!done) return std::unexpected(MapDeleteConstraintError(done.error()));
#include <optional>
#include <string>
#include <string_view>

#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace core::schema {

// Nothing when the delete may go ahead; a kernel::DeleteConflictError when
// rows still point at the row (soft-deleted rows and rows of the same table
// count); the database error of a failed query. The empty id or a blank
// table name passes without any query.
kernel::Result<void> EnsureNoReferenceBeforeDelete(const kernel::Context& ctx, core::db::Executor& db,
                                                   std::string_view table, const kernel::Id& id);

// The error to hand upward after a delete: a DeleteConflictError for a
// refused delete (server error 1451), anything else unchanged.
kernel::Error MapDeleteConstraintError(const kernel::Error& err);
std::optional<kernel::Error> MapDeleteConstraintError(const std::optional<kernel::Error>& err);

// The module name shown to users: the table name trimmed, "_" turned into
// blanks; "another module" for a blank name.
std::string ModuleNameFromTable(std::string_view table);

}  // namespace core::schema
