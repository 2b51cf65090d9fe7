/*
 * Stores, looks up and deletes sign-in sessions with single SQL statements on a shared database
 * pool. The pool is the one piece of state set after construction: the init call hands it over,
 * and the other operations refuse to run until it is there. Creation draws the token, fills in
 * missing times and inserts the row. Lookup compares the stored end with the store's clock and
 * removes a row that has run out.
 */
#include "identity/saml/session_store.hpp"

#include <array>
#include <functional>

#include "core/db/migrate.hpp"
#include "identity/saml/messages.hpp"
#include "kernel/random.hpp"

namespace identity::saml {

namespace db = core::db;

namespace {

constexpr auto kDefaultSessionLength = std::chrono::hours(8);

// The columns are datetime: whole seconds are stored.
kernel::Instant Seconds(kernel::Instant t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

// Built on first use and kept for the life of the process. The SQL below spells the column names
// out again, so a renamed column must change in both places. The index on microsoft_name_id serves
// DeleteSessionByNameID.
const db::Table& SessionRecordTable() {
  static const db::Table t{
      .name = "saml_sessions",
      .columns =
          {
              db::Text("token", 128).PrimaryKey(),
              db::Text("user_id", 191).NotNull().Index(),
              db::Text("microsoft_name_id", 255).NotNull().Index(),
              db::Text("email", 191).NotNull().Index(),
              db::Text("name", 191).NotNull(),
              db::Timestamp("logged_in_at").Type("datetime").NotNull(),
              db::Timestamp("expires_at").Type("datetime").NotNull().Index(),
              db::Timestamp("created_at").Type("datetime"),
              db::Timestamp("updated_at").Type("datetime"),
          },
  };
  return t;
}

const kernel::Error& ErrSessionStoreNotInitialized() {
  static const kernel::Error err("session store is not initialized");
  return err;
}

SessionStore::SessionStore(Clock clock) : clock_(std::move(clock)) {}

// Keeps fractions of a second; CreateSession cuts them off before storing.
kernel::Instant SessionStore::Now() const {
  return kernel::ToInstant(clock_ ? clock_() : std::chrono::system_clock::now());
}

kernel::Result<void> SessionStore::InitSessionStoreDB(const kernel::Context& ctx, std::shared_ptr<db::Pool> pool) {
  if (!pool) return kernel::Fail("database is required");
  if (auto r = db::MigrateTables(ctx, *pool, db::MigrationList{SessionRecordTable()}); !r) {
    return kernel::Fail("auto migrate saml_sessions", r.error());
  }
  // Kept only after the migration succeeds, so a non-null pool_ also means the table is ready. The
  // assignment takes no lock, so it has to happen before other threads use the store.
  pool_ = std::move(pool);
  return {};
}

kernel::Result<std::string> SessionStore::CreateSession(const kernel::Context& ctx, UserSession session) const {
  if (!pool_) return kernel::Fail(ErrSessionStoreNotInitialized());
  std::array<std::uint8_t, 32> raw{};
  if (auto r = kernel::random::Fill(raw); !r) return kernel::Fail("generate token", r.error());
  const std::string token = HexLower(raw);
  // One reading serves the default sign-in time and both row timestamps, so they agree.
  const auto now = Seconds(Now());
  if (session.LoggedInAt == kernel::Instant{}) session.LoggedInAt = now;
  // Must follow the sign-in default, from which the end is computed: with neither time given, a
  // call at 09:00:00.7 stores 09:00:00 and 17:00:00.
  if (session.ExpiresAt == kernel::Instant{}) {
    session.ExpiresAt = session.LoggedInAt + kDefaultSessionLength;
  }
  auto r = pool_->Exec(ctx,
                       "INSERT INTO `saml_sessions` (`token`, `user_id`, `microsoft_name_id`, `email`, `name`, "
                       "`logged_in_at`, `expires_at`, `created_at`, `updated_at`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {token, session.UserID, session.MicrosoftNameID, session.Email, session.Name,
                        Seconds(session.LoggedInAt), Seconds(session.ExpiresAt), now, now});
  if (!r) return kernel::Fail("create session", r.error());
  return token;
}

kernel::Result<UserSession> SessionStore::GetSession(const kernel::Context& ctx, std::string_view token) const {
  if (!pool_) return kernel::Fail(ErrSessionStoreNotInitialized());
  auto row = pool_->QueryOne(ctx,
                             "SELECT `user_id`, `microsoft_name_id`, `email`, `name`, `logged_in_at`, `expires_at` "
                             "FROM `saml_sessions` WHERE `token` = ? LIMIT 1",
                             {token});
  // Passed on without a prefix, so the caller sees the pool's own error.
  if (!row) return std::unexpected(row.error());
  UserSession s;
  s.UserID = row->Get<std::string>(0);
  s.MicrosoftNameID = row->Get<std::string>(1);
  s.Email = row->Get<std::string>(2);
  s.Name = row->Get<std::string>(3);
  s.LoggedInAt = row->Get<db::TimePoint>(4);
  s.ExpiresAt = row->Get<db::TimePoint>(5);
  // The end itself is already too late: a session ending at 17:00:00 is live at 16:59:59.9 and
  // gone at 17:00:00. The result of the delete is ignored because the answer is the same either
  // way.
  if (s.ExpiresAt > Now()) return s;
  (void)pool_->Exec(ctx, "DELETE FROM `saml_sessions` WHERE `token` = ?", {token});
  return kernel::Fail(db::ErrNotFound());
}

kernel::Result<void> SessionStore::DeleteSession(const kernel::Context& ctx, std::string_view token) const {
  if (!pool_) return kernel::Fail(ErrSessionStoreNotInitialized());
  auto r = pool_->Exec(ctx, "DELETE FROM `saml_sessions` WHERE `token` = ?", {token});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The name id is not unique, so this ends every session stored for it, whichever browser holds the
// token.
kernel::Result<void> SessionStore::DeleteSessionByNameID(const kernel::Context& ctx, std::string_view name_id) const {
  if (!pool_) return kernel::Fail(ErrSessionStoreNotInitialized());
  auto r = pool_->Exec(ctx, "DELETE FROM `saml_sessions` WHERE `microsoft_name_id` = ?", {name_id});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace identity::saml
