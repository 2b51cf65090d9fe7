#pragma once
// HEMS operational data: the on-site record of one HEMS mission. When and
// where it took place, the country, federal state and vocation it is filed
// under, the conditions met on site, free notes, the forces that were present
// and the files attached to it (attachments the client made through the file
// manager beforehand). A HEMS operation points at its record.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/entity.hpp"
#include "files/attachments/attachment_service.hpp"
#include "hems/relation_errors.hpp"

namespace hems {

struct HEMSOperationalData : core::entity::Record {
  std::optional<core::entity::TimePoint> time;
  kernel::Id land_id;
  kernel::Id vocation_id;
  std::vector<kernel::Id> force_present_ids;  // link rows of hems_operational_data_forces_present
  kernel::Id state_id;
  std::string location;
  std::string postcode;
  std::string notes;
  bool darkness = false;
  bool false_information = false;
  bool fog = false;
  bool precipitation = false;
  bool mountain_use = false;
  bool wind = false;
  bool nfo_search = false;
  bool landing_site_search = false;
  double temperature = 0;
  double altitude = 0;
  std::string terrain_index;  // free text; eight terrain classes are documented, none is enforced
  bool rope_recovery = false;
  bool night_flight = false;
  bool instrument_flight = false;
  std::string additional_info;
  std::vector<kernel::Id> file_attachment_ids;  // link rows of hems_operational_files
};

// The field table of the operational data's references for
// mapOperationRelationError: land_id, vocation_id, state_id and the two link
// sets' force_present_id and file_attachment_id.
const RelationFieldTable& OperationalDataRelationFields();

// Table "hems_operational_data" with its link tables
// "hems_operational_data_forces_present" and "hems_operational_files", routes
// under /hems-operational-data with GET /get/:uuid, keys "operation.*".
// Create, get and update answer the resource under data.data; authors are
// shown as ids; every answer carries the general code of its status; a
// reference to a missing row answers 422 on its field; no reference guard on
// delete. Once a write has committed, the files of the attachments linked are
// marked active and those of attachments no longer linked are reconciled
// through file_manager (nothing without one).
core::entity::Entity<HEMSOperationalData> HEMSOperationalDataEntity(
    std::shared_ptr<files::AttachmentService> file_manager);

}  // namespace hems
