#pragma once
// The users as administrators keep them under /api/v1/users: the
// administrative record of a users row with its roles and profile picture,
// the repository over the identity module's tables (users, user_roles, with
// roles joined and the file manager's attachments and files loaded), and the
// service that the user routes, the display-name cache, the file manager's
// user lookup and the modules above call.
//
//   auto repo = std::make_shared<access_admin::UserRepository>(pool);
//   auto users = std::make_shared<access_admin::UserService>(repo);
//   auto user = users->GetByID(ctx, id);               // none and no error for an unknown id
//   auto page = users->List(ctx, "smith", "-email", 20, 0);
//   auto made = users->CreateDetailed(ctx, {.email = ..., .role_id = primary, ...});
//   if (!made) if (auto* refused = access_admin::AsUserWriteError(made.error())) ... refused->status ...
//
// Table users belongs to the identity module, which declares and migrates
// it; this record maps the columns an administrator sees and writes, and
// carries the credential columns along untouched. There is no deleted_at:
// a user is deleted for good. A user's roles are the primary role in
// users.role_id and the whole set in user_roles, the primary first; every
// write of roles replaces the set.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/errors.hpp"
#include "core/entity/member.hpp"
#include "core/entity/store.hpp"
#include "files/records.hpp"
#include "files/user_rows.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"
#include "kernel/sortkey.hpp"

namespace access_admin {

using kernel::Id;

// The profile picture of a user is an attachment of this reference type,
// with the user's UUID text as reference id, in this category.
inline constexpr std::string_view kProfileRefType = files::kUserProfileRefType;
inline constexpr std::string_view kProfileCategory = "profile_picture";

// One role of a user as the reads give it.
struct RoleSummary {
  Id id;
  std::string name;
  std::string description;
};

// A users row as administered. The frame's Record gives id and the audit
// columns (deleted_at and deleted_by stay unset).
struct User : core::entity::Record {
  Id role_id;  // the primary role (no foreign key: it may name no role)
  // The user's roles, primary first: present after every read (possibly
  // empty); on a write, absent leaves the user_roles rows as they are.
  std::optional<std::vector<Id>> role_ids;
  Id image_attachment_id;    // always written equal to profile_attachment_id
  Id profile_attachment_id;  // the profile picture's attachment
  std::string email;
  std::optional<std::string> sso_email;
  std::string username;  // a NULL username reads as ""
  std::string first_name;
  std::string last_name;
  std::string mobile_phone;
  std::string timezone = "UTC";
  std::vector<RoleSummary> roles;  // as role_ids, with names
  // Read only: the primary role's name and description from the join.
  std::string role_name;
  std::string role_description;
  std::optional<core::db::TimePoint> email_verified_at;
  bool is_active = true;
  // Read only: the profile attachment with its file, whatever their state.
  std::optional<files::Attachment> profile_attachment;
  // Set by an update that sets or clears the profile picture.
  bool profile_attachment_patch_set = false;

  // ---- what a request brings beyond the columns ----
  core::entity::body::Member<std::string> role_id_input;                // "role_id"
  core::entity::body::Member<std::vector<std::string>> role_ids_input;  // "role_ids"
  core::entity::body::Member<std::string> image_uuid;                   // "image_uuid"
  // ---- the write in progress ----
  Id previous_profile_attachment_id;  // the picture the user had before an update
  Id made_attachment_id;              // an attachment made for this write
  // The user's other pictures, removed once the write has committed.
  std::vector<Id> replaced_attachment_ids;
  std::vector<std::string> given;  // an update's given attributes of email .. timezone

  bool Given(std::string_view name) const;
};

// ---- the service's records ----

struct UserCreateInput {
  Id id;  // empty: a new UUIDv7
  std::string email;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string mobile_phone;
  std::string timezone;
  Id role_id;
  std::vector<Id> role_ids;
  Id profile_attachment_id;
  Id created_by;
  Id updated_by;
};

struct UserUpdateInput {
  Id id;
  // Absent: left as it is.
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> mobile_phone;
  std::optional<std::string> timezone;
  bool profile_attachment_set = false;  // the picture is set (or cleared, with an empty id)
  Id profile_attachment_id;
  Id actor_user_id;
};

struct UserWriteResult {
  User row;                           // as read back
  Id previous_profile_attachment_id;  // before an update; empty after a create
};

// A refusal of the detailed writes: its status, title, detail and pointer
// (may be empty); its text is the detail. The entity frame answers it as it
// stands.
using UserWriteError = core::entity::Refusal;
// The UserWriteError along err's chain, or nullptr.
const UserWriteError* AsUserWriteError(const kernel::Error& err);

// The sort keys of the user list, exactly as given ("-" for descending):
// email, first_name, last_name, created_at, updated_at, on users.<column>.
// Any other key, the empty one included, gives no ORDER BY.
const std::vector<kernel::sortkey::SortRule>& UserSortRules();
// The columns the list's search text is matched against with LIKE.
const std::vector<std::string>& UserSearchColumns();

// The display names of many users at once, as the name cache reads them.
struct UserNames {
  std::string first_name;
  std::string last_name;
};

// ---- the repository ----

// What a user delete does to the rows of modules above this one that name
// the user where no foreign key guards them: refuse the delete while a
// record names the user (a base's contact role, a takeover's crew row) or
// release rows that no read shows any more. Run inside the delete's
// transaction, after the user's row is locked, on the transaction's
// executor. A refusal (a kernel::DeleteConflictError) is handed back
// unchanged and nothing is deleted. The application wires it; empty: none.
using UserDeleteCheck =
    std::function<kernel::Result<void>(const kernel::Context& tx, core::db::Executor& db, const Id& user_id)>;

// Reads and writes users on the one pool; every call joins the transaction
// the context carries (core::db::DB). Getters answer a missing row with none
// and no error; database errors come back as they are.
class UserRepository {
 public:
  explicit UserRepository(std::shared_ptr<core::db::Pool> pool, UserDeleteCheck delete_check = {});

  // In one transaction: the row (created_by and updated_by the context's
  // acting user when there is one; is_active true; an empty timezone as
  // "UTC"), then the user_roles rows: the primary first, each role once.
  kernel::Result<void> Create(const kernel::Context& ctx, User& u);
  // In one transaction, in this order: the user's row locked, the delete
  // check (its refusal deletes nothing), the two attachment ids cleared, the
  // user's own rows of the file manager ("user_profile" attachments, status
  // events; files::DeleteUserFileRows) and of the identity tables (roles,
  // sign-on link, tokens, codes, TOTP, passkeys;
  // identity::store::DeleteUserOwnRows), the user. An unknown id is no error.
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id);
  kernel::Result<std::optional<User>> GetByEmail(const kernel::Context& ctx, std::string_view email);
  kernel::Result<std::optional<User>> GetByID(const kernel::Context& ctx, const Id& id);
  kernel::Result<std::optional<User>> GetByUsername(const kernel::Context& ctx, std::string_view username);
  // The row locked FOR UPDATE; call it inside the write's transaction.
  kernel::Result<std::optional<User>> GetByIDForUpdate(const kernel::Context& ctx, const Id& id);
  // The last name; "" and no error for an unknown id.
  kernel::Result<std::string> GetLastNameByID(const kernel::Context& ctx, const Id& id);
  // First and last names of the ids that have a row (one statement).
  kernel::Result<std::unordered_map<Id, UserNames>> GetNamesByIDs(const kernel::Context& ctx,
                                                                  const std::vector<Id>& ids);
  // The users matching the search text (LIKE over e-mail, username, first
  // and last name, "%" and "_" keeping their meaning; none for ""), counted
  // first, then read in order (an ORDER BY clause of UserSortRules, or none),
  // limit of them from offset when limit is above 0 (else all of them).
  // The page's attachments, files and roles cost one statement each.
  kernel::Result<core::entity::Page<User>> List(const kernel::Context& ctx, std::string_view filter,
                                                std::string_view order, std::int64_t limit, std::int64_t offset);
  // The same with the condition given as SQL (from code, columns qualified
  // with users.); the entity frame's list calls it.
  kernel::Result<core::entity::Page<User>> ListWhere(const kernel::Context& ctx, const core::entity::Condition& where,
                                                     std::string_view order, std::int64_t limit, std::int64_t offset);
  // In one transaction: every mapped column written back (updated_by the
  // context's acting user when there is one); with profile_attachment_patch_set
  // both attachment ids set to profile_attachment_id, or NULL; with role_ids
  // present the user_roles rows replaced (primary first).
  kernel::Result<void> Update(const kernel::Context& ctx, User& u);
  // Runs fn in one transaction on the pool (joining one ctx carries).
  kernel::Result<void> WithTransaction(const kernel::Context& ctx,
                                       const std::function<kernel::Result<void>(const kernel::Context&)>& fn);

 private:
  kernel::Result<std::vector<User>> Read(const kernel::Context& ctx, std::string_view condition,
                                         core::db::Params params, std::string_view suffix);
  kernel::Result<std::optional<User>> ReadOne(const kernel::Context& ctx, std::string_view condition,
                                              core::db::Param value, std::string_view suffix = {});
  kernel::Result<void> LoadRelations(const kernel::Context& ctx, std::vector<User>& users);

  std::shared_ptr<core::db::Pool> pool_;
  UserDeleteCheck delete_check_;
};

// ---- the service ----

// The user service: the plain operations forward to the repository; List
// maps the sort key; the detailed writes hold the rules of the
// administrators' create and update. It keeps no state.
class UserService {
 public:
  explicit UserService(std::shared_ptr<UserRepository> repo) : repo_(std::move(repo)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, User& u);
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id);
  kernel::Result<std::optional<User>> GetByEmail(const kernel::Context& ctx, std::string_view email);
  // The user with roles and picture; none and no error for an unknown id.
  kernel::Result<std::optional<User>> GetByID(const kernel::Context& ctx, const Id& id);
  kernel::Result<std::optional<User>> GetByUsername(const kernel::Context& ctx, std::string_view username);
  // The sort key through UserSortRules (none for any other key).
  kernel::Result<core::entity::Page<User>> List(const kernel::Context& ctx, std::string_view filter,
                                                std::string_view sort, std::int64_t limit, std::int64_t offset);
  kernel::Result<void> Update(const kernel::Context& ctx, User& u);

  // Trims the four required texts (422 "email, username, first_name, and
  // last_name are required" at "/data/attributes" when one is empty), drops
  // role ids that are empty and repeats, inserts and reads back. Failures are
  // UserWriteErrors: 500 "user service is not configured" without a
  // repository; a failed statement comes back as it is (answered 400
  // "Create failed" with the catalogue's text, never the database's). No check of
  // e-mail or username against other users: the unique index on email is
  // the guard, and the same username twice is accepted.
  kernel::Result<UserWriteResult> CreateDetailed(const kernel::Context& ctx, const UserCreateInput& in);
  // In one transaction: reads the user FOR UPDATE (422 "uuid is invalid
  // UUID" at "/path/uuid" for an empty id, 404 "Not found" "user not found"
  // when there is no row; a failed read comes back as it is),
  // applies the given fields to that row (e-mail, first and last name
  // trimmed, refused when empty: "email cannot be empty" ...; phone and
  // timezone trimmed; the picture), writes it with its roles once more
  // (primary first), and reads it back. A change made to the row by another
  // request meanwhile is kept. A failed statement comes back as it is
  // (answered 400 "Update failed").
  kernel::Result<UserWriteResult> UpdateDetailed(const kernel::Context& ctx, const UserUpdateInput& in);

  const std::shared_ptr<UserRepository>& Repository() const { return repo_; }

 private:
  std::shared_ptr<UserRepository> repo_;
};

}  // namespace access_admin
