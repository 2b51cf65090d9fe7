/*
 * Carries an e-mail job either straight to the queue or into an outbox row. On the direct path the
 * job is serialised, published and logged, and the caller gets the publish result. On the outbox
 * path an already serialised message is converted to a typed row, and a stored row back to a
 * message, through the generic outbox helpers. Two small producers, one forwarding and one doing
 * nothing, fit the same interface.
 */
#include "core/email/enqueuer.hpp"

#include "core/queue/outbox.hpp"

namespace core::email {

namespace {

// Shares ownership of the wrapped producer, which must not be null because Enqueue dereferences it
// unchecked.
class EmailQueueAdapter final : public EmailJobProducer {
 public:
  explicit EmailQueueAdapter(std::shared_ptr<EmailJobProducer> producer) : producer_(std::move(producer)) {}
  kernel::Result<void> Enqueue(const kernel::Context& ctx, const EmailJob& job) override {
    return producer_->Enqueue(ctx, job);
  }

 private:
  std::shared_ptr<EmailJobProducer> producer_;
};

class NoopQueue final : public EmailJobProducer {
 public:
  // An empty Result<void> means success, so callers cannot tell a dropped job from a published
  // one.
  kernel::Result<void> Enqueue(const kernel::Context&, const EmailJob&) override { return {}; }
};

}  // namespace

kernel::Result<void> EmailEnqueuer::Enqueue(const kernel::Context& ctx, const EmailJob& job) {
  auto message = serializer_->Serialize(ctx, job);
  if (!message) return std::unexpected(message.error());
  auto published = producer_->Publish(ctx, *message);
  // Looked up before the outcome is checked because both log records use it. A message without the
  // attribute is logged with an empty correlation id.
  auto correlation = message->attributes.find("correlation_id");
  const std::string correlation_id = correlation == message->attributes.end() ? "" : correlation->second;
  if (!published) {
    // The recipient appears only as a hash, which keeps the address itself out of the log fields.
    logger_.Error("queue publish failed", {{"backend", producer_->Backend()},
                                           {"message_id", message->id},
                                           {"job_type", job.NormalizedType()},
                                           {"recipient_hash", job.RecipientHash()},
                                           {"correlation_id", correlation_id},
                                           {"error", published.error()}});
    return published;
  }
  logger_.Info("queue published", {{"backend", producer_->Backend()},
                                   {"message_id", message->id},
                                   {"job_type", job.NormalizedType()},
                                   {"recipient_hash", job.RecipientHash()},
                                   {"correlation_id", correlation_id}});
  return {};
}

std::shared_ptr<EmailEnqueuer> NewEmailEnqueuer(std::shared_ptr<const MessageSerializer> serializer,
                                                std::shared_ptr<queue::QueueProducer> producer,
                                                kernel::log::Logger logger) {
  return std::make_shared<EmailEnqueuer>(std::move(serializer), std::move(producer), std::move(logger));
}

std::shared_ptr<EmailJobProducer> AdaptEmailQueue(std::shared_ptr<EmailJobProducer> producer) {
  return std::make_shared<EmailQueueAdapter>(std::move(producer));
}

std::shared_ptr<EmailJobProducer> NoopEmailQueue() { return std::make_shared<NoopQueue>(); }

kernel::Result<core::schema::EmailOutboxMessage> NewEmailOutboxMessage(core::db::TimePoint now,
                                                                       const queue::OutboundMessage* message) {
  // The kind passed here is the fallback for the row.
  auto row = queue::outbox::NewRow(now, message, kKindEmailDispatch);
  if (!row) return std::unexpected(row.error());
  core::schema::EmailOutboxMessage out;
  // The helper builds the generic row, so it is moved into the base part of the e-mail type;
  // anything the derived type adds stays as constructed.
  static_cast<core::schema::OutboxMessageRow&>(out) = std::move(*row);
  return out;
}

kernel::Result<queue::OutboundMessage> OutboundMessageOf(const core::schema::EmailOutboxMessage* row) {
  return queue::outbox::MessageOf(row, "email outbox message");
}

}  // namespace core::email
