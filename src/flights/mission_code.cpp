/*
 * Builds the mission codes of a day and reads and guards their sequence in the database.
 * BuildPrefix supplies the prefix the other functions share; within one transaction LockPrefix
 * comes first, then LatestWithPrefix, then NextFromLatest and the insert. In another order two
 * writers could read the same latest code and both take the same number.
 */
#include "flights/mission_code.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/db/named_lock.hpp"
#include "kernel/text.hpp"

namespace flights::mission_code {

std::string BuildPrefix(kernel::Instant t, Zone zone) {
  // floor rounds towards the past, also before 1970: -0.5 s becomes -1, where a truncating cast
  // would give 0.
  const auto secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm parts{};
  // The zone can change the day: 22:30 UTC on 24 April 2026 gives "M-042426-" in UTC but
  // "M-042526-" in a zone two hours ahead.
  if (zone == Zone::Local) {
    localtime_r(&secs, &parts);
  } else {
    gmtime_r(&secs, &parts);
  }
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "M-%m%d%y-", &parts);
  return std::string(buf, n);
}

std::string NextFromLatest(std::string_view prefix, std::string_view latest) {
  latest = kernel::text::TrimSpace(latest);
  std::int64_t next = 1;
  if (!latest.empty() && latest.starts_with(prefix)) {
    // INT64_MAX is excluded because adding 1 would overflow; the number then stays 1, as it does
    // for a rest that is not an integer.
    if (auto n = kernel::text::ParseInt(latest.substr(prefix.size())); n && *n > 0 && *n < INT64_MAX) next = *n + 1;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(next));
  return std::string(prefix) + buf;
}

kernel::Result<std::string> LatestWithPrefix(const kernel::Context& ctx, core::db::Executor& db,
                                             std::string_view prefix) {
  // Length ranks before text because, as text, "M-042426-999" sorts above "M-042426-1000".
  auto rows = db.Query(ctx,
                       "SELECT `mission_code` FROM `flights` WHERE `mission_code` LIKE ? AND `deleted_at` IS NULL "
                       "ORDER BY CHAR_LENGTH(`mission_code`) DESC, `mission_code` DESC LIMIT 1 LOCK IN SHARE MODE",
                       {std::string(prefix) + "%"});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::string();
  return rows->front().Get<std::string>(0);
}

const kernel::Error& ErrLockNotObtained() {
  static const kernel::Error e("mission code lock not obtained");
  return e;
}

kernel::Result<void> LockPrefix(const kernel::Context& ctx, core::db::Tx& tx, std::string_view prefix) {
  auto got = core::db::TakeNamedLock(ctx, tx, "mission_code:" + std::string(prefix), kLockWait);
  if (!got) return std::unexpected(got.error());
  if (!*got) return kernel::Fail(ErrLockNotObtained());
  return {};
}

}  // namespace flights::mission_code
