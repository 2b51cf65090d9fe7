#pragma once
// The queue producer that start-up builds from the settings of one queue.
//
//   auto producer = core::queue::NewQueueProducer(ctx, cfg.AWS.SQS, sqs_executor, "api");
//   if (!producer) ...   // the settings' error: start-up ends with it
#include <memory>
#include <string_view>

#include "core/queue/message.hpp"
#include "kernel/circuit_breaker.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace core::queue {

// The SQS queue of sqs_cfg (core/queue/sqs.hpp) with the metrics component
// given, its calls guarded by executor when that has a breaker. The settings'
// errors come back unchanged. Both job queues are built here, so the one
// "sqs" executor of the process counts the failures of both.
kernel::Result<std::shared_ptr<QueueProducer>> NewQueueProducer(const kernel::Context& ctx,
                                                                const kernel::config::SQSConfig& sqs_cfg,
                                                                std::shared_ptr<kernel::resilience::Executor> executor,
                                                                std::string_view component);

}  // namespace core::queue
