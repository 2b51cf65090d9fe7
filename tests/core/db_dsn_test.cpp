/*
 * Checks how a MySQL DSN of the form user:password@network(address)/database?parameters is split
 * into connection options. Well-formed strings go through a table of cases, one row per form with
 * the parts expected from it. Malformed ones must be refused with an error that leaves the
 * password out, since such messages tend to end up in logs. The network timeouts and the refusal
 * of an empty DSN have tests of their own, and none of this needs a running server.
 */
#include <gtest/gtest.h>

#include "core/db/connect.hpp"
#include "core/db/db.hpp"

namespace db = core::db;

namespace {

struct DsnCase {
  const char* dsn;
  const char* user;
  const char* password;
  const char* host;
  unsigned port;
  const char* socket;
  const char* database;
  const char* charset;
};

// The table runs under the prefix Forms/, so the plain tests below can share the suite name
// without using this fixture.
class DsnParse : public ::testing::TestWithParam<DsnCase> {};

TEST_P(DsnParse, ReadsEveryPart) {
  const auto& c = GetParam();
  auto o = db::ParseDSN(c.dsn);
  // Stops here on a failed parse, because the checks below dereference the result.
  ASSERT_TRUE(o.has_value()) << c.dsn << ": " << o.error().Message();
  EXPECT_EQ(o->user, c.user);
  EXPECT_EQ(o->password, c.password);
  EXPECT_EQ(o->host, c.host);
  EXPECT_EQ(o->port, c.port);
  EXPECT_EQ(o->socket, c.socket);
  EXPECT_EQ(o->database, c.database);
  EXPECT_EQ(o->charset, c.charset);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DsnParse,
    ::testing::Values(DsnCase{"app:secret@tcp(db.internal:3307)/ops?parseTime=true&loc=UTC", "app", "secret",
                              "db.internal", 3307, "", "ops", "utf8mb4"},
                      DsnCase{"app:@tcp(10.0.0.5:3306)/ops", "app", "", "10.0.0.5", 3306, "", "ops", "utf8mb4"},
                      DsnCase{"app@tcp(10.0.0.5)/ops", "app", "", "10.0.0.5", 3306, "", "ops", "utf8mb4"},
                      DsnCase{"app:pw@/ops", "app", "pw", "127.0.0.1", 3306, "", "ops", "utf8mb4"},
                      DsnCase{"app:pw@tcp/ops", "app", "pw", "127.0.0.1", 3306, "", "ops", "utf8mb4"},
                      DsnCase{"app:pw@unix(/run/mysqld/mysqld.sock)/ops", "app", "pw", "localhost", 3306,
                              "/run/mysqld/mysqld.sock", "ops", "utf8mb4"},
                      DsnCase{"app:p@ss:w:rd@tcp([::1]:3310)/ops?charset=latin1&timeout=5s", "app", "p@ss:w:rd", "::1",
                              3310, "", "ops", "latin1"},
                      DsnCase{"app:pw@tcp(h:1)/?charset=utf8mb4,utf8&unknown=%2F", "app", "pw", "h", 1, "", "",
                              "utf8mb4"}),
    [](const ::testing::TestParamInfo<DsnCase>& info) { return "case" + std::to_string(info.index); });

TEST(DsnParse, RefusesMalformedWithoutRevealingThePassword) {
  // In turn: no slash after the address, an unclosed parenthesis, a port above 65535, an
  // unsupported network, an empty socket path and no @.
  for (const char* dsn :
       {"app:TopSecret9@tcp(host:3306)", "app:TopSecret9@tcp(host:3306/ops", "app:TopSecret9@tcp(host:99999)/ops",
        "app:TopSecret9@udp(host)/ops", "app:TopSecret9@unix()/ops", "app:TopSecret9/ops"}) {
    auto o = db::ParseDSN(dsn);
    ASSERT_FALSE(o.has_value()) << dsn;
    EXPECT_EQ(o.error().Message().find("TopSecret9"), std::string::npos) << o.error().Message();
  }
}

TEST(DsnParse, NetworkBoundsDefaultAndComeFromTheirParameters) {
  using std::chrono::seconds;
  auto defaults = db::ParseDSN("app:pw@tcp(h:1)/ops");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->connect_timeout, seconds(10));
  EXPECT_EQ(defaults->read_timeout, seconds(60));
  EXPECT_EQ(defaults->write_timeout, seconds(60));

  // 1m30s makes 90 seconds. 250ms becomes 1, where cutting off the fraction would leave 0, a value
  // refused below.
  auto set = db::ParseDSN("app:pw@tcp(h:1)/ops?timeout=3s&readTimeout=1m30s&writeTimeout=250ms");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->connect_timeout, seconds(3));
  EXPECT_EQ(set->read_timeout, seconds(90));
  EXPECT_EQ(set->write_timeout, seconds(1)) << "rounded up to whole seconds";

  // Zero, negative, not a duration, and empty: a bad value is an error and does not fall back to
  // the default.
  for (const char* bad : {"timeout=0s", "readTimeout=-1s", "writeTimeout=soon", "timeout="}) {
    auto o = db::ParseDSN(std::string("app:TopSecret9@tcp(h:1)/ops?") + bad);
    ASSERT_FALSE(o.has_value()) << bad;
    EXPECT_EQ(o.error().Message().find("TopSecret9"), std::string::npos) << o.error().Message();
  }
}

// A default-made config has no DSN, and the message names the setting to fill in.
TEST(Connect, EmptyDsnIsRefused) {
  auto pool = db::Connect(kernel::config::MySQLConfig{});
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().Message(), "MYSQL_DSN is required");
}

}  // namespace
