// Statement throughput of the data layer next to the plain MariaDB C API with
// prepared statements kept, from 64 threads against one server: a primary-key
// SELECT and a 20-row SELECT, each side for the same time, interleaved.
//
//   oskren-bench-db <host> <port> <user> <password> <database> [seconds per run]
//
// The database must hold the table bench_items that bench/db creates.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "args.hpp"
#include "core/db/db.hpp"

namespace {

using bench::Args;
using bench::ReadArgs;

using Clock = std::chrono::steady_clock;
// Not const, because main replaces it from BENCH_THREADS. That has to happen before the
// connections are built, since Rate hands out thread numbers up to this value and each one indexes
// a connection.
int kThreads = 64;
constexpr int kRows = 10000;

const char* const kByKey = "SELECT `id`, `uuid`, `name`, `created_at`, `score` FROM `bench_items` WHERE `id` = ?";
const char* const kPage =
    "SELECT `id`, `uuid`, `name`, `created_at`, `score` FROM `bench_items` WHERE `id` >= ? ORDER BY `id` LIMIT 20";

// Runs op(thread, i) on kThreads threads for the given time; statements per second.
template <class Op>
double Rate(double seconds, Op op) {
  // The threads capture these counters by reference, which holds because every thread is joined
  // before Rate returns.
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Counted locally and added to done once at the end, so the threads don't contend for one
      // shared counter on each statement.
      long n = 0;
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (op(t, i)) {
          ++n;
        } else {
          ++failed;
        }
      }
      done += n;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  // Read after the joins: statements still running when stop is set are counted too, so the time
  // they take must be in the divisor.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Failures are reported here and left out of the rate.
  if (failed) std::fprintf(stderr, "%ld statements failed\n", failed.load());
  return static_cast<double>(done) / elapsed;
}

// ---- the plain C API: one connection and two kept statements per thread ----

struct Plain {
  MYSQL* m = nullptr;
  MYSQL_STMT* by_key = nullptr;
  MYSQL_STMT* page = nullptr;
  long long param = 0;
  // The binds hold the addresses of the members around them, so a Plain must stay where it was
  // built; main keeps each behind a unique_ptr.
  MYSQL_BIND in{};
  long long id = 0;
  char uuid[16];
  char name[65];
  MYSQL_TIME created{};
  double score = 0;
  unsigned long lengths[5]{};
  my_bool nulls[5]{};
  MYSQL_BIND out[5]{};

  explicit Plain(const Args& a) {
    m = mysql_init(nullptr);
    if (!mysql_real_connect(m, a.host.c_str(), a.user.c_str(), a.password.c_str(), a.database.c_str(), a.port, nullptr,
                            0)) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(m));
      std::exit(1);
    }
    by_key = Prepare(kByKey);
    page = Prepare(kPage);
    in.buffer_type = MYSQL_TYPE_LONGLONG;
    in.buffer = &param;
    Out(0, MYSQL_TYPE_LONGLONG, &id, sizeof id);
    Out(1, MYSQL_TYPE_BLOB, uuid, sizeof uuid);
    Out(2, MYSQL_TYPE_STRING, name, sizeof name);
    Out(3, MYSQL_TYPE_DATETIME, &created, sizeof created);
    Out(4, MYSQL_TYPE_DOUBLE, &score, sizeof score);
  }
  ~Plain() {
    // The statements belong to the connection, so they are closed before it.
    mysql_stmt_close(by_key);
    mysql_stmt_close(page);
    mysql_close(m);
  }

  MYSQL_STMT* Prepare(const char* sql) {
    MYSQL_STMT* s = mysql_stmt_init(m);
    if (mysql_stmt_prepare(s, sql, std::strlen(sql)) != 0) {
      std::fprintf(stderr, "prepare: %s\n", mysql_stmt_error(s));
      std::exit(1);
    }
    return s;
  }
  void Out(int i, enum_field_types type, void* buffer, unsigned long size) {
    out[i].buffer_type = type;
    out[i].buffer = buffer;
    out[i].buffer_length = size;
    out[i].length = &lengths[i];
    out[i].is_null = &nulls[i];
  }

  // Runs s with the key and reads every row; the number of rows, or -1.
  int Run(MYSQL_STMT* s, long long key) {
    // in already points at param, so storing the key here is enough to change what the next
    // execute sends.
    param = key;
    if (mysql_stmt_bind_param(s, &in) != 0 || mysql_stmt_execute(s) != 0) return -1;
    // Storing the result brings all rows to the client, so the fetches below read from memory.
    if (mysql_stmt_bind_result(s, out) != 0 || mysql_stmt_store_result(s) != 0) return -1;
    // The loop ends on any nonzero return, an error or a truncated column as well as the end of
    // the rows. A short count then fails the caller's comparison with 1 or 20.
    int rows = 0;
    while (mysql_stmt_fetch(s) == 0) ++rows;
    mysql_stmt_free_result(s);
    return rows;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Args a = ReadArgs(argc, argv);
  // Called while there is still one thread, as the library's initialization is not thread-safe.
  mysql_library_init(0, nullptr, nullptr);
  if (const char* t = std::getenv("BENCH_THREADS")) kThreads = std::atoi(t);

  std::vector<std::unique_ptr<Plain>> plain;
  for (int t = 0; t < kThreads; ++t) plain.push_back(std::make_unique<Plain>(a));

  core::db::ConnectionOptions options;
  options.host = a.host;
  options.port = a.port;
  options.user = a.user;
  options.password = a.password;
  options.database = a.database;
  auto opened = core::db::Pool::Open(options);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
    return 1;
  }
  auto pool = *opened;
  // Both limits equal the thread count, so each thread can have a connection of its own, as on the
  // plain side.
  pool->SetMaxOpenConns(kThreads);
  pool->SetMaxIdleConns(kThreads);
  // Requests carry a deadline; so do the statements here.
  const auto request = [] { return kernel::Context::Background().WithTimeout(std::chrono::seconds(30)); };
  // Spreads the threads over keys 1 to kRows - 20, so a page has 20 rows ahead of it when the ids
  // run from 1 to kRows without gaps. Thread 1 at i = 1 gives 112648 % 9980 + 1 = 2869.
  const auto key = [](int t, long i) { return static_cast<long long>((t * 7919 + i * 104729) % (kRows - 20) + 1); };

  struct Figures {
    double plain = 0, layer = 0;
  } by_key, page;
  // Alternating the sides within each round spreads a drift in the server's speed over both.
  for (int round = 0; round < 2; ++round) {
    by_key.plain += Rate(a.seconds, [&](int t, long i) { return plain[t]->Run(plain[t]->by_key, key(t, i)) == 1; });
    by_key.layer += Rate(a.seconds, [&](int t, long i) {
      auto row = pool->QueryOne(request(), kByKey, {key(t, i)});
      // The id is compared with the key, so a wrong row counts as a failure, not as throughput.
      return row && row->Get<std::int64_t>(0) == key(t, i);
    });
    page.plain += Rate(a.seconds, [&](int t, long i) { return plain[t]->Run(plain[t]->page, key(t, i)) == 20; });
    page.layer += Rate(a.seconds, [&](int t, long i) {
      auto rows = pool->Query(request(), kPage, {key(t, i)});
      return rows && rows->size() == 20;
    });
  }
  std::printf("%-22s %14s %14s %8s\n", "statement", "C API /s", "data layer /s", "ratio");
  for (auto [name, f] : {std::pair{"primary-key SELECT", by_key}, std::pair{"20-row SELECT", page}}) {
    // The figures are sums of two rounds, hence the halves: 100 and 120 per second print as 110.
    // The ratio needs none, as the factor cancels.
    std::printf("%-22s %14.0f %14.0f %8.2f\n", name, f.plain / 2, f.layer / 2, f.layer / f.plain);
  }
  return 0;
}
