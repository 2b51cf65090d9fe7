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
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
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

using namespace bench;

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
  const Args a = ReadArgs(argc, argv);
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
  // The database server's own CPU, when it runs here (bench/entity starts one).
  g_database_pid = DatabasePid(plain[0]->Raw());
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
  const Figures s = Median(server_f), like = Median(like_f), wide = Median(plain_f);
  auto line = [](const std::string& what, const Figures& f) {
    std::printf("%-46s %12.0f %10.2f %10.2f %10.0f %9.1f %10.0f\n", what.c_str(), f.rate, f.p50_us / 1000,
                f.p99_us / 1000, f.cpu_us, f.switches, f.database_us);
  };
  std::printf("\nmedians of %d interleaved rounds of %.0f s       per second     p50 ms     p99 ms  CPU us/op  switches  DB CPU us\n", kRounds,
              a.seconds);
  line("server, 64 connections, " + std::to_string(workers) + " workers", s);
  if (shipped) line("oskren-api (shipped), 64 connections", Median(shipped_f));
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
  if (shipped) ratios("oskren-api", Median(shipped_f));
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
