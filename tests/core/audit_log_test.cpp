// The audit log writer and its list, against MariaDB: how entries are cut and
// stored, what a full queue and a failing store do, how the writers stop, and
// which rows the list returns in which order.
#include <condition_variable>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "core/audit/audit_log.hpp"
#include "kernel/uuid.hpp"
#include "support/audit_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/server_support.hpp"

namespace {

using namespace std::chrono_literals;
using core::audit::AuditLog;
using core::audit::AuditLogInput;
using core::audit::AuditLogService;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks the audit service from both ends: Log puts entries in a bounded queue that worker threads
// write to a repository, and List reads them back filtered, sorted and paged. Tests against
// MariaDB wait for their rows before calling Stop, since Log returns before the insert and Stop
// discards what is still queued. The queue tests put a gated repository in place of the database,
// so that a worker can be held at a known point. The list tests write rows straight to the store,
// which lets them choose the times.
class AuditWriterTest : public testenv::AuditDatabaseTest {
 protected:
  std::shared_ptr<AuditLogService> Service() {
    // The queue has far more room than the few entries a test logs, so none is dropped for want of
    // space.
    return core::audit::NewAuditLogService(repo_, {.queue_size = 64, .workers = 2});
  }

  // The stored row with this request id, read column by column as stored.
  core::db::Row Stored(const std::string& request_id) {
    // The tests read columns by position, from 0 for `request_id` to 13 for `created_at`, so
    // changing the order here changes what they check.
    auto row = pool_->QueryOne(ctx_,
                               "SELECT `request_id`, `actor_user_id`, `layer`, `module`, `action`, `method`, `path`, "
                               "`status_code`, `success`, `ip`, `user_agent`, `message`, `metadata`, `created_at` "
                               "FROM `audit_logs` WHERE `request_id` = ?",
                               {request_id});
    EXPECT_TRUE(row.has_value()) << request_id;
    // A missing row has already failed the expectation; the empty row only avoids dereferencing an
    // empty result.
    return row ? *row : core::db::Row{};
  }
};

TEST_F(AuditWriterTest, EntriesAreTrimmedCutAtCharactersAndStampedWithTheLogCall) {
  auto audit = Service();
  const kernel::Id actor = kernel::uuidv7::MustNew();

  AuditLogInput capped;
  // Trimming has to come before the cut to 64. Cutting first would keep two spaces and 62 letters,
  // and the lookup by 64 letters below would find nothing.
  capped.request_id = "  " + std::string(70, 'r') + "  ";
  capped.layer = " api ";
  capped.module = " land ";
  capped.action = " create ";
  // Thirteen characters, one more than is kept.
  capped.method = "PATCHPATCHPAT";
  capped.path = "/" + std::string(299, 'p');
  capped.status_code = 201;
  capped.success = true;
  // 254 letters and a two-byte character make 256 bytes. A cut at 255 would leave half of the
  // character, so all of it goes and 254 bytes remain.
  capped.user_agent = std::string(254, 'a') + "\xc3\xa9";  // the cut would split the "é"
  capped.message = std::string(600, 'm');

  AuditLogInput bare;
  bare.request_id = "bare";
  bare.actor_user_id = actor;
  bare.layer = "service";
  bare.action = "auth.login.success";
  // The byte 0xff cannot occur in UTF-8. It is stored as the replacement character, the three
  // bytes EF BF BD, and the text around it is kept.
  bare.user_agent = "bad \xff byte";

  // The lower bound is cut to milliseconds because a time stored with that precision could
  // otherwise lie before it: a call at 5.0007 s would be stored as 5.000 s.
  const auto before = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  audit->Log(ctx_, capped);
  audit->Log(ctx_, bare);
  // Taken before the wait for the rows, so a stamp set only when a worker gets to the insert could
  // fall outside the bounds.
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(WaitForRows(2), 2);
  audit->Stop();

  auto r = Stored(std::string(64, 'r'));
  // An entry without an actor stores NULL, not an id of zeros.
  EXPECT_TRUE(r.IsNull(1)) << "no actor";
  EXPECT_EQ(r.Get<std::string>(2), "api");
  EXPECT_EQ(r.Get<std::string>(3), "land");
  EXPECT_EQ(r.Get<std::string>(4), "create");
  EXPECT_EQ(r.Get<std::string>(5), "PATCHPATCHPA");
  EXPECT_EQ(r.Get<std::string>(6), capped.path.substr(0, 255));
  EXPECT_EQ(r.Get<std::int64_t>(7), 201);
  EXPECT_TRUE(r.Get<bool>(8));
  EXPECT_EQ(r.Get<std::string>(10), std::string(254, 'a'));
  EXPECT_EQ(r.Get<std::string>(11), std::string(512, 'm'));
  EXPECT_TRUE(r.IsNull(12)) << "no metadata";
  const auto created = r.Get<core::db::TimePoint>(13);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);

  auto b = Stored("bare");
  EXPECT_EQ(b.Get<kernel::Id>(1), actor);
  EXPECT_EQ(b.Get<std::string>(10), "bad \xef\xbf\xbd byte") << "an invalid byte must not lose the row";
  // Texts left empty are stored as empty text, not null.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `audit_logs` WHERE `request_id` = 'bare' AND `module` = '' AND "
                  "`method` = '' AND `path` = '' AND `ip` = '' AND `message` = ''"),
            1);
}

TEST_F(AuditWriterTest, MetadataIsOneSortedEscapedObjectOfAtMost8192Bytes) {
  auto audit = Service();
  // Logs one entry that differs from the others only in its request id and metadata, so each row
  // can be found by the case's name.
  auto with = [&](std::string id, boost::json::object metadata) {
    AuditLogInput in;
    in.request_id = std::move(id);
    in.layer = "api";
    in.action = "create";
    in.metadata = std::move(metadata);
    audit->Log(ctx_, in);
  };
  // {"k":"..."} is 8 bytes around the value.
  with("exact", {{"k", std::string(8184, 'x')}});
  // One byte over: 8 + 8185 is 8193. The metadata is dropped whole, since a JSON object cut short
  // could no longer be parsed.
  with("over", {{"k", std::string(8185, 'x')}});
  with("empty", {});
  with("nested", {{"z", 1}, {"a", "<&>"}, {"m", boost::json::object{{"y", true}, {"b", nullptr}}}});
  ASSERT_EQ(WaitForRows(4), 4);
  audit->Stop();

  EXPECT_EQ(Stored("exact").Get<std::string>(12).size(), 8192u);
  EXPECT_TRUE(Stored("over").IsNull(12)) << "too long: the entry is kept without metadata";
  // An empty object is stored as NULL, not as {}.
  EXPECT_TRUE(Stored("empty").IsNull(12));
  EXPECT_EQ(Stored("nested").Get<std::string>(12), R"({"a":"\u003c\u0026\u003e","m":{"b":null,"y":true},"z":1})");
}

// A store whose inserts wait until released, counting what reaches it.
class GatedRepository final : public core::audit::Repository {
 public:
  // The arrival is counted before the wait and the action recorded after it. WaitEntered can thus
  // return while the insert is held, and Actions lists only inserts that passed the gate,
  // including those that then fail.
  kernel::Result<void> Create(const kernel::Context&, AuditLog& entry) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    // Waiting gives up the mutex, so the test can still call the other methods while a worker is
    // held.
    cv_.wait(lock, [&] { return open_; });
    actions_.push_back(entry.action);
    if (!error_.empty()) return kernel::Fail(error_);
    return {};
  }
  // Compares with the number of all arrivals so far, not with how many are waiting now. The time
  // limit turns a worker that never comes into a failure instead of a hang.
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return entered_ >= n; }));
  }
  // The gate stays open from here on; later inserts pass without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Has to be set before an entry passes the gate to affect it. The failure then holds for all
  // later inserts too.
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    error_ = std::move(text);
  }
  std::vector<std::string> Actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }

 private:
  // Guards all the fields below, which workers and the test thread share.
  std::mutex mu_;
  // Used both by workers waiting for the gate and by the test waiting for arrivals. That is why it
  // is signalled with notify_all: waking a single thread could pick the wrong one.
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
  std::string error_;
  std::vector<std::string> actions_;
};

// Sets only layer and action, the two fields by which the tests recognise an entry in the
// service's log lines.
AuditLogInput Entry(std::string layer, std::string action) {
  AuditLogInput in;
  in.layer = std::move(layer);
  in.action = std::move(action);
  return in;
}

TEST(AuditWriterQueue, AFullQueueDropsAtOnceAndStopLosesWhatIsQueued) {
  testenv::LogCapture logs;
  auto repo = std::make_shared<GatedRepository>();
  auto audit = core::audit::NewAuditLogService(repo, {.queue_size = 2, .workers = 1});
  kernel::Context ctx;

  audit->Log(ctx, Entry("api", "first"));
  // Without this wait "first" could still take up one of the two places, and "queued-2" would be
  // dropped instead of the entry meant to be.
  repo->WaitEntered(1);  // the one writer is held inside its insert
  audit->Log(ctx, Entry("api", "queued-1"));
  audit->Log(ctx, Entry("api", "queued-2"));
  // The queue is full: the next entry must come back without waiting.
  auto dropped = std::async(std::launch::async, [&] { audit->Log(ctx, Entry("api", "create")); });
  // Log runs on its own thread so that a call that blocks shows up as a timeout here.
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready) << "Log waited for the queue";

  const auto full = logs.WithMsg("audit queue_full layer=api action=create");
  EXPECT_EQ(full.size(), 1u);
  EXPECT_EQ(full.at(0).at("level").as_string(), "INFO");

  // Stop drops the queued entries at once, then waits for the insert in flight.
  EXPECT_EQ(audit->Queued(), 2u);
  // Stop cannot return while the insert is held, so it needs a thread of its own; the test has to
  // go on to open the gate.
  auto stopped = std::async(std::launch::async, [&] { audit->Stop(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (audit->Queued() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(audit->Queued(), 0u) << "Stop kept the queued entries";
  // The queue is already empty, so only the held insert can keep Stop waiting.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "Stop left an insert running";
  repo->Open();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // The insert in flight is completed, while the two queued entries never reach the store.
  EXPECT_THAT(repo->Actions(), ElementsAre("first"));
  audit->Log(ctx, Entry("api", "late"));  // after Stop: dropped, never a crash
  // An entry after Stop is reported with the same message as one that met a full queue.
  EXPECT_EQ(logs.WithMsg("audit queue_full layer=api action=late").size(), 1u);
}

TEST(AuditWriterQueue, DefaultsAndAFailedInsertIsLoggedAndNotRetried) {
  testenv::LogCapture logs;
  auto repo = std::make_shared<GatedRepository>();
  // The error and the open gate are in place before the service exists, so the very first insert
  // fails without being held.
  repo->FailWith("store down");
  repo->Open();
  {
    // Zero and negative sizes are replaced by the defaults of 1024 places and two workers.
    auto defaults = core::audit::NewAuditLogService(repo, {.queue_size = 0, .workers = -1});
    EXPECT_EQ(defaults->Capacity(), 1024u);
    EXPECT_EQ(defaults->Workers(), 2u);
    defaults->Log(kernel::Context(), Entry("service", "auth.login.failure"));
    repo->WaitEntered(1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // WaitEntered returns when the insert begins, but the error is logged only after it has
    // failed, so the log line has to be polled for.
    while (logs.WithMsg("audit persist_failed layer=service action=auth.login.failure err=store down").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // With the workers stopped, nothing can be added any more, so the single log line and single
    // action counted below are final and rule out a retry.
    defaults->Stop();
  }
  const auto failed = logs.WithMsg("audit persist_failed layer=service action=auth.login.failure err=store down");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("level").as_string(), "ERROR") << "a lost entry is an error of its own";
  EXPECT_THAT(repo->Actions(), ElementsAre("auth.login.failure"));
}

TEST(AuditWriterQueue, ListNeedsARepositoryThatLists) {
  // Without a repository Log does nothing, while List reports an error the caller can tell by its
  // identity.
  AuditLogService none(nullptr, {});
  none.Log(kernel::Context(), Entry("api", "create"));  // nothing happens
  auto r = none.List(kernel::Context(), "", {}, {}, {}, "", 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::audit::ErrAuditServiceNotConfigured()));
  EXPECT_EQ(r.error().Message(), "audit service not configured");

  auto repo = std::make_shared<GatedRepository>();
  repo->Open();
  // GatedRepository overrides nothing but Create, so writing works and listing has to be refused,
  // with a message different from that for no repository.
  AuditLogService write_only(repo, {});
  r = write_only.List(kernel::Context(), "", {}, {}, {}, "", 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "audit listing not supported by repository");
}

// ---- List -------------------------------------------------------------------

class AuditListTest : public testenv::AuditDatabaseTest {
 protected:
  // The base SetUp runs first, as the service is built on the repository of the base fixture.
  void SetUp() override {
    AuditDatabaseTest::SetUp();
    service_ = std::make_unique<AuditLogService>(repo_, core::audit::AuditLogServiceDependencies{});
  }
  void TearDown() override { service_->Stop(); }

  // One row, created `minute` minutes after a fixed start.
  void Add(std::string method, std::string module, std::string action, std::string path, int status, int minute,
           std::string layer = "api") {
    // Writes through the repository and not through Log, so the row is there on return and keeps
    // the given time instead of that of the call.
    AuditLog e;
    // The path doubles as request id. It must be copied here, before it is moved from further
    // down.
    e.request_id = path;
    e.layer = std::move(layer);
    e.module = std::move(module);
    e.action = std::move(action);
    e.method = std::move(method);
    e.path = std::move(path);
    e.status_code = status;
    e.created_at =
        core::db::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + std::chrono::minutes(minute);
    auto r = repo_->Create(ctx_, e);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  std::vector<std::string> Paths(const core::audit::AuditLogPage& page) {
    std::vector<std::string> out;
    for (const auto& r : page.rows) out.push_back(r.path);
    return out;
  }

  std::unique_ptr<AuditLogService> service_;
};

TEST_F(AuditListTest, OnlyChangesFilteredByMethodModuleActionAndText) {
  // The minutes rise with each row, so newest first is the reverse of the order below. The last
  // three rows appear in no result: a GET, a POST whose action is only a list, and a service entry
  // without a method.
  Add("POST", "land", "create", "/api/v1/land/create", 201, 1);
  Add("PUT", "flight", "update", "/api/v1/flights/update/1", 200, 2);
  Add("PATCH", "", "update", "/api/v1/flights/update/2", 204, 3);  // an old entry without module
  Add("DELETE", "base_hems", "delete", "/api/v1/bases/delete/3", 404, 4);
  Add("GET", "land", "get", "/api/v1/land/get/4", 200, 5);
  Add("POST", "duty_roster", "list", "/api/v1/duty-roster/get-all/dt", 200, 6);
  Add("", "auth", "auth.login.success", "", 0, 7, "service");

  const std::string land = "/api/v1/land/create", put = "/api/v1/flights/update/1", patch = "/api/v1/flights/update/2",
                    del = "/api/v1/bases/delete/3";
  struct Case {
    std::string name;
    std::vector<std::string> methods, modules, actions;
    std::string sort, filter;
    std::vector<std::string> paths;
  };
  // Filters of different kinds narrow each other: methods post and delete with action DELETE leave
  // only the delete. Ascending by module puts the empty one first, then base_hems, flight and
  // land. An unknown sort key is no error and gives newest first.
  const std::vector<Case> cases = {
      {"nothing given: every change, newest first", {}, {}, {}, "", "", {del, patch, put, land}},
      {"methods get, actions list: nothing survives, so all changes",
       {"get"},
       {},
       {"list"},
       "",
       "",
       {del, patch, put, land}},
      {"update stands for PUT and PATCH", {" update "}, {}, {}, "", "", {patch, put}},
      {"flight also finds the empty module by path", {}, {"Flight"}, {}, "", "", {patch, put}},
      {"a wildcard module drops the module filter", {}, {"base", "*"}, {}, "", "", {del, patch, put, land}},
      {"a variant matches only itself", {}, {"base_hems"}, {}, "", "", {del}},
      {"actions", {"post", "delete"}, {}, {"DELETE", "custom"}, "", "", {del}},
      {"descending status", {}, {}, {}, "-status_code", "", {del, patch, land, put}},
      {"ascending key", {}, {}, {}, " module ", "", {patch, del, put, land}},
      {"other letter case falls back", {}, {}, {}, "-STATUS_CODE", "", {del, patch, put, land}},
      {"unknown key falls back", {}, {}, {}, "Created", "", {del, patch, put, land}},
      {"filter text, any case", {}, {}, {}, "", " FLIGHTS/UPDATE ", {patch, put}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = service_->List(ctx_, c.filter, c.methods, c.modules, c.actions, c.sort, 0, 0);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_THAT(Paths(*page), ElementsAreArray(c.paths));
    // The four rows at most fit on one page, so here the total equals the number of rows returned.
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.paths.size()));
  }
}

TEST_F(AuditListTest, PagesHoldAtMost200AndTheTotalCountsAll) {
  // Five rows more than the largest page holds. They are one second apart, so r204 is the newest
  // and r0 the oldest. The rows bring their own `created_at`, hence the insert with timestamps
  // off.
  std::vector<core::db::Params> rows;
  for (int i = 0; i < 205; ++i) {
    rows.push_back({kernel::uuidv7::MustNew(), "r" + std::to_string(i), "api", "land", "create", "POST",
                    "/api/v1/land/create", 201, core::db::TimePoint(std::chrono::seconds(1700000000 + i))});
  }
  auto done =
      core::db::Insert(ctx_, *pool_, "audit_logs",
                       {"id", "request_id", "layer", "module", "action", "method", "path", "status_code", "created_at"},
                       rows, {.timestamps = false});
  ASSERT_TRUE(done.has_value()) << done.error().Message();

  struct Case {
    std::int64_t limit, offset;
    std::size_t rows;
    std::string first;
  };
  // A limit of 500 is cut to 200, and 0 or less means 20. Offset 200 skips r204 down to r5,
  // leaving five rows from r4 on. A negative offset counts as 0.
  for (const Case& c :
       {Case{500, 0, 200, "r204"}, Case{0, 0, 20, "r204"}, Case{20, 200, 5, "r4"}, Case{-1, -5, 20, "r204"}}) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    auto page = service_->List(ctx_, "", {}, {}, {}, "", c.limit, c.offset);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->rows.size(), c.rows);
    EXPECT_EQ(page->total, 205);
    EXPECT_EQ(page->rows.at(0).request_id, c.first);
  }
}

TEST_F(AuditListTest, WithoutASealerStoredAddressesAreShownCut) {
  Add("POST", "land", "create", "/api/v1/land/create", 201, 1);
  // Set by SQL, so the address stands in the table just as given, spaces included.
  Sql("UPDATE `audit_logs` SET `ip` = '  " + std::string(60, 'x') + "  '");
  auto page = service_->List(ctx_, "", {}, {}, {}, "", 0, 0);
  ASSERT_TRUE(page.has_value());
  // Trimmed first, then cut to 45. The other order would leave only 43 letters after the two
  // leading spaces.
  EXPECT_EQ(page->rows.at(0).ip, std::string(45, 'x'));
}

}  // namespace
