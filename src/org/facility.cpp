/*
 * Describes the facilities resource as data: columns, error codes, searched columns, list
 * parameters and audit fields, all held in one entity object. CategoryFilter is hooked into that
 * object and adds its condition to the query being built for a request. The object is built once
 * and shared by reference, so nothing in it may depend on a single request.
 */
#include "org/facility.hpp"

#include "core/entity/parts.hpp"
#include "org/places.hpp"

namespace org {

namespace {

namespace e = core::entity;

// The list's and the datatable's category: trimmed, matched exactly.
void CategoryFilter(const kernel::http::Exchange& ex, e::Condition& where) {
  // A missing parameter becomes "", and a blank one trims to "", so both leave the list
  // unfiltered. " slings " is looked up as "slings".
  const std::string category = e::parts::Trim(ex.Query("category").value_or(""));
  // The category is passed as a bound parameter, not joined into the SQL text, so quotes in it
  // need no escaping. The table name qualifies the column in case the query joins others.
  if (!category.empty()) where.And("`facilities`.`category` = ?", {category});
}

}  // namespace

// The static local is built on the first call, which C++ makes thread-safe, and the reference
// stays valid until the program ends. An empty length or weight is stored as NULL, whereas
// electric is NOT NULL and defaults to ''.
const e::Entity<Facility>& FacilityEntity() {
  static const e::Entity<Facility> entity{
      .type = "facility",
      .table = "facilities",
      .route = "/facilities",
      .permission = "facility",
      .errors = {.module = "10",
                 .prefix = "FACILITY",
                 .table = PlaceFailureRows(
                     "FACILITY",
                     {
                         {422, e::Detail, {"uuid is invalid uuid", "invalid uuid"}, "FACILITY_INVALID_UUID"},
                         {422, e::Detail, {"at least one attribute must be provided"}, "FACILITY_ATTRIBUTES_REQUIRED"},
                         {422, e::Detail, {"category"}, "FACILITY_CATEGORY_REQUIRED"},
                         {422, e::Detail, {"name"}, "FACILITY_NAME_REQUIRED"},
                         // Also a data.type the validator refuses ("type is oneof").
                         {422, e::Detail, {"type"}, "FACILITY_TYPE_REQUIRED"},
                         {422, e::Otherwise, {}, "FACILITY_INVALID_PAYLOAD"},
                     })},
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
      .not_found = "facility not found",
      .search = {"`facilities`.`name`", "`facilities`.`type`", "`facilities`.`length`", "`facilities`.`weight`"},
      .rules = {.omit_empty_authors = true,
                .blank_required =
                    e::General(422, e::parts::Invalid("category and name are required", "/data/attributes"))},
      .hooks = {.filter = CategoryFilter},
      .list = {.search = {"search"}, .page = {"page"}, .size = {"limit", "size"}, .catalog_fallback = "name"},
      .routes = {.get = true},
      .audit = {.shown = {e::CreatedBy, e::UpdatedBy, e::CreatedAt, e::UpdatedAt}},
  };
  return entity;
}

}  // namespace org
