/*
 * Collects log lines in memory and, while a LogCapture lives, routes the default logger into its
 * sink as JSON at Debug level.
 */
#include "support/log_capture.hpp"

#include <boost/json/parse.hpp>

namespace testenv {

void LineSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> LineSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LineSink::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

// Parses a copy from Lines(), so the lock is not held meanwhile; a line that is not a JSON object
// throws.
std::vector<boost::json::object> LineSink::Records() const {
  std::vector<boost::json::object> out;
  for (const auto& l : Lines()) out.push_back(boost::json::parse(l).as_object());
  return out;
}

// The previous default is saved before it is replaced, so nested captures must end in reverse
// order.
LogCapture::LogCapture() : saved_(kernel::log::Default()) {
  kernel::log::SetDefault(kernel::log::Logger(kernel::log::Level::Debug, kernel::log::Format::JSON, sink_));
}

LogCapture::~LogCapture() { kernel::log::SetDefault(saved_); }

std::vector<boost::json::object> LogCapture::WithMsg(std::string_view msg) const {
  std::vector<boost::json::object> out;
  for (auto& r : Records()) {
    const auto* m = r.if_contains("msg");
    if (m != nullptr && m->is_string() && m->as_string() == msg) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace testenv
