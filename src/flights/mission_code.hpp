#pragma once
// Mission codes: "M-" + MMDDYY of the day a flight is opened + "-" + the
// day's running number with at least three digits ("M-042426-001",
// "M-042426-1000"). Both writers of flights number with these functions: the
// flight service by the server's local day, the takeover transaction by the
// UTC day.
//
//   const auto prefix = flights::mission_code::BuildPrefix(now, flights::mission_code::Zone::UTC);
//   auto locked = flights::mission_code::LockPrefix(ctx, tx, prefix);      // until tx ends
//   auto latest = flights::mission_code::LatestWithPrefix(ctx, tx, prefix);
//   flight.mission_code = flights::mission_code::NextFromLatest(prefix, *latest);
//
// flights.mission_code has no unique index (stored data may hold
// duplicates), so numbering is serialised by the prefix's lock: a writer
// takes it in its transaction before it looks up the latest code and keeps
// it until that transaction has ended.
#include <chrono>
#include <string>
#include <string_view>

#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

#include "kernel/instant.hpp"

namespace flights::mission_code {

enum class Zone { Local, UTC };

// "M-" + the month, day and two-digit year of t in zone (the process's
// local time zone, or UTC) + "-": "M-042426-".
std::string BuildPrefix(kernel::Instant t, Zone zone);

// The code after latest under prefix: latest trimmed; when it begins with
// prefix and the rest reads as a decimal integer (a sign allowed) above 0,
// that number plus 1, otherwise 1; written as prefix + the number padded
// with zeros to three digits. "" gives prefix + "001", " M-042426-007 "
// "M-042426-008", "M-042426-abc" "M-042426-001", "M-042426-999"
// "M-042426-1000".
std::string NextFromLatest(std::string_view prefix, std::string_view latest);

// The greatest live code with prefix, "" when there is none. Longer codes
// rank first, then text order, so that "-1000" follows "-999"; among codes of
// one length text order decides, as it always has. Read with shared locks, so
// that inside a transaction holding the prefix's lock it sees every code
// committed before, whatever the transaction read earlier.
kernel::Result<std::string> LatestWithPrefix(const kernel::Context& ctx, core::db::Executor& db,
                                             std::string_view prefix);

// "mission code lock not obtained": the prefix's lock stayed taken for the
// whole wait.
const kernel::Error& ErrLockNotObtained();

// The SQL expression of a prefix's lock name for one placeholder, the
// prefix, as core::db::TakeNamedLock names it (for looking at the lock).
inline constexpr std::string_view kLockNameSql = "CONCAT('mission_code:', ?, '@', MD5(DATABASE()))";

// How long LockPrefix waits for the lock.
inline constexpr std::chrono::seconds kLockWait{10};

// Takes the database's named lock of prefix (core::db::TakeNamedLock, the
// name "mission_code:" and the prefix) on tx's connection, waiting up
// to kLockWait (ErrLockNotObtained then), and has it released on that
// connection right after tx commits or rolls back (core::db::Tx::AfterEnd).
// tx is the outermost transaction: a save point inside it keeps the lock to
// its end. Taken twice in one transaction, it is held twice and released
// twice.
kernel::Result<void> LockPrefix(const kernel::Context& ctx, core::db::Tx& tx, std::string_view prefix);

}  // namespace flights::mission_code
