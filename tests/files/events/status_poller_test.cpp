// The file status poller against MariaDB, with the rows written as the
// processing worker writes them: normalised and skipped statuses, the order
// and size of its batches, enrichment and its failure, marking delivered and
// the loop that runs it in the process.
#include "files/events/status_poller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "kernel/handler_helpers.hpp"
#include "files/events/status_rows.hpp"
#include "files/store_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using files::Id;
using filestest::WorkerRow;

// The file store with failures to order and a record of the batch sizes read.
class ObservedRows final : public files::FileStatusRealtimeEventReader {
 public:
  explicit ObservedRows(std::shared_ptr<files::FileStatusRealtimeEventReader> inner) : inner_(std::move(inner)) {}

  // The failure flag is tested before the store is asked, so a refused read adds no entry to the
  // recorded sizes. An empty but successful read adds a 0.
  kernel::Result<std::vector<files::FileStatusRealtimeEvent>> ListPendingFileStatusRealtimeEvents(
      const kernel::Context& ctx, int limit) override {
    if (fail_list) return kernel::Fail("connection lost");
    auto rows = inner_->ListPendingFileStatusRealtimeEvents(ctx, limit);
    if (rows) {
      // A started poller calls this from its own thread while the test thread may call Sizes,
      // hence the lock around sizes_.
      std::lock_guard lock(mu_);
      sizes_.push_back(rows->size());
    }
    return rows;
  }
  kernel::Result<std::map<Id, files::FileStatusMetadata>> LoadFileStatusMetadata(const kernel::Context& ctx,
                                                                                 const std::vector<Id>& ids) override {
    if (fail_enrich) return kernel::Fail("enrichment refused");
    return inner_->LoadFileStatusMetadata(ctx, ids);
  }
  kernel::Result<void> MarkFileStatusRealtimeEventsDelivered(const kernel::Context& ctx, const std::vector<Id>& ids,
                                                             files::TimePoint at) override {
    // A refused mark returns before the hook runs. Otherwise the hook runs before the store sees
    // the context, so a hook that cancels it makes the store's mark run with a context already
    // cancelled.
    if (fail_mark) return kernel::Fail("mark refused");
    if (before_mark) before_mark();
    return inner_->MarkFileStatusRealtimeEventsDelivered(ctx, ids, at);
  }

  // Hands over the sizes and leaves the list empty, so a call covers just the reads since the
  // previous one.
  std::vector<std::size_t> Sizes() {
    std::lock_guard lock(mu_);
    return std::exchange(sizes_, {});
  }

  // Atomic because tests flip a flag while the poller is running on another thread. before_mark
  // has no such protection.
  std::atomic<bool> fail_list{false};
  std::atomic<bool> fail_enrich{false};
  std::atomic<bool> fail_mark{false};
  std::function<void()> before_mark;  // set before the poller runs

 private:
  std::shared_ptr<files::FileStatusRealtimeEventReader> inner_;
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
};

class StatusPollerTest : public filestest::StoreTest {
 protected:
  // The base SetUp must come first, since the repository is built on pool_. The test and the
  // poller share one ObservedRows, so flags set through rows_ act on the poller's next call.
  void SetUp() override {
    StoreTest::SetUp();
    rows_ = std::make_shared<ObservedRows>(std::make_shared<files::FileManagerFileRepository>(pool_));
    poller_ = std::make_shared<files::StatusPoller>(rows_, hub_, logger_, files::StatusPollerConfig{});
  }

  Id Write(WorkerRow row) { return filestest::WriteWorkerRow(ctx_, *pool_, row); }

  // Empties the queue. A later call therefore shows only events published since, which the tests
  // use to tell a repeated delivery from the first one.
  std::vector<files::FileStatusEvent> Take(files::StatusSubscription& sub) {
    std::vector<files::FileStatusEvent> out;
    while (auto e = sub.TryReceive()) out.push_back(std::move(*e));
    return out;
  }

  // Earlier lines are found again by later calls, so a count covers the whole test up to that
  // point.
  std::vector<boost::json::object> Logged(std::string_view msg) {
    std::vector<boost::json::object> out;
    for (auto& r : log_->Records()) {
      if (r.at("msg").as_string() == msg) out.push_back(std::move(r));
    }
    return out;
  }

  // log_ must be declared before logger_, because members are initialised in declaration order and
  // the logger takes the sink.
  std::shared_ptr<testenv::LineSink> log_ = std::make_shared<testenv::LineSink>();
  kernel::log::Logger logger_{kernel::log::Level::Debug, kernel::log::Format::JSON, log_};
  std::shared_ptr<files::Hub> hub_ = files::NewHub(files::kFileStatusHubBuffer);
  std::shared_ptr<ObservedRows> rows_;
  std::shared_ptr<files::StatusPoller> poller_;
  // Fresh ids for each test keep its rows and replay lists apart from those of other users.
  Id user_ = kernel::uuidv7::MustNew();
  Id other_ = kernel::uuidv7::MustNew();
};

TEST_F(StatusPollerTest, RowsGoToTheirOwnUserInOrderWithAliasesReadAndUnknownStatusesSkipped) {
  auto folder = MakeFolder("Reports");
  auto file = MakeFile(folder, "q4.pdf");
  const Id missing = kernel::uuidv7::MustNew();
  const auto t0 = core::db::NowUTC() - 10min;
  // Written out of order: the poller reads by occurred_at, then id.
  Write({.file_id = file.id, .user_id = user_, .status = " Uploading ", .name = "q4.pdf", .occurred_at = t0 + 2s});
  // The earliest time but written second: it must come out as the first event, read as "uploaded",
  // ahead of the " Uploading " row, read as "processing".
  Write({.file_id = file.id, .user_id = user_, .status = "pending", .name = "q4.pdf", .occurred_at = t0});
  // An unknown status yields no event, yet its row has to be marked as well; left pending, it
  // would be read again by every later poll.
  Write({.file_id = file.id, .user_id = user_, .status = "archived", .occurred_at = t0 + 3s});
  Write({.file_id = file.id, .user_id = other_, .status = "ready", .occurred_at = t0 + 4s});
  // No file has this id, so the metadata lookup finds nothing and the event is built from the row
  // alone, without folder or MIME type.
  Write({.file_id = missing,
         .user_id = user_,
         .status = "FAILED",
         .name = "gone.pdf",
         .failure_reason = "  virus found ",
         .occurred_at = t0 + 5s});

  auto sub = hub_->Subscribe(user_.ToString());
  ASSERT_TRUE(sub);
  auto poll = poller_->PollOnce(ctx_);
  ASSERT_FALSE(poll.err) << poll.err->Message();
  // Counts deliveries to subscriptions, not rows. Of the five rows, "archived" is skipped and the
  // other user's has no listener, which leaves 3. That user's event is still retained, as checked
  // further down.
  EXPECT_EQ(poll.delivered, 3);
  EXPECT_EQ(filestest::UndeliveredRows(ctx_, *pool_), 0);  // the skipped row too

  auto events = Take(**sub);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].status, "uploaded");
  EXPECT_EQ(events[1].status, "processing");
  // Both rows belong to the existing file. The rows carry no folder or MIME type, so these two
  // values show that the file's metadata was looked up and merged in.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].event_type, "file_status_changed");
    EXPECT_EQ(events[i].file_uuid, file.id.ToString());
    EXPECT_EQ(events[i].folder_uuid, folder.id.ToString());
    EXPECT_EQ(events[i].mime_type, "application/pdf");
    EXPECT_EQ(events[i].name, "q4.pdf");
    EXPECT_FALSE(events[i].failure_reason);
  }
  // The event's updated_at is taken from the row's occurred_at when that is set.
  EXPECT_EQ(events[0].updated_at, kernel::handlers::TimeStringOrEmpty(t0));
  EXPECT_EQ(events[2].status, "failed");
  EXPECT_EQ(events[2].failure_reason, "virus found");
  EXPECT_FALSE(events[2].folder_uuid);  // no such file
  EXPECT_EQ(events[2].mime_type, "");
  ASSERT_EQ(hub_->Retained(other_.ToString()).size(), 1u);
  EXPECT_EQ(hub_->Retained(other_.ToString())[0].status, "ready");

  // The second poll delivers nothing because the first marked its whole batch, including the row
  // that gave no event.
  EXPECT_EQ(poller_->PollOnce(ctx_).delivered, 0);  // delivered rows are never read again
  EXPECT_TRUE(Take(**sub).empty());
}

TEST_F(StatusPollerTest, FullBatchesAreReadAgainAtOnce) {
  auto folder = MakeFolder("Bulk");
  auto file = MakeFile(folder, "bulk.pdf");
  const auto t0 = core::db::NowUTC() - 1h;
  // One second between rows fixes the reading order as n0 to n249, whatever their ids are.
  for (int i = 0; i < 250; ++i) {
    Write({.file_id = file.id, .user_id = user_, .name = "n" + std::to_string(i), .occurred_at = t0 + i * 1s});
  }
  auto poll = poller_->PollOnce(ctx_);
  ASSERT_FALSE(poll.err);
  EXPECT_EQ(poll.delivered, 0);  // nobody listens
  // One PollOnce keeps reading while a batch comes back full. 250 rows give 100, 100 and then 50,
  // and the short batch ends the loop without a further read.
  EXPECT_EQ(rows_->Sizes(), (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(filestest::UndeliveredRows(ctx_, *pool_), 0);
  auto retained = hub_->Retained(user_.ToString());
  // 250 events fit the replay limit of 256 that goes with the hub's default buffer, so n0 has not
  // been pushed out.
  ASSERT_EQ(retained.size(), 250u);
  EXPECT_EQ(retained.front().name, "n0");
  EXPECT_EQ(retained.back().name, "n249");

  EXPECT_EQ(poller_->PollOnce(ctx_).delivered, 0);
  // A poll with nothing pending makes a single read of size 0 and stops.
  EXPECT_EQ(rows_->Sizes(), (std::vector<std::size_t>{0}));
}

TEST_F(StatusPollerTest, AFailedEnrichmentSendsTheBatchWithoutFolderAndType) {
  auto folder = MakeFolder("Docs");
  auto file = MakeFile(folder, "a.pdf");
  Write({.file_id = file.id, .user_id = user_, .status = "validated", .name = "a.pdf"});
  auto sub = hub_->Subscribe(user_.ToString());
  ASSERT_TRUE(sub);
  // Status and name come from the row itself, so a failed lookup costs only the folder and the
  // MIME type. The poll reports no error and warns once for the batch.
  rows_->fail_enrich = true;
  auto poll = poller_->PollOnce(ctx_);
  ASSERT_FALSE(poll.err);
  EXPECT_EQ(poll.delivered, 1);
  auto events = Take(**sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "validated");
  EXPECT_FALSE(events[0].folder_uuid);
  EXPECT_EQ(events[0].mime_type, "");
  auto warned = Logged("file status metadata enrich failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("level"), "WARN");
  EXPECT_EQ(warned[0].at("component"), "file-status-poller");
  EXPECT_EQ(warned[0].at("error"), "enrichment refused");
  // The row counts as delivered even without its metadata, so the lookup is not tried again for
  // it.
  EXPECT_EQ(filestest::UndeliveredRows(ctx_, *pool_), 0);
}

TEST_F(StatusPollerTest, AFailedMarkLeavesTheBatchForALaterPoll) {
  auto file = MakeFile(MakeFolder("Docs"), "a.pdf");
  Write({.file_id = file.id, .user_id = user_, .status = "ready"});
  auto sub = hub_->Subscribe(user_.ToString());
  ASSERT_TRUE(sub);
  // Events are published before their rows are marked. With the mark failing, the poll therefore
  // returns an error and a delivered count of 1 together.
  rows_->fail_mark = true;
  auto poll = poller_->PollOnce(ctx_);
  ASSERT_TRUE(poll.err);
  EXPECT_EQ(poll.err->Message(), "mark refused");
  EXPECT_EQ(poll.delivered, 1);
  EXPECT_EQ(filestest::UndeliveredRows(ctx_, *pool_), 1);
  rows_->fail_mark = false;
  EXPECT_EQ(poller_->PollOnce(ctx_).delivered, 1);  // published again
  // The same event arrives twice, once from each poll. Delivery is at least once, so subscribers
  // have to cope with repeats.
  EXPECT_EQ(Take(**sub).size(), 2u);
  EXPECT_EQ(filestest::UndeliveredRows(ctx_, *pool_), 0);
}

TEST_F(StatusPollerTest, AStopBetweenPublishingAndMarkingLeavesTheBatchForTheNextRun) {
  auto file = MakeFile(MakeFolder("Docs"), "a.pdf");
  Write({.file_id = file.id, .user_id = user_, .status = "ready"});
  auto sub = hub_->Subscribe(user_.ToString());
  ASSERT_TRUE(sub);
  auto cancel = std::make_shared<kernel::CancelSource>();
  // Only the derived context is cancelled; ctx_ stays usable for counting rows and for the second
  // poller.
  const kernel::Context stop = ctx_.WithCancel(cancel);
  // Fires after the event has reached the hub and just before the store's mark, which then fails
  // on the cancelled context. It is also what makes Run return, since Run is called on the test's
  // own thread.
  rows_->before_mark = [&] { cancel->Cancel(); };
  ASSERT_TRUE(poller_->Run(stop));  // the cut mark is no failure of the poller
  EXPECT_TRUE(Logged("file status poll failed").empty());
  EXPECT_EQ(Take(**sub).size(), 1u);
  EXPECT_EQ(filestest::UndeliveredRows(ctx_, *pool_), 1);

  // The next process publishes the row again rather than losing it.
  rows_->before_mark = nullptr;
  // A second poller on the same hub stands for the restarted process. It finds the row still
  // undelivered and publishes it once more.
  files::StatusPoller next(rows_, hub_, logger_, {});
  EXPECT_EQ(next.PollOnce(ctx_).delivered, 1);
  EXPECT_EQ(Take(**sub).size(), 1u);
  EXPECT_EQ(filestest::UndeliveredRows(ctx_, *pool_), 0);
}

TEST_F(StatusPollerTest, RunNeedsItsStoreAndHub) {
  // This poller lacks only the store and the next one only the hub, so each message can be traced
  // to one missing part.
  files::StatusPoller no_rows(nullptr, hub_, logger_, {});
  auto r = no_rows.Run(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "status poller requires database");
  files::StatusPoller no_hub(rows_, nullptr, logger_, {});
  r = no_hub.Run(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "status poller requires hub");

  // Started that way in the process, the failure is logged once and the
  // poller is not restarted.
  core::tasks::BackgroundTasks tasks;
  files::StartStatusPoller(
      ctx_, std::make_shared<files::StatusPoller>(nullptr, hub_, logger_, files::StatusPollerConfig{}), tasks, logger_);
  ASSERT_TRUE(filestest::Eventually([&] { return !Logged("file status poller stopped unexpectedly").empty(); }));
  // Stopping before the count means the task can add no further line, so a size of 1 shows that
  // the failure was logged once.
  tasks.StopAll();
  auto logged = Logged("file status poller stopped unexpectedly");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("error"), "status poller requires database");
}

TEST_F(StatusPollerTest, TheRunningPollerDeliversWorkerRowsLogsFailuresAndStopsWithTheProcess) {
  auto file = MakeFile(MakeFolder("Live"), "live.pdf");
  auto sub = hub_->Subscribe(user_.ToString());
  ASSERT_TRUE(sub);
  core::tasks::BackgroundTasks tasks;
  // Set before the start so that the very first read fails. The loop has to log this and carry on,
  // or the row written below would never arrive.
  rows_->fail_list = true;
  files::StartStatusPoller(ctx_, poller_, tasks, logger_);
  ASSERT_TRUE(filestest::Eventually([&] { return !Logged("file status poll failed").empty(); }));
  EXPECT_EQ(Logged("file status poll failed")[0].at("error"), "connection lost");
  rows_->fail_list = false;

  Write({.file_id = file.id, .user_id = user_, .status = "ready", .name = "live.pdf"});
  std::optional<files::FileStatusEvent> got;
  ASSERT_TRUE(filestest::Eventually([&] {
    // TryReceive removes the event from the queue, so it is kept in got outside the lambda; the
    // polling helper returns only whether it came.
    got = (*sub)->TryReceive();
    return got.has_value();
  }));
  EXPECT_EQ(got->status, "ready");
  EXPECT_EQ(got->file_uuid, file.id.ToString());
  // The batch is marked after its events are published, so the stream can
  // hold the event a moment before its row is marked.
  ASSERT_TRUE(filestest::Eventually([&] { return filestest::UndeliveredRows(ctx_, *pool_) == 0; }));

  tasks.StopAll();  // wakes the pause and joins
  // A requested stop ends Run without an error, so the line for an unexpected stop must be absent.
  EXPECT_TRUE(Logged("file status poller stopped unexpectedly").empty());
  // Written after the loop has been joined, so nothing is left to read the row and it stays
  // undelivered.
  Write({.file_id = file.id, .user_id = user_, .status = "trashed"});
  EXPECT_EQ(filestest::UndeliveredRows(ctx_, *pool_), 1);
}

TEST(FileStatusEventOfARow, TimeFallsBackToUpdatedAtAndBadRowsYieldNothing) {
  files::FileStatusRealtimeEvent row;
  row.file_id = kernel::uuidv7::MustNew();
  row.user_id = kernel::uuidv7::MustNew();
  row.status = "ready";
  row.name = "  kept as stored ";
  // occurred_at is left at its default, so the builder falls back to this time. The text has whole
  // seconds: the 250 ms are cut and 08:30:15Z remains.
  row.updated_at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 8h + 30min + 15s + 250ms;
  // Null metadata is accepted. The result pairs the user's id as text, the form the hub is
  // addressed with, with the event.
  auto built = files::BuildFileStatusEvent(row, nullptr);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->first, row.user_id.ToString());
  EXPECT_EQ(built->second.updated_at, "2026-12-17T08:30:15Z");
  EXPECT_EQ(built->second.name, "  kept as stored ");

  // An empty folder id leaves folder_uuid unset rather than giving the text of an empty id. The
  // MIME type is trimmed, whereas the name keeps its blanks as stored.
  files::FileStatusMetadata meta{.folder_id = {}, .mime_type = "  text/plain "};
  auto with_meta = files::BuildFileStatusEvent(row, &meta);
  ASSERT_TRUE(with_meta);
  EXPECT_FALSE(with_meta->second.folder_uuid);
  EXPECT_EQ(with_meta->second.mime_type, "text/plain");

  // Each copy spoils a single field of a row that was just accepted, so each refusal has one
  // possible cause.
  auto no_user = row;
  no_user.user_id = Id();
  auto no_file = row;
  no_file.file_id = Id();
  auto blank = row;
  blank.status = " ";
  for (const auto* bad : {&no_user, &no_file, &blank}) EXPECT_FALSE(files::BuildFileStatusEvent(*bad, nullptr));
}

}  // namespace
