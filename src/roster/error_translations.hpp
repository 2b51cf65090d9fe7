#pragma once
// The answers of the takeover handlers ("30") that name their own entity,
// and the texts of the duty roster's duplicate entries by violated key;
// start-up registers them with the error translation.
#include <vector>

#include "kernel/translate.hpp"

namespace roster {

std::vector<kernel::apperrors::ModuleTranslation> ErrorTranslations();

}  // namespace roster
