#pragma once
// A queue of its own on the local SQS for one test.
//
//   auto queue = testsqs::CreateQueue("producer");   // settings of a new standard queue
//   ASSERT_TRUE(queue.has_value());
#include <unistd.h>

#include <boost/json.hpp>
#include <string>

#include "core/queue/sqs.hpp"
#include "kernel/config.hpp"
#include "support/environment.hpp"

namespace testsqs {

// The settings of a new standard queue named prefix plus the process id, on
// the local SQS with the environment's credentials.
inline kernel::Result<kernel::config::SQSConfig> CreateQueue(const std::string& prefix) {
  kernel::config::SQSConfig cfg;
  cfg.Region = testenv::Aws().region;
  cfg.Endpoint = testenv::Aws().endpoint;
  cfg.AllowInsecureEndpoint = true;
  cfg.QueueURL = "http://unused/q";
  auto client = core::queue::sqs::NewClient({}, cfg);
  if (!client) return std::unexpected(client.error());
  auto created = (*client)->Call({}, "CreateQueue",
                                 boost::json::object{{"QueueName", prefix + "-" + std::to_string(::getpid())}});
  if (!created) return std::unexpected(created.error());
  cfg.QueueURL = std::string(created->at("QueueUrl").as_string());
  return cfg;
}

}  // namespace testsqs
