#pragma once
// What scripts/test hands the tests: a MariaDB server and a local S3/SQS.
// A test that needs one of them and does not find it fails; it never skips.
#include <string>

namespace testenv {

struct MySQLEndpoint {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string database;
  // user:password@tcp(host:port)/database
  std::string dsn;
};

// The server and the shared database of this test run.
const MySQLEndpoint& MySQL();

// How the test databases are made unless a test asks otherwise.
inline constexpr const char* kUtf8mb4Database = "CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci";

// A new, empty database with a unique name on the same server, so that tests
// running in parallel never see each other's tables; options are the
// CREATE DATABASE options ("CHARACTER SET latin1"). Dropped when the test
// process ends.
MySQLEndpoint FreshDatabase(const std::string& options = kUtf8mb4Database);

struct AwsEndpoint {
  std::string endpoint;  // http://127.0.0.1:<port>
  std::string region;
  std::string access_key;
  std::string secret_key;
};
const AwsEndpoint& Aws();

// The source tree (for test data files).
std::string SourceRoot();

// Runs one SQL statement with the connector; throws on failure.
void Exec(const MySQLEndpoint& db, const std::string& sql);

}  // namespace testenv
