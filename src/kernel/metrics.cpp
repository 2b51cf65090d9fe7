/*
 * Records the outcome of cloud calls, queue traffic, file operations and branding requests as
 * Prometheus series and renders them as text for scraping. A recorder reaches the families through
 * F(), which runs the one-time registration first, so callers need no set-up call. It then builds
 * labels from the caller's strings, picks the series with Family::Add, which creates it on first
 * use, and updates it. Queue recorders go through ObserveAWSRequest first, so one queue call shows
 * up in both app_aws_* and app_queue_*. The family pointers are shared state, written once and
 * read afterwards.
 */
#include "kernel/metrics.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <boost/url/parse.hpp>

#include "kernel/http/exchange.hpp"
#include "kernel/http/message.hpp"
#include "kernel/metrics_internal.hpp"
#include "kernel/text.hpp"

namespace kernel::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Upper bounds in seconds, ascending as the histogram requires. An observation of 0.03 falls into
// the 0.05 bucket; one above 10 is counted in the implicit +Inf bucket.
const Histogram::BucketBoundaries& DefaultBuckets() {
  static const Histogram::BucketBoundaries buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

// Borrowed pointers: the registry owns the families. They are null until RegisterAll has run, so
// read them through F().
struct Families {
  Family<Counter>* aws_requests = nullptr;
  Family<Histogram>* aws_duration = nullptr;
  Family<Counter>* aws_errors = nullptr;
  Family<Counter>* aws_bytes = nullptr;
  Family<Counter>* queue_received = nullptr;
  Family<Counter>* queue_deleted = nullptr;
  Family<Counter>* queue_visibility = nullptr;
  Family<Counter>* queue_send = nullptr;
  Family<Counter>* queue_retries = nullptr;
  Family<Counter>* queue_bytes = nullptr;
  Family<Gauge>* queue_depth = nullptr;
  Family<Counter>* worker_jobs = nullptr;
  Family<Histogram>* worker_duration = nullptr;
  Family<Counter>* email_send = nullptr;
  Family<Histogram>* email_duration = nullptr;
  Family<Counter>* file_upload = nullptr;
  Family<Counter>* file_delete = nullptr;
  Family<Counter>* file_head = nullptr;
  Family<Counter>* file_presign = nullptr;
  Family<Counter>* branding_logo = nullptr;
  Family<Histogram>* branding_logo_duration = nullptr;
  Family<Counter>* branding_requests = nullptr;
  Family<Histogram>* branding_duration = nullptr;
};

Families g_families;
std::once_flag g_once;

// Register throws, for instance, when the name belongs to a family of another type. Aborting here
// matters because an exception leaving std::call_once would keep the flag unset, and each later
// recording would try again and throw into its caller.
template <class Builder>
auto& Add(Builder builder, const char* name, const char* help) {
  try {
    return builder.Name(name).Help(help).Register(DefaultRegistry());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "metrics: cannot register %s: %s\n", name, e.what());
    std::abort();
  }
}

// Runs under g_once. A new family needs a pointer in Families and an assignment here; without the
// assignment its recorder would dereference null.
void RegisterAll() {
  auto& f = g_families;
  auto counter = [](const char* n, const char* h) { return &Add(prometheus::BuildCounter(), n, h); };
  auto histogram = [](const char* n, const char* h) { return &Add(prometheus::BuildHistogram(), n, h); };
  f.aws_requests =
      counter("app_aws_requests_total", "Total number of AWS requests by component, service, operation, and result.");
  f.aws_duration = histogram("app_aws_request_duration_seconds",
                             "AWS request duration in seconds by component, service, and operation.");
  f.aws_errors = counter("app_aws_errors_total", "Total number of AWS errors by class.");
  f.aws_bytes = counter("app_aws_transferred_bytes_total",
                        "Total AWS transferred bytes by component, service, operation, and direction.");
  f.queue_received = counter("app_queue_messages_received_total", "Total number of queue messages received.");
  f.queue_deleted = counter("app_queue_messages_deleted_total", "Total number of queue messages deleted.");
  f.queue_visibility =
      counter("app_queue_visibility_changes_total", "Total number of queue visibility timeout changes.");
  f.queue_send = counter("app_queue_send_total", "Total number of queue send attempts.");
  f.queue_retries = counter("app_queue_retries_total", "Total number of queue retry/requeue attempts.");
  f.queue_bytes = counter("app_queue_message_bytes_total", "Total queue message bytes observed on send and receive.");
  f.queue_depth = &Add(prometheus::BuildGauge(), "app_queue_depth", "Approximate queue depth from SQS attributes.");
  f.worker_jobs = counter("app_worker_jobs_processed_total", "Total number of worker jobs processed.");
  f.worker_duration = histogram("app_worker_job_duration_seconds", "Worker job processing duration in seconds.");
  f.email_send = counter("app_email_send_total", "Total number of email send attempts.");
  f.email_duration = histogram("app_email_send_duration_seconds", "Email send duration in seconds.");
  f.file_upload = counter("app_file_upload_total", "Total number of file upload operations.");
  f.file_delete = counter("app_file_delete_total", "Total number of file delete operations.");
  f.file_head = counter("app_file_head_total", "Total number of file head operations.");
  f.file_presign = counter("app_file_presign_download_total", "Total number of file presign download operations.");
  f.branding_logo = counter("app_branding_logo_fetch_total", "Total number of branding logo fetch operations.");
  f.branding_logo_duration =
      histogram("app_branding_logo_fetch_duration_seconds", "Branding logo fetch duration in seconds.");
  f.branding_requests = counter("app_branding_requests_total",
                                "Total number of branding endpoint requests by endpoint, source, status, and result.");
  f.branding_duration =
      histogram("app_branding_request_duration_seconds", "Branding endpoint request duration in seconds.");
}

// The access path for recorders: registering before handing out the struct guarantees filled
// pointers, even for a recording made very early in the process.
const Families& F() {
  Register();
  return g_families;
}

std::string ResultLabel(const Error* err) { return err ? "error" : "success"; }

// Clock is steady, so an adjustment of the wall clock cannot produce a negative or inflated
// duration.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The buckets go along on each call because Add may have to create the series; for a label set
// that already exists, it returns that histogram unchanged.
void Observe(Family<Histogram>* family, const prometheus::Labels& labels, double value) {
  family->Add(labels, DefaultBuckets()).Observe(value);
}

// The labels every queue family starts with.
prometheus::Labels QueueLabels(std::string_view component, std::string_view queue_name) {
  // Queue names are lower-cased here even though QueueNameFromURL keeps their case: "Orders-DLQ"
  // is recorded as "orders-dlq".
  return {{"component", NormalizeLabel(component, "worker")}, {"queue_name", NormalizeLabel(queue_name, "unknown")}};
}

// Takes the labels by value, so the caller's set stays as it was and can be extended differently
// for another family. A key that is already present keeps its old value, since emplace does not
// overwrite.
prometheus::Labels With(prometheus::Labels labels, const char* key, std::string value) {
  labels.emplace(key, std::move(value));
  return labels;
}

void ObserveFile(Family<Counter>* family, std::string_view component, const Error* err) {
  family->Add({{"component", NormalizeLabel(component, "api")}, {"result", ResultLabel(err)}}).Increment();
}

}  // namespace

prometheus::Registry& DefaultRegistry() {
  static prometheus::Registry registry;
  return registry;
}

// Concurrent first callers block until RegisterAll has finished, so none of them sees half-filled
// pointers.
void Register() { std::call_once(g_once, RegisterAll); }

std::string Exposition() {
  Register();
  return prometheus::TextSerializer().Serialize(DefaultRegistry().Collect());
}

std::function<Result<void>(http::Exchange&)> PromHTTPHandler() {
  // Registers when the handler is built, so a conflicting family stops the process at that point
  // and not at the first scrape.
  Register();
  return [](http::Exchange& ex) -> kernel::Result<void> {
    ex.Res().Send(200, "text/plain; version=0.0.4; charset=utf-8", Exposition());
    return {};
  };
}

// The fallback is returned as given, neither trimmed nor lower-cased. For example, " SQS " gives
// "sqs", while "" and "  " give the fallback. Non-ASCII letters keep their case.
std::string NormalizeLabel(std::string_view value, std::string_view fallback) {
  std::string_view trimmed = text::TrimSpace(value);
  return trimmed.empty() ? std::string(fallback) : text::ToLowerASCII(trimmed);
}

// Walks from the outermost node towards the cause and stops at the first one that carries a
// status, even if that status is 0. An outer wrapper with a status therefore hides the status of
// what it wraps.
int StatusCodeFromError(const Error& err) {
  for (auto n = err.Node(); n; n = n->Unwrap()) {
    if (auto* r = dynamic_cast<const HTTPStatusReporter*>(n.get())) return r->HTTPStatusCode();
    if (auto* s = dynamic_cast<const http::StatusError*>(n.get())) return s->status();
  }
  return 0;
}

// Folding codes into three classes bounds the number of series: 404 gives "4xx", 503 gives "5xx",
// and 302 or an error without a status (0) gives "other".
std::string_view ErrorClass(const Error& err) {
  int status = StatusCodeFromError(err);
  if (status >= 400 && status <= 499) return "4xx";
  if (status >= 500 && status <= 599) return "5xx";
  return "other";
}

void ObserveAWSRequest(std::string_view component, std::string_view service, std::string_view operation,
                       const Error* err, Clock::time_point start) {
  const auto& f = F();
  prometheus::Labels base{{"component", NormalizeLabel(component, "worker")},
                          {"service", NormalizeLabel(service, "unknown")},
                          {"operation", NormalizeLabel(operation, "unknown")}};
  // The result goes on a copy of base, so successes and errors share one duration histogram. A
  // call failing with 503 adds one to the requests under result "error", one duration observation,
  // and one to the errors under error_class "5xx".
  f.aws_requests->Add(With(base, "result", ResultLabel(err))).Increment();
  Observe(f.aws_duration, base, SecondsSince(start));
  if (err) f.aws_errors->Add(With(base, "error_class", std::string(ErrorClass(*err)))).Increment();
}

void ObserveAWSTransferredBytes(std::string_view component, std::string_view service, std::string_view operation,
                                std::string_view direction, std::int64_t bytes) {
  // A counter can't go down, and returning before Add also avoids creating a series for a call
  // that moved nothing.
  if (bytes <= 0) return;
  F().aws_bytes
      ->Add({{"component", NormalizeLabel(component, "worker")},
             {"service", NormalizeLabel(service, "unknown")},
             {"operation", NormalizeLabel(operation, "unknown")},
             {"direction", NormalizeLabel(direction, "unknown")}})
      .Increment(static_cast<double>(bytes));
}

void ObserveQueueReceive(std::string_view component, std::string_view queue_name, std::int64_t messages,
                         std::int64_t bytes, const Error* err, Clock::time_point start) {
  ObserveAWSRequest(component, "sqs", "ReceiveMessage", err, start);
  // A failed or empty poll counts as a cloud call but leaves the queue counters alone.
  if (err || messages <= 0) return;
  const auto& f = F();
  auto labels = QueueLabels(component, queue_name);
  f.queue_received->Add(labels).Increment(static_cast<double>(messages));
  if (bytes > 0) f.queue_bytes->Add(With(labels, "direction", "receive")).Increment(static_cast<double>(bytes));
}

void ObserveQueueDeleteBatch(std::string_view component, std::string_view queue_name, std::int64_t deleted,
                             const Error* err, Clock::time_point start) {
  ObserveAWSRequest(component, "sqs", "DeleteMessageBatch", err, start);
  // The count is taken regardless of err, so messages deleted in a batch that also reported an
  // error are still included.
  if (deleted > 0) F().queue_deleted->Add(QueueLabels(component, queue_name)).Increment(static_cast<double>(deleted));
}

void ObserveQueueVisibilityChange(std::string_view component, std::string_view queue_name, const Error* err,
                                  Clock::time_point start) {
  ObserveAWSRequest(component, "sqs", "ChangeMessageVisibility", err, start);
  const auto& f = F();
  // Both counters get the same label set and move together, one step per change, whether it
  // succeeded or failed.
  auto labels = With(QueueLabels(component, queue_name), "result", ResultLabel(err));
  f.queue_visibility->Add(labels).Increment();
  f.queue_retries->Add(labels).Increment();
}

void ObserveQueueSend(std::string_view component, std::string_view queue_name, std::int64_t bytes, const Error* err,
                      Clock::time_point start) {
  ObserveAWSRequest(component, "sqs", "SendMessage", err, start);
  const auto& f = F();
  auto labels = QueueLabels(component, queue_name);
  f.queue_send->Add(With(labels, "result", ResultLabel(err))).Increment();
  // Attempts are counted either way, but bytes only for a send that succeeded.
  if (!err && bytes > 0) f.queue_bytes->Add(With(labels, "direction", "send")).Increment(static_cast<double>(bytes));
}

void ObserveQueueDepth(std::string_view component, std::string_view queue_name, double depth, const Error* err,
                       Clock::time_point start) {
  ObserveAWSRequest(component, "sqs", "GetQueueAttributes", err, start);
  // After a failed query the gauge keeps its last known depth; setting it would report a number
  // that was not measured.
  if (!err) F().queue_depth->Add(QueueLabels(component, queue_name)).Set(depth);
}

// Add without an increment creates a series at zero, so it is exported before the first event. The
// labels must equal those the recorders build, or they would open separate series. Calling this
// again finds the existing series and leaves their values alone.
void InitializeQueueSeries(std::string_view component, std::string_view queue_name) {
  const auto& f = F();
  auto labels = QueueLabels(component, queue_name);
  f.queue_received->Add(labels);
  f.queue_deleted->Add(labels);
  for (const char* result : {"success", "error"}) {
    auto withResult = With(labels, "result", result);
    f.queue_visibility->Add(withResult);
    f.queue_send->Add(withResult);
    f.queue_retries->Add(withResult);
  }
  f.queue_bytes->Add(With(labels, "direction", "send"));
  f.queue_bytes->Add(With(labels, "direction", "receive"));
  f.queue_depth->Add(labels);
}

void ObserveFileUpload(std::string_view component, const Error* err) { ObserveFile(F().file_upload, component, err); }
void ObserveFileDelete(std::string_view component, const Error* err) { ObserveFile(F().file_delete, component, err); }
void ObserveFileHead(std::string_view component, const Error* err) { ObserveFile(F().file_head, component, err); }
void ObserveFilePresignDownload(std::string_view component, const Error* err) {
  ObserveFile(F().file_presign, component, err);
}

void ObserveBrandingRequest(std::string_view component, std::string_view endpoint, std::string_view source,
                            int status_code, const Error* err, Clock::time_point start) {
  const auto& f = F();
  std::string comp = NormalizeLabel(component, "api");
  std::string ep = NormalizeLabel(endpoint, "unknown");
  // The result follows err alone, not the status: a 404 passed with a null err is labelled
  // "success". Codes of zero or less share the label "0", which keeps negative values out.
  f.branding_requests
      ->Add({{"component", comp},
             {"endpoint", ep},
             {"source", NormalizeLabel(source, "unknown")},
             {"status_code", status_code <= 0 ? std::string("0") : std::to_string(status_code)},
             {"result", ResultLabel(err)}})
      .Increment();
  // Source, status and result are left off the histogram, as each extra label combination would
  // add a full set of buckets.
  Observe(f.branding_duration, {{"component", comp}, {"endpoint", ep}}, SecondsSince(start));
}

std::string QueueNameFromURL(std::string_view queue_url) {
  const std::string unknown = "unknown";
  std::string_view trimmed = text::TrimSpace(queue_url);
  if (trimmed.empty()) return unknown;
  // A URI reference may be relative, so a bare name such as "jobs" parses as a path and comes back
  // unchanged. Text that does not parse gives "unknown".
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  if (!parsed) return unknown;
  // path() percent-decodes, so an encoded slash splits segments too. "/1234/Jobs/" loses its
  // trailing slash and yields "Jobs"; "/" becomes empty and ends as "unknown".
  std::string path = parsed->path();
  if (path.empty()) return unknown;
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  std::string name(
      text::TrimSpace(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1)));
  if (name.empty() || name == "." || name == "/") return unknown;
  return name;
}

}  // namespace kernel::metrics
