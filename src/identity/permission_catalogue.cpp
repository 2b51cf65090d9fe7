/*
 * Turns a fixed list of permission keys into seeds with a readable name and description, and
 * decides which keys ask for a PIN by default. A key such as "role.permission.read" is cut at its
 * last dot: the part before it picks a row of the word table, the part after it supplies the verb.
 * The seeds are built on the first call and then handed out by reference. Key list and word table
 * have to grow together, because a key whose prefix has no row cannot be built. The PIN rule looks
 * at the key text alone, so it also answers for keys outside the list.
 */
#include "identity/permission_catalogue.hpp"

#include <algorithm>
#include <array>

#include "kernel/text.hpp"

namespace identity {

namespace {

// Entries must be lower-case and free of outer spaces: the key looked up is normalized before the
// comparison, the entries are not.
constexpr std::array<std::string_view, 1> kDefaultPINRequiredPermissionKeys = {"audit.read"};

// The order here becomes the order of the catalogue. The array size must equal the number of
// entries, since a larger one would still compile and leave empty keys at the end, and an empty
// key has no row in kWords. A new key needs its prefix there too: "helicopter.report.generate"
// relies on the row "helicopter.report", not on "helicopter".
constexpr std::array<std::string_view, 129> kKeys = {
    "user.create",
    "user.read",
    "user.update",
    "user.delete",
    "role.create",
    "role.read",
    "role.update",
    "role.delete",
    "role.permission.read",
    "role.permission.assign",
    "role.permission.remove",
    "role.permission.update",
    "filesystem.read",
    "file_manager.read",
    "file_manager.create",
    "file_manager.update",
    "file_manager.delete",
    "file_manager.folder.read",
    "file_manager.folder.create",
    "file_manager.folder.update",
    "file_manager.folder.delete",
    "file_manager.file.read",
    "file_manager.file.create",
    "file_manager.file.update",
    "file_manager.file.delete",
    "helicopter.create",
    "helicopter.report.generate",
    "helicopter.read",
    "helicopter.update",
    "helicopter.delete",
    "flight_inspection.create",
    "flight_inspection.read",
    "flight_inspection.update",
    "flight.create",
    "flight.read",
    "flight.update",
    "flight.delete",
    "reserve_ac.create",
    "reserve_ac.read",
    "reserve_ac.update",
    "reserve_ac.delete",
    "facility.create",
    "facility.read",
    "facility.update",
    "facility.delete",
    "base.create",
    "base.read",
    "base.update",
    "base.delete",
    "hems_base.create",
    "hems_base.read",
    "hems_base.update",
    "hems_base.delete",
    "medicine.create",
    "medicine.read",
    "medicine.update",
    "medicine.delete",
    "vocation.create",
    "vocation.read",
    "vocation.update",
    "vocation.delete",
    "opc.create",
    "opc.read",
    "opc.update",
    "opc.delete",
    "forces_present.create",
    "forces_present.read",
    "forces_present.update",
    "forces_present.delete",
    "hospital.create",
    "hospital.read",
    "hospital.update",
    "hospital.delete",
    "health_insurance_companies.create",
    "health_insurance_companies.read",
    "health_insurance_companies.update",
    "health_insurance_companies.delete",
    "federal_state.create",
    "federal_state.read",
    "federal_state.update",
    "federal_state.delete",
    "icao.create",
    "icao.read",
    "icao.update",
    "icao.delete",
    "land.create",
    "land.read",
    "land.update",
    "land.delete",
    "master_settings.create",
    "master_settings.read",
    "master_settings.update",
    "master_settings.delete",
    "duty_roster.create",
    "duty_roster.read",
    "duty_roster.update",
    "duty_roster.delete",
    "air_rescuer_checklist.create",
    "air_rescuer_checklist.read",
    "air_rescuer_checklist.update",
    "air_rescuer_checklist.delete",
    "flight_prep_check.create",
    "flight_prep_check.read",
    "flight_prep_check.update",
    "audit.read",
    "insurance_patient_data.create",
    "insurance_patient_data.read",
    "insurance_patient_data.update",
    "insurance_patient_data.delete",
    "patient_data.create",
    "patient_data.read",
    "patient_data.update",
    "patient_data.delete",
    "operation.create",
    "operation.read",
    "operation.update",
    "operation.delete",
    "operation_category.create",
    "operation_category.read",
    "operation_category.update",
    "operation_category.delete",
    "hems_operation.create",
    "hems_operation.read",
    "hems_operation.update",
    "hems_operation.delete",
    "dul.create",
    "dul.read",
    "dul.update",
    "dul.delete",
};

// Name and description words of the key before its action; descriptions that
// depend on the action are looked up there first.
struct Words {
  // The whole text before the last dot, compared in full; "file_manager.file" does not fall back
  // to "file_manager".
  std::string_view prefix;
  std::string_view name;
  std::string_view description;
  // Up to four exceptions to the description, as pairs of action and text. Unfilled slots hold two
  // empty strings, which match nothing as long as no key ends in a dot.
  std::array<std::pair<std::string_view, std::string_view>, 4> by_action{};
};

// Prefixes must be unique, because the search takes the first match. The empty description of
// "role.permission" does not surface, since each of its four actions in kKeys has its own text; a
// fifth action would need an entry as well, or its description would end after the verb.
constexpr std::array<Words, 35> kWords = {{
    {"user", "User", "users"},
    {"role", "Role", "roles"},
    {"role.permission",
     "Permission",
     "",
     {{{"read", "permissions"},
       {"assign", "permissions to role"},
       {"remove", "permissions from role"},
       {"update", "permission configuration"}}}},
    {"filesystem", "Filesystem", "filesystem structure"},
    {"file_manager", "File Manager", "in file manager", {{{"read", "file manager"}}}},
    {"file_manager.folder", "Folders", "folders"},
    {"file_manager.file", "Files", "files"},
    {"helicopter", "Helicopter", "helicopter"},
    {"helicopter.report", "Helicopter Report Number", "next helicopter report number"},
    {"flight_inspection", "Flight Inspection", "flight inspection"},
    {"flight", "Flight", "flight"},
    {"reserve_ac", "Reserve AC", "reserve AC"},
    {"facility", "Facility", "facility"},
    {"base", "Base", "base"},
    {"hems_base", "HEMS Base", "HEMS base"},
    {"medicine", "Medicine", "medicine"},
    {"vocation", "Vocation", "vocation"},
    {"opc", "OPC", "opc"},
    {"forces_present", "Forces Present", "forces present"},
    {"hospital", "Hospital", "hospital"},
    {"health_insurance_companies", "Health Insurance Companies", "health insurance companies"},
    {"federal_state", "Federal State", "federal state"},
    {"icao", "ICAO", "ICAO"},
    {"land", "Land", "land"},
    {"master_settings", "Master Settings", "master settings"},
    {"duty_roster", "Duty Roster", "duty roster"},
    {"air_rescuer_checklist", "Air Rescuer Checklist", "air rescuer checklist"},
    {"flight_prep_check", "Flight Prep Check", "flight prep check"},
    {"audit", "Audit Log", "audit logs"},
    {"insurance_patient_data", "Insurance Patient Data", "insurance patient data"},
    {"patient_data", "Patient Data", "patient data"},
    {"operation", "Operation", "HEMS operational data"},
    {"operation_category", "Operation Category", "HEMS operation category"},
    {"hems_operation", "HEMS Operation", "HEMS operation"},
    {"dul", "DUL", "DUL"},
}};

// Raises only the first letter, so "generate" becomes "Generate"; an empty action stays empty
// instead of being indexed.
std::string Verb(std::string_view action) {
  std::string verb(action);
  if (!verb.empty()) verb[0] = kernel::text::ToUpperASCII(verb[0]);
  return verb;
}

// Expects a key whose prefix is in kWords. For "file_manager.read" the prefix is "file_manager"
// and the action "read", which gives the name "Read File Manager" and the description "Read file
// manager"; "file_manager.create" finds no exception and becomes "Create in file manager".
PermissionSeed Build(std::string_view key) {
  // The last dot counts, not the first: "role.permission.assign" must split into "role.permission"
  // and "assign" to reach its own row instead of that of "role".
  auto dot = key.rfind('.');
  std::string_view prefix = key.substr(0, dot);
  std::string_view action = key.substr(dot + 1);
  // The result is dereferenced without a check against the end, so this line depends on each key
  // in kKeys having its row.
  const auto& words = *std::find_if(kWords.begin(), kWords.end(), [&](const Words& w) { return w.prefix == prefix; });
  std::string_view description = words.description;
  // Starts from the general description and replaces it when the action has its own wording.
  for (const auto& [a, d] : words.by_action) {
    if (a == action) description = d;
  }
  std::string verb = Verb(action);
  return PermissionSeed{std::string(key), verb + " " + std::string(words.name), verb + " " + std::string(description),
                        DefaultPermissionRequiresPIN(key)};
}

}  // namespace

// The reference stays valid until the program's static objects are destroyed, so callers need no
// copy of their own.
const std::vector<PermissionSeed>& PermissionCatalogue() {
  // A local static is initialized once, even when several threads make the first call together;
  // later calls return the same vector.
  static const std::vector<PermissionSeed> catalogue = [] {
    std::vector<PermissionSeed> out;
    out.reserve(kKeys.size());
    for (auto key : kKeys) out.push_back(Build(key));
    return out;
  }();
  return catalogue;
}

bool DefaultPermissionRequiresPIN(std::string_view key) {
  // Normalizing first makes " Audit.READ " match "audit.read". The comparison is for the whole
  // key, so "audit.read.all" or "audit" answers false, as does an empty key.
  const std::string normalized = kernel::text::ToLowerASCII(kernel::text::TrimSpace(key));
  return std::find(kDefaultPINRequiredPermissionKeys.begin(), kDefaultPINRequiredPermissionKeys.end(), normalized) !=
         kDefaultPINRequiredPermissionKeys.end();
}

}  // namespace identity
