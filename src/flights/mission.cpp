/*
 * Turns form flags into a mission's status, with StatusOf feeding BuildForms into ComputeStatus,
 * and supplies the mission errors, the normal form of a type code and a new mission's blank flight
 * data.
 */
#include "flights/mission.hpp"

#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace flights::mission {

std::vector<FormStatus> BuildForms(const FormFacts& facts) {
  std::vector<FormStatus> out;
  out.reserve(facts.size());
  // std::map<std::string, ...> orders its keys bytewise (char_traits<char>
  // compares as unsigned char).
  for (const auto& [key, complete] : facts) out.push_back({key, complete ? "complete" : "draft"});
  return out;
}

std::string ComputeStatus(const std::vector<FormStatus>& forms) {
  std::size_t complete = 0;
  for (const auto& f : forms) {
    if (f.Status == "complete") ++complete;
  }
  // Tested first so that an empty list gives "draft": with no forms, complete == forms.size()
  // would hold as 0 == 0. Two complete forms of three give "on_progress".
  if (complete == 0) return "draft";
  return complete == forms.size() ? "complete" : "on_progress";
}

// With a single form the result is "complete" or "draft", not "on_progress".
std::string StatusOf(const Mission& m) { return ComputeStatus(BuildForms({{"flight_data", m.has_flight_data}})); }

// Each generated function returns a reference to its own static, so repeated calls yield the same
// object, which comparison by identity relies on.
#define OSKREN_MISSION_ERROR(Name, Text) \
  const kernel::Error& Name() {          \
    static const kernel::Error e(Text);  \
    return e;                            \
  }
OSKREN_MISSION_ERROR(ErrRequired, "mission required")
OSKREN_MISSION_ERROR(ErrMissionIDRequired, "mission id required")
OSKREN_MISSION_ERROR(ErrFlightIDRequired, "mission flight_id required")
OSKREN_MISSION_ERROR(ErrTypeInvalid, "mission type invalid")
OSKREN_MISSION_ERROR(ErrSubtypeInvalid, "mission subtype invalid")
OSKREN_MISSION_ERROR(ErrSubtypeRequired, "mission subtype required")
OSKREN_MISSION_ERROR(ErrSubtypeForbidden, "mission subtype forbidden")
#undef OSKREN_MISSION_ERROR

std::string NormalizeTypeCode(std::string_view code) {
  return kernel::text::ToUpperUnicode(kernel::text::TrimSpace(code));
}

FlightData PlaceholderFor(const Mission& m) {
  FlightData fd;
  fd.id = m.flight_data_id;
  fd.mission_id = m.id;
  fd.pilot_id = m.created_by;
  fd.created_by = m.created_by;
  fd.updated_by = m.created_by;
  return fd;
}

}  // namespace flights::mission
