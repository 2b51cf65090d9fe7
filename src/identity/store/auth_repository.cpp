// Accounts, reset tokens and e-mailed sign-in codes.
#include <openssl/crypto.h>

#include "core/db/id_list.hpp"
#include "identity/auth.hpp"
#include "identity/auth_errors.hpp"
#include "identity/store/rows.hpp"
#include "identity/store/user_roles.hpp"
#include "identity/store/usernames.hpp"

namespace identity {

namespace db = core::db;
using rows::Copy;
using rows::Done;
using rows::SelectWhere;

namespace {

// Ends a consumption's transaction without a change: rolled back, and
// reported to the caller as "not consumed" without an error.
const kernel::Error& ErrNotConsumed() {
  // One static object serves both the failures raised inside the transactions and the Is checks
  // after them, which turn it back into an ordinary result.
  static const kernel::Error err("identity: not consumed");
  return err;
}

// The condition of an active token or code at ? (an instant).
constexpr std::string_view kActive = "`used_at` IS NULL AND `expires_at` > ?";

// The record's row with unset created_at and updated_at filled with now.
template <class R>
kernel::Result<void> InsertStamped(const kernel::Context& ctx, db::Executor& db, const store::ColumnTable<R>& t, R& r) {
  // Read once, so that both times are equal when neither was set. A time the caller has set is
  // kept.
  const auto now = db::NowUTC();
  if (!r.created_at) r.created_at = now;
  if (!r.updated_at) r.updated_at = now;
  return Done(db::Insert(ctx, db, t.Table(), t.Names(), {t.Values(r)}, {.timestamps = false}));
}

// The token type selects the column table, so password and security PIN tokens share this path
// while being stored in separate tables.
template <class Token>
kernel::Result<void> InsertResetToken(const kernel::Context& ctx, db::Executor& db, Token& t) {
  t.BeforeCreate();
  return InsertStamped(ctx, db, store::ResetTokenColumns<Token>(), t);
}

kernel::Result<void> InvalidateActive(const kernel::Context& ctx, db::Executor& db, std::string_view table,
                                      const Id& user_id, TimePoint used_at) {
  // The same instant is the cut-off and the mark. With used_at 12:00, an unused token that expires
  // at 12:30 is marked, while one that expired at 11:59 keeps its empty used_at.
  return Done(db::Update(ctx, db, table, {{"used_at", used_at}, {"updated_at", used_at}},
                         "`user_id` = ? AND " + std::string(kActive), {user_id, used_at}, false));
}

}  // namespace

AuthRepository::AuthRepository(db::Handle db) : db_(std::move(db)) {}

// ---- accounts ----

kernel::Result<std::optional<User>> AuthRepository::ReadUser(const kernel::Context& ctx, std::string_view column,
                                                             db::Param value) {
  // The column becomes part of the SQL text as a quoted identifier and must come from code, while
  // the value is bound as a parameter. Ordering by id makes the choice repeatable should several
  // rows match.
  auto& db = db_.Get(ctx);
  const auto& t = store::UserColumns();
  auto found = rows::One(
      db.QueryOne(ctx, SelectWhere(t, db::QuoteIdent(column) + " = ? ORDER BY `id` LIMIT 1"), {std::move(value)}), t);
  // Errors and "no such user" leave here, so the code below may rely on a user being present.
  if (!found || !*found) return found;
  User& user = **found;
  // A profile_attachment_id whose attachment row is gone is not an error: the id stays on the user
  // and profile_attachment remains unset.
  if (!user.profile_attachment_id.Empty()) {
    // The attachment and its file whatever their state.
    auto attachment = db.Query(ctx,
                               "SELECT a.`id`, a.`file_id`, a.`ref_type`, a.`ref_id`, f.`id` AS file_row_id, f.`name`, "
                               "f.`mime_type`, f.`size_bytes`, f.`object_key`, f.`thumbnail_object_key`, f.`status` "
                               "FROM `attachments` a LEFT JOIN `file_files` f ON f.`id` = a.`file_id` "
                               "WHERE a.`id` = ? LIMIT 1",
                               {user.profile_attachment_id});
    if (!attachment) return std::unexpected(attachment.error());
    if (!attachment->empty()) {
      const auto& r = attachment->front();
      ProfileAttachment a{r.Get<Id>(0), r.Get<Id>(1), r.Get<std::string>(2), r.Get<std::string>(3), {}};
      // The left join gives NULL for f.id when the file row is missing. The other file columns are
      // then NULL too and must not be read as strings or numbers; the attachment is returned
      // without a file.
      if (!r.IsNull(4)) {
        a.file = ProfileFile{r.Get<Id>(4),          r.Get<std::string>(5),
                             r.Get<std::string>(6), r.Get<std::uint64_t>(7),
                             r.Get<std::string>(8), r.Get<std::optional<std::string>>(9),
                             r.Get<std::string>(10)};
      }
      user.profile_attachment = std::move(a);
    }
  }
  // The roles are written through the pointer into the user held by found, so the result returned
  // below carries them.
  if (auto roles = AttachAuthUserRoles(ctx, db, {&user}); !roles) return std::unexpected(roles.error());
  return found;
}

kernel::Result<std::optional<User>> AuthRepository::GetUserByID(const kernel::Context& ctx, const Id& id) {
  return ReadUser(ctx, "id", id);
}

kernel::Result<std::unordered_map<Id, User>> AuthRepository::GetUsersByIDs(const kernel::Context& ctx,
                                                                           const std::vector<Id>& ids) {
  // Ids without an account are simply absent from the map. Unlike ReadUser, this fills in neither
  // roles nor the profile attachment, which keeps it to one query for the whole list.
  std::unordered_map<Id, User> out;
  const std::vector<Id> wanted = core::db::SetIDs(ids);
  // With nothing to look up, no IN list is built and no query is sent.
  if (wanted.empty()) return out;
  const auto& t = store::UserColumns();
  auto rows = db_.Get(ctx).Query(ctx, SelectWhere(t, "`id` IN (?)"), {db::In(wanted)});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    User user = t.Decode(r);
    // Copied first, because the user itself is moved into the map by the next call.
    const Id id = user.id;
    out.insert_or_assign(id, std::move(user));
  }
  return out;
}

kernel::Result<std::optional<std::vector<std::string>>> AuthRepository::GetUserRoleNames(const kernel::Context& ctx,
                                                                                       const Id& id) {
  // The assigned roles (first column 1), then the account's own row with
  // its primary role's name (0; NULL without one): no such row, no account.
  auto rows = db_.Get(ctx).Query(ctx,
                                 "SELECT 1, r.`name` FROM `user_roles` ur JOIN `roles` r ON r.`id` = ur.`role_id` "
                                 "WHERE ur.`user_id` = ? UNION ALL SELECT 0, p.`name` FROM `users` u LEFT JOIN "
                                 "`roles` p ON p.`id` = u.`role_id` WHERE u.`id` = ?",
                                 {id, id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> assigned;
  // Two levels of absence: the outer optional is unset until the account's own row is seen, and
  // the inner one is unset when that account has no primary role name.
  std::optional<std::optional<std::string>> primary;
  for (const auto& r : *rows) {
    // The first column tells the two halves of the union apart, so the loop does not depend on the
    // order in which the rows arrive.
    if (r.Get<std::int64_t>(0) != 0) {
      assigned.push_back(r.Get<std::string>(1));
    } else if (!primary) {
      primary = r.Get<std::optional<std::string>>(1);
    }
  }
  // Role assignments alone do not count as an account: without a row from users the result is
  // empty even if assigned names were read.
  if (!primary) return std::optional<std::vector<std::string>>();
  // The primary role is a fallback, not an addition. With a and b assigned and c as primary the
  // result is a, b; with none assigned it is c; with neither it is an empty list, which differs
  // from the empty optional of a missing account.
  if (assigned.empty() && *primary) assigned.push_back(**primary);
  return std::optional<std::vector<std::string>>(std::move(assigned));
}

// The address is bound as given, without trimming or changing case here, so what counts as equal
// is up to the column's collation.
kernel::Result<std::optional<User>> AuthRepository::GetUserByEmail(const kernel::Context& ctx, std::string_view email) {
  return ReadUser(ctx, "email", email);
}

// Looks in sso_email alone; there is no fallback to the ordinary email column.
kernel::Result<std::optional<User>> AuthRepository::GetUserBySSOEmail(const kernel::Context& ctx,
                                                                      std::string_view sso_email) {
  return ReadUser(ctx, "sso_email", sso_email);
}

kernel::Result<std::optional<User>> AuthRepository::GetUserByUsername(const kernel::Context& ctx,
                                                                      std::string_view username) {
  return ReadUser(ctx, "username", username);
}

kernel::Result<void> AuthRepository::CreateUser(const kernel::Context& ctx, User& user) {
  // Without an acting user in the context, created_by and updated_by keep whatever the caller put
  // there.
  if (auto actor = rows::ActingUser(ctx); !actor.Empty()) user.created_by = user.updated_by = actor;
  user.BeforeCreate();
  const auto now = db::NowUTC();
  // Both times are overwritten, unlike in InsertStamped, where times already set are kept.
  user.created_at = user.updated_at = now;
  // The user row and its roles are written in one transaction, and the statements go through the
  // handle passed to the body so that they belong to it. A failure in either leaves no account
  // behind.
  return db_.Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    auto& db = in.Get(tx);
    // A caller's earlier look-up may be overtaken by a concurrent create of
    // the same username; asked again under the usernames' lock, it is not.
    auto held = store::UsernameHeldByOther(tx, db, user.username.value_or(""), {});
    if (!held) return std::unexpected(held.error());
    // Failing here rolls back before anything is inserted, and the caller can tell a taken
    // username from a database error.
    if (*held) return kernel::Fail(ErrUsernameTaken());
    const auto& t = store::UserColumns();
    auto inserted = db::Insert(tx, db, t.Table(), t.Names(), {t.Values(user)}, {.timestamps = false});
    if (!inserted) return std::unexpected(inserted.error());
    // Comes last and its error becomes the body's result, so an account cannot be committed when
    // writing its roles fails.
    return ReplaceUserRolesTx(tx, db, user.id, user.role_id, user.role_ids);
  });
}

kernel::Result<void> AuthRepository::UpdateUserTimezone(const kernel::Context& ctx, const Id& user_id,
                                                        std::string_view zone) {
  // The zone is stored as given, without a check of its name. An unknown user id changes no row
  // and still counts as success.
  return Done(db::Update(ctx, db_.Get(ctx), User::TableName(), {{"timezone", zone}}, "`id` = ?", {user_id}));
}

kernel::Result<void> AuthRepository::SetUserPassword(const kernel::Context& ctx, const Id& user_id,
                                                     ByteView password_hash, ByteView salt) {
  // Hash and salt go into one update, since a new hash beside an old salt would leave a password
  // that cannot be verified. Reset tokens still open are not touched here; that takes
  // InvalidateActivePasswordResetTokensByUserID.
  return Done(db::Update(ctx, db_.Get(ctx), User::TableName(),
                         {{"password_hash", Copy(password_hash)}, {"salt_value", Copy(salt)}}, "`id` = ?", {user_id}));
}

kernel::Result<void> AuthRepository::SetUserSecurityPIN(const kernel::Context& ctx, const Id& user_id,
                                                        ByteView pin_hash, TimePoint set_at) {
  // One instant serves as the PIN's set time and the row's update time, hence the false that goes
  // with writing updated_at by hand.
  return Done(
      db::Update(ctx, db_.Get(ctx), User::TableName(),
                 {{"security_pin_hash", Copy(pin_hash)}, {"security_pin_set_at", set_at}, {"updated_at", set_at}},
                 "`id` = ?", {user_id}, false));
}

// An address already verified gets the new time, as the earlier value is not checked.
kernel::Result<void> AuthRepository::MarkEmailVerified(const kernel::Context& ctx, const Id& user_id) {
  const auto now = db::NowUTC();
  return Done(db::Update(ctx, db_.Get(ctx), User::TableName(), {{"email_verified_at", now}, {"updated_at", now}},
                         "`id` = ?", {user_id}, false));
}

// ---- reset tokens ----

kernel::Result<void> AuthRepository::CreatePasswordResetToken(const kernel::Context& ctx, PasswordResetToken& token) {
  // Earlier tokens of the user stay active; ending them is a separate call.
  return InsertResetToken(ctx, db_.Get(ctx), token);
}

kernel::Result<void> AuthRepository::CreateSecurityPINResetToken(const kernel::Context& ctx,
                                                                 SecurityPINResetToken& token) {
  return InsertResetToken(ctx, db_.Get(ctx), token);
}

kernel::Result<void> AuthRepository::InvalidateActivePasswordResetTokensByUserID(const kernel::Context& ctx,
                                                                                 const Id& user_id, TimePoint used_at) {
  // When a new token is to replace the old ones, this has to run before the new one is created.
  // Run afterwards with a used_at before the new token's expiry, it would mark that one as used
  // too.
  return InvalidateActive(ctx, db_.Get(ctx), PasswordResetToken::TableName(), user_id, used_at);
}

kernel::Result<void> AuthRepository::InvalidateActiveSecurityPINResetTokensByUserID(const kernel::Context& ctx,
                                                                                    const Id& user_id,
                                                                                    TimePoint used_at) {
  return InvalidateActive(ctx, db_.Get(ctx), SecurityPINResetToken::TableName(), user_id, used_at);
}

kernel::Result<std::optional<User>> AuthRepository::GetActiveSecurityPINResetTokenUser(const kernel::Context& ctx,
                                                                                       ByteView token_hash,
                                                                                       TimePoint now) {
  // A look-up without lock or change: the token stays active. It may be used or expire before a
  // later request, so ConsumeResetToken checks it again. The user is returned without roles or
  // profile attachment, since this does not go through ReadUser.
  const auto& t = store::UserColumns();
  return rows::One(db_.Get(ctx).QueryOne(ctx,
                                         "SELECT " + t.SelectList("users") +
                                             " FROM `security_pin_reset_tokens` AS token "
                                             "JOIN `users` ON `users`.`id` = token.`user_id` "
                                             "WHERE token.`token_hash` = ? AND token.`used_at` IS NULL "
                                             "AND token.`expires_at` > ? LIMIT 1",
                                         {Copy(token_hash), now}),
                   t);
}

// Spends a token and changes the account in one transaction: lock the token, lock the account,
// write the given columns, mark the token, then mark the user's other active tokens of the same
// type. An error at any step undoes all of them, so a token is never spent without its change or
// the change made with the token still open.
template <class Token>
kernel::Result<TokenConsumption> AuthRepository::ConsumeResetToken(const kernel::Context& ctx, ByteView token_hash,
                                                                   TimePoint used_at,
                                                                   std::vector<std::pair<std::string, db::Param>> set) {
  // Filled at the end of the body, and returned only after the transaction has succeeded.
  TokenConsumption out;
  const std::string table = db::QuoteIdent(Token::TableName());
  auto done = db_.Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    auto& db = in.Get(tx);
    // The row lock holds until commit: a second consumer of the same token
    // waits here and then no longer finds it active.
    auto token = db.QueryOne(tx,
                             "SELECT `id`, `user_id` FROM " + table + " WHERE `token_hash` = ? AND " +
                                 std::string(kActive) + " LIMIT 1 FOR UPDATE",
                             {Copy(token_hash), used_at});
    // An unknown, used or expired token all look the same here, and the caller gets one answer for
    // the three. Other database errors are passed on as they are.
    if (!token) return kernel::Fail(token.error().Is(db::ErrNotFound()) ? ErrNotConsumed() : token.error());
    const Id id = token->Get<Id>(0);
    const Id user = token->Get<Id>(1);
    // MariaDB reports changed rows, not found rows, so whether the account is
    // still there is asked, not read off the update.
    auto account = db.Query(tx, "SELECT 1 FROM `users` WHERE `id` = ? FOR UPDATE", {user});
    if (!account) return std::unexpected(account.error());
    // The account was deleted after the token was issued. The rollback leaves the token unmarked,
    // and the caller sees "not consumed".
    if (account->empty()) return kernel::Fail(ErrNotConsumed());
    // The body may run again after a deadlock: the columns are a copy.
    auto columns = set;
    // The change to the account carries the same instant as the token's used_at.
    columns.emplace_back("updated_at", used_at);
    if (auto r = db::Update(tx, db, User::TableName(), std::move(columns), "`id` = ?", {user}, false); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = db::Update(tx, db, Token::TableName(), {{"used_at", used_at}, {"updated_at", used_at}}, "`id` = ?",
                            {id}, false);
        !r) {
      return std::unexpected(r.error());
    }
    // Once one token has been spent, other links sent earlier must stop working. If a user has
    // three active password tokens and spends the second, the first and third are marked here;
    // security PIN tokens live in another table and are not affected.
    if (auto r = db::Update(tx, db, Token::TableName(), {{"used_at", used_at}, {"updated_at", used_at}},
                            "`user_id` = ? AND `id` <> ? AND " + std::string(kActive), {user, id, used_at}, false);
        !r) {
      return std::unexpected(r.error());
    }
    // If the body is run again, this is simply assigned anew.
    out = {user, true};
    return {};
  });
  if (!done) {
    // Turns the marker error back into a normal result, so callers can treat errors as real
    // failures.
    if (done.error().Is(ErrNotConsumed())) return TokenConsumption{};
    return std::unexpected(done.error());
  }
  return out;
}

kernel::Result<TokenConsumption> AuthRepository::ConsumePasswordResetTokenAndSetPassword(
    const kernel::Context& ctx, ByteView token_hash, ByteView password_hash, ByteView salt, TimePoint used_at) {
  // The caller hashes the new password before it is known whether the token is still active; for
  // an inactive token the hash is dropped unused. Both columns travel together, as in
  // SetUserPassword.
  return ConsumeResetToken<PasswordResetToken>(ctx, token_hash, used_at,
                                               {{"password_hash", Copy(password_hash)}, {"salt_value", Copy(salt)}});
}

kernel::Result<TokenConsumption> AuthRepository::ConsumeSecurityPINResetTokenAndSetPIN(const kernel::Context& ctx,
                                                                                       ByteView token_hash,
                                                                                       ByteView pin_hash,
                                                                                       TimePoint used_at) {
  // The PIN's set time is the instant at which the token is spent. The hash has no salt column
  // beside it, unlike the password.
  return ConsumeResetToken<SecurityPINResetToken>(
      ctx, token_hash, used_at, {{"security_pin_hash", Copy(pin_hash)}, {"security_pin_set_at", used_at}});
}

// ---- e-mailed sign-in codes ----

namespace {
// The user's newest active code; equal creation times fall back to the id.
std::string NewestActiveCode() {
  // Shared by the look-up and the consumption, so both pick the same code from the same rows. When
  // several codes are active, just the newest is compared; entering an older one counts as a wrong
  // attempt.
  return SelectWhere(
      store::EmailLoginOTPColumns(),
      "`user_id` = ? AND `used_at` IS NULL AND `expires_at` > ? ORDER BY `created_at` DESC, `id` LIMIT 1");
}
}  // namespace

kernel::Result<std::optional<UserEmailLoginOTP>> AuthRepository::GetActiveUserEmailLoginOTP(const kernel::Context& ctx,
                                                                                            const Id& user_id,
                                                                                            TimePoint now) {
  // Reads without a lock and counts no attempt. A code that has used up its attempts is not
  // returned, because the last wrong attempt sets used_at.
  return rows::One(db_.Get(ctx).QueryOne(ctx, NewestActiveCode(), {user_id, now}), store::EmailLoginOTPColumns());
}

kernel::Result<std::int64_t> AuthRepository::CountUserEmailLoginOTPSince(const kernel::Context& ctx, const Id& user_id,
                                                                         TimePoint since) {
  // Used and expired codes count too, as creation time is the sole condition besides the user. The
  // bound is inclusive: with since at 12:00:00, a code created exactly then is counted.
  auto row = db_.Get(ctx).QueryOne(
      ctx, "SELECT COUNT(*) FROM `user_email_login_otps` WHERE `user_id` = ? AND `created_at` >= ?", {user_id, since});
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0);
}

// Older active codes are not ended here, though a code with a later creation time takes precedence
// over them in NewestActiveCode.
kernel::Result<void> AuthRepository::CreateUserEmailLoginOTP(const kernel::Context& ctx, UserEmailLoginOTP& otp) {
  otp.BeforeCreate();
  return InsertStamped(ctx, db_.Get(ctx), store::EmailLoginOTPColumns(), otp);
}

kernel::Result<void> AuthRepository::InvalidateActiveUserEmailLoginOTPs(const kernel::Context& ctx, const Id& user_id,
                                                                        TimePoint used_at) {
  // As with reset tokens, this belongs before the creation of a new code, or the new one is ended
  // as well.
  return InvalidateActive(ctx, db_.Get(ctx), UserEmailLoginOTP::TableName(), user_id, used_at);
}

// Compares the given hash with the user's newest active code under a row lock. A match spends the
// code and the user's other active ones; a mismatch adds one attempt and ends the code when the
// limit is reached. Both outcomes commit and are returned as results; errors are left for database
// failures.
kernel::Result<EmailOTPCheck> AuthRepository::ConsumeUserEmailLoginOTP(const kernel::Context& ctx, const Id& user_id,
                                                                       ByteView code_hash, TimePoint now) {
  EmailOTPCheck out;
  auto done = db_.Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    auto& db = in.Get(tx);
    // Concurrent checks of one user queue on this lock and count their
    // attempts one after the other.
    auto found = db.QueryOne(tx, NewestActiveCode() + " FOR UPDATE", {user_id, now});
    // With no active code there is nothing to compare and no attempt to count. The caller gets the
    // default result.
    if (!found) return kernel::Fail(found.error().Is(db::ErrNotFound()) ? ErrNotConsumed() : found.error());
    const auto code = store::EmailLoginOTPColumns().Decode(*found);
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // buffers. Its running time does not depend on where they differ, so it gives no hint of how
    // much of a guess was right.
    const bool match = code.otp_hash.size() == code_hash.size() &&
                       CRYPTO_memcmp(code.otp_hash.data(), code_hash.data(), code_hash.size()) == 0;
    if (match) {
      // A successful check does not use up an attempt: with a limit of 5 and 2 wrong attempts so
      // far, 3 are reported as left. The lower bound of 0 covers a count already above the limit.
      out = {true, std::max<std::int64_t>(0, code.max_attempts - code.attempt_count)};
      if (auto r = db::Update(tx, db, UserEmailLoginOTP::TableName(), {{"used_at", now}, {"updated_at", now}},
                              "`id` = ?", {code.id}, false);
          !r) {
        return std::unexpected(r.error());
      }
      // The user's other active codes end with the one just used, so an older e-mail cannot be
      // used for another sign-in.
      return Done(db::Update(tx, db, UserEmailLoginOTP::TableName(), {{"used_at", now}, {"updated_at", now}},
                             "`user_id` = ? AND `id` <> ? AND " + std::string(kActive), {code.user_id, code.id, now},
                             false));
    }
    // With a limit of 5 and 4 attempts stored, this one makes 5: 0 are left and used_at is set
    // below. With 1 stored it makes 2, 3 are left and the code stays active. Reading and writing
    // the count is sound because the row has been locked since the query.
    const std::int64_t count = code.attempt_count + 1;
    out = {false, std::max<std::int64_t>(0, code.max_attempts - count)};
    std::vector<std::pair<std::string, db::Param>> set{{"attempt_count", count}, {"updated_at", now}};
    // Setting used_at takes the code out of the active ones, so even the right code is no longer
    // accepted for it.
    if (count >= code.max_attempts) set.emplace_back("used_at", now);
    // Committed although the check fails: the counted attempt stays.
    return Done(db::Update(tx, db, UserEmailLoginOTP::TableName(), std::move(set), "`id` = ?", {code.id}, false));
  });
  if (!done) {
    // The marker error means no active code was found, and is reported as a failed check, not as
    // an error.
    if (done.error().Is(ErrNotConsumed())) return EmailOTPCheck{};
    return std::unexpected(done.error());
  }
  return out;
}

}  // namespace identity
