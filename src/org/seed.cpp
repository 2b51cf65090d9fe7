/*
 * Inserts the two base categories, or renames them if they already exist, so it can run again
 * without adding rows.
 */
#include "org/seed.hpp"

#include "kernel/uuid.hpp"

namespace org {

kernel::Result<void> SeedBaseCategories(const kernel::Context& ctx, core::db::Pool& db) {
  // Fresh ids are made on each run but count only for new rows: when the key exists, the update
  // touches the name alone and the stored id stays.
  auto done = core::db::Insert(
      ctx, db, "base_categories", {"id", "key", "name"},
      {{kernel::uuidv7::MustNew(), "regular", "Regular Base"}, {kernel::uuidv7::MustNew(), "hems", "HEMS Base"}},
      {.tail = "ON DUPLICATE KEY UPDATE `name` = VALUES(`name`)"});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace org
