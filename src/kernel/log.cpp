#include "kernel/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <boost/json.hpp>

#include "kernel/json.hpp"

namespace kernel::log {
namespace {

class StdoutSinkImpl final : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 3339 in the local zone with the given number of fraction digits.
std::string TimeText(int fractionDigits) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  std::string f(frac);
  f.resize(1 + fractionDigits);
  if (fractionDigits == 9) {  // trim trailing zeros, as a variable-length fraction does
    while (f.size() > 1 && f.back() == '0') f.pop_back();
    if (f.size() == 1) f.clear();
  }
  out += f;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[8];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
    out += z;
  }
  return out;
}

std::string DurationText(std::chrono::nanoseconds d);

boost::json::value ToJSON(const Value& v) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return nullptr;
        else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return static_cast<std::int64_t>(x.count());
        else return boost::json::value(x);
      },
      v);
}

std::string ToText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "<nil>";
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return DurationText(x);
        else if constexpr (std::is_same_v<T, double>) return kernel::json::Encode(boost::json::value(x));
        else return std::to_string(x);
      },
      v);
}

std::string Quote(const std::string& s) {
  bool needs = s.empty();
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) needs = true;
  }
  if (!needs) return s;
  return kernel::json::Encode(boost::json::value(s));
}

std::string DurationText(std::chrono::nanoseconds d) {
  // Compact human form: 1.5s, 250ms, 3µs, 12ns, 1h2m3s.
  long long n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  auto frac = [](unsigned long long v, unsigned long long unit, const char* suffix) {
    std::string s = std::to_string(v / unit);
    unsigned long long r = v % unit;
    if (r) {
      std::string f = std::to_string(r + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + suffix;
  };
  std::string out;
  if (u < 1000ULL) out = std::to_string(u) + "ns";
  else if (u < 1000000ULL) out = frac(u, 1000ULL, "µs");
  else if (u < 1000000000ULL) out = frac(u, 1000000ULL, "ms");
  else {
    unsigned long long h = u / 3600000000000ULL, rem = u % 3600000000000ULL;
    unsigned long long m = rem / 60000000000ULL;
    rem %= 60000000000ULL;
    if (h) out += std::to_string(h) + "h";
    if (h || m) out += std::to_string(m) + "m";
    out += frac(rem, 1000000000ULL, "s");
  }
  return neg ? "-" + out : out;
}

std::mutex g_default_mu;
Logger* g_default = nullptr;

}  // namespace

Level ParseLevel(std::string_view text) {
  auto t = Lower(text);
  if (t == "debug") return Level::Debug;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  return Level::Info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::shared_ptr<Sink> StdoutSink() {
  static auto sink = std::make_shared<StdoutSinkImpl>();
  return sink;
}

Logger::Logger() : Logger(Level::Info, Format::JSON, StdoutSink()) {}

Logger::Logger(Level level, Format format, std::shared_ptr<Sink> sink)
    : level_(level), format_(format), sink_(sink ? std::move(sink) : StdoutSink()) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger copy = *this;
  copy.attrs_.insert(copy.attrs_.end(), attrs.begin(), attrs.end());
  return copy;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  if (format_ == Format::JSON) {
    boost::json::object o;
    o["time"] = TimeText(9);
    o["level"] = LevelName(level);
    o["msg"] = msg;
    for (const auto& a : attrs_) o[a.key] = ToJSON(a.value);
    for (const auto& a : attrs) o[a.key] = ToJSON(a.value);
    line = kernel::json::Encode(o);
  } else {
    line = "time=" + TimeText(3) + " level=" + std::string(LevelName(level)) + " msg=" + Quote(std::string(msg));
    auto add = [&](const Attr& a) { line += " " + a.key + "=" + Quote(ToText(a.value)); };
    for (const auto& a : attrs_) add(a);
    for (const auto& a : attrs) add(a);
  }
  line.push_back('\n');
  sink_->Write(line);
}

const Logger& Default() {
  std::lock_guard lock(g_default_mu);
  static Logger fallback;
  return g_default ? *g_default : fallback;
}

void SetDefault(Logger logger) {
  std::lock_guard lock(g_default_mu);
  delete g_default;
  g_default = new Logger(std::move(logger));
}

}  // namespace kernel::log
