// The upload road below HTTP against MariaDB and moto, the test playing the
// client (curl PUTs to the presigned address) and the processing worker
// (status moves on the file rows): upload intents and their completion on
// both hand-off paths, refusals, races, finalising, placing and moving, the
// folder-chain touch and the lifecycle tag.
#include "files/file_manager_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/queue/sqs.hpp"
#include "files/errors.hpp"
#include "files/storage/file_object_storage.hpp"
#include "kernel/uuid.hpp"
#include "storage/storage_fixture.hpp"
#include "store_fixture.hpp"
#include "support/at_once.hpp"
#include "support/log_capture.hpp"

namespace {

namespace json = boost::json;
using files::Id;
using ::testing::HasSubstr;

// Stands in for the processing queue so that tests can look at what the service handed over. A job
// is kept even when the queue is told to refuse it, so the list shows attempts and not only
// accepted jobs.
class RecordingQueue final : public files::FileProcessingQueue {
 public:
  kernel::Result<void> Enqueue(const kernel::Context&, const files::FileProcessingJob& job) override {
    // Two completions can reach the queue from different threads in the race tests, and an
    // unguarded push_back there would be a data race. The tests read the list after their threads
    // have joined and therefore take no lock.
    std::lock_guard lock(mu);
    jobs.push_back(job);
    if (!fail.empty()) return kernel::Fail(fail);
    return {};
  }
  std::mutex mu;
  std::vector<files::FileProcessingJob> jobs;
  // Empty means that jobs are accepted. Any other text becomes the error's message, which the
  // service then stores as the failure reason of the file.
  std::string fail;
};

// How a completed upload reaches processing. Outbox gives the service an outbox and a serializer,
// Queue gives it a queue to send to directly, and None gives it neither, so that a hand-off ends
// in ErrFileProcessingQueueDisabled.
enum class HandOff { Outbox, Queue, None };

// Builds services over one set of stores, so several services in a test see the same rows,
// objects, queue and log. Most helpers use EXPECT and return an empty value on failure. A test
// that needs the result to go on must assert on it itself.
class FileManagerServiceTest : public filestest::StoreTest {
 protected:
  // The base set-up comes first because the repositories below are built on its pool. The ASSERT
  // on the storage is fatal, and a fatal failure in SetUp keeps the test body from running, so no
  // test meets a null storage_.
  void SetUp() override {
    filestest::StoreTest::SetUp();
    cfg_ = storagetest::MotoConfig();
    cfg_.AutoCreateBucket = true;
    cfg_.ObjectKeyPrefix = "tenant-a";
    auto made = files::storage::NewFileObjectStorage(ctx_, cfg_);
    ASSERT_TRUE(made) << made.error().Message();
    storage_ = *made;
    file_store_ = std::make_shared<files::FileManagerFileRepository>(pool_);
    folder_store_ = std::make_shared<files::FileManagerFolderRepository>(pool_);
  }

  // Makes a new service for each call, wired for one hand-off path. The queue argument counts only
  // with HandOff::Queue and replaces the recording queue there; with the other two paths it is
  // ignored.
  std::unique_ptr<files::FileManagerService> Service(HandOff hand_off, bool tagging = false,
                                                     std::shared_ptr<files::FileProcessingQueue> queue = nullptr,
                                                     files::FileUploadPolicy policy = {}) {
    files::FileManagerServiceDependencies deps;
    deps.upload_policy = std::move(policy);
    deps.storage = storage_;
    // The same repository object serves as file store, as writer of status events and, on the
    // outbox path, as outbox.
    deps.file_status_events = file_store_;
    deps.enable_s3_tagging = tagging;
    // Logs at the lowest level used here, as JSON, into a sink the tests can search. Checks for a
    // log message look for its exact text, so a changed message in the service needs a change here
    // too.
    deps.logger = kernel::log::Logger(kernel::log::Level::Debug, kernel::log::Format::JSON, log_);
    if (hand_off == HandOff::Outbox) {
      deps.file_outbox = file_store_;
      deps.file_outbox_serializer = core::queue::NewFileProcessingJSONSerializer("", "", "");
    }
    if (hand_off == HandOff::Queue) deps.file_queue = queue ? queue : queue_;
    return std::make_unique<files::FileManagerService>(folder_store_, file_store_, nullptr, std::move(deps));
  }

  // Asks for an upload intent on behalf of actor_ unless another actor is given. The size is what
  // the client declares, and completion later compares it with the stored object, so a body of
  // another length is refused then.
  files::FileUploadIntentGrant Request(files::FileManagerService& s, const std::string& name, std::int64_t size,
                                       const std::string& type = "text/plain", Id actor = {}) {
    auto grant = s.RequestFileUploadIntent(
        ctx_, {.name = name, .content_type = type, .size_bytes = size, .actor_id = actor.Empty() ? actor_ : actor});
    // The part after the check is evaluated only when the check fails, so error() is never called
    // on a result that holds a value. The same form is used throughout these tests and depends on
    // that.
    EXPECT_TRUE(grant.has_value()) << grant.error().Message();
    return grant ? *grant : files::FileUploadIntentGrant{};
  }

  // The client's upload with exactly the grant's headers.
  long Put(const files::FileUploadIntentGrant& grant, const std::string& body) {
    return storagetest::Call(grant.method, grant.upload_url, grant.headers, body).status;
  }

  // Returns the raw result without checking it, because many tests expect a refusal and look at
  // its error.
  kernel::Result<files::File> Complete(files::FileManagerService& s, const files::FileUploadIntentGrant& g,
                                       Id actor = {}) {
    return s.CompleteFileUploadIntent(
        ctx_, {.upload_intent_id = g.upload_intent_id, .actor_id = actor.Empty() ? actor_ : actor});
  }

  std::string IntentStatus(const Id& id) {
    auto row = pool_->QueryOne(ctx_, "SELECT status FROM file_upload_intents WHERE id = ?", {id});
    // A failed query gives a question mark, which equals none of the status names the tests
    // compare with, so the comparison fails with a readable text.
    return row ? row->Get<std::string>(0) : "?";
  }

  // Lists a file's status events for actor_ only, oldest first, with the id settling equal times.
  // An event without a reason is just its status, as in "uploaded"; one with a reason reads
  // "failed: file processing queue is not configured".
  std::vector<std::string> Events(const Id& file) {
    auto rows = pool_->Query(ctx_,
                             "SELECT status, failure_reason FROM file_status_realtime_events WHERE file_id = ? "
                             "AND user_id = ? ORDER BY occurred_at, id",
                             {file, actor_});
    std::vector<std::string> out;
    for (const auto& r : *rows) {
      out.push_back(r.Get<std::string>(0) + (r.Get<std::string>(1).empty() ? "" : ": " + r.Get<std::string>(1)));
    }
    return out;
  }

  std::int64_t FilesWithKey(const std::string& key) {
    // Trashed rows count as well, since deleted_at is not looked at. A result of 0 therefore means
    // that the row is gone and not merely in the trash.
    return Count("SELECT COUNT(*) FROM file_files WHERE object_key = ?", {key});
  }

  // The object's tag set as the store reports it (moto ignores signatures).
  std::string TagsOf(const std::string& key) {
    std::string url = *storage_->PresignGetObject(ctx_, key, std::chrono::minutes(1));
    // Puts the tagging parameter directly behind the question mark, which turns the presigned read
    // of the object into a read of its tags. The signature was made without that parameter, so
    // this works only against a store that does not check it.
    url.insert(url.find('?') + 1, "tagging&");
    return storagetest::Call("GET", url, {}).body;
  }

  // The processing worker's moves from "uploaded" to "validated".
  void Validate(const files::File& f) {
    // Goes straight to the repository and not through the service. Each step names the status it
    // expects, so it fails if the file is elsewhere. These moves write no status event, which is
    // why a finalised file later shows only "uploaded" and "ready".
    for (auto [from, to] : {std::pair{"uploaded", "processing"}, std::pair{"processing", "validated"}}) {
      auto moved = file_store_->TransitionStatus(ctx_, {.id = f.id, .expected_from = from, .to = to});
      ASSERT_TRUE(moved.has_value()) << moved.error().Message();
    }
  }

  // An uploaded and completed file in the hidden root.
  files::File Uploaded(files::FileManagerService& s, const std::string& name, const std::string& body = "hello") {
    // Declares exactly the body's length, so the size check at completion passes. If the
    // completion fails, the caller gets a default File, recognisable by its empty id.
    auto grant = Request(s, name, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(Put(grant, body), 200);
    auto file = Complete(s, grant);
    EXPECT_TRUE(file.has_value()) << file.error().Message();
    return file ? *file : files::File{};
  }

  // Kept after set-up because tests compare the granted bucket with it and build a queue name from
  // it.
  kernel::config::FileStorageConfig cfg_;
  std::shared_ptr<files::storage::FileObjectStorage> storage_;
  std::shared_ptr<files::FileManagerFileRepository> file_store_;
  std::shared_ptr<files::FileManagerFolderRepository> folder_store_;
  // Shared by all services of one test that are not given a queue of their own. Jobs add up over
  // loop passes, so tests compare with a count taken beforehand.
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  std::shared_ptr<testenv::LineSink> log_ = std::make_shared<testenv::LineSink>();
  // A new id for each test, used as the acting user wherever a helper is given none. Events()
  // filters by it, so events of another actor would not show there.
  Id actor_ = kernel::uuidv7::MustNew();
};

// Takes three client names through request, upload and completion. The name loses its path but
// keeps its case, while the extension in the key is lowered: "C:\scans\Q1.PDF" becomes "Q1.PDF"
// with a key ending in ".pdf". An empty type becomes application/octet-stream, and "Text/Plain;
// charset=utf-8" is reduced to "text/plain".
TEST_F(FileManagerServiceTest, RequestGivesAServerKeyAndAGrantAPlainClientCanUse) {
  auto service = Service(HandOff::Queue);
  struct Case {
    std::string name, type;
    std::string want_name, want_type, want_ext;
  };
  const std::vector<Case> cases = {
      {"C:\\scans\\Q1.PDF", "application/pdf", "Q1.PDF", "application/pdf", ".pdf"},
      {"notes", "", "notes", "application/octet-stream", ""},
      {"../../x.?v=1", "Text/Plain; charset=utf-8", "x.?v=1", "text/plain", ""},
  };
  // The configured prefix, a fixed folder, a date, 32 hex digits and an optional plain extension.
  // No part of the client's name but the extension may appear, and an extension such as "?v=1"
  // must be dropped because of its characters.
  const std::regex key_shape(R"(tenant-a/files/\d{4}/\d{2}/\d{2}/[0-9a-f]{32}(\.[a-z0-9]+)?)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request, so the measured lifetime comes out slightly above 900 seconds and
    // never below it for that reason. The tolerance of 5 seconds below covers the time the request
    // takes.
    const auto before = std::chrono::system_clock::now();
    auto grant = Request(*service, c.name, 5, c.type);
    EXPECT_EQ(grant.name, c.want_name);
    EXPECT_EQ(grant.mime_type, c.want_type);
    EXPECT_TRUE(std::regex_match(grant.object_key, key_shape)) << grant.object_key;
    // An empty suffix matches every key, so for names without a usable extension this check adds
    // nothing and the key's shape decides.
    EXPECT_TRUE(grant.object_key.ends_with(c.want_ext)) << grant.object_key;
    EXPECT_EQ(grant.bucket, cfg_.Bucket);
    EXPECT_EQ(grant.method, "PUT");
    EXPECT_EQ(grant.headers.at("content-type"), c.want_type);
    EXPECT_EQ(grant.headers.at("content-length"), "5");
    EXPECT_NEAR(std::chrono::duration<double>(grant.expires_at - before).count(), 900, 5);
    EXPECT_EQ(IntentStatus(grant.upload_intent_id), "pending");

    ASSERT_EQ(Put(grant, "12345"), 200);
    auto file = Complete(*service, grant);
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    EXPECT_EQ(file->object_key, grant.object_key);
    EXPECT_EQ(file->mime_type, c.want_type);
    EXPECT_EQ(file->size_bytes, 5u);
  }
  // Refused before anything is stored.
  auto bad = service->RequestFileUploadIntent(ctx_, {.name = "/", .size_bytes = 1, .actor_id = actor_});
  // The name "/" has nothing left once its path is taken away, so it counts as invalid and not as
  // empty text to be stored.
  EXPECT_TRUE(bad.error().Is(files::ErrInvalidName()));
  auto empty = service->RequestFileUploadIntent(ctx_, {.name = "a.txt", .size_bytes = 0, .actor_id = actor_});
  EXPECT_TRUE(empty.error().Is(files::ErrEmptyFileNotAllowed()));
  // Three is the number of accepted cases above. The two refused requests must not have added a
  // row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_upload_intents"), 3);
}

// Two services differ only in their policy: one has the default limit of 255, the other 100. A
// name of 256 characters breaks both limits, and the second service must then name 100, the limit
// that applies to it.
TEST_F(FileManagerServiceTest, AnOverLongNameGetsTheLengthAnswerWithTheLimitInForce) {
  auto open = Service(HandOff::Queue);
  auto limited = Service(HandOff::Queue, false, nullptr, {.max_filename_length = 100});
  struct Case {
    files::FileManagerService* service;
    std::size_t chars;
    std::string want;  // empty: accepted
  } cases[] = {
      {open.get(), 255, ""},
      {open.get(), 256, "file name exceeds maximum length: max 255 characters"},
      {open.get(), 4000, "file name exceeds maximum length: max 255 characters"},
      {limited.get(), 100, ""},
      {limited.get(), 101, "file name exceeds maximum length: max 100 characters"},
      {limited.get(), 256, "file name exceeds maximum length: max 100 characters"},
  };
  for (const auto& c : cases) {
    // Characters, not bytes: "ä" is two bytes.
    std::string name;
    // Starts at 4 because ".txt" supplies the last four characters. For 255 characters this adds
    // 251 letters of two bytes, 506 bytes in all with the ending, so a limit counted in bytes
    // would refuse a name that has to pass.
    for (std::size_t i = 4; i < c.chars; ++i) name += "\xc3\xa4";
    name += ".txt";
    auto got = c.service->RequestFileUploadIntent(ctx_, {.name = name, .size_bytes = 1, .actor_id = actor_});
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.chars << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.chars;
      EXPECT_EQ(got.error().Message(), c.want) << c.chars;
      EXPECT_TRUE(got.error().Is(files::ErrFileNameTooLong()));
    }
  }
}

// One intent goes through several refused completions before one succeeds. That works only because
// a refusal leaves the intent pending, which is checked after the missing object and after the
// wrong size.
TEST_F(FileManagerServiceTest, CompletionChecksTheStoredObject) {
  auto service = Service(HandOff::Queue);
  auto grant = Request(*service, "report.txt", 10);

  // Nothing has been uploaded yet. The client may simply be too early, so the answer must not use
  // up the intent.
  auto early = Complete(*service, grant);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(files::ErrUploadObjectNotFound()));
  EXPECT_EQ(IntentStatus(grant.upload_intent_id), "pending");

  // moto does not check the signed length, so a wrong size gets through to
  // the completion, which removes it.
  ASSERT_EQ(Put(grant, "12345678901"), 200);
  auto wrong = Complete(*service, grant);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "uploaded object does not match upload intent: expected size 10 bytes, got 11 bytes");
  EXPECT_TRUE(wrong.error().Is(files::ErrUploadObjectMismatch()));
  // The mismatched object has been deleted from the store, so the client has to upload again and
  // cannot complete with the same wrong content.
  EXPECT_TRUE(storage_->HeadObject(ctx_, grant.object_key).error().Is(files::ErrUploadObjectNotFound()));
  EXPECT_EQ(IntentStatus(grant.upload_intent_id), "pending");

  // Another type than declared (a parameter after it is fine).
  auto typed = grant;
  // Only the header of this copy changes; the original grant is still the one completed. The body
  // has the ten declared bytes, so the size check passes and the type alone decides.
  typed.headers["content-type"] = "image/png";
  ASSERT_EQ(Put(typed, "1234567890"), 200);
  EXPECT_EQ(Complete(*service, grant).error().Message(),
            "uploaded object does not match upload intent: expected mime text/plain, got image/png");
  typed.headers["content-type"] = "text/plain; charset=utf-8";
  ASSERT_EQ(Put(typed, "1234567890"), 200);
  // The stored type now carries a charset parameter. Only the part before it is compared with the
  // declared "text/plain", so this completion succeeds.
  auto done = Complete(*service, grant);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(IntentStatus(grant.upload_intent_id), "completed");
}

// The resulting file must look the same on both paths; only where the processing job ends up
// differs. Both passes run on one database and one recording queue, so each check is tied to this
// pass's file or to a count taken before.
TEST_F(FileManagerServiceTest, CompletionOnBothPaths) {
  for (HandOff path : {HandOff::Outbox, HandOff::Queue}) {
    SCOPED_TRACE(path == HandOff::Outbox ? "outbox" : "queue");
    auto service = Service(path);
    const std::size_t jobs_before = queue_->jobs.size();
    files::File file = Uploaded(*service, "Scan.PDF");
    ASSERT_FALSE(file.id.Empty());

    auto root = service->GetOrCreateSystemRootFolder(ctx_);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->name, "__system_root_files__");
    // No target folder was named, so the file waits in the hidden root until it is placed.
    EXPECT_EQ(file.folder_id, root->id);
    EXPECT_EQ(file.status, "uploaded");
    EXPECT_EQ(file.lifecycle_status, "temp");
    // An unplaced upload does not hold the "live" slot for its name. Several uploads of the same
    // name can therefore lie in the hidden root together, as the repeated "race.txt" uploads
    // further down do.
    EXPECT_NE(file.name_slot, "live");
    EXPECT_EQ(file.extension, "pdf");
    EXPECT_EQ(file.created_by, actor_);
    EXPECT_EQ(Events(file.id), (std::vector<std::string>{"uploaded"}));

    // Looks inside the message body for this file's id, so the row left by the outbox pass does
    // not count when the queue pass runs. The body is cast to text first so that the JSON function
    // can read it.
    const auto outbox_rows = Count(
        "SELECT COUNT(*) FROM file_processing_outbox_messages WHERE status = 'pending' AND kind = "
        "'file_manager.processing' AND job_type = 'file_processing' AND JSON_VALUE(CAST(body AS CHAR), "
        "'$.payload.file_uuid') = ?",
        {file.id.ToString()});
    // Exactly one of the two ways may carry the job. A message on both would have the file
    // processed twice.
    if (path == HandOff::Outbox) {
      EXPECT_EQ(outbox_rows, 1);
      EXPECT_EQ(queue_->jobs.size(), jobs_before);
    } else {
      EXPECT_EQ(outbox_rows, 0);
      ASSERT_EQ(queue_->jobs.size(), jobs_before + 1);
      const auto& job = queue_->jobs.back();
      EXPECT_EQ(job.file_uuid, file.id.ToString());
      EXPECT_EQ(job.object_key, file.object_key);
      EXPECT_EQ(job.uploaded_by, actor_.ToString());
      EXPECT_EQ(job.size_bytes, 5);
    }
  }
}

// On this path the file row, its event, the intent's change and the outbox row stand or fall
// together. The last of these is made to fail, and the rest must then be as before the call.
TEST_F(FileManagerServiceTest, TheOutboxPathLeavesNothingWhenTheOutboxRowFails) {
  auto service = Service(HandOff::Outbox);
  auto grant = Request(*service, "a.txt", 3);
  ASSERT_EQ(Put(grant, "abc"), 200);
  // No real message id meets this condition, so each insert into the outbox is refused. The
  // constraint is added while the table is still empty, since existing rows would have to satisfy
  // it as well.
  Sql("ALTER TABLE file_processing_outbox_messages ADD CONSTRAINT refuse_all CHECK (message_id = 'never')");
  auto refused = Complete(*service, grant);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(FilesWithKey(grant.object_key), 0);
  EXPECT_EQ(IntentStatus(grant.upload_intent_id), "pending");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_status_realtime_events"), 0);

  Sql("ALTER TABLE file_processing_outbox_messages DROP CONSTRAINT refuse_all");
  // The stored object outlived the refused attempt, so the same grant completes without a second
  // upload.
  auto retried = Complete(*service, grant);
  ASSERT_TRUE(retried.has_value()) << retried.error().Message();
  EXPECT_EQ(FilesWithKey(grant.object_key), 1);
}

// A client may send its completion twice or retry after a lost answer. Both calls must succeed
// with the same file, whichever comes first, and the file must be handed over once.
TEST_F(FileManagerServiceTest, RepeatedAndConcurrentCompletionsAnswerOneFile) {
  for (HandOff path : {HandOff::Outbox, HandOff::Queue}) {
    SCOPED_TRACE(path == HandOff::Outbox ? "outbox" : "queue");
    auto service = Service(path);
    for (int round = 0; round < 4; ++round) {
      auto grant = Request(*service, "race.txt", 4);
      ASSERT_EQ(Put(grant, "race"), 200);
      // Each thread fills only its own variable and both are read after the joins, so they need no
      // lock.
      std::optional<kernel::Result<files::File>> a, b;
      std::thread ta([&] { a = Complete(*service, grant); });
      std::thread tb([&] { b = Complete(*service, grant); });
      ta.join();
      tb.join();
      ASSERT_TRUE(a->has_value()) << a->error().Message();
      ASSERT_TRUE(b->has_value()) << b->error().Message();
      EXPECT_EQ((*a)->id, (*b)->id);
      EXPECT_EQ(FilesWithKey(grant.object_key), 1);
      EXPECT_EQ(IntentStatus(grant.upload_intent_id), "completed");

      // A later repeat finds the intent already completed and answers with the existing file and
      // not with an error.
      auto again = Complete(*service, grant);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->id, (*a)->id);
    }
  }
  // Four rounds on the outbox path make four messages, and the queue rounds make none. If both
  // racing completions had written one, there would be up to eight.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_processing_outbox_messages"), 4);
}

TEST_F(FileManagerServiceTest, TheDirectPathMendsALeftOverRow) {
  // A completion that created its row and then failed to mark the intent
  // leaves the intent pending: the next one goes on with that row.
  auto service = Service(HandOff::Queue);
  auto grant = Request(*service, "left.txt", 4);
  ASSERT_EQ(Put(grant, "left"), 200);
  ASSERT_TRUE(Complete(*service, grant).has_value());
  // Puts the intent back to the state such a half-finished completion leaves. There is no WHERE
  // because this test has just one intent.
  Sql("UPDATE file_upload_intents SET status = 'pending', completed_at = NULL");
  auto again = Complete(*service, grant);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // The row was found again by its object key and no second one was added, while the intent has
  // now been marked.
  EXPECT_EQ(FilesWithKey(grant.object_key), 1);
  EXPECT_EQ(IntentStatus(grant.upload_intent_id), "completed");
}

// Without a working hand-off the completion answers an error, yet it is not undone: the file stays
// as "failed" with the reason, and the intent is used up. This differs from a refused outbox row,
// which leaves nothing behind.
TEST_F(FileManagerServiceTest, AFailedHandOffLeavesTheFileFailed) {
  auto service = Service(HandOff::None);
  auto grant = Request(*service, "a.txt", 3);
  ASSERT_EQ(Put(grant, "abc"), 200);
  auto refused = Complete(*service, grant);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(files::ErrFileProcessingQueueDisabled()));
  auto file = file_store_->GetByObjectKey(ctx_, grant.object_key);
  ASSERT_TRUE(file.has_value() && file->has_value());
  EXPECT_EQ((*file)->status, "failed");
  EXPECT_EQ((*file)->failure_reason, "file processing queue is not configured");
  EXPECT_TRUE((*file)->failed_at.has_value());
  // Failing also ends the processing, so both times are set and must be the very same value.
  EXPECT_EQ((*file)->processed_at, (*file)->failed_at);
  EXPECT_EQ(Events((*file)->id),
            (std::vector<std::string>{"uploaded", "failed: file processing queue is not configured"}));
  EXPECT_EQ(IntentStatus(grant.upload_intent_id), "completed");

  // A long reason is cut to 1,024 bytes, never inside a character.
  queue_->fail = std::string(1023, 'x') + "äöü";
  auto queued = Service(HandOff::Queue);
  auto second = Request(*queued, "b.txt", 3);
  ASSERT_EQ(Put(second, "abc"), 200);
  ASSERT_FALSE(Complete(*queued, second).has_value());
  auto failed = file_store_->GetByObjectKey(ctx_, second.object_key);
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->status, "failed");
  // The full reason is 1,023 letters and three characters of two bytes, 1,029 bytes. A cut at
  // 1,024 would fall in the middle of the first of these, so the text ends one byte earlier, at
  // 1,023.
  EXPECT_EQ((*failed)->failure_reason, std::string(1023, 'x'));
}

// Replaces the recording queue by the real producer, so that the message is read back as a worker
// would receive it.
TEST_F(FileManagerServiceTest, TheDirectPathPublishesToSQS) {
  kernel::config::SQSConfig sqs_cfg;
  sqs_cfg.Region = testenv::Aws().region;
  sqs_cfg.Endpoint = testenv::Aws().endpoint;
  sqs_cfg.AllowInsecureEndpoint = true;
  // The queue has no address until it is created. The client starts with this filler, and the
  // address from the CreateQueue answer replaces it before the producer is built.
  sqs_cfg.QueueURL = "http://unused/q";
  auto client = core::queue::sqs::NewClient({}, sqs_cfg);
  ASSERT_TRUE(client.has_value());
  // The process id and the bucket name in the queue's name keep test processes that share one
  // endpoint from reading each other's messages.
  auto created = (*client)->Call({}, "CreateQueue",
                                 json::object{{"QueueName", "svc-" + std::to_string(::getpid()) + "-" + cfg_.Bucket}});
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  sqs_cfg.QueueURL = std::string(created->at("QueueUrl").as_string());
  auto producer = core::queue::NewFileProcessingProducer({}, {}, sqs_cfg, nullptr, nullptr);
  ASSERT_TRUE(producer.has_value()) << producer.error().Message();

  auto service = Service(HandOff::Queue, false, files::AdaptFileProcessingQueue(*producer));
  files::File file = Uploaded(*service, "sqs.txt");
  // Waits up to a second for the message to arrive. SQS returns message attributes only when they
  // are asked for, and without "All" the last check would find none.
  auto answer = (*client)->Call(
      {}, "ReceiveMessage",
      json::object{
          {"QueueUrl", sqs_cfg.QueueURL}, {"WaitTimeSeconds", 1}, {"MessageAttributeNames", json::array{"All"}}});
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  const auto& messages = answer->at("Messages").as_array();
  ASSERT_EQ(messages.size(), 1u);
  const json::object body = json::parse(messages[0].at("Body").as_string()).as_object();
  EXPECT_EQ(body.at("payload").at("file_uuid").as_string(), file.id.ToString());
  EXPECT_EQ(body.at("payload").at("object_key").as_string(), file.object_key);
  // The file id travels twice, in the body and as an attribute, and both must name the same file.
  EXPECT_EQ(messages[0].at("MessageAttributes").at("file_uuid").at("StringValue").as_string(), file.id.ToString());
}

// Goes through the states in which an intent can no longer be completed or cancelled, and checks
// each time what is left of the intent and its object.
TEST_F(FileManagerServiceTest, IntentRefusals) {
  auto service = Service(HandOff::Queue);

  // Past its time: expired once and for all.
  auto late = Request(*service, "late.txt", 3);
  ASSERT_EQ(Put(late, "abc"), 200);
  // Moves all intents into the past, which is only this one so far. The later intents are
  // requested afterwards and keep their normal time.
  Sql("UPDATE file_upload_intents SET expires_at = NOW(3) - INTERVAL 1 MINUTE");
  EXPECT_TRUE(Complete(*service, late).error().Is(files::ErrUploadIntentExpired()));
  EXPECT_EQ(IntentStatus(late.upload_intent_id), "expired");
  // The first refusal came from the clock and stored the new status. This one meets the intent
  // already expired and must give the same answer.
  EXPECT_TRUE(Complete(*service, late).error().Is(files::ErrUploadIntentExpired()));

  // Cancelled: the object goes, the intent expires; cancelling again is fine.
  auto cancelled = Request(*service, "c.txt", 3);
  ASSERT_EQ(Put(cancelled, "abc"), 200);
  // Kept as one value so that the second cancellation is the very same request as the first.
  const files::CancelFileUploadIntentParams cancel{.upload_intent_id = cancelled.upload_intent_id, .actor_id = actor_};
  ASSERT_TRUE(service->CancelFileUploadIntent(ctx_, cancel).has_value());
  EXPECT_TRUE(storage_->HeadObject(ctx_, cancelled.object_key).error().Is(files::ErrUploadObjectNotFound()));
  EXPECT_EQ(IntentStatus(cancelled.upload_intent_id), "expired");
  EXPECT_TRUE(service->CancelFileUploadIntent(ctx_, cancel).has_value());
  EXPECT_TRUE(Complete(*service, cancelled).error().Is(files::ErrUploadIntentExpired()));

  // Someone else's intent does not exist for the caller, and stays as it is.
  auto mine = Request(*service, "mine.txt", 3);
  ASSERT_EQ(Put(mine, "abc"), 200);
  const Id stranger = kernel::uuidv7::MustNew();
  // The answer is the same as for an id that does not exist at all, as tested below with a fresh
  // one. A caller cannot learn from it that another user has such an intent.
  EXPECT_TRUE(Complete(*service, mine, stranger).error().Is(files::ErrUploadIntentNotFound()));
  EXPECT_TRUE(service->CancelFileUploadIntent(ctx_, {.upload_intent_id = mine.upload_intent_id, .actor_id = stranger})
                  .error()
                  .Is(files::ErrUploadIntentNotFound()));
  EXPECT_EQ(IntentStatus(mine.upload_intent_id), "pending");
  // Reads the object itself, because a refused cancellation that had deleted it would not show in
  // the intent's status.
  EXPECT_EQ(
      storagetest::Call("GET", *storage_->PresignGetObject(ctx_, mine.object_key, std::chrono::minutes(1)), {}).body,
      "abc");
  EXPECT_TRUE(
      service->CompleteFileUploadIntent(ctx_, {.upload_intent_id = kernel::uuidv7::MustNew(), .actor_id = actor_})
          .error()
          .Is(files::ErrUploadIntentNotFound()));

  // A completed intent cannot be cancelled; its file trashed, it is spent.
  ASSERT_TRUE(Complete(*service, mine).has_value());
  EXPECT_TRUE(service->CancelFileUploadIntent(ctx_, {.upload_intent_id = mine.upload_intent_id, .actor_id = actor_})
                  .error()
                  .Is(files::ErrUploadIntentAlreadyComplete()));
  // Trashes all files by hand. A repeated completion normally answers with its file, but now there
  // is no live file to give, so the intent is reported as already complete and no new file is
  // made.
  Sql("UPDATE file_files SET deleted_at = NOW(3)");
  EXPECT_TRUE(Complete(*service, mine).error().Is(files::ErrUploadIntentAlreadyComplete()));
}

// Follows files from upload to "ready". Placing gives a file its folder and a free name,
// finalising moves its status, and the two can happen in separate calls or, as at the end, in one.
TEST_F(FileManagerServiceTest, FinalisingAndPlacing) {
  auto service = Service(HandOff::Queue);
  files::Folder reports = MakeFolder("Reports");

  // Placing a completed upload keeps its status and picks a free name.
  MakeFile(reports, "scan.pdf", "ready");
  auto grant = Request(*service, "scan.pdf", 5, "application/pdf");
  ASSERT_EQ(Put(grant, "%PDF-"), 200);
  auto placed = service->CreateFileNodeFromUploadIntent(ctx_, {.upload_intent_id = grant.upload_intent_id,
                                                               .folder_id = reports.id,
                                                               .folder_provided = true,
                                                               .name = "scan.pdf",
                                                               .actor_id = actor_});
  ASSERT_TRUE(placed.has_value()) << placed.error().Message();
  // The folder already holds "scan.pdf", so the index 1 goes in front of the extension. The call
  // picks a name and does not answer with a duplicate error, unlike a move.
  EXPECT_EQ(placed->name, "scan (1).pdf");
  EXPECT_EQ(placed->folder_id, reports.id);
  // From here on the file occupies its name in the folder, which it did not do in the hidden root.
  EXPECT_EQ(placed->name_slot, "live");
  EXPECT_EQ(placed->status, "uploaded");
  // Placing a file also marks the folder as changed by the acting user.
  EXPECT_EQ(Reload(reports).updated_by, actor_);

  // Only "validated" becomes "ready".
  const files::CreateFileFromUploadParams finalize{.upload_file_id = placed->id, .actor_id = actor_};
  auto early = service->CreateFileNodeFromUpload(ctx_, finalize);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "file is not eligible for finalize: current status is \"uploaded\"");
  EXPECT_TRUE(early.error().Is(files::ErrFileNotEligibleForFinalize()));
  Validate(*placed);
  auto ready = service->CreateFileNodeFromUpload(ctx_, finalize);
  ASSERT_TRUE(ready.has_value()) << ready.error().Message();
  EXPECT_EQ(ready->status, "ready");
  EXPECT_EQ(ready->name, "scan (1).pdf");  // its own name does not collide with itself
  EXPECT_TRUE(service->CreateFileNodeFromUpload(ctx_, finalize).error().Is(files::ErrFileAlreadyFinalized()));
  EXPECT_EQ(Events(ready->id), (std::vector<std::string>{"uploaded", "ready"}));

  // Into the hidden root under a taken name: the next free index.
  files::File second = Uploaded(*service, "scan.pdf");
  Validate(second);
  auto into_reports = service->CreateFileNodeFromUpload(
      ctx_, {.upload_file_id = second.id, .folder_id = reports.id, .folder_provided = true, .actor_id = actor_});
  ASSERT_TRUE(into_reports.has_value()) << into_reports.error().Message();
  // "scan.pdf" and "scan (1).pdf" are both taken in the target, so the search for a free name goes
  // on to 2. No name was passed, so it starts from the file's own.
  EXPECT_EQ(into_reports->name, "scan (2).pdf");
  EXPECT_EQ(into_reports->name_normalized, "scan (2).pdf");
}

// A move changes only folder and name. It must not carry the processing status or the lifecycle
// along, and the trash can be neither its source nor its target.
TEST_F(FileManagerServiceTest, MovingKeepsStatusAndRefusesTrash) {
  auto service = Service(HandOff::Queue);
  files::Folder a = MakeFolder("A");
  files::Folder b = MakeFolder("B");
  files::Folder bin = MakeFolder("Bin");
  // Trashed before any move, so that it can serve below as a destination that exists but may not
  // be used.
  ASSERT_TRUE(folder_store_->Delete(ctx_, bin.id, actor_, std::nullopt).has_value());
  files::File file = Uploaded(*service, "Plan.txt");
  files::File other = MakeFile(b, "taken.txt");

  auto moved = service->MoveFileNode(ctx_, file.id, {.folder_id = a.id, .folder_provided = true, .actor_id = actor_});
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->folder_id, a.id);
  EXPECT_EQ(moved->status, "uploaded");
  EXPECT_EQ(moved->lifecycle_status, "temp");

  // The worker moves the status on while the file is renamed: it stays.
  auto processing =
      file_store_->TransitionStatus(ctx_, {.id = file.id, .expected_from = "uploaded", .to = "processing"});
  ASSERT_TRUE(processing.has_value());
  // Changes only the case of the name and gives no folder, so the file stays in A. The new name is
  // equal to the old one once normalised, and the file must not count as a duplicate of itself.
  auto renamed = service->MoveFileNode(ctx_, file.id, {.name = "PLAN.txt", .actor_id = actor_});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(renamed->name, "PLAN.txt");
  EXPECT_EQ(renamed->status, "processing");

  // Differs from "taken.txt" in B only by case. Names are compared in normalised form, so this is
  // a duplicate.
  EXPECT_TRUE(service
                  ->MoveFileNode(ctx_, file.id,
                                 {.name = "Taken.TXT", .folder_id = b.id, .folder_provided = true, .actor_id = actor_})
                  .error()
                  .Is(files::ErrDuplicateName()));
  auto into_bin =
      service->MoveFileNode(ctx_, file.id, {.folder_id = bin.id, .folder_provided = true, .actor_id = actor_});
  EXPECT_EQ(into_bin.error().Message(), "invalid folder move: destination folder in trash cannot be used");
  EXPECT_TRUE(into_bin.error().Is(files::ErrInvalidMove()));
  EXPECT_TRUE(service->MoveFileNode(ctx_, file.id, {.folder_id = kernel::uuidv7::MustNew(), .folder_provided = true})
                  .error()
                  .Is(files::ErrFolderNotFound()));

  Sql("UPDATE file_files SET status = 'ready'");
  ASSERT_TRUE(file_store_->Delete(ctx_, other.id, actor_, std::nullopt).has_value());
  auto trashed = service->MoveFileNode(ctx_, other.id, {.folder_id = a.id, .folder_provided = true});
  EXPECT_EQ(trashed.error().Message(), "invalid folder move: file in trash cannot be moved");
  EXPECT_EQ(Events(file.id), (std::vector<std::string>{"uploaded"})) << "a move writes no event";
}

// The folder chain's change marks and the status events follow a committed
// write: when the database refuses them, the write stands and answers as it
// would, and the refusal is logged.
TEST_F(FileManagerServiceTest, ARefusedFolderTouchOrEventLeavesTheWriteStanding) {
  auto service = Service(HandOff::Outbox);
  files::Folder b = MakeFolder("B");
  files::File file = Uploaded(*service, "plan.txt");
  Sql("UPDATE file_files SET status = 'ready'");
  // The triggers are made after the folder, the upload and the status change, all of which need
  // these tables to accept writes. From here on each update of a folder and each new event is
  // refused by the database.
  Sql("CREATE TRIGGER no_touch BEFORE UPDATE ON file_folders FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'folders are locked'");
  Sql("CREATE TRIGGER no_event BEFORE INSERT ON file_status_realtime_events FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'events are locked'");
  // Turns the time into whole milliseconds because Count returns an integer. The same expression
  // is read again at the end, so even a small change would show.
  const auto b_before =
      Count("SELECT CAST(UNIX_TIMESTAMP(updated_at) * 1000 AS SIGNED) FROM file_folders WHERE id = ?", {b.id});

  auto moved = service->MoveFileNode(ctx_, file.id, {.folder_id = b.id, .folder_provided = true, .actor_id = actor_});
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->folder_id, b.id);
  EXPECT_TRUE(moved->updated_at.has_value()) << "the answer is the row as stored";
  ASSERT_TRUE(service->DeleteFile(ctx_, file.id, actor_));
  ASSERT_TRUE(service->RestoreFile(ctx_, file.id, Id(), false, actor_));
  // A full upload also has to get through with events refused. Its outbox row and file are written
  // in spite of the missing "uploaded" event.
  auto later = Uploaded(*service, "later.txt");
  EXPECT_EQ(FilesWithKey(later.object_key), 1);

  auto row = file_store_->GetByID(ctx_, file.id);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->folder_id, b.id);
  EXPECT_EQ((*row)->status, "ready");
  // An unchanged time shows that the touch was really refused. Otherwise the test could pass
  // without having met the failure at all.
  EXPECT_EQ(Count("SELECT CAST(UNIX_TIMESTAMP(updated_at) * 1000 AS SIGNED) FROM file_folders WHERE id = ?", {b.id}),
            b_before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_status_realtime_events WHERE file_id = ?", {later.id}), 0);
  for (const char* msg : {"folder chain not touched", "file status event not written"}) {
    bool found = false;
    // Searches all records for the exact message, since other lines may lie before, between and
    // after the two.
    for (const auto& line : log_->Records()) found = found || (line.contains("msg") && line.at("msg") == msg);
    EXPECT_TRUE(found) << msg;
  }
  // Triggers stay in the schema until they are dropped and are not tied to the connection that
  // made them.
  Sql("DROP TRIGGER no_touch");
  Sql("DROP TRIGGER no_event");
}

// A completion and its placement are one write: a placement the database
// refuses leaves no file and the intent pending, and the same request goes
// through once the refusal is gone.
TEST_F(FileManagerServiceTest, ARefusedPlacementUndoesTheCompletion) {
  for (HandOff hand_off : {HandOff::Outbox, HandOff::Queue}) {
    SCOPED_TRACE(hand_off == HandOff::Outbox ? "outbox" : "queue");
    auto service = Service(hand_off);
    files::Folder target = MakeFolder(hand_off == HandOff::Outbox ? "Into outbox" : "Into queue");
    auto grant = Request(*service, "scan.txt", 3);
    ASSERT_EQ(Put(grant, "abc"), 200);
    const auto jobs_before = queue_->jobs.size();
    const auto outbox_before = Count("SELECT COUNT(*) FROM file_processing_outbox_messages");
    // Refuses only an update that puts a file into the "live" slot. The insert of the completed
    // file still passes, so the failure strikes exactly between the completion and its placement.
    Sql("CREATE TRIGGER no_place BEFORE UPDATE ON file_files FOR EACH ROW BEGIN "
        "IF NEW.name_slot = 'live' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'placement refused'; END IF; END");
    const files::CreateFileFromUploadIntentParams params{.upload_intent_id = grant.upload_intent_id,
                                                         .folder_id = target.id,
                                                         .folder_provided = true,
                                                         .name = "scan.txt",
                                                         .actor_id = actor_};
    auto refused = service->CreateFileNodeFromUploadIntent(ctx_, params);
    // Dropped before the first assertion, because a fatal one would leave the test at once with
    // the trigger still in place.
    Sql("DROP TRIGGER no_place");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(FilesWithKey(grant.object_key), 0);
    EXPECT_EQ(IntentStatus(grant.upload_intent_id), "pending");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file_processing_outbox_messages"), outbox_before);
    EXPECT_EQ(queue_->jobs.size(), jobs_before) << "no message for a file that is not there";

    auto placed = service->CreateFileNodeFromUploadIntent(ctx_, params);
    ASSERT_TRUE(placed.has_value()) << placed.error().Message();
    EXPECT_EQ(placed->folder_id, target.id);
    EXPECT_EQ(IntentStatus(grant.upload_intent_id), "completed");
    // One message for the successful attempt and none for the refused one, on the path in use; the
    // other path's count does not move.
    EXPECT_EQ(queue_->jobs.size(), jobs_before + (hand_off == HandOff::Queue ? 1 : 0));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file_processing_outbox_messages"),
              outbox_before + (hand_off == HandOff::Outbox ? 1 : 0));
  }
}

// A request that fails after its file was made from an intent gives the
// upload back: the file, its attachment and events, its processing message
// go, and the intent is pending as before, so that the same upload can be
// completed again. A completion that only found the file made earlier
// gives nothing back, and a second give-back of one upload is refused.
TEST_F(FileManagerServiceTest, AGivenBackUploadCanBeCompletedAgain) {
  for (HandOff hand_off : {HandOff::Outbox, HandOff::Queue}) {
    SCOPED_TRACE(hand_off == HandOff::Outbox ? "outbox" : "queue");
    auto service = Service(hand_off);
    files::Folder target = MakeFolder(hand_off == HandOff::Outbox ? "Back outbox" : "Back queue");
    auto grant = Request(*service, "given.txt", 3);
    ASSERT_EQ(Put(grant, "abc"), 200);
    // The intent's columns before completion. Giving back must restore these values and not write
    // a new time or user, so they are compared one by one below.
    const auto intent_before = pool_->QueryOne(
        ctx_, "SELECT status, updated_at, updated_by, completed_at FROM file_upload_intents WHERE id = ?",
        {grant.upload_intent_id});
    ASSERT_TRUE(intent_before.has_value());
    const auto outbox_before = Count("SELECT COUNT(*) FROM file_processing_outbox_messages");
    const files::CreateFileFromUploadIntentParams params{.upload_intent_id = grant.upload_intent_id,
                                                         .folder_id = target.id,
                                                         .folder_provided = true,
                                                         .name = "given.txt",
                                                         .actor_id = actor_};
    std::optional<files::CompletedUpload> made;
    // The last argument is filled only when this call made the file. It is the receipt that
    // GiveBackUpload needs later.
    auto placed = service->CreateFileNodeFromUploadIntent(ctx_, params, &made);
    ASSERT_TRUE(placed.has_value()) << placed.error().Message();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->file_id, placed->id);
    // Only the outbox path has a stored message that can be withdrawn, so on the queue path the
    // receipt carries no message id.
    EXPECT_EQ(made->outbox_message_id.Empty(), hand_off == HandOff::Queue);
    ASSERT_TRUE(pool_
                    ->Exec(ctx_,
                           "INSERT INTO attachments (id, file_id, ref_type, ref_id, category, sort_order, is_primary, "
                           "created_at, updated_at) VALUES (?, ?, 'helicopter', 'h', 'helicopter_file', 0, 0, NOW(3), "
                           "NOW(3))",
                           {kernel::uuidv7::MustNew(), placed->id})
                    .has_value());

    // Only what made the file gives it back.
    std::optional<files::CompletedUpload> again;
    // The same request again finds the finished file and succeeds, but its receipt stays empty. If
    // it were filled, a failing repeat could take away a file that an earlier request had made.
    auto found = service->CreateFileNodeFromUploadIntent(ctx_, params, &again);
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_EQ(found->id, placed->id);
    EXPECT_FALSE(again.has_value());

    ASSERT_TRUE(service->GiveBackUpload(ctx_, *made).has_value());
    EXPECT_EQ(FilesWithKey(grant.object_key), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE file_id = ?", {placed->id}), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file_status_realtime_events WHERE file_id = ?", {placed->id}), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file_processing_outbox_messages"), outbox_before);
    const auto intent_after = pool_->QueryOne(
        ctx_, "SELECT status, updated_at, updated_by, completed_at FROM file_upload_intents WHERE id = ?",
        {grant.upload_intent_id});
    ASSERT_TRUE(intent_after.has_value());
    EXPECT_EQ(intent_after->Get<std::string>(0), "pending");
    // Time and user are those from before the completion, and completed_at is empty again, so the
    // intent shows no trace of the attempt.
    EXPECT_EQ(intent_after->Get<TimePoint>(1), intent_before->Get<TimePoint>(1));
    EXPECT_EQ(intent_after->Get<Id>(2), intent_before->Get<Id>(2));
    EXPECT_TRUE(intent_after->IsNull(3));
    // The file named by the receipt no longer exists, so the second call reports that and changes
    // nothing.
    EXPECT_TRUE(service->GiveBackUpload(ctx_, *made).error().Is(core::db::ErrNotFound()));

    // The stored object was kept, so no new upload is needed. The receipt argument may also be
    // left out.
    auto completed_again = service->CreateFileNodeFromUploadIntent(ctx_, params);
    ASSERT_TRUE(completed_again.has_value()) << completed_again.error().Message();
    EXPECT_EQ(completed_again->name, "given.txt");
    EXPECT_EQ(IntentStatus(grant.upload_intent_id), "completed");
  }
}

// Eight writes at the same moment, each giving another node one name in one
// folder: one succeeds, the others answer ErrDuplicateName and change
// nothing, and the folder holds the name once. Files renamed in place,
// moved in from other folders and restored from the trash; folders renamed
// under a parent and at the top level.
TEST_F(FileManagerServiceTest, ParallelWritesOfOneNameInOneFolderHaveOneWinner) {
  // No upload is completed in this test, so the service needs no hand-off.
  auto service = Service(HandOff::None);
  constexpr int kWriters = 8;
  // Counts the rows that really hold the name: in the folder, in the live slot and not in the
  // trash. The name must be passed in its normalised form.
  const auto live_files = [&](const files::Folder& folder, const std::string& name) {
    return Count(
        "SELECT COUNT(*) FROM file_files WHERE folder_id = ? AND name_normalized = ? AND name_slot = 'live' AND "
        "deleted_at IS NULL",
        {folder.id, name});
  };
  const auto live_folders = [&](const files::Folder* parent, const std::string& name) {
    // In SQL a comparison with NULL is never true, so the top level needs a condition of its own
    // and no parameter. When there is a parent, its id must come before the name to match the
    // order of the placeholders.
    const std::string where = parent ? "parent_id = ?" : "parent_id IS NULL";
    core::db::Params params;
    if (parent) params.emplace_back(parent->id);
    params.emplace_back(name);
    return Count("SELECT COUNT(*) FROM file_folders WHERE " + where +
                     " AND name_normalized = ? AND name_slot = 'live' AND deleted_at IS NULL",
                 std::move(params));
  };
  // Demands exactly one success and a duplicate name as the error of every other call. A deadlock
  // or a lock timeout reaching the caller would therefore fail the test as well.
  const auto one_winner = [&](const std::vector<kernel::Result<void>>& results) {
    int won = 0;
    for (const auto& r : results) {
      if (r) {
        ++won;
      } else {
        EXPECT_TRUE(r.error().Is(files::ErrDuplicateName())) << r.error().Message();
      }
    }
    EXPECT_EQ(won, 1);
  };
  // Drops the returned file or folder and keeps only success or error, so that all kinds of writes
  // can be judged by one_winner.
  const auto done = [](const auto& r) -> kernel::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };

  // Repeated because a race does not show in each run. The round's number goes into the folder
  // names and keeps the rounds apart.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = std::to_string(round);
    {
      SCOPED_TRACE("file renames");
      files::Folder folder = MakeFolder("Renames " + tag);
      std::vector<files::File> nodes;
      for (int i = 0; i < kWriters; ++i) nodes.push_back(MakeFile(folder, "f" + std::to_string(i) + ".txt"));
      one_winner(testenv::AtOnce(kWriters, [&](int i) {
        return done(service->MoveFileNode(ctx_, nodes[i].id, {.name = "same.txt", .actor_id = actor_}));
      }));
      EXPECT_EQ(live_files(folder, "same.txt"), 1);
      // The losers are still in the folder under their old names, so all eight rows must be there;
      // only the name is won by one.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM file_files WHERE folder_id = ?", {folder.id}), kWriters);
    }
    {
      SCOPED_TRACE("file moves");
      files::Folder target = MakeFolder("Target " + tag);
      std::vector<files::File> nodes;
      for (int i = 0; i < kWriters; ++i) {
        // Each file starts in a folder of its own, so the equal names clash only in the target and
        // not before the race.
        nodes.push_back(MakeFile(MakeFolder("From " + tag + "-" + std::to_string(i)), "same.txt"));
      }
      one_winner(testenv::AtOnce(kWriters, [&](int i) {
        return done(service->MoveFileNode(ctx_, nodes[i].id,
                                          {.folder_id = target.id, .folder_provided = true, .actor_id = actor_}));
      }));
      EXPECT_EQ(live_files(target, "same.txt"), 1);
    }
    {
      SCOPED_TRACE("file restores");
      files::Folder folder = MakeFolder("Restores " + tag);
      std::vector<files::File> nodes;
      for (int i = 0; i < kWriters; ++i) {
        nodes.push_back(MakeFile(folder, "same.txt", "ready"));
        // Each file is trashed before the next is made, so at most one of them is live at any time
        // until the restores begin.
        ASSERT_TRUE(file_store_->Delete(ctx_, nodes.back().id, actor_, std::nullopt).has_value());
      }
      one_winner(testenv::AtOnce(kWriters,
                                 [&](int i) { return service->RestoreFile(ctx_, nodes[i].id, Id(), false, actor_); }));
      EXPECT_EQ(live_files(folder, "same.txt"), 1);
    }
    for (const bool top : {false, true}) {
      SCOPED_TRACE(top ? "top-level folder creations" : "folder creations");
      files::Folder parent = MakeFolder("Created in " + tag);
      // A null parent stands for the top level, both for the request, which then gets an empty id,
      // and for the count afterwards.
      const files::Folder* under = top ? nullptr : &parent;
      const std::string name = "new-" + tag;
      one_winner(testenv::AtOnce(kWriters, [&](int) {
        return done(
            service->CreateFolderNode(ctx_, {.name = name, .parent_id = under ? under->id : Id(), .actor_id = actor_}));
      }));
      EXPECT_EQ(live_folders(under, name), 1);
    }
    for (const bool top : {false, true}) {
      SCOPED_TRACE(top ? "top-level folder renames" : "folder renames");
      files::Folder parent = MakeFolder("Parent " + tag);
      const files::Folder* under = top ? nullptr : &parent;
      std::vector<files::Folder> nodes;
      for (int i = 0; i < kWriters; ++i) nodes.push_back(MakeFolder("d" + tag + std::to_string(i), under));
      const std::string name = "same-" + tag;
      // Gives only a name, so the folders stay under their parent and the clash comes from the
      // rename alone.
      one_winner(testenv::AtOnce(kWriters, [&](int i) {
        return done(service->MoveFolderNode(ctx_, nodes[i].id, {.name = name, .actor_id = actor_}));
      }));
      EXPECT_EQ(live_folders(under, name), 1);
    }
  }
}

// A cancellation at the same moment as the completion of one intent, on the
// direct and on the outbox hand-off: one of them wins, and a file that was
// recorded keeps its object.
TEST_F(FileManagerServiceTest, ACancelRacingACompletionNeverLeavesAFileWithoutItsObject) {
  for (const HandOff hand_off : {HandOff::Queue, HandOff::Outbox}) {
    SCOPED_TRACE(hand_off == HandOff::Queue ? "direct" : "outbox");
    auto service = Service(hand_off);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      // Each round uses up its intent, whichever side wins, so the next needs a new one with a new
      // object.
      auto grant = Request(*service, "race.txt", 5);
      ASSERT_EQ(Put(grant, "hello"), 200);
      // Starts as an error, so a completion that did not run is not taken for a success.
      kernel::Result<files::File> completed = std::unexpected(kernel::Error("not run"));
      kernel::Result<void> cancelled;
      testenv::AtOnce({[&] { completed = Complete(*service, grant); },
                       [&] {
                         cancelled = service->CancelFileUploadIntent(
                             ctx_, {.upload_intent_id = grant.upload_intent_id, .actor_id = actor_});
                       }});
      // Exactly one of the two may succeed. Both succeeding could delete the object of a recorded
      // file, and both failing would leave the client without an outcome.
      EXPECT_NE(completed.has_value(), cancelled.has_value());
      if (completed && !cancelled) {
        EXPECT_TRUE(cancelled.error().Is(files::ErrUploadIntentAlreadyComplete())) << cancelled.error().Message();
        EXPECT_EQ(FilesWithKey(grant.object_key), 1);
        // The losing cancellation must not have removed the object before it found out that it had
        // lost.
        EXPECT_TRUE(storage_->HeadObject(ctx_, grant.object_key).has_value());
        EXPECT_EQ(IntentStatus(grant.upload_intent_id), "completed");
      } else if (cancelled) {
        // The cancellation won, so there is no file row and the intent is closed. The completion's
        // own error is not fixed here.
        EXPECT_EQ(FilesWithKey(grant.object_key), 0);
        EXPECT_EQ(IntentStatus(grant.upload_intent_id), "expired");
      }
    }
  }
}

// The first uses of the hidden root at the same moment make one.
TEST_F(FileManagerServiceTest, ParallelFirstUsesMakeOneHiddenRoot) {
  auto service = Service(HandOff::None);
  auto roots = testenv::AtOnce(8, [&](int) { return service->GetOrCreateSystemRootFolder(ctx_); });
  for (const auto& r : roots) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // All callers must be given the same folder, including those that lost the race to create it.
    EXPECT_EQ(r->id, roots.front()->id);
  }
  // Equal ids alone would not reveal a second row that nobody was given, so the table is counted
  // too. A plain unique key on the parent would not exclude one, because NULL values do not count
  // as equal there.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_folders WHERE parent_id IS NULL AND name_normalized = ?",
                  {std::string(files::kSystemRootFolderName)}),
            1);
}

// Eight placements at the same moment of one requested name into one folder,
// finalised uploads and completed upload intents: each file gets a name of
// its own, the name first and then the indexed ones, none twice.
TEST_F(FileManagerServiceTest, ParallelPlacementsOfOneNameInOneFolderGetOneNameEach) {
  auto service = Service(HandOff::Outbox);
  constexpr int kWriters = 8;
  // For eight writers the names are "scan.pdf" and "scan (1).pdf" to "scan (7).pdf". No index may
  // be left out, even when writers collide and have to choose again.
  std::set<std::string> expected{"scan.pdf"};
  for (int n = 1; n < kWriters; ++n) expected.insert("scan (" + std::to_string(n) + ").pdf");
  const auto names_in = [&](const files::Folder& folder) {
    // A multiset keeps a name that occurs twice. The comparison as a set would hide it, and the
    // size check in each_name_once brings it out.
    std::multiset<std::string> out;
    auto rows = pool_->Query(ctx_,
                             "SELECT name_normalized FROM file_files WHERE folder_id = ? AND name_slot = 'live' AND "
                             "deleted_at IS NULL",
                             {folder.id});
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out.insert(r.Get<std::string>(0));
    }
    return out;
  };
  const auto each_name_once = [&](const files::Folder& folder) {
    const auto names = names_in(folder);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), expected.size());
  };
  // Eight results can fill the expected set only if all their names differ. The ASSERT inside
  // leaves just this lambda, so the check of the folder after it still runs.
  const auto all_placed = [&](const std::vector<kernel::Result<files::File>>& results) {
    std::set<std::string> names;
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      names.insert(r->name);
    }
    EXPECT_EQ(names, expected);
  };

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = std::to_string(round);
    {
      SCOPED_TRACE("finalised uploads");
      files::Folder inbox = MakeFolder("Inbox " + tag);
      files::Folder target = MakeFolder("Finalised " + tag);
      std::vector<files::File> nodes;
      for (int i = 0; i < kWriters; ++i)
        nodes.push_back(MakeFile(inbox, "f" + std::to_string(i) + ".pdf", "validated"));
      all_placed(testenv::AtOnce(kWriters, [&](int i) {
        return service->CreateFileNodeFromUpload(ctx_, {.upload_file_id = nodes[i].id,
                                                        .folder_id = target.id,
                                                        .folder_provided = true,
                                                        .name = "scan.pdf",
                                                        .actor_id = actor_});
      }));
      each_name_once(target);
    }
    {
      SCOPED_TRACE("upload intents");
      files::Folder target = MakeFolder("Placed " + tag);
      std::vector<files::FileUploadIntentGrant> grants;
      for (int i = 0; i < kWriters; ++i) {
        // All eight may ask for the same name, since a request and an upload do not reserve it.
        // The uploads are finished before the race, so only completion and placement run in
        // parallel.
        grants.push_back(Request(*service, "scan.pdf", 5, "application/pdf"));
        ASSERT_EQ(Put(grants.back(), "%PDF-"), 200);
      }
      all_placed(testenv::AtOnce(kWriters, [&](int i) {
        return service->CreateFileNodeFromUploadIntent(ctx_, {.upload_intent_id = grants[i].upload_intent_id,
                                                              .folder_id = target.id,
                                                              .folder_provided = true,
                                                              .name = "scan.pdf",
                                                              .actor_id = actor_});
      }));
      each_name_once(target);
    }
  }
}

// The tree is Top with Mid and Side below it, and Leaf below Mid. Mid is trashed, so the way from
// Leaf up to Top leads through a folder that must be skipped but must not end the walk.
TEST_F(FileManagerServiceTest, TouchReachesEveryAncestorOnceAndPassesOverTrash) {
  auto service = Service(HandOff::None);
  files::Folder top = MakeFolder("Top");
  files::Folder mid = MakeFolder("Mid", &top);
  files::Folder leaf = MakeFolder("Leaf", &mid);
  files::Folder side = MakeFolder("Side", &top);
  ASSERT_TRUE(folder_store_->Delete(ctx_, mid.id, Id(), std::nullopt).has_value());
  const Id mid_updater = Reload(mid).updated_by;
  // Takes away the statements recorded during preparation, so that the count at the end covers the
  // touch alone.
  TakeStatements();

  // Leaf is given twice and one id is empty. The repeat must not cause a second write, and the
  // empty id must be passed over without an error.
  ASSERT_TRUE(service->touchFolders(ctx_, actor_, {leaf.id, side.id, leaf.id, Id()}).has_value());
  const auto l = Reload(leaf), t = Reload(top), s = Reload(side), m = Reload(mid);
  EXPECT_EQ(l.updated_by, actor_);
  EXPECT_EQ(t.updated_by, actor_);
  EXPECT_EQ(s.updated_by, actor_);
  EXPECT_EQ(m.updated_by, mid_updater);
  // All touched folders get one and the same time, which also shows that they belong to one
  // change.
  EXPECT_EQ(l.updated_at, t.updated_at);
  EXPECT_EQ(s.updated_at, t.updated_at);
  // Three updates are Leaf, Side and Top. Top is reached from both branches but written once, and
  // Mid is not written at all.
  const auto statements = TakeStatements();
  EXPECT_EQ(
      std::count_if(statements.begin(), statements.end(), [](const std::string& q) { return q.starts_with("UPDATE"); }),
      3)
      << "each folder once";
}

TEST_F(FileManagerServiceTest, TheLifecycleTagFollowsTheSwitch) {
  for (bool tagging : {true, false}) {
    SCOPED_TRACE(tagging ? "on" : "off");
    auto service = Service(HandOff::Queue, tagging);
    files::File file = Uploaded(*service, "t.txt");
    // The tag is set in the background after the completion has answered. Without this wait the
    // tags might be read before they are there.
    service->WaitForBackgroundTasks();
    const std::string tags = TagsOf(file.object_key);
    if (tagging) {
      EXPECT_THAT(tags, HasSubstr("<Key>gc</Key><Value>temp</Value>"));
    } else {
      EXPECT_THAT(tags, ::testing::Not(HasSubstr("<Key>gc</Key>")));
    }
  }
  // Looks at the log of both passes. A failed tagging does not reach the caller, so the log is
  // where it would be noticed.
  EXPECT_THAT(log_->Lines(), ::testing::Each(::testing::Not(HasSubstr("failed to apply lifecycle object tag"))));
}

// Here the service itself receives the bytes and stores them, without an intent or a client
// upload. The hand-off that follows has the same two outcomes as after a completed intent.
TEST_F(FileManagerServiceTest, DirectUploadStoresObjectAndRow) {
  for (HandOff path : {HandOff::Outbox, HandOff::None}) {
    SCOPED_TRACE(path == HandOff::Outbox ? "outbox" : "no queue");
    auto service = Service(path);
    std::istringstream body("direct bytes");
    // The declared size is the length of "direct bytes", 12. No content type is given, so the
    // default type is expected.
    auto file = service->UploadFileNode(ctx_, {.name = "d.bin", .size_bytes = 12, .body = &body, .actor_id = actor_});
    if (path == HandOff::Outbox) {
      ASSERT_TRUE(file.has_value()) << file.error().Message();
      EXPECT_EQ(file->mime_type, "application/octet-stream");
      EXPECT_EQ(storage_->HeadObject(ctx_, file->object_key)->size_bytes, 12);
      // The outbox pass runs first, so its message is the only one in the table.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM file_processing_outbox_messages"), 1);
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_TRUE(file.error().Is(files::ErrFileProcessingQueueDisabled()));
      auto failed = Count(
          "SELECT COUNT(*) FROM file_files WHERE status = 'failed' AND "
          "failure_reason = 'file processing queue is not configured'");
      EXPECT_EQ(failed, 1);
    }
  }
}

// Covers the default retention of 720 hours, which is 30 days, and the sort keys that a listing
// accepts.
TEST_F(FileManagerServiceTest, SortTableAndDefaults) {
  auto service = Service(HandOff::None);
  EXPECT_EQ(service->trash_retention(), std::chrono::hours(720));
  EXPECT_EQ(service->defaultTrashPurgeAt(files::TimePoint{}), files::TimePoint{} + std::chrono::hours(720));
  files::FileManagerServiceDependencies none;
  // A retention of zero switches the purge date off: the result is then empty and not the moment
  // of deletion itself.
  none.trash_retention = std::chrono::nanoseconds(0);
  files::FileManagerService no_purge(folder_store_, file_store_, nullptr, none);
  EXPECT_FALSE(no_purge.defaultTrashPurgeAt(files::TimePoint{}).has_value());

  files::Folder f = MakeFolder("F");
  // The sizes are chosen so that order by name and order by size differ in both directions: by
  // falling size the files read "acb", by rising size "bca", by name "abc".
  for (const auto& [name, size] : {std::pair{"b", 1}, std::pair{"a", 3}, std::pair{"c", 2}}) {
    files::File file = MakeFile(f, name, "ready");
    file.size_bytes = static_cast<std::uint64_t>(size);
    file.name_slot = "live";
    ASSERT_TRUE(service->UpdateFile(ctx_, file).has_value());
  }
  // Joins the file names in the order of the page, so that one short string shows the whole order.
  auto names = [&](std::string_view sort) {
    auto page = service->ListFilesByFolder(ctx_, f.id, sort, 0, 0);
    EXPECT_TRUE(page.has_value());
    std::string out;
    for (const auto& file : page->rows) out += file.name;
    return out;
  };
  EXPECT_EQ(names("-size_bytes"), "acb");
  EXPECT_EQ(names("size_bytes"), "bca");
  // A sort key must match exactly. A leading space or capital letters make it unknown, and the
  // listing then falls back to rising names without an error.
  EXPECT_EQ(names(" -size_bytes"), "abc");
  EXPECT_EQ(names("-SIZE_BYTES"), "abc");
  EXPECT_EQ(names("-name"), "cba");
}

}  // namespace
