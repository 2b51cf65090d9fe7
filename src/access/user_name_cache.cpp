/*
 * Answers user names for display and keeps only last names in memory. GetLastName tries a live
 * entry under a shared lock, then reads the repository with no lock held and puts the answer in
 * the map through Store. GetFullName goes to the repository and leaves the map alone, while
 * GetDisplayNames reads its ids in one call and turns to the map for those without a name. Each
 * entry carries its own expiry, so a stale one is ignored at lookup and removed later by a
 * periodic sweep, which NewUserNameCache starts once the cache is built.
 */
#include "access/user_name_cache.hpp"

#include <mutex>

namespace access_admin {

namespace {

class RepositoryNames final : public UserNameRepository {
 public:
  explicit RepositoryNames(std::shared_ptr<UserRepository> users) : users_(std::move(users)) {}

  kernel::Result<std::string> GetLastNameByID(const kernel::Context& ctx, const Id& id) override {
    return users_->GetLastNameByID(ctx, id);
  }
  // This goes through the full GetByID, so the user's picture and roles are loaded too, and a
  // failure to load them is an error here although only the two names are kept.
  kernel::Result<std::optional<UserNames>> GetNamesByID(const kernel::Context& ctx, const Id& id) override {
    auto user = users_->GetByID(ctx, id);
    if (!user) return std::unexpected(user.error());
    if (!*user) return std::optional<UserNames>();
    return std::optional<UserNames>(UserNames{(*user)->first_name, (*user)->last_name});
  }
  kernel::Result<std::unordered_map<Id, UserNames>> GetNamesByIDs(const kernel::Context& ctx,
                                                                  const std::vector<Id>& ids) override {
    return users_->GetNamesByIDs(ctx, ids);
  }

 private:
  std::shared_ptr<UserRepository> users_;
};

// The full name: both names as stored joined by one blank, or the one set.
std::string FullName(const UserNames& n) { return kernel::userctx::FullName(n.first_name, n.last_name); }

// The sweeper's pass: none at the start, a sweep on every tick after it.
class SweepPass final : public core::tasks::PeriodicPass {
 public:
  explicit SweepPass(UserNameCache* cache) : cache_(cache) {}
  void RunPass(const kernel::Context&, core::tasks::WallTime) override {
    if (started_) cache_->Sweep();
    started_ = true;
  }

 private:
  // A plain pointer, because a shared one would let the cache's own sweeper keep the cache alive.
  // It stays valid because the cache's destructor stops the sweeper first.
  UserNameCache* cache_;
  bool started_ = false;
};

}  // namespace

std::shared_ptr<UserNameRepository> NewUserNameRepository(std::shared_ptr<UserRepository> users) {
  return std::make_shared<RepositoryNames>(std::move(users));
}

UserNameCache::UserNameCache(std::shared_ptr<UserNameRepository> repo, std::chrono::nanoseconds ttl, Clock now)
    : repo_(std::move(repo)),
      ttl_(ttl > std::chrono::nanoseconds::zero() ? ttl : std::chrono::nanoseconds(kDefaultUserNameTTL)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

UserNameCache::~UserNameCache() { Stop(); }

void UserNameCache::Stop() {
  // Null when the cache was constructed directly and not through NewUserNameCache.
  if (sweeper_) sweeper_->Stop();
}

std::optional<std::string> UserNameCache::Cached(const Id& id) const {
  std::shared_lock lock(mu_);
  // With a ttl of 5 minutes an entry stored at 12:00 answers until just before 12:05; at 12:05
  // exactly it is a miss. The text is copied out while the lock is held.
  if (auto it = cache_.find(id); it != cache_.end() && it->second.expires > now_()) return it->second.last_name;
  return std::nullopt;
}

std::string UserNameCache::Store(const Id& id, std::string last_name) {
  // The replacement text is stored like a real name, so an unknown id is not read again on each
  // GetLastName until the entry expires. Two callers that miss together both read, and the later
  // Store wins.
  if (last_name.empty()) last_name = std::string(kUnknownUserName);
  std::unique_lock lock(mu_);
  cache_[id] = Entry{last_name, now_() + ttl_};
  return last_name;
}

kernel::Result<std::string> UserNameCache::GetLastName(const kernel::Context& ctx, const Id& id) {
  if (id.Empty()) return std::string();
  if (auto hit = Cached(id)) return *hit;
  auto name = repo_->GetLastNameByID(ctx, id);
  if (!name) return std::unexpected(name.error());
  return Store(id, std::move(*name));
}

kernel::Result<std::string> UserNameCache::GetFullName(const kernel::Context& ctx, const Id& id) {
  if (id.Empty()) return std::string();
  auto names = repo_->GetNamesByID(ctx, id);
  if (!names) return std::unexpected(names.error());
  if (!*names) return std::string();
  return FullName(**names);
}

kernel::Result<std::unordered_map<Id, std::string>> UserNameCache::GetDisplayNames(const kernel::Context& ctx,
                                                                                   std::span<const Id> ids) {
  std::unordered_map<Id, std::string> out;
  std::vector<Id> wanted;
  // Repeated and empty ids are dropped: {A, A, empty, B} asks for A and B, and the result has no
  // key for the empty id. The search is linear, so the cost grows with the square of the distinct
  // ids.
  for (const auto& id : ids) {
    if (!id.Empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
  }
  if (wanted.empty()) return out;
  // A failed read names nobody: neither a cached nor an unknown name stands
  // in for the names it did not read.
  auto found = repo_->GetNamesByIDs(ctx, wanted);
  if (!found) return std::unexpected(found.error());
  for (const auto& id : wanted) {
    const auto it = found->find(id);
    if (it != found->end()) {
      if (std::string full = FullName(it->second); !full.empty()) {
        out.emplace(id, std::move(full));
        continue;
      }
    }
    // No name to show: what GetLastName answers, the last name being known
    // empty (no row, or a row without names).
    if (auto hit = Cached(id)) {
      out.emplace(id, std::move(*hit));
    } else {
      out.emplace(id, Store(id, ""));
    }
  }
  return out;
}

void UserNameCache::Sweep() {
  std::unique_lock lock(mu_);
  const auto now = now_();
  // An entry that expires exactly now is already a miss for Cached but stays until a later pass.
  std::erase_if(cache_, [&](const auto& entry) { return entry.second.expires < now; });
}

std::size_t UserNameCache::Size() const {
  std::shared_lock lock(mu_);
  // Expired entries count until a sweep removes them.
  return cache_.size();
}

std::shared_ptr<UserNameCache> NewUserNameCache(std::shared_ptr<UserNameRepository> repo, std::chrono::nanoseconds ttl,
                                                UserNameCache::Clock now) {
  auto cache = std::make_shared<UserNameCache>(std::move(repo), ttl, std::move(now));
  // Started only after construction, as the pass needs the finished cache. The background context
  // keeps the sweeps independent of any request. With a ttl of 5 minutes the interval is 10.
  cache->sweeper_ = core::tasks::StartPeriodic(kernel::Context::Background(), std::make_shared<SweepPass>(cache.get()),
                                               {.interval = 2 * cache->ttl_});
  return cache;
}

}  // namespace access_admin
