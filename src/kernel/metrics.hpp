#pragma once
// The process metrics registry and the application metric families.
//
// Families of the cloud calls (app_aws_*), the queue (app_queue_*), the
// worker (app_worker_*), e-mail sending (app_email_send_*), the object
// storage (app_file_*) and branding (app_branding_*) live on the default
// registry. Every recording operation registers them first, never fails and
// never reports an error. Label values given by callers are trimmed and
// lower-cased; an empty one falls back ("worker" or "api" for component,
// "unknown" for the others).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kernel/error.hpp"

namespace prometheus {
class Registry;
}

namespace kernel::http {
class Exchange;
}

namespace kernel::metrics {

// The one registry of the process; /metrics serves it.
prometheus::Registry& DefaultRegistry();

using Clock = std::chrono::steady_clock;

// Implemented by error nodes that know the HTTP status of the answer they
// stand for (cloud-client response errors and the like); error_class and the
// status of an error come from the first such node along its chain.
class HTTPStatusReporter {
 public:
  virtual ~HTTPStatusReporter() = default;
  virtual int HTTPStatusCode() const = 0;
};

// Registers the application families once per process (later calls return at
// once). A conflicting family already in the registry stops the process.
void Register();

// The text exposition of the default registry.
std::string Exposition();
// A handler answering with Exposition() in the Prometheus text format.
std::function<Result<void>(http::Exchange&)> PromHTTPHandler();

// Cloud calls; err is null on success. component falls back to "worker".
void ObserveAWSRequest(std::string_view component, std::string_view service, std::string_view operation,
                       const Error* err, Clock::time_point start);
// Nothing for a byte count of zero or less.
void ObserveAWSTransferredBytes(std::string_view component, std::string_view service, std::string_view operation,
                                std::string_view direction, std::int64_t bytes);

// Queue calls, each also counted as an "sqs" cloud call. component falls back
// to "worker".
void ObserveQueueReceive(std::string_view component, std::string_view queue_name, std::int64_t messages,
                         std::int64_t bytes, const Error* err, Clock::time_point start);
void ObserveQueueDeleteBatch(std::string_view component, std::string_view queue_name, std::int64_t deleted,
                             const Error* err, Clock::time_point start);
void ObserveQueueVisibilityChange(std::string_view component, std::string_view queue_name, const Error* err,
                                  Clock::time_point start);
void ObserveQueueSend(std::string_view component, std::string_view queue_name, std::int64_t bytes, const Error* err,
                      Clock::time_point start);
void ObserveQueueDepth(std::string_view component, std::string_view queue_name, double depth, const Error* err,
                       Clock::time_point start);
// Creates the eleven series of one queue at zero.
void InitializeQueueSeries(std::string_view component, std::string_view queue_name);

// Object storage; component falls back to "api".
void ObserveFileUpload(std::string_view component, const Error* err);
void ObserveFileDelete(std::string_view component, const Error* err);
void ObserveFileHead(std::string_view component, const Error* err);
void ObserveFilePresignDownload(std::string_view component, const Error* err);

// One branding endpoint request; component falls back to "api", a status of
// zero or less is labelled "0".
void ObserveBrandingRequest(std::string_view component, std::string_view endpoint, std::string_view source,
                            int status_code, const Error* err, Clock::time_point start);

// The queue_name label of a queue URL: the last path segment, letter case
// kept; "unknown" when there is none.
std::string QueueNameFromURL(std::string_view queue_url);

}  // namespace kernel::metrics
