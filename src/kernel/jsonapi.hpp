#pragma once
// JSON:API success and error documents and their writers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kernel/error.hpp"
#include "kernel/http/message.hpp"

namespace kernel::jsonapi {

struct ErrorSource {
  std::string pointer;  // omitted when empty

  bool operator==(const ErrorSource&) const = default;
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

// One resource built from a map of attributes: {"type","id","attributes"},
// id left out when empty, attributes left out when the map is empty, the
// attribute keys in byte order. Handlers with typed records build the same
// shape themselves in declared member order.
boost::json::value ResourceValue(std::string_view type, std::string_view id, const boost::json::object& attributes);
boost::json::value ResourceValue(std::string_view type, std::string_view id);

// The object of one error, every member but status left out when empty.
boost::json::value ErrorObjectValue(const ErrorObject& error);
// {"errors":[...]}, or {"errors":null} for nullopt.
boost::json::value ErrorDocumentValue(const std::optional<std::vector<ErrorObject>>& errors);
// {"data":...} and, when meta is given, "meta" after it.
boost::json::value DocumentValue(const boost::json::value& data, const boost::json::value* meta = nullptr);

// The writers set the status and send the document as "application/json".
// data and meta are JSON values built by the caller in declared member order.
Result<void> Write(http::Response& res, int status, const boost::json::value& data);
Result<void> WriteWithMeta(http::Response& res, int status, const boost::json::value& data,
                           const boost::json::value& meta);
// Sends the objects exactly as given; nullopt sends "errors":null. Marks the
// response as an errors document (Response::errors_document); the two
// writers above clear the mark.
Result<void> WriteErrors(http::Response& res, int status, const std::optional<std::vector<ErrorObject>>& errors);

}  // namespace kernel::jsonapi
