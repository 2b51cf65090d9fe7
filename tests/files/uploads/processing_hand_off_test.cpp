// Which hand-off to processing start-up builds from the settings.
#include <gtest/gtest.h>

#include "files/startup.hpp"
#include "support/environment.hpp"

namespace {

// One config is changed step by step and handed to the same call four times, so each case inherits
// what the earlier ones set. The outcome is a producer, a serializer, neither, or an error.
TEST(FileProcessingHandOff, FollowsTheOutboxSwitchAndTheQueueURL) {
  kernel::config::AppConfig cfg;
  cfg.FileSQS.Region = testenv::Aws().region;
  cfg.FileSQS.Endpoint = testenv::Aws().endpoint;
  cfg.FileSQS.AllowInsecureEndpoint = true;

  // Outbox on: the serializer for its rows, never a producer.
  cfg.FileQueue.OutboxEnabled = true;
  // The padding must be trimmed: the serialized message carries "v3", not " v3 ".
  cfg.FileQueue.MessageSchemaVersion = " v3 ";
  // The URL is set while the outbox is on, so the null queue below shows that the switch outranks
  // the URL.
  cfg.FileSQS.QueueURL = "http://127.0.0.1:1/queue/files";
  cfg.FileSQS.QueueType = "FIFO";
  cfg.FileSQS.MessageGroupID = "g";
  auto outbox = files::OpenFileProcessingHandOff({}, cfg, nullptr, nullptr);
  ASSERT_TRUE(outbox.has_value()) << outbox.error().Message();
  EXPECT_EQ(outbox->queue, nullptr);
  ASSERT_NE(outbox->outbox_serializer, nullptr);
  auto message = outbox->outbox_serializer->Serialize(
      {}, {.file_uuid = "018f3abc-def0-7abc-9def-0123456789ab", .bucket = "b", .object_key = "k"});
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->attributes.at("schema_version"), "v3");
  EXPECT_EQ(message->message_group_id, "g");

  // Outbox off: a producer only with a queue URL, and its settings checked.
  cfg.FileQueue.OutboxEnabled = false;
  auto direct = files::OpenFileProcessingHandOff({}, cfg, nullptr, nullptr);
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  EXPECT_NE(direct->queue, nullptr);
  EXPECT_EQ(direct->outbox_serializer, nullptr);

  // The type is still FIFO from above, so an empty group id now fails the whole call.
  cfg.FileSQS.MessageGroupID = "";
  auto refused = files::OpenFileProcessingHandOff({}, cfg, nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "sqs message group id is required for fifo queues");

  // A blank URL counts as none. The group id is still empty, yet the call succeeds, because the
  // FIFO rule applies only when a producer is to be built.
  cfg.FileSQS.QueueURL = " ";
  auto neither = files::OpenFileProcessingHandOff({}, cfg, nullptr, nullptr);
  ASSERT_TRUE(neither.has_value());
  EXPECT_EQ(neither->queue, nullptr);
  EXPECT_EQ(neither->outbox_serializer, nullptr);
}

}  // namespace
