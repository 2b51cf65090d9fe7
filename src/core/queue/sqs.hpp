#pragma once
// Amazon SQS: the five calls the service uses, a client that speaks the
// queue service's JSON protocol over libcurl with curl's own AWS Signature
// Version 4, the circuit-breaker guard around it, and EmailQueue, the queue
// client of both job queues (e-mail and file processing).
//
//   auto api = core::queue::sqs::NewClient(ctx, cfg.AWS.SQS);        // settings checked
//   auto guarded = core::queue::sqs::NewResilientAPI(*api, sqs_executor);
//   auto queue = core::queue::sqs::NewQueue(guarded, cfg.AWS.SQS, {WithMetricsComponent("api")});
//   auto sent = (*queue)->Publish(ctx, message);                     // an OutboundMessage
//
// Errors: an answer of the service is a kernel::resilience::APIError (its
// code, message and fault) inside an error that also reports the HTTP status
// to the metrics; a failure below HTTP is a NetworkError; a cancelled or
// expired context gives its own error. Every call has a time-out: the
// context's deadline, else 30 s (a receive adds its long-poll wait).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/queue/message.hpp"
#include "kernel/circuit_breaker.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/instant.hpp"
#include "kernel/metrics.hpp"

namespace core::outbound {
class HTTPClient;
}

namespace core::queue::sqs {

// ---- The calls ----

struct MessageAttributeValue {
  std::string data_type;  // "String"
  std::string string_value;
};

struct SendMessageRequest {
  std::string queue_url;
  std::string message_body;
  std::map<std::string, MessageAttributeValue> message_attributes;
  std::string message_group_id;          // FIFO queues only
  std::string message_deduplication_id;  // FIFO queues only
};
struct SendMessageResponse {
  std::string message_id;
};

struct ReceiveMessageRequest {
  std::string queue_url;
  std::int32_t max_number_of_messages = 1;
  std::int32_t wait_time_seconds = 0;
  std::int32_t visibility_timeout = 0;
  std::vector<std::string> system_attribute_names;   // "ApproximateReceiveCount", "SentTimestamp"
  std::vector<std::string> message_attribute_names;  // "All"
};
struct Message {
  std::string message_id;
  std::string receipt_handle;
  std::string body;
  std::map<std::string, std::string> attributes;                    // system attributes
  std::map<std::string, MessageAttributeValue> message_attributes;  // those with a string value
};
struct ReceiveMessageResponse {
  std::vector<Message> messages;
};

struct DeleteMessageBatchEntry {
  std::string id;
  std::string receipt_handle;
};
struct DeleteMessageBatchRequest {
  std::string queue_url;
  std::vector<DeleteMessageBatchEntry> entries;
};
struct BatchResultError {
  std::string id;
  std::string code;
  std::string message;
  bool sender_fault = false;
};
struct DeleteMessageBatchResponse {
  std::vector<std::string> successful;  // entry ids
  std::vector<BatchResultError> failed;
};

struct ChangeMessageVisibilityRequest {
  std::string queue_url;
  std::string receipt_handle;
  std::int32_t visibility_timeout = 0;
};

struct GetQueueAttributesRequest {
  std::string queue_url;
  std::vector<std::string> attribute_names;
};
struct GetQueueAttributesResponse {
  std::map<std::string, std::string> attributes;
};

// The five operations of the queue service that EmailQueue uses.
class API {
 public:
  virtual ~API() = default;
  virtual kernel::Result<void> ChangeMessageVisibility(const kernel::Context& ctx,
                                                       const ChangeMessageVisibilityRequest& request) = 0;
  virtual kernel::Result<DeleteMessageBatchResponse> DeleteMessageBatch(const kernel::Context& ctx,
                                                                        const DeleteMessageBatchRequest& request) = 0;
  virtual kernel::Result<GetQueueAttributesResponse> GetQueueAttributes(const kernel::Context& ctx,
                                                                        const GetQueueAttributesRequest& request) = 0;
  virtual kernel::Result<ReceiveMessageResponse> ReceiveMessage(const kernel::Context& ctx,
                                                                const ReceiveMessageRequest& request) = 0;
  virtual kernel::Result<SendMessageResponse> SendMessage(const kernel::Context& ctx,
                                                          const SendMessageRequest& request) = 0;
};

// ---- The client ----

// An answer of the queue service with an error status: the service's error
// (unwrapped, an APIError) and the HTTP status for the metrics. Text
// "sqs <operation>: api error <code>: <message>".
class ResponseError final : public kernel::ErrorNode, public kernel::metrics::HTTPStatusReporter {
 public:
  ResponseError(std::string operation, int status, kernel::Error api_error)
      : operation_(std::move(operation)), status_(status), api_error_(std::move(api_error)) {}
  std::string Message() const override { return "sqs " + operation_ + ": " + api_error_.Message(); }
  std::shared_ptr<const kernel::ErrorNode> Unwrap() const override { return api_error_.Node(); }
  int HTTPStatusCode() const override { return status_; }

 private:
  std::string operation_;
  int status_;
  kernel::Error api_error_;
};

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

// The queue service over HTTP: every call is a POST of JSON to the endpoint
// with the header X-Amz-Target "AmazonSQS.<operation>", signed for the region
// and the service "sqs". Takes concurrent calls.
class Client final : public API {
 public:
  Client(std::string endpoint, std::string region, Credentials credentials);

  kernel::Result<void> ChangeMessageVisibility(const kernel::Context& ctx,
                                               const ChangeMessageVisibilityRequest& request) override;
  kernel::Result<DeleteMessageBatchResponse> DeleteMessageBatch(const kernel::Context& ctx,
                                                                const DeleteMessageBatchRequest& request) override;
  kernel::Result<GetQueueAttributesResponse> GetQueueAttributes(const kernel::Context& ctx,
                                                                const GetQueueAttributesRequest& request) override;
  kernel::Result<ReceiveMessageResponse> ReceiveMessage(const kernel::Context& ctx,
                                                        const ReceiveMessageRequest& request) override;
  kernel::Result<SendMessageResponse> SendMessage(const kernel::Context& ctx,
                                                  const SendMessageRequest& request) override;

  // One call of any operation ("CreateQueue") with its JSON request; the
  // JSON answer. timeout applies when ctx has no earlier deadline.
  kernel::Result<boost::json::value> Call(const kernel::Context& ctx, std::string_view operation,
                                          const boost::json::object& request,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::string& endpoint() const { return endpoint_; }
  const std::string& region() const { return region_; }

 private:
  std::string endpoint_;
  std::string region_;
  Credentials credentials_;
  std::shared_ptr<outbound::HTTPClient> http_;
};

// Checks the settings, first failure wins: "sqs queue url is required", "aws
// region is required", the URL parser's error for an endpoint that does not
// parse, "insecure sqs endpoint is disabled" for an endpoint whose scheme is
// not https (unless AllowInsecureEndpoint), "unsupported sqs queue type" for
// a type other than "standard" and "fifo" (trimmed, any case; empty is
// standard), "sqs message group id is required for fifo queues".
kernel::Result<void> ValidateConfig(const kernel::config::SQSConfig& cfg);

// The client for cfg after ValidateConfig: the region trimmed; the endpoint
// trimmed, else the service's regional address; the access key and secret of
// the settings when the key id is set, else AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN from the environment.
kernel::Result<std::shared_ptr<Client>> NewClient(const kernel::Context& ctx, const kernel::config::SQSConfig& cfg);

// next's calls run through kernel::resilience::Do with executor: an open
// breaker refuses them with its OpenError, the service's errors come back
// unchanged.
std::shared_ptr<API> NewResilientAPI(std::shared_ptr<API> next, std::shared_ptr<kernel::resilience::Executor> executor);

// ---- The queue client ----

// One received message.
struct Delivery {
  std::string id;
  std::string receipt_handle;
  std::string body;
  std::map<std::string, std::string> attributes;  // message attributes with a string value
  std::int64_t receive_count = 0;
  kernel::Instant enqueued_at;
};

// A change applied to a new EmailQueue before it is used.
struct EmailQueueSettings;
using QueueOption = std::function<void(EmailQueueSettings&)>;
// The metrics component of the queue ("worker" unless given); blank changes nothing.
QueueOption WithMetricsComponent(std::string_view component);

struct EmailQueueSettings {
  std::string queue_url;
  std::string queue_name;  // metrics label, from the URL
  std::string component = "worker";
  std::string queue_type;  // "standard" or "fifo"
  std::string message_group_id;
  std::int32_t max_messages = 10;        // 1 to 10
  std::int32_t wait_time_seconds = 20;   // 1 to 20
  std::int32_t visibility_timeout = 60;  // seconds, 1 to 43,200
};

// The client of one queue; immutable, shared by every task. Every call
// records its queue metric with the queue's component and name.
class EmailQueue final : public QueueProducer {
 public:
  EmailQueue(std::shared_ptr<API> api, EmailQueueSettings settings)
      : api_(std::move(api)), settings_(std::move(settings)) {}

  // "sqs".
  std::string Backend() const override { return "sqs"; }
  // Sends the body with every attribute as a String message attribute; on a
  // FIFO queue with the message's group id (else the queue's) and its
  // de-duplication id (else its id). Nothing is retried.
  kernel::Result<void> Publish(const kernel::Context& ctx, const OutboundMessage& message) override;

  // At most max_messages (1 when not positive, never more than the queue's
  // batch size), with the queue's wait and visibility time-out, the receive
  // count and sent time and every message attribute.
  kernel::Result<std::vector<Delivery>> Receive(const kernel::Context& ctx, std::int64_t max_messages);
  // Deletes the deliveries that have a receipt handle in one batch, entry
  // ids being their positions in the list; nothing to delete calls nothing.
  // Failed entries give "sqs batch delete reported failures".
  kernel::Result<void> Ack(const kernel::Context& ctx, const std::vector<const Delivery*>& deliveries);
  // Makes the delivery visible again after delay (whole seconds, 0 to 43,200);
  // no delivery calls nothing.
  kernel::Result<void> Retry(const kernel::Context& ctx, const Delivery* delivery, std::chrono::nanoseconds delay);
  // Does nothing: the queue's redrive policy moves messages that keep failing.
  kernel::Result<void> DeadLetter(const kernel::Context& ctx, const Delivery* delivery, std::string_view reason,
                                  const kernel::Error* cause);
  kernel::Result<void> Close();
  // Visible plus in-flight messages.
  kernel::Result<std::int64_t> ApproximateDepth(const kernel::Context& ctx);

  const EmailQueueSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<API> api_;
  EmailQueueSettings settings_;
};

// The queue of cfg after ValidateConfig ("sqs client is required" without
// api): the URL trimmed, the queue type and group id normalised, the batch
// size, wait and visibility time-out clamped, the options applied, and the
// queue's metric series created at zero.
kernel::Result<std::shared_ptr<EmailQueue>> NewQueue(std::shared_ptr<API> api, const kernel::config::SQSConfig& cfg,
                                                     const std::vector<QueueOption>& options = {});

}  // namespace core::queue::sqs
