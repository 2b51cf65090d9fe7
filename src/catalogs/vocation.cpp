/*
 * Describes the vocation record, its table, route, permission and field rules in one entity shared
 * by reference.
 */
#include "catalogs/vocation.hpp"

namespace catalogs {

const core::entity::Entity<Vocation>& VocationEntity() {
  namespace e = core::entity;
  // Initialised on the first call only, which the language makes thread-safe, so later calls
  // return the same object.
  static const e::Entity<Vocation> entity{
      .type = "vocation",
      .table = "vocations",
      .route = "/vocation",
      .permission = "vocation",
      .errors = {.module = "18", .prefix = "VOCATION"},
      .fields = {
          e::Attr("name", &Vocation::name).Size(64).NotNull().Unique().Required().Searchable().Sortable(),
          e::SortKey(&Vocation::sortkey),
          e::Attr("note", &Vocation::note).Size(255).OmitEmpty().Searchable().Sortable(),
          e::Active(&Vocation::is_active),
      },
  };
  return entity;
}

}  // namespace catalogs
