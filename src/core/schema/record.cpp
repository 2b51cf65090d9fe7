#include "core/schema/record.hpp"

#include "kernel/uuid.hpp"

namespace core::schema {

void AssignIdIfEmpty(Id& id) {
  if (id.Empty()) id = kernel::uuidv7::MustNew();
}

}  // namespace core::schema
