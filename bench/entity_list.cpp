// The road of one request through the entity frame: GET
// /api/v1/vocation/get-all with 20 rows, signed in with a real access cookie,
// through the default middleware chain, the token check, the permission
// check, the list statement and the JSON:API rendering, at 64 connections,
// next to the very statements that request runs (recorded from it,
// parameters included) executed by the plain C API with kept prepared
// statements from 64 threads: the database's own ceiling for that work.
// When API_PORT, API_COOKIE and API_PID name a running oskren-api on the same
// database (bench/entity starts one), the same list on it is measured in the
// same rounds, its process's CPU and switches counted with the clients'.
// Then the same list on 100,000 live rows at one connection: the request,
// each of its statements alone, the default page and the count alone, and a
// search (a %text% LIKE, which no index serves). Last, the cost of rendering
// one 20-row page.
//
//   oskren-bench-entity <host> <port> <user> <password> <database> [seconds per run]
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

#include "catalogs/catalogs.hpp"
#include "catalogs/vocation.hpp"
#include "core/db/db.hpp"
#include "core/entity/frame.hpp"
#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "core/server/server.hpp"
#include "files/records.hpp"
#include "identity/auth.hpp"
#include "identity/auth_service.hpp"
#include "identity/store/records.hpp"
#include "identity/store/role.hpp"
#include "identity/seed.hpp"
#include "identity/store/token_store.hpp"
#include "kernel/log.hpp"
#include "kernel/sortkey.hpp"
#include "org/records.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 64;

struct Args {
  std::string host, user, password, database;
  unsigned port = 3306;
  double seconds = 5;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(kernel::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
void Must(kernel::Result<void> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
}

// The first three fields of /proc/loadavg.
std::string LoadAverage() {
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
};

// The database server's process when it runs on this machine (its pid file
// is readable), else 0.
int g_database_pid = 0;
// The shipped server's process while it is measured (API_PID), else 0.
int g_shipped_pid = 0;

// CPU seconds of process pid, 0 when unknown.
double CPUSecondsOf(int pid) {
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
long SwitchesOf(int pid) {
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
Usage ProcessUsage() {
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

  // One request and its whole answer; true for a 200.
  bool Get() {
    if (send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
      return false;
    }
    buf_.clear();
    std::size_t header_end = std::string::npos, length = 0;
    char chunk[65536];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = buf_.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        auto at = buf_.find("Content-Length: ");
        if (at == std::string::npos) at = buf_.find("content-length: ");
        if (at == std::string::npos || at > header_end) return false;
        length = std::strtoul(buf_.c_str() + at + 16, nullptr, 10);
      }
      if (buf_.size() >= header_end + 4 + length) break;
    }
    last_body_ = buf_.substr(header_end + 4, length);
    if (buf_.compare(9, 3, "200") == 0) return true;
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) std::fprintf(stderr, "first refusal: %.200s\n", buf_.c_str());
    return false;
  }
  const std::string& LastBody() const { return last_body_; }

 private:
  int fd_ = -1;
  std::string request_;
  std::string buf_;
  std::string last_body_;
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
  bool RunAll() {
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      if (!RunOne(i)) return false;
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
    if (mysql_stmt_prepare(s.stmt, sql.data(), sql.size()) != 0) Die("prepare: " + sql);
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

void PrintTime(const char* what, const Sequential& t) {
  std::printf("  %-52s %9.3f %9.3f %6zu\n", what, t.median_ms, t.p99_ms, t.runs);
}

std::vector<Recorded> Record(core::db::Pool& pool, std::uint16_t port, const std::string& request) {
  std::vector<Recorded> statements;
  std::mutex mu;
  pool.SetStatementRecorder([&](std::string_view sql, const core::db::Params& params) {
    std::lock_guard lock(mu);
    statements.push_back({std::string(sql), params});
  });
  {
    Client probe(port, request);
    if (!probe.Get()) Die("the list answered other than 200: " + probe.LastBody());
  }
  pool.SetStatementRecorder(nullptr);
  return statements;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s host port user password database [seconds]\n", argv[0]);
    return 2;
  }
  Args a{argv[1],
         argv[3],
         argv[4],
         argv[5],
         static_cast<unsigned>(std::atoi(argv[2])),
         argc > 6 ? std::atof(argv[6]) : 5.0};
  kernel::log::SetDefault(kernel::log::New("error", "json"));
  const auto ctx = kernel::Context::Background();

  core::db::ConnectionOptions options{
      .user = a.user, .password = a.password, .host = a.host, .port = a.port, .database = a.database};
  auto pool = Must(core::db::Pool::Open(options), "open");
  pool->SetMaxOpenConns(kThreads);
  pool->SetMaxIdleConns(kThreads);

  std::vector<core::db::Table> all;
  for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables(), org::Tables(), catalogs::Tables()}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  Must(core::schema::AutoMigrate(ctx, *pool, core::schema::BuildMigrationList(all)), "migrate");
  Must(identity::SeedRoles(ctx, *pool), "seed roles");
  Must(identity::SeedPermissions(ctx, *pool), "seed permissions");
  Must(identity::SeedRolePermissions(ctx, *pool), "seed role permissions");

  // A signed-in administrator and 20 vocations.
  core::db::Handle handle(pool);
  auto repo = std::make_shared<identity::AuthRepository>(handle);
  auto roles = std::make_shared<identity::DBRoleRepository>(handle);
  auto store = std::make_shared<identity::DBTokenStore>(handle);
  kernel::config::AuthConfig cfg;
  cfg.JWTAccessSecret = "bench-access-secret";
  cfg.JWTRefreshSecret = "bench-refresh-secret";
  cfg.PasswordPepper = "bench-pepper";
  auto auth =
      identity::NewAuthService(repo, roles, store, nullptr, {.Config = cfg, .DisableLegacyNoopEmailQueue = true});
  auto admin = Must(pool->QueryOne(ctx, "SELECT `id` FROM `roles` WHERE `code` = 'admin'"), "admin role");
  identity::User user;
  user.email = "bench@example.test";
  user.first_name = "Bench";
  user.last_name = "User";
  user.role_id = admin.Get<kernel::Id>(0);
  Must(repo->CreateUser(ctx, user), "create user");
  auto tokens = Must(auth->IssueTokensWithClientAndDeviceType(ctx, user, "bench", "127.0.0.1", "web"), "tokens");

  const core::entity::Frame<catalogs::Vocation> frame(catalogs::VocationEntity(), pool);
  for (int i = 0; i < 20; ++i) {
    catalogs::Vocation v;
    v.name = "Vocation " + std::to_string(i);
    v.sortkey = i;
    v.note = "a note about vocation " + std::to_string(i);
    v.created_by = v.updated_by = user.id;
    Must(frame.Create(ctx, v), "create vocation");
  }

  kernel::http::Router app;
  kernel::config::HTTPConfig http;
  http.RateLimitMax = 1'000'000'000;  // the limiter is not what is measured
  http.RateLimitWindow = std::chrono::seconds(1);
  Must(core::middleware::UseDefaultMiddlewares(app, http), "middleware");
  core::routes::RouteDependencies deps;
  deps.route_files[core::routes::RouteSlot::Vocation].push_back(
      catalogs::VocationRouteFile({pool, catalogs::IdentityGuards(auth.get())}));
  core::routes::RegisterRoutes(app, deps);
  core::server::ServerOptions server_options;
  if (const char* workers = std::getenv("WORKERS"))
    server_options.worker_threads = std::atoi(workers);  // 0: the default
  if (const char* io = std::getenv("IO_THREADS")) server_options.io_threads = std::atoi(io);  // 0: one per core
  core::server::Server server(app, server_options);
  std::thread serving([&] { (void)server.Listen("127.0.0.1:0"); });
  while (server.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto request_of = [&](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: bench\r\nCookie: " + auth->AccessCookieName() + "=" +
           tokens.access_token + "\r\n\r\n";
  };
  const std::string request = request_of("/api/v1/vocation/get-all");

  // One request, with every statement it runs recorded.
  const std::vector<Recorded> statements = Record(*pool, server.Port(), request);
  {
    Client probe(server.Port(), request);
    if (!probe.Get() || probe.LastBody().find("\"total\":20") == std::string::npos) {
      Die("unexpected list: " + probe.LastBody());
    }
  }
  // The shipped server, when the script started one on this database:
  // signed in as its own administrator, it lists the same 20 vocations.
  const char* api_port = std::getenv("API_PORT");
  const char* api_cookie = std::getenv("API_COOKIE");
  const int api_pid = std::getenv("API_PID") ? std::atoi(std::getenv("API_PID")) : 0;
  const bool shipped = api_port && *api_port && api_cookie && *api_cookie && api_pid > 0;
  const auto shipped_port = static_cast<std::uint16_t>(shipped ? std::atoi(api_port) : 0);
  const std::string shipped_request =
      shipped
          ? "GET /api/v1/vocation/get-all HTTP/1.1\r\nHost: bench\r\nCookie: " + std::string(api_cookie) + "\r\n\r\n"
          : "";
  if (shipped) {
    Client probe(shipped_port, shipped_request);
    if (!probe.Get() || probe.LastBody().find("\"total\":20") == std::string::npos) {
      Die("unexpected list from oskren-api: " + probe.LastBody());
    }
  }
  std::printf("load average at the start: %s\n", LoadAverage().c_str());
  std::printf("statements of one signed-in list request (20 rows): %zu\n", statements.size());
  for (const auto& s : statements) std::printf("  %s\n", s.sql.c_str());

  // The server runs at most as many requests' statements at once as it has
  // workers, so the like-for-like anchor is the C API from as many threads;
  // the C API from 64 threads (twice the database concurrency) is shown too.
  const int workers =
      server_options.worker_threads > 0 ? server_options.worker_threads : core::server::kDefaultWorkerThreads;
  std::vector<std::unique_ptr<Plain>> plain;
  std::vector<std::unique_ptr<Client>> clients;
  for (int t = 0; t < std::max(kThreads, workers); ++t) plain.push_back(std::make_unique<Plain>(a, statements));
  std::vector<std::unique_ptr<Client>> shipped_clients;
  for (int t = 0; t < kThreads; ++t) clients.push_back(std::make_unique<Client>(server.Port(), request));
  for (int t = 0; shipped && t < kThreads; ++t) {
    shipped_clients.push_back(std::make_unique<Client>(shipped_port, shipped_request));
  }

  // Kept prepared statements: steady requests prepare nothing new, and the
  // server sees no statement (nor ping) beyond the recorded ones.
  auto status = [&](const char* name) {
    return plain[0]->Number(std::string("SHOW GLOBAL STATUS LIKE '") + name + "'");
  };
  {
    // The database server's own CPU, when it runs here (bench/entity starts one).
    MYSQL* m = plain[0]->Raw();
    if (mysql_query(m, "SELECT @@pid_file") == 0) {
      if (MYSQL_RES* r = mysql_store_result(m)) {
        if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) {
          if (std::FILE* f = std::fopen(row[0], "r")) {
            if (std::fscanf(f, "%d", &g_database_pid) != 1) g_database_pid = 0;
            std::fclose(f);
          }
        }
        mysql_free_result(r);
      }
    }
  }
  auto count_commands = [&](const char* who, Client& client) {
    const long long prepared_before = status("Com_stmt_prepare");
    const long long questions_before = status("Questions");
    for (int i = 0; i < 200; ++i) {
      if (!client.Get()) Die("a list request failed");
    }
    // Less the two SHOW STATUS of the first reading.
    const long long questions = status("Questions") - questions_before - 2;
    const long long prepared = status("Com_stmt_prepare") - prepared_before;
    std::printf("during 200 more requests%s: %lld statements prepared, %lld commands in all (%.2f a request)\n", who,
                prepared, questions, static_cast<double>(questions) / 200);
  };
  count_commands("", *clients[0]);
  // The shipped server's first requests on each of its connections prepare
  // their statements; the count is taken once they have.
  if (shipped) {
    for (auto& c : shipped_clients) (void)c->Get();
    count_commands(" to oskren-api", *shipped_clients[0]);
  }

  // Interleaved rounds; medians of each side.
  constexpr int kRounds = 3;
  std::vector<Figures> server_f, like_f, plain_f, shipped_f;
  for (int round = 0; round < kRounds; ++round) {
    like_f.push_back(Measure(a.seconds, workers, [&](int t) { return plain[t]->RunAll(); }));
    server_f.push_back(Measure(a.seconds, kThreads, [&](int t) { return clients[t]->Get(); }));
    plain_f.push_back(Measure(a.seconds, kThreads, [&](int t) { return plain[t]->RunAll(); }));
    if (shipped) {
      g_shipped_pid = api_pid;
      shipped_f.push_back(Measure(a.seconds, kThreads, [&](int t) { return shipped_clients[t]->Get(); }));
      g_shipped_pid = 0;
    }
  }
  auto median = [](std::vector<Figures> v) {
    std::sort(v.begin(), v.end(), [](const Figures& x, const Figures& y) { return x.rate < y.rate; });
    return v[v.size() / 2];
  };
  const Figures s = median(server_f), like = median(like_f), wide = median(plain_f);
  auto line = [](const std::string& what, const Figures& f) {
    std::printf("%-46s %12.0f %10.2f %10.2f %10.0f %9.1f %10.0f\n", what.c_str(), f.rate, f.p50_us / 1000,
                f.p99_us / 1000, f.cpu_us, f.switches, f.database_us);
  };
  std::printf("\nmedians of %d interleaved rounds of %.0f s       per second     p50 ms     p99 ms  CPU us/op  switches  DB CPU us\n", kRounds,
              a.seconds);
  line("server, 64 connections, " + std::to_string(workers) + " workers", s);
  if (shipped) line("oskren-api (shipped), 64 connections", median(shipped_f));
  line("C API, the same statements, " + std::to_string(workers) + " threads", like);
  line("C API, the same statements, " + std::to_string(kThreads) + " threads", wide);
  auto ratios = [&](const char* who, const Figures& f) {
    for (const auto& [threads, anchor] : {std::pair{workers, like}, std::pair{kThreads, wide}}) {
      std::printf("%-46s %12.2f\n",
                  ("ratio (" + std::string(who) + " / C API at " + std::to_string(threads) + " threads)").c_str(),
                  f.rate / anchor.rate);
    }
  };
  ratios("server", s);
  if (shipped) ratios("oskren-api", median(shipped_f));
  clients.clear();
  shipped_clients.clear();
  plain.clear();

  // ---- 100,000 live rows, one connection ----
  constexpr int kRows = 100000;
  {
    Plain admin(a, {});
    // Every kind of row of the Catalog order: inactive, without, with a
    // negative and with a set sort key; one row in 13 soft-deleted on top.
    std::string author = user.id.ToString();
    std::erase(author, '-');
    const std::string by = "UNHEX('" + author + "')";
    admin.Run(
        "INSERT INTO `vocations` (`id`, `name`, `sortkey`, `note`, `is_active`, `created_at`, `created_by`, "
        "`updated_at`, `updated_by`) SELECT UNHEX(CONCAT('0190a5b2000070008', LPAD(HEX(seq), 15, '0'))), "
        "CONCAT('Bulk vocation ', seq), IF(seq % 7 = 0, NULL, CAST(seq % 50 AS SIGNED) - 5), "
        "CONCAT('a note about bulk vocation ', seq), IF(seq % 11 = 0, 0, 1), NOW(3), " +
        by + ", NOW(3), " + by + " FROM seq_1_to_" + std::to_string(kRows - 20));
    admin.Run(
        "INSERT INTO `vocations` (`id`, `name`, `is_active`, `deleted_at`) SELECT "
        "UNHEX(CONCAT('0190a5b2000070009', LPAD(HEX(seq), 15, '0'))), CONCAT('Gone vocation ', seq), 1, "
        "NOW(3) FROM seq_1_to_" +
        std::to_string(kRows / 13));
    admin.Run("ANALYZE TABLE `vocations`");
    std::printf("\n%lld live vocations (and %d soft-deleted), one connection\n",
                admin.Number("SELECT COUNT(*) FROM `vocations` WHERE `deleted_at` IS NULL"), kRows / 13);
  }
  std::printf("  %-52s %9s %9s %6s\n", "", "median ms", "p99 ms", "runs");
  struct Target {
    const char* what;
    std::string target;
  } targets[] = {
      {"request: the default page (20 rows)", "/api/v1/vocation/get-all"},
      {"request: sort=-sortkey", "/api/v1/vocation/get-all?sort=-sortkey"},
      {"request: sort=name, page 200", "/api/v1/vocation/get-all?sort=name&page=200"},
      {"request: a page past the end", "/api/v1/vocation/get-all?page=99999"},
      {"request: search (%text% LIKE, unbounded)", "/api/v1/vocation/get-all?search=vocation%20777"},
  };
  std::vector<Recorded> default_statements;
  for (const auto& t : targets) {
    const std::string one = request_of(t.target);
    auto recorded = Record(*pool, server.Port(), one);
    if (default_statements.empty()) default_statements = recorded;
    Client c(server.Port(), one);
    PrintTime(t.what, Time(200, 3 * a.seconds / 5, [&] { return c.Get(); }));
  }
  {
    Plain replay(a, default_statements);
    for (std::size_t i = 0; i < default_statements.size(); ++i) {
      const std::string label = "statement " + std::to_string(i + 1) + " of the default page request";
      PrintTime(label.c_str(), Time(200, a.seconds / 5, [&] { return replay.RunOne(i); }));
    }
    // The two halves of the list alone: the page of the default order, and
    // the count of the live rows.
    const std::string table = "`vocations`";
    std::vector<Recorded> halves = {
        {"SELECT " + frame.columns().SelectList() + " FROM " + table + " WHERE `deleted_at` IS NULL ORDER BY " +
             frame.default_order() + " LIMIT 20 OFFSET 0",
         {}},
        {"SELECT COUNT(*) FROM " + table + " WHERE `deleted_at` IS NULL", {}},
    };
    // The same two as the list ran them before its indexes: the Catalog
    // order as its four CASE terms, and no index on deleted_at.
    std::string ignored, case_order;
    for (const auto& index : core::entity::TableOf(catalogs::VocationEntity()).indexes) {
      ignored += (ignored.empty() ? "" : ", ") + core::db::QuoteIdent(index.name);
    }
    for (const auto& term : kernel::sortkey::ActivePositiveSortClauses("", "is_active", "sortkey", "name", false)) {
      case_order += (case_order.empty() ? "" : ", ") + term;
    }
    const std::string unindexed = table + " IGNORE INDEX (" + ignored + ")";
    halves.push_back({"SELECT " + frame.columns().SelectList() + " FROM " + unindexed +
                          " WHERE `deleted_at` IS NULL ORDER BY " + case_order + " LIMIT 20 OFFSET 0",
                      {}});
    halves.push_back({"SELECT COUNT(*) FROM " + unindexed + " WHERE `deleted_at` IS NULL", {}});
    Plain alone(a, halves);
    PrintTime("the default page alone (20 rows, C API)", Time(200, a.seconds / 5, [&] { return alone.RunOne(0); }));
    PrintTime("the count alone (C API)", Time(200, a.seconds / 5, [&] { return alone.RunOne(1); }));
    PrintTime("before: the page by the CASE terms, no list index",
              Time(20, a.seconds / 5, [&] { return alone.RunOne(2); }));
    PrintTime("before: the count without the list indexes", Time(50, a.seconds / 5, [&] { return alone.RunOne(3); }));
    std::printf("  plan of the default page:\n");
    Plain explain(a, {});
    if (mysql_query(explain.Raw(), ("EXPLAIN " + halves[0].sql).c_str()) == 0) {
      MYSQL_RES* r = mysql_store_result(explain.Raw());
      while (MYSQL_ROW row = mysql_fetch_row(r)) {
        std::printf("    key %s, rows %s, %s\n", row[5] ? row[5] : "-", row[8] ? row[8] : "-", row[9] ? row[9] : "");
      }
      mysql_free_result(r);
    }
  }

  // Rendering one 20-row page, the rows already read: the writer alone, then
  // with the page's lookup hook (none for vocations).
  auto page = Must(frame.List(ctx, {}, "", 20, 0), "list");
  auto per_page = [&](int times, auto&& render) {
    std::size_t bytes = 0;
    auto start = Clock::now();
    for (int i = 0; i < times; ++i) {
      std::string out;
      out.reserve(8192);
      render(out);
      bytes += out.size();
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / times;
    return std::pair{us, bytes / times};
  };
  auto [write_us, bytes] = per_page(20000, [&](std::string& out) { frame.RenderWith(out, page, {}); });
  std::printf("\nrendering a 20-row page (%zu bytes): %.1f us\n", bytes, write_us);

  std::printf("load average at the end: %s\n", LoadAverage().c_str());
  (void)server.Shutdown(kernel::Context::Background().WithTimeout(std::chrono::seconds(5)));
  serving.join();
  return 0;
}
