// The heavy lists on the shipped server, next to the statements they run:
// GET /api/v1/flights/get-all (20 flights, each with a takeover, a reserve
// aircraft and two missions with their forms), GET /api/v1/duty-roster/get-all
// (40 rosters of one month at a HEMS and a regular base, two crew entries
// each) and GET /api/v1/contacts/get-all (a page of 20), signed in as an
// administrator. For each: the statements of one request, taken from the
// database's general log and bound again as prepared statements; the
// statements prepared anew by 200 more requests; the rate at 64 connections
// next to the plain C API running those statements; and the milliseconds of
// a request at one connection. Then 100,000 more live rows under each list
// (older flights, rosters of earlier months, more users), and the same
// requests and each of their statements alone at one connection.
//
//   oskren-bench-lists <host> <port> <user> <password> <database> [seconds per run]
//
// The environment names the running oskren-api (API_PORT, API_COOKIE,
// API_PID) and the database's socket (DB_SOCKET), through which the root
// account turns the general log on and off; bench/entity sets them.
#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/db/db.hpp"
#include "core/server/server.hpp"
#include "kernel/id.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"
#include "support.hpp"

namespace {

using namespace bench;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) Die(std::string(name) + " is not set");
  return v;
}

// The root account on the database's socket: the general log and the
// global status.
class Root {
 public:
  explicit Root(const std::string& socket) : log_path_(socket.substr(0, socket.rfind('/') + 1) + "general.log") {
    m_ = mysql_init(nullptr);
    if (!mysql_real_connect(m_, nullptr, "root", nullptr, nullptr, 0, socket.c_str(), 0)) {
      Die(std::string("connect as root: ") + mysql_error(m_));
    }
    self_ = std::to_string(Number("SELECT CONNECTION_ID()"));
  }
  ~Root() { mysql_close(m_); }
  void Run(const std::string& sql) {
    if (mysql_query(m_, sql.c_str()) != 0) Die("query: " + sql + ": " + mysql_error(m_));
    if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
  }
  long long Status(const std::string& name) { return Number("SHOW GLOBAL STATUS LIKE '" + name + "'", 1); }
  // Column `column` of the first row, as a number (-1: none).
  long long Number(const std::string& sql, unsigned column = 0) {
    if (mysql_query(m_, sql.c_str()) != 0) Die("query: " + sql);
    MYSQL_RES* r = mysql_store_result(m_);
    MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr;
    const long long n = row && row[column] ? std::atoll(row[column]) : -1;
    if (r) mysql_free_result(r);
    return n;
  }
  // Where the statements logged from now on begin.
  void MarkLog() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_path_, ec);
    mark_ = ec ? 0 : size;
  }
  // The statements of the other connections logged since the mark, in
  // order, as (command, text). The log's file holds the statements as they
  // ran, bound values byte for byte (its table would keep them as UTF-8 and
  // cut an id's bytes short); an entry starts with an optional time, the
  // connection's number and the command, and runs on over the lines that do
  // not.
  std::vector<std::pair<std::string, std::string>> Logged(bool from_start = false) {
    std::FILE* f = std::fopen(log_path_.c_str(), "rb");
    if (!f) Die("read the general log: " + log_path_);
    std::fseek(f, from_start ? 0L : static_cast<long>(mark_), SEEK_SET);
    std::string text;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    static const std::regex kEntry(R"(^(?:\d{6} [ \d]\d:\d\d:\d\d)?\t+ *(\d+) ([A-Za-z_ ]+?)\t)");
    std::vector<std::pair<std::string, std::string>> out;
    bool mine = false;  // whether the entry being read is of the other connections
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      std::smatch m;
      if (std::regex_search(line, m, kEntry)) {
        const std::string command = m[2];
        mine = m[1] != self_ && (command == "Query" || command == "Execute" || command == "Prepare");
        if (mine) out.emplace_back(command, line.substr(static_cast<std::size_t>(m.length(0))));
      } else if (mine) {
        out.back().second += "\n" + line;
      }
    }
    return out;
  }
  // The general log on or off. The database writes the values of an
  // executed statement into the log only when the log was on as it was
  // prepared: the log is on from the start and while each list warms up,
  // and off while requests are timed.
  void Log(bool on) {
    Run("SET GLOBAL general_log = 0");
    Run("SET GLOBAL log_output = 'FILE'");
    Run("SET GLOBAL general_log_file = '" + log_path_ + "'");
    if (on) Run("SET GLOBAL general_log = 1");
  }
  MYSQL* Raw() { return m_; }

 private:
  MYSQL* m_ = nullptr;
  std::string log_path_;
  std::string self_;  // this connection's number
  std::uintmax_t mark_ = 0;
};

// The value of the quoted literal that starts at text[i] (the log's
// escapes undone), with i moved past its closing quote; none when the
// literal does not end.
std::optional<std::string> QuotedAt(const std::string& text, std::size_t& i) {
  std::string value;
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      value += e == '0' ? '\0' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 'Z' ? '\x1a' : e;
    } else if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
      value += '\'';
      ++i;
    } else if (text[i] == '\'') {
      ++i;  // the closing quote
      return value;
    } else {
      value += text[i];
    }
  }
  return std::nullopt;
}

// A text value as a parameter: as text, or as bytes when it is not valid UTF-8.
core::db::Param TextParam(std::string value) {
  if (kernel::text::ToValidUTF8(value) == value) return core::db::Param(std::move(value));
  return core::db::Param(core::db::Blob(value.begin(), value.end()));
}

// A logged statement bound again: each quoted literal (which is how the log
// writes a bound text, byte or time value) becomes a parameter again; numbers
// stay in the text. A literal that is not valid UTF-8 is bound as bytes.
Recorded Rebind(const std::string& logged) {
  Recorded r;
  for (std::size_t i = 0; i < logged.size();) {
    const char c = logged[i];
    if (c == '`') {  // a quoted name, copied whole
      const std::size_t end = logged.find('`', i + 1);
      r.sql.append(logged, i, end + 1 - i);
      i = end + 1;
      continue;
    }
    if (c == '?') Die("a statement logged without its values (prepared while the general log was off): " + logged);
    if (c != '\'') {
      r.sql += c;
      ++i;
      continue;
    }
    std::string value = QuotedAt(logged, i).value_or("");
    // A bound date or time is logged as a typed literal (DATE'2026-10-01'):
    // its text, bound, compares the same.
    for (const std::string_view prefix : {"TIMESTAMP", "DATE", "TIME"}) {
      if (r.sql.ends_with(prefix) &&
          (r.sql.size() == prefix.size() || !std::isalnum(static_cast<unsigned char>(r.sql[r.sql.size() - prefix.size() - 1])))) {
        r.sql.resize(r.sql.size() - prefix.size());
        break;
      }
    }
    r.sql += '?';
    r.params.push_back(TextParam(std::move(value)));
  }
  return r;
}

// The logged statement `executed` bound again as the prepared statement
// `prepared` (its text with a ? for each value, as the server prepared it):
// each value the log wrote in place of a ? is a parameter again, numbers
// included, as the server bound it. None when the two do not line up.
std::optional<Recorded> BindTo(const std::string& prepared, const std::string& executed) {
  Recorded r{.sql = prepared};
  std::size_t i = 0;
  for (const char c : prepared) {
    if (c != '?') {
      if (i >= executed.size() || executed[i] != c) return std::nullopt;
      ++i;
      continue;
    }
    const std::string_view rest = std::string_view(executed).substr(i);
    if (rest.starts_with("NULL")) {
      r.params.emplace_back(nullptr);
      i += 4;
      continue;
    }
    // A bound date or time is logged as a typed literal: its text, bound, compares the same.
    for (const std::string_view prefix : {"TIMESTAMP'", "DATE'", "TIME'"}) {
      if (rest.starts_with(prefix)) {
        i += prefix.size() - 1;
        break;
      }
    }
    if (i < executed.size() && executed[i] == '\'') {
      auto value = QuotedAt(executed, i);
      if (!value) return std::nullopt;
      r.params.push_back(TextParam(std::move(*value)));
      continue;
    }
    std::size_t end = i;
    if (end < executed.size() && (executed[end] == '-' || executed[end] == '+')) ++end;
    bool real = false;
    while (end < executed.size() && (std::isdigit(static_cast<unsigned char>(executed[end])) || executed[end] == '.' ||
                                     executed[end] == 'e' || executed[end] == 'E')) {
      real = real || !std::isdigit(static_cast<unsigned char>(executed[end]));
      ++end;
    }
    if (end == i) return std::nullopt;
    const std::string number = executed.substr(i, end - i);
    if (real) {
      r.params.emplace_back(std::strtod(number.c_str(), nullptr));
    } else {
      r.params.emplace_back(static_cast<std::int64_t>(std::strtoll(number.c_str(), nullptr, 10)));
    }
    i = end;
  }
  if (i != executed.size()) return std::nullopt;
  return r;
}

struct Request {
  const char* name;
  std::string target;
  std::string expect;  // a text the answer holds
};

struct Captured {
  std::vector<std::string> texts;  // every statement, as logged
  std::vector<Recorded> reads;     // the reads, bound again
  int prepared = 0;                // statements the request prepared anew
  int unmatched = 0;               // reads bound again from the log's text alone (no prepared text found)
};

// The statements one request runs, from the general log.
Captured Capture(Root& root, Client& client) {
  root.MarkLog();
  const bool ok = client.Get();
  if (!ok) Die("the list answered other than 200: " + client.LastBody().substr(0, 300));
  Captured c;
  // Every statement the server prepared since the log went on, to bind the
  // reads again exactly as it bound them.
  std::vector<std::string> prepared;
  for (auto& [command, text] : root.Logged(true)) {
    if (command == "Prepare" && std::ranges::find(prepared, text) == prepared.end()) prepared.push_back(text);
  }
  for (auto& [command, text] : root.Logged()) {
    if (command == "Prepare") {
      ++c.prepared;
      continue;
    }
    c.texts.push_back(text);
    if (text.starts_with("SELECT") || text.starts_with("(SELECT") || text.starts_with("WITH") ||
        text.starts_with("SET STATEMENT")) {
      std::optional<Recorded> bound;
      for (const auto& p : prepared) {
        if (p.substr(0, p.find('?')) != text.substr(0, p.find('?'))) continue;
        if ((bound = BindTo(p, text))) break;
      }
      if (!bound) ++c.unmatched;
      c.reads.push_back(bound ? std::move(*bound) : Rebind(text));
    }
  }
  return c;
}

std::string HTTPRequest(const std::string& method, const std::string& target, const std::string& cookie,
                    const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: bench\r\nCookie: " + cookie + "\r\n";
  if (!body.empty()) {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

// The text of a JSON string member "name":"..." of an answer.
std::string Member(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = body.find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  return body.substr(start, body.find('"', start) - start);
}

}  // namespace

// The database's own counters of the work it did for some requests.
struct Work {
  long long rows_read = 0, bytes_sent = 0, statements = 0, ops = 0;
  double RowsRead() const { return ops ? static_cast<double>(rows_read) / static_cast<double>(ops) : 0; }
  double BytesSent() const { return ops ? static_cast<double>(bytes_sent) / static_cast<double>(ops) : 0; }
  double Statements() const { return ops ? static_cast<double>(statements) / static_cast<double>(ops) : 0; }
};

// measure()'s figures, with the database's work during it added to work.
template <class F>
Figures Measured(Root& root, Work& work, F measure) {
  auto rows = [&] {
    return root.Status("Handler_read_key") + root.Status("Handler_read_next") + root.Status("Handler_read_rnd_next");
  };
  const long long rows_before = rows(), bytes_before = root.Status("Bytes_sent"),
                  statements_before = root.Status("Questions");
  Figures f = measure();
  // The two readings of its own, a few bytes, are left in: they are the
  // same for both sides.
  work.rows_read += rows() - rows_before;
  work.bytes_sent += root.Status("Bytes_sent") - bytes_before;
  work.statements += root.Status("Questions") - statements_before;
  work.ops += f.ops;
  return f;
}

int main(int argc, char** argv) {
  const Args a = ReadArgs(argc, argv);
  kernel::log::SetDefault(kernel::log::New("error", "json"));
  const auto ctx = kernel::Context::Background();
  const auto port = static_cast<std::uint16_t>(std::atoi(Env("API_PORT").c_str()));
  const std::string cookie = Env("API_COOKIE");
  g_shipped_pid = 0;
  const int api_pid = std::atoi(Env("API_PID").c_str());
  Root root(Env("DB_SOCKET"));
  // The replay keeps every statement of a request prepared on each of its
  // connections, which for a list that reads once per row is more than the
  // database's default limit allows.
  root.Run("SET GLOBAL max_prepared_stmt_count = 1048576");
  root.Log(true);

  core::db::ConnectionOptions options{
      .user = a.user, .password = a.password, .host = a.host, .port = a.port, .database = a.database};
  auto pool = Must(core::db::Pool::Open(options), "open");
  auto exec = [&](const std::string& sql, core::db::Params params = {}) {
    Must(pool->Exec(ctx, sql, std::move(params)), sql.c_str());
  };
  auto one_id = [&](const std::string& sql) {
    return Must(pool->QueryOne(ctx, sql), sql.c_str()).Get<kernel::Id>(0);
  };
  const kernel::Id admin = one_id("SELECT `id` FROM `users` WHERE `email` LIKE 'bench-%' ORDER BY `created_at` DESC LIMIT 1");
  const kernel::Id prim = one_id("SELECT `id` FROM `mission_subcategories` WHERE `sub_type` = 'PRIM'");

  // ---- the rows of the 20-row pages ----
  Client seeder(port, "");
  auto post = [&](const std::string& target, const std::string& type, const std::string& attributes) {
    const std::string body = R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}";
    const int status = seeder.Send(HTTPRequest("POST", target, cookie, body));
    if (status != 201 && status != 200) Die(target + " answered " + std::to_string(status) + ": " + seeder.LastBody());
    return seeder.LastBody();
  };
  const kernel::Id hems_base = kernel::uuidv7::MustNew(), regular_base = kernel::uuidv7::MustNew();
  exec("INSERT INTO `bases` (`id`, `base`, `base_category_id`) SELECT ?, 'Bench HEMS', `id` FROM `base_categories` "
       "WHERE `key` = 'hems'",
       {hems_base});
  exec("INSERT INTO `bases` (`id`, `base`, `base_category_id`) SELECT ?, 'Bench Regular', `id` FROM "
       "`base_categories` WHERE `key` = 'regular'",
       {regular_base});
  for (int i = 1; i <= 20; ++i) {
    const kernel::Id helicopter = kernel::uuidv7::MustNew();
    exec("INSERT INTO `helicopters` (`id`, `designation`, `identifier`, `type`) VALUES (?, 'Christoph', ?, 'EC135')",
         {helicopter, "D-HB" + std::to_string(10 + i)});
    char day[16];
    std::snprintf(day, sizeof day, "2026-11-%02d", i);
    const std::string made =
        post("/api/v1/takeovers/create", "takeover_create",
             R"("duty_date":")" + std::string(day) + R"(","base_id":")" + hems_base.ToString() +
                 R"(","helicopter_id":")" + helicopter.ToString() +
                 R"(","roster_detail":{},"inspection":{"inspection_date":")" + day +
                 R"(","before":{"fuel_amount":400,"fuel_unit":"kg"},"prepare":{"notam_briefing":true}})");
    // The takeover's flight is the one of its duty date (an older build
    // answered it under another name than its id).
    std::string flight = Member(made, "flight_id");
    if (!kernel::Id::Parse(flight)) {
      flight = one_id("SELECT `id` FROM `flights` WHERE `date` = '" + std::string(day) +
                      "' ORDER BY `created_at` DESC LIMIT 1").ToString();
    }
    post("/api/v1/mission/create", "mission_create",
         R"("flight_id":")" + flight + R"(","type":"hems","subtype_id":")" + prim.ToString() + R"(")");
    post("/api/v1/mission/create", "mission_create", R"("flight_id":")" + flight + R"(","type":"spo")");
  }
  for (int i = 0; i < 40; ++i) {
    const kernel::Id roster = kernel::uuidv7::MustNew();
    exec("INSERT INTO `duty_rosters` (`id`, `base_id`, `duty_date`, `created_by`, `created_at`, `updated_by`, "
         "`updated_at`) VALUES (?, ?, DATE('2026-10-01') + INTERVAL ? DAY, ?, NOW(3), ?, NOW(3))",
         {roster, i % 2 ? hems_base : regular_base, static_cast<std::int64_t>(i / 2), admin, admin});
    for (const char* role : {"pilot", "doctor"}) {
      exec("INSERT INTO `duty_roster_crews` (`id`, `roster_id`, `user_id`, `role_code`, `crew_type`) VALUES (?, ?, "
           "?, ?, 'main')",
           {kernel::uuidv7::MustNew(), roster, admin, std::string(role)});
    }
  }
  for (int i = 0; i < 25; ++i) {
    exec("INSERT INTO `users` (`id`, `email`, `first_name`, `last_name`) VALUES (?, ?, ?, 'Contact')",
         {kernel::uuidv7::MustNew(), "contact-" + std::to_string(i) + "@example.test", "Person " + std::to_string(i)});
  }

  const Request requests[] = {
      {"flights view (20 flights, 2 missions each)", "/api/v1/flights/get-all", "\"total\":20"},
      {"duty roster view (40 rosters of a month)", "/api/v1/duty-roster/get-all?from=2026-10-01&to=2026-10-31",
       "\"rosters\""},
      {"contacts list (20 rows)", "/api/v1/contacts/get-all", "\"limit\":20"},
  };
  g_database_pid = DatabasePid(root.Raw());
  std::printf("load average at the start: %s\n", LoadAverage().c_str());
  const int workers = core::server::kDefaultWorkerThreads;
  // PACED=1: a fourth measurement, the replay spinning after each statement
  // for the CPU the server spends beyond it, as a server computes between
  // the statements of a request.
  const bool paced = std::getenv("PACED") != nullptr;

  struct Result {
    std::size_t statements = 0, reads = 0;
    long long prepared = 0;
    Figures api, anchor, wide, paced;
    Work api_work, anchor_work, paced_work;
    double pause_us = 0;
    Sequential ms;
  };
  std::vector<Result> results;
  for (const auto& r : requests) {
    Result out;
    const std::string get = HTTPRequest("GET", r.target, cookie);
    Client probe(port, get);
    root.Log(true);
    // Every connection of the server has prepared what it runs before the
    // statements are counted.
    {
      std::vector<std::unique_ptr<Client>> warm;
      for (int t = 0; t < kThreads; ++t) warm.push_back(std::make_unique<Client>(port, get));
      Measure(1, kThreads, [&](int t) { return warm[t]->Get(); });
    }
    if (!probe.Get() || probe.LastBody().find(r.expect) == std::string::npos) {
      Die(std::string("unexpected answer of ") + r.name + ": " + probe.LastBody().substr(0, 400));
    }
    const Captured c = Capture(root, probe);
    root.Log(false);
    out.statements = c.texts.size();
    out.reads = c.reads.size();
    std::printf("\n%s: %zu statements per request (%zu reads, %d prepared anew)\n", r.name, out.statements, out.reads,
                c.prepared);
    if (c.unmatched > 0) std::printf("  %d reads bound from the log's text alone (numbers in the text)\n", c.unmatched);
    // Each statement's shape (its values taken out) once, with how often
    // the request ran it, in the order of first use.
    std::vector<std::pair<std::string, int>> shapes;
    for (const auto& t : c.texts) {
      const std::string shape = t.starts_with("SELECT") || t.starts_with("SET STATEMENT") ? Rebind(t).sql : t;
      auto at = std::ranges::find(shapes, shape, &std::pair<std::string, int>::first);
      if (at == shapes.end()) {
        shapes.emplace_back(shape, 1);
      } else {
        ++at->second;
      }
    }
    for (const auto& [shape, n] : shapes) std::printf("  %3dx %.150s\n", n, shape.c_str());
    const long long before = root.Status("Com_stmt_prepare");
    for (int i = 0; i < 200; ++i) {
      if (!probe.Get()) Die("a list request failed");
    }
    out.prepared = root.Status("Com_stmt_prepare") - before;
    std::printf("  during 200 more requests: %lld statements prepared\n", out.prepared);

    std::vector<std::unique_ptr<Plain>> plain;
    std::vector<std::unique_ptr<Client>> clients;
    for (int t = 0; t < std::max(kThreads, workers); ++t) plain.push_back(std::make_unique<Plain>(a, c.reads));
    for (int t = 0; t < kThreads; ++t) clients.push_back(std::make_unique<Client>(port, get));
    constexpr int kRounds = 3;
    std::vector<Figures> api_f, like_f, wide_f, paced_f;
    // What the database did for the server's requests and for the replay,
    // summed over the rounds: the same rows read and sent show that the
    // replay asks what the server asks.
    Work api_work, anchor_work, paced_work;
    for (int round = 0; round < kRounds; ++round) {
      like_f.push_back(Measured(root, anchor_work, [&] {
        return Measure(a.seconds, workers, [&](int t) { return plain[t]->RunAll(); });
      }));
      g_shipped_pid = api_pid;
      api_f.push_back(Measured(root, api_work, [&] {
        return Measure(a.seconds, kThreads, [&](int t) { return clients[t]->Get(); });
      }));
      g_shipped_pid = 0;
      wide_f.push_back(Measure(a.seconds, kThreads, [&](int t) { return plain[t]->RunAll(); }));
      if (paced) {
        // The server's CPU beyond the replay's, spent between statements.
        const double extra_us = std::max(0.0, api_f.back().cpu_us - like_f.back().cpu_us);
        out.pause_us = extra_us / static_cast<double>(std::max<std::size_t>(1, c.reads.size()));
        const std::chrono::microseconds pause{std::llround(out.pause_us)};
        paced_f.push_back(Measured(root, paced_work, [&] {
          return Measure(a.seconds, workers, [&](int t) { return plain[t]->RunAll(pause); });
        }));
      }
    }
    if (paced) {
      out.paced = Median(paced_f);
      out.paced_work = paced_work;
    }
    out.api_work = api_work;
    out.anchor_work = anchor_work;
    out.api = Median(api_f);
    out.anchor = Median(like_f);
    out.wide = Median(wide_f);
    out.ms = Time(200, a.seconds, [&] { return probe.Get(); });
    results.push_back(out);
  }

  std::printf("\nmedians of 3 interleaved rounds of %.0f s at 64 connections\n", a.seconds);
  std::printf("%-44s %5s %8s %10s %9s %9s %10s %8s %8s\n", "", "stmts", "prepared", "per second", "p50 ms",
              "p99 ms", "C API /s", "ratio", "1 conn ms");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& x = results[i];
    std::printf("%-44s %5zu %8lld %10.0f %9.2f %9.2f %10.0f %8.2f %8.3f\n", requests[i].name, x.statements,
                x.prepared, x.api.rate, x.api.p50_us / 1000, x.api.p99_us / 1000, x.anchor.rate,
                x.api.rate / x.anchor.rate, x.ms.median_ms);
  }
  std::printf("(C API: the same reads from %d threads, as many as the server's workers; from 64 threads:", workers);
  for (const auto& x : results) std::printf(" %.0f/s", x.wide.rate);
  std::printf(")\n");
  // Where a request's time goes. The same rows read and bytes sent by the
  // database show the replay doing the server's reads; its CPU per request
  // then tells a server that asks more of the database from one that waits
  // longer for the same work.
  std::printf("\n%-44s %17s %21s %21s %19s\n", "per request", "statements: s/C", "rows read: server/C",
              "bytes sent: server/C", "CPU us: db/server");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& x = results[i];
    std::printf("%-44s %8.2f %8.2f %10.0f %10.0f %10.0f %10.0f %9.0f %9.0f\n", requests[i].name,
                x.api_work.Statements(), x.anchor_work.Statements(), x.api_work.RowsRead(),
                x.anchor_work.RowsRead(), x.api_work.BytesSent(), x.anchor_work.BytesSent(), x.api.database_us,
                x.api.cpu_us);
    std::printf("%-44s %17s %21s %21s %9.0f %9.0f\n", "  the C API", "", "", "", x.anchor.database_us,
                x.anchor.cpu_us);
  }

  if (paced) {
    std::printf("\n%-44s %12s %10s %8s %19s %21s %21s\n", "the C API paced like the server", "pause us", "per second",
                "ratio", "db CPU us: s/paced", "rows read: paced", "bytes sent: paced");
    for (std::size_t i = 0; i < results.size(); ++i) {
      const Result& x = results[i];
      std::printf("%-44s %12.1f %10.0f %8.2f %9.0f %9.0f %21.0f %21.0f\n", requests[i].name, x.pause_us, x.paced.rate,
                  x.api.rate / x.paced.rate, x.api.database_us, x.paced.database_us, x.paced_work.RowsRead(),
                  x.paced_work.BytesSent());
    }
  }

  // ---- 100,000 more live rows under each list ----
  if (std::getenv("NO_LARGE") != nullptr) return 0;
  constexpr int kRows = 100000;
  // Older flights, rosters of earlier months and more users: the pages of
  // the default requests stay the rows above.
  const std::string rows = " FROM seq_1_to_" + std::to_string(kRows);
  exec("INSERT INTO `flights` (`id`, `status`, `date`, `created_at`, `created_by`, `updated_at`, `updated_by`) "
       "SELECT UNHEX(CONCAT('0190a5b2000070008', LPAD(HEX(seq), 15, '0'))), 'draft', DATE('2026-10-31') - "
       "INTERVAL (seq % 3000) DAY, NOW(3), ?, NOW(3), ?" + rows,
       {admin, admin});
  exec("INSERT INTO `duty_rosters` (`id`, `base_id`, `duty_date`, `created_by`, `created_at`, `updated_by`, "
       "`updated_at`) SELECT UNHEX(CONCAT('0190a5b2000070009', LPAD(HEX(seq), 15, '0'))), IF(seq % 2, ?, ?), "
       "DATE('2026-09-30') - INTERVAL (seq % 3000) DAY, ?, NOW(3), ?, NOW(3)" + rows,
       {hems_base, regular_base, admin, admin});
  exec("INSERT INTO `users` (`id`, `email`, `first_name`, `last_name`) SELECT "
       "UNHEX(CONCAT('0190a5b200007000a', LPAD(HEX(seq), 15, '0'))), CONCAT('bulk-', seq, '@example.test'), "
       "CONCAT('Bulk ', seq), 'Contact'" + rows);
  for (const char* table : {"flights", "duty_rosters", "users"}) root.Run(std::string("ANALYZE TABLE `") + a.database + "`.`" + table + "`");
  // Tables grow over months, not in a second: the server has prepared its
  // statements again since, planned for the tables as they are now.
  std::printf("\nwaiting %lld s, as long as the server keeps a prepared statement\n",
              static_cast<long long>(std::chrono::seconds(core::db::kStatementMaxAge).count()) + 1);
  std::fflush(stdout);
  std::this_thread::sleep_for(core::db::kStatementMaxAge + std::chrono::seconds(1));
  std::printf("\n%d more live flights, rosters and users, one connection\n", kRows);
  std::printf("  %-52s %9s %9s %6s\n", "", "median ms", "p99 ms", "runs");
  for (const auto& r : requests) {
    Client c(port, HTTPRequest("GET", r.target, cookie));
    root.Log(true);
    if (!c.Get()) Die(std::string("the list failed at 100,000 rows: ") + r.name);
    const Captured captured = Capture(root, c);
    root.Log(false);
    PrintTime((std::string("request: ") + r.name).c_str(), Time(100, a.seconds, [&] { return c.Get(); }));
    // Each read alone; the slowest few are named, the rest summed.
    Plain replay(a, captured.reads);
    std::vector<std::pair<Sequential, std::size_t>> reads;
    double sum_ms = 0;
    for (std::size_t i = 0; i < captured.reads.size(); ++i) {
      reads.emplace_back(Time(50, a.seconds / 5, [&] { return replay.RunOne(i); }), i);
      sum_ms += reads.back().first.median_ms;
    }
    std::ranges::sort(reads, std::greater{}, [](const auto& x) { return x.first.median_ms; });
    constexpr std::size_t kNamed = 4;
    for (std::size_t k = 0; k < std::min(kNamed, reads.size()); ++k) {
      const auto& [t, i] = reads[k];
      const std::string label = "  read " + std::to_string(i + 1) + ": " + captured.reads[i].sql.substr(0, 40);
      PrintTime(label.c_str(), t);
    }
    std::printf("    the %zu reads' medians together: %.3f ms\n", reads.size(), sum_ms);
  }
  std::printf("load average at the end: %s\n", LoadAverage().c_str());
  return 0;
}
