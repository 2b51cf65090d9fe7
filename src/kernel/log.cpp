/*
 * Builds each record as one complete line, JSON or key=value text, and hands it to a sink in a
 * single call. A record passes the level check, gets its time stamp, then the message, the
 * logger's own attributes and those of the call. Logging leaves a logger unchanged, and With and
 * WithSink return altered copies. The default logger sits behind a mutex-guarded pointer, with a
 * built-in fallback until one is installed.
 */
#include "kernel/log.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "kernel/duration.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace kernel::log {
namespace {

class StdoutSinkImpl final : public Sink {
 public:
  void Write(std::string_view line) override {
    // Held across the write and the flush, so records from several threads do not mix on this
    // sink.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void WriteBatch(std::string_view lines) override { Write(lines); }

 private:
  std::mutex mu_;
};

std::string Normalized(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

// RFC 3339 in the local zone. With trim, up to nine fraction digits without
// trailing zeros (none at all on a whole second); otherwise exactly digits.
std::string TimeText(std::chrono::system_clock::time_point now, int digits, bool trim) {
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  // Before 1970 the remainder is negative; borrowing a second makes it a forward fraction: -0.5 s
  // gives second 0 and -500000000, then second -1 and 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  // Takes the dot and the leading fraction digits, cut and not rounded: 3 digits of .123987654
  // give ".123". digits must not exceed nine.
  std::string f(frac, 1 + digits);
  if (trim) {
    while (f.size() > 1 && f.back() == '0') f.pop_back();
    if (f.size() == 1) f.clear();
  }
  out += f;
  // 19800 seconds give 330 and "+05:30". The sign is written apart from the absolute value, so
  // -210 gives "-03:30" with no second minus in the minutes.
  int off = static_cast<int>(tm.tm_gmtoff / 60);  // whole minutes
  if (off == 0) {
    out += 'Z';
  } else {
    int a = std::abs(off);
    char z[16];
    std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', (a / 60) % 100, a % 60);
    out += z;
  }
  return out;
}

// Shortest text of d with the exponent form below 1e-4 and from 1e6 on.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // atoi reads the signed exponent after the "e": 1000000 is "1e+06", exponent 6, and stays so;
  // 999999 has 5 and is written out. 0.0001 has -4 and is also written out.
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (d != 0 && (exp < -4 || exp >= 6)) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// bool and double have branches before the catch-all because std::to_string would accept both,
// printing true as 1 and 0.1 as 0.100000. A duration is a bare count: 1.5 s gives 1500000000.
void AppendJSON(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          out += "null";
        else if constexpr (std::is_same_v<T, bool>)
          out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>)
          json::AppendString(out, x, json::Style::Log);
        else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
          out += std::to_string(x.count());
        else if constexpr (std::is_same_v<T, double>)
          json::AppendDouble(out, x);
        else
          out += std::to_string(x);
      },
      v);
}

// The result is raw; AppendText adds quotes where needed. Unlike in the JSON form, NaN and
// infinities keep their names here.
std::string ToText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return "<nil>";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
          return kernel::FormatDuration(x);
        else if constexpr (std::is_same_v<T, double>)
          return FloatText(x);
        else
          return std::to_string(x);
      },
      v);
}

// Unicode blanks, controls and formatting characters, and the replacement
// character, which a text value must not carry unquoted.
bool NeedsQuotingRune(char32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 || (c >= 0xE000 && c <= 0xF8FF) ||
         c == 0xFEFF || c >= 0xFFF9;
}

// Empty texts, blanks, "=", double quotes, control characters and invalid
// UTF-8 need quotes; a backslash alone does not.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The space and everything below it, tabs and newlines included, would break the split into
      // key=value pairs.
      if (c <= ' ' || c == '=' || c == '"') return true;
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = text::DecodeUTF8(s.substr(i), cp);
    if (n == 0 || cp == 0xFFFD || NeedsQuotingRune(cp)) return true;
    i += n;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s))
    out += kernel::Quote(s);
  else
    out += s;
}

std::mutex g_default_mu;
const Logger* g_default = nullptr;

}  // namespace

Level ParseLevel(std::string_view text) {
  auto t = Normalized(text);
  if (t == "debug") return Level::Debug;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  return Level::Info;
}

Format ParseFormat(std::string_view text) { return Normalized(text) == "text" ? Format::Text : Format::JSON; }

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void Sink::WriteBatch(std::string_view lines) {
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    // Keeps the newline with its record; a last piece without one is written as it stands. n is at
    // least 1, so the loop ends.
    const auto n = end == std::string_view::npos ? lines.size() : end + 1;
    Write(lines.substr(0, n));
    lines.remove_prefix(n);
  }
}

std::shared_ptr<Sink> StdoutSink() {
  // One sink for the whole process, so loggers on standard output share its mutex.
  static auto sink = std::make_shared<StdoutSinkImpl>();
  return sink;
}

Logger::Logger() : Logger(Level::Info, Format::JSON, StdoutSink()) {}

// A null sink is replaced here, which is why Log can call sink_ without a test.
Logger::Logger(Level level, Format format, std::shared_ptr<Sink> sink)
    : level_(level), format_(format), sink_(sink ? std::move(sink) : StdoutSink()) {}

Logger New(std::string_view level, std::string_view format, std::shared_ptr<Sink> sink) {
  return Logger(ParseLevel(level), ParseFormat(format), std::move(sink));
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // The copy shares the sink. A key already present is not replaced: both attributes are written,
  // the older first.
  Logger copy = *this;
  copy.attrs_.insert(copy.attrs_.end(), attrs.begin(), attrs.end());
  return copy;
}

Logger Logger::WithSink(std::shared_ptr<Sink> sink) const {
  Logger copy = *this;
  copy.sink_ = sink ? std::move(sink) : StdoutSink();
  return copy;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  std::string line;
  line.reserve(128);
  if (format_ == Format::JSON) {
    line += "{\"time\":\"";
    // TimeText yields nothing that JSON must escape, so it goes in directly between the quotes;
    // the same holds for LevelName.
    line += TimeText(now, 9, true);
    line += "\",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    json::AppendString(line, msg, json::Style::Log);
    auto add = [&](const Attr& a) {
      line.push_back(',');
      json::AppendString(line, a.key, json::Style::Log);
      line.push_back(':');
      AppendJSON(line, a.value);
    };
    for (const auto& a : attrs_) add(a);
    for (const auto& a : attrs) add(a);
    line.push_back('}');
  } else {
    line += "time=";
    line += TimeText(now, 3, false);
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    AppendText(line, msg);
    auto add = [&](const Attr& a) {
      line.push_back(' ');
      AppendText(line, a.key);
      line.push_back('=');
      AppendText(line, ToText(a.value));
    };
    for (const auto& a : attrs_) add(a);
    for (const auto& a : attrs) add(a);
  }
  line.push_back('\n');
  sink_->Write(line);
}

const Logger& Default() {
  std::lock_guard lock(g_default_mu);
  // Built on the first call, under the lock, and kept until exit, so the returned reference stays
  // valid.
  static const Logger fallback;
  return g_default ? *g_default : fallback;
}

void SetDefault(Logger logger) {
  // Earlier defaults stay alive: a caller may still hold a reference.
  static std::vector<std::unique_ptr<const Logger>> installed;
  std::lock_guard lock(g_default_mu);
  // The unique_ptr keeps each logger at its address when the vector grows, so g_default and
  // references already handed out stay valid.
  installed.push_back(std::make_unique<const Logger>(std::move(logger)));
  g_default = installed.back().get();
}

}  // namespace kernel::log
