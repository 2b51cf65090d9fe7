#include "core/schema/record.hpp"

#include "kernel/uuid.hpp"

namespace core::schema {

void AssignIdIfEmpty(Bytes& id) {
  if (id.empty()) id = kernel::uuidv7::MustBytes();
}

}  // namespace core::schema
