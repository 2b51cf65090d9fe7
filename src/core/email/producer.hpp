#pragma once
// What start-up builds for e-mail from the queue settings: the producer that
// publishes jobs on the e-mail queue, and the serializer for outbox rows.
//
//   auto emails = core::email::NewEmailProducer(ctx, cfg.Queue, cfg.AWS.SQS, sqs_executor, nullptr);
//   auto rows = core::email::NewOutboxSerializer(cfg.Queue, cfg.AWS.SQS);
#include <memory>

#include "core/email/enqueuer.hpp"
#include "core/email/serializer.hpp"
#include "kernel/circuit_breaker.hpp"
#include "kernel/config.hpp"
#include "kernel/log.hpp"

namespace core::email {

// An EmailEnqueuer over the e-mail queue (component "api", guarded by
// executor), serializing with NewOutboxSerializer's settings and logging
// through logger (the process default when null). The queue settings' errors
// come back unchanged.
kernel::Result<std::shared_ptr<EmailJobProducer>> NewEmailProducer(
    const kernel::Context& ctx, const kernel::config::QueueConfig& queue_cfg, const kernel::config::SQSConfig& sqs_cfg,
    std::shared_ptr<kernel::resilience::Executor> executor, const kernel::log::Logger* logger);

// The serializer of the queue section's schema version and legacy fallback
// and the e-mail queue's type and group id. The queue settings are not
// checked.
std::shared_ptr<JSONSerializer> NewOutboxSerializer(const kernel::config::QueueConfig& queue_cfg,
                                                    const kernel::config::SQSConfig& sqs_cfg);

}  // namespace core::email
