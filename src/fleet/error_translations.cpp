/*
 * Builds the two tables that turn a MySQL error number or a missing row into a catalogue error,
 * one for module "03" and one for module "31". A shared lambda supplies the numbers that both have
 * in common, and each entity then appends its own answers for 1062 and 1451 before the list is
 * moved into its mapper.
 */
#include "fleet/error_translations.hpp"

#include "kernel/catalogue.hpp"

namespace fleet {

std::vector<kernel::apperrors::ModuleTranslation> ErrorTranslations() {
  using namespace kernel::apperrors;
  // A value the database refuses is an invalid payload; a duplicate and a
  // still-referenced row answer 409.
  const auto invalid_payload = [](const Def* payload, const Def* missing_reference) {
    return std::vector<MySQLAnswer>{{1048, payload}, {1292, payload}, {1366, payload},
                                    {3819, payload}, {4025, payload}, {1452, missing_reference}};
  };
  // Both arguments are the same error, so 1452 answers as an invalid payload too; fleet status
  // below gives 1452 its own helicopter error.
  auto helicopter = invalid_payload(&ErrHelicopterInvalidPayload, &ErrHelicopterInvalidPayload);
  helicopter.insert(helicopter.end(), {{1062, &ErrHelicopterDuplicate}, {1451, &ErrHelicopterRelationDelete}});
  auto fleet_status = invalid_payload(&ErrFleetStatusInvalidPayload, &ErrFleetStatusHelicopterInvalid);
  fleet_status.insert(fleet_status.end(), {{1062, &ErrFleetStatusDuplicate}, {1451, &ErrFleetStatusRelationDelete}});
  return {
      {.module = "03",
       .map = EntityMapper({.not_found = &ErrHelicopterNotFound,
                            .relation_delete = &ErrHelicopterRelationDelete,
                            .mysql = std::move(helicopter),
                            .reauth_method = &ErrHelicopterInvalidPayload})},
      {.module = "31",
       .map = EntityMapper({.not_found = &ErrFleetStatusNotFound,
                            .relation_delete = &ErrFleetStatusRelationDelete,
                            .mysql = std::move(fleet_status)})},
  };
}

}  // namespace fleet
