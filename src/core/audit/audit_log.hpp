#pragma once
// The audit log: every change made through the API, and some events of the
// identity service, as rows of audit_logs.
//
//   auto repo = std::make_shared<core::audit::AuditRepository>(pool);
//   auto audit = core::audit::NewAuditLogService(repo, {.queue_size = 0, .workers = 0, .ip_sealer = sealer});
//   audit->Log(ctx, {.layer = "service", .module = "auth", .action = "auth.login.success", ...});
//   auto page = audit->List(ctx, "", {"update"}, {"flight"}, {}, "-created_at", 20, 0);
//   audit->Stop();  // before the pool closes
//
// Log trims, caps and seals one entry and offers it to a bounded queue
// without waiting; a fixed number of writer threads insert the entries, each
// insert with a 2-second limit of its own. An entry that finds the queue full,
// or whose insert fails, is dropped and the drop is logged. Entries still
// queued when the service stops are lost.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "core/audit/ip_sealer.hpp"
#include "core/db/db.hpp"
#include "core/schema/tables.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace core::audit {

using schema::AuditLog;

// One entry as callers hand it. Empty texts are stored as empty text.
struct AuditLogInput {
  std::string request_id;
  kernel::Id actor_user_id;  // none when empty
  std::string layer;         // "api" for the middleware
  std::string module;
  std::string action;
  std::string method;
  std::string path;
  std::int64_t status_code = 0;
  bool success = false;
  std::string ip;  // the client address in plain text; stored only sealed
  std::string user_agent;
  std::string message;
  boost::json::object metadata;  // stored only when it has entries
};

// Where entries are written.
class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts one row; entry.id is assigned when empty.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, AuditLog& entry) = 0;
};

// The list arguments after the service normalised them: methods upper case,
// modules and actions lower case, sort one of the allowed ORDER BY clauses.
struct AuditListQuery {
  std::string filter;
  std::vector<std::string> methods;
  std::vector<std::string> modules;
  std::vector<std::string> actions;
  std::string sort;  // "created_at DESC" when empty
  std::int64_t limit = 20;
  std::int64_t offset = 0;
};

// The columns a list may be sorted by.
inline constexpr std::string_view kAuditSortKeys[] = {"created_at", "action",      "module",
                                                      "layer",      "status_code", "success"};

struct AuditLogPage {
  std::vector<AuditLog> rows;
  std::int64_t total = 0;  // every matching row, not only this page
};

// A repository that can also list. The service lists only through one.
class ListingRepository {
 public:
  virtual ~ListingRepository() = default;
  virtual kernel::Result<AuditLogPage> List(const kernel::Context& ctx, const AuditListQuery& query) = 0;
};

// The MySQL store of audit_logs.
class AuditRepository final : public Repository, public ListingRepository {
 public:
  explicit AuditRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  kernel::Result<void> Create(const kernel::Context& ctx, AuditLog& entry) override;
  // One count and one page query. Conditions are joined by AND: the filter
  // text (LIKE over request id, layer, action, method, path and message), the
  // methods, the modules (an empty-module row also matches by its path
  // prefix, see ModulePathPrefixes) and the actions.
  kernel::Result<AuditLogPage> List(const kernel::Context& ctx, const AuditListQuery& query) override;

 private:
  std::shared_ptr<db::Pool> pool_;
};

// The path prefixes of the modules (trimmed, lower-cased) that have one, in
// order, without repeats; old entries without a module are found by them.
std::vector<std::string> ModulePathPrefixes(const std::vector<std::string>& modules);

struct AuditLogServiceDependencies {
  std::int64_t queue_size = 0;  // 1024 when 0 or less
  std::int64_t workers = 0;     // 2 when 0 or less
  // Null: no address is stored, and stored texts are listed as they are.
  std::shared_ptr<const IPSealer> ip_sealer;
};

// The texts List fails with before it reaches the repository.
const kernel::Error& ErrAuditServiceNotConfigured();  // "audit service not configured"
const kernel::Error& ErrAuditListingNotSupported();   // "audit listing not supported by repository"

class AuditLogService {
 public:
  // Starts the writer threads; prefer NewAuditLogService.
  AuditLogService(std::shared_ptr<Repository> repository, AuditLogServiceDependencies deps);
  // Stops the writers (see Stop).
  ~AuditLogService();
  AuditLogService(const AuditLogService&) = delete;
  AuditLogService& operator=(const AuditLogService&) = delete;

  // Hands one entry to the writers; never waits and never fails. Without a
  // repository it does nothing.
  void Log(const kernel::Context& ctx, const AuditLogInput& input);

  // A page of change entries, newest first unless sort says otherwise, with
  // each address opened again. methods: "UPDATE" stands for PUT and PATCH,
  // only POST, PUT, PATCH and DELETE survive, none left means all four.
  // actions: only create, update and delete survive, none left means all
  // three. modules: "", "*" or "all" among them, or none, mean every module.
  // sort: exactly "created_at", "action", "module", "layer", "status_code"
  // or "success", "-" in front for descending; else "created_at DESC".
  // limit: 20 when 0 or less, at most 200; a negative offset is 0.
  kernel::Result<AuditLogPage> List(const kernel::Context& ctx, std::string_view filter,
                                    const std::vector<std::string>& methods, const std::vector<std::string>& modules,
                                    const std::vector<std::string>& actions, std::string_view sort, std::int64_t limit,
                                    std::int64_t offset) const;

  // Stops taking entries from the queue and joins the writers; an insert in
  // flight ends first (within its 2-second limit). Entries still queued are
  // dropped, and later ones are dropped as on a full queue. Call before the
  // pool closes, from one thread; calling again is harmless.
  void Stop();

  std::size_t Capacity() const { return capacity_; }
  std::size_t Workers() const { return threads_.size(); }
  // Entries waiting for a writer.
  std::size_t Queued() const;

 private:
  // The row Log queues for input, created at now.
  AuditLog BuildEntry(const AuditLogInput& input, std::chrono::system_clock::time_point now) const;
  void RunWorker();

  std::shared_ptr<Repository> repository_;
  std::shared_ptr<const IPSealer> ip_sealer_;
  std::size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<AuditLog> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started when the rest is set up
};

// The service with its writers started.
std::shared_ptr<AuditLogService> NewAuditLogService(std::shared_ptr<Repository> repository,
                                                    AuditLogServiceDependencies deps);

}  // namespace core::audit
