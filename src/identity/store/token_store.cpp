#include "identity/store/token_store.hpp"

#include <openssl/evp.h>

#include <array>

#include "identity/store/columns.hpp"
#include "kernel/text.hpp"

namespace identity {

namespace db = core::db;
using std::chrono::milliseconds;

const kernel::Error& ErrTokenStoreDBRequired() {
  static const kernel::Error err("token store db is required");
  return err;
}

const kernel::Error& ErrTokenStoreKeyRequired() {
  static const kernel::Error err("token store key is required");
  return err;
}

namespace {

// A live entry at ? (the store's clock).
constexpr std::string_view kLive = "(`expires_at` IS NULL OR `expires_at` > ?)";

std::optional<db::TimePoint> ExpiresAt(db::TimePoint now, std::chrono::nanoseconds ttl) {
  if (ttl.count() <= 0) return std::nullopt;
  // The span floored first: a long one would overflow a nanosecond sum.
  return now + std::chrono::floor<milliseconds>(ttl);
}

// The entry's row, created and updated now.
core::db::Params EntryRow(std::string_view key, const TokenValue& value, std::optional<db::TimePoint> expires,
                          db::TimePoint now) {
  return store::TokenEntryColumns().Values(TokenEntry{
      .store_key = std::string(key), .value = value, .expires_at = expires, .created_at = now, .updated_at = now});
}

std::optional<TokenValue> NonEmpty(TokenValue value) {
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

DBTokenStore::DBTokenStore(db::Handle db, TokenClock clock) : db_(std::move(db)), clock_(std::move(clock)) {}

db::TimePoint DBTokenStore::Now() const {
  return kernel::ToInstant(clock_ ? clock_() : std::chrono::system_clock::now());
}

kernel::Result<void> DBTokenStore::Delete(const kernel::Context& ctx, std::string_view key) {
  if (!db_) return kernel::Fail(ErrTokenStoreDBRequired());
  key = kernel::text::TrimSpace(key);
  if (key.empty()) return {};
  auto r = db_.Get(ctx).Exec(ctx, "DELETE FROM `auth_runtime_tokens` WHERE `store_key` = ?", {key});
  if (!r) return std::unexpected(r.error());
  return {};
}

kernel::Result<std::optional<TokenValue>> DBTokenStore::Get(const kernel::Context& ctx, std::string_view key) {
  if (!db_) return kernel::Fail(ErrTokenStoreDBRequired());
  key = kernel::text::TrimSpace(key);
  if (key.empty()) return std::nullopt;
  auto& db = db_.Get(ctx);
  auto row =
      db.QueryOne(ctx, "SELECT `value`, `expires_at` FROM `auth_runtime_tokens` WHERE `store_key` = ? LIMIT 1", {key});
  if (!row) {
    if (row.error().Is(db::ErrNotFound())) return std::nullopt;
    return std::unexpected(row.error());
  }
  const auto now = Now();
  if (auto expires = row->Get<std::optional<db::TimePoint>>(1); expires && *expires <= now) {
    DeleteExpired(ctx, db, key, now);
    return std::nullopt;
  }
  return NonEmpty(row->Get<TokenValue>(0));
}

void DBTokenStore::DeleteExpired(const kernel::Context& ctx, db::Executor& db, std::string_view key,
                                 db::TimePoint now) {
  // Only while the row is still expired: an entry that a concurrent Set
  // wrote since the read stays. The outcome of this clean-up is not the
  // caller's concern.
  (void)db.Exec(ctx,
                "DELETE FROM `auth_runtime_tokens` WHERE `store_key` = ? AND `expires_at` IS NOT NULL "
                "AND `expires_at` <= ?",
                {key, now});
}

kernel::Result<EntriesWithAccount> TokenStore::GetWithAccount(const kernel::Context& ctx, const kernel::Id&,
                                                              const std::vector<std::string>& keys) {
  EntriesWithAccount out;
  for (const auto& key : keys) {
    auto v = Get(ctx, key);
    if (!v) return std::unexpected(v.error());
    out.values.push_back(std::move(*v));
  }
  return out;
}

kernel::Result<EntriesWithAccount> DBTokenStore::GetWithAccount(const kernel::Context& ctx, const kernel::Id& user_id,
                                                                const std::vector<std::string>& keys) {
  if (!db_) return kernel::Fail(ErrTokenStoreDBRequired());
  EntriesWithAccount out;
  out.values.resize(keys.size());
  std::vector<std::string> trimmed;
  for (const auto& key : keys) trimmed.emplace_back(kernel::text::TrimSpace(key));
  // The entries by primary key and the account by primary key, as one
  // result: the account's row is the one without a key. The text depends
  // only on the number of keys, so each caller's statement stays prepared.
  auto& db = db_.Get(ctx);
  auto rows = db.Query(ctx,
                       "SELECT `store_key`, `value`, `expires_at`, NULL AS `is_active` FROM `auth_runtime_tokens` "
                       "WHERE `store_key` IN (?) UNION ALL SELECT NULL, NULL, NULL, `is_active` FROM `users` "
                       "WHERE `id` = ?",
                       {db::In(trimmed), user_id});
  if (!rows) return std::unexpected(rows.error());
  const auto now = Now();
  out.account = AccountState::kMissing;
  for (const auto& row : *rows) {
    if (row.IsNull(0)) {
      out.account = row.Get<bool>(3) ? AccountState::kActive : AccountState::kInactive;
      continue;
    }
    const auto key = row.Get<std::string>(0);
    if (auto expires = row.Get<std::optional<db::TimePoint>>(2); expires && *expires <= now) {
      DeleteExpired(ctx, db, key, now);
      continue;
    }
    // Matched as the key column compares (letter case aside), so that each
    // key gets the row Get would find for it; a key asked for twice gets it
    // twice.
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      if (!trimmed[i].empty() && kernel::text::EqualFoldASCII(trimmed[i], key)) {
        out.values[i] = NonEmpty(row.Get<TokenValue>(1));
      }
    }
  }
  return out;
}

kernel::Result<void> DBTokenStore::Set(const kernel::Context& ctx, std::string_view key, const TokenValue& value,
                                       std::chrono::nanoseconds ttl) {
  if (!db_) return kernel::Fail(ErrTokenStoreDBRequired());
  key = kernel::text::TrimSpace(key);
  if (key.empty()) return kernel::Fail(ErrTokenStoreKeyRequired());
  const auto now = Now();
  const auto& t = store::TokenEntryColumns();
  auto r =
      db::Insert(ctx, db_.Get(ctx), t.Table(), t.Names(), {EntryRow(key, value, ExpiresAt(now, ttl), now)},
                 {.timestamps = false,
                  .tail = "ON DUPLICATE KEY UPDATE `value` = VALUES(`value`), `expires_at` = VALUES(`expires_at`), "
                          "`updated_at` = VALUES(`updated_at`)"});
  if (!r) return std::unexpected(r.error());
  return {};
}

kernel::Result<bool> DBTokenStore::SetIfNotExists(const kernel::Context& ctx, std::string_view key,
                                                  const TokenValue& value, std::chrono::nanoseconds ttl) {
  if (!db_) return kernel::Fail(ErrTokenStoreDBRequired());
  key = kernel::text::TrimSpace(key);
  if (key.empty()) return kernel::Fail(ErrTokenStoreKeyRequired());
  const auto now = Now();
  const auto expires = ExpiresAt(now, ttl);
  auto& db = db_.Get(ctx);
  if (expires) {
    auto purged = db.Exec(ctx,
                          "DELETE FROM `auth_runtime_tokens` WHERE `store_key` = ? AND `expires_at` IS NOT NULL "
                          "AND `expires_at` <= ?",
                          {key, now});
    if (!purged) return std::unexpected(purged.error());
  }
  // A duplicate key sets store_key to itself: no change, no affected row.
  const auto& t = store::TokenEntryColumns();
  auto r = db::Insert(ctx, db, t.Table(), t.Names(), {EntryRow(key, value, expires, now)},
                      {.timestamps = false, .tail = "ON DUPLICATE KEY UPDATE `store_key` = `store_key`"});
  if (!r) return std::unexpected(r.error());
  return r->affected_rows > 0;
}

kernel::Result<std::optional<TokenValue>> DBTokenStore::Take(const kernel::Context& ctx, std::string_view key) {
  if (!db_) return kernel::Fail(ErrTokenStoreDBRequired());
  key = kernel::text::TrimSpace(key);
  if (key.empty()) return std::nullopt;
  auto rows = db_.Get(ctx).Query(
      ctx, "DELETE FROM `auth_runtime_tokens` WHERE `store_key` = ? AND " + std::string(kLive) + " RETURNING `value`",
      {key, Now()});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return NonEmpty(rows->front().Get<TokenValue>(0));
}

kernel::Result<bool> DBTokenStore::CompareAndDelete(const kernel::Context& ctx, std::string_view key,
                                                    const TokenValue& expected) {
  if (!db_) return kernel::Fail(ErrTokenStoreDBRequired());
  key = kernel::text::TrimSpace(key);
  if (key.empty()) return false;
  auto r = db_.Get(ctx).Exec(
      ctx, "DELETE FROM `auth_runtime_tokens` WHERE `store_key` = ? AND `value` = ? AND " + std::string(kLive),
      {key, expected, Now()});
  if (!r) return std::unexpected(r.error());
  return r->affected_rows > 0;
}

kernel::Result<bool> DBTokenStore::CompareAndSwap(const kernel::Context& ctx, std::string_view key,
                                                  const TokenValue& expected, const TokenValue& value,
                                                  std::chrono::nanoseconds ttl) {
  if (!db_) return kernel::Fail(ErrTokenStoreDBRequired());
  key = kernel::text::TrimSpace(key);
  if (key.empty()) return kernel::Fail(ErrTokenStoreKeyRequired());
  const auto now = Now();
  auto& db = db_.Get(ctx);
  // The server reports changed rows, not matched ones: writing the same value
  // and expiry within one millisecond changes nothing and reports none, so
  // that case is settled by reading the entry.
  auto r = db.Exec(ctx,
                   "UPDATE `auth_runtime_tokens` SET `value` = ?, `expires_at` = ?, `updated_at` = ? "
                   "WHERE `store_key` = ? AND `value` = ? AND " +
                       std::string(kLive),
                   {value, ExpiresAt(now, ttl), now, key, expected, now});
  if (!r) return std::unexpected(r.error());
  if (r->affected_rows > 0) return true;
  if (value != expected) return false;
  auto current = Get(ctx, key);
  if (!current) return std::unexpected(current.error());
  return current->has_value() && **current == value;
}

kernel::Result<std::int64_t> DBTokenStore::Increment(const kernel::Context& ctx, std::string_view key,
                                                     std::chrono::nanoseconds ttl) {
  if (!db_) return kernel::Fail(ErrTokenStoreDBRequired());
  key = kernel::text::TrimSpace(key);
  if (key.empty()) return kernel::Fail(ErrTokenStoreKeyRequired());
  const auto now = Now();
  // One statement on the primary key, so concurrent callers are serialised by
  // its row lock. The update passes the new count through LAST_INSERT_ID(n),
  // which the server reports back as the statement's insert id; `value` is
  // assigned first, so it still sees the old expiry.
  const auto expires = ExpiresAt(now, ttl);
  auto r = db_.Get(ctx).Exec(
      ctx,
      "INSERT INTO `auth_runtime_tokens` (`store_key`, `value`, `expires_at`, `created_at`, `updated_at`) "
      "VALUES (?, '1', ?, ?, ?) ON DUPLICATE KEY UPDATE `value` = LAST_INSERT_ID(IF(" +
          std::string(kLive) +
          " AND `value` REGEXP '^[0-9]{1,18}$', CAST(`value` AS UNSIGNED) + 1, 1)), "
          "`expires_at` = VALUES(`expires_at`), `updated_at` = VALUES(`updated_at`)",
      {key, expires, now, now, now});
  if (!r) return std::unexpected(r.error());
  // 1 affected row: inserted; 2: an existing row was updated.
  if (r->affected_rows == 1) return 1;
  return static_cast<std::int64_t>(r->last_insert_id);
}

std::string HashedTokenKey(std::string_view prefix, std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(prefix);
  key.reserve(prefix.size() + 2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0x0f]);
  }
  return key;
}

}  // namespace identity
