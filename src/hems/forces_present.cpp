/*
 * Declares the forces present catalog as data: its table, route, permission key, fields and error
 * codes sit in one entity object. There are no handlers or SQL here. hems.cpp passes the object to
 * the calls that mount the routes, give the table and list the permission keys, so one edit here
 * feeds all three.
 */
#include "hems/forces_present.hpp"

namespace hems {

const core::entity::Entity<ForcesPresent>& ForcesPresentEntity() {
  namespace e = core::entity;
  // Designated initialisers must follow the order in which the members are declared. The error
  // rows run from narrow to wide: a refused delete whose detail mentions "foreign key" fits both
  // "delete failed" rows, so the one with the relation code stands first, and each Otherwise row
  // closes its status.
  static const e::Entity<ForcesPresent> entity{
      .type = "forces_present",
      .table = "forces_present",
      .route = "/forces-present",
      .permission = "forces_present",
      .errors =
          {.module = "09",
           .prefix = "FORCES_PRESENT",
           .table = {{400, e::Title, {"invalid json"}, "FORCES_PRESENT_INVALID_JSON"},
                     {400, e::Title, {"create failed"}, "FORCES_PRESENT_CREATE_FAILED"},
                     {400, e::Title, {"update failed"}, "FORCES_PRESENT_UPDATE_FAILED"},
                     // A refused delete keeps its 400 and carries the relation code.
                     {400,
                      e::Title,
                      {"delete failed"},
                      "FORCES_PRESENT_RELATION_DELETE_ERROR",
                      e::Detail,
                      {"relation", "foreign key", "constraint"}},
                     {400, e::Title, {"delete failed"}, "FORCES_PRESENT_DELETE_FAILED"},
                     {400, e::Title, {"list failed"}, "FORCES_PRESENT_LIST_FAILED"},
                     {400, e::Otherwise, {}, "FORCES_PRESENT_INVALID_PAYLOAD"},
                     {404, e::Otherwise, {}, "FORCES_PRESENT_NOT_FOUND"},
                     {422, e::Detail, {"uuid is invalid"}, "FORCES_PRESENT_INVALID_UUID"},
                     {422, e::Detail, {"id is required"}, "FORCES_PRESENT_ID_REQUIRED"},
                     {422, e::Detail, {"id does not match"}, "FORCES_PRESENT_ID_MISMATCH"},
                     {422, e::Detail, {"at least one attribute"}, "FORCES_PRESENT_ATTRIBUTES_REQUIRED"},
                     {422, e::Detail, {"name is required", "name cannot be empty"}, "FORCES_PRESENT_NAME_REQUIRED"},
                     {422, e::Otherwise, {}, "FORCES_PRESENT_INVALID_PAYLOAD"},
                     {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}}},
      .fields =
          {
              e::Attr("name", &ForcesPresent::name).Size(128).NotNull().Required().Searchable().Sortable(),
              e::SortKey(&ForcesPresent::sortkey),
              e::Attr("note", &ForcesPresent::note).Size(255).OmitEmpty().Searchable().Sortable(),
              e::Active(&ForcesPresent::is_active),
          },
      .rules = {.conflict_status = 400},
      .audit = {.shown = {e::CreatedAt, e::UpdatedAt, e::CreatedBy, e::UpdatedBy, e::DeletedAt, e::DeletedBy}},
  };
  // The static lives until the program ends, so callers may keep the reference.
  return entity;
}

}  // namespace hems
