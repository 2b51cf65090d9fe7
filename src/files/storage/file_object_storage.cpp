/*
 * Speaks the S3 REST protocol over curl: it signs and sends requests, and makes presigned
 * addresses without any network call. Operations expand the object key, fill a Request and pass it
 * to Send, which returns a 2xx answer or an error. Refusals leave Send as S3Error, so that
 * operations can still tell a missing object apart before Answered turns the error into a store
 * failure and notes it. Sending and presigning share Address, so both reach an object under the
 * same host and path. Settings, credentials and endpoint are fixed at construction, and each Send
 * uses a curl handle of its own.
 */
#include "files/storage/file_object_storage.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "kernel/dependency.hpp"
#include "kernel/http/router.hpp"
#include "kernel/metrics.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace files::storage {
namespace {

using kernel::Context;
using kernel::Error;
using kernel::Fail;
using kernel::Result;
namespace metrics = kernel::metrics;

// Label of the metrics recorded here; kService is both a label and the dependency's name in store
// failures.
constexpr std::string_view kComponent = "api";
constexpr std::string_view kService = "s3";
// S3's marker for a body that the signature does not cover.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr std::string_view kXMLNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

using kernel::text::Trimmed;

// A header text that cannot end the header line: control characters become blanks.
std::string HeaderValue(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The cast matters where char is signed: bytes of UTF-8 text above 0x7f would otherwise
    // compare as negative and be blanked. "a\r\nX: b" becomes "a  X: b", which stays on one line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// A refusal by the store: its HTTP status, and the error code and message of
// the XML error body (for answers without a body, the code is derived from
// the status as S3 clients do: 404 "NotFound", 403 "Forbidden", ...).
class S3Error final : public kernel::ErrorNode, public metrics::HTTPStatusReporter {
 public:
  S3Error(std::string operation, int status, std::string code, std::string message)
      : operation_(std::move(operation)), status_(status), code_(std::move(code)), message_(std::move(message)) {}

  // Without a message the text ends at the code, as in "s3 HeadObject: status 404, NotFound".
  std::string Message() const override {
    std::string text = "s3 " + operation_ + ": status " + std::to_string(status_) + ", " + code_;
    if (!message_.empty()) text += ": " + message_;
    return text;
  }
  int HTTPStatusCode() const override { return status_; }
  const std::string& Code() const { return code_; }

 private:
  std::string operation_;
  int status_;
  std::string code_;
  std::string message_;
};

// Needed above all for HEAD, whose answers carry no XML body to read a code from. A status outside
// the list becomes its own number, so 503 gives "503".
std::string CodeOfStatus(long status) {
  switch (status) {
    case 301:
      return "MovedPermanently";
    case 400:
      return "BadRequest";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 409:
      return "Conflict";
    case 412:
      return "PreconditionFailed";
    default:
      return std::to_string(status);
  }
}

// Works on the error as Send returned it. After Answered the S3Error is gone and this would be
// false. Status 404 is enough by itself, whatever code came with it.
bool IsObjectNotFound(const Error& err) {
  const auto* s3 = err.As<S3Error>();
  if (!s3) return false;
  std::string code = Trimmed(s3->Code());
  return s3->HTTPStatusCode() == 404 || code == "404" || code == "NotFound" || code == "NoSuchKey";
}

// A failure of the store's own: the store could not be reached, the
// transfer broke off or the store refused the request. Its text (addresses,
// curl's messages, the store's) is for the log alone.
Error StoreFailure(bool unreachable, std::string text) {
  return kernel::dependency::NewDependencyError(std::string(kService), unreachable, std::move(text));
}

// Whether curl's code means the store was not reached or went away: no
// connection, no name, no answer in time, the connection broken off.
bool Unreachable(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      // Other codes, such as a failed certificate check, still become store failures in Send, but
      // not ones marked unreachable.
      return false;
  }
}

// err as the operation answers it: a refusal of the store becomes a store
// failure too, and every store failure is noted in the request's record
// (its answer is then the route's failure answer, 503 when the store was not
// reached). The context's own end and the caller's mistakes stay as they are.
Error Answered(const Context& ctx, const Error& err) {
  Error out = err;
  // Keeps the refusal's text and drops its type, so checks on status or code must come before this
  // call.
  if (const auto* s3 = err.As<S3Error>()) out = StoreFailure(false, s3->Message());
  if (out.As<kernel::dependency::DependencyError>() != nullptr) kernel::dependency::NoteError(ctx, out);
  return out;
}

bool IsBucketAlreadyOwnedByYou(const Error& err) {
  const auto* s3 = err.As<S3Error>();
  return s3 && (s3->Code() == "BucketAlreadyOwnedByYou" || s3->Code() == "BucketAlreadyExists");
}

// ---- XML: the few shapes S3 speaks here ----

// The escapes of HTML are those of XML character data and attributes.
std::string XMLEscape(std::string_view s) { return kernel::http::HTMLEscape(s); }

// Decodes in a single pass, so the result of one entity is not decoded again: "&amp;lt;" gives
// "&lt;" and not "<". What cannot be read as an entity is copied unchanged.
std::string XMLUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    std::size_t end = s.find(';', i);
    // No semicolon follows, so the ampersand is plain text.
    if (end == std::string_view::npos) {
      out.push_back(s[i]);
      continue;
    }
    std::string_view entity = s.substr(i + 1, end - i - 1);
    if (entity == "amp") {
      out.push_back('&');
    } else if (entity == "lt") {
      out.push_back('<');
    } else if (entity == "gt") {
      out.push_back('>');
    } else if (entity == "quot") {
      out.push_back('"');
    } else if (entity == "apos") {
      out.push_back('\'');
    } else if (entity.size() > 1 && entity[0] == '#') {
      // Decimal and hexadecimal references both work: "&#65;" and "&#x41;" each give "A".
      bool hex = entity[1] == 'x' || entity[1] == 'X';
      std::string digits(entity.substr(hex ? 2 : 1));
      char* stop = nullptr;
      unsigned long cp = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      // "&#x;" has no digits and "&#12a;" stops at the letter; both are kept as written.
      if (digits.empty() || *stop != '\0') {
        out.append(s.substr(i, end - i + 1));
      } else {
        kernel::text::AppendUTF8(out, static_cast<char32_t>(cp));
      }
    } else {
      out.append(s.substr(i, end - i + 1));
    }
    // Lands on the semicolon, and the loop's increment then steps past it.
    i = end;
  }
  return out;
}

// The texts of every <name>...</name> element within xml, in order.
std::vector<std::string_view> Elements(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> out;
  // The closing bracket is part of the search, so "Tag" does not match "<TagSet>". An opening tag
  // with attributes does not match either.
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  std::size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    std::size_t start = pos + open.size();
    std::size_t end = xml.find(close, start);
    // An element that is not closed ends the search, and the ones found so far are returned.
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(start, end - start));
    pos = end + close.size();
  }
  return out;
}

// A missing element and an empty one both give "". When there are several, the first counts.
std::string Element(std::string_view xml, std::string_view name) {
  auto all = Elements(xml, name);
  return all.empty() ? std::string() : XMLUnescape(all.front());
}

using TagList = std::vector<std::pair<std::string, std::string>>;

// Writes the complete tag set. An empty list gives an empty TagSet, which removes the object's
// tags when it is stored.
std::string TaggingXML(const TagList& tags) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Tagging xmlns=\"" + std::string(kXMLNamespace) + "\"><TagSet>";
  for (const auto& [key, value] : tags) {
    xml += "<Tag><Key>" + XMLEscape(key) + "</Key><Value>" + XMLEscape(value) + "</Value></Tag>";
  }
  xml += "</TagSet></Tagging>";
  return xml;
}

TagList ParseTagging(std::string_view xml) {
  TagList tags;
  // Cuts the elements out of the raw text first and decodes afterwards, so an escaped
  // "&lt;/Key&gt;" inside a value is not mistaken for a closing tag.
  for (auto tag : Elements(xml, "Tag")) tags.emplace_back(Element(tag, "Key"), Element(tag, "Value"));
  return tags;
}

void Observe(std::string_view operation, const Result<void>& outcome, metrics::Clock::time_point start) {
  metrics::ObserveAWSRequest(kComponent, kService, operation, outcome ? nullptr : &outcome.error(), start);
}

// The pointer leads into r and is valid only as long as r is.
const Error* ErrorOf(const Result<void>& r) { return r ? nullptr : &r.error(); }

// Drops the value and keeps the outcome, the form that the metrics helpers take.
template <class T>
Result<void> Status(const Result<T>& r) {
  if (r) return {};
  return Fail(r.error());
}

// The endpoint's parts: the configured one, else the provider's own for the region.
struct Endpoint {
  std::string scheme;
  std::string host;       // with ":port" when one is given and not the scheme's default
  std::string base_path;  // without a trailing "/"
};

Endpoint ParseEndpoint(const kernel::config::FileStorageConfig& cfg) {
  std::string text = Trimmed(cfg.Endpoint);
  // Region eu-west-1 gives the host "s3.eu-west-1.amazonaws.com".
  if (text.empty()) return {"https", "s3." + Trimmed(cfg.Region) + ".amazonaws.com", ""};
  Endpoint e;
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return {"https", text, ""};  // ValidateConfig refuses it first
  e.scheme = kernel::text::ToLowerASCII(url->scheme());
  e.host = std::string(url->encoded_host());
  if (url->has_port()) {
    std::string port(url->port());
    // The signature covers the Host header, and HTTP clients leave the scheme's default port out
    // of it. So "store" with port 443 over https stays "store", while port 9000 gives
    // "store:9000".
    bool default_port = (e.scheme == "https" && port == "443") || (e.scheme == "http" && port == "80");
    if (!default_port) e.host += ":" + port;
  }
  // Address adds its own "/" before each part, so "/files/" has to become "/files" here or the
  // path would hold a double slash.
  e.base_path = std::string(url->encoded_path());
  while (!e.base_path.empty() && e.base_path.back() == '/') e.base_path.pop_back();
  return e;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// curl's global set-up has to come before its other calls. A function-local static runs it once,
// and threads arriving at the same time wait for it to finish.
void EnsureCurl() { static CurlGlobal once; }

}  // namespace

// ---- Settings and keys ----

Result<void> ValidateConfig(const kernel::config::FileStorageConfig& cfg) {
  if (kernel::text::ToLowerASCII(kernel::text::TrimSpace(cfg.Provider)) != "s3")
    return Fail("unsupported file storage provider");
  if (kernel::text::TrimSpace(cfg.Bucket).empty()) return Fail("file storage bucket is required");
  if (kernel::text::TrimSpace(cfg.Region).empty()) return Fail("file storage region is required");
  std::string endpoint = Trimmed(cfg.Endpoint);
  // Without an endpoint ParseEndpoint picks the https address of the region, so there is no scheme
  // to check.
  if (endpoint.empty()) return {};
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url) return Fail("parse " + endpoint + ": " + url.error().message());
  if (kernel::text::EqualFoldASCII(url->scheme(), "https")) return {};
  // Reached only by schemes other than https, which pass with this setting alone.
  if (cfg.AllowInsecureEndpoint) return {};
  return Fail("insecure file storage endpoint is disabled");
}

// Puts the key under the prefix, with one slash between them. Prefix "/uploads/" and key "./a.png"
// give "uploads/a.png". A blank key gives "" and not the bare prefix, so that callers can refuse
// it.
std::string BuildObjectKey(std::string_view prefix, std::string_view key) {
  key = kernel::text::TrimSpace(key);
  if (key.starts_with('/')) key.remove_prefix(1);
  if (key.starts_with("./")) key.remove_prefix(2);
  if (key.empty()) return {};
  prefix = kernel::text::TrimSpace(prefix);
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (prefix.empty()) return std::string(key);
  // A key already under the prefix is not prefixed twice. The slash is part of the test: with
  // prefix "uploads", "uploads/a.png" stays as it is, but "uploads2/a.png" becomes
  // "uploads/uploads2/a.png".
  if (key == prefix || (key.starts_with(prefix) && key.substr(prefix.size()).starts_with('/'))) {
    return std::string(key);
  }
  return std::string(prefix) + "/" + std::string(key);
}

// The configured pair counts only together with a configured endpoint and when both halves are
// set; otherwise the environment supplies all three values and the pair is ignored. Variables that
// are not set give empty texts, and Send then refuses on empty credentials.
sigv4::Credentials ResolveCredentials(const kernel::config::FileStorageConfig& cfg) {
  sigv4::Credentials c;
  std::string key = Trimmed(cfg.AccessKeyID);
  std::string secret = Trimmed(cfg.SecretAccessKey);
  if (!Trimmed(cfg.Endpoint).empty() && !key.empty() && !secret.empty()) {
    c.access_key_id = key;
    c.secret_access_key = secret;
    return c;
  }
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? Trimmed(v) : std::string();
  };
  c.access_key_id = env("AWS_ACCESS_KEY_ID");
  c.secret_access_key = env("AWS_SECRET_ACCESS_KEY");
  c.session_token = env("AWS_SESSION_TOKEN");
  return c;
}

// ---- Requests ----

struct FileObjectStorage::Request {
  std::string operation;  // for error texts
  std::string method;     // GET, HEAD, PUT, DELETE
  bool bucket = false;    // a request on the bucket itself, else on full_key
  std::string full_key;
  std::string query;  // canonical form (sorted, "name=value"), without "?"
  std::vector<std::string> headers;
  // The body: the text, or exactly stream_size bytes of stream.
  std::optional<std::string> body;
  // Borrowed, not owned: the stream must live until Send returns, and it is read from its current
  // position.
  std::istream* stream = nullptr;
  std::int64_t stream_size = 0;
};

struct FileObjectStorage::Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

FileObjectStorage::FileObjectStorage(kernel::config::FileStorageConfig cfg, sigv4::Credentials credentials, Clock clock)
    : cfg_(std::move(cfg)), credentials_(std::move(credentials)), clock_(std::move(clock)) {
  EnsureCurl();
  // Reads the member because the parameter cfg has been moved from by now.
  Endpoint e = ParseEndpoint(cfg_);
  endpoint_ = Target{std::move(e.scheme), std::move(e.host), std::move(e.base_path)};
}

FileObjectStorage::~FileObjectStorage() = default;

// For bucket "media" and key "a/b.png", path style gives the path "/media/a/b.png" on the
// endpoint's host; otherwise the host becomes "media." plus that host, with the path "/a/b.png".
// An empty key addresses the bucket itself. The path comes back encoded and must not be encoded
// again.
FileObjectStorage::Target FileObjectStorage::Address(std::string_view full_key) const {
  const std::string bucket = Trimmed(cfg_.Bucket);
  Target t{endpoint_.scheme, endpoint_.host, endpoint_.path};
  if (cfg_.ForcePathStyle) {
    t.path += "/" + sigv4::UriEncode(bucket, true);
    if (!full_key.empty()) t.path += "/" + sigv4::EncodePath(full_key);
  } else {
    t.host = bucket + "." + t.host;
    t.path += "/" + sigv4::EncodePath(full_key);
  }
  return t;
}

namespace {

// State of one transfer, handed to curl's callbacks as their user pointer. It lives on Send's
// stack, so it must not be used after Send returns.
struct Transfer {
  const Context* ctx = nullptr;
  std::string_view upload;  // a text body
  std::size_t upload_pos = 0;
  std::istream* stream = nullptr;
  std::int64_t stream_left = 0;
  bool short_body = false;
  std::int64_t sent = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Feeds the request body to curl piece by piece. Returning 0 tells curl that the body is complete.
std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t room = size * count;
  if (t->stream == nullptr) {
    std::size_t n = std::min(room, t->upload.size() - t->upload_pos);
    std::copy_n(t->upload.data() + t->upload_pos, n, buffer);
    t->upload_pos += n;
    return n;
  }
  // Stops at the declared size even if the stream holds more: with room for 65536 bytes and 10
  // left, 10 are read.
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(room), t->stream_left));
  if (want == 0) return 0;
  t->stream->read(buffer, static_cast<std::streamsize>(want));
  auto got = static_cast<std::size_t>(t->stream->gcount());
  // The stream ended before the declared size, so the promised length cannot be met and the
  // transfer is aborted. A read that is merely shorter than asked is fine, since curl calls again.
  // The flag lets Send tell this abort from a cancelled context.
  if (got == 0) {
    t->short_body = true;
    return CURL_READFUNC_ABORT;
  }
  t->stream_left -= static_cast<std::int64_t>(got);
  t->sent += static_cast<std::int64_t>(got);
  return got;
}

std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
  // The whole answer collects in memory. Returning any count other than the one given would make
  // curl fail the transfer.
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  std::string_view line(data, size * count);
  // The first colon splits the line, so the times in a Last-Modified value stay whole. The status
  // line "HTTP/1.1 200 OK" has no colon and is skipped. When a name is repeated, its last value
  // stays.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    static_cast<Transfer*>(user)->headers[kernel::text::ToLowerASCII(kernel::text::TrimSpace(line.substr(0, colon)))] =
        Trimmed(line.substr(colon + 1));
  }
  return size * count;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than 0 makes curl abort, which is how a context that ends during a transfer
  // stops it.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

// Runs one signed request from start to end. An answer outside 200 to 299 comes back as S3Error,
// trouble with credentials or the transfer as a store failure, and the caller's own mistakes as
// plain errors. Nothing is retried, recorded in metrics or noted in the context here; that is left
// to the operations.
Result<FileObjectStorage::Response> FileObjectStorage::Send(const Context& ctx, const Request& req) const {
  const std::string what = "s3 " + req.operation;
  if (auto err = ctx.Err()) return Fail(what, *err);
  // An empty key would address the bucket itself, so a DELETE meant for an object would ask the
  // store to delete the bucket.
  if (!req.bucket && req.full_key.empty()) return Fail(what + ": object key is required");
  if (credentials_.Empty()) return Fail(StoreFailure(false, what + ": no credentials for signing"));

  Target target = Address(req.full_key);
  std::string url = target.scheme + "://" + target.host + target.path;
  if (!req.query.empty()) url += "?" + req.query;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(StoreFailure(false, what + ": cannot start a transfer"));
  CURL* h = curl.get();

  // Tells curl to compute the signature itself, in the form provider, region and service, such as
  // "aws:amz:eu-west-1:s3".
  const std::string sigv4 = "aws:amz:" + Trimmed(cfg_.Region) + ":s3";
  // A streamed body would have to be read twice to be hashed before it is sent, so it goes
  // unsigned. Text bodies are in memory and their hash is signed.
  std::string payload_hash(kUnsignedPayload);
  if (req.body) payload_hash = sigv4::Sha256Hex(*req.body);

  curl_slist* list = nullptr;
  auto add = [&](const std::string& header) { list = curl_slist_append(list, header.c_str()); };
  add("x-amz-content-sha256: " + payload_hash);
  if (!credentials_.session_token.empty()) add("x-amz-security-token: " + credentials_.session_token);
  // An empty value removes the header. curl would otherwise add "Expect: 100-continue" to larger
  // uploads and wait for the store's go-ahead.
  add("Expect:");
  for (const auto& header : req.headers) add(header);
  // curl does not copy the list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  Transfer t;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this curl would resolve "." and ".." segments in the path, and a key that contains
  // them would reach a different object.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Keeps curl from using signals for its timeouts, which does not work in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, credentials_.access_key_id.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, credentials_.secret_access_key.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // curl skips the progress callback by default, so cancellation depends on this line.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (auto left = ctx.Remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    // curl reads a timeout of 0 as no limit. With 0.4 ms left the cast gives 0, and the lower
    // bound of 1 keeps the deadline in force.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }

  if (req.method == "HEAD") {
    // Without this curl would wait for the body that a HEAD answer announces but does not carry.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    if (req.stream) {
      t.stream = req.stream;
      t.stream_left = req.stream_size;
      // The exact size makes curl send a Content-Length, which S3 requires; with an unknown size
      // it would fall back to chunked sending.
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.stream_size));
    } else {
      // A view into the request's own text, so req must not change before the transfer ends.
      t.upload = req.body ? std::string_view(*req.body) : std::string_view();
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.upload.size()));
    }
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Has to come first, because curl reports the abort from OnRead with the same code as one from
    // OnProgress. The fault lies with the caller's stream, so this is not a store failure.
    if (t.short_body) {
      return Fail(what + ": body ended after " + std::to_string(t.sent) + " of " + std::to_string(req.stream_size) +
                  " bytes");
    }
    // The request given up by its caller is the caller's end; a deadline
    // that ran out while the store did not answer is the store's failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
      if (auto err = ctx.Err(); err && !err->Is(kernel::ErrDeadlineExceeded())) return Fail(what, *err);
    }
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // An abort by callback that gets this far comes from a deadline, since a cancelled context has
    // returned above. It therefore counts as the store not answering in time.
    const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK;
    return Fail(StoreFailure(timed_out || Unreachable(rc), what + ": " + detail));
  }

  Response res;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  res.headers = std::move(t.headers);
  res.body = std::move(t.body);
  // curl is not told to follow redirects, so a 301 from the store ends up here as an error too.
  if (res.status < 200 || res.status > 299) {
    std::string code = Element(res.body, "Code");
    if (code.empty()) code = CodeOfStatus(res.status);
    return Fail(Error(
        std::make_shared<S3Error>(req.operation, static_cast<int>(res.status), code, Element(res.body, "Message"))));
  }
  return res;
}

namespace {

// Expects lower-case names, as OnHeader stores them. Headers that are missing give empty texts.
ObjectMetadata MetadataOf(const std::map<std::string, std::string>& headers, std::string bucket, std::string key) {
  auto get = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  ObjectMetadata m;
  m.bucket = std::move(bucket);
  m.object_key = std::move(key);
  m.etag = get("etag");
  m.version_id = get("x-amz-version-id");
  m.content_type = get("content-type");
  // A missing, unreadable or negative length leaves size_bytes at its default.
  if (auto size = kernel::text::ParseInt(get("content-length")); size && *size >= 0) m.size_bytes = *size;
  std::string modified = get("last-modified");
  if (!modified.empty()) {
    std::time_t t = curl_getdate(modified.c_str(), nullptr);
    // curl_getdate answers -1 for a date it cannot read, and last_modified is then left unset.
    if (t != -1) m.last_modified = kernel::Instant(std::chrono::seconds(t));
  }
  return m;
}

}  // namespace

// ---- Operations ----

Result<void> FileObjectStorage::EnsureBucket(const Context& ctx) {
  auto start = metrics::Clock::now();
  Request head{.operation = "HeadBucket", .method = "HEAD", .bucket = true};
  Result<void> found = Status(Send(ctx, head));
  Observe("HeadBucket", found, start);
  // Whatever made the check fail, the create is tried next and its outcome decides the result.
  if (found) return {};

  start = metrics::Clock::now();
  Request create{.operation = "CreateBucket", .method = "PUT", .bucket = true};
  const std::string region = Trimmed(cfg_.Region);
  // S3 takes us-east-1 as the default and refuses it as a LocationConstraint. Other regions, such
  // as eu-west-1, must be named in the body.
  if (!region.empty() && region != "us-east-1") {
    create.body = "<CreateBucketConfiguration xmlns=\"" + std::string(kXMLNamespace) + "\"><LocationConstraint>" +
                  XMLEscape(region) + "</LocationConstraint></CreateBucketConfiguration>";
    create.headers.push_back("Content-Type: application/xml");
  } else {
    // Set to empty text and not left unset, so that Send signs the hash of an empty body.
    create.body = "";
  }
  Result<void> created = Status(Send(ctx, create));
  Observe("CreateBucket", created, start);
  // A bucket that already exists passes, as when two processes start together and both found it
  // missing.
  if (!created && !IsBucketAlreadyOwnedByYou(created.error())) return Fail(Answered(ctx, created.error()));
  return {};
}

Result<ObjectMetadata> FileObjectStorage::PutObject(const Context& ctx, const PutObjectInput& input) {
  const auto start = metrics::Clock::now();
  const std::string full_key = FullKey(input.object_key);
  // The work sits in a lambda so that each early return still passes through the metrics below.
  auto run = [&]() -> Result<ObjectMetadata> {
    if (input.size_bytes < 0) return Fail("s3 PutObject: size bytes must be non-negative");
    if (input.size_bytes > 0 && input.body == nullptr) return Fail("s3 PutObject: body is required");
    Request req{.operation = "PutObject", .method = "PUT", .full_key = full_key};
    std::istringstream empty;
    req.stream = input.body ? input.body : &empty;
    req.stream_size = input.size_bytes;
    std::string content_type = Trimmed(input.content_type);
    if (!content_type.empty()) req.headers.push_back("Content-Type: " + HeaderValue(content_type));
    for (const auto& [name, value] : input.metadata) {
      // Name and value both go through HeaderValue, since either could otherwise break the header
      // line.
      req.headers.push_back("x-amz-meta-" + HeaderValue(kernel::text::ToLowerASCII(kernel::text::TrimSpace(name))) +
                            ": " + HeaderValue(value));
    }
    auto res = Send(ctx, req);
    if (!res) return Fail(Answered(ctx, res.error()));
    ObjectMetadata m;
    m.bucket = Trimmed(cfg_.Bucket);
    m.object_key = full_key;
    m.etag = res->Header("etag");
    m.version_id = res->Header("x-amz-version-id");
    return m;
  };
  auto out = run();
  Result<void> outcome = Status(out);
  Observe("PutObject", outcome, start);
  metrics::ObserveFileUpload(kComponent, ErrorOf(outcome));
  // Counts the declared size, and only after the store has accepted the object.
  if (out) metrics::ObserveAWSTransferredBytes(kComponent, kService, "PutObject", "upload", input.size_bytes);
  return out;
}

Result<void> FileObjectStorage::DeleteObject(const Context& ctx, std::string_view key) {
  const auto start = metrics::Clock::now();
  const std::string full_key = FullKey(key);
  // S3 also answers a delete of a key that does not exist with success, so deleting twice is no
  // error.
  Result<void> out = Status(Send(ctx, {.operation = "DeleteObject", .method = "DELETE", .full_key = full_key}));
  Observe("DeleteObject", out, start);
  metrics::ObserveFileDelete(kComponent, ErrorOf(out));
  if (!out) return Fail(Answered(ctx, out.error()));
  return {};
}

Result<ObjectMetadata> FileObjectStorage::HeadObject(const Context& ctx, std::string_view key) {
  const auto start = metrics::Clock::now();
  const std::string full_key = FullKey(key);
  auto res = Send(ctx, {.operation = "HeadObject", .method = "HEAD", .full_key = full_key});
  Result<void> outcome = Status(res);
  Observe("HeadObject", outcome, start);
  metrics::ObserveFileHead(kComponent, ErrorOf(outcome));
  if (!res) {
    // Tested before Answered, which would replace the S3Error. A missing object is an ordinary
    // result here, so it is not noted as a store failure.
    if (IsObjectNotFound(res.error())) return Fail(ErrUploadObjectNotFound());
    return Fail(Answered(ctx, res.error()));
  }
  return MetadataOf(res->headers, Trimmed(cfg_.Bucket), full_key);
}

Result<std::pair<std::unique_ptr<std::istream>, ObjectMetadata>> FileObjectStorage::GetObject(const Context& ctx,
                                                                                              std::string_view key) {
  const auto start = metrics::Clock::now();
  const std::string full_key = FullKey(key);
  auto res = Send(ctx, {.operation = "GetObject", .method = "GET", .full_key = full_key});
  Observe("GetObject", Status(res), start);
  if (!res) {
    if (IsObjectNotFound(res.error())) return Fail(ErrUploadObjectNotFound());
    return Fail(Answered(ctx, res.error()));
  }
  ObjectMetadata m = MetadataOf(res->headers, Trimmed(cfg_.Bucket), full_key);
  metrics::ObserveAWSTransferredBytes(kComponent, kService, "GetObject", "download", m.size_bytes);
  // The stream reads from memory: the object has been received in full by now, so it no longer
  // depends on the connection or the context, but large objects cost their size in memory.
  auto body = std::make_unique<std::istringstream>(std::move(res->body));
  return std::pair<std::unique_ptr<std::istream>, ObjectMetadata>(std::move(body), std::move(m));
}

// Replaces the object's whole tag set with tags, since S3 has no call that adds or removes a
// single one. An empty list clears the set.
Result<void> FileObjectStorage::WriteTagging(const Context& ctx, const std::string& full_key,
                                             const std::vector<std::pair<std::string, std::string>>& tags) const {
  Request req{.operation = "PutObjectTagging", .method = "PUT", .full_key = full_key, .query = "tagging="};
  req.body = TaggingXML(tags);
  // The checksum is taken from req.body, so the body has to be set first and must not change
  // afterwards.
  req.headers = {"Content-Type: application/xml", "Content-MD5: " + sigv4::Md5Base64(*req.body)};
  auto sent = Status(Send(ctx, req));
  if (!sent) return Fail(Answered(ctx, sent.error()));
  return {};
}

// The tags given replace those on the object and are not merged with them.
Result<void> FileObjectStorage::PutObjectTagging(const Context& ctx, std::string_view key,
                                                 const std::map<std::string, std::string>& tags) {
  TagList kept;
  for (const auto& [k, v] : tags) {
    std::string tk = Trimmed(k);
    std::string tv = Trimmed(v);
    if (!tk.empty() && !tv.empty()) kept.emplace_back(std::move(tk), std::move(tv));
  }
  // With nothing left after dropping blank names and values, no request is sent and the object's
  // present tags stay.
  if (kept.empty()) return {};
  const auto start = metrics::Clock::now();
  const std::string full_key = FullKey(key);
  Result<void> out = WriteTagging(ctx, full_key, kept);
  Observe("PutObjectTagging", out, start);
  return out;
}

// Reads the tag set, takes the named keys out and writes the rest back: with a=1 and b=2 stored,
// dropping "a" writes b=2. A tag change made by someone else between the read and the write is
// overwritten, so changes to one object's tags must not overlap.
Result<void> FileObjectStorage::DeleteObjectTaggingKeys(const Context& ctx, std::string_view key,
                                                        const std::vector<std::string>& keys) {
  std::vector<std::string> drop;
  for (const auto& k : keys) {
    std::string t = Trimmed(k);
    if (!t.empty()) drop.push_back(std::move(t));
  }
  if (drop.empty()) return {};
  const std::string full_key = FullKey(key);
  auto start = metrics::Clock::now();
  auto read = Send(ctx, {.operation = "GetObjectTagging", .method = "GET", .full_key = full_key, .query = "tagging="});
  Observe("GetObjectTagging", Status(read), start);
  if (!read) return Fail(Answered(ctx, read.error()));

  TagList kept;
  for (auto& [k, v] : ParseTagging(read->body)) {
    if (std::find(drop.begin(), drop.end(), Trimmed(k)) == drop.end()) kept.emplace_back(std::move(k), std::move(v));
  }
  start = metrics::Clock::now();
  // Also runs when none of the keys was found, and then writes the same tags again.
  Result<void> out = WriteTagging(ctx, full_key, kept);
  Observe("PutObjectTagging", out, start);
  return out;
}

// Computes locally and does not contact the store, so it succeeds for objects that do not exist.
// The host, path and headers signed here are the ones the client has to use. Fractions of a second
// in lifetime are cut off.
Result<sigv4::Presigned> FileObjectStorage::Presign(std::string_view method, std::string_view full_key,
                                                    std::vector<std::pair<std::string, std::string>> headers,
                                                    StorageTime now, std::chrono::nanoseconds lifetime) const {
  Target target = Address(full_key);
  sigv4::PresignRequest req;
  req.method = std::string(method);
  req.scheme = target.scheme;
  req.host = target.host;
  req.path = target.path;
  req.headers = std::move(headers);
  req.region = Trimmed(cfg_.Region);
  req.time = now;
  req.expires = std::chrono::duration_cast<std::chrono::seconds>(lifetime);
  return sigv4::Presign(req, credentials_);
}

namespace {

// The caller's value wins if positive, then the configured one, then the default. Zero or negative
// means not set: given 0 and configured 10 minutes, the pick is 10 minutes. The upper limit
// applies to whichever was picked.
std::chrono::nanoseconds Lifetime(std::chrono::nanoseconds given, std::chrono::nanoseconds configured) {
  std::chrono::nanoseconds pick = given > std::chrono::nanoseconds::zero()        ? given
                                  : configured > std::chrono::nanoseconds::zero() ? configured
                                                                                  : kDefaultPresignLifetime;
  return std::min<std::chrono::nanoseconds>(pick, sigv4::kMaxPresignLifetime);
}

}  // namespace

Result<PresignedPutObject> FileObjectStorage::PresignPutObject(const Context& ctx, const PresignPutObjectInput& input) {
  const std::string full_key = FullKey(input.object_key);
  if (full_key.empty()) return Fail("s3 PutObject: object key is required");
  // A signature carries its time in whole seconds, so 12:00:00.9 is signed as 12:00:00. Rounding
  // first lets expires_at below start from the same moment as the address.
  const StorageTime now =
      std::chrono::floor<std::chrono::seconds>(clock_ ? clock_() : std::chrono::system_clock::now());
  const auto lifetime = Lifetime(input.ttl, cfg_.PresignPutTTL);

  std::vector<std::pair<std::string, std::string>> headers;
  // Signing the length ties the address to an upload of exactly this size. A negative size leaves
  // the length open.
  if (input.size_bytes >= 0) headers.emplace_back("content-length", std::to_string(input.size_bytes));
  std::string content_type = Trimmed(input.content_type);
  if (!content_type.empty()) headers.emplace_back("content-type", content_type);
  for (const auto& [name, value] : input.metadata) headers.emplace_back("x-amz-meta-" + name, value);

  auto signed_req = Presign("PUT", full_key, std::move(headers), now, lifetime);
  if (!signed_req) return Fail(Answered(ctx, StoreFailure(false, "s3 PutObject: " + signed_req.error().Message())));

  PresignedPutObject out;
  out.bucket = Trimmed(cfg_.Bucket);
  out.object_key = full_key;
  out.method = "PUT";
  out.url = std::move(signed_req->url);
  // Hands back the signed headers because the client must send them with the same values, or the
  // store refuses the signature.
  for (const auto& [name, value] : signed_req->signed_headers) {
    std::string n = kernel::text::ToLowerASCII(kernel::text::TrimSpace(name));
    std::string v = Trimmed(value);
    if (!n.empty() && !v.empty()) out.headers[n] = v;
  }
  out.expires_at = kernel::ToInstant(now) + std::chrono::floor<std::chrono::milliseconds>(lifetime);
  return out;
}

// The context is not consulted, and failures are returned without being noted in the request's
// record, so a caller may go on without an address.
Result<std::string> FileObjectStorage::PresignGetObject(const Context&, std::string_view key,
                                                        std::chrono::nanoseconds ttl) {
  const auto start = metrics::Clock::now();
  const std::string full_key = FullKey(key);
  // Starts as the error for an empty key, which stands unless the signing below replaces it, so
  // one path through the metrics serves each outcome.
  Result<std::string> out = Fail("s3 GetObject: object key is required");
  if (!full_key.empty()) {
    const StorageTime now = clock_ ? clock_() : std::chrono::system_clock::now();
    auto signed_req = Presign("GET", full_key, {}, now, Lifetime(ttl, cfg_.PresignGetTTL));
    out = signed_req ? Result<std::string>(std::move(signed_req->url))
                     : Fail(StoreFailure(false, "s3 GetObject: " + signed_req.error().Message()));
  }
  Result<void> outcome = Status(out);
  Observe("GetObject", outcome, start);
  metrics::ObserveFilePresignDownload(kComponent, ErrorOf(outcome));
  return out;
}

// ---- Construction ----

Result<std::shared_ptr<FileObjectStorage>> NewFileObjectStorage(const Context& ctx,
                                                                const kernel::config::FileStorageConfig& cfg) {
  // Comes first so that bad settings end the start before credentials are looked up or a request
  // is sent.
  if (auto r = ValidateConfig(cfg); !r) return Fail(r.error());
  auto storage = std::make_shared<FileObjectStorage>(cfg, ResolveCredentials(cfg));
  if (cfg.AutoCreateBucket) {
    // A bucket that can be neither found nor created fails the construction, and no storage is
    // handed out.
    if (auto r = storage->EnsureBucket(ctx); !r) return Fail(r.error());
  }
  return storage;
}

}  // namespace files::storage
