/*
 * Gives every caller the same not-found error to match against.
 */
#include "files/storage/object_storage.hpp"

namespace files {

const kernel::Error& ErrUploadObjectNotFound() {
  // Built on first call; C++ makes this thread-safe.
  static const kernel::Error err("uploaded object not found in storage");
  return err;
}

}  // namespace files
