/*
 * Gives each listed error its accessor, whose function-local static is built once and keeps one
 * identity.
 */
#include "files/errors.hpp"

namespace files {

#define OSKREN_FILES_DEFINE_ERROR(name, text) \
  const kernel::Error& name() {               \
    static const kernel::Error err(text);     \
    return err;                               \
  }
OSKREN_FILES_ERRORS(OSKREN_FILES_DEFINE_ERROR)
#undef OSKREN_FILES_DEFINE_ERROR

}  // namespace files
