/*
 * Performs blocking HTTP calls with libcurl, each on its own easy handle. The constructor
 * initialises libcurl and then builds the Share, which keeps looked-up names and TLS sessions
 * behind mutexes. Do picks the effective time limit, sets the options and runs the transfer,
 * during which the callbacks fill a Transfer on Do's stack or abort it. Afterwards Do turns the
 * libcurl code, the context and the too_large flag into a response or an error.
 */
#include "core/outbound/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "kernel/circuit_breaker.hpp"
#include "kernel/text.hpp"

namespace core::outbound {

using std::chrono::milliseconds;

namespace {

// Must run before any other libcurl call. A constructor on a second thread waits in call_once
// until the first has finished initialising.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const kernel::Context* ctx;
  std::size_t max_body;
  bool too_large = false;
  HTTPResponse response;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Checked before appending, so the body never grows past a set limit: with max_body 10 and 8
  // bytes held, a chunk of 2 is kept and a chunk of 3 aborts with nothing added.
  if (t->max_body != 0 && t->response.body.size() + size * n > t->max_body) {
    // libcurl reports this abort as a plain write error; the flag lets Do name the real cause.
    t->too_large = true;
    return 0;  // anything but size * n aborts the transfer
  }
  t->response.body.append(data, size * n);
  return size * n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line (after a 100 Continue) starts the headers afresh.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so "Date: Mon, 10:20:30" keeps the colons of its value. The
    // blank line that ends the headers has no colon and is skipped.
    t->response.headers.emplace_back(kernel::text::ToLowerASCII(kernel::text::TrimSpace(line.substr(0, colon))),
                                     std::string(kernel::text::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;  // non-zero aborts the transfer
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

kernel::Error Network(const std::string& what, std::string_view cause) {
  return kernel::Error(std::make_shared<kernel::resilience::NetworkError>(what + ": " + std::string(cause)));
}

}  // namespace

// Only the asked name needs lower-casing, as OnHeader stored the others that way. The view points
// into this response and must not outlive it.
std::optional<std::string_view> HTTPResponse::Header(std::string_view name) const {
  const auto lower = kernel::text::ToLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (k == lower) return std::string_view(v);
  }
  return std::nullopt;
}

// Transfers share name lookups and TLS sessions, so that a call after the
// first resumes its TLS session instead of a full handshake. (Connections
// themselves are not shared: libcurl does not support sharing them between
// threads.)
struct HTTPClient::Share {
  Share() : handle(curl_share_init()) {
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Unlock);
    // The callbacks get this address back, so a Share must stay where it was built; copying is
    // therefore deleted and the client holds it by pointer.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* handle;
  std::mutex locks[kLocks];
};

HTTPClient::HTTPClient(milliseconds timeout, std::size_t max_body)
    : timeout_(std::max(timeout, milliseconds(0))), max_body_(max_body) {
  GlobalInit();
  // After GlobalInit, not in the initialiser list, because curl_share_init needs an initialised
  // libcurl.
  share_ = std::make_unique<Share>();
}

HTTPClient::~HTTPClient() = default;

kernel::Result<HTTPResponse> HTTPClient::Do(const kernel::Context& ctx, const HTTPRequest& request) const {
  if (auto done = ctx.Err()) return std::unexpected(*done);
  milliseconds timeout = request.timeout > milliseconds(0) ? request.timeout : timeout_;
  // The context's deadline when it comes first: a transfer cut by it ends as
  // the context's own error, not as a network failure.
  bool deadline_bound = false;
  if (auto left = ctx.Remaining(); left && (timeout == milliseconds(0) || *left <= timeout)) {
    // Rounded up so that libcurl does not stop before the deadline: 2.3 ms left becomes 3 ms. The
    // floor of 1 ms matters because libcurl takes 0 as no limit.
    timeout = std::max(std::chrono::ceil<milliseconds>(*left), milliseconds(1));
    deadline_bound = true;
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(Network(request.what, "cannot start a transfer"));
  curl_slist* raw = nullptr;
  for (const auto& h : request.headers) raw = curl_slist_append(raw, h.c_str());
  std::unique_ptr<curl_slist, CurlDeleter> headers(raw);

  Transfer transfer{.ctx = &ctx, .max_body = max_body_};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl copies neither the body nor the header list, so both must live until the transfer
    // ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!request.aws_sigv4.empty()) {
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, request.aws_sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // Progress calls are off by default; without this OnProgress would not run and a cancellation
  // during the transfer would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (timeout > milliseconds(0)) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long>(timeout.count(), 10000)));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (auto done = ctx.Err()) return std::unexpected(*done);
    }
    // The same libcurl code covers both limits; deadline_bound tells the context's deadline from
    // the client's own time-out.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bound) return std::unexpected(kernel::ErrDeadlineExceeded());
    if (transfer.too_large) return std::unexpected(Network(request.what, "answer too large"));
    return std::unexpected(Network(request.what, curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace core::outbound
