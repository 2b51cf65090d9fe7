/*
 * Builds the program's settings from a JSON file and from environment variables. LoadFromFile
 * reads the file, parses it into a Doc tree, walks that tree against a schema of typed readers
 * that fill a jsonAppConfig, and lets toAppConfig spread the shared AWS keys and apply fallbacks.
 * Unknown keys are skipped, while the first value that does not fit its field ends the load with
 * an error naming the file. The schema is built once, on first use, and only read afterwards. The
 * environment loaders work apart from the file and report no errors: an unset, empty or unparsable
 * variable gives its default.
 */
#include "kernel/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/url.hpp>

#include "kernel/config_internal.hpp"
#include "kernel/duration.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace kernel::config {
namespace bj = boost::json;

namespace {

// Compares plain characters, so the result does not depend on the locale, and bytes above 127 are
// simply not blank.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits at every separator, keeping empty pieces.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  // An empty text gives one empty piece, and "a,,b" gives three. The pieces are views into text,
  // so its storage must outlive them.
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = text.find(separator);
    // For the last piece at is npos, and substr then takes all that is left.
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The route key "METHOD /path" from the left side of an override entry, or
// nothing when it has no method or no path.
std::optional<std::string> RouteKey(std::string_view left) {
  // Runs of blanks separate the words.
  std::vector<std::string_view> words;
  left = text::TrimSpace(left);
  std::size_t start = 0;
  // Runs one step past the end so that the last word is closed by the same branch as the others.
  // The size test comes first and keeps left[i] within bounds.
  for (std::size_t i = 0; i <= left.size(); ++i) {
    if (i == left.size() || IsBlank(left[i])) {
      if (i > start) words.push_back(left.substr(start, i - start));
      start = i + 1;
    }
  }
  if (words.size() < 2) return std::nullopt;
  std::string method = text::ToUpperASCII(text::TrimSpace(words[0]));
  std::string path;
  for (std::size_t i = 1; i < words.size(); ++i) {
    // Words after the method are joined again with single blanks: "get  /a   b" becomes "GET /a
    // b".
    if (i > 1) path += ' ';
    path.append(words[i]);
  }
  path = std::string(text::TrimSpace(path));
  if (method.empty() || path.empty()) return std::nullopt;
  return method + " " + path;
}

// Calls add(routeKey, rightSide) for every entry "<method> <path>=<right>"
// of a separator-delimited list.
template <class Add>
void ForEachOverride(std::string_view text, char separator, Add add) {
  if (text::TrimSpace(text).empty()) return;
  for (std::string_view raw : Split(text, separator)) {
    std::string_view entry = text::TrimSpace(raw);
    if (entry.empty()) continue;
    // The first '=' ends the route, so a path cannot contain one, while the right side may.
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = RouteKey(entry.substr(0, eq));
    // Entries that are empty, lack '=' or give no route key are skipped without an error, and the
    // rest of the list still applies.
    if (!key) continue;
    add(std::move(*key), text::TrimSpace(entry.substr(eq + 1)));
  }
}

std::optional<Span> PositiveSpan(std::string_view text) {
  auto span = ParseDuration(text);
  // Zero and negative spans are treated like unparsable text, so an override with such a span is
  // dropped rather than stored.
  if (!span || span->count() <= 0) return std::nullopt;
  return *span;
}

}  // namespace

namespace detail {

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  text = text::TrimSpace(text);
  if (text.empty()) return out;
  for (std::string_view piece : Split(text, ',')) {
    piece = text::TrimSpace(piece);
    // Empty pieces vanish, while order, letter case and duplicates stay: " a, ,B,a" gives "a",
    // "B", "a".
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

namespace {

template <class Normalize>
std::vector<std::string> NormalizeList(const std::vector<std::string>& values, Normalize normalize) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    // Normalizing comes before the duplicate check, so spellings that differ only in case, blanks
    // or what normalize removes count as one value.
    std::string v = normalize(text::ToLowerASCII(text::TrimSpace(value)));
    if (v.empty()) continue;
    bool seen = false;
    // A linear search keeps the order in which the values first appear; its cost grows with the
    // square of the list's length.
    for (const std::string& kept : out) seen = seen || kept == v;
    if (!seen) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::vector<std::string> normalizeMimeTypes(const std::vector<std::string>& values) {
  return NormalizeList(values, [](std::string v) {
    // Drops parameters: "Text/HTML; charset=utf-8" ends up as "text/html". A value with nothing
    // before the semicolon becomes empty, and NormalizeList leaves it out.
    std::size_t semicolon = v.find(';');
    if (semicolon == std::string::npos) return v;
    return std::string(text::TrimSpace(std::string_view(v).substr(0, semicolon)));
  });
}

std::vector<std::string> normalizeExtensions(const std::vector<std::string>& values) {
  return NormalizeList(values, [](std::string v) {
    // Removes one leading dot only: ".tar.gz" gives "tar.gz", and a lone "." becomes empty and is
    // dropped.
    if (!v.empty() && v.front() == '.') v.erase(0, 1);
    return v;
  });
}

std::map<std::string, Span> parseHTTPTimeoutOverrides(std::string_view text) {
  std::map<std::string, Span> out;
  ForEachOverride(text, ',', [&](std::string key, std::string_view right) {
    // A route given twice keeps its last valid span; a later entry with a bad span does not remove
    // the earlier one.
    if (auto span = PositiveSpan(right)) out[std::move(key)] = *span;
  });
  return out;
}

std::map<std::string, RateLimitRule> parseHTTPEndpointRateLimitOverrides(std::string_view text) {
  std::map<std::string, RateLimitRule> out;
  // Entries are separated by ';' here, because the comma already divides the maximum from the
  // window within an entry.
  ForEachOverride(text, ';', [&](std::string key, std::string_view right) {
    std::size_t comma = right.find(',');
    if (comma == std::string_view::npos) return;
    auto max = text::ParseInt(text::TrimSpace(right.substr(0, comma)));
    // Both parts must be positive. A rule with a bad maximum or window is skipped whole, so the
    // route gets no entry from it.
    if (!max || *max <= 0) return;
    auto window = PositiveSpan(text::TrimSpace(right.substr(comma + 1)));
    if (!window) return;
    out[std::move(key)] = RateLimitRule{*max, *window};
  });
  return out;
}

// Brings a queue URL to one spelling for comparison: scheme and host in lower case, no trailing
// slashes, no query and no fragment. Blank text gives an empty result, which
// ValidateDistinctQueueURLs takes as not set.
std::string canonicalQueueURL(std::string_view text) {
  text = text::TrimSpace(text);
  if (text.empty()) return {};
  auto stripSlashes = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  auto parsed = boost::urls::parse_uri_reference(text);
  // Text that is no URL reference is still made comparable, but here all of it is lowered, the
  // path included.
  if (!parsed) return stripSlashes(text::ToLowerASCII(text));
  boost::urls::url url(*parsed);
  if (url.has_scheme()) url.set_scheme(text::ToLowerASCII(url.scheme()));
  if (url.has_authority()) {
    // Only the scheme and the host are lowered; the path keeps its case, so queues named "Orders"
    // and "orders" remain different.
    std::string host = text::ToLowerASCII(url.encoded_host());
    url.set_encoded_host(boost::urls::make_pct_string_view(host).value());
  }
  // The path stays percent-encoded throughout, so an encoded slash is not mistaken for a
  // separator. "/123/orders/" becomes "/123/orders".
  url.set_encoded_path(boost::urls::make_pct_string_view(stripSlashes(std::string(url.encoded_path()))).value());
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

std::optional<bool> parseBool(std::string_view text) {
  // Only these exact spellings count. "yes", "on" or "tRUE" give nothing, which makes the
  // environment readers use their default.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

namespace {

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string_view> Env(const char* name, bool trim) {
  // The view returned below points into the environment's own memory, so it must be used or copied
  // before the variable is changed.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (trim) text = text::TrimSpace(text);
  // Tested after trimming, so with trim set a variable holding only blanks counts as unset.
  if (text.empty()) return std::nullopt;
  return text;
}

template <class T, class Parse>
T EnvValue(const char* name, T fallback, bool trim, Parse parse) {
  auto text = Env(name, trim);
  if (!text) return fallback;
  auto value = parse(*text);
  // A value that does not parse is treated as if the variable were unset, and nobody is told.
  return value ? static_cast<T>(*value) : fallback;
}

// Unlike PositiveSpan this lets zero and negative spans through; callers that need a positive one
// check for themselves.
std::optional<Span> ParseSpan(std::string_view text) {
  auto span = ParseDuration(text);
  if (!span) return std::nullopt;
  return *span;
}

// Environment readers: the env* ones trim the value, the getenv* ones take it
// exactly as set. Unset, empty or unparsable values give the default.
std::string envString(const char* name, std::string_view fallback) {
  return std::string(Env(name, true).value_or(fallback));
}
std::int64_t envInt(const char* name, std::int64_t fallback) { return EnvValue(name, fallback, true, text::ParseInt); }
bool envBool(const char* name, bool fallback) { return EnvValue(name, fallback, true, parseBool); }
std::int64_t getenvInt(const char* name, std::int64_t fallback) {
  return EnvValue(name, fallback, false, text::ParseInt);
}
Span getenvDuration(const char* name, Span fallback) { return EnvValue(name, fallback, false, ParseSpan); }
bool getenvBool(const char* name, bool fallback) { return EnvValue(name, fallback, false, parseBool); }

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------
// Decoding the file.

namespace {

// The decoded file: every key's value with its own rule applied, plus the
// shared aws keys that the conversion spreads over several records.
struct jsonAppConfig {
  // The schema's readers write straight into this record, so a key missing from the file leaves
  // the field's initial value.
  AppConfig app;
  std::string aws_region;
  std::string aws_access_key_id;
  std::string aws_secret_access_key;
};

// Builds the error for a value its field cannot take. Readers set showNumber when the value is a
// number of unsuitable size or form, so that the text shows which one.
Error TypeError(const bj::value& v, const std::string& path, std::string_view type, bool showNumber = false) {
  std::string text = "json: cannot unmarshal ";
  text += json::KindName(v);
  // A literal beyond the range of a double reads as an infinity; its text is
  // gone, so the number is not shown.
  if (showNumber && !(v.is_double() && !std::isfinite(v.get_double()))) {
    if (v.is_double()) {
      char buf[64];
      // Writes the shortest text that reads back as the same double, which fits the buffer easily.
      // It may differ from the spelling in the file.
      auto written = std::to_chars(buf, buf + sizeof buf, v.get_double());
      text += " " + std::string(buf, written.ptr);
    } else {
      text += " " + bj::serialize(v);
    }
  }
  text += " into config field ";
  // The root node has an empty path, as when the whole file is an array instead of an object.
  text += path.empty() ? "(root)" : path;
  text += " of type ";
  text += type;
  return Error(std::move(text));
}

// Readers of one JSON value into one field. JSON null leaves the field as it
// is; a value of another JSON type, or a number the field cannot hold, fails.
Result<void> Read(const bj::value& v, std::string& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, path, "string"));
  out = std::string(v.get_string());
  return {};
}

Result<void> Read(const bj::value& v, bool& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return Fail(TypeError(v, path, "bool"));
  out = v.get_bool();
  return {};
}

Result<void> Read(const bj::value& v, double& out, const std::string& path) {
  if (v.is_null()) return {};
  if (v.is_double()) {
    // A literal too large for a double arrives as an infinity and is refused rather than stored.
    if (!std::isfinite(v.get_double())) return Fail(TypeError(v, path, "float64", true));
    out = v.get_double();
  } else if (v.is_int64()) {
    // Whole numbers are welcome in a floating-point field, so 1 works as well as 1.0. Beyond 2^53
    // the conversion may round.
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return Fail(TypeError(v, path, "float64"));
  }
  return {};
}

// Spans: the empty text and null give zero.
Result<void> Read(const bj::value& v, Span& out, const std::string&) {
  // Unlike the other readers, null here overwrites the field with zero instead of leaving it. The
  // error is passed on as FromJSON gives it, without the key's path.
  auto span = Duration::FromJSON(v);
  if (!span) return Fail(span.error());
  out = span->Span();
  return {};
}

template <class T>
constexpr const char* IntegerTypeName() {
  // An integer type missing from this list stops the build where Read evaluates the name as a
  // constant, so a new field type needs a line here.
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
}

// Integers take integer literals only: the parser keeps them as int64 or
// uint64, while fractions, exponents and literals beyond 64 bits arrive as
// doubles and are refused.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Result<void> Read(const bj::value& v, T& out,
                                                                              const std::string& path) {
  if (v.is_null()) return {};
  constexpr const char* type = IntegerTypeName<T>();
  if (v.is_int64()) {
    const std::int64_t n = v.get_int64();
    // in_range compares across signedness correctly: for uint8, 255 passes while 256 and -1 are
    // refused instead of wrapping.
    if (std::in_range<T>(n)) {
      out = static_cast<T>(n);
      return {};
    }
  } else if (v.is_uint64()) {
    const std::uint64_t n = v.get_uint64();
    if (std::in_range<T>(n)) {
      out = static_cast<T>(n);
      return {};
    }
  } else if (!v.is_double()) {
    // Strings, booleans, arrays and objects end here, without a number in the text. Integers out
    // of range and all doubles reach the last line, which shows the number.
    return Fail(TypeError(v, path, type));
  }
  return Fail(TypeError(v, path, type, true));
}

using Leaf = std::function<Result<void>(const bj::value&, jsonAppConfig&)>;

// One object or key of the file. Keys carry a reader; objects carry their
// members, matched exactly first and then regardless of letter case.
struct Node {
  std::string name;
  std::string path;
  // Empty for an object. Decode tests this first, so a node that had both a reader and children
  // would never reach its children.
  Leaf leaf;
  std::vector<Node> children;

  const Node* Match(std::string_view key) const {
    for (const Node& c : children) {
      // The exact pass runs over all children before the second one begins, so a key differing
      // only in case cannot take the place of an exact match.
      if (c.name == key) return &c;
    }
    for (const Node& c : children) {
      if (text::EqualFoldASCII(c.name, key)) return &c;
    }
    return nullptr;
  }

  // Walks down the dotted path and creates the nodes that are missing. Inserting
  // "queue.worker.concurrency" makes up to three nodes, and sections with a common prefix share
  // the ones already there. The same path given twice keeps the later reader.
  void Insert(std::string_view dotted, Leaf reader) {
    Node* node = this;
    for (std::string_view part : Split(dotted, '.')) {
      Node* next = nullptr;
      for (Node& c : node->children) {
        if (c.name == part) next = &c;
      }
      if (next == nullptr) {
        std::string childPath = node->path.empty() ? std::string(part) : node->path + "." + std::string(part);
        node->children.push_back(Node{std::string(part), std::move(childPath), nullptr, {}});
        // Taken after the push_back, which may move the siblings in memory. No pointer to an older
        // sibling is kept across it.
        next = &node->children.back();
      }
      node = next;
    }
    node->leaf = std::move(reader);
  }
};

// The keys of one object of the file that fill one record: each Key line
// names the key below the section's prefix and the record field it fills,
// optionally with a conversion from the key's text.
template <class Rec>
class Section {
 public:
  using Get = std::function<Rec&(jsonAppConfig&)>;
  // Holds root by reference, so the root must outlive the section; the sections here are
  // short-lived and end within BuildSchema.
  Section(Node& root, std::string prefix, Get get) : root_(root), prefix_(std::move(prefix)), get_(std::move(get)) {}

  template <class T>
  Section& Key(std::string_view key, T Rec::*field) {
    std::string path = prefix_ + "." + std::string(key);
    // The reader captures copies of the getter, the field and the path, not the section itself, so
    // it stays valid after the section is gone.
    root_.Insert(path, [get = get_, field, path](const bj::value& v, jsonAppConfig& raw) {
      return Read(v, get(raw).*field, path);
    });
    return *this;
  }

  template <class T, class Convert>
  Section& Key(std::string_view key, T Rec::*field, Convert convert) {
    std::string path = prefix_ + "." + std::string(key);
    root_.Insert(path, [get = get_, field, convert, path](const bj::value& v, jsonAppConfig& raw) -> Result<void> {
      // Checked here as well as in Read, because a null must skip the conversion; otherwise
      // convert would run on an empty text and overwrite the field.
      if (v.is_null()) return {};
      std::string text;
      // The key must hold a JSON string even when the field is a list or a map: lists are written
      // as one delimited text, not as a JSON array.
      if (auto r = Read(v, text, path); !r) return r;
      get(raw).*field = convert(text);
      return {};
    });
    return *this;
  }

 private:
  Node& root_;
  std::string prefix_;
  Get get_;
};

template <auto Member>
auto& Field(jsonAppConfig& raw) {
  // Member is fixed at compile time, so each instance is a plain function that a section can store
  // as its getter.
  return raw.app.*Member;
}

using kernel::text::Trimmed;
std::string TrimmedLower(std::string_view s) { return text::ToLowerASCII(text::TrimSpace(s)); }
// Splitting comes first, so each type loses its own parameters. A comma inside a parameter would
// still end the item.
std::vector<std::string> MimeTypes(std::string_view s) { return detail::normalizeMimeTypes(detail::splitCSV(s)); }
std::vector<std::string> Extensions(std::string_view s) { return detail::normalizeExtensions(detail::splitCSV(s)); }

// The members shared by the queue and fileQueue sections.
void QueueKeys(Section<QueueSettings>&& s) {
  using Q = QueueSettings;
  // Dots in a key stand for nested objects: "worker.concurrency" below the prefix "queue" is read
  // from the member concurrency of worker within queue.
  s.Key("messageSchemaVersion", &Q::MessageSchemaVersion)
      .Key("idempotencyKeyPrefix", &Q::IdempotencyKeyPrefix)
      .Key("idempotencyTTL", &Q::IdempotencyTTL)
      .Key("processingTTL", &Q::ProcessingTTL)
      .Key("worker.concurrency", &Q::WorkerConcurrency)
      .Key("worker.maxBatchSize", &Q::WorkerMaxBatchSize)
      .Key("worker.processTimeout", &Q::WorkerProcessTimeout)
      .Key("worker.shutdownTimeout", &Q::WorkerShutdownTimeout)
      .Key("worker.backoffMin", &Q::WorkerBackoffMin)
      .Key("worker.backoffMax", &Q::WorkerBackoffMax)
      .Key("worker.permanentFailureDelay", &Q::WorkerPermanentFailureDelay)
      .Key("worker.monitorAddr", &Q::WorkerMonitorAddr)
      .Key("worker.healthErrorThreshold", &Q::WorkerHealthErrorThreshold)
      .Key("worker.depthPollInterval", &Q::WorkerDepthPollInterval)
      .Key("outbox.enabled", &Q::OutboxEnabled)
      .Key("outbox.pollInterval", &Q::OutboxPollInterval)
      .Key("outbox.batchSize", &Q::OutboxBatchSize)
      .Key("outbox.dispatchTimeout", &Q::OutboxDispatchTimeout)
      .Key("outbox.lockTTL", &Q::OutboxLockTTL)
      .Key("outbox.maxAttempts", &Q::OutboxMaxAttempts);
}

void SQSKeys(Section<SQSConfig>&& s) {
  using Q = SQSConfig;
  // The access key and its secret are not read per queue; toSQSConfig copies them in from the
  // shared aws object.
  s.Key("region", &Q::Region)
      .Key("endpoint", &Q::Endpoint)
      .Key("allowInsecureEndpoint", &Q::AllowInsecureEndpoint)
      .Key("queueUrl", &Q::QueueURL)
      .Key("queueType", &Q::QueueType)
      .Key("messageGroupId", &Q::MessageGroupID)
      .Key("maxMessages", &Q::MaxMessages)
      .Key("waitTimeSeconds", &Q::WaitTimeSeconds)
      .Key("visibilityTimeout", &Q::VisibilityTimeout);
}

void PolicyKeys(Section<CircuitBreakerPolicy>&& s) {
  using P = CircuitBreakerPolicy;
  // Values are stored as written, and keys left out keep the record's zeros. NormalizePolicy later
  // replaces zeros and out-of-range values when an executor is built.
  s.Key("enabled", &P::Enabled)
      .Key("maxRequests", &P::MaxRequests)
      .Key("interval", &P::Interval)
      .Key("bucketPeriod", &P::BucketPeriod)
      .Key("timeout", &P::Timeout)
      .Key("minRequests", &P::MinRequests)
      .Key("failureRatio", &P::FailureRatio)
      .Key("consecutiveFailures", &P::ConsecutiveFailures);
}

// Declares the keys the file may hold. Several sections may share a prefix while filling different
// records, because Insert reuses existing nodes. Keys are tied to fields by member pointers, so a
// renamed field fails to compile, but a misspelt key is silently never matched.
Node BuildSchema() {
  Node root;
  {
    // The port sits in the file's http object but in the top-level record, hence a section apart
    // from the other http keys further down.
    Section<AppConfig> s(root, "http", [](jsonAppConfig& r) -> AppConfig& { return r.app; });
    s.Key("port", &AppConfig::HTTPPort);
  }
  Section<MySQLConfig>(root, "database.mysql", Field<&AppConfig::MySQL>)
      .Key("dsn", &MySQLConfig::DSN)
      .Key("maxOpenConns", &MySQLConfig::MaxOpenConns)
      .Key("maxIdleConns", &MySQLConfig::MaxIdleConns)
      .Key("connMaxLifetime", &MySQLConfig::ConnMaxLifetime)
      .Key("connMaxIdleTime", &MySQLConfig::ConnMaxIdleTime);
  Section<LoggingConfig>(root, "logging", Field<&AppConfig::Logging>)
      .Key("level", &LoggingConfig::Level)
      .Key("format", &LoggingConfig::Format);
  Section<AuditConfig>(root, "audit", Field<&AppConfig::Audit>)
      .Key("queueSize", &AuditConfig::QueueSize)
      .Key("workers", &AuditConfig::Workers);

  using A = AuthConfig;
  // Keys are grouped by their place in the file, while all of them land in one flat record; that
  // is why the nested names and the field names differ.
  Section<A>(root, "auth", Field<&AppConfig::Auth>)
      .Key("publicBaseURL", &A::PublicBaseURL)
      .Key("passwordPepper", &A::PasswordPepper)
      .Key("ipEncryptionKey", &A::IPEncryptionKey)
      .Key("hash.time", &A::HashTime)
      .Key("hash.memoryKB", &A::HashMemoryKB)
      .Key("hash.threads", &A::HashThreads)
      .Key("hash.keyLen", &A::HashKeyLen)
      .Key("email.verifyTTL", &A::EmailVerifyTTL)
      .Key("email.verifyURL", &A::EmailVerifyURL)
      .Key("email.inviteTTL", &A::InviteTTL)
      .Key("password.setURL", &A::SetPasswordURL)
      .Key("password.resetTTL", &A::PasswordResetTTL)
      .Key("password.resetURL", &A::PasswordResetURL)
      .Key("securityPin.resetTTL", &A::SecurityPINResetTTL)
      .Key("securityPin.resetURL", &A::SecurityPINResetURL)
      .Key("securityPin.forgotEmailCooldown", &A::ForgotSecurityPINCooldown)
      .Key("securityPin.forgotMinDuration", &A::ForgotSecurityPINMinDuration)
      .Key("securityPin.maxAttempts", &A::SecurityPINMaxAttempts)
      .Key("securityPin.lockDuration", &A::SecurityPINLockDuration)
      .Key("securityPin.actionTokenTTL", &A::SecurityPINActionTokenTTL)
      .Key("password.forgotEmailCooldown", &A::ForgotPasswordEmailCooldown)
      .Key("password.forgotMinDuration", &A::ForgotPasswordMinDuration)
      .Key("password.forgotIPRateMax", &A::ForgotPasswordIPRateMax)
      .Key("password.forgotIPRateWindow", &A::ForgotPasswordIPRateWindow)
      .Key("password.loginIPRateMax", &A::LoginIPRateMax)
      .Key("password.loginIPRateWindow", &A::LoginIPRateWindow)
      .Key("totp.challengeTTL", &A::TOTPChallengeTTL)
      .Key("sso.stateTTL", &A::SSOStateTTL)
      .Key("jwt.accessSecret", &A::JWTAccessSecret)
      .Key("jwt.refreshSecret", &A::JWTRefreshSecret)
      .Key("jwt.accessTTL", &A::JWTAccessTTL)
      .Key("jwt.refreshTTL", &A::JWTRefreshTTL)
      .Key("jwt.refreshTotpTTL", &A::JWTRefreshTOTPTTL)
      .Key("jwt.localRefreshTTL", &A::JWTLocalRefreshTTL)
      .Key("jwt.sessionIdleTTL", &A::SessionIdleTTL)
      .Key("jwt.cookie.domain", &A::JWTCookieDomain)
      .Key("jwt.cookie.secure", &A::JWTCookieSecure)
      .Key("jwt.cookie.sameSite", &A::JWTCookieSameSite)
      .Key("jwt.cookie.accessName", &A::JWTAccessCookieName)
      .Key("jwt.cookie.refreshName", &A::JWTRefreshCookieName)
      .Key("webauthn.rpId", &A::WebAuthnRPID)
      .Key("webauthn.rpDisplayName", &A::WebAuthnRPDisplayName)
      .Key("webauthn.rpOrigins", &A::WebAuthnRPOrigins, detail::splitCSV)
      .Key("webauthn.challengeTTL", &A::WebAuthnChallengeTTL)
      .Key("sso.successRedirect", &A::SSOSuccessRedirectURL)
      .Key("defaultRole", &A::DefaultRoleName)
      .Key("disableRegister", &A::DisableRegister);
  // A separate top-level object that fills the same Auth record. The challenge time is not here
  // but under auth.totp.
  Section<A>(root, "totp", Field<&AppConfig::Auth>)
      .Key("issuer", &A::TOTPIssuer)
      .Key("secretKey", &A::TOTPSecretKeyB64);

  Section<SESConfig>(root, "aws.ses", Field<&AppConfig::SES>)
      .Key("region", &SESConfig::Region)
      .Key("endpoint", &SESConfig::Endpoint)
      .Key("from", &SESConfig::From)
      .Key("configurationSet", &SESConfig::ConfigurationSetName)
      .Key("sendTimeout", &SESConfig::SendTimeout)
      .Key("allowInsecureEndpoint", &SESConfig::AllowInsecureEndpoint);
  // The getter returns the raw record itself, since these shared values have no place of their own
  // in AppConfig. toAppConfig spreads them afterwards.
  Section<jsonAppConfig>(root, "aws", [](jsonAppConfig& r) -> jsonAppConfig& { return r; })
      .Key("region", &jsonAppConfig::aws_region)
      .Key("accessKeyId", &jsonAppConfig::aws_access_key_id)
      .Key("secretAccessKey", &jsonAppConfig::aws_secret_access_key);
  // Both queues use the same key names under different prefixes, so a key added to SQSKeys appears
  // in both.
  SQSKeys(Section<SQSConfig>(root, "aws.sqs", Field<&AppConfig::SQS>));
  SQSKeys(Section<SQSConfig>(root, "aws.fileSqs", Field<&AppConfig::FileSQS>));

  Section<EmailDeliveryConfig>(root, "email", Field<&AppConfig::Email>)
      .Key("provider", &EmailDeliveryConfig::Provider, TrimmedLower)
      .Key("mockDir", &EmailDeliveryConfig::MockDir, Trimmed);

  Section<MicrosoftSSOConfig>(root, "microsoftSSO", Field<&AppConfig::MicrosoftSSO>)
      .Key("tenantId", &MicrosoftSSOConfig::TenantID)
      .Key("clientId", &MicrosoftSSOConfig::ClientID)
      .Key("clientSecret", &MicrosoftSSOConfig::ClientSecret)
      .Key("redirectUrl", &MicrosoftSSOConfig::RedirectURL)
      .Key("authority", &MicrosoftSSOConfig::Authority)
      .Key("scopes", &MicrosoftSSOConfig::Scopes, detail::splitCSV);

  using H = HTTPConfig;
  // The two override lists are each written as one text and converted on reading. Entries that do
  // not parse are dropped by the converters and do not fail the load.
  Section<H>(root, "http", Field<&AppConfig::HTTP>)
      .Key("bodyLimit", &H::BodyLimit)
      .Key("timeouts.read", &H::ReadTimeout)
      .Key("timeouts.write", &H::WriteTimeout)
      .Key("timeouts.idle", &H::IdleTimeout)
      .Key("timeouts.request", &H::RequestTimeout)
      .Key("timeouts.requestOverrides", &H::RequestTimeoutByPath, detail::parseHTTPTimeoutOverrides)
      .Key("timeouts.shutdown", &H::ShutdownTimeout)
      .Key("cors.allowOrigins", &H::CORSAllowOrigins)
      .Key("cors.allowMethods", &H::CORSAllowMethods)
      .Key("cors.allowHeaders", &H::CORSAllowHeaders)
      .Key("cors.exposeHeaders", &H::CORSExposeHeaders)
      .Key("cors.allowCredentials", &H::CORSAllowCredentials)
      .Key("cors.maxAge", &H::CORSMaxAge)
      .Key("rateLimit.max", &H::RateLimitMax)
      .Key("rateLimit.window", &H::RateLimitWindow)
      .Key("rateLimit.endpoints", &H::RateLimitByEndpoint, detail::parseHTTPEndpointRateLimitOverrides)
      .Key("security.hstsMaxAge", &H::HSTSMaxAge);

  using R = ResilienceConfig;
  // The four policies differ only in name and target. The member pointer is captured by value, as
  // the loop variable is gone by the time a reader runs.
  for (auto [name, policy] : {std::pair{"default", &R::Default}, std::pair{"microsoftSSO", &R::MicrosoftSSO},
                              std::pair{"ses", &R::SES}, std::pair{"sqs", &R::SQS}}) {
    PolicyKeys(Section<CircuitBreakerPolicy>(
        root, std::string("circuitBreaker.") + name, [policy](jsonAppConfig & r) -> auto& {
          return r.app.Resilience.*policy;
        }));
  }

  QueueKeys(Section<QueueSettings>(root, "queue", Field<&AppConfig::Queue>));
  // This key exists for queue alone and is therefore not in QueueKeys; under fileQueue it would be
  // skipped as unknown.
  Section<QueueConfig>(root, "queue", Field<&AppConfig::Queue>)
      .Key("enableLegacyPayloadFallback", &QueueConfig::EnableLegacyPayloadFallback);
  QueueKeys(Section<QueueSettings>(root, "fileQueue", Field<&AppConfig::FileQueue>));

  using S = FileStorageConfig;
  // Text values are trimmed on reading here, so blanks around a bucket or a prefix do not reach
  // the record. The credentials come from the shared aws object in toAppConfig.
  Section<S>(root, "file", Field<&AppConfig::FileStorage>)
      .Key("provider", &S::Provider, TrimmedLower)
      .Key("s3.bucket", &S::Bucket, Trimmed)
      .Key("s3.region", &S::Region, Trimmed)
      .Key("s3.endpoint", &S::Endpoint, Trimmed)
      .Key("s3.forcePathStyle", &S::ForcePathStyle)
      .Key("s3.allowInsecureEndpoint", &S::AllowInsecureEndpoint)
      .Key("s3.autoCreateBucket", &S::AutoCreateBucket)
      .Key("s3.objectKeyPrefix", &S::ObjectKeyPrefix, Trimmed)
      .Key("s3.presignPutTTL", &S::PresignPutTTL)
      .Key("s3.presignGetTTL", &S::PresignGetTTL);
  using U = FileManagerUploadPolicyConfig;
  // The prefix "file.upload" puts these keys inside the file object, next to s3, although they
  // fill a record of their own.
  Section<U>(root, "file.upload", Field<&AppConfig::FileUpload>)
      .Key("maxSize", &U::MaxFileSizeBytes)
      .Key("allowedMimeTypes", &U::AllowedMimeTypes, MimeTypes)
      .Key("allowedExtensions", &U::AllowedExtensions, Extensions)
      .Key("allowEmptyFile", &U::AllowEmptyFile)
      .Key("maxFilenameLength", &U::MaxFilenameLength);

  // These values do not act alone: MergeSAMLConfig lays them over the ones from the environment,
  // and an empty text means that the environment's value stays.
  Section<SAMLConfig>(root, "saml", Field<&AppConfig::SAML>)
      .Key("certFile", &SAMLConfig::CertFile, Trimmed)
      .Key("keyFile", &SAMLConfig::KeyFile, Trimmed)
      .Key("metadataFile", &SAMLConfig::MetadataFile, Trimmed)
      .Key("rootUrl", &SAMLConfig::RootURL, Trimmed)
      .Key("frontendUrl", &SAMLConfig::FrontendURL, Trimmed)
      .Key("cookieDomain", &SAMLConfig::CookieDomain, Trimmed)
      .Key("cookieSecure", &SAMLConfig::CookieSecure)
      .Key("sessionTTLHour", &SAMLConfig::SessionTTLHr);
  return root;
}

const Node& Schema() {
  // The language builds a function-local static once, even if several threads arrive together.
  // Afterwards it is constant and can be shared.
  static const Node schema = BuildSchema();
  return schema;
}

// The file as written: objects keep every member in order, a repeated key
// included, so that a section given twice fills its record from both (later
// keys winning), as a decoder into fixed records does.
struct Doc {
  // One member of an object. Not a std::pair: its second half would be Doc,
  // still incomplete here, which the standard library does not allow.
  struct Member;

  // Says which of the fields below holds the content: scalar, members or items. The others stay
  // empty.
  enum class Kind { Scalar, Object, Array } kind = Kind::Scalar;
  bj::value scalar;
  std::vector<Member> members;
  std::vector<Doc> items;

  // The same as a JSON value (a repeated key: the last one), for the readers
  // of single keys and their error texts.
  bj::value ToValue() const;
};

struct Doc::Member {
  std::string key;
  Doc doc;
};

bj::value Doc::ToValue() const {
  switch (kind) {
    case Kind::Scalar:
      return scalar;
    case Kind::Array: {
      bj::array a;
      for (const Doc& d : items) a.push_back(d.ToValue());
      return a;
    }
    case Kind::Object: {
      bj::object o;
      // Assigning through the key makes a repeated key keep its last value, whereas members still
      // holds every occurrence.
      for (const auto& [k, d] : members) o[k] = d.ToValue();
      return o;
    }
  }
  return nullptr;
}

// Builds a Doc from the parser's events.
class DocBuilder {
 public:
  // The parser requires these limits from its handler. They are set to the largest value, so the
  // size check in ReadWholeFile is what bounds the content.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  // Complete only after the outermost value has closed; Attach fills it when no container is open.
  Doc result;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return Open(Doc::Kind::Array); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_object_begin(boost::system::error_code&) { return Open(Doc::Kind::Object); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_string_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    // The parser may hand over one string in several parts; they gather in text_ until on_string
    // brings the last one.
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    bj::value v(bj::string(text_.data(), text_.size()));
    // Emptied for the next string; otherwise its text would begin with this one.
    text_.clear();
    return Add(std::move(v));
  }
  bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    // The key waits on a stack because its value may be an object with keys of its own. The
    // exchange also leaves key_ empty for the next key.
    keys_.push_back(std::exchange(key_, {}));
    return true;
  }
  // The digits are not kept, only the converted number that follows. An error text therefore shows
  // the value and not its original spelling.
  bool on_number_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, boost::system::error_code&) { return Add(i); }
  bool on_uint64(std::uint64_t u, bj::string_view, boost::system::error_code&) { return Add(u); }
  bool on_double(double d, bj::string_view, boost::system::error_code&) { return Add(d); }
  bool on_bool(bool b, boost::system::error_code&) { return Add(b); }
  bool on_null(boost::system::error_code&) { return Add(nullptr); }
  bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_comment(bj::string_view, boost::system::error_code&) { return true; }

 private:
  bool Open(Doc::Kind kind) {
    open_.emplace_back();
    open_.back().kind = kind;
    return true;
  }
  bool Close() {
    // Removed from the stack before attaching, so that Attach finds the parent at the top and not
    // the container itself.
    Doc done = std::move(open_.back());
    open_.pop_back();
    return Attach(std::move(done));
  }
  bool Add(bj::value v) {
    Doc d;
    d.scalar = std::move(v);
    return Attach(std::move(d));
  }
  bool Attach(Doc d) {
    if (open_.empty()) {
      result = std::move(d);
    } else if (open_.back().kind == Doc::Kind::Object) {
      // The top key belongs to the value just finished. For {"a":{"b":1}} the keys are a, b: the 1
      // takes b, and then the inner object takes a.
      open_.back().members.push_back({std::move(keys_.back()), std::move(d)});
      keys_.pop_back();
    } else {
      open_.back().items.push_back(std::move(d));
    }
    return true;
  }

  std::vector<Doc> open_;
  std::vector<std::string> keys_;
  std::string key_;
  std::string text_;
};

Error ParseError(const boost::system::error_code& ec);

Result<Doc> ParseDoc(const std::string& content) {
  bj::parse_options options;
  // Raises the nesting limit above the library's default of 32; a document nested deeper than this
  // fails to parse.
  options.max_depth = 10000;
  bj::basic_parser<DocBuilder> parser(options);
  boost::system::error_code ec;
  // The first argument says that no more input follows, so a document that is cut off gives an
  // error instead of waiting for the rest.
  std::size_t used = parser.write_some(false, content.data(), content.size(), ec);
  // The parser stops after one complete document. Whatever remains, as in "{} {}", is refused
  // instead of ignored.
  if (!ec && used < content.size()) ec = bj::error::extra_data;
  if (ec) return Fail(ParseError(ec));
  return std::move(parser.handler().result);
}

Result<void> Decode(const Node& node, const Doc& d, jsonAppConfig& raw) {
  // A key takes the whole value, whatever its kind; an object given where a number belongs is
  // refused by the reader, which knows the expected type.
  if (node.leaf) return node.leaf(d.ToValue(), raw);
  // A section set to null counts as absent, in line with null for most single keys.
  if (d.kind == Doc::Kind::Scalar && d.scalar.is_null()) return {};
  if (d.kind != Doc::Kind::Object) return Fail(TypeError(d.ToValue(), node.path, "object"));
  for (const auto& [key, member] : d.members) {
    // Members are taken in file order, so of a repeated key the later one wins. This also holds
    // for "Port" after "port", since both match the same node.
    const Node* child = node.Match(key);
    if (child == nullptr) continue;
    // The first error ends the walk and leaves raw partly filled; LoadFromFile then throws it
    // away.
    if (auto r = Decode(*child, member, raw); !r) return r;
  }
  return {};
}

void toSQSConfig(SQSConfig& q, const jsonAppConfig& raw) {
  // The queue's own region wins, and the shared one only fills a gap. The credentials below are
  // always the shared ones.
  if (q.Region.empty()) q.Region = raw.aws_region;
  q.AccessKeyID = std::string(text::TrimSpace(raw.aws_access_key_id));
  q.SecretAccessKey = std::string(text::TrimSpace(raw.aws_secret_access_key));
}

AppConfig toAppConfig(jsonAppConfig raw) {
  AppConfig& c = raw.app;
  // The pepper serves as the key only when no key of its own is given. Changing the pepper then
  // changes this key as well.
  if (c.Auth.IPEncryptionKey.empty()) c.Auth.IPEncryptionKey = c.Auth.PasswordPepper;
  // Zero stands for not set here, so an explicit zero in the file also takes the plain refresh
  // time.
  if (c.Auth.JWTRefreshTOTPTTL == Span::zero()) c.Auth.JWTRefreshTOTPTTL = c.Auth.JWTRefreshTTL;
  if (c.SES.Region.empty()) c.SES.Region = raw.aws_region;
  toSQSConfig(c.SQS, raw);
  toSQSConfig(c.FileSQS, raw);
  // Only the endpoint is taken over from the first queue. An empty region was already filled from
  // the shared aws region, not from SQS.
  if (c.FileSQS.Endpoint.empty()) c.FileSQS.Endpoint = c.SQS.Endpoint;
  c.FileStorage.AccessKeyID = std::string(text::TrimSpace(raw.aws_access_key_id));
  c.FileStorage.SecretAccessKey = std::string(text::TrimSpace(raw.aws_secret_access_key));
  // c refers into raw, so this must be the last use. The explicit move is needed because a member
  // of a local is not moved on return by itself.
  return std::move(raw.app);
}

// A configuration file is small; anything larger (a device such as /dev/zero,
// a wrong path) is refused before it can exhaust memory.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

Result<std::string> ReadWholeFile(const std::string& path) {
  // Reads errno, so it must be called right after the failed call, before anything else can change
  // it.
  auto systemError = [&](const char* op) {
    std::string reason = std::strerror(errno);
    // Lowers the first letter so that the reason reads on after the colon, as in "open x: no such
    // file or directory".
    if (!reason.empty()) reason[0] = text::ToLowerASCII(reason[0]);
    return Error(std::string(op) + " " + path + ": " + reason);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(systemError("open"));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost and the read is simply
      // repeated.
      if (errno == EINTR) continue;
      // Built before the close below, which could overwrite errno.
      Error e = systemError("read");
      ::close(fd);
      return Fail(e);
    }
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after every chunk, so memory stays within the limit plus one buffer of 64 KiB. A
    // file of exactly 1 MiB is still accepted.
    if (content.size() > kMaxConfigBytes) {
      ::close(fd);
      return Fail("read " + path + ": larger than 1 MiB");
    }
  }
  ::close(fd);
  return content;
}

Error ParseError(const boost::system::error_code& ec) {
  // Replaces the library's wording for input that ends too early, which includes an empty file.
  // Other errors keep the library's message.
  if (ec == bj::error::incomplete) return Error("unexpected end of JSON input");
  return Error(ec.message());
}

}  // namespace

// The steps build on each other, and each failure returns at once with the path in its text.
// "read" marks trouble with the file itself; "parse" covers both broken JSON and values that do
// not fit.
Result<AppConfig> LoadFromFile(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) return Fail("config: read " + Quote(path), content.error());

  auto document = ParseDoc(*content);
  if (!document) return Fail("config: parse " + Quote(path), document.error());

  jsonAppConfig raw;
  // Decode checks types and number ranges only. Whether the values make sense together, such as
  // two distinct queue URLs, is a separate check for the caller.
  if (auto r = Decode(Schema(), *document, raw); !r) return Fail("config: parse " + Quote(path), r.error());
  return toAppConfig(std::move(raw));
}

std::string FindConfigPath() {
  auto env = [](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, but the value is not trimmed, so blanks become part of
    // the path.
    return std::string(value != nullptr && *value != '\0' ? value : fallback);
  };
  // CONFIG_FILE is a complete path and overrides the other two variables. With none of the three
  // set, the result is /tmp/config.generated.json. Whether the file exists is not checked here.
  if (std::string file = env("CONFIG_FILE", ""); !file.empty()) return file;
  return env("CONFIG_BASE_PATH", "/tmp") + "/" + env("CONFIG_FILENAME", "config.generated.json");
}

Result<void> ValidateDistinctQueueURLs(const SQSConfig& sqs, const SQSConfig& fileSQS) {
  std::string a = detail::canonicalQueueURL(sqs.QueueURL);
  std::string b = detail::canonicalQueueURL(fileSQS.QueueURL);
  // An empty URL means that the queue is not set up, so two empty ones do not clash. URLs that
  // differ only in host case, a trailing slash or the query count as the same queue.
  if (!a.empty() && !b.empty() && a == b) {
    return Fail("invalid queue configuration: FILE_SQS_QUEUE_URL must be different from SQS_QUEUE_URL");
  }
  return {};
}

EnvConfig LoadEnvConfig() {
  using namespace detail;
  EnvConfig c;
  // The port stays text and is not checked here; only REDIS_DB and SESSION_TTL_HOUR are parsed as
  // numbers.
  c.AppPort = envString("APP_PORT", "3000");
  c.AppEnv = envString("APP_ENV", "development");
  c.SAMLCertFile = envString("SAML_CERT_FILE", "configs/saml.crt");
  c.SAMLKeyFile = envString("SAML_KEY_FILE", "configs/saml.key");
  c.SAMLMetadataFile = envString("SAML_METADATA_FILE", "configs/metadata.xml");
  c.SAMLRootURL = envString("SAML_ROOT_URL", "http://localhost:8080");
  c.RedisAddr = envString("REDIS_ADDR", "localhost:6379");
  c.RedisPassword = envString("REDIS_PASSWORD", "");
  c.RedisDB = envInt("REDIS_DB", 0);
  c.FrontendURL = envString("FRONTEND_URL", "http://localhost:3000");
  c.CookieDomain = envString("COOKIE_DOMAIN", "");
  // Unparsable text gives true as well, so a typing mistake in the variable does not switch the
  // flag off.
  c.CookieSecure = envBool("COOKIE_SECURE", true);
  c.SessionTTLHour = envInt("SESSION_TTL_HOUR", 8);
  return c;
}

bool SAMLSectionPresent(const SAMLConfig& saml) {
  // CookieSecure is left out because a bool cannot show whether it was given; a section holding
  // only that key counts as absent.
  return !saml.CertFile.empty() || !saml.KeyFile.empty() || !saml.MetadataFile.empty() || !saml.RootURL.empty() ||
         !saml.FrontendURL.empty() || !saml.CookieDomain.empty() || saml.SessionTTLHr > 0;
}

EnvConfig MergeSAMLConfig(EnvConfig env, const SAMLConfig& saml) {
  auto over = [](std::string& into, const std::string& value) {
    // Only values that are present replace the environment's, so the file may override some fields
    // and leave the others alone.
    if (!value.empty()) into = value;
  };
  over(env.SAMLCertFile, saml.CertFile);
  over(env.SAMLKeyFile, saml.KeyFile);
  over(env.SAMLMetadataFile, saml.MetadataFile);
  over(env.SAMLRootURL, saml.RootURL);
  over(env.FrontendURL, saml.FrontendURL);
  over(env.CookieDomain, saml.CookieDomain);
  // Taken whole once the section counts as present. If the file gives other saml keys but not
  // cookieSecure, the record's initial value replaces the environment's.
  if (SAMLSectionPresent(saml)) env.CookieSecure = saml.CookieSecure;
  // Zero and negative hours are treated as not given and leave the environment's value.
  if (saml.SessionTTLHr > 0) env.SessionTTLHour = saml.SessionTTLHr;
  return env;
}

FileManagerTrashPolicyConfig LoadFileManagerTrashPolicyConfigFromEnv() {
  using namespace detail;
  using namespace std::chrono_literals;
  FileManagerTrashPolicyConfig c;
  c.AutoPurgeEnabled = getenvBool("FILE_MANAGER_TRASH_AUTO_PURGE_ENABLED", true);
  c.Retention = getenvDuration("FILE_MANAGER_TRASH_RETENTION", 720h);
  // A negative retention is raised to zero and not to the default of 720 hours, which is used only
  // when the variable is unset or unparsable.
  if (c.Retention < Span::zero()) c.Retention = Span::zero();
  c.AutoPurgeInterval = getenvDuration("FILE_MANAGER_TRASH_AUTO_PURGE_INTERVAL", 1h);
  // Here zero is no valid setting either, so it returns to the default of one hour, unlike the
  // retention above.
  if (c.AutoPurgeInterval <= Span::zero()) c.AutoPurgeInterval = 1h;
  c.AutoPurgeBatchSize = getenvInt("FILE_MANAGER_TRASH_AUTO_PURGE_BATCH_SIZE", 200);
  if (c.AutoPurgeBatchSize <= 0) c.AutoPurgeBatchSize = 200;
  return c;
}

FileManagerLifecycleConfig LoadFileManagerLifecycleConfigFromEnv() {
  using namespace detail;
  // Covers numbers that parse but are zero or negative; getenvInt already handles unset and
  // unparsable ones. That is why each default appears twice, and both places must change together.
  auto positive = [](std::int64_t v, std::int64_t fallback) { return v > 0 ? v : fallback; };
  FileManagerLifecycleConfig c;
  c.EnableS3Tagging = getenvBool("ENABLE_S3_TAGGING", true);
  // Off by default, while CleanupDryRun below is on, so both variables must be set before the
  // configuration asks for a cleanup that is not a dry run.
  c.EnableCleanupJob = getenvBool("ENABLE_FILE_CLEANUP_JOB", false);
  c.TempFileTTLDays = positive(getenvInt("TEMP_FILE_TTL_DAYS", 7), 7);
  c.OrphanGraceDays = positive(getenvInt("ORPHAN_GRACE_PERIOD_DAYS", 30), 30);
  c.CleanupBatchSize = positive(getenvInt("FILE_CLEANUP_BATCH_SIZE", 100), 100);
  c.CleanupDryRun = getenvBool("FILE_CLEANUP_DRY_RUN", true);
  return c;
}

}  // namespace kernel::config
