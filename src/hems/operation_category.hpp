#pragma once
// The HEMS operation categories: a name and one of three types ("first",
// "secondary", "misuse") that classify HEMS operations.
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace hems {

struct HEMSOperationCategory : core::entity::Record {
  std::string name;
  std::string type;  // stored trimmed and lower-cased
};

// Whether text, trimmed and lower-cased, is "first", "secondary" or "misuse".
bool IsValidHEMSOperationCategoryType(std::string_view text);

// Table "hems_operation_categories", routes under /hems-operation-category
// with GET /get/:uuid, keys "operation_category.*". No Catalog columns and
// no default order (lists without a sort rule have no ORDER BY), no
// reference guard on delete, no data.id check on update, and every error
// answer carries the general code of its status.
const core::entity::Entity<HEMSOperationCategory>& HEMSOperationCategoryEntity();

}  // namespace hems
