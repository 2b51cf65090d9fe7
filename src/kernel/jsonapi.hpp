#pragma once
// JSON:API success and error documents and their writers.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kernel/http/message.hpp"

namespace kernel::jsonapi {

struct ErrorSource {
  std::string pointer;  // omitted when empty
};

// One entry of "errors". Every member but status is left out when empty.
struct ErrorObject {
  std::string status;  // HTTP status as decimal text, always written
  std::string code;
  std::string error_code;
  std::string title;
  std::string detail;
  std::optional<ErrorSource> source;

  bool operator==(const ErrorObject&) const = default;
};

}  // namespace kernel::jsonapi
