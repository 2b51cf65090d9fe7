#pragma once
// The OPC catalog: the operation control centres that patient data names.
#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace catalogs {

struct Opc : core::entity::Record {
  std::string title;  // column "name"
  std::optional<std::int64_t> sortkey;
  std::string note;
  bool is_active = true;
};

// Table "hems_opcs", routes under /opc, keys "opc.*". A delete the reference
// guard refuses answers 400 "Delete failed" with the guard's text.
const core::entity::Entity<Opc>& OpcEntity();

}  // namespace catalogs
