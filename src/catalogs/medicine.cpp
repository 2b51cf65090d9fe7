#include "catalogs/medicine.hpp"

#include <any>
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

constexpr const char* kLinkTable = "medicine_motor_reactions";

// A text of at most 50 characters as sent, before trimming.
me::Field<Medicine> Short(me::Field<Medicine> f) {
  return f.Size(50)
      .OmitEmpty()
      .Searchable()
      .Sortable()
      .Rules(me::Write::Create, "omitempty,max=50")
      .Rules(me::Write::Update, "omitempty,max=50");
}

// A reference to a row of the family: indexed, cleared by null or blank.
me::Field<Medicine> Reference(const char* json, kernel::Id Medicine::*member) {
  return me::Attr(json, member).Index().OmitEmpty().NullClears();
}

core::db::ForeignKey ReferenceKey(const char* column, const char* table) {
  return {.columns = {column},
          .ref_table = table,
          .on_update = core::db::FkAction::Cascade,
          .on_delete = core::db::FkAction::SetNull};
}

// motor_reaction_ids: the live linked reactions, else the single reaction;
// left out when there is neither.
void ShowReactionIds(const Medicine& m, me::AttributeWriter& w) {
  std::vector<kernel::Id> ids = m.motor_reaction_ids;
  if (ids.empty() && !m.motor_reaction_id.Empty()) ids.push_back(m.motor_reaction_id);
  if (ids.empty()) return;
  w.Array("motor_reaction_ids", [&](me::ArrayWriter& a) {
    for (const auto& id : ids) a.Text(id.ToString());
  });
}

// The medicine's links go first, so that the reference guard never counts
// them against the delete.
kernel::Result<void> RemoveLinks(const kernel::Context& tx, core::db::Executor& db, const kernel::Id& id) {
  auto done = db.Exec(tx, std::string("DELETE FROM `") + kLinkTable + "` WHERE `medicine_id` = ?", {id});
  if (!done) return std::unexpected(done.error());
  return {};
}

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

const me::Entity<Medicine>& MedicineEntity() {
  static const me::Entity<Medicine> entity{
      .type = "medicine",
      .table = "medicines",
      .route = "/medicine",
      .permission = "medicine",
      .errors = MedicineErrors(),
      .fields =
          {
              me::Attr("name", &Medicine::name).Size(128).NotNull().Required().Searchable().Sortable(),
              me::SortKey(&Medicine::sortkey),
              // A medicine without a note sorts at its dose's place.
              me::Attr("note", &Medicine::note)
                  .Size(255)
                  .OmitEmpty()
                  .Searchable()
                  .SortBy("COALESCE(NULLIF(`medicines`.`note`, ''), `medicines`.`dose`)"),
              me::Attr("dose", &Medicine::dose).Size(128).OmitEmpty().Searchable().Sortable(),
              Short(me::Attr("unit", &Medicine::unit)),
              Short(me::Attr("via", &Medicine::via)),
              me::Attr("weight", &Medicine::weight).Hidden(),
              me::Attr("column", &Medicine::column).Sortable(),
              Reference("medicine_group_id", &Medicine::medicine_group_id),
              Reference("motor_reaction_id", &Medicine::motor_reaction_id),
              // The ids stand here; the link set below shows only its objects.
              me::Computed("motor_reaction_ids",
                           [](const Medicine& m, const std::any&, me::AttributeWriter& w) { ShowReactionIds(m, w); }),
              me::Embedded("medicine_group", MedicineGroupEntity(), &Medicine::medicine_group_id),
              me::Embedded("motor_reaction", MotorReactionEntity(), &Medicine::motor_reaction_id),
              me::Links("motor_reaction_ids", &Medicine::motor_reaction_ids,
                        {.table = kLinkTable,
                         .owner = "medicine_id",
                         .target = "motor_reaction_id",
                         .ids_shown = false,
                         .on_update = core::db::FkAction::Cascade,
                         .on_delete = core::db::FkAction::Cascade},
                        me::Objects("motor_reactions", MotorReactionEntity())),
              me::Active(&Medicine::is_active),
          },
      // The Searchable fields and the column number's decimal text.
      .search = {"`medicines`.`name`", "`medicines`.`note`", "`medicines`.`dose`", "`medicines`.`unit`",
                 "`medicines`.`via`", "CAST(`medicines`.`column` AS CHAR)"},
      .foreign_keys = {ReferenceKey("medicine_group_id", "medicine_groups"),
                       ReferenceKey("motor_reaction_id", "motor_reactions")},
      .hooks = {.before_delete = RemoveLinks},
  };
  return entity;
}

std::vector<core::db::Table> MedicineTables() {
  std::vector<core::db::Table> tables = {me::TableOf(MedicineGroupEntity()), me::TableOf(MotorReactionEntity())};
  for (auto& t : tables) t.indexes.clear();  // the lists read small tables; the primary key serves the rest
  tables.push_back(me::TableOf(MedicineEntity()));
  for (auto& t : me::RelationTablesOf(MedicineEntity())) tables.push_back(std::move(t));
  return tables;
}

}  // namespace catalogs
