/*
 * Parses the DSN and opens a pool, which dials a first connection, so an unreachable server fails
 * here; the four limits are set only on a pool that opened.
 */
#include "core/db/connect.hpp"

namespace core::db {

kernel::Result<std::shared_ptr<Pool>> Connect(const kernel::config::MySQLConfig& cfg) {
  if (cfg.DSN.empty()) return kernel::Fail("MYSQL_DSN is required");
  auto options = ParseDSN(cfg.DSN);
  if (!options) return std::unexpected(options.error());
  auto pool = Pool::Open(*options);
  if (!pool) return pool;
  (*pool)->SetMaxOpenConns(cfg.MaxOpenConns);
  (*pool)->SetMaxIdleConns(cfg.MaxIdleConns);
  (*pool)->SetConnMaxLifetime(cfg.ConnMaxLifetime);
  (*pool)->SetConnMaxIdleTime(cfg.ConnMaxIdleTime);
  return pool;
}

}  // namespace core::db
