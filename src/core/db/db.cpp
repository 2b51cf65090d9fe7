// Connections, the pool, statements in the binary protocol and transactions.
#include "core/db/db.hpp"

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"

namespace core::db {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The kernel's own not-found value, so that the error answers recognise it.
const kernel::Error& ErrNotFound() { return kernel::ErrRecordNotFound(); }

TimePoint NowUTC() { return kernel::NowInstant(); }

namespace {

const kernel::Error& ErrTxDone() {
  static const kernel::Error err("sql: transaction has already been committed or rolled back");
  return err;
}

const kernel::Error& ErrPoolClosed() {
  static const kernel::Error err(std::make_shared<kernel::DatabaseError>(2006, "HY000", "sql: database is closed"));
  return err;
}

constexpr milliseconds kSlowThreshold{200};
// An idle connection older than this is pinged before it is handed out.
constexpr std::chrono::seconds kPingAfterIdle{10};
// A statement run on its own that InnoDB picked as a deadlock victim was
// rolled back whole and changed nothing, so it runs again, this many times
// in all at most. Inside a transaction the whole transaction is gone: the
// error goes to the transaction's runner, which runs it again from its start
// (RunTransaction).
constexpr unsigned kDeadlock = 1213;
constexpr int kDeadlockAttempts = 3;
// A transaction that ended in a deadlock or a lock wait timeout runs again
// whole, this many times in all at most (RunTransaction).
constexpr int kTransactionAttempts = 4;

// Before it runs again a victim waits a little, longer after each try and by
// a random part, so that the statements that collided do not meet again at
// once: by then the winner has usually committed.
void DeadlockPause(int attempt) {
  thread_local std::minstd_rand rng(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  std::uniform_int_distribution<int> micros(200, 2000 * attempt);
  std::this_thread::sleep_for(std::chrono::microseconds(micros(rng)));
}

// The server quotes the offending value in some messages ("Duplicate entry
// 'a@b.c' for key 'email'"). Error texts end up in logs, so the value is
// replaced by '?'; the key or column name stays.
std::string WithoutValue(unsigned number, std::string message) {
  switch (number) {
    case 1062:
    case 1586:
    case 1859:  // duplicate entry
    case 1292:
    case 1366:
    case 1367:
    case 1411:  // incorrect value
      break;
    default:
      return message;
  }
  std::size_t start = message.find("entry '");
  std::size_t skip = 7;
  if (start == std::string::npos) {
    start = message.find("value: '");
    skip = 8;
  }
  std::size_t end = message.rfind("' for ");
  if (start == std::string::npos || end == std::string::npos || end < start + skip) return message;
  return message.substr(0, start + skip) + "?" + message.substr(end);
}

kernel::Error DbError(unsigned number, const char* sqlstate, const char* message) {
  return kernel::Error(std::make_shared<kernel::DatabaseError>(number, sqlstate ? sqlstate : "HY000",
                                                               WithoutValue(number, message ? message : "")));
}

kernel::Error ConnError(MYSQL* m) { return DbError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
kernel::Error StmtError(MYSQL_STMT* s) {
  return DbError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Client-side failures (2000-2999) and killed connections leave a
// connection that must not be reused.
bool Breaks(const kernel::Error& err) {
  unsigned n = kernel::DatabaseErrorNumber(err);
  return (n >= 2000 && n < 3000) || n == 1927 || n == 1053;
}

// ---- statement log ----

constexpr const char* kReset = "\033[0m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kMagenta = "\033[35m";
constexpr const char* kRedBold = "\033[31;1m";
constexpr const char* kBlueBold = "\033[34;1m";
constexpr const char* kMagentaBold = "\033[35;1m";

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string Where(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

// The statement as logged: its text and how many values were bound, never
// the values themselves.
std::string Shown(std::string_view sql, std::size_t params) {
  return std::string(sql) + " [args:" + std::to_string(params) + "]";
}

std::string Elapsed(Clock::duration d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "[%.3fms]", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

// ---- placeholders ----

// Whether a datetime can hold t: years 0000 to 9999 (MYSQL_TIME's fields).
bool Datable(TimePoint t) {
  using namespace std::chrono;
  static constexpr TimePoint kFirst{sys_days{year{0} / 1 / 1}};
  static constexpr TimePoint kLast{sys_days{year{9999} / 12 / 31} + days{1} - milliseconds{1}};
  return t >= kFirst && t <= kLast;
}

// The number of placeholders a list of n values expands to: the next power
// of two up to 1024, then the next multiple of 1024 (never past the
// protocol's 65,535), so that the statement text, and with it the kept
// prepared statement, changes only at those steps and not with every length.
std::size_t PaddedLength(std::size_t n) {
  constexpr std::size_t kStep = 1024, kMost = 65535;
  std::size_t padded = 1;
  while (padded < n && padded < kStep) padded *= 2;
  if (padded < n) padded = (n + kStep - 1) / kStep * kStep;
  return padded > kMost ? n : padded;
}

// Expands IN lists and checks the count. A list's last value fills the
// places past its length (a value given twice matches as once, for IN and
// NOT IN alike). Placeholders inside quotes, backticks and comments are not
// placeholders.
kernel::Result<std::string> Expand(std::string_view sql, const Params& params, std::vector<const Param*>& flat) {
  std::string out;
  out.reserve(sql.size());
  std::size_t next = 0;
  std::size_t marks = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char ch = sql[i];
    if (ch == '\'' || ch == '"' || ch == '`') {
      std::size_t j = i + 1;
      while (j < sql.size() && sql[j] != ch) {
        if (sql[j] == '\\' && ch != '`') ++j;
        ++j;
      }
      out.append(sql.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    if ((ch == '-' && i + 1 < sql.size() && sql[i + 1] == '-') || ch == '#') {
      std::size_t j = sql.find('\n', i);
      if (j == std::string_view::npos) j = sql.size();
      out.append(sql.substr(i, j - i));
      i = j - 1;
      continue;
    }
    if (ch == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? sql.size() : j + 2;
      out.append(sql.substr(i, j - i));
      i = j - 1;
      continue;
    }
    if (ch != '?') {
      out.push_back(ch);
      continue;
    }
    ++marks;
    if (next >= params.size()) {
      out.push_back('?');
      continue;
    }
    const Param& p = params[next++];
    if (!p.IsList()) {
      flat.push_back(&p);
      out.push_back('?');
    } else if (p.Items().empty()) {
      out.append("NULL");
    } else {
      const auto& items = p.Items();
      const std::size_t places = PaddedLength(items.size());
      for (std::size_t k = 0; k < places; ++k) {
        const Param& item = items[std::min(k, items.size() - 1)];
        if (item.IsList()) return kernel::Fail("sql: nested lists are not supported");
        if (k) out.append(", ");
        out.push_back('?');
        flat.push_back(&item);
      }
    }
  }
  if (marks != params.size()) {
    return kernel::Fail("sql: expected " + std::to_string(marks) + " arguments, got " + std::to_string(params.size()));
  }
  for (const Param* p : flat) {
    if (const auto* t = std::get_if<TimePoint>(&p->value()); t && !Datable(*t)) {
      return kernel::Fail("sql: an instant outside years 0000 to 9999 cannot be bound");
    }
  }
  return out;
}

// Statements that the server can bound with max_statement_time: reads and
// writes, also under SET STATEMENT ... FOR (whose own settings leave the
// session's limit in force).
bool Boundable(std::string_view sql) {
  std::size_t i = 0;
  auto next_word = [&] {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
    }
    return word;
  };
  const std::string word = next_word();
  if (word == "SET") return next_word() == "STATEMENT";
  return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" ||
         word == "WITH";
}

// ---- binding ----

MYSQL_TIME ToMysqlTime(TimePoint tp) {
  using namespace std::chrono;
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  MYSQL_TIME t{};
  t.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  t.month = static_cast<unsigned>(ymd.month());
  t.day = static_cast<unsigned>(ymd.day());
  t.hour = static_cast<unsigned>(hms.hours().count());
  t.minute = static_cast<unsigned>(hms.minutes().count());
  t.second = static_cast<unsigned>(hms.seconds().count());
  t.second_part = static_cast<unsigned long>(duration_cast<microseconds>(hms.subseconds()).count());
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  return t;
}

MYSQL_TIME ToMysqlDate(std::chrono::year_month_day d) {
  MYSQL_TIME t{};
  t.year = static_cast<unsigned>(static_cast<int>(d.year()));
  t.month = static_cast<unsigned>(d.month());
  t.day = static_cast<unsigned>(d.day());
  t.time_type = MYSQL_TIMESTAMP_DATE;
  return t;
}

struct ParamBuffers {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> ints;
  std::vector<double> reals;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
  std::vector<char> flags;

  explicit ParamBuffers(const std::vector<const Param*>& params) {
    std::size_t n = params.size();
    binds.assign(n, MYSQL_BIND{});
    ints.assign(n, 0);
    reals.assign(n, 0);
    times.assign(n, MYSQL_TIME{});
    lengths.assign(n, 0);
    flags.assign(n, 0);
    static char empty[1] = {0};
    for (std::size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, bool>) {
              ints[i] = v ? 1 : 0;
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = &ints[i];
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              ints[i] = v;
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = &ints[i];
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
              ints[i] = static_cast<std::int64_t>(v);
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = &ints[i];
              b.is_unsigned = 1;
            } else if constexpr (std::is_same_v<T, double>) {
              reals[i] = v;
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = &reals[i];
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Blob>) {
              b.buffer_type = std::is_same_v<T, Blob> ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
              b.buffer = v.empty() ? static_cast<void*>(empty) : const_cast<void*>(static_cast<const void*>(v.data()));
              lengths[i] = static_cast<unsigned long>(v.size());
              b.buffer_length = lengths[i];
              b.length = &lengths[i];
            } else if constexpr (std::is_same_v<T, kernel::Id>) {
              b.buffer_type = MYSQL_TYPE_BLOB;
              b.buffer = const_cast<void*>(static_cast<const void*>(v.Data().data()));
              lengths[i] = static_cast<unsigned long>(kernel::Id::kSize);
              b.buffer_length = lengths[i];
              b.length = &lengths[i];
            } else if constexpr (std::is_same_v<T, TimePoint>) {
              times[i] = ToMysqlTime(v);
              b.buffer_type = MYSQL_TYPE_DATETIME;
              b.buffer = &times[i];
            } else {
              times[i] = ToMysqlDate(v);
              b.buffer_type = MYSQL_TYPE_DATE;
              b.buffer = &times[i];
            }
          },
          params[i]->value());
    }
  }
};

enum class CellKind { Int, Real, Time, Text };

CellKind KindOf(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return CellKind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return CellKind::Real;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME:
      return CellKind::Time;
    default:
      return CellKind::Text;
  }
}

// A TIME column's value is a span even when the driver sends midnight as an
// all-zero value without its time type (clock is then set by the column).
Cell TimeCell(const MYSQL_TIME& t, bool clock) {
  using namespace std::chrono;
  if (clock || t.time_type == MYSQL_TIMESTAMP_TIME) {
    auto span = hours(t.day * 24 + t.hour) + minutes(t.minute) + seconds(t.second) + microseconds(t.second_part);
    auto us = duration_cast<microseconds>(span);
    return t.neg ? -us : us;
  }
  if (t.year == 0 && t.month == 0 && t.day == 0) return std::monostate{};  // zero date
  year_month_day ymd{year(static_cast<int>(t.year)), month(t.month), day(t.day)};
  if (t.time_type == MYSQL_TIMESTAMP_DATE) return ymd;
  // Milliseconds: the stored precision; a finer fraction is floored.
  return TimePoint(sys_days(ymd)) + hours(t.hour) + minutes(t.minute) + seconds(t.second) +
         milliseconds(t.second_part / 1000);
}

struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// The server's "prepared statement needs to be re-prepared" (a table it
// reads changed under a kept statement).
constexpr unsigned kNeedsReprepare = 1615;

// The context's own error for a statement that ended with (or despite) the
// deadline or cancellation: Is() finds ErrDeadlineExceeded / ErrCanceled,
// so the time-limit step answers 408. The server's failure stays attached for
// the statement log, never in the message a client might see.
class InterruptedNode final : public kernel::ErrorNode {
 public:
  InterruptedNode(kernel::Error reason, std::optional<kernel::Error> server)
      : reason_(std::move(reason)), server_(std::move(server)) {}
  std::string Message() const override { return reason_.Message(); }
  std::shared_ptr<const kernel::ErrorNode> Unwrap() const override { return reason_.Node(); }

 private:
  kernel::Error reason_;
  std::optional<kernel::Error> server_;
};

kernel::Error Interrupted(const kernel::Context& ctx, std::optional<kernel::Error> server) {
  return kernel::Error(std::make_shared<InterruptedNode>(*ctx.Err(), std::move(server)));
}

// A prepared statement kept on its connection, with the buffers its result
// rows are read into (the layout follows the result's columns and is rebuilt
// when they change, e.g. after the table was altered).
struct Kept {
  MYSQL_STMT* stmt = nullptr;

  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<enum_field_types> types;
  std::vector<CellKind> kinds;
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> ints;
  std::vector<double> reals;
  std::vector<MYSQL_TIME> times;
  std::vector<std::vector<char>> texts;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;

  // When the statement was prepared.
  const std::chrono::steady_clock::time_point prepared_at = std::chrono::steady_clock::now();

  explicit Kept(MYSQL_STMT* s) : stmt(s) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() { mysql_stmt_close(stmt); }

  // Text columns start with a buffer of at most this size; a longer value is
  // fetched whole and grows the buffer for the next execution.
  static constexpr unsigned long kFirstTextBuffer = 512;

  bool LayoutFits(const MYSQL_FIELD* fields, unsigned n) const {
    if (types.size() != n) return false;
    for (unsigned i = 0; i < n; ++i) {
      if (fields[i].type != types[i] || (*names)[i] != std::string_view(fields[i].name, fields[i].name_length)) {
        return false;
      }
    }
    return true;
  }

  void Layout(const MYSQL_FIELD* fields, unsigned n) {
    auto column_names = std::make_shared<std::vector<std::string>>();
    types.assign(n, MYSQL_TYPE_NULL);
    kinds.assign(n, CellKind::Text);
    binds.assign(n, MYSQL_BIND{});
    ints.assign(n, 0);
    reals.assign(n, 0);
    times.assign(n, MYSQL_TIME{});
    texts.assign(n, {});
    lengths.assign(n, 0);
    nulls.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
      column_names->emplace_back(fields[i].name, fields[i].name_length);
      types[i] = fields[i].type;
      kinds[i] = KindOf(fields[i].type);
      MYSQL_BIND& b = binds[i];
      b.is_null = &nulls[i];
      b.length = &lengths[i];
      switch (kinds[i]) {
        case CellKind::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
          break;
        case CellKind::Real:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &reals[i];
          break;
        case CellKind::Time:
          b.buffer_type = fields[i].type;
          b.buffer = &times[i];
          break;
        case CellKind::Text:
          texts[i].resize(std::clamp<unsigned long>(fields[i].length, 1, kFirstTextBuffer));
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = texts[i].data();
          b.buffer_length = static_cast<unsigned long>(texts[i].size());
          break;
      }
    }
    names = std::move(column_names);
  }

  // A text column longer than its buffer: read whole, and the buffer grows.
  bool GrowText(unsigned i) {
    texts[i].resize(lengths[i]);
    binds[i].buffer = texts[i].data();
    binds[i].buffer_length = lengths[i];
    return mysql_stmt_fetch_column(stmt, &binds[i], i, 0) == 0;
  }
};

// Kept prepared statements of one connection, keyed by the statement text,
// least recently used first out.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  // The kept statement for text, unless it was prepared max_age ago or
  // earlier (a positive max_age), which is then dropped.
  Kept* Find(std::string_view text, std::chrono::nanoseconds max_age) {
    auto it = index_.find(text);
    if (it == index_.end()) return nullptr;
    if (max_age.count() > 0 && std::chrono::steady_clock::now() - it->second->second->prepared_at >= max_age) {
      order_.erase(it->second);
      index_.erase(it);
      return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second.get();
  }

  Kept* Put(std::string_view text, std::unique_ptr<Kept> kept) {
    order_.emplace_front(std::string(text), std::move(kept));
    index_.emplace(order_.front().first, order_.begin());
    while (order_.size() > kCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second.get();
  }

  void Drop(std::string_view text) {
    auto it = index_.find(text);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }

  void Clear() {
    index_.clear();
    order_.clear();
  }

 private:
  using Entry = std::pair<std::string, std::unique_ptr<Kept>>;
  std::list<Entry> order_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// The session's max_statement_time for a statement with `left` seconds
// before its deadline (0: none): a limit already set is kept while it lies
// between the time left and a tolerance above it, so that the statements of
// one request, and requests with the same time limit, set it once.
double Tolerance(double left) { return std::max(0.1, left / 8); }
bool LimitFits(double current, double wanted) {
  if (wanted == 0) return current == 0;
  return current >= wanted && current <= wanted + Tolerance(wanted);
}

}  // namespace

// ---- connections ----

struct Conn {
  MYSQL* m = nullptr;
  Clock::time_point created;
  Clock::time_point returned;
  bool broken = false;
  std::thread::id last_user;   // the thread that gave it back last
  double statement_limit = 0;  // the session's max_statement_time in seconds; 0: none
  StatementCache statements;

  ~Conn() {
    statements.Clear();  // before the handle they belong to
    if (m) mysql_close(m);
  }
};

// A connection taken from the pool. Whatever way the holder leaves (return,
// error, exception), the destructor gives it back; one given back while an
// exception unwinds is marked broken, since its protocol state is unknown.
class Lease {
 public:
  Lease() = default;
  Lease(Pool::Impl* pool, std::unique_ptr<Conn> conn)
      : pool_(pool), conn_(std::move(conn)), exceptions_(std::uncaught_exceptions()) {}
  Lease(Lease&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)), exceptions_(other.exceptions_) {}
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      Return();
      pool_ = std::exchange(other.pool_, nullptr);
      conn_ = std::move(other.conn_);
      exceptions_ = other.exceptions_;
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Return(); }

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

  // Gives the connection back now.
  void Return() noexcept;

 private:
  Pool::Impl* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
  int exceptions_ = 0;
};

struct Pool::Impl {
  ConnectionOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Conn>> idle;  // most recently returned at the back
  std::int64_t open = 0;
  std::int64_t in_use = 0;
  std::int64_t wait_count = 0;
  std::int64_t max_open = 0;  // <= 0: no limit
  std::int64_t max_idle = 2;  // <= 0: none kept
  std::chrono::nanoseconds lifetime{0};
  std::chrono::nanoseconds idle_time{0};
  // A kept statement older than this is prepared again: the server keeps
  // some of a statement's planning from the table it first ran on, and a
  // table that has grown since can be read the slow way (a count reading
  // every row where a fresh statement counts a small index).
  std::atomic<std::int64_t> statement_max_age_ns{std::chrono::nanoseconds(kStatementMaxAge).count()};
  bool closed = false;

  std::function<void(std::string_view)> observer;
  std::function<void(std::string_view, const Params&)> recorder;
  std::function<void(std::string_view)> log_writer;
  std::function<std::optional<kernel::Error>(const kernel::Context&, std::string_view)> fault;

  // Dials a new connection: the session runs in UTC with the DSN's charset,
  // at READ COMMITTED, and every wait on the network is bounded.
  //
  // READ COMMITTED because InnoDB then takes no gap locks for searches: at
  // REPEATABLE READ a locking read or a delete that finds nothing locks the
  // gap where its rows would go, and as new ids (UUIDv7) all sort last, the
  // writes of different new records would all meet in the gap at the end of
  // an index and deadlock one another. What must not interleave is
  // serialised by row locks on records that exist (a parent row, the row
  // itself) or by named locks, never by the lock of an empty range.
  kernel::Result<std::unique_ptr<Conn>> Dial(const kernel::Context& ctx) const {
    static std::once_flag library_init;
    std::call_once(library_init, [] { mysql_library_init(0, nullptr, nullptr); });
    auto c = std::make_unique<Conn>();
    c->m = mysql_init(nullptr);
    if (!c->m) return kernel::Fail(DbError(2008, "HY000", "MySQL client ran out of memory"));
    auto seconds = [](std::chrono::seconds s) { return static_cast<unsigned>(std::max<long long>(1, s.count())); };
    unsigned connect = seconds(options.connect_timeout);
    if (auto left = ctx.Remaining()) {
      connect = std::min(connect, seconds(std::chrono::ceil<std::chrono::seconds>(*left)));
    }
    unsigned read = seconds(options.read_timeout);
    unsigned write = seconds(options.write_timeout);
    mysql_optionsv(c->m, MYSQL_SET_CHARSET_NAME, options.charset.c_str());
    mysql_optionsv(c->m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
    mysql_optionsv(c->m, MYSQL_INIT_COMMAND, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
    mysql_optionsv(c->m, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
    mysql_optionsv(c->m, MYSQL_OPT_READ_TIMEOUT, &read);
    mysql_optionsv(c->m, MYSQL_OPT_WRITE_TIMEOUT, &write);
    const char* socket = options.socket.empty() ? nullptr : options.socket.c_str();
    if (!mysql_real_connect(c->m, options.host.c_str(), options.user.c_str(), options.password.c_str(),
                            options.database.empty() ? nullptr : options.database.c_str(), options.port, socket, 0)) {
      return kernel::Fail(ConnError(c->m));
    }
    c->created = c->returned = Clock::now();
    return c;
  }

  bool Expired(const Conn& c, Clock::time_point now) const {
    if (lifetime.count() > 0 && now - c.created >= lifetime) return true;
    if (idle_time.count() > 0 && now - c.returned >= idle_time) return true;
    return false;
  }

  kernel::Result<Lease> Acquire(const kernel::Context& ctx) {
    std::unique_lock lock(mu);
    bool waited = false;
    for (;;) {
      if (closed) return kernel::Fail(ErrPoolClosed());
      if (ctx.Done()) return kernel::Fail(*ctx.Err());
      auto now = Clock::now();
      if (!idle.empty()) {
        auto c = TakeIdleLocked();
        if (Expired(*c, now)) {
          --open;
          lock.unlock();
          c.reset();
          lock.lock();
          continue;
        }
        ++in_use;
        bool check = now - c->returned >= kPingAfterIdle;
        lock.unlock();
        Lease lease(this, std::move(c));
        if (check && mysql_ping(lease->m) != 0) {
          lease->broken = true;
          lease.Return();
          lock.lock();
          continue;
        }
        return lease;
      }
      if (max_open <= 0 || open < max_open) {
        ++open;
        ++in_use;
        lock.unlock();
        // The slot is taken before dialling; a failed or throwing dial gives it back.
        struct Slot {
          Impl* pool;
          bool held = true;
          ~Slot() {
            if (!held) return;
            std::lock_guard guard(pool->mu);
            --pool->open;
            --pool->in_use;
            pool->cv.notify_one();
          }
        } slot{this};
        auto c = Dial(ctx);
        if (!c) return std::unexpected(c.error());
        slot.held = false;
        return Lease(this, std::move(*c));
      }
      if (!waited) {
        waited = true;
        ++wait_count;
      }
      // Wake up now and then to notice a cancelled context.
      auto until = now + milliseconds(50);
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      cv.wait_until(lock, until);
    }
  }

  // The idle connection this thread gave back last, else the most recently
  // returned one. A thread that keeps talking to the same server thread
  // avoids waking a different one (on another processor) for every statement.
  std::unique_ptr<Conn> TakeIdleLocked() {
    const auto self = std::this_thread::get_id();
    auto it = idle.end();
    for (auto k = idle.rbegin(); k != idle.rend(); ++k) {
      if ((*k)->last_user == self) {
        it = std::prev(k.base());
        break;
      }
    }
    if (it == idle.end()) it = std::prev(idle.end());
    auto c = std::move(*it);
    idle.erase(it);
    return c;
  }

  void Release(std::unique_ptr<Conn> c) noexcept {
    std::unique_lock lock(mu);
    --in_use;
    auto now = Clock::now();
    c->last_user = std::this_thread::get_id();
    bool keep = !c->broken && !closed && max_idle > 0 && static_cast<std::int64_t>(idle.size()) < max_idle &&
                !(lifetime.count() > 0 && now - c->created >= lifetime);
    if (keep) {
      c->returned = now;
      try {
        idle.push_back(std::move(c));
      } catch (...) {
        keep = false;
      }
    }
    if (!keep) --open;
    cv.notify_one();
    lock.unlock();
    c.reset();
  }

  // Closes idle connections beyond the idle limit (caller holds mu; the
  // connections are closed after it is released).
  std::deque<std::unique_ptr<Conn>> TrimIdleLocked() {
    std::deque<std::unique_ptr<Conn>> surplus;
    std::int64_t keep = closed || max_idle <= 0 ? 0 : max_idle;
    while (static_cast<std::int64_t>(idle.size()) > keep) {
      surplus.push_back(std::move(idle.front()));
      idle.pop_front();
      --open;
    }
    cv.notify_all();
    return surplus;
  }

  void WriteLog(const std::string& line) const {
    if (log_writer) {
      log_writer(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }

  void LogTrace(const std::source_location& where, Clock::duration elapsed, const std::string& rows,
                std::string_view sql, std::size_t params, const kernel::Error* err) const {
    std::string line = "\r\n" + LocalStamp() + " ";
    if (err) {
      line += std::string(kRedBold) + Where(where) + " " + kMagentaBold + err->Message() + "\n" + kReset + kYellow +
              Elapsed(elapsed) + " " + kBlueBold + "[rows:" + rows + "]" + kReset + " " + Shown(sql, params);
    } else {
      line += std::string(kGreen) + Where(where) + " " + kYellow + "SLOW SQL >= 200ms\n" + kReset + kRedBold +
              Elapsed(elapsed) + " " + kYellow + "[rows:" + rows + "]" + kMagenta + " " + Shown(sql, params) + kReset;
    }
    WriteLog(line + "\n");
  }

  void LogOwn(const std::source_location& where, const char* tag, const std::string& message) const {
    WriteLog("\r\n" + LocalStamp() + " " + kGreen + Where(where) + "\n" + kReset + tag + message + "\n");
  }

  // Runs one statement on c, with the statement log and the observer. A
  // statement that ends after its context is done (failed or not: functions
  // such as SLEEP() and BENCHMARK() give a value when interrupted) gives the
  // context's error. Control statements (transaction start and end) keep the
  // session's time limit as it is.
  kernel::Result<Executor::Outcome> RunOn(Conn& c, const kernel::Context& ctx, std::string_view sql,
                                          const Params& params, const std::source_location& where,
                                          bool control = false) const {
    auto start = Clock::now();
    auto r = Execute(c, ctx, sql, params, control);
    auto elapsed = Clock::now() - start;
    if (!r) {
      if (Breaks(r.error())) c.broken = true;
      // A statement cut short because its work was stopped did not fail.
      if (!ctx.Cancelled()) LogTrace(where, elapsed, "-", sql, params.size(), &r.error());
    } else if (elapsed > kSlowThreshold) {
      auto rows = r->rows.empty() ? r->result.affected_rows : r->rows.size();
      LogTrace(where, elapsed, std::to_string(rows), sql, params.size(), nullptr);
    }
    if (ctx.Done()) {
      return kernel::Fail(Interrupted(ctx, r ? std::nullopt : std::optional<kernel::Error>(r.error())));
    }
    return r;
  }

  // Ends c's session on the server as a lost connection would (its open
  // transaction rolled back, its locks freed); the connection is not reused.
  static void Sever(Conn& c) {
    const std::string kill = "KILL CONNECTION " + std::to_string(mysql_thread_id(c.m));
    (void)mysql_real_query(c.m, kill.data(), static_cast<unsigned long>(kill.size()));
    c.statements.Clear();
    c.broken = true;
  }

  // Sets the session's max_statement_time when the one in force does not fit.
  kernel::Result<void> Limit(Conn& c, double wanted) const {
    if (LimitFits(c.statement_limit, wanted)) return {};
    double value = wanted == 0 ? 0 : wanted + Tolerance(wanted) / 2;
    char sql[80];
    int n = std::snprintf(sql, sizeof sql, "SET SESSION max_statement_time = %.6f", value);
    if (mysql_real_query(c.m, sql, static_cast<unsigned long>(n)) != 0) return kernel::Fail(ConnError(c.m));
    c.statement_limit = value;
    return {};
  }

  // The kept statement for text, prepared on first use.
  kernel::Result<Kept*> Prepared(Conn& c, std::string_view text) const {
    if (Kept* kept =
            c.statements.Find(text, std::chrono::nanoseconds(statement_max_age_ns.load(std::memory_order_relaxed)))) {
      return kept;
    }
    MYSQL_STMT* raw = mysql_stmt_init(c.m);
    if (!raw) return kernel::Fail(ConnError(c.m));
    auto kept = std::make_unique<Kept>(raw);
    if (mysql_stmt_prepare(raw, text.data(), text.size()) != 0) return kernel::Fail(StmtError(raw));
    return c.statements.Put(text, std::move(kept));
  }

  kernel::Result<Executor::Outcome> Execute(Conn& c, const kernel::Context& ctx, std::string_view sql,
                                            const Params& params, bool control) const {
    if (ctx.Done()) return kernel::Fail(*ctx.Err());
    if (observer) observer(sql);
    if (recorder) recorder(sql, params);
    if (fault && !control) {
      if (auto injected = fault(ctx, sql)) {
        if (Breaks(*injected)) Sever(c);
        return kernel::Fail(*injected);
      }
    }
    // A statement that binds no list runs as written (the prepared
    // statement's own count checks its values); the others expand first.
    std::vector<const Param*> flat;
    std::string expanded;
    std::string_view text = sql;
    if (std::any_of(params.begin(), params.end(), [](const Param& p) { return p.IsList(); })) {
      auto e = Expand(sql, params, flat);
      if (!e) return std::unexpected(e.error());
      expanded = std::move(*e);
      text = expanded;
    } else {
      flat.reserve(params.size());
      for (const Param& p : params) flat.push_back(&p);
    }
    if (!control) {
      double wanted = 0;
      if (auto left = ctx.Remaining(); left && Boundable(text)) {
        wanted = std::max(0.000001, std::chrono::duration<double>(*left).count());
      }
      if (auto r = Limit(c, wanted); !r) return std::unexpected(r.error());
    }
    ParamBuffers in(flat);
    for (int attempt = 0;; ++attempt) {
      auto kept = Prepared(c, text);
      if (!kept) return std::unexpected(kept.error());
      auto r = ExecutePrepared(**kept, in, flat.size());
      if (r || attempt > 0 || kernel::DatabaseErrorNumber(r.error()) != kNeedsReprepare) {
        if (!r && Breaks(r.error())) c.statements.Clear();
        return r;
      }
      c.statements.Drop(text);
    }
  }

  static kernel::Result<Executor::Outcome> ExecutePrepared(Kept& kept, ParamBuffers& in, std::size_t count) {
    MYSQL_STMT* stmt = kept.stmt;
    if (mysql_stmt_param_count(stmt) != count) {
      return kernel::Fail("sql: expected " + std::to_string(mysql_stmt_param_count(stmt)) + " arguments, got " +
                          std::to_string(count));
    }
    if (count > 0 && mysql_stmt_bind_param(stmt, in.binds.data()) != 0) return kernel::Fail(StmtError(stmt));
    if (mysql_stmt_execute(stmt) != 0) return kernel::Fail(StmtError(stmt));
    // Frees the client-side result whichever way this ends, so the statement
    // can run again.
    struct FreeResult {
      MYSQL_STMT* stmt;
      ~FreeResult() { mysql_stmt_free_result(stmt); }
    } free_result{stmt};
    return Fetch(kept);
  }

  static kernel::Result<Executor::Outcome> Fetch(Kept& kept) {
    MYSQL_STMT* stmt = kept.stmt;
    Executor::Outcome out;
    std::unique_ptr<MYSQL_RES, ResultFree> meta(mysql_stmt_result_metadata(stmt));
    if (!meta) {
      out.result.affected_rows = mysql_stmt_affected_rows(stmt);
      out.result.last_insert_id = mysql_stmt_insert_id(stmt);
      return out;
    }
    unsigned n = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    if (!kept.LayoutFits(fields, n)) kept.Layout(fields, n);
    if (mysql_stmt_store_result(stmt) != 0) return kernel::Fail(StmtError(stmt));
    if (mysql_stmt_bind_result(stmt, kept.binds.data()) != 0) return kernel::Fail(StmtError(stmt));
    out.rows.reserve(mysql_stmt_num_rows(stmt));
    for (;;) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return kernel::Fail(StmtError(stmt));
      bool rebind = false;
      std::vector<Cell> cells(n);
      for (unsigned i = 0; i < n; ++i) {
        if (kept.nulls[i]) continue;
        switch (kept.kinds[i]) {
          case CellKind::Int:
            if (kept.binds[i].is_unsigned) {
              cells[i] = static_cast<std::uint64_t>(kept.ints[i]);
            } else {
              cells[i] = kept.ints[i];
            }
            break;
          case CellKind::Real:
            cells[i] = kept.reals[i];
            break;
          case CellKind::Time:
            cells[i] = TimeCell(kept.times[i], kept.binds[i].buffer_type == MYSQL_TYPE_TIME);
            break;
          case CellKind::Text:
            if (kept.lengths[i] > kept.binds[i].buffer_length) {
              if (!kept.GrowText(i)) return kernel::Fail(StmtError(stmt));
              rebind = true;
            }
            cells[i] = std::string(kept.texts[i].data(), kept.lengths[i]);
            break;
        }
      }
      out.rows.emplace_back(kept.names, std::move(cells));
      if (rebind && mysql_stmt_bind_result(stmt, kept.binds.data()) != 0) return kernel::Fail(StmtError(stmt));
    }
    out.result.affected_rows = out.rows.size();
    return out;
  }

  kernel::Result<void> Control(Conn& c, const char* sql, const std::source_location& where) const {
    auto r = RunOn(c, kernel::Context::Background(), sql, {}, where, true);
    if (!r) return std::unexpected(r.error());
    return {};
  }
};

void Lease::Return() noexcept {
  if (!conn_) return;
  if (std::uncaught_exceptions() > exceptions_) conn_->broken = true;
  std::exchange(pool_, nullptr)->Release(std::move(conn_));
}

// ---- Executor ----

kernel::Result<ExecResult> Executor::Exec(const kernel::Context& ctx, std::string_view sql, Params params,
                                          std::source_location where) {
  auto r = Run(ctx, sql, std::move(params), where);
  if (!r) return std::unexpected(r.error());
  return r->result;
}

kernel::Result<std::vector<Row>> Executor::Query(const kernel::Context& ctx, std::string_view sql, Params params,
                                                 std::source_location where) {
  auto r = Run(ctx, sql, std::move(params), where);
  if (!r) return std::unexpected(r.error());
  return std::move(r->rows);
}

kernel::Result<Row> Executor::QueryOne(const kernel::Context& ctx, std::string_view sql, Params params,
                                       std::source_location where) {
  auto r = Run(ctx, sql, std::move(params), where);
  if (!r) return std::unexpected(r.error());
  if (r->rows.empty()) return kernel::Fail(ErrNotFound());
  return std::move(r->rows.front());
}

// ---- Pool ----

Pool::~Pool() { Close(); }

kernel::Result<std::shared_ptr<Pool>> Pool::Open(const ConnectionOptions& options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  auto pool = std::make_shared<Pool>(impl);
  auto first = impl->Acquire(kernel::Context::Background());
  if (!first) return std::unexpected(first.error());
  return pool;
}

void Pool::SetMaxOpenConns(std::int64_t n) {
  std::deque<std::unique_ptr<Conn>> surplus;
  {
    std::lock_guard lock(impl_->mu);
    impl_->max_open = n > 0 ? n : 0;
    if (impl_->max_open > 0 && impl_->max_idle > impl_->max_open) impl_->max_idle = impl_->max_open;
    surplus = impl_->TrimIdleLocked();
  }
}

void Pool::SetMaxIdleConns(std::int64_t n) {
  std::deque<std::unique_ptr<Conn>> surplus;
  {
    std::lock_guard lock(impl_->mu);
    impl_->max_idle = n > 0 ? n : 0;
    if (impl_->max_open > 0 && impl_->max_idle > impl_->max_open) impl_->max_idle = impl_->max_open;
    surplus = impl_->TrimIdleLocked();
  }
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->lifetime = d.count() > 0 ? d : std::chrono::nanoseconds{0};
}

void Pool::SetStatementMaxAge(std::chrono::nanoseconds d) {
  impl_->statement_max_age_ns.store(std::max<std::int64_t>(d.count(), 0), std::memory_order_relaxed);
}

void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->idle_time = d.count() > 0 ? d : std::chrono::nanoseconds{0};
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(impl_->mu);
  return PoolStats{impl_->open, impl_->in_use, static_cast<std::int64_t>(impl_->idle.size()), impl_->wait_count};
}

kernel::Result<void> Pool::Ping(const kernel::Context& ctx) {
  auto c = impl_->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  if (mysql_ping((*c)->m) != 0) {
    (*c)->broken = true;
    return kernel::Fail(ConnError((*c)->m));
  }
  return {};
}

void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> surplus;
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  surplus = impl_->TrimIdleLocked();
}

void Pool::SetStatementObserver(std::function<void(std::string_view)> observer) {
  impl_->observer = std::move(observer);
}

void Pool::SetStatementRecorder(std::function<void(std::string_view, const Params&)> recorder) {
  impl_->recorder = std::move(recorder);
}

void Pool::SetLogWriter(std::function<void(std::string_view)> writer) { impl_->log_writer = std::move(writer); }

void Pool::SetStatementFault(
    std::function<std::optional<kernel::Error>(const kernel::Context&, std::string_view)> fault) {
  impl_->fault = std::move(fault);
}

kernel::Result<Executor::Outcome> Pool::Run(const kernel::Context& ctx, std::string_view sql, Params params,
                                            const std::source_location& where) {
  for (int attempt = 1;; ++attempt) {
    if (ctx.Done()) return kernel::Fail(*ctx.Err());
    auto c = impl_->Acquire(ctx);
    if (!c) {
      impl_->LogTrace(where, Clock::duration{}, "-", sql, params.size(), &c.error());
      kernel::dependency::NoteError(ctx, c.error());
      return std::unexpected(c.error());
    }
    auto r = impl_->RunOn(**c, ctx, sql, params, where);
    if (r) return r;
    if (attempt == kDeadlockAttempts || kernel::DatabaseErrorNumber(r.error()) != kDeadlock) {
      kernel::dependency::NoteError(ctx, r.error());
      return r;
    }
    c->Return();
    DeadlockPause(attempt);
  }
}

// ---- transactions ----

struct Tx::State {
  std::shared_ptr<Pool::Impl> pool;  // outlives the lease below
  Lease conn;
  mutable std::mutex mu;
  bool finished = false;
  // Why the transaction was given up before its end: every statement and
  // the COMMIT fail with it from then on.
  std::optional<kernel::Error> abandoned;
  std::vector<std::pair<std::string, Params>> after_end;
  std::vector<std::function<void()>> on_commit;

  // Ends the transaction with COMMIT or ROLLBACK, runs the after-end
  // statements, gives the connection back and then, after a COMMIT that
  // succeeded, runs the on-commit callbacks (outside the lock, so that they
  // may use the pool).
  kernel::Result<void> Finish(const char* sql, const std::source_location& where, bool commit) {
    std::vector<std::function<void()>> committed;
    kernel::Result<void> r;
    {
      std::lock_guard lock(mu);
      if (finished) return kernel::Fail(abandoned ? *abandoned : ErrTxDone());
      finished = true;
      Lease lease = std::move(conn);
      r = pool->Control(*lease, sql, where);
      if (!r) lease->broken = true;  // state unknown: never reuse
      for (const auto& [statement, params] : after_end) {
        if (lease->broken) break;  // closing the connection ends its session state
        if (!pool->RunOn(*lease, kernel::Context::Background(), statement, params, where, true)) lease->broken = true;
      }
      if (commit && r) committed.swap(on_commit);
      on_commit.clear();
    }
    for (const auto& fn : committed) fn();
    return r;
  }
};

Tx::Tx(std::unique_ptr<State> state) : state_(std::move(state)) {}

Tx::~Tx() {
  if (!state_) return;
  bool open;
  {
    std::lock_guard lock(state_->mu);
    open = !state_->finished;
  }
  if (!open) return;
  try {
    auto r = Rollback();
    if (!r) state_->pool->LogOwn(std::source_location::current(), "[error] ", "rollback: " + r.error().Message());
  } catch (const std::exception& e) {
    // The lease has been given back broken; a destructor must not throw.
    state_->pool->LogOwn(std::source_location::current(), "[error] ", std::string("rollback: ") + e.what());
  }
}

kernel::Result<void> Tx::Commit() { return state_->Finish("COMMIT", std::source_location::current(), true); }
kernel::Result<void> Tx::Rollback() { return state_->Finish("ROLLBACK", std::source_location::current(), false); }

void Tx::Abandon(kernel::Error why) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->abandoned = std::move(why);
  }
  (void)Rollback();
}

bool Tx::Abandoned() const {
  std::lock_guard lock(state_->mu);
  return state_->abandoned.has_value();
}

void Tx::AfterEnd(std::string sql, Params params) {
  std::lock_guard lock(state_->mu);
  if (!state_->finished) state_->after_end.emplace_back(std::move(sql), std::move(params));
}

void Tx::OnCommit(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  if (!state_->finished && fn) state_->on_commit.push_back(std::move(fn));
}

std::size_t Tx::OnCommitCount() const {
  std::lock_guard lock(state_->mu);
  return state_->on_commit.size();
}

void Tx::DropOnCommitAfter(std::size_t count) {
  std::lock_guard lock(state_->mu);
  if (state_->on_commit.size() > count) state_->on_commit.resize(count);
}

bool Tx::Finished() const {
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

kernel::Result<Executor::Outcome> Tx::Run(const kernel::Context& ctx, std::string_view sql, Params params,
                                          const std::source_location& where) {
  std::lock_guard lock(state_->mu);
  if (state_->finished) return kernel::Fail(state_->abandoned ? *state_->abandoned : ErrTxDone());
  auto r = state_->pool->RunOn(*state_->conn, ctx, sql, params, where);
  if (!r) kernel::dependency::NoteError(ctx, r.error());
  return r;
}

kernel::Result<std::shared_ptr<Tx>> Begin(const kernel::Context& ctx, Pool& pool) {
  auto& impl = pool.impl();
  auto c = impl->Acquire(ctx);
  if (!c) {
    kernel::dependency::NoteError(ctx, c.error());
    return std::unexpected(c.error());
  }
  if (auto r = impl->Control(**c, "START TRANSACTION", std::source_location::current()); !r) {
    (*c)->broken = true;
    kernel::dependency::NoteError(ctx, r.error());
    return std::unexpected(r.error());
  }
  auto state = std::make_unique<Tx::State>();
  state->pool = impl;
  state->conn = std::move(*c);
  return std::make_shared<Tx>(std::move(state));
}

namespace {
// The transaction ctx carries while it is open, or after it was abandoned
// (so that what follows fails rather than running outside it).
Tx* OpenCarried(const kernel::Context& ctx) {
  auto* tx = dynamic_cast<Tx*>(kernel::txctx::Get(ctx).get());
  return tx && (!tx->Finished() || tx->Abandoned()) ? tx : nullptr;
}
}  // namespace

Executor& DB(const kernel::Context& ctx, Pool& pool) {
  if (Tx* tx = OpenCarried(ctx)) return *tx;
  return pool;
}

void AfterCommit(const kernel::Context& ctx, std::function<void()> fn) {
  if (!fn) return;
  if (Tx* tx = OpenCarried(ctx)) {
    tx->OnCommit(std::move(fn));
    return;
  }
  fn();
}

kernel::Result<void> RunTransaction(const kernel::Context& ctx,
                                    const std::function<kernel::Result<void>(const kernel::Context&)>& attempt) {
  kernel::dependency::Record* record = kernel::dependency::RecordOf(ctx);
  for (int n = 1;; ++n) {
    const std::size_t noted = record ? record->Count() : 0;
    auto r = attempt(ctx);
    if (r || n == kTransactionAttempts || ctx.Done() ||
        kernel::dependency::OfDatabaseError(r.error()) != kernel::dependency::Failure::kConflict) {
      return r;
    }
    // The transaction is gone whole: what its try noted is taken back, and
    // it runs again from its start.
    if (record) record->ForgetAfter(noted);
    DeadlockPause(n);
  }
}

kernel::Result<void> WithTransaction(const kernel::Context& ctx, Pool& pool,
                                     const std::function<kernel::Result<void>(const kernel::Context&)>& fn) {
  if (OpenCarried(ctx)) return fn(ctx);
  return RunTransaction(ctx, [&](const kernel::Context& ctx) -> kernel::Result<void> {
    auto tx = Begin(ctx, pool);
    if (!tx) return std::unexpected(tx.error());
    kernel::Result<void> r = fn(kernel::txctx::With(ctx, *tx));
    if (!r) {
      if (!(*tx)->Finished()) (void)(*tx)->Rollback();
      return r;
    }
    auto committed = (*tx)->Commit();
    if (!committed) kernel::dependency::NoteError(ctx, committed.error());
    return committed;
  });
}

}  // namespace core::db
