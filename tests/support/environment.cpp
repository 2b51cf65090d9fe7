/*
 * Reads the test servers' settings from environment variables and runs single SQL statements for
 * tests over short-lived MariaDB connections. MySQL() and Aws() read their variables on first use
 * and keep the result for the process. FreshDatabase() and Exec() each open a connection, run one
 * statement and close it again. Names of created databases collect in g_created under g_mu, and an
 * exit handler drops them.
 */
#include "support/environment.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

namespace testenv {
namespace {

// An empty variable counts as unset. The failure is recorded with gtest as well as thrown, so a
// test that catches the exception still fails.
std::string Require(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::string msg =
        std::string(name) + " is not set: run the tests through scripts/test, which starts MariaDB and moto";
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
  return v;
}

// The caller owns the returned handle and must close it. Without withDatabase no schema is
// selected, so db.database need not exist yet.
MYSQL* Connect(const MySQLEndpoint& db, bool withDatabase) {
  MYSQL* conn = mysql_init(nullptr);
  if (!conn) throw std::runtime_error("mysql_init failed");
  if (!mysql_real_connect(conn, db.host.c_str(), db.user.c_str(), db.password.c_str(),
                          withDatabase ? db.database.c_str() : nullptr, db.port, nullptr, 0)) {
    // The error text lives in the handle, so it is copied before mysql_close frees it.
    std::string msg = std::string("cannot reach the test MariaDB: ") + mysql_error(conn);
    mysql_close(conn);
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
  return conn;
}

std::mutex g_mu;
std::vector<std::string> g_created;

// Runs at exit, where an escaping exception would terminate the process, hence the catch-all. A
// failed DROP is ignored and the loop goes on to the next name.
void DropCreated() {
  std::lock_guard lock(g_mu);
  if (g_created.empty()) return;
  try {
    MySQLEndpoint base = MySQL();
    MYSQL* conn = Connect(base, false);
    for (const auto& name : g_created) {
      std::string sql = "DROP DATABASE IF EXISTS `" + name + "`";
      mysql_query(conn, sql.c_str());
    }
    mysql_close(conn);
  } catch (...) {
  }
}

}  // namespace

const MySQLEndpoint& MySQL() {
  // If a variable is missing the initializer throws, ep stays uninitialized and the next call
  // tries again.
  static const MySQLEndpoint ep = [] {
    MySQLEndpoint e;
    e.host = Require("OSKREN_TEST_MYSQL_HOST");
    e.port = static_cast<unsigned>(std::stoul(Require("OSKREN_TEST_MYSQL_PORT")));
    e.user = Require("OSKREN_TEST_MYSQL_USER");
    e.password = Require("OSKREN_TEST_MYSQL_PASSWORD");
    e.database = Require("OSKREN_TEST_MYSQL_DATABASE");
    e.dsn = e.user + ":" + e.password + "@tcp(" + e.host + ":" + std::to_string(e.port) + ")/" + e.database;
    return e;
  }();
  return ep;
}

MySQLEndpoint FreshDatabase(const std::string& options) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  MySQLEndpoint e = MySQL();
  // Process id 4242, salt 1234567 and a first call give t4242_34567_0.
  e.database = "t" + std::to_string(getpid()) + "_" + std::to_string(salt % 100000) + "_" + std::to_string(counter++);
  MYSQL* conn = Connect(e, false);
  std::string sql = "CREATE DATABASE `" + e.database + "` " + options;
  bool ok = mysql_query(conn, sql.c_str()) == 0;
  std::string err = ok ? "" : mysql_error(conn);
  mysql_close(conn);
  if (!ok) throw std::runtime_error("create test database: " + err);
  {
    std::lock_guard lock(g_mu);
    // The list is never emptied, so the handler is registered once.
    if (g_created.empty()) std::atexit(DropCreated);
    g_created.push_back(e.database);
  }
  // The copied dsn still names the shared database, so it is rebuilt.
  e.dsn = e.user + ":" + e.password + "@tcp(" + e.host + ":" + std::to_string(e.port) + ")/" + e.database;
  return e;
}

const AwsEndpoint& Aws() {
  static const AwsEndpoint ep = [] {
    AwsEndpoint e;
    e.endpoint = Require("OSKREN_TEST_AWS_ENDPOINT");
    e.region = Require("OSKREN_TEST_AWS_REGION");
    e.access_key = Require("AWS_ACCESS_KEY_ID");
    e.secret_key = Require("AWS_SECRET_ACCESS_KEY");
    return e;
  }();
  return ep;
}

std::string SourceRoot() { return Require("OSKREN_TEST_ROOT"); }

void Exec(const MySQLEndpoint& db, const std::string& sql) {
  MYSQL* conn = Connect(db, true);
  bool ok = mysql_query(conn, sql.c_str()) == 0;
  std::string err = ok ? "" : mysql_error(conn);
  mysql_close(conn);
  if (!ok) throw std::runtime_error("exec '" + sql + "': " + err);
}

}  // namespace testenv
