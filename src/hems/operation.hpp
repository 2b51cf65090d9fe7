#pragma once
// HEMS operations: the record that ties one mission to its category and to
// the operational data of the scene, with the date and time of the
// operation. A mission has at most one operation, soft-deleted ones
// included; the database's unique index and foreign keys decide, nothing
// above them checks the references.
#include <optional>

#include "core/entity/entity.hpp"
#include "hems/relation_errors.hpp"

namespace hems {

struct HEMSOperation : core::entity::Record {
  std::optional<core::entity::TimePoint> date;  // an instant, kept in UTC
  kernel::Id operational_data_id;
  kernel::Id mission_id;
  kernel::Id hems_operation_category_id;
};

// The field table of the operation's references for
// mapOperationRelationError: operational_data_id, mission_id and
// hems_operation_category_id, each answered on its request field.
const RelationFieldTable& HEMSOperationRelationFields();

// Table "hems_operations" (one operation per mission through the unique
// index "uidx_hems_operations_mission_id"), routes under /hems-operation with
// GET /get/:uuid, keys "hems_operation.*", codes of module 09. Create, get
// and update answer the resource under data.data, with the operational data
// {id}, the mission {id, flight_id, type} and the category {id, name, type}
// each read by id alone (soft-deleted rows too), once per page. A reference
// to a missing row answers 422 on its field; any other failed write answers
// 400 with the catalogue's message; no reference guard on delete; no
// ORDER BY without a sort key.
const core::entity::Entity<HEMSOperation>& HEMSOperationEntity();

}  // namespace hems
