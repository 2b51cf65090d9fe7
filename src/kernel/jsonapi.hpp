#pragma once
// JSON:API success and error documents and their writers.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kernel/error.hpp"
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

// The writers set the status and send the document as "application/json".
// data and meta are JSON values built by the caller in declared member order.
Result<void> Write(http::Response& res, int status, const boost::json::value& data);
Result<void> WriteWithMeta(http::Response& res, int status, const boost::json::value& data,
                           const boost::json::value& meta);
// Sends the objects exactly as given; nullopt sends "errors":null.
Result<void> WriteErrors(http::Response& res, int status, const std::optional<std::vector<ErrorObject>>& errors);

}  // namespace kernel::jsonapi
