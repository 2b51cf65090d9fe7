#pragma once
// The medicine family of catalogs: medicine groups and motor reactions, the
// two small catalogs that medicines name, with the family's one error-code
// table. Both use the four medicine permission keys and are mounted by the
// medicine route file (catalogs/catalogs.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/entity/errors.hpp"
#include "kernel/error.hpp"
#include "kernel/http/message.hpp"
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

// The family's tables for the migration: the primary key is their only index.
std::vector<core::db::Table> MedicineTables();

}  // namespace catalogs
