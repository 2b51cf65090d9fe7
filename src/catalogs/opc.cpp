/*
 * Builds the entity description behind the /opc catalog, tying each record member to its attribute
 * name, column and rules.
 */
#include "catalogs/opc.hpp"

namespace catalogs {

const core::entity::Entity<Opc>& OpcEntity() {
  namespace e = core::entity;
  // Built once, on the first call, even when several threads make it together; the returned
  // reference stays valid until the program exits.
  static const e::Entity<Opc> entity{
      .type = "opc",
      .table = "hems_opcs",
      .route = "/opc",
      .permission = "opc",
      .errors = {.module = "22", .prefix = "OPC"},
      .fields =
          {
              e::Attr("title", &Opc::title)
                  .Column("name")
                  .Size(64)
                  .NotNull()
                  .Unique()
                  .Required()
                  .Searchable()
                  .Sortable(),
              e::SortKey(&Opc::sortkey),
              e::Attr("note", &Opc::note).Size(255).OmitEmpty().Searchable().Sortable(),
              e::Active(&Opc::is_active),
          },
      .rules = {.conflict_status = 400},
  };
  return entity;
}

}  // namespace catalogs
