#pragma once
// The answers of the helicopter ("03") and fleet status ("31") handlers that
// name their own entities; start-up registers them with the error
// translation.
#include <vector>

#include "kernel/translate.hpp"

namespace fleet {

std::vector<kernel::apperrors::ModuleTranslation> ErrorTranslations();

}  // namespace fleet
