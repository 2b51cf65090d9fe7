/*
 * Describes the hospital resource, stored in no_icao_codes, and reads single hospitals through
 * that description. HospitalEntity combines the hospital's own fields with the shared contact
 * fields and takes its sort rules from HospitalSortRules. GetHospitalByID builds a frame over the
 * same entity, so other code reads a hospital with the same column mapping as the routes.
 */
#include "org/hospital.hpp"

#include <utility>
#include <vector>

#include "core/entity/frame.hpp"
#include "org/place_contact.hpp"
#include "org/places.hpp"

namespace org {

namespace {

namespace e = core::entity;

// "name" and "hospital_name" are one rule.
std::vector<kernel::sortkey::SortRule> HospitalSortRules() {
  // A pair holds the accepted sort keys and the column they sort by. The attribute is called name
  // but the column hospital_name, so this pair is spelled out by hand.
  std::vector<std::pair<std::vector<std::string>, std::string>> columns = {
      {{"name", "hospital_name"}, "hospital_name"}};
  // These sort keys equal their column names, so the loop can build the pairs: "email" becomes
  // {{"email"}, "email"}. A key that differs from its column belongs in the list above instead.
  for (const char* name :
       {"address", "landline_number", "mobile_number", "email", "note", "created_at", "updated_at", "is_active"}) {
    columns.push_back({{name}, name});
  }
  return PlaceSortRules("no_icao_codes", "hospital_name", columns);
}

}  // namespace

// Built once, on the first call, and shared afterwards. The codes under translate.keep are tied to
// module "11", the module for which ErrorTranslations registers its hospital answers, so change
// the two together. The column behind name is written out in several places: the field, the sort
// rules and catalog_fallback must agree on hospital_name.
const e::Entity<Hospital>& HospitalEntity() {
  static const e::Entity<Hospital> entity{
      .type = "hospital",
      .table = "no_icao_codes",
      .route = "/hospital",
      .permission = "hospital",
      .errors = {.module = "11",
                 .prefix = "HOSPITAL",
                 .table = PlaceFailureRows(
                     "HOSPITAL",
                     {
                         {400, e::Otherwise, {}, "HOSPITAL_INVALID_PAYLOAD"},
                         {422, e::Detail, {"uuid is invalid uuid"}, "HOSPITAL_INVALID_UUID"},
                         {422, e::Detail, {"id is required"}, "HOSPITAL_ID_REQUIRED"},
                         {422, e::Detail, {"id does not match path uuid"}, "HOSPITAL_ID_MISMATCH"},
                         {422, e::Detail, {"at least one attribute must be provided"}, "HOSPITAL_ATTRIBUTES_REQUIRED"},
                         {422, e::Detail, {"name is required", "name cannot be empty"}, "HOSPITAL_NAME_REQUIRED"},
                         {422, e::Otherwise, {}, "HOSPITAL_INVALID_PAYLOAD"},
                         {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
                     }),
                 .translate = {.module = "11",
                               .keep = {"HOSPITAL_NOT_FOUND", "HOSPITAL_INVALID_PAYLOAD",
                                        "HOSPITAL_RELATION_DELETE_ERROR"}}},
      .fields = WithContactFields<Hospital>(
          {
              e::Attr("name", &Hospital::name)
                  .Column("hospital_name")
                  .Size(128)
                  .NotNull()
                  .Required()
                  .Searchable()
                  .Sortable(),
              e::SortKey(&Hospital::sortkey),
          },
          e::Active(&Hospital::is_active)),
      .sort = HospitalSortRules(),
      .rules = {.omit_empty_authors = true},
      .list = {.catalog_fallback = "hospital_name"},
      .audit = {.shown = {e::CreatedAt, e::UpdatedAt, e::CreatedBy, e::UpdatedBy, e::DeletedBy, e::DeletedAt}},
  };
  return entity;
}

kernel::Result<std::optional<Hospital>> GetHospitalByID(const kernel::Context& ctx,
                                                        std::shared_ptr<core::db::Pool> pool, const kernel::Id& id) {
  // The frame is made for this one call and takes over the caller's share of the pool; the entity
  // it refers to is static and outlives it. The result, including a failed read, is passed on
  // unchanged.
  return e::Frame<Hospital>(HospitalEntity(), std::move(pool)).Get(ctx, id);
}

}  // namespace org
