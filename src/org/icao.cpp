#include "org/icao.hpp"

#include "org/places.hpp"

namespace org {

namespace {

namespace e = core::entity;

}  // namespace

const e::Entity<Icao>& IcaoEntity() {
  static const e::Entity<Icao> entity{
      .type = "icao",
      .table = "icaos",
      .route = "/icao",
      .permission = "icao",
      .errors = {.module = "14", .prefix = "ICAO"},
      .fields = WithContactFields<Icao>(
          {
              e::Attr("land_id", &Icao::land_id).Index().OmitEmpty(),
              e::Attr("federal_state_id", &Icao::federal_state_id).Index().OmitEmpty(),
              e::Attr("icao_code", &Icao::icao_code).Size(16).NotNull().Required().Searchable().Sortable(),
              e::Attr("name", &Icao::name).Size(150).NotNull().OmitEmpty().Searchable().Sortable(),
              e::SortKey(&Icao::sortkey),
          },
          e::Active(&Icao::is_active)),
      .foreign_keys = {{.columns = {"federal_state_id"}, .ref_table = "federal_states"},
                       {.columns = {"land_id"}, .ref_table = "lands"}},
      .list = {.catalog_fallback = "icao_code"},
  };
  return entity;
}

}  // namespace org
