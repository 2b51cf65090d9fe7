// A database that stops answering must not hold a thread for ever: a
// throwaway server of this test is stopped (SIGSTOP) under a running pool,
// and a listener that accepts connections but never speaks stands in for a
// black-holed server at start-up.
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <fstream>

#include "core/db/db.hpp"
#include "kernel/database_error.hpp"
#include "support/loopback_listener.hpp"

extern char** environ;

namespace db = core::db;
using namespace std::chrono_literals;

namespace {

using Listener = testenv::LoopbackListener;

std::string ServerBinary() {
  for (const char* path : {"/usr/sbin/mariadbd", "/usr/sbin/mysqld", "/usr/bin/mariadbd", "/usr/libexec/mariadbd"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

std::string UserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

// A MariaDB server of its own on an empty data directory, without grant
// tables (any user may connect), stopped and removed when destroyed.
class ThrowawayServer {
 public:
  ThrowawayServer() {
    dir_ = std::filesystem::temp_directory_path() / ("oskren-stall-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    {
      Listener probe;  // a free port, released just before the server binds it
      port_ = probe.port;
    }
    const std::string binary = ServerBinary();
    if (binary.empty()) throw std::runtime_error("no MariaDB server binary found");
    std::vector<std::string> args = {binary,
                                     "--no-defaults",
                                     "--datadir=" + dir_.string(),
                                     "--skip-grant-tables",
                                     "--user=" + UserName(),
                                     "--bind-address=127.0.0.1",
                                     "--port=" + std::to_string(port_),
                                     "--socket=" + (dir_ / "mysqld.sock").string(),
                                     "--pid-file=" + (dir_ / "mysqld.pid").string(),
                                     "--log-error=" + (dir_ / "error.log").string(),
                                     "--innodb-buffer-pool-size=16M",
                                     "--innodb-log-file-size=4M",
                                     "--skip-log-bin"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("could not start " + binary);
    }
  }

  ~ThrowawayServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  db::ConnectionOptions Options() const {
    db::ConnectionOptions o;
    o.user = "root";
    o.port = port_;
    o.connect_timeout = 2s;
    o.read_timeout = 2s;
    o.write_timeout = 2s;
    return o;
  }

  // Opens a pool once the server answers (a fresh data directory takes a few
  // seconds).
  std::shared_ptr<db::Pool> OpenPool() {
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto pool = db::Pool::Open(Options());
      if (pool) return *pool;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the server ended; see " + (dir_ / "error.log").string());
      }
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error(pool.error().Message());
      std::this_thread::sleep_for(100ms);
    }
  }

  // Returns once every thread of the server has stopped: a signal is taken
  // a little later, and on a busy machine a statement sent at once could
  // still be answered.
  void Stop() const {
    ::kill(pid_, SIGSTOP);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && !AllStopped()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Continue() const { ::kill(pid_, SIGCONT); }

 private:
  // Whether /proc shows every thread of the server stopped ("T").
  bool AllStopped() const {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
    }
    return !ec;
  }

  std::filesystem::path dir_;
  unsigned port_ = 0;
  pid_t pid_ = -1;
};

// Runs fn on a thread of its own and waits at most `limit` for it; a call
// that is still blocked by then fails the test instead of hanging it.
template <class F>
auto Bounded(std::chrono::seconds limit, F fn) {
  auto task = std::async(std::launch::async, std::move(fn));
  bool done = task.wait_for(limit) == std::future_status::ready;
  EXPECT_TRUE(done) << "still blocked after " << limit.count() << " s";
  return std::make_pair(done, std::move(task));
}

TEST(DbStall, AStoppedServerFailsTheStatementWithinTheBoundAndThePoolRecovers) {
  ThrowawayServer server;
  auto pool = server.OpenPool();
  pool->SetMaxOpenConns(1);
  ASSERT_TRUE(pool->Exec(kernel::Context::Background(), "DO 1").has_value());

  server.Stop();
  auto [done, stalled] = Bounded(20s, [&] { return pool->QueryOne(kernel::Context::Background(), "SELECT 1"); });
  server.Continue();
  ASSERT_TRUE(done);
  auto r = stalled.get();
  ASSERT_FALSE(r.has_value()) << "a stopped server cannot have answered";
  EXPECT_GE(kernel::DatabaseErrorNumber(r.error()), 2000u) << r.error().Message();

  auto again = pool->QueryOne(kernel::Context::Background().WithTimeout(10s), "SELECT 1");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Get<int>(0), 1);
}

TEST(DbStall, ASilentServerFailsTheOpenWithinTheBound) {
  Listener silent;  // accepts into its backlog, never answers
  db::ConnectionOptions o;
  o.user = "nobody";
  o.port = silent.port;
  o.connect_timeout = 1s;
  o.read_timeout = 1s;
  o.write_timeout = 1s;
  auto [done, opening] = Bounded(15s, [&] { return db::Pool::Open(o); });
  ASSERT_TRUE(done);
  auto pool = opening.get();
  ASSERT_FALSE(pool.has_value());
  EXPECT_GE(kernel::DatabaseErrorNumber(pool.error()), 2000u) << pool.error().Message();
}

}  // namespace
