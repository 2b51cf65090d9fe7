// The SQS queue client: settings, clamps and the calls it makes (against a
// recording stand-in), the real calls against the local SQS of the test run,
// and the "sqs" breaker in front of an endpoint that is down.
#include "core/queue/sqs.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "core/email/serializer.hpp"
#include "core/queue/producer.hpp"
#include "kernel/metrics.hpp"
#include "support/environment.hpp"

namespace {

namespace sqs = core::queue::sqs;
namespace json = boost::json;
using kernel::config::SQSConfig;
using namespace std::chrono_literals;

// The smallest settings that pass ValidateConfig, which tests then change one by one. The last
// path segment of the URL, "jobs", is what the queue reports as its queue_name.
SQSConfig Config(std::string url = "https://sqs.eu-central-1.amazonaws.com/1/jobs") {
  SQSConfig cfg;
  cfg.Region = "eu-central-1";
  cfg.QueueURL = std::move(url);
  return cfg;
}

// Records the requests and answers with what the test put in.
class Recorder final : public sqs::API {
 public:
  kernel::Result<void> ChangeMessageVisibility(const kernel::Context&,
                                               const sqs::ChangeMessageVisibilityRequest& r) override {
    // Requests are copied in call order, so an index into the vector is the number of the call.
    visibility.push_back(r);
    return {};
  }
  kernel::Result<sqs::DeleteMessageBatchResponse> DeleteMessageBatch(const kernel::Context&,
                                                                     const sqs::DeleteMessageBatchRequest& r) override {
    deletes.push_back(r);
    sqs::DeleteMessageBatchResponse out;
    // By default each entry is reported as deleted, under the id it was sent with.
    for (const auto& e : r.entries) out.successful.push_back(e.id);
    // Moves the first entry to the failed list while the call itself still succeeds. That is how
    // SQS reports a partly failed batch, so the caller has to look inside the response. The id is
    // copied before the erase removes it.
    if (fail_first_delete && !out.successful.empty()) {
      out.failed.push_back({out.successful.front(), "ReceiptHandleIsInvalid", "bad", true});
      out.successful.erase(out.successful.begin());
    }
    return out;
  }
  kernel::Result<sqs::GetQueueAttributesResponse> GetQueueAttributes(const kernel::Context&,
                                                                     const sqs::GetQueueAttributesRequest&) override {
    // Hands back the whole map whatever names were asked for, so the queue has to pick out the
    // values it needs.
    return sqs::GetQueueAttributesResponse{attributes};
  }
  kernel::Result<sqs::ReceiveMessageResponse> ReceiveMessage(const kernel::Context&,
                                                             const sqs::ReceiveMessageRequest& r) override {
    receives.push_back(r);
    // Receiving takes nothing away: the same messages come back on each call until the test
    // replaces them.
    return sqs::ReceiveMessageResponse{messages};
  }
  kernel::Result<sqs::SendMessageResponse> SendMessage(const kernel::Context&,
                                                       const sqs::SendMessageRequest& r) override {
    sends.push_back(r);
    return sqs::SendMessageResponse{"id"};
  }

  std::vector<sqs::ChangeMessageVisibilityRequest> visibility;
  std::vector<sqs::DeleteMessageBatchRequest> deletes;
  std::vector<sqs::ReceiveMessageRequest> receives;
  std::vector<sqs::SendMessageRequest> sends;
  // This and the two members below are answers that a test sets before the call; the four vectors
  // above are what it reads afterwards.
  std::vector<sqs::Message> messages;
  std::map<std::string, std::string> attributes;
  bool fail_first_delete = false;
};

TEST(SQSConfigCheck, RefusesBadSettingsInOrder) {
  // Gives each case a fresh valid configuration with one change applied, so the expected error can
  // only come from that change.
  auto with = [](auto change) {
    SQSConfig cfg = Config();
    change(cfg);
    return cfg;
  };
  struct Case {
    const char* name;
    SQSConfig cfg;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain", Config(), ""},
      {"no url", with([](SQSConfig& c) {
         // URL and region are both wrong here, and the next case has a bad region and a bad type.
         // The error expected is the one checked first: URL, then region, then type.
         c.QueueURL = "  ";
         c.Region = "";
       }),
       "sqs queue url is required"},
      {"no region", with([](SQSConfig& c) {
         c.Region = " ";
         c.QueueType = "bogus";
       }),
       "aws region is required"},
      {"http endpoint", with([](SQSConfig& c) { c.Endpoint = "http://127.0.0.1:4566"; }),
       "insecure sqs endpoint is disabled"},
      {"http endpoint allowed", with([](SQSConfig& c) {
         // The same endpoint as in the case above, accepted this time because of the flag alone.
         c.Endpoint = "http://127.0.0.1:4566";
         c.AllowInsecureEndpoint = true;
       }),
       ""},
      {"HTTPS in capitals", with([](SQSConfig& c) { c.Endpoint = " HTTPS://sqs.example.org "; }), ""},
      {"unsupported type", with([](SQSConfig& c) { c.QueueType = "priority"; }), "unsupported sqs queue type"},
      {"fifo without group", with([](SQSConfig& c) {
         c.QueueType = "fifo";
         c.MessageGroupID = " ";
       }),
       "sqs message group id is required for fifo queues"},
      {"FIFO in capitals with group", with([](SQSConfig& c) {
         // Case and outer blanks do not count in the queue type, so this is a FIFO queue and needs
         // the group set below.
         c.QueueType = "  FIFO ";
         c.MessageGroupID = "g";
       }),
       ""},
  };
  for (const auto& c : cases) {
    auto ok = sqs::ValidateConfig(c.cfg);
    EXPECT_EQ(ok ? "" : ok.error().Message(), c.error) << c.name;
    auto client = sqs::NewClient({}, c.cfg);
    // NewClient has to agree with ValidateConfig: a client exists exactly when no error is
    // expected.
    EXPECT_EQ(client.has_value(), c.error.empty()) << c.name;
  }
  SQSConfig unparsable = Config();
  // The bracket of the IPv6 address is not closed, so this is no valid URL. It must be refused for
  // that, although it also starts with plain http.
  unparsable.Endpoint = "http://[::1";
  auto bad = sqs::ValidateConfig(unparsable);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message(), "insecure sqs endpoint is disabled");
  // Without a client there is nothing to call, so NewQueue refuses null even with valid settings.
  EXPECT_EQ(sqs::NewQueue(nullptr, Config()).error().Message(), "sqs client is required");
}

TEST(SQSQueue, ClampsItsSettings) {
  // In the first row 0 and -1 give way to the defaults 10 and 20, and 1900ms loses its fraction
  // and becomes 1 second. In the second, 25 and 60 come down to 10 and 20, and a visibility of 0
  // becomes 60. In the third, 3 and 5 are kept, while 24h is 86,400 seconds and is capped at
  // 43,200, the 12 hours SQS allows.
  struct Case {
    std::int64_t max_messages;
    std::int32_t wait;
    std::chrono::nanoseconds visibility;
    std::int32_t want_max, want_wait, want_visibility;
  } cases[] = {
      {0, -1, 1900ms, 10, 20, 1},
      {25, 60, 0s, 10, 20, 60},
      {3, 5, 24h, 3, 5, 43200},
  };
  auto api = std::make_shared<Recorder>();
  for (const auto& c : cases) {
    SQSConfig cfg = Config();
    cfg.MaxMessages = c.max_messages;
    cfg.WaitTimeSeconds = c.wait;
    cfg.VisibilityTimeout = c.visibility;
    auto q = sqs::NewQueue(api, cfg, {sqs::WithMetricsComponent("  ")});
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ((*q)->settings().max_messages, c.want_max);
    EXPECT_EQ((*q)->settings().wait_time_seconds, c.want_wait);
    EXPECT_EQ((*q)->settings().visibility_timeout, c.want_visibility);
    // The blank component given above falls back to "worker", so the metrics label is not left
    // empty.
    EXPECT_EQ((*q)->settings().component, "worker");
    EXPECT_EQ((*q)->settings().queue_name, "jobs");
  }
}

TEST(SQSQueue, PublishSendsStringAttributesAndFIFOIds) {
  auto api = std::make_shared<Recorder>();
  SQSConfig fifo = Config();
  // The blanks and capitals check that NewQueue normalises type and group before it uses them.
  fifo.QueueType = " FIFO ";
  fifo.MessageGroupID = " queue-group ";
  auto q = sqs::NewQueue(api, fifo);
  ASSERT_TRUE(q.has_value());
  // No group and no deduplication id: the queue's own group and the message id take their place.
  ASSERT_TRUE((*q)->Publish({}, {.id = "m-1", .body = "{}", .attributes = {{"a", "1"}}}).has_value());
  // Ids set on the message win over the queue's, trimmed in the same way.
  ASSERT_TRUE((*q)->Publish({}, {.id = "m-2", .body = "{}", .message_group_id = " own ", .deduplication_id = " dd "})
                  .has_value());
  // An ASSERT, because the lines below index into the vector and would read past its end if a call
  // were missing.
  ASSERT_EQ(api->sends.size(), 2u);
  EXPECT_EQ(api->sends[0].message_group_id, "queue-group");
  EXPECT_EQ(api->sends[0].message_deduplication_id, "m-1");
  ASSERT_EQ(api->sends[0].message_attributes.size(), 1u);
  EXPECT_EQ(api->sends[0].message_attributes.at("a").data_type, "String");
  EXPECT_EQ(api->sends[0].message_attributes.at("a").string_value, "1");
  EXPECT_EQ(api->sends[1].message_group_id, "own");
  EXPECT_EQ(api->sends[1].message_deduplication_id, "dd");
  EXPECT_TRUE(api->sends[1].message_attributes.empty());

  auto standard = sqs::NewQueue(api, Config());
  ASSERT_TRUE((*standard)->Publish({}, {.id = "m-3", .body = "{}", .message_group_id = "g"}).has_value());
  // Both queues share one recorder, so the standard queue's message is the third. It drops the
  // group although the message has one, and no deduplication id is made from the message id.
  EXPECT_EQ(api->sends[2].message_group_id, "");
  EXPECT_EQ(api->sends[2].message_deduplication_id, "");
}

TEST(SQSQueue, ConsumerCallsOnTheStandIn) {
  auto api = std::make_shared<Recorder>();
  SQSConfig cfg = Config();
  // Below the usual 10, so that the request for 50 shows the queue's own limit at work and not
  // just the upper bound.
  cfg.MaxMessages = 4;
  auto q = *sqs::NewQueue(api, cfg);

  // Batch sizes: 0 asks for one, 50 for the queue's batch size.
  api->messages = {{"id-1", "rh-1", "body", {{"ApproximateReceiveCount", "3"}, {"SentTimestamp", "1700000000123"}}, {}},
                   {"id-2", "rh-2", "", {{"ApproximateReceiveCount", "x"}}, {{"k", {"String", "v"}}}}};
  auto got = q->Receive({}, 0);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(q->Receive({}, 50).has_value());
  ASSERT_EQ(api->receives.size(), 2u);
  EXPECT_EQ(api->receives[0].max_number_of_messages, 1);
  EXPECT_EQ(api->receives[1].max_number_of_messages, 4);
  // SQS returns message attributes only when they are asked for; without "All" the deliveries
  // would arrive with none.
  EXPECT_EQ(api->receives[0].message_attribute_names, std::vector<std::string>{"All"});
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].receive_count, 3);
  // SentTimestamp is in milliseconds since the epoch and keeps its 123 ms.
  EXPECT_EQ((*got)[0].enqueued_at, std::chrono::system_clock::time_point(1700000000123ms));
  // A count that is not a number becomes 0 and does not fail the whole batch.
  EXPECT_EQ((*got)[1].receive_count, 0);
  // The typed attribute is flattened to name and value; the data type is dropped.
  EXPECT_EQ((*got)[1].attributes, (std::map<std::string, std::string>{{"k", "v"}}));

  // Ack: entry ids are positions; a blank handle and a null delivery are skipped.
  sqs::Delivery a{.receipt_handle = "h-a"}, blank{.receipt_handle = "  "}, c{.receipt_handle = "h-c"};
  ASSERT_TRUE(q->Ack({}, {&a, &blank, &c, nullptr}).has_value());
  ASSERT_EQ(api->deletes.size(), 1u);
  ASSERT_EQ(api->deletes[0].entries.size(), 2u);
  EXPECT_EQ(api->deletes[0].entries[0].id, "0");
  // "h-c" keeps 2, its place in the caller's list, although it is the second entry sent. A failure
  // reported by SQS can so be traced back to the delivery.
  EXPECT_EQ(api->deletes[0].entries[1].id, "2");
  EXPECT_EQ(api->deletes[0].entries[1].receipt_handle, "h-c");
  ASSERT_TRUE(q->Ack({}, {}).has_value());
  ASSERT_TRUE(q->Ack({}, {&blank}).has_value());
  EXPECT_EQ(api->deletes.size(), 1u) << "nothing to delete calls nothing";
  api->fail_first_delete = true;
  // One of the two entries was deleted, yet Ack as a whole fails, so an error from Ack does not
  // mean that nothing was deleted.
  auto partly = q->Ack({}, {&a, &c});
  ASSERT_FALSE(partly.has_value());
  EXPECT_EQ(partly.error().Message(), "sqs batch delete reported failures");

  // Retry: whole seconds between 0 and 43,200; no delivery, no call.
  ASSERT_TRUE(q->Retry({}, &a, -5s).has_value());
  // The fraction is cut, not rounded: 2500ms is sent as 2.
  ASSERT_TRUE(q->Retry({}, &a, 2500ms).has_value());
  // 100 hours are 360,000 seconds, which is over the limit and goes out as 43,200.
  ASSERT_TRUE(q->Retry({}, &a, 100h).has_value());
  ASSERT_TRUE(q->Retry({}, nullptr, 1s).has_value());
  // Four calls to Retry but three requests: the null delivery succeeded without reaching the
  // client.
  ASSERT_EQ(api->visibility.size(), 3u);
  EXPECT_EQ(api->visibility[0].visibility_timeout, 0);
  EXPECT_EQ(api->visibility[1].visibility_timeout, 2);
  EXPECT_EQ(api->visibility[2].visibility_timeout, 43200);

  api->attributes = {{"ApproximateNumberOfMessages", "4"}, {"ApproximateNumberOfMessagesNotVisible", "bad"}};
  // A value that cannot be read adds nothing and raises no error, so the depth stays at 4.
  EXPECT_EQ(*q->ApproximateDepth({}), 4);
  EXPECT_TRUE(q->DeadLetter({}, &a, "reason", nullptr).has_value());
  EXPECT_TRUE(q->Close().has_value());
}

// ---- Against the local SQS ----

class LocalSQS : public ::testing::Test {
 protected:
  // Settings for the SQS of the test run, with its region, endpoint and keys. Type and group are
  // empty unless a test wants a FIFO queue.
  SQSConfig Local(const std::string& url, std::string type = "", std::string group = "") {
    SQSConfig cfg;
    cfg.Region = testenv::Aws().region;
    cfg.Endpoint = testenv::Aws().endpoint;
    cfg.AccessKeyID = testenv::Aws().access_key;
    cfg.SecretAccessKey = testenv::Aws().secret_key;
    // Lets the endpoint of the test run be plain http, which ValidateConfig would otherwise
    // refuse.
    cfg.AllowInsecureEndpoint = true;
    cfg.QueueURL = url;
    cfg.QueueType = std::move(type);
    cfg.MessageGroupID = std::move(group);
    // Keeps a receive on an empty queue short; the tests below poll several times.
    cfg.WaitTimeSeconds = 1;
    return cfg;
  }

  // A new queue with a unique name; its URL.
  std::string CreateQueue(bool fifo) {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test runs apart and the counter keeps queues of one run apart.
    // SQS demands that the name of a FIFO queue ends in ".fifo".
    std::string name = "t" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + (fifo ? ".fifo" : "");
    // The queue does not exist yet, but a blank URL would be refused, so a placeholder is given.
    // CreateQueue does not send it.
    auto client = sqs::NewClient({}, Local("http://unused/q"));
    EXPECT_TRUE(client.has_value());
    json::object req{{"QueueName", name}};
    if (fifo) req.emplace("Attributes", json::object{{"FifoQueue", "true"}});
    // Uses the generic Call with the operation's name, since the interface the queue works on has
    // no method for creating queues.
    auto answer = (*client)->Call({}, "CreateQueue", req);
    EXPECT_TRUE(answer.has_value()) << answer.error().Message();
    // After a failed call the EXPECT above has reported the error, and the empty string avoids
    // reading a missing answer.
    return answer ? std::string(answer->at("QueueUrl").as_string()) : "";
  }

  kernel::Context ctx_;
};

TEST_F(LocalSQS, StandardQueueRoundTrip) {
  const std::string url = CreateQueue(false);
  const SQSConfig cfg = Local(url);
  auto client = sqs::NewClient(ctx_, cfg);
  ASSERT_TRUE(client.has_value());
  auto q = sqs::NewQueue(*client, cfg, {sqs::WithMetricsComponent("test")});
  ASSERT_TRUE(q.has_value()) << q.error().Message();

  // The angle brackets and the ampersand check that the serialized body comes back from the
  // service unchanged.
  core::email::EmailJob job{.to = "ana@example.org", .subject = "Hi <you>", .text_body = "Body & more"};
  auto message = core::email::NewJSONSerializer("v1", false, "standard", "")->Serialize(ctx_, job);
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE((*q)->Publish(ctx_, *message).has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*q)->Publish(ctx_, {.id = "x-" + std::to_string(i), .body = "plain"}).has_value());
  }
  auto depth = (*q)->ApproximateDepth(ctx_);
  ASSERT_TRUE(depth.has_value()) << depth.error().Message();
  // One e-mail and two plain messages, none of them received yet.
  EXPECT_EQ(*depth, 3);

  std::vector<sqs::Delivery> got;
  // SQS may return fewer messages than asked for, so batches are collected for up to five rounds.
  for (int i = 0; i < 5 && got.size() < 3; ++i) {
    auto batch = (*q)->Receive(ctx_, 10);
    ASSERT_TRUE(batch.has_value()) << batch.error().Message();
    got.insert(got.end(), batch->begin(), batch->end());
  }
  ASSERT_EQ(got.size(), 3u);
  // A standard queue does not promise any order, so the e-mail is found by its body and not by its
  // position.
  auto mail = std::find_if(got.begin(), got.end(), [&](const auto& d) { return d.body == message->body; });
  ASSERT_NE(mail, got.end());
  EXPECT_EQ(mail->attributes, message->attributes);
  EXPECT_EQ(mail->receive_count, 1);
  EXPECT_FALSE(mail->id.empty());
  // A wide margin, as the time sent comes from the service's clock and the other from this
  // process.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - mail->enqueued_at), 5min);

  // The first goes back at once; the other two are acked around a blank handle.
  ASSERT_TRUE((*q)->Retry(ctx_, &got[0], -1s).has_value());
  sqs::Delivery blank;
  ASSERT_TRUE((*q)->Ack(ctx_, {&got[1], &blank, &got[2]}).has_value());
  auto again = (*q)->Receive(ctx_, 10);
  ASSERT_TRUE(again.has_value());
  // Only the retried message returns. Its delay of -1s was raised to 0, which made it visible
  // again at once, and the other two had been deleted.
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].id, got[0].id);
  EXPECT_EQ((*again)[0].receive_count, 2);
  // Acked through the new delivery, since each receive hands out a new receipt handle.
  ASSERT_TRUE((*q)->Ack(ctx_, {&(*again)[0]}).has_value());
  EXPECT_EQ(*(*q)->ApproximateDepth(ctx_), 0);

  // A receipt handle the service does not know is reported, not hidden.
  sqs::Delivery stale{.receipt_handle = "not-a-handle"};
  EXPECT_FALSE((*q)->Ack(ctx_, {&stale}).has_value());
}

TEST_F(LocalSQS, FIFOQueueCarriesGroupAndDeduplicationIds) {
  const std::string url = CreateQueue(true);
  const SQSConfig cfg = Local(url, "FIFO", "mail-group");
  // The null stands where the breaker test passes its executor, so this producer runs without one.
  auto producer = core::queue::NewQueueProducer(ctx_, cfg, nullptr, "api");
  ASSERT_TRUE(producer.has_value()) << producer.error().Message();
  EXPECT_EQ((*producer)->Backend(), "sqs");

  core::email::EmailJob job{.job_id = "job-42", .to = "ana@example.org", .subject = "s", .text_body = "b"};
  // The serializer gets an empty group and a FIFO type, so it fills in "default" itself. The
  // message then has a group of its own, which wins over "mail-group" on publishing.
  auto message = core::email::NewJSONSerializer("v1", false, cfg.QueueType, "")->Serialize(ctx_, job);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->message_group_id, "default");
  ASSERT_TRUE((*producer)->Publish(ctx_, *message).has_value());
  // Without ids of its own the message takes the queue's group and its id.
  ASSERT_TRUE((*producer)->Publish(ctx_, {.id = "plain-1", .body = "plain"}).has_value());

  auto client = *sqs::NewClient(ctx_, cfg);
  std::vector<json::object> seen;
  for (int i = 0; i < 5 && seen.size() < 2; ++i) {
    // Asks the service directly and reads the raw answer, where the group and deduplication ids
    // stand under "Attributes" as the service stored them.
    auto answer = client->Call(ctx_, "ReceiveMessage",
                               json::object{{"QueueUrl", url},
                                            {"MaxNumberOfMessages", 10},
                                            {"WaitTimeSeconds", 1},
                                            {"AttributeNames", json::array{"All"}},
                                            {"MessageSystemAttributeNames", json::array{"All"}},
                                            {"MessageAttributeNames", json::array{"All"}}});
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    // Looked up with find, because an answer without messages may lack the key and at would throw.
    if (auto it = answer->as_object().find("Messages"); it != answer->as_object().end()) {
      for (const auto& m : it->value().as_array()) seen.push_back(m.as_object());
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  const auto& first = seen[0];
  EXPECT_EQ(first.at("Body").as_string(), message->body);
  EXPECT_EQ(first.at("Attributes").at("MessageGroupId").as_string(), "default");
  // The serializer hands on the job id, so the same job published twice within SQS's deduplication
  // window is delivered once.
  EXPECT_EQ(first.at("Attributes").at("MessageDeduplicationId").as_string(), "job-42");
  // The number of attributes the serializer writes; adding one there means changing this count.
  EXPECT_EQ(first.at("MessageAttributes").as_object().size(), 6u);
  EXPECT_EQ(first.at("MessageAttributes").at("job_type").at("StringValue").as_string(), "generic");
  EXPECT_EQ(first.at("MessageAttributes").at("job_type").at("DataType").as_string(), "String");
  const auto& second = seen[1];
  EXPECT_EQ(second.at("Attributes").at("MessageGroupId").as_string(), "mail-group");
  EXPECT_EQ(second.at("Attributes").at("MessageDeduplicationId").as_string(), "plain-1");
  // With no attributes the service may leave the key out or send an empty object; both are
  // accepted.
  EXPECT_FALSE(second.contains("MessageAttributes") && !second.at("MessageAttributes").as_object().empty());
}

// The series value of one exposition line that carries every label given.
double SeriesValue(std::string_view family, std::vector<std::string> labels) {
  const std::string text = kernel::metrics::Exposition();
  std::size_t at = 0;
  // The brace ties the match to the end of the metric name. It skips HELP and TYPE lines and
  // longer names that begin the same way.
  while ((at = text.find(std::string(family) + "{", at)) != std::string::npos) {
    // On a last line without a newline, end is npos: substr then takes the rest, and the next find
    // starts at npos and ends the loop.
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end;
    // Labels are matched as plain text in whatever order they stand. Callers pass them with their
    // quotes, so that a value is compared whole.
    if (std::all_of(labels.begin(), labels.end(), [&](const auto& l) { return line.find(l) != std::string::npos; })) {
      return std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  // A counter cannot be negative, so -1 clearly means that no line matched.
  return -1;
}

TEST(SQSClient, ACallEndsAtTheContextsDeadline) {
  // A listener that never answers: connections are queued, never served.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the system pick a free one; getsockname below reads which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes connections for a listening socket by itself, up to the backlog. The
  // client therefore connects and then waits for an answer, which tests the deadline and not a
  // refused connection.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  SQSConfig cfg = Config();
  cfg.Endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  cfg.AllowInsecureEndpoint = true;
  cfg.AccessKeyID = "k";
  cfg.SecretAccessKey = "s";
  auto client = sqs::NewClient({}, cfg);
  ASSERT_TRUE(client.has_value());

  // The steady clock does not jump when the system time is set, so the measured span is reliable.
  const auto start = std::chrono::steady_clock::now();
  auto sent =
      (*client)->SendMessage(kernel::Context().WithTimeout(300ms), {.queue_url = cfg.QueueURL, .message_body = "b"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(kernel::ErrDeadlineExceeded())) << sent.error().Message();
  // Far above the 300ms deadline to allow for a slow machine, yet low enough to show that the call
  // did not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A call that ran out of time has to count against the breaker, or a service that hangs would
  // not open it.
  EXPECT_EQ(kernel::resilience::ClassifySQSError(sent.error()), kernel::resilience::ClassificationFailure);

  // Cancelled before the call starts, so the error must say so and not report a deadline.
  auto source = std::make_shared<kernel::CancelSource>();
  source->Cancel();
  auto cancelled = (*client)->SendMessage(kernel::Context().WithCancel(source), {.queue_url = cfg.QueueURL});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(kernel::ErrCanceled()));
  ::close(fd);
}

TEST(SQSBreaker, OpensAgainstAClosedPortAndThenRefusesAtOnce) {
  // A port with nobody listening.
  int port = 0;
  {
    // Bound only to learn a free port number. The socket does not listen and is closed again, so
    // connections to that port are refused at once.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  kernel::config::CircuitBreakerPolicy policy;
  policy.Enabled = true;
  // The three failing publishes below are just enough to open the breaker.
  policy.ConsecutiveFailures = 3;
  // Long enough that the breaker cannot leave the open state before the test has looked at it.
  policy.Timeout = 1h;
  // The name given here comes back in Dependency() and at the start of the refusal message.
  auto executor = kernel::resilience::NewExecutor("sqs", policy, nullptr, kernel::resilience::ClassifySQSError);

  SQSConfig cfg;
  cfg.Region = "eu-central-1";
  cfg.Endpoint = "http://127.0.0.1:" + std::to_string(port);
  // The last path segment becomes the queue_name label that the metric check looks for.
  cfg.QueueURL = cfg.Endpoint + "/000000000000/breaker-queue";
  cfg.AccessKeyID = "k";
  cfg.SecretAccessKey = "s";
  cfg.AllowInsecureEndpoint = true;
  // The component name is used by this test alone, so its series holds no sends from other tests
  // in the process.
  auto producer = core::queue::NewQueueProducer({}, cfg, executor, "breaker-test");
  ASSERT_TRUE(producer.has_value()) << producer.error().Message();

  const core::queue::OutboundMessage message{.id = "m", .body = "b"};
  for (int i = 0; i < 3; ++i) {
    auto sent = (*producer)->Publish({}, message);
    ASSERT_FALSE(sent.has_value());
    // A network error shows that each of these three calls did go out to the closed port.
    EXPECT_NE(sent.error().As<kernel::resilience::NetworkError>(), nullptr) << sent.error().Message();
  }
  EXPECT_EQ(executor->breaker()->state(), kernel::resilience::State::Open);
  auto refused = (*producer)->Publish({}, message);
  ASSERT_FALSE(refused.has_value());
  // The fourth call ends in an OpenError and not a NetworkError: it was turned away before any
  // connection was tried.
  const auto* open = refused.error().As<kernel::resilience::OpenError>();
  ASSERT_NE(open, nullptr) << refused.error().Message();
  EXPECT_EQ(open->Dependency(), "sqs");
  EXPECT_EQ(refused.error().Message(), "sqs circuit breaker: circuit breaker is open");
  // Three failed sends and one refusal make four, so a send that the breaker turns away is counted
  // as an error too.
  EXPECT_EQ(SeriesValue("app_queue_send_total",
                        {"component=\"breaker-test\"", "queue_name=\"breaker-queue\"", "result=\"error\""}),
            4);
}

}  // namespace
