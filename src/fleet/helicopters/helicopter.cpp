/*
 * Ranks the operational states, AOG over MCF over booked, and makes an AOG helicopter inactive.
 */
#include "fleet/helicopters/helicopter.hpp"

namespace fleet {

std::string Helicopter::DeriveStatus(const StatusInput& in) const {
  if (air_on_ground) return "aog";
  if (in.IsMCF) return "mcf";
  if (in.IsBook) return "booked";
  return "available";
}

void Helicopter::EnforceAOGInactive() {
  if (air_on_ground) is_active = false;
}

}  // namespace fleet
