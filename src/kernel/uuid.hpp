#pragma once
// New identifiers: time-ordered version-7 UUIDs for records, random
// version-4 texts for request ids.
#include <stdexcept>
#include <string>

#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace kernel::uuidv7 {

// Raised by MustNew and NewV4String when the random source fails: a fatal
// error of the operation in progress.
class RandomSourceFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new identifier: 48 bits of Unix milliseconds, the version 7, the RFC 9562
// variant and 74 random bits. Fails only when the random source does.
Result<Id> New();

// A new identifier; throws RandomSourceFailure.
Id MustNew();

// The canonical text of a new random version-4 UUID (request ids); throws
// RandomSourceFailure.
std::string NewV4String();

}  // namespace kernel::uuidv7
