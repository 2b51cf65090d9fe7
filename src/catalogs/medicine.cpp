#include "catalogs/medicine.hpp"

#include <utility>

#include "core/entity/frame.hpp"

namespace catalogs {

namespace {

namespace me = core::entity;

// The lists of the family: the search text from filter[search], else
// search; the first value of a chain that is a number wins, even 0 or a
// negative one, and the bounds apply after it.
me::ListRules MedicineListRules() {
  return {.search = {"filter[search]", "search"}, .pick = me::FirstNumber, .datatable = {.pick = me::FirstNumber}};
}

// Neither catalog compares data.id with the path nor needs an attribute.
me::Rules MedicineRules() { return {.update_checks_id = false, .update_needs_attribute = false}; }

}  // namespace

const std::vector<me::ErrorRow>& MedicineErrorTable() {
  static const std::vector<me::ErrorRow> table = {
      {400, me::Title, {"invalid json"}, "MEDICINE_INVALID_JSON"},
      {400, me::Title, {"create failed"}, "MEDICINE_CREATE_FAILED"},
      {400, me::Title, {"update failed"}, "MEDICINE_UPDATE_FAILED"},
      {400, me::Title, {"delete failed"}, "MEDICINE_DELETE_FAILED"},
      {400, me::Title, {"list failed"}, "MEDICINE_LIST_FAILED"},
      {400, me::Otherwise, {}, "MEDICINE_INVALID_PAYLOAD"},
      {404, me::Detail, {"group", "reaction"}, "DATA_NOT_FOUND"},
      {404, me::Otherwise, {}, "MEDICINE_NOT_FOUND"},
      {409, me::Otherwise, {}, "MEDICINE_RELATION_DELETE_ERROR"},
      {422, me::Detail, {"uuid is invalid"}, "MEDICINE_INVALID_UUID"},
      {422, me::Detail, {"id is required"}, "MEDICINE_ID_REQUIRED"},
      {422, me::Detail, {"id does not match"}, "MEDICINE_ID_MISMATCH"},
      {422, me::Detail, {"at least one attribute"}, "MEDICINE_ATTRIBUTES_REQUIRED"},
      {422, me::Detail, {"name is required", "name cannot be empty"}, "MEDICINE_NAME_REQUIRED"},
      {422, me::Detail, {"medicine_group_id is invalid"}, "MEDICINE_GROUP_ID_INVALID"},
      {422, me::Detail, {"motor_reaction_id is invalid"}, "MEDICINE_MOTOR_REACTION_ID_INVALID"},
      {422, me::Detail, {"motor_reaction_ids"}, "MEDICINE_MOTOR_REACTION_IDS_INVALID"},
      {422, me::Otherwise, {}, "MEDICINE_INVALID_PAYLOAD"},
      // The service unavailable: kept for the family, though the group and
      // reaction operations are the medicine service's own and never miss.
      {503, me::Otherwise, {}, "BUSINESS_RULE_FAILED"},
      {me::AnyStatus, me::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
  };
  return table;
}

const me::ErrorFamily& MedicineErrors() {
  static const me::ErrorFamily family{.module = "19", .prefix = "MEDICINE", .table = MedicineErrorTable()};
  return family;
}

me::ErrorCode InferMedicineErrorCode(int status, std::string_view title, std::string_view detail) {
  return me::ChooseErrorCode(MedicineErrorTable(), status,
                             kernel::jsonapi::ErrorObject{.title = std::string(title), .detail = std::string(detail)});
}

kernel::Result<void> WriteMedicineErrors(kernel::http::Response& res, int status,
                                         std::vector<kernel::jsonapi::ErrorObject> objects) {
  return me::WriteFamilyErrors(res, MedicineErrors(), status, std::move(objects));
}

std::vector<std::string> MedicinePermissionKeys() { return me::PermissionKeys(MedicineGroupEntity()); }

const me::Entity<MedicineGroup>& MedicineGroupEntity() {
  static const me::Entity<MedicineGroup> entity{
      .type = "medicine_group",
      .table = "medicine_groups",
      .route = "/medicine-group",
      .permission = "medicine",
      .errors = MedicineErrors(),
      .fields = {me::Attr("name", &MedicineGroup::name).Size(255).NotNull().Required().Searchable().Sortable()},
      .default_order = "`medicine_groups`.`name` ASC",
      .rules = MedicineRules(),
      .list = MedicineListRules(),
  };
  return entity;
}

const me::Entity<MotorReaction>& MotorReactionEntity() {
  static const me::Entity<MotorReaction> entity{
      .type = "motor_reaction",
      .table = "motor_reactions",
      .route = "/motor-reaction",
      .permission = "medicine",
      .errors = MedicineErrors(),
      .fields = {me::Attr("name", &MotorReaction::name).Size(255).NotNull().Required().Sortable(),
                 me::Attr("score", &MotorReaction::score).Sortable()},
      .default_order = "`motor_reactions`.`name` ASC",
      .search = {"`motor_reactions`.`name`", "CAST(`motor_reactions`.`score` AS CHAR)"},
      .rules = MedicineRules(),
      .list = MedicineListRules(),
  };
  return entity;
}

std::vector<core::db::Table> MedicineTables() {
  std::vector<core::db::Table> tables = {me::TableOf(MedicineGroupEntity()), me::TableOf(MotorReactionEntity())};
  for (auto& t : tables) t.indexes.clear();  // the lists read small tables; the primary key serves the rest
  return tables;
}

}  // namespace catalogs
