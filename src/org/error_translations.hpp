#pragma once
// The answers of the hospital handlers ("11") that name their own entity;
// start-up registers them with the error translation.
#include <vector>

#include "kernel/translate.hpp"

namespace org {

std::vector<kernel::apperrors::ModuleTranslation> ErrorTranslations();

}  // namespace org
