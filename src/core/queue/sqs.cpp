// The queue service over libcurl, its breaker guard and the queue client.
#include "core/queue/sqs.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "core/outbound/http_client.hpp"
#include "kernel/dependency.hpp"
#include "kernel/json.hpp"
#include "kernel/metrics.hpp"
#include "kernel/text.hpp"

namespace core::queue::sqs {

namespace json = boost::json;
using kernel::text::TrimSpace;
using std::chrono::milliseconds;

namespace {

using kernel::text::Trimmed;

// "standard" for an empty type.
std::string QueueType(const kernel::config::SQSConfig& cfg) {
  // Trimming and lower-casing make " FIFO " read as "fifo". ValidateConfig and NewQueue both read
  // the type through here, so the value that was checked is the value the queue runs with.
  std::string type = kernel::text::ToLowerASCII(Trimmed(cfg.QueueType));
  return type.empty() ? "standard" : type;
}

// An unset variable and a blank one give the same empty text. For the key id or the secret,
// Client::Call then reports missing credentials; for the session token it merely leaves out a
// header.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : Trimmed(v);
}

// The service's error code of a JSON error answer: the part of "__type"
// after "#", else the query-compatible code of the header.
kernel::Error ServiceError(std::string_view operation, long status, const std::string& body,
                           const std::string& query_error) {
  // Parsing with an error_code keeps a body that is not JSON, such as a proxy's HTML page, from
  // throwing. Code and message then stay empty and the fallbacks further down fill them.
  std::string code;
  std::string message;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.get_object();
    // The first key that holds a string wins; a key whose value has another type is passed over
    // and the next one tried.
    for (const char* key : {"__type", "code", "Code"}) {
      if (auto it = o.find(key); it != o.end() && it->value().is_string()) {
        code = std::string(it->value().get_string());
        break;
      }
    }
    for (const char* key : {"message", "Message"}) {
      if (auto it = o.find(key); it != o.end() && it->value().is_string()) {
        message = std::string(it->value().get_string());
        break;
      }
    }
  }
  // "com.amazonaws.sqs#QueueDoesNotExist" becomes "QueueDoesNotExist"; a code without "#" stays
  // whole.
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  // The header has the form "code;fault", so "SomeCode;Sender" gives "SomeCode". Without a ";"
  // find returns npos and substr keeps the full text.
  if (code.empty() && !query_error.empty()) code = query_error.substr(0, query_error.find(';'));
  // These two lines ensure that the error has a code and a message: a 503 with an empty body reads
  // "HTTP503" and "status 503".
  if (code.empty()) code = "HTTP" + std::to_string(status);
  if (message.empty()) message = "status " + std::to_string(status);
  // Call sends every status outside 200 to 299 here, so an unfollowed redirect counts as a client
  // fault just as a 4xx does.
  const auto fault = status >= 500 ? kernel::resilience::ErrorFault::Server : kernel::resilience::ErrorFault::Client;
  kernel::Error api(std::make_shared<kernel::resilience::APIError>(code, message, fault));
  return kernel::Error(std::make_shared<ResponseError>(std::string(operation), static_cast<int>(status), api));
}

// ---- JSON readers of the answers ----

std::string Text(const json::object& o, std::string_view key) {
  // A missing key and a value of another type both read as "", so callers cannot tell them from a
  // member that is really empty.
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// Values that are not strings are dropped without failing the whole answer. The map holds copies,
// so it may outlive the parsed JSON.
std::map<std::string, std::string> TextMap(const json::object& o, std::string_view key) {
  std::map<std::string, std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return out;
  for (const auto& kv : it->value().get_object()) {
    if (kv.value().is_string()) out.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

// The pointer leads into o and is valid only while the parsed answer lives; callers keep that
// answer in a local variable while they loop. Null means absent or not an array.
const json::array* Array(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? &it->value().get_array() : nullptr;
}

json::array Strings(const std::vector<std::string>& values) {
  json::array a;
  for (const auto& v : values) a.emplace_back(v);
  return a;
}

// The empty object is static so that the returned reference stays valid after the call. Readers
// can thus go on with an answer of an unexpected shape and simply find no members; otherwise the
// reference belongs to v.
const json::object& AsObject(const json::value& v) {
  static const json::object empty;
  return v.is_object() ? v.get_object() : empty;
}

// Decimal text, 0 when absent or not a number.
std::int64_t Decimal(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  return kernel::text::ParseInt(TrimSpace(it->second)).value_or(0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Client

Client::Client(std::string endpoint, std::string region, Credentials credentials)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      credentials_(std::move(credentials)),
      http_(std::make_shared<outbound::HTTPClient>(milliseconds(0))) {}

// The shared path of the operations below: credentials, signing, status check and decoding happen
// here, and the operations only build requests and read answers. A finished context or missing
// keys end the call before a request is made. Transport failures and error statuses are also noted
// through kernel::dependency; the other failures are returned only.
kernel::Result<json::value> Client::Call(const kernel::Context& ctx, std::string_view operation,
                                         const json::object& request, milliseconds timeout) {
  if (auto done = ctx.Err()) return std::unexpected(*done);
  // Keys are tested here and not in NewClient, so a client without them can be built and fails on
  // its first call.
  if (credentials_.access_key_id.empty() || credentials_.secret_access_key.empty()) {
    return kernel::Fail("sqs " + std::string(operation) +
                        ": no aws credentials (settings access key, or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)");
  }
  std::vector<std::string> headers{"Content-Type: application/x-amz-json-1.0",
                                   "X-Amz-Target: AmazonSQS." + std::string(operation)};
  // Temporary AWS keys are accepted only together with their session token; long-lived keys have
  // none, and then no header is sent.
  if (!credentials_.session_token.empty()) headers.push_back("X-Amz-Security-Token: " + credentials_.session_token);
  // The key id and secret go in as user and password because curl's signer takes them from there.
  // For eu-west-1 the signing text is "aws:amz:eu-west-1:sqs"; the region is part of the
  // signature, so it has to match the region that the endpoint serves.
  auto answer = http_->Do(ctx, {.method = "POST",
                                .url = endpoint_,
                                .headers = std::move(headers),
                                .body = kernel::json::Encode(request),
                                .what = "sqs " + std::string(operation),
                                .aws_sigv4 = "aws:amz:" + region_ + ":sqs",
                                .user = credentials_.access_key_id,
                                .password = credentials_.secret_access_key,
                                .timeout = timeout});
  // No HTTP answer came back, so there is no status to report and the error is passed on as it is.
  if (!answer) {
    kernel::dependency::NoteError(ctx, answer.error());
    return std::unexpected(answer.error());
  }
  if (answer->status < 200 || answer->status > 299) {
    auto refused = ServiceError(operation, answer->status, answer->body,
                                std::string(answer->Header("x-amzn-query-error").value_or("")));
    kernel::dependency::NoteError(ctx, refused);
    return std::unexpected(std::move(refused));
  }
  // Some operations, ChangeMessageVisibility among them, have no result to return. Empty text
  // would be a parse error, so it is turned into an empty object first.
  if (TrimSpace(answer->body).empty()) return json::value(json::object());
  boost::system::error_code ec;
  json::value decoded = json::parse(answer->body, ec);
  // The status was already a success here, so for SendMessage the queue may hold the message
  // although the caller gets an error.
  if (ec) return kernel::Fail("sqs " + std::string(operation) + ": decode answer: " + ec.message());
  return decoded;
}

kernel::Result<SendMessageResponse> Client::SendMessage(const kernel::Context& ctx, const SendMessageRequest& r) {
  // Only the URL and body are sent unconditionally. Attributes, group id and de-duplication id are
  // left out when empty, so a request for a standard queue carries no FIFO members.
  json::object req{{"QueueUrl", r.queue_url}, {"MessageBody", r.message_body}};
  if (!r.message_attributes.empty()) {
    json::object attrs;
    for (const auto& [k, v] : r.message_attributes) {
      // Produces, for a name "kind" with the text "a", the member "kind": {"DataType": "String",
      // "StringValue": "a"}.
      attrs.emplace(k, json::object{{"DataType", v.data_type}, {"StringValue", v.string_value}});
    }
    req.emplace("MessageAttributes", std::move(attrs));
  }
  if (!r.message_group_id.empty()) req.emplace("MessageGroupId", r.message_group_id);
  if (!r.message_deduplication_id.empty()) req.emplace("MessageDeduplicationId", r.message_deduplication_id);
  auto answer = Call(ctx, "SendMessage", req);
  if (!answer) return std::unexpected(answer.error());
  // An answer without "MessageId" still counts as sent and gives an empty id.
  return SendMessageResponse{Text(AsObject(*answer), "MessageId")};
}

kernel::Result<ReceiveMessageResponse> Client::ReceiveMessage(const kernel::Context& ctx,
                                                              const ReceiveMessageRequest& r) {
  // The numbers go out as given, without range checks; for EmailQueue the limits are applied in
  // NewQueue and Receive.
  json::object req{{"QueueUrl", r.queue_url},
                   {"MaxNumberOfMessages", r.max_number_of_messages},
                   {"WaitTimeSeconds", r.wait_time_seconds},
                   {"VisibilityTimeout", r.visibility_timeout}};
  if (!r.system_attribute_names.empty()) {
    // Both names of the member: older endpoints read only the first.
    req.emplace("AttributeNames", Strings(r.system_attribute_names));
    req.emplace("MessageSystemAttributeNames", Strings(r.system_attribute_names));
  }
  if (!r.message_attribute_names.empty()) req.emplace("MessageAttributeNames", Strings(r.message_attribute_names));
  // In a long poll the service holds the request open for up to the wait time, so that time is
  // added to the usual 30 s: a wait of 20 gives 50 s. With a flat 30 s, a long wait would leave
  // little room for the answer itself. A negative wait counts as 0.
  auto answer = Call(ctx, "ReceiveMessage", req, std::chrono::seconds(30 + std::max(0, r.wait_time_seconds)));
  if (!answer) return std::unexpected(answer.error());
  ReceiveMessageResponse out;
  // A poll that finds nothing may come back without "Messages"; the result is then an empty list
  // and not an error.
  if (const auto* messages = Array(AsObject(*answer), "Messages")) {
    for (const auto& item : *messages) {
      // An item that is not an object still yields a message, with all its fields empty.
      const auto& m = AsObject(item);
      Message msg{Text(m, "MessageId"), Text(m, "ReceiptHandle"), Text(m, "Body"), TextMap(m, "Attributes"), {}};
      if (auto it = m.find("MessageAttributes"); it != m.end() && it->value().is_object()) {
        for (const auto& kv : it->value().get_object()) {
          const auto& a = AsObject(kv.value());
          auto value = a.find("StringValue");
          if (value == a.end() || !value->value().is_string()) continue;  // binary values are not kept
          msg.message_attributes.emplace(std::string(kv.key()),
                                         MessageAttributeValue{Text(a, "DataType"), Text(a, "StringValue")});
        }
      }
      out.messages.push_back(std::move(msg));
    }
  }
  return out;
}

kernel::Result<DeleteMessageBatchResponse> Client::DeleteMessageBatch(const kernel::Context& ctx,
                                                                      const DeleteMessageBatchRequest& r) {
  json::array entries;
  // The service repeats these ids in its answer, which is how a result is matched to its entry;
  // they must differ within one request.
  for (const auto& e : r.entries) entries.emplace_back(json::object{{"Id", e.id}, {"ReceiptHandle", e.receipt_handle}});
  auto answer =
      Call(ctx, "DeleteMessageBatch", json::object{{"QueueUrl", r.queue_url}, {"Entries", std::move(entries)}});
  // Passing this check means only that the batch was processed. Single entries can still have
  // failed, and those are reported in the failed list below.
  if (!answer) return std::unexpected(answer.error());
  DeleteMessageBatchResponse out;
  // o refers into answer, so answer must stay alive and unchanged until both lists are read.
  const auto& o = AsObject(*answer);
  if (const auto* ok = Array(o, "Successful")) {
    for (const auto& s : *ok) out.successful.push_back(Text(AsObject(s), "Id"));
  }
  if (const auto* failed = Array(o, "Failed")) {
    for (const auto& f : *failed) {
      const auto& e = AsObject(f);
      // A missing or non-boolean "SenderFault" is read as false.
      auto sender = e.find("SenderFault");
      out.failed.push_back({Text(e, "Id"), Text(e, "Code"), Text(e, "Message"),
                            sender != e.end() && sender->value().is_bool() && sender->value().get_bool()});
    }
  }
  return out;
}

kernel::Result<void> Client::ChangeMessageVisibility(const kernel::Context& ctx,
                                                     const ChangeMessageVisibilityRequest& r) {
  auto answer = Call(
      ctx, "ChangeMessageVisibility",
      json::object{
          {"QueueUrl", r.queue_url}, {"ReceiptHandle", r.receipt_handle}, {"VisibilityTimeout", r.visibility_timeout}});
  // Only success or failure matters; the content of the answer is not looked at.
  if (!answer) return std::unexpected(answer.error());
  return {};
}

kernel::Result<GetQueueAttributesResponse> Client::GetQueueAttributes(const kernel::Context& ctx,
                                                                      const GetQueueAttributesRequest& r) {
  auto answer = Call(ctx, "GetQueueAttributes",
                     json::object{{"QueueUrl", r.queue_url}, {"AttributeNames", Strings(r.attribute_names)}});
  if (!answer) return std::unexpected(answer.error());
  // SQS sends attribute values as strings, counts included, for example "42". That is why TextMap
  // suits them and why ApproximateDepth has to parse them.
  return GetQueueAttributesResponse{TextMap(AsObject(*answer), "Attributes")};
}

// ---------------------------------------------------------------------------
// Settings and construction

kernel::Result<void> ValidateConfig(const kernel::config::SQSConfig& cfg) {
  // The checks look at trimmed text but leave cfg untouched, so NewClient and NewQueue trim the
  // same settings again before using them.
  if (TrimSpace(cfg.QueueURL).empty()) return kernel::Fail("sqs queue url is required");
  if (TrimSpace(cfg.Region).empty()) return kernel::Fail("aws region is required");
  if (auto endpoint = TrimSpace(cfg.Endpoint); !endpoint.empty()) {
    // A reference without a scheme parses too: "sqs.local/q" gets through here with an empty
    // scheme and is refused by the next check, unless AllowInsecureEndpoint is set. Lower-casing
    // there lets "HTTPS" pass.
    auto url = boost::urls::parse_uri_reference(endpoint);
    if (!url) return kernel::Fail(url.error().message());
    if (!cfg.AllowInsecureEndpoint && kernel::text::ToLowerASCII(std::string(url->scheme())) != "https") {
      return kernel::Fail("insecure sqs endpoint is disabled");
    }
  }
  const std::string type = QueueType(cfg);
  if (type == "fifo") {
    // Publish falls back on this id for messages that bring none, and SQS refuses a FIFO send
    // without a group id.
    if (TrimSpace(cfg.MessageGroupID).empty()) return kernel::Fail("sqs message group id is required for fifo queues");
  } else if (type != "standard") {
    return kernel::Fail("unsupported sqs queue type");
  }
  return {};
}

// Nothing is contacted here and the context is not used, so wrong keys or an unreachable endpoint
// show up with the first call.
kernel::Result<std::shared_ptr<Client>> NewClient(const kernel::Context&, const kernel::config::SQSConfig& cfg) {
  if (auto ok = ValidateConfig(cfg); !ok) return std::unexpected(ok.error());
  const std::string region = Trimmed(cfg.Region);
  std::string endpoint = Trimmed(cfg.Endpoint);
  // The suffix follows the region: cn-north-1 gets ".amazonaws.com.cn", eu-west-1 gets
  // ".amazonaws.com".
  if (endpoint.empty()) {
    // The regional address; the China regions live under their own domain.
    endpoint = "https://sqs." + region + (region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com");
  }
  Credentials credentials;
  // The key id alone decides the source, and the sources are not mixed. With a key id but a blank
  // secret in the settings the environment is not consulted, and Call refuses for lack of
  // credentials. The settings carry no session token, so temporary keys have to come from the
  // environment.
  if (!TrimSpace(cfg.AccessKeyID).empty()) {
    credentials = {Trimmed(cfg.AccessKeyID), Trimmed(cfg.SecretAccessKey), ""};
  } else {
    credentials = {EnvOr("AWS_ACCESS_KEY_ID"), EnvOr("AWS_SECRET_ACCESS_KEY"), EnvOr("AWS_SESSION_TOKEN")};
  }
  return std::make_shared<Client>(std::move(endpoint), region, std::move(credentials));
}

// ---------------------------------------------------------------------------
// The guard

namespace {

// Wraps another API and passes each operation to it through one shared executor. Since the
// operations share it, a breaker opened by failing receives also refuses sends. EmailQueue sees
// only the API interface and works the same with or without this layer.
class ResilientAPI final : public API {
 public:
  ResilientAPI(std::shared_ptr<API> next, std::shared_ptr<kernel::resilience::Executor> executor)
      : next_(std::move(next)), executor_(std::move(executor)) {}

  kernel::Result<void> ChangeMessageVisibility(const kernel::Context& ctx,
                                               const ChangeMessageVisibilityRequest& r) override {
    // The inner call gets c, the context handed over by the executor, and not ctx, so that limits
    // the executor adds reach the request. The request is captured by reference, so the lambda
    // must not be kept beyond this call. The other overrides follow the same pattern.
    return kernel::resilience::Do(ctx, executor_,
                                  [&](const kernel::Context& c) { return next_->ChangeMessageVisibility(c, r); });
  }
  kernel::Result<DeleteMessageBatchResponse> DeleteMessageBatch(const kernel::Context& ctx,
                                                                const DeleteMessageBatchRequest& r) override {
    return kernel::resilience::Do(ctx, executor_,
                                  [&](const kernel::Context& c) { return next_->DeleteMessageBatch(c, r); });
  }
  kernel::Result<GetQueueAttributesResponse> GetQueueAttributes(const kernel::Context& ctx,
                                                                const GetQueueAttributesRequest& r) override {
    return kernel::resilience::Do(ctx, executor_,
                                  [&](const kernel::Context& c) { return next_->GetQueueAttributes(c, r); });
  }
  kernel::Result<ReceiveMessageResponse> ReceiveMessage(const kernel::Context& ctx,
                                                        const ReceiveMessageRequest& r) override {
    return kernel::resilience::Do(ctx, executor_,
                                  [&](const kernel::Context& c) { return next_->ReceiveMessage(c, r); });
  }
  kernel::Result<SendMessageResponse> SendMessage(const kernel::Context& ctx, const SendMessageRequest& r) override {
    return kernel::resilience::Do(ctx, executor_, [&](const kernel::Context& c) { return next_->SendMessage(c, r); });
  }

 private:
  // Has to be set: the overrides use it without a check, and NewQueue can test only the wrapper
  // for null.
  std::shared_ptr<API> next_;
  std::shared_ptr<kernel::resilience::Executor> executor_;
};

}  // namespace

std::shared_ptr<API> NewResilientAPI(std::shared_ptr<API> next,
                                     std::shared_ptr<kernel::resilience::Executor> executor) {
  return std::make_shared<ResilientAPI>(std::move(next), std::move(executor));
}

// ---------------------------------------------------------------------------
// The queue client

QueueOption WithMetricsComponent(std::string_view component) {
  // The option runs later, inside NewQueue, when the text behind the view may be gone; the lambda
  // therefore owns a trimmed copy.
  std::string c = Trimmed(component);
  return [c](EmailQueueSettings& s) {
    if (!c.empty()) s.component = c;
  };
}

kernel::Result<std::shared_ptr<EmailQueue>> NewQueue(std::shared_ptr<API> api, const kernel::config::SQSConfig& cfg,
                                                     const std::vector<QueueOption>& options) {
  // Checked again although NewClient does so too, because api can be another implementation.
  // Settings errors come before the missing client.
  if (auto ok = ValidateConfig(cfg); !ok) return std::unexpected(ok.error());
  if (!api) return kernel::Fail("sqs client is required");
  EmailQueueSettings s;
  s.queue_url = Trimmed(cfg.QueueURL);
  s.queue_name = kernel::metrics::QueueNameFromURL(s.queue_url);
  s.queue_type = QueueType(cfg);
  s.message_group_id = Trimmed(cfg.MessageGroupID);
  // 0 or less gives 10, 3 stays 3, 50 gives 10, the most SQS returns in one receive. The minimum
  // is taken in 64 bits before the cast, so a huge setting cannot wrap around.
  s.max_messages = cfg.MaxMessages <= 0 ? 10 : static_cast<std::int32_t>(std::min<std::int64_t>(cfg.MaxMessages, 10));
  // 0 means the default of 20 and not "do not wait", so these settings always lead to long
  // polling; 5 stays 5 and 45 becomes 20, the longest wait SQS allows.
  s.wait_time_seconds = cfg.WaitTimeSeconds <= 0 ? 20 : std::min(cfg.WaitTimeSeconds, 20);
  // The cast drops fractions: 1500 ms becomes 1 s, while 500 ms becomes 0 and so takes the default
  // of 60. The upper bound of 43,200 s is 12 hours, the SQS maximum.
  const auto visibility = std::chrono::duration_cast<std::chrono::seconds>(cfg.VisibilityTimeout).count();
  s.visibility_timeout = visibility <= 0 ? 60 : static_cast<std::int32_t>(std::min<std::int64_t>(visibility, 43200));
  // Options run after the limits were applied, and what they set is not checked again. An empty
  // std::function is skipped because calling it would throw.
  for (const auto& option : options) {
    if (option) option(s);
  }
  // Has to follow the options, since one of them may change the component that labels the series.
  kernel::metrics::InitializeQueueSeries(s.component, s.queue_name);
  return std::make_shared<EmailQueue>(std::move(api), std::move(s));
}

kernel::Result<void> EmailQueue::Publish(const kernel::Context& ctx, const OutboundMessage& message) {
  const auto start = kernel::metrics::Clock::now();
  SendMessageRequest req{settings_.queue_url, message.body, {}, "", ""};
  for (const auto& [k, v] : message.attributes) req.message_attributes.emplace(k, MessageAttributeValue{"String", v});
  // On a standard queue the group and de-duplication ids of the message are ignored.
  if (settings_.queue_type == "fifo") {
    req.message_group_id = Trimmed(message.message_group_id);
    if (req.message_group_id.empty()) req.message_group_id = settings_.message_group_id;
    req.message_deduplication_id = Trimmed(message.deduplication_id);
    // With the message id as de-duplication id, publishing the same message again within the
    // five-minute window of SQS is accepted but not delivered a second time.
    if (req.message_deduplication_id.empty()) req.message_deduplication_id = message.id;
  }
  auto sent = api_->SendMessage(ctx, req);
  // Recorded before the result is examined, so failed sends are counted too. The size is that of
  // the body alone, without attributes.
  kernel::metrics::ObserveQueueSend(settings_.component, settings_.queue_name,
                                    static_cast<std::int64_t>(message.body.size()), sent ? nullptr : &sent.error(),
                                    start);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

kernel::Result<std::vector<Delivery>> EmailQueue::Receive(const kernel::Context& ctx, std::int64_t max_messages) {
  const auto start = kernel::metrics::Clock::now();
  std::int64_t batch = max_messages <= 0 ? 1 : max_messages;
  // With a queue limit of 5, a request for 0 asks for 1, 3 for 3 and 100 for 5. The fixed 10 still
  // holds when an option or direct construction put a larger limit in the settings.
  batch = std::min<std::int64_t>({batch, settings_.max_messages, 10});
  // System attributes come back only when asked for by name; without these two, receive_count
  // would be 0 and enqueued_at the time of receipt.
  ReceiveMessageRequest req{settings_.queue_url,
                            static_cast<std::int32_t>(batch),
                            settings_.wait_time_seconds,
                            settings_.visibility_timeout,
                            {"ApproximateReceiveCount", "SentTimestamp"},
                            {"All"}};
  auto got = api_->ReceiveMessage(ctx, req);
  if (!got) {
    kernel::metrics::ObserveQueueReceive(settings_.component, settings_.queue_name, 0, 0, &got.error(), start);
    return std::unexpected(got.error());
  }
  // Taken once, so all messages of the batch without a usable sent time share one instant.
  const auto now = kernel::NowInstant();
  std::vector<Delivery> out;
  std::int64_t bytes = 0;
  for (const auto& m : got->messages) {
    Delivery d;
    d.id = m.message_id;
    d.receipt_handle = m.receipt_handle;
    d.body = m.body;
    // Only the text is kept; the data type is dropped.
    for (const auto& [k, v] : m.message_attributes) d.attributes.emplace(k, v.string_value);
    // SQS counts the current receive, so a first delivery has 1; 0 means that the count was
    // missing or unreadable.
    d.receive_count = Decimal(m.attributes, "ApproximateReceiveCount");
    // The value is milliseconds since the Unix epoch. When it is missing or not a number, the
    // message is taken as queued just now, which keeps its age near zero instead of dating it to
    // 1970.
    auto sent = m.attributes.find("SentTimestamp");
    std::optional<std::int64_t> ms;
    if (sent != m.attributes.end()) ms = kernel::text::ParseInt(TrimSpace(sent->second));
    d.enqueued_at = ms ? kernel::Instant(milliseconds(*ms)) : now;
    bytes += static_cast<std::int64_t>(m.body.size());
    out.push_back(std::move(d));
  }
  // An empty poll is recorded as a successful receive of 0 messages and 0 bytes.
  kernel::metrics::ObserveQueueReceive(settings_.component, settings_.queue_name, static_cast<std::int64_t>(out.size()),
                                       bytes, nullptr, start);
  return out;
}

kernel::Result<void> EmailQueue::Ack(const kernel::Context& ctx, const std::vector<const Delivery*>& deliveries) {
  DeleteMessageBatchRequest req{settings_.queue_url, {}};
  // Skipped entries leave gaps in the ids: for a list of a, null and c the ids are "0" and "2", so
  // an id still points at its place in the caller's list. The list is not split into several
  // requests; SQS takes at most 10 entries per batch, the same limit Receive puts on its requests.
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    const Delivery* d = deliveries[i];
    if (d == nullptr || TrimSpace(d->receipt_handle).empty()) continue;
    req.entries.push_back({std::to_string(i), d->receipt_handle});
  }
  // Returns before the clock starts, so an empty acknowledgement leaves no metric; SQS would
  // reject an empty batch.
  if (req.entries.empty()) return {};
  const auto start = kernel::metrics::Clock::now();
  auto done = api_->DeleteMessageBatch(ctx, req);
  if (!done) {
    kernel::metrics::ObserveQueueDeleteBatch(settings_.component, settings_.queue_name, 0, &done.error(), start);
    return std::unexpected(done.error());
  }
  const auto deleted = static_cast<std::int64_t>(done->successful.size());
  // A partial failure is an error for the whole call, yet the successful entries stay deleted.
  // With 3 entries and 1 failure the metric gets 2 deletions together with the error, and the
  // caller is not told which entry failed.
  if (!done->failed.empty()) {
    const kernel::Error failed("sqs batch delete reported failures");
    kernel::metrics::ObserveQueueDeleteBatch(settings_.component, settings_.queue_name, deleted, &failed, start);
    return std::unexpected(failed);
  }
  kernel::metrics::ObserveQueueDeleteBatch(settings_.component, settings_.queue_name, deleted, nullptr, start);
  return {};
}

kernel::Result<void> EmailQueue::Retry(const kernel::Context& ctx, const Delivery* delivery,
                                       std::chrono::nanoseconds delay) {
  if (delivery == nullptr) return {};
  const auto start = kernel::metrics::Clock::now();
  // Fractions are cut off: 1.9 s gives 1 and 999 ms gives 0. A negative delay is clamped to 0,
  // which makes the message visible at once. Clamping before the cast keeps a very long delay from
  // overflowing 32 bits.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  ChangeMessageVisibilityRequest req{settings_.queue_url, delivery->receipt_handle,
                                     static_cast<std::int32_t>(std::clamp<std::int64_t>(secs, 0, 43200))};
  // The new time-out replaces what was left of the old one and counts from this call, not from the
  // receive.
  auto done = api_->ChangeMessageVisibility(ctx, req);
  kernel::metrics::ObserveQueueVisibilityChange(settings_.component, settings_.queue_name,
                                                done ? nullptr : &done.error(), start);
  return done;
}

kernel::Result<void> EmailQueue::DeadLetter(const kernel::Context&, const Delivery*, std::string_view,
                                            const kernel::Error*) {
  // Success says nothing about the message: it is not deleted and turns visible again once its
  // visibility time-out ends. It must not be taken for an acknowledgement.
  return {};
}

// No state changes, so the queue stays usable afterwards; the shared API is released when the
// object is destroyed.
kernel::Result<void> EmailQueue::Close() { return {}; }

kernel::Result<std::int64_t> EmailQueue::ApproximateDepth(const kernel::Context& ctx) {
  const auto start = kernel::metrics::Clock::now();
  auto got = api_->GetQueueAttributes(
      ctx, {settings_.queue_url, {"ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible"}});
  if (!got) {
    // The 0 passed here accompanies an error and is not a measured depth.
    kernel::metrics::ObserveQueueDepth(settings_.component, settings_.queue_name, 0, &got.error(), start);
    return std::unexpected(got.error());
  }
  // 12 waiting and 3 in flight give 15. An absent or unreadable count adds 0 without an error, and
  // delayed messages are not included because their attribute is not requested.
  const std::int64_t depth = Decimal(got->attributes, "ApproximateNumberOfMessages") +
                             Decimal(got->attributes, "ApproximateNumberOfMessagesNotVisible");
  kernel::metrics::ObserveQueueDepth(settings_.component, settings_.queue_name, static_cast<double>(depth), nullptr,
                                     start);
  return depth;
}

}  // namespace core::queue::sqs
