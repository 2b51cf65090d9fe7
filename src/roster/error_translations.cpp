/*
 * Ties the takeover module's errors to client answers: module "30" gets its not-found entry and
 * the general MySQL answers, and two unique keys get their own duplicate texts.
 */
#include "roster/error_translations.hpp"

#include "kernel/catalogue.hpp"

namespace roster {

std::vector<kernel::apperrors::ModuleTranslation> ErrorTranslations() {
  using namespace kernel::apperrors;
  // Kept in one local so that begin() and end() below belong to the same container.
  const auto general = GeneralMySQLAnswers();
  return {
      {.module = "30",
       .map = EntityMapper(
           {.not_found = &ErrTakeoverNotFound, .mysql = std::vector<MySQLAnswer>(general.begin(), general.end())}),
       .duplicate_key_details = {{"idx_roster_base_date", "roster already exists for the selected base and duty date"},
                                 {"idx_roster_crew_unique",
                                  "crew assignment already exists for the selected role and shift range"}}},
  };
}

}  // namespace roster
