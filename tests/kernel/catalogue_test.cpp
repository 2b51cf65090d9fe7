/*
 * Pins the error catalogue with literal tables: totals, code shapes, titles, messages and the
 * binding of named values to their codes. The registry tests walk the whole list and compare what
 * they collect with those tables, so adding, removing or renumbering an entry shows up as a
 * mismatch. The named-value tests start from the exported objects instead, and one of them looks
 * the same entries up in the registry. The last two tests cover raised errors, which are separate
 * objects built from a definition and can carry a cause.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/apperror.hpp"
#include "kernel/catalogue.hpp"

namespace {

using namespace kernel::apperrors;

// The size test must come first: with a suffix longer than s the subtraction would wrap round to a
// huge position and substr would throw out_of_range.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TEST(Catalogue, CodesAndErrorCodesAreUniqueAndBothIndexesFindEveryEntry) {
  const auto registry = Registry();
  // An added entry must be reflected in three places: this total, and the module sizes and status
  // counts of the next test, which each add up to 466.
  ASSERT_EQ(registry.size(), 466u);
  std::set<std::string_view> codes, error_codes;
  for (const Def& def : registry) {
    EXPECT_TRUE(codes.insert(def.code).second) << "duplicate code " << def.code;
    EXPECT_TRUE(error_codes.insert(def.error_code.view()).second) << "duplicate error code " << def.error_code.view();

    const Def* by_code = FindByCode(def.code);
    const Def* by_error_code = FindByErrorCode(def.error_code);
    ASSERT_NE(by_code, nullptr) << def.code;
    ASSERT_NE(by_error_code, nullptr) << def.code;
    // Compares addresses, not contents: both indexes must lead to one and the same Def, where two
    // equal copies would fail.
    EXPECT_EQ(by_code, by_error_code) << def.code;

    // Seven digits, the first three being the definition's own status.
    ASSERT_EQ(def.error_code.view().size(), 7u) << def.code;
    EXPECT_EQ(def.error_code.view().substr(0, 3), std::to_string(def.status)) << def.code;
    EXPECT_TRUE(std::all_of(def.error_code.view().begin(), def.error_code.view().end(), [](char c) {
      return c >= '0' && c <= '9';
    })) << def.code;
    EXPECT_FALSE(def.message.empty()) << def.code;
    EXPECT_FALSE(def.title.empty()) << def.code;
  }
  EXPECT_EQ(FindByCode("NO_SUCH_CODE"), nullptr);
  // Reads as status 400, module 00, case 00; case numbers start at 1, so no entry can own it.
  EXPECT_EQ(FindByErrorCode("4000000"), nullptr);
}

TEST(Catalogue, CaseNumbersRunWithoutGapsAndModulesHaveTheirSizes) {
  std::map<std::string, std::vector<int>> cases;
  std::map<int, int> statuses;
  for (const Def& def : Registry()) {
    // The last two digits are read as a decimal number, stoi's default base, so a leading zero
    // does no harm: "08" gives 8.
    cases[std::string(def.error_code.module_code())].push_back(std::stoi(std::string(def.error_code.case_code())));
    ++statuses[def.status];
  }
  const std::map<std::string, size_t> sizes = {
      {"00", 5},  {"01", 15}, {"02", 7},  {"03", 28}, {"04", 13}, {"05", 8},  {"06", 13}, {"07", 10},
      {"08", 18}, {"09", 41}, {"10", 13}, {"11", 13}, {"12", 14}, {"13", 13}, {"14", 15}, {"15", 15},
      {"16", 14}, {"17", 14}, {"18", 13}, {"19", 16}, {"20", 15}, {"21", 12}, {"22", 13}, {"23", 18},
      {"24", 14}, {"25", 22}, {"26", 13}, {"27", 17}, {"28", 6},  {"29", 10}, {"30", 13}, {"31", 15}};
  // Equal key counts here, together with sizes.at below, which throws for a module missing from
  // the table, prove that both maps hold the same modules.
  ASSERT_EQ(cases.size(), sizes.size());
  for (auto& [module, numbers] : cases) {
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(numbers.size(), sizes.at(module)) << "module " << module;
    // After sorting, position i must hold i + 1. Numbers 1, 2, 4 fail at index 2, and so do 1, 2,
    // 2, so gaps and duplicates both show. The sequence is per module and crosses statuses:
    // 4000939, 4220940 and 4000941 are neighbours in module 09.
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i + 1)) << "module " << module;
  }
  const std::map<int, int> expected_statuses = {{400, 181}, {422, 196}, {404, 38}, {409, 29}, {401, 7}, {503, 7},
                                                {202, 2},   {403, 2},   {500, 2},  {423, 1},  {429, 1}};
  EXPECT_EQ(statuses, expected_statuses);
}

TEST(Catalogue, TenDefinitionsCarryTheirOwnTitle) {
  const std::map<std::string_view, std::string_view> own = {
      {"BUSINESS_RULE_FAILED", "Business rule failed"},
      {"PIN_VERIFICATION_REQUIRED", "PIN verification required"},
      {"PIN_NOT_SET", "PIN not configured"},
      {"PIN_NOT_BLOCKED", "PIN not blocked"},
      {"HELICOPTER_PIN_VERIFICATION_REQUIRED", "PIN verification required"},
      {"FILE_MANAGER_STORAGE_UNAVAILABLE", "Storage unavailable"},
      {"FILE_MANAGER_QUEUE_UNAVAILABLE", "Queue unavailable"},
      {"FILE_MANAGER_UPLOAD_INTENT_UNAVAILABLE", "Upload intent unavailable"},
      {"FILE_MANAGER_ATTACHMENT_SERVICE_UNAVAILABLE", "Attachment service unavailable"},
      {"AUTH_SERVICE_UNAVAILABLE", "Service Unavailable"}};
  std::map<std::string_view, std::string_view> found;
  for (const Def& def : Registry()) {
    // Records just the entries whose title differs from the default of their status; comparing the
    // whole map then catches a lost title as well as an unplanned one.
    if (def.title != TitleForStatus(def.status)) found[def.code] = def.title;
  }
  EXPECT_EQ(found, own);
  EXPECT_EQ(ErrBrandingStorageUnavailable.title, "Internal server error");
}

TEST(Catalogue, TitleForStatus) {
  const std::vector<std::pair<int, std::string_view>> cases = {{202, "Accepted"},
                                                               {400, "Bad Request"},
                                                               {401, "Unauthorized"},
                                                               {403, "Forbidden"},
                                                               {404, "Not found"},
                                                               {409, "Conflict"},
                                                               {422, "Validation error"},
                                                               {423, "Locked"},
                                                               {429, "Too many requests"},
                                                               {500, "Internal server error"},
                                                               {503, "Internal server error"}};
  for (const auto& [status, title] : cases) {
    // Goes through Build, so it shows that a definition made without a title takes the one of its
    // status. 500 and 503 share a title, so the title alone can't tell them apart.
    EXPECT_EQ(Build(status, "00", "01", "X", "x").title, title) << status;
  }
}

TEST(Catalogue, ErrorCodeJoinsStatusModuleAndCase) {
  // Each code is status, then module, then case: "4003115" is 400, 31 and 15.
  const std::vector<std::pair<const Def*, std::string_view>> cases = {
      {&ErrInvalidRequest, "4000001"},
      {&ErrDataNotFound, "4040002"},
      {&ErrPINVerificationRequired202, "2020206"},
      {&ErrMissionGetFailed, "4000939"},
      {&ErrMissionInvalidMissionUUID, "4220940"},
      {&ErrMissionListFailed, "4000941"},
      {&ErrBusinessRuleFailed, "4220004"},
      {&ErrFleetStatusMarkServicedFailed, "4003115"},
  };
  for (const auto& [def, error_code] : cases) EXPECT_EQ(def->error_code.view(), error_code) << def->code;
  // The status is padded to three digits, 42 becoming "042", which keeps the code at seven
  // characters and the module at a fixed position.
  EXPECT_EQ(Build(42, "05", "07", "X", "x").error_code.view(), "0420507");
  EXPECT_EQ(DefByModule("12", 404, "01", "X", "x").error_code.view(), "4041201");
  // The given title wins over "Conflict", the default for 409.
  EXPECT_EQ(DefPINWithTitle(409, "04", "X", "T", "x").title, "T");
}

// The names other subsystems use, including those that depart from the
// naming rule, bound to their codes.
TEST(Catalogue, NamedValuesCarryTheirCodes) {
  const std::vector<std::pair<const Def*, std::string_view>> cases = {
      {&ErrValidation, "VALIDATION_ERROR"},
      {&ErrInternal, "INTERNAL_SERVER_ERROR"},
      {&ErrHelicopterPinVerificationRequired, "HELICOPTER_PIN_VERIFICATION_REQUIRED"},
      {&ErrDutyRosterRelationDeleteConflict, "DUTY_ROSTER_RELATION_DELETE_ERROR"},
      {&ErrICAOFederalStateInvalid, "ICAO_FEDERAL_STATE_ID_INVALID"},
      {&ErrMasterSettingsMicrosoftUpsert, "MASTER_SETTINGS_MICROSOFT_ENTRA_UPSERT_FAILED"},
      {&ErrRolePermissionRequiresPINReq, "ROLE_PERMISSION_REQUIRES_PIN_REQUIRED"},
      {&ErrHelicopterFileInvalidUUID, "HELICOPTER_FILE_INVALID_UUID"},
      {&ErrUserRoleIDsInvalid, "USER_ROLE_IDS_INVALID"},
      {&ErrBaseRelationDelete, "BASE_RELATION_DELETE_ERROR"},
      {&ErrHealthInsuranceNotFound, "HEALTH_INSURANCE_COMPANY_NOT_FOUND"},
      {&ErrHEMSOperationDateInvalidRFC3339, "HEMS_OPERATION_DATE_INVALID_RFC3339"},
      {&ErrLandISOCodeDuplicate, "LAND_ISO_CODE_DUPLICATE"},
      {&ErrOPCTitleRequired, "OPC_TITLE_REQUIRED"},
      {&ErrDULDateInvalid, "DUL_DATE_INVALID"},
  };
  for (const auto& [def, code] : cases) {
    EXPECT_EQ(def->code, code);
    const Def* registered = FindByCode(code);
    ASSERT_NE(registered, nullptr) << code;
    // Error codes are unique in the registry, so equal ones mean that the name and the lookup
    // refer to the same definition.
    EXPECT_EQ(registered->error_code, def->error_code) << code;
  }
}

TEST(Catalogue, MessagesFollowPatternsUnlessTheModuleGivesAnother) {
  const std::vector<std::pair<const Def*, std::string_view>> cases = {
      {&ErrHelicopterAttributesRequired, "at least one attribute must be provided"},
      {&ErrHospitalAttributesRequired, "at least one hospital attribute must be provided"},
      {&ErrMasterDataListFailed, "failed to list master data"},
      {&ErrUserListFailed, "failed to list users"},
      {&ErrHospitalListFailed, "failed to list hospital data"},
      {&ErrFleetStatusIDMismatch, "id does not match path id"},
      {&ErrTakeoverIDMismatch, "id does not match path uuid"},
      {&ErrAirRescuerChecklistIDMismatch, "id does not match path uuid"},
      {&ErrAirRescuerChecklistBaseNotFound, "base not found"},
      {&ErrBaseNotFound, "base not found"},
      {&ErrHospitalInvalidUUID, "hospital uuid is invalid"},
      {&ErrLandInvalidID, "land id is invalid"},
      {&ErrUserValidationFailed, "user validation failed"},
      {&ErrHospitalRelationDelete, "cannot delete hospital due to active relations"},
      {&ErrHealthInsuranceNotFound, "health insurance company not found"},
      {&ErrHelicopterFileNotFound, "helicopter file not found"},
      {&ErrRolePermissionNotFound, "permission not found"},
      {&ErrForcesPresentNameRequired, "forces present name is required"},
      {&ErrFlightGetFailed, "failed to get flight"},
      {&ErrContactInvalidJSON, "invalid json payload"},
      {&ErrPINBlocked, "PIN has been blocked"},
      {&ErrFleetStatusHelicopterInvalid, "referenced helicopter does not exist"},
  };
  for (const auto& [def, message] : cases) EXPECT_EQ(def->message, message) << def->code;
  // Two definitions may share a message, here "base not found", so callers have to tell them apart
  // by code and not by text.
  EXPECT_NE(ErrAirRescuerChecklistBaseNotFound.error_code, ErrBaseNotFound.error_code);
}

// In modules 03 to 31 a code's ending fixes its status.
TEST(Catalogue, EndingsOfCodesFixTheirStatus) {
  // No ending here is the tail of another, so a code matches at most one row, and codes with other
  // endings pass unchecked.
  const std::vector<std::pair<std::string_view, int>> endings = {
      {"_NOT_FOUND", 404},           {"_RELATION_DELETE_ERROR", 409}, {"_INVALID_PAYLOAD", 422},
      {"_INVALID_JSON", 400},        {"_INVALID_UUID", 422},          {"_INVALID_ID", 422},
      {"_VALIDATION_FAILED", 422},   {"_ID_REQUIRED", 422},           {"_ID_MISMATCH", 422},
      {"_ATTRIBUTES_REQUIRED", 422}, {"_NAME_REQUIRED", 422},         {"_CREATE_FAILED", 400},
      {"_UPDATE_FAILED", 400},       {"_DELETE_FAILED", 400},         {"_GET_FAILED", 400},
      {"_LIST_FAILED", 400}};
  for (const Def& def : Registry()) {
    // Module codes are two digits with a leading zero, so comparing them as text gives numeric
    // order: "02" is skipped, "10" is not.
    if (def.error_code.module_code() < "03") continue;
    for (const auto& [ending, status] : endings) {
      if (EndsWith(def.code, ending)) {
        EXPECT_EQ(def.status, status) << def.code;
      }
    }
  }
}

TEST(AppError, NewCopiesTheDefinitionAndLeavesItUnchanged) {
  auto e = New(ErrDataNotFound);
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(e->code, "DATA_NOT_FOUND");
  EXPECT_EQ(e->error_code, "4040002");
  EXPECT_EQ(e->title, "Not found");
  EXPECT_EQ(e->message, "data not found");
  EXPECT_FALSE(e->source);
  EXPECT_FALSE(e->cause);
  EXPECT_FALSE(e->detail.has_value());

  // Writes to the raised error and then reads the named definition, the registry entry and a
  // second New, which would show the change if New shared storage with the definition.
  e->message = "hospital 7 is gone";
  e->status = 410;
  EXPECT_EQ(ErrDataNotFound.message, "data not found");
  EXPECT_EQ(FindByCode("DATA_NOT_FOUND")->message, "data not found");
  EXPECT_EQ(New(ErrDataNotFound)->message, "data not found");
}

TEST(AppError, WithCauseKeepsTheCauseReachableAlongTheChain) {
  const kernel::Error cause("store: boom");
  auto e = WithCause(New(ErrInternal), cause);
  ASSERT_TRUE(e->cause);
  const kernel::Error raised(e);
  EXPECT_TRUE(raised.Is(cause));
  // As gives back the address of the wrapped object itself, so raised refers to what e points to
  // and not to a copy.
  EXPECT_EQ(raised.As<AppError>(), e.get());

  // Null goes in and null comes out, so adding a cause to an absent error doesn't create one.
  EXPECT_EQ(WithCause(nullptr, cause), nullptr);
}

}  // namespace
