/*
 * Describes the operation categories to the generic entity layer and holds the check that keeps
 * their type to three fixed words. A written type passes the field's own rules first and then the
 * hook that runs before the write, which applies the same check to creates and updates.
 */
#include "hems/operation_category.hpp"

#include "core/entity/parts.hpp"
#include "kernel/text.hpp"

namespace hems {

// Works on a trimmed, lower-cased copy, so " Misuse " is accepted while "" and "second" are not.
// The caller's text stays as it was; lower-casing the stored value is left to the field's
// Normalize.
bool IsValidHEMSOperationCategoryType(std::string_view text) {
  const std::string type = kernel::text::ToLowerASCII(kernel::text::TrimSpace(text));
  // The three words also stand in the create rule, the update rule and the hook's message below,
  // so a new type has to be added in all of these places.
  return type == "first" || type == "secondary" || type == "misuse";
}

const core::entity::Entity<HEMSOperationCategory>& HEMSOperationCategoryEntity() {
  namespace e = core::entity;
  static const e::Entity<HEMSOperationCategory> entity{
      .type = "hems_operation_category",
      .table = "hems_operation_categories",
      .route = "/hems-operation-category",
      .permission = "operation_category",
      .errors = {.codes = e::Codes::General},
      .fields =
          {
              e::Attr("name", &HEMSOperationCategory::name).Size(128).NotNull().Required().Searchable().Sortable(),
              e::Attr("type", &HEMSOperationCategory::type)
                  .Size(32)
                  .NotNull()
                  .Searchable()
                  .Sortable()
                  .Normalize(e::Lower)
                  .Rules(e::Write::Create, "required,oneof=first secondary misuse")
                  // The update checks a given type only when it is not empty (the
                  // choice ''): an empty one meets the type check below.
                  .Rules(e::Write::Update, "omitempty,oneof=first secondary misuse ''"),
          },
      .rules = {.update_checks_id = false,
                .omit_empty_authors = true,
                .reference_guard = false,
                .first_refusal_only = true},
      .hooks = {.before_write = [](const kernel::Context&, e::Write,
                                   HEMSOperationCategory& c) -> std::vector<kernel::jsonapi::ErrorObject> {
        // An update's "type": "" passes the validator and ends here.
        if (IsValidHEMSOperationCategoryType(c.type)) return {};
        return {e::parts::Invalid("type must be one of: first, secondary, misuse", "/data/attributes/type")};
      }},
      .list = {.search = {"filter[search]", "search"}, .order = e::NoOrder, .datatable = {.order = e::NoOrder}},
      .routes = {.get = true},
      .audit = {.shown = {e::CreatedAt, e::UpdatedAt, e::CreatedBy, e::UpdatedBy, e::DeletedAt, e::DeletedBy}},
  };
  return entity;
}

}  // namespace hems
