#include "org/error_translations.hpp"

#include "kernel/catalogue.hpp"

namespace org {

std::vector<kernel::apperrors::ModuleTranslation> ErrorTranslations() {
  using namespace kernel::apperrors;
  // A duplicate hospital has no answer of its own: it is a failed business
  // rule (422) like any other duplicate.
  const Def* payload = &ErrHospitalInvalidPayload;
  return {
      {.module = "11",
       .map = EntityMapper({.not_found = &ErrHospitalNotFound,
                            .relation_delete = &ErrHospitalRelationDelete,
                            .mysql = {{1048, payload},
                                      {1292, payload},
                                      {1366, payload},
                                      {3819, payload},
                                      {4025, payload},
                                      {1452, payload},
                                      {1451, &ErrHospitalRelationDelete}}})},
  };
}

}  // namespace org
