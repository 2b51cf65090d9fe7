// The role error table: each row's code and catalogue number, in the order
// the rows are tried.
#include <gtest/gtest.h>

#include <string>

#include "access/roles.hpp"
#include "core/entity/errors.hpp"

namespace {

// Passes a status, title and detail to ChooseErrorCode together with the role table and compares
// the code and number it picks with the expected pair. It works on plain values, so no server or
// database takes part. Several cases share a status and title and differ only in the detail:
// "Update failed" gives 4002521 for "failed to update permission" but 4002515 for "name is
// required". A status outside the table must give two empty strings.
TEST(RoleErrorTable, EachAnswerGetsItsRowsCodeAndTheEntrysOwnNumber) {
  struct Case {
    // Status, title and detail are the input; code and error_code are the expected answer. The
    // detail " Name cannot be EMPTY " must still find ROLE_NAME_REQUIRED, so letter case and outer
    // blanks may not matter there.
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {400, "Invalid JSON", "json: syntax error", "ROLE_INVALID_JSON", "4002505"},
      {400, "Create failed", "name is required", "ROLE_CREATE_FAILED", "4002514"},
      {400, "Update failed", "failed to update permission", "ROLE_PERMISSION_UPDATE_FAILED", "4002521"},
      {400, "Update failed", "name is required", "ROLE_UPDATE_FAILED", "4002515"},
      {400, "Delete failed", "failed to delete role", "ROLE_DELETE_FAILED", "4002516"},
      {400, "Assign failed", "failed to assign permission", "ROLE_ASSIGN_FAILED", "4002517"},
      {400, "Remove failed", "failed to remove permission", "ROLE_REMOVE_FAILED", "4002518"},
      {400, "List failed", "failed to list permission data", "ROLE_PERMISSION_LIST_FAILED", "4002520"},
      {400, "List failed", "failed to list role data", "ROLE_LIST_FAILED", "4002519"},
      // Any other 400 carries the 422 entry's own number.
      {400, "Invalid request", "permission", "ROLE_INVALID_PAYLOAD", "4222504"},
      {404, "Not found", "permission not found", "ROLE_PERMISSION_NOT_FOUND", "4042502"},
      {404, "Not found", "role not found", "ROLE_NOT_FOUND", "4042501"},
      {422, "Validation error", "permission_uuid is invalid UUID", "ROLE_INVALID_PERMISSION_UUID", "4222507"},
      {422, "Validation error", "permission_id is invalid UUID", "ROLE_INVALID_PERMISSION_UUID", "4222507"},
      {422, "Validation error", "uuid is invalid UUID", "ROLE_INVALID_UUID", "4222506"},
      {422, "Validation error", "id is required", "ROLE_ID_REQUIRED", "4222508"},
      {422, "Validation error", "id does not match path permission_uuid", "ROLE_ID_MISMATCH", "4222509"},
      {422, "Validation error", "at least one attribute must be provided", "ROLE_ATTRIBUTES_REQUIRED", "4222510"},
      {422, "Validation error", " Name cannot be EMPTY ", "ROLE_NAME_REQUIRED", "4222511"},
      {422, "Validation error", "permission_id cannot be empty", "ROLE_PERMISSION_ID_REQUIRED", "4222512"},
      {422, "Validation error", "permission_ids must not be empty", "ROLE_PERMISSION_IDS_EMPTY", "4222513"},
      {422, "Validation error", "requires_pin is required", "ROLE_PERMISSION_REQUIRES_PIN_REQUIRED", "4222522"},
      {422, "Validation error", "type is oneof", "ROLE_INVALID_PAYLOAD", "4222504"},
      // Other statuses are left to the general entries.
      {500, "Internal error", "role not found", "", ""},
  };
  for (const auto& c : cases) {
    const auto got =
        core::entity::ChooseErrorCode(access_admin::RoleErrorTable(), c.status, {.title = c.title, .detail = c.detail});
    // Code and number are compared separately because neither implies the other's row:
    // ROLE_INVALID_PAYLOAD is expected for both a 400 and a 422, each time with 4222504. The
    // streamed input tells which case failed.
    EXPECT_EQ(got.code, c.code) << c.status << " " << c.title << " " << c.detail;
    EXPECT_EQ(got.error_code, c.error_code) << c.status << " " << c.title << " " << c.detail;
  }
}

}  // namespace
