#pragma once
// The structured logger: one record per line on standard output, JSON by
// default ("time", "level", "msg", then the attributes in order) or key=value
// text. Start-up installs the process logger as the default with the
// attribute component "api"; everything else logs through Default().
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/error.hpp"

namespace kernel::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn"/"warning", "error" in any case; anything else is info.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

using Value =
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, std::chrono::nanoseconds>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::nullptr_t) : key(std::move(k)), value(nullptr) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  // An error is written as its message text.
  Attr(std::string k, const kernel::Error& e) : key(std::move(k)), value(e.Message()) {}
  // A duration is written as integer nanoseconds in JSON, as duration text
  // ("1.5s", "250ms") in the text form.
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
};

enum class Format { JSON, Text };

// "text" in any case and with surrounding blanks is the text form; anything
// else (empty included) is JSON.
Format ParseFormat(std::string_view text);

// Where records go. The default sink writes whole lines to standard output.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;  // one record, newline included
  // Several whole records one after the other, each ending in a newline (a
  // record never holds one of its own). By default each is written in turn;
  // standard output takes them with one write.
  virtual void WriteBatch(std::string_view lines);
};
std::shared_ptr<Sink> StdoutSink();

class Logger {
 public:
  // Info level, JSON, standard output, no attributes.
  Logger();
  Logger(Level level, Format format, std::shared_ptr<Sink> sink);

  // A logger whose records carry attrs before their own.
  Logger With(std::initializer_list<Attr> attrs) const;
  // The same logger writing to sink instead (standard output when null).
  Logger WithSink(std::shared_ptr<Sink> sink) const;

  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(level_); }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Emit(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Emit(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Emit(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Emit(Level::Error, msg, attrs); }

  Level level() const { return level_; }
  Format format() const { return format_; }
  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  void Emit(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (Enabled(level)) Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }

  Level level_;
  Format format_;
  std::shared_ptr<Sink> sink_;
  std::vector<Attr> attrs_;
};

// The process logger from the logging section's level and format texts
// (ParseLevel, ParseFormat), writing to sink (standard output when null).
Logger New(std::string_view level, std::string_view format, std::shared_ptr<Sink> sink = nullptr);

// The process-wide default logger. SetDefault is called once at start-up,
// before any other task runs.
const Logger& Default();
void SetDefault(Logger logger);

}  // namespace kernel::log
