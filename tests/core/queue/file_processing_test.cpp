// The file-processing message: its wire bytes, FIFO ids, validation texts,
// the reading side, the enqueuer's records, and a direct enqueue received
// from the local SQS.
#include "core/queue/file_processing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <mutex>

#include "core/queue/sqs.hpp"
#include "kernel/id.hpp"
#include "support/environment.hpp"
#include "support/log_capture.hpp"

namespace {

namespace queue = core::queue;
namespace json = boost::json;

constexpr const char* kFileUUID = "018f3abc-def0-7abc-9def-0123456789ab";

// Only the fields that validation insists on are set. There is no job id, type, uploader, size or
// creation time, so the tests can see what the serializer fills in and what it leaves out.
queue::FileProcessingJob MinimalJob() {
  return {.file_uuid = kFileUUID, .bucket = "uploads", .object_key = "files/2025/03/05/abc.pdf"};
}

using testenv::LineSink;

class FakeProducer final : public queue::QueueProducer {
 public:
  std::string Backend() const override { return "fake"; }
  kernel::Result<void> Publish(const kernel::Context&, const queue::OutboundMessage& m) override {
    // The message is recorded before the failure is decided, so a refused publish is in published
    // too. The logging test needs that to compare the id in the error record.
    published.push_back(m);
    if (fail) return kernel::Fail("queue down");
    return {};
  }
  std::vector<queue::OutboundMessage> published;
  bool fail = false;
};

// Boost.JSON objects keep the order in which members were inserted, and parsing inserts them as
// they are written. Comparing this list therefore checks the order on the wire as well as the
// names.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

TEST(FileProcessingMessage, MinimalJobBytesCarryOneIdEverywhere) {
  // The arguments are schema version, queue type and message group. Left empty, they give version
  // v1 and a queue that is not FIFO.
  auto serializer = queue::NewFileProcessingJSONSerializer("", "", "");
  auto message = serializer->Serialize({}, MinimalJob());
  ASSERT_TRUE(message.has_value()) << message.error().Message();

  const json::object body = json::parse(message->body).as_object();
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"version", "message_id", "kind", "occurred_at", "correlation_id",
                                                  "trace_id", "idempotency_key", "payload"}));
  const json::object& payload = body.at("payload").as_object();
  // mime_type and uploaded_by are left out when the job has none, while size_bytes is written even
  // when it is 0.
  EXPECT_EQ(Keys(payload), (std::vector<std::string>{"job_id", "file_uuid", "bucket", "object_key", "size_bytes",
                                                     "created_at", "trace_id", "request_id"}));
  const std::string id = message->id;
  // The version of a UUID is the upper half of its byte 6. In an id whose third group is 7abc that
  // byte is 0x7a, and shifting it right by 4 leaves 7.
  EXPECT_EQ(kernel::Id::Parse(id)->Data()[6] >> 4, 7) << "a UUIDv7";
  EXPECT_EQ(body.at("version"), "v1");
  EXPECT_EQ(body.at("kind"), "file_manager.processing");
  // The job brings no ids of its own, so the one generated message id has to fill each of these
  // places, in the envelope and in the payload.
  for (const auto* key : {"message_id", "correlation_id", "trace_id", "idempotency_key"}) {
    EXPECT_EQ(body.at(key).as_string(), id) << key;
  }
  for (const auto* key : {"job_id", "trace_id", "request_id"}) EXPECT_EQ(payload.at(key).as_string(), id) << key;
  EXPECT_EQ(payload.at("size_bytes"), 0);
  // RFC 3339 in UTC, the fraction without trailing zeros.
  const std::string occurred(body.at("occurred_at").as_string());
  EXPECT_EQ(occurred.back(), 'Z');
  EXPECT_NE(occurred.substr(occurred.size() - 2, 1), "0");
  // The job has no creation time, so it gets the very text of occurred_at. Two separate readings
  // of the clock could differ in the fraction.
  EXPECT_EQ(payload.at("created_at"), body.at("occurred_at"));

  // The maps are compared whole, so an attribute added to or dropped from the serializer fails
  // here.
  EXPECT_EQ(message->attributes, (std::map<std::string, std::string>{{"job_type", "file_processing"},
                                                                      {"message_kind", "file_manager.processing"},
                                                                      {"message_id", id},
                                                                      {"correlation_id", id},
                                                                      {"trace_id", id},
                                                                      {"schema_version", "v1"},
                                                                      {"file_uuid", kFileUUID}}));
  // Group and deduplication ids belong to FIFO queues and stay empty for the default type.
  EXPECT_TRUE(message->message_group_id.empty());
  EXPECT_TRUE(message->deduplication_id.empty());
}

TEST(FileProcessingMessage, CanonicalJobAndFIFOIds) {
  auto job = MinimalJob();
  job.mime_type = "  Image/PNG; charset=X ";
  job.uploaded_by = " 018f3abc-def0-7abc-9def-0123456789ac ";
  job.size_bytes = 42;
  job.job_id = " job-7 ";

  // Settings are trimmed and the queue type is lower-cased, so " FIFO " still switches the FIFO
  // ids on. The blank group falls back to "file-processing".
  auto fifo = queue::NewFileProcessingJSONSerializer(" v2 ", " FIFO ", "");
  EXPECT_EQ(fifo->settings().queue_type, "fifo");
  auto message = fifo->Serialize({}, job);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->message_group_id, "file-processing");
  // A job id given by the caller, once trimmed, becomes both the deduplication id and the
  // idempotency key, so two messages for the same job share them.
  EXPECT_EQ(message->deduplication_id, "job-7");
  const json::object body = json::parse(message->body).as_object();
  EXPECT_EQ(body.at("version"), "v2");
  EXPECT_EQ(body.at("idempotency_key"), "job-7");
  // The type is trimmed and lower-cased as a whole, and its parameter is kept.
  EXPECT_EQ(body.at("payload").at("mime_type"), "image/png; charset=x");
  EXPECT_EQ(body.at("payload").at("uploaded_by"), "018f3abc-def0-7abc-9def-0123456789ac");
  EXPECT_EQ(body.at("payload").at("size_bytes"), 42);

  // A configured group replaces the default after trimming. With no job id the deduplication id
  // falls back to the message id, which is new for each message.
  auto grouped = queue::NewFileProcessingJSONSerializer("", "fifo", " g1 ")->Serialize({}, MinimalJob());
  ASSERT_TRUE(grouped.has_value());
  EXPECT_EQ(grouped->message_group_id, "g1");
  EXPECT_EQ(grouped->deduplication_id, grouped->id);
}

TEST(FileProcessingMessage, ValidationFailuresReadAsTwoLines) {
  struct Case {
    std::function<void(queue::FileProcessingJob&)> change;
    std::string detail;
  };
  // Each change is applied to a fresh valid job. The third row has two oddities: its UUID in
  // capitals with underscores is accepted, so the error is about the empty bucket.
  const std::vector<Case> cases = {
      {[](auto& j) { j.file_uuid = "  "; }, "file uuid is required"},
      {[](auto& j) { j.file_uuid = "not-a-uuid"; }, "file uuid is invalid"},
      {[](auto& j) { j.file_uuid = "018F3ABC_DEF0_7ABC_9DEF_0123456789AB"; j.bucket = ""; }, "bucket is required"},
      {[](auto& j) { j.object_key = " "; }, "object key is required"},
      {[](auto& j) { j.size_bytes = -1; }, "size bytes must be non-negative"},
  };
  auto serializer = queue::NewFileProcessingJSONSerializer("", "", "");
  for (const auto& c : cases) {
    auto job = MinimalJob();
    c.change(job);
    auto message = serializer->Serialize({}, job);
    ASSERT_FALSE(message.has_value()) << c.detail;
    // The first line is the text of the general error and the second is the detail. Callers can
    // test for the general error with Is and need not compare texts.
    EXPECT_EQ(message.error().Message(), "invalid file processing job\n" + c.detail);
    EXPECT_TRUE(message.error().Is(queue::ErrInvalidFileProcessingJob()));
  }
}

TEST(FileProcessingMessage, DeserializeChecksAndCompletes) {
  auto serializer = queue::NewFileProcessingJSONSerializer("", "", "");
  const std::string payload = R"({"file_uuid":")" + std::string(kFileUUID) +
                              R"(","bucket":"b","object_key":"k","size_bytes":3})";
  // head holds the envelope's members without braces. It must not be empty, because a comma
  // follows it directly.
  auto body = [&](std::string head) { return "{" + head + R"(,"payload":)" + payload + "}"; };

  // Kind in capitals; no correlation, trace or idempotency ids; no created_at.
  auto ok = serializer->Deserialize(
      body(R"("version":"v1","message_id":"m-1","kind":"FILE_MANAGER.PROCESSING","occurred_at":"2025-03-05T10:00:00.5Z")"),
      nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // Ids missing from the message are completed from message_id, the same fallback that Serialize
  // applies when writing.
  EXPECT_EQ(ok->correlation_id, "m-1");
  EXPECT_EQ(ok->trace_id, "m-1");
  EXPECT_EQ(ok->idempotency_key, "m-1");
  EXPECT_TRUE(ok->payload.created_at.has_value());
  EXPECT_EQ(ok->payload.size_bytes, 3);

  // Just one fault is reported, and the order of the checks decides which. The third row has a
  // blank version and no occurred_at, and the version is named. In the last row the job's own two
  // lines follow the envelope's line, making three.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {body(R"("version":"v1","message_id":"m","kind":"email.dispatch","occurred_at":"2025-03-05T10:00:00Z")"),
       "invalid file processing envelope\nunsupported message kind"},
      {body(R"("version":"v1","message_id":"m","kind":"file_manager.processing")"),
       "invalid file processing envelope\noccurred at is required"},
      {body(R"("version":" ","message_id":"m","kind":"file_manager.processing")"),
       "invalid file processing envelope\nversion is required"},
      {R"({"version":"v1","message_id":"m","kind":"file_manager.processing","occurred_at":"2025-03-05T10:00:00Z",)"
       R"("payload":{"file_uuid":"","bucket":"b","object_key":"k"}})",
       "invalid file processing envelope\ninvalid file processing job\nfile uuid is required"},
  };
  for (const auto& [text, want] : refused) {
    auto got = serializer->Deserialize(text, nullptr);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_TRUE(got.error().Is(queue::ErrInvalidFileProcessingEnvelope()));
  }
  // Text that is not JSON counts as an invalid envelope too, so a reader has one error to test
  // for. The parser's wording is not fixed here.
  auto broken = serializer->Deserialize("{not json", nullptr);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Is(queue::ErrInvalidFileProcessingEnvelope()));
  // A null envelope is refused with the general text alone, with no second line.
  EXPECT_EQ(queue::validateFileProcessingEnvelope(nullptr).error().Message(), "invalid file processing envelope");

  // What Serialize writes reads back as the same envelope.
  auto message = serializer->Serialize({}, MinimalJob());
  ASSERT_TRUE(message.has_value());
  auto back = serializer->Deserialize(message->body, &message->attributes);
  ASSERT_TRUE(back.has_value());
  // Encoding the envelope again must give the same bytes, which would show a lost field, a changed
  // order of members or a timestamp that reads back differently.
  EXPECT_EQ(queue::EncodeFileProcessingEnvelope(*back), message->body);
}

TEST(FileProcessingEnqueuer, LogsOneRecordPerPublish) {
  auto sink = std::make_shared<LineSink>();
  auto producer = std::make_shared<FakeProducer>();
  // Logging at debug level lets every record through to the sink, so the count of lines below is
  // the count of records written.
  queue::FileProcessingEnqueuer enqueuer(queue::NewFileProcessingJSONSerializer("", "", ""), producer,
                                         kernel::log::Logger(kernel::log::Level::Debug, kernel::log::Format::JSON, sink));
  auto job = MinimalJob();
  // The padding shows that the record carries the trimmed UUID, since it is compared with
  // kFileUUID below.
  job.file_uuid = std::string(" ") + kFileUUID + " ";
  ASSERT_TRUE(enqueuer.Enqueue({}, job).has_value());
  producer->fail = true;
  auto failed = enqueuer.Enqueue({}, job);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "queue down");
  // The job now fails validation before the producer is reached. The producer is still set to
  // fail, yet the error is the invalid job, and neither published nor the log grows.
  job.bucket = "";
  EXPECT_TRUE(enqueuer.Enqueue({}, job).error().Is(queue::ErrInvalidFileProcessingJob()));

  ASSERT_EQ(sink->Lines().size(), 2u) << "a refused job logs nothing";
  ASSERT_EQ(producer->published.size(), 2u);
  // Level, message and whether an error member is present, in the order of the two calls that
  // reached the producer. Line i of the log thus belongs to published[i].
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"INFO", "file queue published", false}, {"ERROR", "file queue publish failed", true}};
  for (std::size_t i = 0; i < 2; ++i) {
    const json::object record = json::parse(sink->Lines()[i]).as_object();
    EXPECT_EQ(record.at("level"), std::get<0>(want[i]).c_str());
    EXPECT_EQ(record.at("msg"), std::get<1>(want[i]).c_str());
    EXPECT_EQ(record.at("backend"), "fake");
    EXPECT_EQ(record.at("message_id"), producer->published[i].id.c_str());
    EXPECT_EQ(record.at("file_uuid"), kFileUUID);
    EXPECT_EQ(record.at("correlation_id"), producer->published[i].id.c_str());
    EXPECT_EQ(record.contains("error"), std::get<2>(want[i]));
  }
}

TEST(FileProcessingProducer, PublishesToALocalFIFOQueue) {
  kernel::config::SQSConfig sqs_cfg;
  sqs_cfg.Region = testenv::Aws().region;
  sqs_cfg.Endpoint = testenv::Aws().endpoint;
  // A plain http endpoint is refused unless this is set.
  sqs_cfg.AllowInsecureEndpoint = true;
  // The client has to exist before it can create the queue, so the real URL is filled in only
  // after CreateQueue has answered.
  sqs_cfg.QueueURL = "http://unused/q";
  auto client = queue::sqs::NewClient({}, sqs_cfg);
  ASSERT_TRUE(client.has_value());
  // SQS requires the name of a FIFO queue to end in .fifo and takes attribute values as strings,
  // hence "true" in quotes. The process id keeps runs on the same local service apart.
  auto created = (*client)->Call({}, "CreateQueue",
                                 json::object{{"QueueName", "files-" + std::to_string(::getpid()) + ".fifo"},
                                              {"Attributes", json::object{{"FifoQueue", "true"}}}});
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // The URL, type and group must all be in place before the producer is built from this
  // configuration below.
  sqs_cfg.QueueURL = std::string(created->at("QueueUrl").as_string());
  sqs_cfg.QueueType = "fifo";
  sqs_cfg.MessageGroupID = "uploads";

  kernel::config::FileQueueConfig queue_cfg;
  queue_cfg.MessageSchemaVersion = "v1";
  // At error level the INFO record of a successful publish is dropped.
  const kernel::log::Logger quiet(kernel::log::Level::Error, kernel::log::Format::JSON,
                                  std::make_shared<LineSink>());
  auto producer = queue::NewFileProcessingProducer({}, queue_cfg, sqs_cfg, nullptr, &quiet);
  ASSERT_TRUE(producer.has_value()) << producer.error().Message();
  ASSERT_TRUE((*producer)->Enqueue({}, MinimalJob()).has_value());

  // SQS returns system and message attributes only when they are asked for, so both lists name
  // All. Asking for up to 10 messages lets a second copy show up in the size check, and the wait
  // of one second gives the message time to appear.
  auto answer = (*client)->Call({}, "ReceiveMessage",
                                json::object{{"QueueUrl", sqs_cfg.QueueURL},
                                             {"MaxNumberOfMessages", 10},
                                             {"WaitTimeSeconds", 1},
                                             {"AttributeNames", json::array{"All"}},
                                             {"MessageAttributeNames", json::array{"All"}}});
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  const auto& messages = answer->at("Messages").as_array();
  ASSERT_EQ(messages.size(), 1u);
  const json::object& m = messages[0].as_object();
  const json::object body = json::parse(m.at("Body").as_string()).as_object();
  // The id is generated during Enqueue, so it is read from the received body. The deduplication id
  // and the message_id attribute are then held against it, which checks that all three survive the
  // trip through the queue.
  const std::string id(body.at("message_id").as_string());
  EXPECT_EQ(m.at("Attributes").at("MessageGroupId"), "uploads");
  EXPECT_EQ(m.at("Attributes").at("MessageDeduplicationId").as_string(), id);
  const json::object& attributes = m.at("MessageAttributes").as_object();
  EXPECT_EQ(attributes.size(), 7u);
  EXPECT_EQ(attributes.at("file_uuid").at("StringValue"), kFileUUID);
  EXPECT_EQ(attributes.at("job_type").at("StringValue"), "file_processing");
  EXPECT_EQ(attributes.at("message_id").at("StringValue").as_string(), id);
}

}  // namespace
