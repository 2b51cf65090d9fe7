#pragma once
// The identity service with its e-mail roads (outbox, queue stand-in) and
// audit entries caught in memory, for the account e-mail and sign-in code
// cases.
#include <mutex>
#include <string>
#include <vector>

#include "core/audit/audit_log.hpp"
#include "core/email/enqueuer.hpp"
#include "core/email/serializer.hpp"
#include "identity/accounts/branding.hpp"
#include "identity/auth_fixture.hpp"
#include "identity/sessions/client_ip.hpp"
#include "support/log_capture.hpp"
#include "support/server_support.hpp"

namespace authtest {

// The queue stand-in: keeps every job, or fails with the error set.
struct RecordingQueue : core::email::EmailJobProducer {
  std::mutex mu;
  std::vector<core::email::EmailJob> jobs;
  std::optional<kernel::Error> fail;
  kernel::Result<void> Enqueue(const kernel::Context&, const core::email::EmailJob& job) override {
    std::lock_guard lock(mu);
    if (fail) return std::unexpected(*fail);
    jobs.push_back(job);
    return {};
  }
};

// The audit writer's store, in memory.
struct RecordingAudit : core::audit::Repository {
  std::mutex mu;
  std::vector<core::audit::AuditLog> rows;
  kernel::Result<void> Create(const kernel::Context&, core::audit::AuditLog& entry) override {
    std::lock_guard lock(mu);
    rows.push_back(entry);
    return {};
  }
  // Waits (up to 5 s) until n entries arrived; the entries then held.
  std::vector<core::audit::AuditLog> WaitFor(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (rows.size() >= n || std::chrono::steady_clock::now() > deadline) return rows;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// The messages of the default logger's records while it lives.
class LogLines {
 public:
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : capture_.Records()) out.emplace_back(r.at("msg").as_string());
    return out;
  }

 private:
  testenv::LogCapture capture_;
};

class EmailServiceTest : public AuthServiceTest {
 public:
  // How the service delivers e-mail.
  enum class Road { Outbox, Queue, None };

 protected:
  void TearDown() override {
    if (audit_) audit_->Stop();
    AuthServiceTest::TearDown();
  }

  // The service delivering through the given road, auditing into audit_rows_.
  std::shared_ptr<identity::AuthService> NewEmailService(
      Road road, kernel::config::AuthConfig cfg,
      std::shared_ptr<identity::AuthEmailBrandingResolver> branding = nullptr) {
    audit_ = core::audit::NewAuditLogService(audit_rows_, {.queue_size = 0, .workers = 1});
    identity::AuthServiceDependencies deps{.Config = std::move(cfg),
                                           .Audit = audit_,
                                           .EmailBranding = std::move(branding),
                                           .DisableLegacyNoopEmailQueue = true};
    if (road == Road::Outbox) {
      deps.EmailOutbox = repo_;
      deps.EmailSerializer = core::email::NewJSONSerializer("v1", false, "standard", "");
    }
    auto s = identity::NewAuthService(repo_, roles_, store_, road == Road::Queue ? queue_ : nullptr, std::move(deps));
    s->SetClock([c = clock_] { return c->Now(); });
    return s;
  }
  std::shared_ptr<identity::AuthService> NewEmailService(Road road) { return NewEmailService(road, Config()); }

  // The jobs stored in the outbox, oldest first.
  std::vector<core::email::EmailJob> OutboxJobs() {
    auto rows =
        pool_->Query(ctx_, "SELECT `body`, `job_type` FROM `email_outbox_messages` ORDER BY `created_at`, `id`");
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    std::vector<core::email::EmailJob> out;
    if (!rows) return out;
    auto serializer = core::email::NewJSONSerializer("v1", false, "standard", "");
    for (const auto& r : *rows) {
      auto env = serializer->Deserialize(r.Get<std::string>(0), nullptr);
      EXPECT_TRUE(env.has_value()) << env.error().Message();
      if (env) out.push_back(env->payload);
    }
    return out;
  }

  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  std::shared_ptr<RecordingAudit> audit_rows_ = std::make_shared<RecordingAudit>();
  std::shared_ptr<core::audit::AuditLogService> audit_;
};

}  // namespace authtest
