#pragma once
// The medicine family of catalogs: the medicines, and the medicine groups and
// motor reactions, the two small catalogs that medicines name, with the
// family's one error-code table. All three use the four medicine permission
// keys and are mounted by the medicine route file (catalogs/catalogs.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/entity/errors.hpp"
#include "kernel/error.hpp"
#include "kernel/http/message.hpp"
#include "kernel/id.hpp"
#include "kernel/jsonapi.hpp"

namespace catalogs {

// A medicine group ("Spritze"): a name, not unique.
struct MedicineGroup : core::entity::Record {
  std::string name;
};

// A motor reaction: a name with an optional whole-number score.
struct MotorReaction : core::entity::Record {
  std::string name;
  std::optional<std::int64_t> score;
};

// A medicine: a catalog entry with a dose, a unit, a via and a column
// number, an optional group, an optional single motor reaction and a set of
// linked motor reactions (independent of the single one).
struct Medicine : core::entity::Record {
  std::string name;
  std::optional<std::int64_t> sortkey;
  std::string note;
  std::string dose;
  std::string unit;
  std::string via;
  std::optional<std::int64_t> weight;  // kept as stored, never read from a body nor shown
  std::int64_t column = 0;
  kernel::Id medicine_group_id;
  kernel::Id motor_reaction_id;
  std::vector<kernel::Id> motor_reaction_ids;  // the linked reactions (link table)
  bool is_active = true;
};

// Table "medicines" with its link table "medicine_motor_reactions", routes
// under /medicine. The resource embeds the live group, the live single
// reaction and the live linked reactions as their own resources;
// motor_reaction_ids shows the linked ones, else the single one. A write and
// its links are one transaction, and so is a delete, which removes the
// medicine's links before the reference guard looks.
const core::entity::Entity<Medicine>& MedicineEntity();

// Table "medicine_groups", routes under /medicine-group.
const core::entity::Entity<MedicineGroup>& MedicineGroupEntity();
// Table "motor_reactions", routes under /motor-reaction.
const core::entity::Entity<MotorReaction>& MotorReactionEntity();

// The error family every medicine route answers through: module "19",
// prefix "MEDICINE", and the family's code table (MedicineErrorTable).
const core::entity::ErrorFamily& MedicineErrors();
const std::vector<core::entity::ErrorRow>& MedicineErrorTable();

// The code and catalogue number the family's table gives an error object
// answered with status and these texts.
core::entity::ErrorCode InferMedicineErrorCode(int status, std::string_view title, std::string_view detail);

// The family's error writer for hand-written medicine handlers.
kernel::Result<void> WriteMedicineErrors(kernel::http::Response& res, int status,
                                         std::vector<kernel::jsonapi::ErrorObject> objects);

// The permission keys of the family, "medicine.create" ... "medicine.delete".
std::vector<std::string> MedicinePermissionKeys();

// The family's tables for the migration: the groups and the reactions (the
// primary key their only index), the medicines and their link table.
std::vector<core::db::Table> MedicineTables();

}  // namespace catalogs
