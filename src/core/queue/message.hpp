#pragma once
// A message ready for a queue back end, and the back end that publishes it.
// The e-mail and file-processing serializers make messages; the SQS queue
// client (core/queue/sqs.hpp) publishes them, and outbox rows store them.
#include <map>
#include <string>

#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace core::queue {

struct OutboundMessage {
  std::string id;
  std::string body;  // the message body bytes (JSON text)
  std::map<std::string, std::string> attributes;
  std::string message_group_id;  // FIFO queues only
  std::string deduplication_id;  // FIFO queues only
};

class QueueProducer {
 public:
  virtual ~QueueProducer() = default;
  // The back end's name for logs ("sqs").
  virtual std::string Backend() const = 0;
  // Sends one message; the back end's error comes back unchanged. Nothing is
  // retried.
  virtual kernel::Result<void> Publish(const kernel::Context& ctx, const OutboundMessage& message) = 0;
};

}  // namespace core::queue
