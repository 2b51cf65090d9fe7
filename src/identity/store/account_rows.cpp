/*
 * Clears one user's data in two passes: first a DELETE by user_id on each table that has that
 * column, then a search through the runtime store's table, where entries are found by key or by
 * value. All statements run on the executor passed in and stop at the first error, so a failure
 * leaves the earlier deletes for the caller's transaction to undo. The session list has to be read
 * before it is deleted, because the keys of the session records are built from the ids in it.
 */
#include "identity/store/account_rows.hpp"

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <vector>

#include "identity/auth_service.hpp"
#include "identity/store/records.hpp"
#include "identity/store/token_store.hpp"

namespace identity::store {

namespace {

// The runtime store's entries of the user (see the header).
kernel::Result<void> DeleteUserStoreEntries(const kernel::Context& ctx, core::db::Executor& x,
                                            const kernel::Id& user_id) {
  const std::string table = core::db::QuoteIdent(TokenEntry::TableName());
  const std::string uid = user_id.ToString();
  const std::string list_key = std::string(kUserSessionsKeyPrefix) + uid;
  // These keys follow from the user id alone and are deleted even when no session list is stored.
  std::vector<std::string> keys{list_key, std::string(kSessionVersionKeyPrefix) + uid,
                                std::string(kInviteResendCooldownPrefix) + uid};
  std::vector<core::db::Blob> sessions;
  auto list = x.Query(ctx, "SELECT `value` FROM " + table + " WHERE `store_key` = ?", {list_key});
  if (!list) return std::unexpected(list.error());
  if (!list->empty()) {
    const auto bytes = list->front().Get<core::db::Blob>(0);
    boost::system::error_code ec;
    const auto ids = boost::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ec);
    // A list that does not parse or is not an array is no error: the sessions it named stay
    // unknown, but the deletes below still run.
    if (!ec && ids.is_array()) {
      for (const auto& id : ids.as_array()) {
        if (!id.is_string() || id.as_string().empty()) continue;
        const std::string_view sid = id.as_string();
        keys.push_back(std::string(kSessionKeyPrefix) + std::string(sid));
        // The id is kept as raw bytes too, since a refresh entry is matched by its value, not by
        // its key.
        sessions.emplace_back(sid.begin(), sid.end());
      }
    }
  }
  if (!sessions.empty()) {
    // A refresh entry's value is the id of the session it renews.
    auto renewals = x.Exec(ctx, "DELETE FROM " + table + " WHERE `store_key` LIKE ? AND `value` IN (?)",
                           {std::string(kRefreshKeyPrefix) + "%", core::db::In(sessions)});
    if (!renewals) return std::unexpected(renewals.error());
  }
  auto named = x.Exec(ctx, "DELETE FROM " + table + " WHERE `store_key` IN (?)", {core::db::In(keys)});
  if (!named) return std::unexpected(named.error());
  // The id's raw bytes, unlike the text form used in the keys above.
  const core::db::Blob id(user_id.Data().begin(), user_id.Data().end());
  auto pointing = x.Exec(ctx, "DELETE FROM " + table + " WHERE `value` = ?", {id});
  if (!pointing) return std::unexpected(pointing.error());
  return {};
}

}  // namespace

kernel::Result<void> DeleteUserOwnRows(const kernel::Context& ctx, core::db::Executor& x, const kernel::Id& user_id) {
  // The names are joined into the SQL text, so they must stay constants, and each table listed
  // needs a user_id column.
  static constexpr std::string_view kTables[] = {
      UserRole::TableName(),           UserIdentity::TableName(),          UserMicrosoftOAuthToken::TableName(),
      PasswordResetToken::TableName(), SecurityPINResetToken::TableName(), UserEmailLoginOTP::TableName(),
      UserTOTP::TableName(),           UserWebAuthnCredential::TableName(),
  };
  for (const auto table : kTables) {
    auto gone = x.Exec(ctx, "DELETE FROM " + core::db::QuoteIdent(table) + " WHERE `user_id` = ?", {user_id});
    if (!gone) return std::unexpected(gone.error());
  }
  return DeleteUserStoreEntries(ctx, x, user_id);
}

}  // namespace identity::store
