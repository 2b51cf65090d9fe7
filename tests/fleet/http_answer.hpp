#pragma once
// A JSON:API answer of the fleet routes as the HTTP tests read it.
#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace fleettest {

struct Answer {
  int status = 0;
  boost::json::value body;
  std::string raw;

  const boost::json::value& Data() const { return body.at("data"); }
  const boost::json::object& Attributes() const { return Data().at("attributes").as_object(); }
  const boost::json::object& Error() const { return body.at("errors").at(0).as_object(); }
  // A member of the first error ("pointer": its source pointer); "" when absent.
  std::string ErrorText(std::string_view key) const {
    const auto& e = Error();
    if (key == "pointer") {
      return e.contains("source") ? std::string(e.at("source").at("pointer").as_string()) : std::string();
    }
    return e.contains(key) ? std::string(e.at(key).as_string()) : std::string();
  }
};

}  // namespace fleettest
