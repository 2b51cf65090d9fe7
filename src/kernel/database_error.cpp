/*
 * Builds the not-found error once, so callers share one object.
 */
#include "kernel/database_error.hpp"

namespace kernel {

const Error& ErrRecordNotFound() {
  static const Error err("record not found");
  return err;
}

}  // namespace kernel
