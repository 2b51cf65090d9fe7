/*
 * Queues audit entries for background threads to insert, and lists stored entries in filtered
 * pages. Log builds the finished row on the caller's thread and queues it if there is room; the
 * workers sleep on ready_, take one entry at a time and insert it outside the lock. mu_ guards
 * queue_ and stopping_, which Log, the workers and Stop share. List normalises its arguments,
 * hands them to a repository that can list, and then makes the addresses in the result readable.
 */
#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "core/audit/audit_log.hpp"
#include "kernel/http/message.hpp"
#include "kernel/json.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"

namespace core::audit {
namespace {

constexpr std::size_t kDefaultCapacity = 1024;
constexpr std::size_t kDefaultWorkers = 2;
constexpr auto kInsertLimit = std::chrono::seconds(2);
constexpr std::size_t kMaxMetadataBytes = 8192;
constexpr std::size_t kMaxListedIPBytes = 45;
// The repository applies the same default and maximum again, so a change here must be made there
// as well.
constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 200;

constexpr std::string_view kChangeMethods[] = {"POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kChangeActions[] = {"create", "update", "delete"};

// Trimmed, made valid UTF-8 and cut to max bytes without splitting a
// character: the database refuses a split or invalid character, and the row
// must not be lost for it.
std::string Clean(std::string_view text, std::size_t max) {
  // Making the text valid can change its length and its ends, so it is trimmed again and cut only
  // afterwards.
  const std::string valid = kernel::text::ToValidUTF8(kernel::text::TrimSpace(text));
  return std::string(kernel::text::CutBytes(kernel::text::TrimSpace(valid), max));
}

// A copy whose objects, at every depth, hold their members in key order.
boost::json::value Sorted(const boost::json::value& v) {
  if (const auto* arr = v.if_array()) {
    boost::json::array out;
    out.reserve(arr->size());
    // Items keep their order, since order has meaning in an array; only objects inside them are
    // rearranged.
    for (const auto& item : *arr) out.push_back(Sorted(item));
    return out;
  }
  const auto* obj = v.if_object();
  if (!obj) return v;
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj->size());
  for (const auto& kv : *obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  out.reserve(members.size());
  // A boost::json object keeps insertion order, so adding members by ascending key fixes the
  // encoded order: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  for (const auto* kv : members) out.emplace(kv->key(), Sorted(kv->value()));
  return out;
}

// One compact object with sorted keys and "<", ">", "&" escaped; nullopt
// when empty, when it cannot be encoded or when longer than 8192 bytes.
std::optional<std::string> EncodeMetadata(const boost::json::object& metadata) {
  if (metadata.empty()) return std::nullopt;
  try {
    std::string text = kernel::json::Encode(Sorted(metadata));
    // The limit counts encoded bytes. Longer text is left out whole, because JSON cut in the
    // middle could not be parsed; the entry itself is still stored.
    if (text.size() > kMaxMetadataBytes) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    // Log promises not to fail, so an encoding error costs the metadata and not the call.
    return std::nullopt;
  }
}

bool Contains(std::span<const std::string_view> allowed, std::string_view v) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

void AddOnce(std::vector<std::string>& out, std::string v) {
  if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
}

// Only the four change methods; "UPDATE" stands for PUT and PATCH. None
// given or none left: all four.
std::vector<std::string> NormalizeAuditMethods(const std::vector<std::string>& methods) {
  // {"update", "PUT", "get"} gives PUT and PATCH, while {"get"} leaves nothing and so gives all
  // four.
  std::vector<std::string> out;
  for (const auto& m : methods) {
    std::string v = kernel::text::ToUpperASCII(kernel::text::TrimSpace(m));
    if (v == "UPDATE") {
      AddOnce(out, "PUT");
      AddOnce(out, "PATCH");
    } else if (Contains(kChangeMethods, v)) {
      AddOnce(out, std::move(v));
    }
  }
  if (out.empty()) out.assign(std::begin(kChangeMethods), std::end(kChangeMethods));
  return out;
}

// Trimmed, lower-cased, repeats dropped in first-seen order.
std::vector<std::string> NormalizeAuditTokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) AddOnce(out, kernel::text::ToLowerASCII(kernel::text::TrimSpace(t)));
  return out;
}

// Only the three change actions; none given or none left: all three.
std::vector<std::string> NormalizeAuditActions(const std::vector<std::string>& actions) {
  std::vector<std::string> out;
  for (auto& a : NormalizeAuditTokens(actions)) {
    // The tokens arrive trimmed, lower-cased and without repeats, so a plain append is enough.
    if (Contains(kChangeActions, a)) out.push_back(std::move(a));
  }
  if (out.empty()) out.assign(std::begin(kChangeActions), std::end(kChangeActions));
  return out;
}

// No filter (empty) when none is given or any is "", "*" or "all".
std::vector<std::string> NormalizeAuditModules(const std::vector<std::string>& modules) {
  std::vector<std::string> out = NormalizeAuditTokens(modules);
  for (const auto& m : out) {
    // One catch-all cancels the named modules beside it: {"flight", "all"} returns an empty list,
    // for which the repository adds no module condition.
    if (m.empty() || m == "*" || m == "all") return {};
  }
  return out;
}

// "-action" gives "action DESC" and "action" gives "action ASC". Keys match exactly, so "Action"
// gets the default. The result, a key, one blank and a direction, is the form the repository's
// OrderClause accepts.
std::string NormalizeAuditSort(std::string_view sort) {
  std::string_view key = kernel::text::TrimSpace(sort);
  std::string_view direction = " ASC";
  if (!key.empty() && key.front() == '-') {
    key.remove_prefix(1);
    direction = " DESC";
  }
  if (!Contains(kAuditSortKeys, key)) return "created_at DESC";
  return std::string(key) + std::string(direction);
}

}  // namespace

const kernel::Error& ErrAuditServiceNotConfigured() {
  static const kernel::Error e("audit service not configured");
  return e;
}

const kernel::Error& ErrAuditListingNotSupported() {
  static const kernel::Error e("audit listing not supported by repository");
  return e;
}

AuditLogService::AuditLogService(std::shared_ptr<Repository> repository, AuditLogServiceDependencies deps)
    : repository_(std::move(repository)),
      ip_sealer_(std::move(deps.ip_sealer)),
      capacity_(deps.queue_size > 0 ? static_cast<std::size_t>(deps.queue_size) : kDefaultCapacity) {
  const std::size_t workers = deps.workers > 0 ? static_cast<std::size_t>(deps.workers) : kDefaultWorkers;
  threads_.reserve(workers);
  // Each thread keeps the this pointer, so the object must stay in place until Stop has joined
  // them all.
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { RunWorker(); });
}

// Destroying a std::thread that is still joinable ends the program, so the writers are joined
// first.
AuditLogService::~AuditLogService() { Stop(); }

void AuditLogService::Stop() {
  {
    std::lock_guard lock(mu_);
    // A repeated call finds the flag set and no threads left, and returns.
    if (stopping_ && threads_.empty()) return;
    // Set under the lock, so that a worker about to sleep either sees the flag or is already
    // waiting when the notification comes.
    stopping_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  // Joined without holding mu_: a woken worker must take that mutex to see stopping_, so holding
  // it here would deadlock.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  threads_.clear();
}

std::size_t AuditLogService::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

AuditLog AuditLogService::BuildEntry(const AuditLogInput& in, std::chrono::system_clock::time_point now) const {
  AuditLog e;
  e.request_id = Clean(in.request_id, 64);
  e.actor_user_id = in.actor_user_id;
  e.layer = Clean(in.layer, 32);
  e.module = Clean(in.module, 64);
  e.action = Clean(in.action, 128);
  e.method = Clean(in.method, 12);
  e.path = Clean(in.path, 255);
  e.status_code = in.status_code;
  e.success = in.success;
  if (ip_sealer_) e.ip = ip_sealer_->Seal(in.ip);
  e.user_agent = Clean(in.user_agent, 255);
  e.message = Clean(in.message, 512);
  e.metadata = EncodeMetadata(in.metadata);
  // Cut to whole milliseconds, so 12.3459 s is kept as 12.345 s.
  e.created_at = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  return e;
}

void AuditLogService::Log(const kernel::Context&, const AuditLogInput& input) {
  // Nothing is queued without a repository, which is why RunWorker can use repository_ without a
  // test.
  if (!repository_) return;
  // Built before the lock is taken, so cleaning, encoding and sealing do not hold up other callers
  // or the workers.
  AuditLog entry = BuildEntry(input, std::chrono::system_clock::now());
  {
    std::unique_lock lock(mu_);
    if (!stopping_ && queue_.size() < capacity_) {
      queue_.push_back(std::move(entry));
      // Unlocked before the notification, so the woken worker does not run straight into a held
      // mutex.
      lock.unlock();
      ready_.notify_one();
      return;
    }
  }
  // The entry is moved from only in the branch that returns, so its texts are still intact here.
  kernel::log::Default().Info("audit queue_full layer=" + entry.layer + " action=" + entry.action);
}

void AuditLogService::RunWorker() {
  for (;;) {
    AuditLog entry;
    {
      std::unique_lock lock(mu_);
      // The condition is tested before sleeping and after each wake-up, so entries queued while
      // the worker was busy are found and a spurious wake-up does no harm.
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is touched, so stopping wins over waiting entries.
      if (stopping_) return;
      // Moved out so that the insert below runs unlocked, and a slow database does not block Log.
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    // Not the request's context: the insert has a limit of its own.
    const auto ctx = kernel::Context::Background().WithTimeout(kInsertLimit);
    // A failed insert is not tried again; the worker logs it and goes on to the next entry.
    if (auto r = repository_->Create(ctx, entry); !r) {
      kernel::log::Default().Error("audit persist_failed layer=" + entry.layer + " action=" + entry.action +
                                   " err=" + r.error().Message());
    }
  }
}

kernel::Result<AuditLogPage> AuditLogService::List(const kernel::Context& ctx, std::string_view filter,
                                                   const std::vector<std::string>& methods,
                                                   const std::vector<std::string>& modules,
                                                   const std::vector<std::string>& actions, std::string_view sort,
                                                   std::int64_t limit, std::int64_t offset) const {
  if (!repository_) return kernel::Fail(ErrAuditServiceNotConfigured());
  // ListingRepository is no base of Repository, so this is a run-time cross-cast; it succeeds for
  // a class that derives from both, as AuditRepository does.
  auto* lister = dynamic_cast<ListingRepository*>(repository_.get());
  if (!lister) return kernel::Fail(ErrAuditListingNotSupported());

  AuditListQuery query;
  query.filter = std::string(kernel::text::TrimSpace(filter));
  query.methods = NormalizeAuditMethods(methods);
  query.modules = NormalizeAuditModules(modules);
  // Methods and actions are never empty after this, so both conditions apply to every list, and an
  // entry such as "auth.login.success" does not appear.
  query.actions = NormalizeAuditActions(actions);
  query.sort = NormalizeAuditSort(sort);
  query.limit = limit <= 0 ? kDefaultLimit : std::min(limit, kMaxLimit);
  query.offset = std::max<std::int64_t>(offset, 0);

  auto page = lister->List(ctx, query);
  if (!page) return page;
  for (auto& row : page->rows) {
    // Changes the page in memory only. Without a sealer the stored text is shown, trimmed and cut
    // to 45 bytes.
    row.ip = ip_sealer_ ? ip_sealer_->Open(row.ip)
                        : std::string(kernel::text::CutBytes(kernel::text::TrimSpace(row.ip), kMaxListedIPBytes));
  }
  return page;
}

std::shared_ptr<AuditLogService> NewAuditLogService(std::shared_ptr<Repository> repository,
                                                    AuditLogServiceDependencies deps) {
  // When the last shared owner lets go, the destructor joins the writers on that owner's thread,
  // which may wait for an insert in flight.
  return std::make_shared<AuditLogService>(std::move(repository), std::move(deps));
}

}  // namespace core::audit
