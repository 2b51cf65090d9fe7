#pragma once
// The base categories written at every start: an existing category (same key)
// gets the seeded name.
#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace org {

kernel::Result<void> SeedBaseCategories(const kernel::Context& ctx, core::db::Pool& db);

}  // namespace org
