#pragma once
// The SAML session store: who signed in through the identity provider (the
// assertion's name id, e-mail and display name), so that a later logout can
// end the session there too. One row of saml_sessions per sign-in, named by
// a random token that the browser holds in the "session_token" cookie.
//
//   identity::saml::SessionStore store;
//   if (auto r = store.InitSessionStoreDB(pool); !r) ...   // creates saml_sessions
//   auto token = store.CreateSession(ctx, {.UserID = id, .MicrosoftNameID = id, .Email = mail});
//   auto session = store.GetSession(ctx, *token);          // core::db::ErrNotFound() once expired
//
// The table is created by the store itself, not by the schema migration.
// Every operation fails with "session store is not initialized" until
// InitSessionStoreDB has succeeded; afterwards the store is shared by all
// request threads (each operation is one statement on the pool).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace identity::saml {

// A SAML session as the store hands it out. Times are whole seconds (the
// columns are datetime).
struct UserSession {
  std::string UserID;
  std::string MicrosoftNameID;
  std::string Email;
  std::string Name;
  kernel::Instant LoggedInAt{};
  kernel::Instant ExpiresAt{};
};

// The declaration of saml_sessions.
const core::db::Table& SessionRecordTable();

// "session store is not initialized".
const kernel::Error& ErrSessionStoreNotInitialized();

class SessionStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // clock: the current time (default: the wall clock).
  explicit SessionStore(Clock clock = {});

  // Creates or brings up to date saml_sessions and keeps the pool. Errors:
  // "database is required", "auto migrate saml_sessions: %w".
  kernel::Result<void> InitSessionStoreDB(const kernel::Context& ctx, std::shared_ptr<core::db::Pool> pool);

  // Stores the session under a new token (64 lower-case hex digits) and gives
  // the token. A zero sign-in time becomes now, a zero end the sign-in time
  // plus 8 hours. Errors: "generate token: %w", "create session: %w".
  kernel::Result<std::string> CreateSession(const kernel::Context& ctx, UserSession session) const;
  // The live session of the token; core::db::ErrNotFound() for an unknown
  // token and for an expired one, whose row is then deleted.
  kernel::Result<UserSession> GetSession(const kernel::Context& ctx, std::string_view token) const;
  // Deleting nothing is no error.
  kernel::Result<void> DeleteSession(const kernel::Context& ctx, std::string_view token) const;
  kernel::Result<void> DeleteSessionByNameID(const kernel::Context& ctx, std::string_view name_id) const;

 private:
  kernel::Instant Now() const;

  Clock clock_;
  std::shared_ptr<core::db::Pool> pool_;
};

}  // namespace identity::saml
