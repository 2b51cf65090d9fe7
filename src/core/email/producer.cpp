/*
 * Turns the queue settings into an e-mail producer or an outbox serializer. The producer takes its
 * serializer from NewOutboxSerializer too, so queue messages and outbox rows share one schema
 * version, legacy fallback, queue type and group id.
 */
#include "core/email/producer.hpp"

#include "core/queue/producer.hpp"

namespace core::email {

std::shared_ptr<JSONSerializer> NewOutboxSerializer(const kernel::config::QueueConfig& queue_cfg,
                                                    const kernel::config::SQSConfig& sqs_cfg) {
  return NewJSONSerializer(queue_cfg.MessageSchemaVersion, queue_cfg.EnableLegacyPayloadFallback, sqs_cfg.QueueType,
                           sqs_cfg.MessageGroupID);
}

kernel::Result<std::shared_ptr<EmailJobProducer>> NewEmailProducer(
    const kernel::Context& ctx, const kernel::config::QueueConfig& queue_cfg, const kernel::config::SQSConfig& sqs_cfg,
    std::shared_ptr<kernel::resilience::Executor> executor, const kernel::log::Logger* logger) {
  // Comes first, so an error in the queue settings ends the call before a serializer or an
  // enqueuer is built.
  auto producer = queue::NewQueueProducer(ctx, sqs_cfg, std::move(executor), "api");
  if (!producer) return std::unexpected(producer.error());
  return std::shared_ptr<EmailJobProducer>(NewEmailEnqueuer(NewOutboxSerializer(queue_cfg, sqs_cfg), *producer,
                                                            logger != nullptr ? *logger : kernel::log::Default()));
}

}  // namespace core::email
