/*
 * Builds a one-column foreign key description by moving both by-value names into it; nothing here
 * contacts the database.
 */
#include "hems/references.hpp"

#include <utility>

namespace hems {

core::db::ForeignKey NullingReference(std::string column, std::string table) {
  return {.columns = {std::move(column)},
          .ref_table = std::move(table),
          .on_update = core::db::FkAction::Cascade,
          .on_delete = core::db::FkAction::SetNull};
}

}  // namespace hems
