// The user display-name cache over a counting fake repository: what it
// reads, what it keeps and for how long, its batched answer, and lookups
// racing the sweep.
#include "access/user_name_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kernel/uuid.hpp"

namespace {

using access_admin::UserNames;
using kernel::Id;

// Answers from an in-memory map. Each read raises its counter before it looks at failing, so a
// refused read counts as well and the tests can tell a repeated attempt from a cached answer. mu
// orders the reads among themselves; Add and the tests write names without it, so fill the map
// before starting reader threads.
class CountingNames final : public access_admin::UserNameRepository {
 public:
  // An id with no entry succeeds with an empty string, which the cache turns into "(Unknown)".
  // GetNamesByID reports the same case as an empty optional.
  kernel::Result<std::string> GetLastNameByID(const kernel::Context&, const Id& id) override {
    ++last_reads;
    if (failing) return kernel::Fail("database is down");
    std::lock_guard lock(mu);
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second.last_name;
  }
  kernel::Result<std::optional<UserNames>> GetNamesByID(const kernel::Context&, const Id& id) override {
    ++full_reads;
    if (failing) return kernel::Fail("database is down");
    std::lock_guard lock(mu);
    auto it = names.find(id);
    if (it == names.end()) return std::optional<UserNames>();
    return std::optional<UserNames>(it->second);
  }
  kernel::Result<std::unordered_map<Id, UserNames>> GetNamesByIDs(const kernel::Context&,
                                                                  const std::vector<Id>& ids) override {
    ++batch_reads;
    if (failing) return kernel::Fail("database is down");
    std::lock_guard lock(mu);
    std::unordered_map<Id, UserNames> out;
    // An id with no entry is left out of the answer, so the cache has to fill the gap itself. A
    // repeated id writes the same key again and adds nothing.
    for (const auto& id : ids) {
      if (auto it = names.find(id); it != names.end()) out[id] = it->second;
    }
    return out;
  }

  std::mutex mu;
  std::unordered_map<Id, UserNames> names;
  std::atomic<bool> failing{false};
  std::atomic<int> last_reads{0}, full_reads{0}, batch_reads{0};
};

class UserNameCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = std::make_shared<CountingNames>();
    // The clock reads now_, so a test moves time by storing a later value and needs no waiting.
    // The lambda holds this, so the cache must not ask for the time once the fixture is gone.
    cache_ = access_admin::NewUserNameCache(repo_, std::chrono::minutes(5), [this] { return now_.load(); });
  }
  // The getter is shared by the process: left wired, it would carry this test's names into the
  // next one.
  void TearDown() override { kernel::userctx::WireUserNameGetter(nullptr); }

  Id Add(std::string first, std::string last) {
    const Id id = kernel::uuidv7::MustNew();
    repo_->names[id] = UserNames{std::move(first), std::move(last)};
    return id;
  }

  kernel::Context ctx_;
  std::shared_ptr<CountingNames> repo_;
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::now()};
  std::shared_ptr<access_admin::UserNameCache> cache_;
};

TEST_F(UserNameCacheTest, FullNamesAreReadEveryTimeAsStored) {
  struct Case {
    std::string first, last, full;
  } cases[] = {{"Ann", "Berg", "Ann Berg"},
               {"", "Berg", "Berg"},
               {"Ann", "", "Ann"},
               {" Ann ", "Berg", " Ann  Berg"},
               {"", "", ""}};
  // A space goes between the parts just when both have text, and nothing is trimmed: " Ann " and
  // "Berg" give the first name's own trailing space plus the joining one, hence two.
  for (const auto& c : cases) {
    const Id id = Add(c.first, c.last);
    auto full = cache_->GetFullName(ctx_, id);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, c.full) << c.first << "|" << c.last;
  }
  // The count is taken after the five cases, so the unknown id must add exactly one and the empty
  // ids below none.
  const int reads = repo_->full_reads;
  EXPECT_EQ(*cache_->GetFullName(ctx_, kernel::uuidv7::MustNew()), "");
  EXPECT_EQ(repo_->full_reads, reads + 1);
  // An empty id asks nothing of either operation.
  EXPECT_EQ(*cache_->GetFullName(ctx_, Id()), "");
  EXPECT_EQ(*cache_->GetLastName(ctx_, Id()), "");
  EXPECT_EQ(repo_->full_reads, reads + 1);
  EXPECT_EQ(repo_->last_reads, 0);
}

TEST_F(UserNameCacheTest, LastNamesAndUnknownsAreKeptForTheTimeToLiveErrorsNever) {
  const Id unknown = kernel::uuidv7::MustNew();
  EXPECT_EQ(*cache_->GetLastName(ctx_, unknown), "(Unknown)");
  EXPECT_EQ(*cache_->GetLastName(ctx_, unknown), "(Unknown)");
  EXPECT_EQ(repo_->last_reads, 1);  // the second answer came from the cache

  const Id known = Add("Ann", "Berg");
  EXPECT_EQ(*cache_->GetLastName(ctx_, known), "Berg");
  repo_->names[known].last_name = "Dahl";
  now_ = now_.load() + std::chrono::minutes(4);
  EXPECT_EQ(*cache_->GetLastName(ctx_, known), "Berg");  // still the stored text
  // Four and two minutes make six, past the five the fixture set.
  now_ = now_.load() + std::chrono::minutes(2);
  EXPECT_EQ(*cache_->GetLastName(ctx_, known), "Dahl");  // expired: read again

  // A failing repository is asked every time and nothing is kept.
  const Id other = Add("Cy", "Eck");
  repo_->failing = true;
  const int reads = repo_->last_reads;
  EXPECT_FALSE(cache_->GetLastName(ctx_, other).has_value());
  EXPECT_FALSE(cache_->GetLastName(ctx_, other).has_value());
  EXPECT_EQ(repo_->last_reads, reads + 2);
  repo_->failing = false;
  EXPECT_EQ(*cache_->GetLastName(ctx_, other), "Eck");

  // A time-to-live of 0 or less is five minutes.
  for (auto ttl : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    auto fallback = access_admin::NewUserNameCache(repo_, ttl);
    EXPECT_EQ(fallback->TTL(), std::chrono::minutes(5));
  }
}

TEST_F(UserNameCacheTest, DisplayNamesAreGetDisplayNamesOfEachIdWithOneRead) {
  kernel::userctx::WireUserNameGetter(cache_);
  const Id named = Add("Ann", "Berg");
  const Id nameless = Add("", "");
  const Id unknown = kernel::uuidv7::MustNew();
  const std::vector<Id> ids = {named, nameless, unknown, named};
  auto batch = cache_->GetDisplayNames(ctx_, ids);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(repo_->batch_reads, 1);
  // Checked before the loop below, as GetDisplayName may read the repository for itself.
  EXPECT_EQ(repo_->last_reads + repo_->full_reads, 0);
  for (const auto& id : ids) EXPECT_EQ(batch->at(id), kernel::userctx::GetDisplayName(ctx_, id));
  EXPECT_EQ(batch->at(named), "Ann Berg");
  EXPECT_EQ(batch->at(unknown), "(Unknown)");
  EXPECT_EQ(kernel::userctx::GetDisplayNames(ctx_, ids).at(nameless), "(Unknown)");

  // The batch failing: its error, no name for anyone (not even a cached or
  // an unknown one), and nothing stored for an id first asked now.
  repo_->failing = true;
  const Id later = Add("Cy", "");
  // Taken after the lookups above, so an equal size afterwards means that the failed batch added
  // no entry for later.
  const std::size_t kept = cache_->Size();
  auto failed = cache_->GetDisplayNames(ctx_, std::vector<Id>{named, unknown, later});
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(cache_->Size(), kept);
  repo_->failing = false;
  EXPECT_EQ(cache_->GetDisplayNames(ctx_, std::vector<Id>{later})->at(later), "Cy");
}

TEST_F(UserNameCacheTest, LookupsRaceTheSweepSafely) {
  std::vector<Id> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(Add("", "L" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) {
        // Each reader starts one id further on and wraps after 50: reader 3 at n = 49 asks for
        // index 2 and expects "L2".
        const std::size_t i = static_cast<std::size_t>((n + t) % 50);
        auto name = cache_->GetLastName(ctx_, ids[i]);
        if (!name || *name != "L" + std::to_string(i)) ++wrong;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // With a five-minute life, an entry stored now is three minutes old at the next sweep and
    // stays, and six at the one after and goes, so the readers can meet both kept and removed
    // entries.
    now_ = now_.load() + std::chrono::minutes(3);  // entries expire as the readers go
    cache_->Sweep();
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  // The readers are joined, so nothing is stored any more, and six minutes put every remaining
  // entry past its life.
  now_ = now_.load() + std::chrono::minutes(6);
  cache_->Sweep();
  EXPECT_EQ(cache_->Size(), 0u);
  cache_->Stop();
  cache_->Stop();  // idempotent
}

}  // namespace
