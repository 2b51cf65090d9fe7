#pragma once
// A log sink that keeps every line written to it, for tests that read what a
// component logged.
//
//   auto sink = std::make_shared<testenv::CaptureSink>();
//   kernel::log::Logger logger(kernel::log::Level::Debug, kernel::log::Format::JSON, sink);
//   ... sink->lines ...
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/log.hpp"

namespace testenv {

class CaptureSink final : public kernel::log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // A copy of the lines written so far.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace testenv
