#pragma once
// Log records kept for a test to read: a sink that holds every line written
// to it, and a capture that makes such a sink the default logger's for as
// long as it lives.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kernel/log.hpp"

namespace testenv {

// Keeps every record written to it, from any thread, in order.
class LineSink final : public kernel::log::Sink {
 public:
  void Write(std::string_view line) override;
  // The records so far, each with its newline.
  std::vector<std::string> Lines() const;
  // The records so far, one after the other.
  std::string Text() const;
  // The records so far, each parsed as a JSON object (for a JSON logger).
  std::vector<boost::json::object> Records() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// While alive, the default logger writes JSON at debug level into a LineSink;
// the logger that was the default before comes back when it ends.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }
  std::string Text() const { return sink_->Text(); }
  std::vector<boost::json::object> Records() const { return sink_->Records(); }
  // The records whose "msg" is msg.
  std::vector<boost::json::object> WithMsg(std::string_view msg) const;

 private:
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  kernel::log::Logger saved_;
};

}  // namespace testenv
