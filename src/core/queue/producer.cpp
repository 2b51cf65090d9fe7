/*
 * Creates an SQS client from the queue settings, wraps it if asked, and returns the queue built on
 * it, stopping at the first error.
 */
#include "core/queue/producer.hpp"

#include "core/queue/sqs.hpp"

namespace core::queue {

kernel::Result<std::shared_ptr<QueueProducer>> NewQueueProducer(const kernel::Context& ctx,
                                                                const kernel::config::SQSConfig& sqs_cfg,
                                                                std::shared_ptr<kernel::resilience::Executor> executor,
                                                                std::string_view component) {
  auto client = sqs::NewClient(ctx, sqs_cfg);
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<sqs::API> api = *client;
  // Wrapping comes before the queue takes the client, so the queue's calls go through the
  // executor. A null or disabled executor leaves the client unwrapped.
  if (executor && executor->Enabled()) api = sqs::NewResilientAPI(std::move(api), std::move(executor));
  auto queue = sqs::NewQueue(std::move(api), sqs_cfg, {sqs::WithMetricsComponent(component)});
  if (!queue) return std::unexpected(queue.error());
  return std::shared_ptr<QueueProducer>(*queue);
}

}  // namespace core::queue
