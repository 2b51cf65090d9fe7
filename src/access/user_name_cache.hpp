#pragma once
// The process-wide display names of users behind the created_by and
// updated_by texts: a user's first and last name, read on every call, and a
// last-name cache for the rest ("(Unknown)" for an unknown id or a user
// without names), whose entries answer for the time-to-live.
//
//   auto cache = access_admin::NewUserNameCache(users_repository, std::chrono::minutes(5));
//   kernel::userctx::WireUserNameGetter(cache);   // GetDisplayName asks it from now on
//   tasks.Add([cache] { cache->Stop(); });       // before the pool closes
//
// Through kernel::userctx::GetDisplayName a user with a first or last name
// shows them; anyone else shows the cached last name, normally "(Unknown)".
// GetDisplayNames gives exactly that for many ids with one statement.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "access/users.hpp"
#include "core/tasks/periodic.hpp"
#include "kernel/userctx.hpp"

namespace access_admin {

// What the cache reads of the users; UserRepository serves it. Each call
// passes the caller's context unchanged.
class UserNameRepository {
 public:
  virtual ~UserNameRepository() = default;
  // The last name; "" and no error for an unknown id.
  virtual kernel::Result<std::string> GetLastNameByID(const kernel::Context& ctx, const Id& id) = 0;
  // The names of the user record (GetByID), none for an unknown id.
  virtual kernel::Result<std::optional<UserNames>> GetNamesByID(const kernel::Context& ctx, const Id& id) = 0;
  // The names of the ids that have a row, with one statement.
  virtual kernel::Result<std::unordered_map<Id, UserNames>> GetNamesByIDs(const kernel::Context& ctx,
                                                                          const std::vector<Id>& ids) = 0;
};

// The cache's repository over the user repository.
std::shared_ptr<UserNameRepository> NewUserNameRepository(std::shared_ptr<UserRepository> users);

// The time-to-live of an entry when none (or one of 0 or less) is given.
inline constexpr std::chrono::minutes kDefaultUserNameTTL{5};
// The text shown for an unknown user or one without names.
inline constexpr std::string_view kUnknownUserName = "(Unknown)";

class UserNameCache final : public kernel::userctx::UserNameGetter,
                            public kernel::userctx::UserFullNameGetter,
                            public kernel::userctx::UserNamesGetter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // ttl of 0 or less is kDefaultUserNameTTL; now defaults to the system
  // clock. The sweeper is started by NewUserNameCache.
  UserNameCache(std::shared_ptr<UserNameRepository> repo, std::chrono::nanoseconds ttl, Clock now = {});
  ~UserNameCache() override;

  // "" for an empty id (nothing asked). A live entry answers without a
  // read; otherwise the repository is asked with no lock held, and its
  // answer (or "(Unknown)" for an empty one) is stored for ttl. A repository
  // error is returned and nothing is stored.
  kernel::Result<std::string> GetLastName(const kernel::Context& ctx, const Id& id) override;
  // Read on every call: first and last name exactly as stored, joined by one
  // blank, or the one that is not empty; "" for an unknown id, a user
  // without names and an empty id. Repository errors are returned.
  kernel::Result<std::string> GetFullName(const kernel::Context& ctx, const Id& id) override;
  // What GetDisplayName gives per id (the full name, else the last name as
  // GetLastName gives it), for all ids with one statement; when that fails,
  // its error, and nothing is stored.
  kernel::Result<std::unordered_map<Id, std::string>> GetDisplayNames(const kernel::Context& ctx,
                                                                      std::span<const Id> ids) override;

  // Deletes every entry expired at the present instant (exclusive lock for
  // one pass). The sweeper runs it every 2 x ttl, the first time one full
  // period after the start.
  void Sweep();
  // Ends the sweeper and waits for it; idempotent.
  void Stop();

  std::chrono::nanoseconds TTL() const { return ttl_; }
  std::size_t Size() const;

 private:
  friend std::shared_ptr<UserNameCache> NewUserNameCache(std::shared_ptr<UserNameRepository>, std::chrono::nanoseconds,
                                                         Clock);
  struct Entry {
    std::string last_name;
    std::chrono::system_clock::time_point expires;
  };
  std::optional<std::string> Cached(const Id& id) const;
  std::string Store(const Id& id, std::string last_name);

  std::shared_ptr<UserNameRepository> repo_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<Id, Entry> cache_;
  std::unique_ptr<core::tasks::PeriodicTask> sweeper_;  // last: stopped before the map goes
};

// A cache with its sweeper running.
std::shared_ptr<UserNameCache> NewUserNameCache(std::shared_ptr<UserNameRepository> repo, std::chrono::nanoseconds ttl,
                                                UserNameCache::Clock now = {});

}  // namespace access_admin
