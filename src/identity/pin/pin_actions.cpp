/*
 * Turns a permission key into the fixed identifier a PIN token is asked for, and brings an action
 * sent by a client into the one spelling that can be compared byte by byte. Both paths start with
 * the same trimming and ASCII lower-casing; a key then goes through an exact lookup in a constant
 * table, an action through a check of its UUID layout. Neither path reports an error: an empty
 * string stands for an unknown key or a malformed action, so callers have to test for it. The
 * table is built on first use and not changed afterwards, and no call depends on an earlier one.
 */
#include "identity/pin/pin_actions.hpp"

#include <cctype>
#include <map>

#include "kernel/text.hpp"

namespace identity {
namespace {

// Permission key -> action identifier (version-4 UUIDs). Identifiers are
// published to the front end: never change one once it has shipped. The
// hems_base keys share the base keys' identifiers and the file_manager.file
// keys those of the file_manager keys, so one token serves both routes.
const std::map<std::string, std::string, std::less<>>& ActionTable() {
  // Built once, on the first call, and thread-safe as a function-local static, so code running
  // during static initialisation elsewhere can already use it. Keys must be written in lower case
  // without outer spaces, because lookups arrive in that form and a row spelled otherwise would
  // not be found. If a key is listed twice, std::map keeps the first row and silently drops the
  // second. Not every resource has all three verbs: flight_inspection.delete, for example, has no
  // row.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"opc.create", "b549656a-319c-4627-8176-53ab7c4abb02"},
      {"opc.update", "f7bd1da2-6654-424c-bca6-cb8e24c5d779"},
      {"opc.delete", "14410184-de10-4d02-ba44-68edc2d103c0"},
      {"land.create", "670aff69-853c-4727-90a6-6f79e24bd045"},
      {"land.update", "ed4d006f-3e3c-42ec-a209-1c2aecc9fc18"},
      {"land.delete", "56c6af78-dd3d-4bd4-a923-a3bd5772d11b"},
      {"user.create", "a3352cf1-ee4f-48be-8327-f10c01fb0091"},
      {"user.update", "a30f29d7-8b78-4c11-aad5-a68b6c703a56"},
      {"user.delete", "99516794-97c6-47b5-b05c-83ad897af1c0"},
      {"role.create", "c43d4b15-6c2f-4bd6-97f1-1cf2d050f9f1"},
      {"role.update", "a388369c-29c3-46ae-97e6-5759dfe8f48a"},
      {"role.delete", "c3ca55be-76cc-4a67-a4ad-38d272c27e28"},
      {"icao.create", "f7483743-4bd5-4257-9df5-e85639993b20"},
      {"icao.update", "21068721-51f4-4411-92bd-e58b7ac8aa97"},
      {"icao.delete", "ea49e8f9-7b22-4d77-8e22-e535de333b7f"},
      {"base.create", "7de1353e-1c1c-4850-967c-41514c05c55e"},
      {"base.update", "4bd7560b-56cd-4154-97fa-97b8a425aab5"},
      {"base.delete", "6fe9fb94-5566-4cb0-9361-cac41299f6c7"},
      {"flight.create", "11b136fd-3592-45a3-99ae-bc12e096c7a6"},
      {"flight.update", "a570e36b-3d1d-4544-b4c4-f619c423ae0f"},
      {"flight.delete", "8da7cf14-3668-4661-b5b8-3c6699af9879"},
      {"vocation.create", "12bb0fb7-be0c-41a3-b7eb-11717fea6f12"},
      {"vocation.update", "16102fb8-f38f-43b8-9509-c60aa5ea9e00"},
      {"vocation.delete", "f7bf4f94-639e-487a-bbb7-7ec51052b107"},
      {"medicine.create", "05d81372-ee29-43ed-890e-b3fe90237bc8"},
      {"medicine.update", "8f1fee01-9973-403f-81e7-76eb3fbbb7c7"},
      {"medicine.delete", "8ffdfdce-9fed-4c39-b800-c396c2c5c75e"},
      {"hospital.create", "c6f264dd-c99a-4928-ab3d-8a83fc96cc03"},
      {"hospital.update", "708371a8-9406-4e8b-9051-c05b358dea76"},
      {"hospital.delete", "442f467c-bfe0-4176-9c81-f432ebf7891e"},
      {"facility.create", "99e6b9f5-b237-4eef-a12c-e94ceaffc400"},
      {"facility.update", "48ed9592-14c7-402e-99b2-2e38e52fb48c"},
      {"facility.delete", "bfbe76e8-eeee-4cb0-8506-8ab10621bb80"},
      {"operation.create", "bf40a737-669e-40d9-ad9c-66b95185f137"},
      {"operation.update", "3f318e4c-1025-4c96-913d-1a6368fdbd9b"},
      {"operation.delete", "a5b884b8-f817-45f3-a8b4-b87c48a72fe2"},
      {"hems_base.create", "7de1353e-1c1c-4850-967c-41514c05c55e"},  // shares base.create
      {"hems_base.update", "4bd7560b-56cd-4154-97fa-97b8a425aab5"},  // shares base.update
      {"hems_base.delete", "6fe9fb94-5566-4cb0-9361-cac41299f6c7"},  // shares base.delete
      {"reserve_ac.create", "7e51623c-b6fd-444e-9ffa-d5ead13da027"},
      {"reserve_ac.update", "793ca00d-fd23-43f3-93bd-91fc6d535408"},
      {"reserve_ac.delete", "cb68b883-1be8-4c29-aad7-55de46905ebb"},
      {"helicopter.create", "4698f641-405a-41c9-945f-36cbe75f2334"},
      {"helicopter.update", "a8bb5424-bdd4-4d6d-a8f7-1b3e33c21803"},
      {"helicopter.delete", "6879d091-8f9e-47d1-9a65-dbc33a23e453"},
      {"patient_data.create", "6f96981d-3156-4682-a2ac-74388405d3ee"},
      {"patient_data.update", "fc4d1f75-d2a7-4c48-8fe2-dcdcd5fe4720"},
      {"patient_data.delete", "a8b25d55-dccc-47bd-bc91-0d2d5e8e60d0"},
      {"file_manager.create", "087dce3d-131b-4330-8158-e2b6e2e2ca3d"},
      {"file_manager.update", "b5ccb2ad-1e59-4276-8470-3e31fc00d02c"},
      {"file_manager.delete", "48e643b1-b2fc-4b6b-aecf-266110b6a6b3"},
      {"file_manager.file.create", "087dce3d-131b-4330-8158-e2b6e2e2ca3d"},  // shares file_manager.create
      {"file_manager.file.update", "b5ccb2ad-1e59-4276-8470-3e31fc00d02c"},  // shares file_manager.update
      {"file_manager.file.delete", "48e643b1-b2fc-4b6b-aecf-266110b6a6b3"},  // shares file_manager.delete
      {"file_manager.folder.create", "083ba587-3dfd-44d1-91be-e480e1880201"},
      {"file_manager.folder.update", "765bf4d3-c316-4272-9f15-bf19a5c614ad"},
      {"file_manager.folder.delete", "6da09eb6-9adc-4e04-92c7-ddedcc724551"},
      {"federal_state.create", "09cf054b-f908-4cd7-881d-0664df36a570"},
      {"federal_state.update", "ee1b0135-742c-4cab-ac38-00d765d1a12c"},
      {"federal_state.delete", "f9a093be-dc0c-4ff9-a318-a1ca403c5d17"},
      {"hems_operation.create", "7d4101bc-4816-4718-8876-1c4868473199"},
      {"hems_operation.update", "551c802f-a307-44f5-84f3-a12166608ede"},
      {"hems_operation.delete", "70ee3200-8f9f-4498-9751-2b7bbefeeb0c"},
      {"forces_present.create", "d6102804-e57a-475f-9cb0-f74f5579c400"},
      {"forces_present.update", "d59f41fa-ded6-4028-9922-ae55cb294751"},
      {"forces_present.delete", "885c04a2-d412-473b-a3b9-a20dd835c3db"},
      {"master_settings.create", "fce260b7-e302-48f2-8cb7-d059091685ae"},
      {"master_settings.update", "54c7e792-22f8-4259-8982-2f6aef1e5499"},
      {"master_settings.delete", "a539bf98-4a1e-4c85-a3b3-3d061b61be07"},
      {"hems_duty_roster.create", "891d216a-41bf-47c0-b845-a05773d1af3e"},
      {"hems_duty_roster.update", "b68a3290-c1eb-431b-8eec-2e3f8e096118"},
      {"hems_duty_roster.delete", "c620f276-09ca-45e7-a10c-9235dcd9ea8c"},
      {"operation_category.create", "6bbd049e-d4d5-408d-9beb-1885ff0b351e"},
      {"operation_category.update", "f54fb984-5e0c-455a-a83c-b600cdaad647"},
      {"operation_category.delete", "32aee5da-826b-47b7-a4db-a363fbf5fecc"},
      {"air_rescuer_checklist.create", "83337eed-094e-490b-8525-6ecae1780204"},
      {"air_rescuer_checklist.update", "dac1d70f-74da-43c9-857e-ab82524ebcd4"},
      {"air_rescuer_checklist.delete", "d22b1597-21ef-433f-914b-bd3a2ff8ca93"},
      {"insurance_patient_data.create", "274f6a39-5ac0-4344-8208-4e3d8ea0a0a0"},
      {"insurance_patient_data.update", "0d4b5f75-28f1-455f-a0bb-bd79af27c9e2"},
      {"insurance_patient_data.delete", "b37db019-2291-466c-b565-72a65bf5fa3c"},
      {"health_insurance_companies.create", "44b9fe27-7977-48e6-8ba9-70687bf99455"},
      {"health_insurance_companies.update", "e7ad1ece-eeb0-4f89-ada8-f1ffd4409b2f"},
      {"health_insurance_companies.delete", "340112ac-0a61-4f70-be2f-2a9ff8ed62bb"},
      {"role.permission.assign", "75f0f5f0-0aef-41cf-b4a5-15225f30b976"},
      {"role.permission.remove", "0fdbc1ed-80d4-4c98-9310-7472762ff61f"},
      {"role.permission.update", "83cd1047-fce1-444a-861f-5dbbe14b6631"},
      {"flight_prep_check.create", "2c443235-e1ff-414a-8ba6-4124616b5e3f"},
      {"flight_prep_check.update", "0a5b8ad3-4e47-4337-9771-f6f5928f529c"},
      {"flight_inspection.create", "b2078e9d-b706-43ff-b007-7e208f6893cc"},
      {"flight_inspection.update", "3376da09-3337-4c6c-b144-8ceaef562fa5"},
      {"audit.read", "4602d4e6-b8c0-4247-b529-3d10a83c1ef5"},
      {"helicopter.report.generate", "37038bf2-7389-44ed-acb2-65bbc04e369d"},
  };
  // The reference stays valid for the life of the program, which lets callers keep iterators into
  // the table without copying it.
  return table;
}

// Shared by the key lookup and the action normalisation so that both treat case and outer spaces
// alike. Only ASCII letters are folded, which is enough for table keys and hexadecimal digits;
// inner spaces stay and make the later match fail.
std::string LowerTrimmed(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

}  // namespace

// The set-up resets' and the helicopter AOG change's own actions, outside the
// table.
const std::string_view kTOTPResetPINAction = "b8479e20-c4cc-4aaa-9b95-df0f128c0d70";
// These constants are visible to other translation units because the included header declares them
// extern; a namespace-scope const is otherwise private to its file. The text comes from string
// literals, so the views never dangle.
const std::string_view kWebAuthnResetPINAction = "22749ec4-acb7-44cc-97f4-e718c8e88cc7";
const std::string_view kHelicopterAOGPINAction = "3e383cf1-cb2d-46e1-9b66-bcbf9bff8a02";

// For example, " Base.Create " becomes "base.create" and gives
// 7de1353e-1c1c-4850-967c-41514c05c55e, the same result as "hems_base.create". There is no prefix
// or wildcard match: "base" alone gives "".
std::string PinActionForPermissionKey(std::string_view key) {
  const auto& table = ActionTable();
  auto it = table.find(LowerTrimmed(key));
  // The identifier is returned as a copy, and the empty string is unambiguous because no row holds
  // an empty identifier.
  return it == table.end() ? std::string() : it->second;
}

// Checks the layout alone: 32 hexadecimal digits and 4 dashes make the 36 characters. Upper-case
// digits pass, and the version digit is not looked at, so a caller that needs lower case has to
// fold first, as normalizeSensitiveAction does.
bool isCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The groups are 8, 4, 4, 4 and 12 digits long, which puts the dashes at 8, 8+1+4 = 13, 18 and
    // 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // A dash position accepts nothing but a dash, and a dash anywhere else fails as a non-digit.
    // The cast matters because std::isxdigit is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Folding comes before the check, so a result that is not empty is always lower case and two
// spellings of one UUID compare equal. The table is not consulted: a well-formed identifier
// without a row is returned too, which also lets the three separate reset and AOG actions through.
std::string normalizeSensitiveAction(std::string_view action) {
  std::string out = LowerTrimmed(action);
  return isCanonicalUUID(out) ? out : std::string();
}

}  // namespace identity
