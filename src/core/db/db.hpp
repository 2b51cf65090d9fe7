#pragma once
// The data layer: a pool of MariaDB connections, prepared statements in the
// binary protocol with typed parameters and results, and transactions.
//
//   auto pool = core::db::Connect(cfg.MySQL);              // core/db/connect.hpp
//   auto& db = core::db::DB(ctx, **pool);                  // the carried transaction, else the pool
//   auto row = db.QueryOne(ctx, "SELECT `name` FROM `roles` WHERE `id` = ?", {id});
//   if (!row && row.error().Is(core::db::ErrNotFound())) ...
//   auto rows = db.Query(ctx, "SELECT `id` FROM `users` WHERE `id` IN (?)", {core::db::In(ids)});
//   for (const auto& r : *rows) auto id = r.Get<kernel::Id>(0);
//
//   auto done = core::db::WithTransaction(ctx, **pool, [&](const kernel::Context& tx) -> kernel::Result<void> {
//     auto& db = core::db::DB(tx, **pool);                 // joins the transaction
//     auto locked = db.QueryOne(tx, "SELECT ... FOR UPDATE", {id});
//     ...                                                  // an error return rolls back
//   });
//
// Every server or driver failure is a kernel::DatabaseError carrying the
// server's number. Statements that fail (except reads that find no record)
// and statements slower than 200 ms are written to the statement log on
// standard output without their parameter values.
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"
#include "kernel/instant.hpp"
#include "kernel/txctx.hpp"

namespace core::db {

// Byte strings that are not identifiers (hashes, salts, sealed texts).
using Blob = std::vector<std::uint8_t>;
// A moment in UTC to the millisecond (datetime(3)): the system's one instant
// type, which holds every value such a column can.
using TimePoint = kernel::Instant;

// "record not found": QueryOne found no row. Test with err.Is(ErrNotFound()).
const kernel::Error& ErrNotFound();
// The other persistence error values stores return, compared by identity:
// "duplicated key not allowed" (a name check of a store found a clash; MySQL's
// own violations stay error 1062), "unsupported data" (no record given) and
// "invalid db" (a store without a database).
const kernel::Error& ErrDuplicatedKey();
const kernel::Error& ErrInvalidData();
const kernel::Error& ErrInvalidDB();

// The current time in UTC, truncated to whole milliseconds (datetime(3)).
TimePoint NowUTC();

// ---- Parameters ----

// One value bound to one placeholder. NULL comes from nullptr, std::nullopt or
// an empty std::optional or an empty kernel::Id. Text and bytes are sent as
// they are, an id as its 16 bytes; instants as UTC datetime (a statement with
// one outside years 0000-9999, which no datetime holds, fails); a list (In)
// expands its placeholder to one per element, padded with its last element
// to a few fixed lengths (powers of two up to 1024, then multiples of 1024),
// so that lists of different lengths mostly share one prepared statement.
class Param {
 public:
  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Blob, kernel::Id,
                             TimePoint, std::chrono::year_month_day>;

  Param() = default;
  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(bool v) : value_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Param(T v) : value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Param(T v) : value_(static_cast<std::uint64_t>(v)) {}
  Param(double v) : value_(v) {}
  Param(float v) : value_(static_cast<double>(v)) {}
  Param(const char* v) : value_(std::string(v)) {}
  Param(std::string v) : value_(std::move(v)) {}
  Param(std::string_view v) : value_(std::string(v)) {}
  Param(Blob v) : value_(std::move(v)) {}
  Param(const kernel::Id& v) {
    if (!v.Empty()) value_ = v;
  }
  // Any time of the clock's epoch, floored to the millisecond.
  template <class Duration>
  Param(std::chrono::time_point<std::chrono::system_clock, Duration> v) : value_(kernel::ToInstant(v)) {}
  Param(std::chrono::year_month_day v) : value_(v) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }

  // A list for an IN (?) placeholder; an empty list expands to NULL.
  static Param List(std::vector<Param> items) {
    Param p;
    p.list_ = std::move(items);
    p.is_list_ = true;
    return p;
  }

  const Value& value() const { return value_; }
  bool IsNull() const { return !is_list_ && std::holds_alternative<std::monostate>(value_); }
  bool IsList() const { return is_list_; }
  const std::vector<Param>& Items() const { return list_; }

 private:
  Value value_;
  std::vector<Param> list_;
  bool is_list_ = false;
};

// IN (?) expansion of any range of values convertible to Param.
template <class Range>
Param In(const Range& values) {
  std::vector<Param> items;
  for (const auto& v : values) items.emplace_back(v);
  return Param::List(std::move(items));
}

using Params = std::vector<Param>;

// ---- Results ----

// One value read from a result column.
using Cell = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, TimePoint,
                          std::chrono::year_month_day, std::chrono::microseconds>;

// Raised by Row::Get for a fault of the code or of the stored data that no
// caller can mend: a column the result does not have (a typo), a position
// past its end, or an id column holding other than 16 bytes. Like any other
// exception it ends the request with a 500 and its log line, and fails a test.
class RowError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One result row. Get<T> converts leniently: NULL gives T{} (std::nullopt for
// std::optional<T>, the empty kernel::Id), numbers convert between kinds,
// decimals and texts are parsed, 16 bytes read as a kernel::Id. Throws
// RowError for an unknown column or position, or an id of another length.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
      : names_(std::move(names)), cells_(std::move(cells)) {}

  std::size_t Size() const { return cells_.size(); }
  bool IsNull(std::size_t i) const { return i >= cells_.size() || std::holds_alternative<std::monostate>(cells_[i]); }
  const Cell& At(std::size_t i) const;
  // The position of a result column by name, or -1.
  int IndexOf(std::string_view column) const;
  const std::vector<std::string>& ColumnNames() const;

  template <class T>
  T Get(std::size_t i) const {
    if (i >= cells_.size()) ThrowNoPosition(i);
    if constexpr (IsOptional<T>::value) {
      if (IsNull(i)) return std::nullopt;
      return Get<typename T::value_type>(i);
    } else if constexpr (std::is_same_v<T, bool>) {
      std::int64_t v = 0;
      Read(i, v);
      return v != 0;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      std::int64_t v = 0;
      Read(i, v);
      return static_cast<T>(v);
    } else if constexpr (std::is_integral_v<T>) {
      std::uint64_t v = 0;
      Read(i, v);
      return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, float>) {
      double v = 0;
      Read(i, v);
      return static_cast<float>(v);
    } else {
      T v{};
      Read(i, v);
      return v;
    }
  }
  template <class T>
  T Get(std::string_view column) const {
    int i = IndexOf(column);
    if (i < 0) ThrowNoColumn(column);
    return Get<T>(static_cast<std::size_t>(i));
  }

 private:
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  [[noreturn]] void ThrowNoColumn(std::string_view column) const;
  [[noreturn]] void ThrowNoPosition(std::size_t i) const;

  void Read(std::size_t i, std::int64_t& out) const;
  void Read(std::size_t i, std::uint64_t& out) const;
  void Read(std::size_t i, double& out) const;
  void Read(std::size_t i, std::string& out) const;
  void Read(std::size_t i, Blob& out) const;
  void Read(std::size_t i, kernel::Id& out) const;
  void Read(std::size_t i, TimePoint& out) const;
  void Read(std::size_t i, std::chrono::year_month_day& out) const;
  void Read(std::size_t i, std::chrono::microseconds& out) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Cell> cells_;
};

struct ExecResult {
  std::uint64_t affected_rows = 0;
  std::uint64_t last_insert_id = 0;
};

// ---- Executors ----

// What runs statements: the pool (each statement on a connection of its own)
// or a transaction (all statements on its connection).
class Executor {
 public:
  virtual ~Executor() = default;

  kernel::Result<ExecResult> Exec(const kernel::Context& ctx, std::string_view sql, Params params = {},
                                  std::source_location where = std::source_location::current());
  kernel::Result<std::vector<Row>> Query(const kernel::Context& ctx, std::string_view sql, Params params = {},
                                         std::source_location where = std::source_location::current());
  // The first row, or ErrNotFound() when there is none.
  kernel::Result<Row> QueryOne(const kernel::Context& ctx, std::string_view sql, Params params = {},
                               std::source_location where = std::source_location::current());

  struct Outcome {
    ExecResult result;
    std::vector<Row> rows;
  };
  // The one primitive the helpers above share.
  virtual kernel::Result<Outcome> Run(const kernel::Context& ctx, std::string_view sql, Params params,
                                      const std::source_location& where) = 0;
};

// Connection options read from the data source name.
struct ConnectionOptions {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  // set for unix(...)
  std::string database;
  std::string charset = "utf8mb4";
  // Bounds on the network, so that a stalled or black-holed server cannot
  // hold a thread for ever: establishing a connection (handshake included),
  // and each wait for the server to answer or to take what is sent. A
  // statement's own deadline ends it sooner. Whole seconds, at least one.
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds read_timeout{60};
  std::chrono::seconds write_timeout{60};
};

// Reads user:password@tcp(host:port)/dbname?param=value&... (also
// @unix(/path)/dbname, an empty password, and no protocol part meaning
// 127.0.0.1:3306). charset is honoured, and timeout, readTimeout and
// writeTimeout (spans such as "5s", rounded up to whole seconds) set the
// three network bounds; other parameters are ignored. Error texts never
// repeat the password.
kernel::Result<ConnectionOptions> ParseDSN(std::string_view dsn);

struct PoolStats {
  std::int64_t open = 0;  // connections open (in use and idle)
  std::int64_t in_use = 0;
  std::int64_t idle = 0;
  std::int64_t wait_count = 0;  // acquisitions that had to wait for a free connection
};

// How long a connection keeps a prepared statement, by default, before it
// prepares it again.
inline constexpr std::chrono::minutes kStatementMaxAge{1};

class Pool final : public Executor {
 public:
  struct Impl;
  explicit Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Pool() override;

  // Opens the first connection, which proves that the server answers.
  static kernel::Result<std::shared_ptr<Pool>> Open(const ConnectionOptions& options);

  // 0 or less: no limit.
  void SetMaxOpenConns(std::int64_t n);
  // 0 or less: none kept; never more than a positive MaxOpenConns.
  void SetMaxIdleConns(std::int64_t n);
  // 0 or less: never retired for age / idleness.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);
  // How long a connection keeps a prepared statement before preparing it
  // again (kStatementMaxAge unless set; 0 or less: for the connection's life).
  void SetStatementMaxAge(std::chrono::nanoseconds d);

  PoolStats Stats() const;
  kernel::Result<void> Ping(const kernel::Context& ctx);
  // Closes idle connections and refuses new work; connections in use close
  // when they come back.
  void Close();

  // Sees the text of every statement run through this pool (transactions
  // included), before it runs. Set before the pool is shared.
  void SetStatementObserver(std::function<void(std::string_view sql)> observer);
  // Sees every statement with its parameters, before it runs (benchmarks
  // replay what a request ran). Set before the pool is shared.
  void SetStatementRecorder(std::function<void(std::string_view sql, const Params& params)> recorder);
  // Where statement log lines go (default: standard output).
  void SetLogWriter(std::function<void(std::string_view line)> writer);
  // Asked before every statement (transactions included, control statements
  // not), on the thread that runs it: a failure to give instead of running
  // it, or none. For fault-injection tests; set before the pool is shared.
  // A failure that ends a connection (the client's 2000-2999, a killed one)
  // ends this one for real, so that the server rolls back its transaction
  // and every later statement on it fails as after a lost connection.
  void SetStatementFault(
      std::function<std::optional<kernel::Error>(const kernel::Context& ctx, std::string_view sql)> fault);

  kernel::Result<Outcome> Run(const kernel::Context& ctx, std::string_view sql, Params params,
                              const std::source_location& where) override;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- Transactions ----

// A transaction on one connection of the pool. Rolled back when destroyed
// unless committed; carried in a context by WithTransaction.
class Tx final : public kernel::AmbientTransaction, public Executor {
 public:
  struct State;
  explicit Tx(std::unique_ptr<State> state);
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  kernel::Result<void> Commit();
  kernel::Result<void> Rollback();
  bool Finished() const;
  // Rolls back for good when part of the transaction could not be undone
  // (a failed rollback to a save point): every statement and the COMMIT
  // fail with why from then on, and the transaction a context carries stays
  // this one instead of giving way to the pool, so that nothing written
  // after it runs on its own.
  void Abandon(kernel::Error why);
  bool Abandoned() const;

  // Runs sql (with params) on the transaction's connection right after its
  // COMMIT or ROLLBACK, before the connection goes back to the pool, in the
  // order given: for session state taken inside the transaction that the
  // transaction's end does not undo, such as a named lock of GET_LOCK
  // (`SELECT RELEASE_LOCK(?)`). A failure of it closes the connection, which
  // ends that state as well. Ignored once the transaction has ended.
  void AfterEnd(std::string sql, Params params = {});

  // Runs fn once the transaction has committed, after the connection has
  // gone back to the pool, in the order given: for effects outside the
  // database that must follow only a committed write (an object's tag, a
  // message). Dropped when the transaction rolls back or its COMMIT fails,
  // and when registered inside a save point that is rolled back to.
  // Ignored once the transaction has ended.
  void OnCommit(std::function<void()> fn);
  // How many on-commit callbacks are registered, and dropping the ones
  // registered after such a count: what a save point rolled back to undoes.
  std::size_t OnCommitCount() const;
  void DropOnCommitAfter(std::size_t count);

  kernel::Result<Outcome> Run(const kernel::Context& ctx, std::string_view sql, Params params,
                              const std::source_location& where) override;

 private:
  std::unique_ptr<State> state_;
};

kernel::Result<std::shared_ptr<Tx>> Begin(const kernel::Context& ctx, Pool& pool);

// The transaction carried by ctx when there is an open one, else the pool.
// The reference lives as long as ctx and the pool do.
Executor& DB(const kernel::Context& ctx, Pool& pool);

// fn run once the transaction ctx carries has committed (Tx::OnCommit), not
// at all when it rolls back; at once when ctx carries no open transaction.
void AfterCommit(const kernel::Context& ctx, std::function<void()> fn);

// Runs one whole transaction by attempt, and again, a few times with a short
// random pause, while it fails with a deadlock or a lock wait timeout (the
// server ended it, or it was rolled back): the conflict of two writers of
// one record is resolved here, not answered to a client. What a try noted
// in the request's failure record is taken back before the next. So a
// transaction's body may run more than once: it assigns what it hands out
// rather than accumulating it, and whatever it does outside the database
// runs after its commit (Tx::OnCommit, AfterCommit), which a try that
// rolled back drops.
kernel::Result<void> RunTransaction(const kernel::Context& ctx,
                                    const std::function<kernel::Result<void>(const kernel::Context&)>& attempt);

// Runs fn in a transaction carried by the context it is given: committed when
// fn succeeds, rolled back when it fails (or throws), run again whole after a
// deadlock or a lock wait timeout (RunTransaction). Inside a carried open
// transaction fn simply joins it.
kernel::Result<void> WithTransaction(const kernel::Context& ctx, Pool& pool,
                                     const std::function<kernel::Result<void>(const kernel::Context&)>& fn);

// fn's result, with fn run by run: something that runs a body giving
// kernel::Result<void> in a context of its own making (a transaction, a
// locked row) and gives that body's error or its own. For fn giving a value:
// the value once run has succeeded, else run's error.
//
//   auto n = core::db::ValueThrough([&](const auto& body) { return WithTransaction(ctx, pool, body); }, count);
template <class Run, class F>
auto ValueThrough(Run&& run, F&& fn) -> std::invoke_result_t<F, const kernel::Context&> {
  using R = std::invoke_result_t<F, const kernel::Context&>;
  if constexpr (std::is_same_v<R, kernel::Result<void>>) {
    return run(fn);
  } else {
    std::optional<typename R::value_type> value;
    auto done = run([&](const kernel::Context& tx) -> kernel::Result<void> {
      auto r = fn(tx);
      if (!r) return std::unexpected(r.error());
      value.emplace(std::move(*r));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return std::move(*value);
  }
}

// WithTransaction for fn giving a value: the value once committed.
template <class F>
requires(!std::is_same_v<std::invoke_result_t<F, const kernel::Context&>, kernel::Result<void>>) auto WithTransaction(
    const kernel::Context& ctx, Pool& pool, F&& fn) -> std::invoke_result_t<F, const kernel::Context&> {
  return ValueThrough(
      [&](const std::function<kernel::Result<void>(const kernel::Context&)>& body) {
        return WithTransaction(ctx, pool, body);
      },
      fn);
}

// ---- Helpers ----

// `name` with backticks doubled, in backticks.
std::string QuoteIdent(std::string_view name);
// "?, ?, ?" for n placeholders (n >= 1).
std::string Placeholders(std::size_t n);

struct InsertOptions {
  bool timestamps = true;       // add created_at and updated_at (NowUTC) unless given
  std::string tail;             // appended SQL from code, e.g. "ON DUPLICATE KEY UPDATE `name` = VALUES(`name`)"
  std::string verb = "INSERT";  // or "INSERT IGNORE", "REPLACE"
};

// INSERT INTO `table` (`col`, ...) VALUES (?, ...), (...) with one value list
// per row. Table and column names come from code.
kernel::Result<ExecResult> Insert(const kernel::Context& ctx, Executor& db, std::string_view table,
                                  std::vector<std::string> columns, std::vector<Params> rows,
                                  const InsertOptions& options = {},
                                  std::source_location where = std::source_location::current());

// UPDATE `table` SET `col` = ?, ..., `updated_at` = ? WHERE <condition> (from
// code, with its own placeholders).
kernel::Result<ExecResult> Update(const kernel::Context& ctx, Executor& db, std::string_view table,
                                  std::vector<std::pair<std::string, Param>> values, std::string_view condition,
                                  Params conditionParams, bool stampUpdatedAt = true,
                                  std::source_location where = std::source_location::current());

}  // namespace core::db
