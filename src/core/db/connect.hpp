#pragma once
// Opening the pool from the configuration's database section.
//
//   auto pool = core::db::Connect(cfg.MySQL);  // Result<std::shared_ptr<Pool>>
#include <memory>

#include "core/db/db.hpp"
#include "kernel/config.hpp"

namespace core::db {

// Opens the pool for cfg: "MYSQL_DSN is required" for an empty DSN, then the
// four limits applied as configured. Sessions run in UTC.
kernel::Result<std::shared_ptr<Pool>> Connect(const kernel::config::MySQLConfig& cfg);

}  // namespace core::db
