/*
 * Checks the Prometheus metrics through their public observers: which series a call creates, with
 * which labels, and by how much it moves them. Observers normalise their labels and write to one
 * process-wide registry; the tests read it back through Value, SeriesCount or the text exposition.
 * Counts in that registry carry over from test to test, so exact expectations rely on component
 * labels such as awstest and queuetest that keep the tests apart. Errors with an HTTP status are
 * built locally, to drive the result and error class labels.
 */
#include <gtest/gtest.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "kernel/http/message.hpp"
#include "kernel/metrics.hpp"
#include "kernel/metrics_internal.hpp"
#include "support/metrics.hpp"

namespace {

namespace m = kernel::metrics;

// An error node that also reports an HTTP status, so a status can be found through the error chain
// without parsing the message.
class StatusNode final : public kernel::ErrorNode, public m::HTTPStatusReporter {
 public:
  explicit StatusNode(int status) : status_(status) {}
  std::string Message() const override { return "status " + std::to_string(status_); }
  int HTTPStatusCode() const override { return status_; }

 private:
  int status_;
};

// Puts the status node beneath a wrapping message, so code that looked only at the outermost error
// would miss the status.
kernel::Error StatusErr(int status) {
  return kernel::Error::Wrap("send message", kernel::Error(std::make_shared<StatusNode>(status)));
}

using testmetrics::Value;

// Counts matches over all families in the registry. A label name occurs once per series, so each
// match stands for one series.
std::size_t SeriesCount(const std::string& label, const std::string& value) {
  std::size_t n = 0;
  for (const auto& family : m::DefaultRegistry().Collect()) {
    for (const auto& metric : family.metric) {
      for (const auto& l : metric.label) {
        if (l.name == label && l.value == value) ++n;
      }
    }
  }
  return n;
}

// Used as the start time of an observation. The measured duration is then close to zero, and the
// tests look only at how many were recorded.
const auto kNow = [] { return m::Clock::now(); };

// Families without series are not exposed: give each one a series through
// the registry (which hands back the family already registered, help text
// included, and throws on a type clash).
void AddProbeSeries(const std::string& name, std::string_view type) {
  auto& reg = m::DefaultRegistry();
  // A component label of its own keeps these probes from adding to series that other tests count.
  const prometheus::Labels probe{{"component", "registrationtest"}};
  if (type == "counter")
    prometheus::BuildCounter().Name(name).Help("other").Register(reg).Add(probe);
  else if (type == "gauge")
    prometheus::BuildGauge().Name(name).Help("other").Register(reg).Add(probe);
  else
    prometheus::BuildHistogram().Name(name).Help("other").Register(reg).Add(probe,
                                                                            prometheus::Histogram::BucketBoundaries{1});
}

TEST(Metrics, RegistersEveryFamilyWithItsHelpText) {
  m::Register();
  m::Register();  // a second call is harmless
  // Name and type share one string because that is how the TYPE line prints them. The part before
  // the space is the name, the part after it picks the probe's type.
  const std::pair<const char*, const char*> families[] = {
      {"app_aws_requests_total counter", "Total number of AWS requests by component, service, operation, and result."},
      {"app_aws_request_duration_seconds histogram",
       "AWS request duration in seconds by component, service, and operation."},
      {"app_aws_errors_total counter", "Total number of AWS errors by class."},
      {"app_aws_transferred_bytes_total counter",
       "Total AWS transferred bytes by component, service, operation, and direction."},
      {"app_queue_messages_received_total counter", "Total number of queue messages received."},
      {"app_queue_messages_deleted_total counter", "Total number of queue messages deleted."},
      {"app_queue_visibility_changes_total counter", "Total number of queue visibility timeout changes."},
      {"app_queue_send_total counter", "Total number of queue send attempts."},
      {"app_queue_retries_total counter", "Total number of queue retry/requeue attempts."},
      {"app_queue_message_bytes_total counter", "Total queue message bytes observed on send and receive."},
      {"app_queue_depth gauge", "Approximate queue depth from SQS attributes."},
      {"app_worker_jobs_processed_total counter", "Total number of worker jobs processed."},
      {"app_worker_job_duration_seconds histogram", "Worker job processing duration in seconds."},
      {"app_email_send_total counter", "Total number of email send attempts."},
      {"app_email_send_duration_seconds histogram", "Email send duration in seconds."},
      {"app_file_upload_total counter", "Total number of file upload operations."},
      {"app_file_delete_total counter", "Total number of file delete operations."},
      {"app_file_head_total counter", "Total number of file head operations."},
      {"app_file_presign_download_total counter", "Total number of file presign download operations."},
      {"app_branding_logo_fetch_total counter", "Total number of branding logo fetch operations."},
      {"app_branding_logo_fetch_duration_seconds histogram", "Branding logo fetch duration in seconds."},
      {"app_branding_requests_total counter",
       "Total number of branding endpoint requests by endpoint, source, status, and result."},
      {"app_branding_request_duration_seconds histogram", "Branding endpoint request duration in seconds."},
  };
  for (const auto& [typeLine, help] : families) {
    std::string_view line(typeLine);
    // A family registered under another type throws here, so the failure names the family. A
    // family not registered at all would be created with the help text "other" and be caught by
    // the help check below.
    ASSERT_NO_THROW(AddProbeSeries(std::string(line.substr(0, line.find(' '))), line.substr(line.find(' ') + 1)))
        << typeLine;
  }
  // Taken once, after every family has a series, because families without one would not be
  // printed.
  const std::string text = m::Exposition();
  for (const auto& [typeLine, help] : families) {
    // Takes the characters before the space: "app_queue_depth gauge" gives app_queue_depth.
    std::string name(typeLine, std::string_view(typeLine).find(' '));
    // The newline at the end makes the help text match in full and not just as a prefix.
    EXPECT_NE(text.find("# HELP " + name + " " + help + "\n"), std::string::npos) << name;
    EXPECT_NE(text.find(std::string("# TYPE ") + typeLine + "\n"), std::string::npos) << name;
  }
}

TEST(Metrics, AWSRequestCountsResultAndErrorClass) {
  const kernel::Error notFound = StatusErr(404);
  // A status error of the HTTP layer's own type, to show that the class does not depend on the
  // local StatusNode.
  const kernel::Error unavailable(std::make_shared<kernel::http::StatusError>(503, "unavailable"));
  const kernel::Error cancelled("context canceled");
  // Padded and in mixed case, this must land in the same series as the calls below: component and
  // service are trimmed, and all three labels are lower-cased.
  m::ObserveAWSRequest(" AWSTest ", " S3 ", "PutObject", nullptr, kNow());
  m::ObserveAWSRequest("awstest", "s3", "PutObject", &notFound, kNow());
  m::ObserveAWSRequest("awstest", "s3", "PutObject", &unavailable, kNow());
  m::ObserveAWSRequest("awstest", "s3", "PutObject", &cancelled, kNow());
  const prometheus::Labels base{{"component", "awstest"}, {"service", "s3"}, {"operation", "putobject"}};
  // Works on a copy, so base can be used again for each lookup.
  auto with = [&](const char* k, const char* v) {
    auto l = base;
    l.emplace(k, v);
    return l;
  };
  EXPECT_EQ(Value("app_aws_requests_total", with("result", "success")), 1);
  EXPECT_EQ(Value("app_aws_requests_total", with("result", "error")), 3);
  // For the histogram the value compared is the number of observations: one success and three
  // failures. Failed requests are timed too.
  EXPECT_EQ(Value("app_aws_request_duration_seconds", base), 4);
  EXPECT_EQ(Value("app_aws_errors_total", with("error_class", "4xx")), 1);
  EXPECT_EQ(Value("app_aws_errors_total", with("error_class", "5xx")), 1);
  EXPECT_EQ(Value("app_aws_errors_total", with("error_class", "other")), 1);

  // Zero and negative byte counts must not even create a series, which is why the lookup expects
  // no value instead of 0.
  m::ObserveAWSTransferredBytes("awstest", "s3", "PutObject", "", 0);
  m::ObserveAWSTransferredBytes("awstest", "s3", "PutObject", "", -5);
  EXPECT_EQ(Value("app_aws_transferred_bytes_total", base), std::nullopt);
  // Blank labels are replaced: the component becomes worker and the others become unknown.
  m::ObserveAWSTransferredBytes("", "", "", "", 10);
  EXPECT_EQ(
      Value("app_aws_transferred_bytes_total",
            {{"component", "worker"}, {"service", "unknown"}, {"operation", "unknown"}, {"direction", "unknown"}}),
      10);
}

TEST(Metrics, QueueOperations) {
  const kernel::Error failed = StatusErr(500);
  const prometheus::Labels q{{"component", "queuetest"}, {"queue_name", "orders"}};
  // Queue observers also count as AWS requests under the service sqs, so one call is visible in
  // two sets of families.
  auto sqs = [](const char* op, const char* result) {
    return prometheus::Labels{{"component", "queuetest"}, {"service", "sqs"}, {"operation", op}, {"result", result}};
  };

  // An empty receive is still a successful request, but it creates no message series, and its 100
  // bytes are not counted either, as the byte check after the next call shows.
  m::ObserveQueueReceive("queuetest", "Orders", 0, 100, nullptr, kNow());
  EXPECT_EQ(Value("app_aws_requests_total", sqs("receivemessage", "success")), 1);
  EXPECT_EQ(Value("app_queue_messages_received_total", q), std::nullopt);
  m::ObserveQueueReceive("queuetest", "orders", 3, 0, nullptr, kNow());
  EXPECT_EQ(Value("app_queue_messages_received_total", q), 3);
  EXPECT_EQ(Value("app_queue_message_bytes_total", q), std::nullopt);
  // A failed receive adds nothing even when it is given messages: the total stays at 3.
  m::ObserveQueueReceive("queuetest", "orders", 2, 40, &failed, kNow());
  EXPECT_EQ(Value("app_queue_messages_received_total", q), 3);

  // Unlike a receive, a failed batch delete still counts the deletions passed in, here 2, while
  // the request itself is counted as an error.
  m::ObserveQueueDeleteBatch("queuetest", "orders", 2, &failed, kNow());
  EXPECT_EQ(Value("app_aws_requests_total", sqs("deletemessagebatch", "error")), 1);
  EXPECT_EQ(Value("app_queue_messages_deleted_total", q), 2);

  m::ObserveQueueVisibilityChange("queuetest", "orders", &failed, kNow());
  auto qerr = q;
  qerr.emplace("result", "error");
  EXPECT_EQ(Value("app_queue_visibility_changes_total", qerr), 1);
  // A visibility change is counted as a retry as well, with the same result label.
  EXPECT_EQ(Value("app_queue_retries_total", qerr), 1);

  m::ObserveQueueSend("queuetest", "orders", 120, nullptr, kNow());
  m::ObserveQueueSend("queuetest", "orders", 50, &failed, kNow());
  auto qok = q;
  qok.emplace("result", "success");
  EXPECT_EQ(Value("app_queue_send_total", qok), 1);
  EXPECT_EQ(Value("app_queue_send_total", qerr), 1);
  auto qsend = q;
  qsend.emplace("direction", "send");
  // Only the successful send adds its bytes: 120, not 170. Both attempts count in the send total,
  // under their own results.
  EXPECT_EQ(Value("app_queue_message_bytes_total", qsend), 120);

  m::ObserveQueueDepth("queuetest", "orders", 7, nullptr, kNow());
  // A failed reading must not overwrite the gauge, so the depth stays at the last good value, 7.
  m::ObserveQueueDepth("queuetest", "orders", 9, &failed, kNow());
  EXPECT_EQ(Value("app_queue_depth", q), 7);
  EXPECT_EQ(Value("app_aws_requests_total", sqs("getqueueattributes", "error")), 1);

  m::ObserveQueueSend("  ", "", 1, nullptr, kNow());
  EXPECT_EQ(Value("app_queue_send_total", {{"component", "worker"}, {"queue_name", "unknown"}, {"result", "success"}}),
            1);
}

TEST(Metrics, InitializedQueueShowsElevenZeroSeries) {
  // QueueNameFromURL keeps the case of the name, and the lower-casing happens when the series are
  // created, as the next check shows.
  m::InitializeQueueSeries("api", m::QueueNameFromURL("https://sqs.eu-central-1.amazonaws.com/1234/Mail-Jobs.fifo"));
  // Matched on the queue name alone, so the count holds only while no other test uses this queue.
  EXPECT_EQ(SeriesCount("queue_name", "mail-jobs.fifo"), 11u);
  const std::string text = m::Exposition();
  // The series must be present with the value 0 before any event. Without initialisation a counter
  // has no series until something is observed.
  EXPECT_NE(text.find(R"(app_queue_send_total{component="api",queue_name="mail-jobs.fifo",result="error"} 0)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(app_queue_depth{component="api",queue_name="mail-jobs.fifo"} 0)"), std::string::npos);
}

TEST(Metrics, FileAndBrandingLabels) {
  const kernel::Error failed("boom");
  // A blank component becomes api for file and branding metrics, not worker as for AWS and queue
  // metrics.
  m::ObserveFileUpload("", nullptr);
  m::ObserveFileDelete("FilesTest", &failed);
  m::ObserveFileHead("filestest", nullptr);
  m::ObserveFilePresignDownload("filestest", nullptr);
  // Compared as a minimum because api is the shared default component, so other observations may
  // add to this series.
  EXPECT_GE(Value("app_file_upload_total", {{"component", "api"}, {"result", "success"}}).value_or(0), 1);
  EXPECT_EQ(Value("app_file_delete_total", {{"component", "filestest"}, {"result", "error"}}), 1);
  EXPECT_EQ(Value("app_file_head_total", {{"component", "filestest"}, {"result", "success"}}), 1);
  EXPECT_EQ(Value("app_file_presign_download_total", {{"component", "filestest"}, {"result", "success"}}), 1);

  // With no status the label is "0", and a blank source becomes unknown; neither label is dropped.
  m::ObserveBrandingRequest(" ", "Logo", "", 0, &failed, kNow());
  m::ObserveBrandingRequest("brandtest", "logo", "S3", 200, nullptr, kNow());
  EXPECT_EQ(Value("app_branding_requests_total", {{"component", "api"},
                                                  {"endpoint", "logo"},
                                                  {"source", "unknown"},
                                                  {"status_code", "0"},
                                                  {"result", "error"}}),
            1);
  // The endpoint is left out of this lookup, and the series must still be found by the labels that
  // are given.
  EXPECT_EQ(Value("app_branding_requests_total",
                  {{"component", "brandtest"}, {"source", "s3"}, {"status_code", "200"}, {"result", "success"}}),
            1);
  EXPECT_EQ(Value("app_branding_request_duration_seconds", {{"component", "brandtest"}, {"endpoint", "logo"}}), 1);
}

TEST(Metrics, QueueNameFromURL) {
  // The name is the last part of the path, with outer spaces and a trailing slash ignored and its
  // case kept. A blank URL, one without a path, a last part of "." or a malformed host gives
  // unknown and no error.
  const std::pair<const char*, const char*> cases[] = {
      {"https://sqs.eu-central-1.amazonaws.com/123456789012/orders", "orders"},
      {"https://sqs.eu-central-1.amazonaws.com/123456789012/orders/", "orders"},
      {"  http://localhost:4566/000000000000/Mail-Jobs.fifo  ", "Mail-Jobs.fifo"},
      {"", "unknown"},
      {"   ", "unknown"},
      {"https://sqs.eu-central-1.amazonaws.com", "unknown"},
      {"https://sqs.eu-central-1.amazonaws.com///", "unknown"},
      {"https://host/a/.", "unknown"},
      {"http://[::1", "unknown"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(m::QueueNameFromURL(url), want) << url;
}

TEST(Metrics, ErrorClassFollowsTheChain) {
  // 499 and 500 lie on either side of the class boundary, and a redirect such as 302 counts as
  // other. The 503 sits under two wrappers and is still found. Message text is not interpreted, so
  // an error without a status is other.
  const std::pair<kernel::Error, const char*> cases[] = {
      {StatusErr(404), "4xx"},
      {StatusErr(499), "4xx"},
      {StatusErr(500), "5xx"},
      {StatusErr(302), "other"},
      {kernel::Error::Wrap("outer", StatusErr(503)), "5xx"},
      {kernel::Error("context deadline exceeded"), "other"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(m::ErrorClass(err), want) << err.Message();
  // The number itself is found below the wrapper too, not just its class.
  EXPECT_EQ(m::StatusCodeFromError(StatusErr(429)), 429);
}

}  // namespace
