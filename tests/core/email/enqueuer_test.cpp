// The enqueuer's log records, the adapter and the no-op queue, outbox rows
// made from messages and rebuilt from the table, and the e-mail producer
// builder against the local SQS.
#include "core/email/enqueuer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "core/db/migrate.hpp"
#include "core/email/producer.hpp"
#include "core/queue/outbox.hpp"
#include "core/queue/sqs.hpp"
#include "support/database_fixture.hpp"
#include "support/environment.hpp"
#include "support/local_sqs.hpp"

namespace {

namespace email = core::email;
namespace json = boost::json;
using core::queue::OutboundMessage;

// Keeps log lines in memory. The lock guards writers only; tests read lines directly, which relies
// on logging being finished when Enqueue returns.
class CaptureSink final : public kernel::log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Stands in for a real queue and can be told to fail.
class FakeProducer final : public core::queue::QueueProducer {
 public:
  std::string Backend() const override { return "fake"; }
  kernel::Result<void> Publish(const kernel::Context&, const OutboundMessage& m) override {
    // Recorded before the failure check, so a refused publish still shows that the message got
    // this far.
    published.push_back(m);
    if (fail) return kernel::Fail("queue down");
    return {};
  }
  std::vector<OutboundMessage> published;
  bool fail = false;
};

// The display name and the capitals are deliberate: they give the leak checks something to find
// and the recipient hash something to normalise. No job id is set, so the serializer has to supply
// one.
email::EmailJob Job() {
  return {.message_type = "password_reset", .to = "Ana <Ana@Example.org>", .subject = "s", .text_body = "b"};
}

// Wires an enqueuer to a capturing sink and a fake producer. Member order matters: the initialiser
// of enqueuer reads producer and sink, so both must be declared before it.
struct Enqueued {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<FakeProducer> producer = std::make_shared<FakeProducer>();
  std::shared_ptr<email::EmailEnqueuer> enqueuer =
      email::NewEmailEnqueuer(email::NewJSONSerializer("v1", false, "standard", ""), producer,
                              kernel::log::Logger(kernel::log::Level::Debug, kernel::log::Format::JSON, sink));

  // Returns the single logged record. With no line at all it gives an empty object, so the test
  // goes on to fail at the first at() lookup and does not index an empty vector.
  json::object OnlyRecord() {
    EXPECT_EQ(sink->lines.size(), 1u);
    return sink->lines.empty() ? json::object() : json::parse(sink->lines[0]).as_object();
  }
};

TEST(EmailEnqueuer, LogsPublishedAndFailedSendsWithoutTheAddress) {
  {
    // Each block builds its own Enqueued, so the line and message counts start from zero.
    Enqueued e;
    ASSERT_TRUE(e.enqueuer->Enqueue({}, Job()).has_value());
    ASSERT_EQ(e.producer->published.size(), 1u);
    const auto& m = e.producer->published[0];
    auto record = e.OnlyRecord();
    EXPECT_EQ(record.at("level"), "INFO");
    EXPECT_EQ(record.at("msg"), "queue published");
    EXPECT_EQ(record.at("backend"), "fake");
    EXPECT_EQ(record.at("message_id"), m.id.c_str());
    EXPECT_EQ(record.at("job_type"), "password_reset");
    // The hash is what lets log readers link records of one recipient, as the recipient itself is
    // kept out.
    EXPECT_EQ(record.at("recipient_hash"), Job().RecipientHash().c_str());
    EXPECT_EQ(record.at("correlation_id"), m.attributes.at("correlation_id").c_str());
    EXPECT_FALSE(record.contains("error"));
    // The search text leaves out the first letter so that it matches both "Example" and "example",
    // whichever case a leaked recipient would have.
    EXPECT_EQ(e.sink->lines[0].find("xample"), std::string::npos) << e.sink->lines[0];
  }
  {
    Enqueued e;
    // Takes effect although the enqueuer is already built, because both share the same producer
    // object.
    e.producer->fail = true;
    auto sent = e.enqueuer->Enqueue({}, Job());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Message(), "queue down");
    auto record = e.OnlyRecord();
    EXPECT_EQ(record.at("level"), "ERROR");
    EXPECT_EQ(record.at("msg"), "queue publish failed");
    EXPECT_EQ(record.at("error"), "queue down");
    EXPECT_EQ(record.at("recipient_hash"), Job().RecipientHash().c_str());
    EXPECT_EQ(e.sink->lines[0].find("xample"), std::string::npos) << e.sink->lines[0];
  }
  {
    Enqueued e;
    auto bad = Job();
    // The job is refused while being serialised, before the producer is called, hence neither a
    // message nor a log line.
    bad.to = "not an address";
    auto refused = e.enqueuer->Enqueue({}, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(email::ErrInvalidEmailJob()));
    EXPECT_TRUE(e.producer->published.empty());
    EXPECT_TRUE(e.sink->lines.empty()) << "a serialisation failure logs nothing";
  }
}

TEST(EmailEnqueuer, AdapterHandsOnAndNoopDrops) {
  Enqueued e;
  // A failing producer proves more than a working one: its error has to come back through the
  // adapter unchanged. The no-op queue reports success with nothing behind it.
  e.producer->fail = true;
  auto adapted = email::AdaptEmailQueue(e.enqueuer);
  EXPECT_EQ(adapted->Enqueue({}, Job()).error().Message(), "queue down");
  EXPECT_EQ(e.producer->published.size(), 1u);
  EXPECT_TRUE(email::NoopEmailQueue()->Enqueue({}, Job()).has_value());
}

TEST(EmailOutboxRows, MadeFromMessagesWithDefaultsAndRefusals) {
  const auto now = core::db::NowUTC();
  // Padded on purpose. The id and correlation_id columns are trimmed, while the attributes JSON
  // keeps " c " as given, so a rebuilt message has its original attributes.
  OutboundMessage bare{.id = " m-1 ", .body = "{}", .attributes = {{"correlation_id", " c "}}};
  auto row = email::NewEmailOutboxMessage(now, &bare);
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->message_id, "m-1");
  EXPECT_EQ(row->kind, "email.dispatch");
  EXPECT_EQ(row->job_type, "generic");
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->available_at, now);
  EXPECT_EQ(row->correlation_id, "c");
  EXPECT_TRUE(row->id.Empty());
  EXPECT_EQ(std::string(row->attributes.begin(), row->attributes.end()), R"({"correlation_id":" c "})");

  // A default time point means "not given" and is replaced, so the row does not end up with the
  // epoch as its available_at.
  auto unset = email::NewEmailOutboxMessage({}, &bare);
  ASSERT_TRUE(unset.has_value());
  EXPECT_NE(unset->available_at, core::db::TimePoint{});

  // An id of blanks counts as missing, because it is trimmed before the check.
  OutboundMessage no_id{.id = "  ", .body = "{}"}, no_body{.id = "m"};
  EXPECT_EQ(email::NewEmailOutboxMessage(now, nullptr).error().Message(), "outbound message is required");
  EXPECT_EQ(email::NewEmailOutboxMessage(now, &no_id).error().Message(), "outbound message id is required");
  EXPECT_EQ(email::NewEmailOutboxMessage(now, &no_body).error().Message(), "outbound message body is required");

  // One row is completed step by step, so each call meets the next refusal: null pointer, then id,
  // then body, then attributes.
  core::schema::EmailOutboxMessage broken;
  EXPECT_EQ(email::OutboundMessageOf(nullptr).error().Message(), "email outbox message is required");
  broken.body = {'x'};
  EXPECT_EQ(email::OutboundMessageOf(&broken).error().Message(), "message id is required");
  broken.message_id = "m";
  broken.body.clear();
  EXPECT_EQ(email::OutboundMessageOf(&broken).error().Message(), "message body is required");
  broken.body = {'x'};
  // An array cut short, so parsing the attributes must fail. No bytes at all is different: that
  // reads as a message without attributes.
  const std::string not_json = "[1,";
  broken.attributes.assign(not_json.begin(), not_json.end());
  EXPECT_FALSE(email::OutboundMessageOf(&broken).has_value());
  broken.attributes.clear();
  auto rebuilt = email::OutboundMessageOf(&broken);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_TRUE(rebuilt->attributes.empty());
}

// Supplies the ctx_, pool_ and Count used below.
class EmailOutboxTable : public testenv::DatabaseTest {};

TEST_F(EmailOutboxTable, SerializedJobSurvivesTheTableByteForByte) {
  ASSERT_TRUE(core::db::MigrateTables(ctx_, *pool_, core::db::MigrationList{core::schema::EmailOutboxMessage::Schema()})
                  .has_value());
  // A fifo serializer with a group, so that the group and de-duplication columns hold real values
  // on the way through the table.
  auto message = email::NewJSONSerializer("v1", false, "fifo", "grp")->Serialize(ctx_, Job());
  ASSERT_TRUE(message.has_value());
  auto row = email::NewEmailOutboxMessage({}, &*message);
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(core::queue::outbox::Insert(ctx_, *pool_, core::schema::EmailOutboxMessage::TableName(), *row));
  // The job has no id of its own, so the de-duplication id equals the message id and can be looked
  // up by it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `email_outbox_messages` WHERE `job_type` = 'password_reset' AND "
                  "`kind` = 'email.dispatch' AND `message_group_id` = 'grp' AND `deduplication_id` = ?",
                  {message->id}),
            1);

  // The row became available when it was made, a moment ago, so it is already due at the present
  // time and the claim finds it.
  auto claimed = core::queue::outbox::ClaimPending(ctx_, *pool_, core::schema::EmailOutboxMessage::TableName(), 1,
                                                   core::db::NowUTC(), {}, "relay");
  ASSERT_TRUE(claimed.has_value());
  ASSERT_EQ(claimed->size(), 1u);
  core::schema::EmailOutboxMessage stored;
  // Claiming yields the shared base row. Assigning through a base reference fills that part of the
  // e-mail row, which is the type OutboundMessageOf takes.
  static_cast<core::schema::OutboxMessageRow&>(stored) = (*claimed)[0];
  auto back = email::OutboundMessageOf(&stored);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->id, message->id);
  EXPECT_EQ(back->body, message->body);
  EXPECT_EQ(back->attributes, message->attributes);
  EXPECT_EQ(back->message_group_id, "grp");
  EXPECT_EQ(back->deduplication_id, message->id);
}

TEST(EmailProducerBuilder, PublishesWithTheQueueSettings) {
  auto created = testsqs::CreateQueue("producer");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  const kernel::config::SQSConfig sqs_cfg = *created;
  // A separate client for reading back, independent of the one the producer sets up from the same
  // settings.
  auto client = core::queue::sqs::NewClient({}, sqs_cfg);
  ASSERT_TRUE(client.has_value());

  kernel::config::QueueConfig queue_cfg;
  // Padded to show that the version is trimmed, both in the serializer here and in the message
  // received at the end.
  queue_cfg.MessageSchemaVersion = " v7 ";
  auto serializer = email::NewOutboxSerializer(queue_cfg, sqs_cfg);
  EXPECT_EQ(serializer->version(), "v7");
  EXPECT_EQ(serializer->queue_type(), "standard");

  auto sink = std::make_shared<CaptureSink>();
  const kernel::log::Logger logger(kernel::log::Level::Info, kernel::log::Format::JSON, sink);
  auto producer = email::NewEmailProducer({}, queue_cfg, sqs_cfg, nullptr, &logger);
  ASSERT_TRUE(producer.has_value()) << producer.error().Message();
  ASSERT_TRUE((*producer)->Enqueue({}, Job()).has_value());
  // With the logger at Info, the publish record must still appear, and it names the real backend.
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("\"backend\":\"sqs\""), std::string::npos) << sink->lines[0];

  // Receives from the queue named by the same settings, so a message here proves that the producer
  // used them.
  auto q = core::queue::sqs::NewQueue(*client, sqs_cfg);
  ASSERT_TRUE(q.has_value());
  auto got = (*q)->Receive({}, 1);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].attributes.at("schema_version"), "v7");

  // A fifo queue without a group id is refused when the producer is built, not at the first send.
  // This is stricter than NewJSONSerializer alone, which falls back to the group "default".
  kernel::config::SQSConfig bad = sqs_cfg;
  bad.QueueType = "fifo";
  EXPECT_EQ(email::NewEmailProducer({}, queue_cfg, bad, nullptr, nullptr).error().Message(),
            "sqs message group id is required for fifo queues");
}

}  // namespace
