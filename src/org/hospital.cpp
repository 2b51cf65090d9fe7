#include "org/hospital.hpp"

#include "org/places.hpp"

namespace org {

namespace {

namespace e = core::entity;

}  // namespace

const e::Entity<Hospital>& HospitalEntity() {
  static const e::Entity<Hospital> entity{
      .type = "hospital",
      .table = "no_icao_codes",
      .route = "/hospital",
      .permission = "hospital",
      .errors = {.module = "11", .prefix = "HOSPITAL"},
      .fields = WithContactFields<Hospital>(
          {
              e::Attr("name", &Hospital::name).Column("hospital_name").Size(128).NotNull().Required().Sortable(),
              e::SortKey(&Hospital::sortkey),
          },
          e::Active(&Hospital::is_active)),
      .list = {.catalog_fallback = "hospital_name"},
  };
  return entity;
}

}  // namespace org
