// The user service: the plain operations and the administrators' detailed
// writes.
#include <algorithm>

#include "access/users.hpp"
#include "kernel/text.hpp"

namespace access_admin {

namespace {

using core::entity::Refuse;

std::string TrimCopy(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

// The ids without empty ones and later repeats, in order.
std::vector<Id> DistinctIDs(const std::vector<Id>& ids) {
  // Linear search keeps first-seen order, so {a, empty, b, a} becomes {a, b}; the cost grows with
  // the square of the list length, which suits short role lists.
  std::vector<Id> out;
  for (const auto& id : ids) {
    if (!id.Empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// A failed statement comes back as it is: the caller answers it 400 "Create
// failed" or "Update failed" and logs it, its text never reaching a client.
kernel::Error Failed(std::string_view, const kernel::Error& cause) { return cause; }

}  // namespace

// The plain operations forward straight to the repository: no trimming and no required-field
// checks, which only the detailed writes do. They dereference repo_ without testing it, so it must
// be set before they are called.
kernel::Result<void> UserService::Create(const kernel::Context& ctx, User& u) { return repo_->Create(ctx, u); }
kernel::Result<void> UserService::Delete(const kernel::Context& ctx, const Id& id) { return repo_->Delete(ctx, id); }
kernel::Result<void> UserService::Update(const kernel::Context& ctx, User& u) { return repo_->Update(ctx, u); }

kernel::Result<std::optional<User>> UserService::GetByEmail(const kernel::Context& ctx, std::string_view email) {
  return repo_->GetByEmail(ctx, email);
}

kernel::Result<std::optional<User>> UserService::GetByID(const kernel::Context& ctx, const Id& id) {
  return repo_->GetByID(ctx, id);
}

kernel::Result<std::optional<User>> UserService::GetByUsername(const kernel::Context& ctx, std::string_view username) {
  return repo_->GetByUsername(ctx, username);
}

kernel::Result<core::entity::Page<User>> UserService::List(const kernel::Context& ctx, std::string_view filter,
                                                           std::string_view sort, std::int64_t limit,
                                                           std::int64_t offset) {
  // The sort text goes through UserSortRules before the repository receives it; filter, limit and
  // offset pass unchanged.
  return repo_->List(ctx, filter, kernel::sortkey::NormalizeSortByRules(sort, UserSortRules()), limit, offset);
}

kernel::Result<UserWriteResult> UserService::CreateDetailed(const kernel::Context& ctx, const UserCreateInput& in) {
  if (!repo_) return kernel::Fail(Refuse(500, "Create failed", "user service is not configured"));
  User u;
  u.id = in.id;
  u.email = TrimCopy(in.email);
  u.username = TrimCopy(in.username);
  u.first_name = TrimCopy(in.first_name);
  u.last_name = TrimCopy(in.last_name);
  // Tested after trimming, so a username of "  " counts as missing. One refusal covers all four
  // fields, hence the pointer to the attributes as a whole. Phone and time zone may stay empty.
  if (u.email.empty() || u.username.empty() || u.first_name.empty() || u.last_name.empty()) {
    return kernel::Fail(
        Refuse(422, "Validation error", "email, username, first_name, and last_name are required", "/data/attributes"));
  }
  u.mobile_phone = TrimCopy(in.mobile_phone);
  u.timezone = TrimCopy(in.timezone);
  u.role_id = in.role_id;
  // Assigned only when an id survives the filtering; a list of nothing but empty ids leaves
  // role_ids as a new User has it, the same as an empty list.
  if (auto ids = DistinctIDs(in.role_ids); !ids.empty()) u.role_ids = std::move(ids);
  // Both picture fields take the same id here and in UpdateDetailed; a change to one place must
  // keep them equal in both.
  u.profile_attachment_id = u.image_attachment_id = in.profile_attachment_id;
  u.created_by = in.created_by;
  u.updated_by = in.updated_by;
  if (auto made = repo_->Create(ctx, u); !made) return std::unexpected(Failed("Create failed", made.error()));
  // Read back so the caller gets the stored row; if the lookup finds none, the values built above
  // are returned instead.
  auto back = repo_->GetByID(ctx, u.id);
  if (!back) return std::unexpected(Failed("Create failed", back.error()));
  return UserWriteResult{.row = *back ? std::move(**back) : std::move(u)};
}

kernel::Result<UserWriteResult> UserService::UpdateDetailed(const kernel::Context& ctx, const UserUpdateInput& in) {
  if (!repo_) return kernel::Fail(Refuse(500, "Update failed", "user service is not configured"));
  // Refused before the transaction opens, so an empty id never reaches the locking read.
  if (in.id.Empty()) return kernel::Fail(Refuse(422, "Validation error", "uuid is invalid UUID", "/path/uuid"));
  UserWriteResult result;
  auto done = repo_->WithTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    // The row as it is now, locked until the write commits: a change made
    // meanwhile by another request is the base the given fields apply to.
    auto read = repo_->GetByIDForUpdate(tx, in.id);
    if (!read) return std::unexpected(Failed("Update failed", read.error()));
    if (!*read) return kernel::Fail(Refuse(404, "Not found", "user not found"));
    User u = std::move(**read);
    // Must be taken before the picture fields are overwritten below, as the result reports the id
    // held before this update.
    result.previous_profile_attachment_id = u.profile_attachment_id;
    // Pairs each given value with its place in u, so u must stay put while the loop runs. Username
    // is not among them and keeps its stored value.
    const struct {
      const std::optional<std::string>& value;
      std::string* field;
      const char* name;
    } required[] = {{in.email, &u.email, "email"},
                    {in.first_name, &u.first_name, "first_name"},
                    {in.last_name, &u.last_name, "last_name"}};
    for (const auto& r : required) {
      // An absent value leaves the stored one, while a given blank is refused: first_name " Ann "
      // stores "Ann", but "  " gives 422 at /data/attributes/first_name. The first blank in table
      // order ends the update before anything is written.
      if (!r.value) continue;
      *r.field = TrimCopy(*r.value);
      if (r.field->empty()) {
        return kernel::Fail(Refuse(422, "Validation error", std::string(r.name) + " cannot be empty",
                                   std::string("/data/attributes/") + r.name));
      }
    }
    // Unlike the fields above, a blank phone or time zone is accepted and stored as empty.
    if (in.mobile_phone) u.mobile_phone = TrimCopy(*in.mobile_phone);
    if (in.timezone) u.timezone = TrimCopy(*in.timezone);
    // The separate flag decides whether the picture is touched at all; without it both ids stay as
    // read and the patch mark is not set.
    if (in.profile_attachment_set) {
      u.profile_attachment_id = u.image_attachment_id = in.profile_attachment_id;
      u.profile_attachment_patch_set = true;
    }
    u.updated_by = in.actor_user_id;
    if (auto written = repo_->Update(tx, u); !written) return std::unexpected(Failed("Update failed", written.error()));
    // Uses tx, so the read sees the update just made in this transaction.
    auto back = repo_->GetByID(tx, in.id);
    if (!back) return std::unexpected(Failed("Update failed", back.error()));
    result.row = *back ? std::move(**back) : std::move(u);
    return {};
  });
  // The result is filled inside the lambda, so it is handed out only once the transaction has
  // succeeded; on failure, whatever it holds is dropped.
  if (!done) return std::unexpected(done.error());
  return result;
}

}  // namespace access_admin
