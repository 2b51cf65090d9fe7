#include "org/facility.hpp"

namespace org {

namespace {

namespace e = core::entity;

}  // namespace

const e::Entity<Facility>& FacilityEntity() {
  static const e::Entity<Facility> entity{
      .type = "facility",
      .table = "facilities",
      .route = "/facilities",
      .permission = "facility",
      .errors = {.module = "10", .prefix = "FACILITY"},
      .fields =
          {
              e::Attr("category", &Facility::category).Size(64).NotNull().Index().Required().Sortable(),
              e::Attr("name", &Facility::name).Size(150).NotNull().Required().Sortable(),
              e::Attr("type", &Facility::type).Size(100).NotNull().Sortable(),
              e::SortKey(&Facility::sortkey).Bits(32),
              e::Attr("length", &Facility::length).Size(64).NullWhenEmpty().OmitEmpty(),
              e::Attr("weight", &Facility::weight).Size(64).NullWhenEmpty().OmitEmpty(),
              e::Attr("electric", &Facility::electric).Size(255).NotNull().Default("''"),
              e::Attr("note", &Facility::note).Type("text").OmitEmpty(),
              e::Active(&Facility::is_active),
          },
      .list = {.catalog_fallback = "name"},
  };
  return entity;
}

}  // namespace org
