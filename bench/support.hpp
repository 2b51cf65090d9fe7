// What the bench programs share: their arguments, the load and CPU readings,
// a closed-loop measurement over many threads, a keep-alive HTTP client, the
// plain C API replaying recorded statements with kept prepared statements,
// and sequential timings.
#pragma once

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "args.hpp"
#include "core/db/db.hpp"
#include "kernel/error.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;
inline constexpr int kThreads = 64;

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(kernel::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
inline void Must(kernel::Result<void> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
}

// The first three fields of /proc/loadavg.
inline std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  double l1 = 0, l5 = 0, l15 = 0;
  const int n = std::fscanf(f, "%lf %lf %lf", &l1, &l5, &l15);
  std::fclose(f);
  if (n != 3) return "?";
  char out[64];
  std::snprintf(out, sizeof out, "%.2f %.2f %.2f", l1, l5, l15);
  return out;
}

struct Figures {
  double rate = 0;
  double p50_us = 0, p99_us = 0;
  double cpu_us = 0;  // of this process (server and clients, or the C API) per operation, with oskren-api
  double switches = 0;  // context switches of this process per operation, likewise
  double database_us = 0;  // of the database server per operation
  long long ops = 0;        // operations done
};

// The database server's process when it runs on this machine (its pid file
// is readable), else 0.
inline int g_database_pid = 0;
// The shipped server's process while it is measured (API_PID), else 0.
inline int g_shipped_pid = 0;

// CPU seconds of process pid, 0 when unknown.
inline double CPUSecondsOf(int pid) {
  if (pid <= 0) return 0;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // Fields 14 and 15 (user and system ticks) follow the name's closing parenthesis.
  const char* p = std::strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Usage {
  double cpu_seconds = 0;
  long switches = 0;  // voluntary and involuntary context switches
  double database_seconds = 0;
};
// Context switches of every thread of process pid, 0 when unknown.
inline long SwitchesOf(int pid) {
  if (pid <= 0) return 0;
  long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;  // a process that has ended has no tasks: 0
  for (const auto& task :
       std::filesystem::directory_iterator(tasks, std::filesystem::directory_options::skip_permission_denied, ec)) {
    std::FILE* f = std::fopen((task.path() / "status").c_str(), "r");
    if (!f) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long n = 0;
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) {
        total += n;
      }
    }
    std::fclose(f);
  }
  return total;
}

// This process's use, with the shipped server's while it is measured.
inline Usage ProcessUsage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6 + CPUSecondsOf(g_shipped_pid),
          u.ru_nvcsw + u.ru_nivcsw + SwitchesOf(g_shipped_pid), CPUSecondsOf(g_database_pid)};
}

// Runs op(thread) on `threads` threads for the given time; the rate and the
// latency percentiles of the operations.
template <class Op>
Figures Measure(double seconds, int thread_count, Op op) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> all;
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> mine;
      mine.reserve(100000);
      while (!stop.load(std::memory_order_relaxed)) {
        auto start = Clock::now();
        if (!op(t)) {
          ++failed;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  auto start = Clock::now();
  const Usage usage_start = ProcessUsage();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage usage_end = ProcessUsage();
  if (failed) std::fprintf(stderr, "%ld operations failed\n", failed.load());
  Figures f;
  f.ops = static_cast<long long>(all.size());
  f.rate = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    f.cpu_us = (usage_end.cpu_seconds - usage_start.cpu_seconds) * 1e6 / static_cast<double>(all.size());
    f.switches = static_cast<double>(usage_end.switches - usage_start.switches) / static_cast<double>(all.size());
    f.database_us =
        (usage_end.database_seconds - usage_start.database_seconds) * 1e6 / static_cast<double>(all.size());
  }
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

// The figures of the round with the median rate.
inline Figures Median(std::vector<Figures> v) {
  std::sort(v.begin(), v.end(), [](const Figures& x, const Figures& y) { return x.rate < y.rate; });
  return v[v.size() / 2];
}

// ---- the client: one keep-alive connection per thread ----

class Client {
 public:
  Client(std::uint16_t port, std::string request) : request_(std::move(request)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect to the server");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }

  // One request and its whole answer; true for a 200. The first other
  // answer of the process is printed.
  bool Get() {
    if (Send(request_) == 200) return true;
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) std::fprintf(stderr, "first refusal: %.200s\n", buf_.c_str());
    return false;
  }
  // Another request on the same connection; its status, 0 when the
  // connection failed.
  int Send(const std::string& request) {
    last_status_ = 0;
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return 0;
    }
    buf_.clear();
    std::size_t header_end = std::string::npos, length = 0;
    char chunk[65536];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buf_.append(chunk, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = buf_.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        auto at = buf_.find("Content-Length: ");
        if (at == std::string::npos) at = buf_.find("content-length: ");
        if (at == std::string::npos || at > header_end) return 0;
        length = std::strtoul(buf_.c_str() + at + 16, nullptr, 10);
      }
      if (buf_.size() >= header_end + 4 + length) break;
    }
    last_body_ = buf_.substr(header_end + 4, length);
    last_status_ = std::atoi(buf_.c_str() + 9);
    return last_status_;
  }
  const std::string& LastBody() const { return last_body_; }
  int LastStatus() const { return last_status_; }

 private:
  int fd_ = -1;
  std::string request_;
  std::string buf_;
  std::string last_body_;
  int last_status_ = 0;
};

// ---- the anchor: the recorded statements with kept prepared statements ----

struct Recorded {
  std::string sql;
  core::db::Params params;
};

class Plain {
 public:
  Plain(const Args& a, const std::vector<Recorded>& statements) {
    m_ = mysql_init(nullptr);
    if (!mysql_real_connect(m_, a.host.c_str(), a.user.c_str(), a.password.c_str(), a.database.c_str(), a.port, nullptr,
                            0)) {
      Die(std::string("connect: ") + mysql_error(m_));
    }
    mysql_query(m_, "SET time_zone = '+00:00'");
    for (const auto& r : statements) Add(r);
  }
  ~Plain() {
    for (auto& s : statements_) mysql_stmt_close(s.stmt);
    mysql_close(m_);
  }

  // Every statement of one request, every row read; false on a failure.
  // With a pause, the thread spins that long after each statement, as a
  // server computes between the statements of a request.
  bool RunAll(std::chrono::microseconds pause = {}) {
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      if (!RunOne(i)) return false;
      if (pause.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
        }
      }
    }
    return true;
  }
  // Statement i alone.
  bool RunOne(std::size_t i) {
    auto& s = statements_[i];
    if (mysql_stmt_bind_param(s.stmt, s.binds.data()) != 0 || mysql_stmt_execute(s.stmt) != 0) return false;
    if (mysql_stmt_store_result(s.stmt) != 0) return false;
    mysql_stmt_free_result(s.stmt);
    return true;
  }
  // A plain statement without a result, or one whose rows are thrown away.
  void Run(const std::string& sql) {
    if (mysql_query(m_, sql.c_str()) != 0) Die("query: " + sql + ": " + mysql_error(m_));
    if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
  }
  // The last column of the first row as a number.
  long long Number(const std::string& sql) {
    if (mysql_query(m_, sql.c_str()) != 0) Die("query: " + sql + ": " + mysql_error(m_));
    MYSQL_RES* r = mysql_store_result(m_);
    MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr;
    const unsigned last = r ? mysql_num_fields(r) - 1 : 0;  // the value of SHOW STATUS, the count of SELECT
    long long n = row && row[last] ? std::atoll(row[last]) : -1;
    if (r) mysql_free_result(r);
    return n;
  }

 private:
  struct Statement {
    MYSQL_STMT* stmt = nullptr;
    std::vector<MYSQL_BIND> binds;
    std::vector<std::string> texts;  // buffers of text and byte parameters
    std::vector<long long> ints;
    std::vector<double> reals;
    std::vector<MYSQL_TIME> times;
  };

  void Add(const Recorded& r) {
    // IN (?) lists expand to one placeholder per element, as the data layer does.
    std::string sql;
    core::db::Params flat;
    std::size_t next = 0;
    for (char c : r.sql) {
      if (c != '?' || next >= r.params.size()) {
        sql += c;
        continue;
      }
      const auto& p = r.params[next++];
      if (!p.IsList()) {
        sql += '?';
        flat.push_back(p);
      } else if (p.Items().empty()) {
        sql += "NULL";
      } else {
        for (std::size_t i = 0; i < p.Items().size(); ++i) sql += i ? ", ?" : "?";
        flat.insert(flat.end(), p.Items().begin(), p.Items().end());
      }
    }
    Statement s;
    s.stmt = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(s.stmt, sql.data(), sql.size()) != 0) {
      Die("prepare: " + sql + ": " + mysql_stmt_error(s.stmt));
    }
    const std::size_t n = flat.size();
    s.binds.resize(std::max<std::size_t>(n, 1));
    s.texts.reserve(n);
    s.ints.reserve(n);
    s.reals.reserve(n);
    s.times.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = s.binds[i];
      const auto& v = flat[i];
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, std::uint64_t>) {
              s.ints.push_back(static_cast<long long>(x));
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = &s.ints.back();
            } else if constexpr (std::is_same_v<T, std::string>) {
              s.texts.push_back(x);
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = s.texts.back().data();
              b.buffer_length = s.texts.back().size();
            } else if constexpr (std::is_same_v<T, core::db::Blob>) {
              s.texts.emplace_back(x.begin(), x.end());
              b.buffer_type = MYSQL_TYPE_BLOB;
              b.buffer = s.texts.back().data();
              b.buffer_length = s.texts.back().size();
            } else if constexpr (std::is_same_v<T, double>) {
              s.reals.push_back(x);
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = &s.reals.back();
            } else if constexpr (std::is_same_v<T, kernel::Id>) {
              s.texts.emplace_back(reinterpret_cast<const char*>(x.Data().data()), kernel::Id::kSize);
              b.buffer_type = MYSQL_TYPE_BLOB;
              b.buffer = s.texts.back().data();
              b.buffer_length = kernel::Id::kSize;
            } else if constexpr (std::is_same_v<T, core::db::TimePoint>) {
              const auto secs = std::chrono::floor<std::chrono::seconds>(x);
              const auto day = std::chrono::floor<std::chrono::days>(secs);
              const std::chrono::year_month_day ymd{day};
              const std::chrono::hh_mm_ss hms{secs - day};
              MYSQL_TIME t{};
              t.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
              t.month = static_cast<unsigned>(ymd.month());
              t.day = static_cast<unsigned>(ymd.day());
              t.hour = static_cast<unsigned>(hms.hours().count());
              t.minute = static_cast<unsigned>(hms.minutes().count());
              t.second = static_cast<unsigned>(hms.seconds().count());
              t.time_type = MYSQL_TIMESTAMP_DATETIME;
              s.times.push_back(t);
              b.buffer_type = MYSQL_TYPE_DATETIME;
              b.buffer = &s.times.back();
            } else {
              Die("a parameter kind the replay does not know");
            }
          },
          v.value());
    }
    statements_.push_back(std::move(s));
  }

  MYSQL* m_ = nullptr;
  std::vector<Statement> statements_;

 public:
  MYSQL* Raw() { return m_; }
};

// Milliseconds of op run one at a time: the median of up to `times` runs
// within about `seconds`, and the slowest but one percent.
struct Sequential {
  double median_ms = 0, p99_ms = 0;
  std::size_t runs = 0;
};
template <class Op>
Sequential Time(int times, double seconds, Op op) {
  std::vector<double> ms;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 0; i < times && (i < 3 || Clock::now() < end); ++i) {
    auto start = Clock::now();
    if (!op()) Die("a timed operation failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.size()};
}

inline void PrintTime(const char* what, const Sequential& t) {
  std::printf("  %-52s %9.3f %9.3f %6zu\n", what, t.median_ms, t.p99_ms, t.runs);
}

// The database server's process id when it runs on this machine (its pid
// file is readable), else 0.
inline int DatabasePid(MYSQL* m) {
  int pid = 0;
  if (mysql_query(m, "SELECT @@pid_file") != 0) return 0;
  if (MYSQL_RES* r = mysql_store_result(m)) {
    if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) {
      if (std::FILE* f = std::fopen(row[0], "r")) {
        if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
        std::fclose(f);
      }
    }
    mysql_free_result(r);
  }
  return pid;
}

}  // namespace bench
