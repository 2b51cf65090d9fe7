#pragma once
// How e-mail jobs leave the process.
//
// Direct: an EmailEnqueuer serialises the job and publishes it on the queue
// at once. Outbox: the caller serialises the job and stores the message as a
// row of email_outbox_messages (NewEmailOutboxMessage), in the transaction of
// the change that caused the e-mail; an outside relay publishes the rows
// (core/queue/outbox.hpp).
//
//   auto producer = core::email::NewEmailEnqueuer(serializer, queue, kernel::log::Default());
//   auto sent = producer->Enqueue(ctx, job);
#include <chrono>
#include <memory>

#include "core/db/db.hpp"
#include "core/email/job.hpp"
#include "core/email/serializer.hpp"
#include "core/queue/message.hpp"
#include "core/schema/tables.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/log.hpp"

namespace core::email {

class EmailJobProducer {
 public:
  virtual ~EmailJobProducer() = default;
  virtual kernel::Result<void> Enqueue(const kernel::Context& ctx, const EmailJob& job) = 0;
};

// Serialises and publishes; immutable, shared by every request task.
class EmailEnqueuer final : public EmailJobProducer {
 public:
  EmailEnqueuer(std::shared_ptr<const MessageSerializer> serializer, std::shared_ptr<queue::QueueProducer> producer,
                kernel::log::Logger logger)
      : serializer_(std::move(serializer)), producer_(std::move(producer)), logger_(std::move(logger)) {}

  // A serialisation failure comes back unchanged and logs nothing. A publish
  // failure is logged at error level as "queue publish failed" and comes back
  // unchanged; a success is logged at info level as "queue published". Both
  // records carry backend, message_id, job_type, recipient_hash and
  // correlation_id (the failure also the error), never the address. Nothing
  // is retried.
  kernel::Result<void> Enqueue(const kernel::Context& ctx, const EmailJob& job) override;

 private:
  std::shared_ptr<const MessageSerializer> serializer_;
  std::shared_ptr<queue::QueueProducer> producer_;
  kernel::log::Logger logger_;
};

std::shared_ptr<EmailEnqueuer> NewEmailEnqueuer(std::shared_ptr<const MessageSerializer> serializer,
                                                std::shared_ptr<queue::QueueProducer> producer,
                                                kernel::log::Logger logger);

// A producer that hands every job to producer and gives its result.
std::shared_ptr<EmailJobProducer> AdaptEmailQueue(std::shared_ptr<EmailJobProducer> producer);

// A producer that drops every job and gives no error.
std::shared_ptr<EmailJobProducer> NoopEmailQueue();

// The outbox row of a serialised e-mail message (see
// core::queue::outbox::NewRow; the kind defaults to "email.dispatch").
kernel::Result<core::schema::EmailOutboxMessage> NewEmailOutboxMessage(core::db::TimePoint now,
                                                                       const queue::OutboundMessage* message);

// The message an e-mail outbox row stores (nullptr: "email outbox message is
// required"; see core::queue::outbox::MessageOf).
kernel::Result<queue::OutboundMessage> OutboundMessageOf(const core::schema::EmailOutboxMessage* row);

}  // namespace core::email
