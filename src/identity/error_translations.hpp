#pragma once
// The sign-in ("01") and security PIN ("02") answers to the identity
// service's sentinel errors; start-up registers them with the error
// translation.
#include <vector>

#include "kernel/translate.hpp"

namespace identity {

std::vector<kernel::apperrors::ModuleTranslation> ErrorTranslations();

}  // namespace identity
