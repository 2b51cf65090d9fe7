// Account e-mail delivery (outbox or queue), user creation with its e-mail,
// the silent answers' minimum duration, hashed identifiers and the service
// audit record.
#include "identity/accounts/auth_dispatch.hpp"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <thread>

#include "core/audit/audit_log.hpp"
#include "core/email/enqueuer.hpp"
#include "identity/auth_service.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "identity/sessions/client_ip.hpp"
#include "kernel/base64.hpp"
#include "kernel/dependency.hpp"
#include "kernel/log.hpp"
#include "kernel/random.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace identity {

namespace {

// Turns the SHA-256 digest into lower-case hex, high half of each byte first, so byte 0xaf becomes
// "af". The 32 digest bytes give 64 characters, and the result is then cut to hex_chars. The
// std::min keeps a larger hex_chars from padding the string with zero bytes: asking for 100 still
// yields 64.
std::string SHA256Hex(const void* data, std::size_t size, std::size_t hex_chars) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(data, size, digest.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  out.resize(std::min(out.size(), hex_chars));
  return out;
}

bool Blank(std::string_view s) { return kernel::text::TrimSpace(s).empty(); }

// Callers wrap this one shared object with kernel::Fail. The function-local static is built on
// first use, so it does not depend on the initialisation order of other files.
const kernel::Error& ErrEmailQueueNotConfigured() {
  static const kernel::Error err("email queue is not configured");
  return err;
}
const kernel::Error& ErrEmailOutboxNotConfigured() {
  static const kernel::Error err("email outbox is not configured");
  return err;
}

void LogLine(const std::string& line) { kernel::log::Default().Info(line); }

}  // namespace

bool emailJobEmpty(const core::email::EmailJob& job) {
  const auto c = job.Canonical();
  return Blank(c.to) && Blank(c.subject) && Blank(c.template_name) && Blank(c.text_body) && Blank(c.html_body);
}

void sleepRemaining(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds minimum) {
  // With a minimum of 500 ms and a flow that took 120 ms, the wait is the remaining 380 ms. The
  // steady clock keeps changes to the wall clock from stretching or shortening it.
  if (minimum <= std::chrono::nanoseconds::zero()) return;
  const auto until = start + minimum;
  if (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

std::string hashIdentifier(std::string_view text) {
  // Normalising before hashing gives " Bob " and "bob" the same hash, so log lines about one
  // address can be matched however it was typed. Changing this step would break the match with
  // hashes already written.
  const auto normal = kernel::text::ToLowerUnicode(kernel::text::TrimSpace(text));
  return SHA256Hex(normal.data(), normal.size(), 64);
}

std::string shortIdentifier(const kernel::Id& user_id) {
  // A missing user is shown as an empty string, not as a hash that would look like a real user's.
  if (user_id.Empty()) return "";
  return SHA256Hex(user_id.Data().data(), kernel::Id::kSize, 12);
}

kernel::Result<std::string> randomToken(std::size_t n) {
  auto bytes = kernel::random::Bytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return kernel::base64::EncodeURL(*bytes);
}

std::vector<std::uint8_t> sha256Digest(std::string_view text) {
  // EVP_Digest writes straight into this buffer, so its size has to be at least the digest length,
  // which is 32 bytes for SHA-256. A longer hash would need a larger vector.
  std::vector<std::uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string buildResetLink(std::string_view base_url, std::string_view token) {
  auto parsed = boost::urls::parse_uri_reference(kernel::text::TrimSpace(base_url));
  // Relative references parse without error, so scheme and host are checked separately. The caller
  // has to treat "" as "no link could be built".
  if (!parsed || !parsed->has_scheme() || parsed->encoded_host().empty()) return "";
  // The parse result is only a view into base_url; this copy owns its text and can be edited.
  boost::urls::url url(*parsed);
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& p : url.params()) {
    // Keys and values arrive decoded here and are encoded again below. With the token "abc", the
    // query "token=old&lang=en" becomes "lang=en&token=abc". A parameter without "=" is carried
    // over with an empty value.
    if (p.key != "token") params.emplace_back(p.key, p.has_value ? p.value : std::string());
  }
  params.emplace_back("token", std::string(token));
  url.set_encoded_query(EncodeMicrosoftForm(std::move(params)));
  return std::string(url.buffer());
}

void fillResetRequest(ResetTokenFields& record, const kernel::Id& user_id, std::string_view token,
                      core::schema::TimePoint expires_at, std::string_view requested_ip, std::string_view user_agent,
                      const SecretProtector* ip_protector) {
  constexpr std::size_t kUserAgentMaxBytes = 255;
  record.user_id = user_id;
  // Only the digest goes into the record, so a presented token has to be hashed with sha256Digest
  // before it can be compared with the column.
  record.token_hash = sha256Digest(token);
  record.expires_at = expires_at;
  // When nothing usable remains of the IP, the field is left as it was instead of being set to an
  // empty string. The User-Agent below is treated the same way.
  if (auto ip = SanitizeIP(requested_ip, ip_protector); !ip.empty()) record.requested_ip = std::move(ip);
  std::string_view ua = kernel::text::TrimSpace(user_agent);
  if (ua.size() > kUserAgentMaxBytes) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx). If a
    // three-byte character occupies bytes 254 to 256, ua[255] is a continuation byte, n drops to
    // 254, and the whole character is left out. Reading ua[n] is in range because the text is
    // longer than 255 bytes.
    std::size_t n = kUserAgentMaxBytes;
    while (n > 0 && (static_cast<unsigned char>(ua[n]) & 0xC0) == 0x80) --n;
    ua = ua.substr(0, n);
  }
  if (!ua.empty()) record.user_agent = std::string(ua);
}

std::string appendTokenLink(std::string_view url, std::string_view token) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // The token is inserted without escaping, so it must already be URL-safe, as the base64url
  // output of randomToken is.
  return std::string(url) + "?token=" + std::string(token);
}

// ---- delivery ----

kernel::Result<void> AuthService::dispatchPreparedEmailJob(const kernel::Context& ctx,
                                                           const core::email::EmailJob& job) const {
  // Checked before the configuration, so a flow that has no e-mail to send succeeds even where
  // neither outbox nor queue is set up.
  if (emailJobEmpty(job)) return {};
  // The outbox takes precedence over the queue, but only when its serializer is present too; with
  // just one of the two, delivery falls through to the queue.
  if (email_outbox_ && email_serializer_) return persistEmailOutbox(ctx, email_outbox_.get(), job);
  if (!email_queue_) return kernel::Fail(ErrEmailQueueNotConfigured());
  if (auto sent = email_queue_->Enqueue(ctx, job); !sent) {
    LogLine("auth email enqueue_failed type=" + job.NormalizedType() + " email_sha256=" + job.RecipientHash() +
            " err=" + sent.error().Message());
    return sent;
  }
  LogLine("auth email enqueued type=" + job.NormalizedType() + " email_sha256=" + job.RecipientHash());
  return {};
}

kernel::Result<void> AuthService::persistEmailOutbox(const kernel::Context& ctx, EmailOutboxWriter* outbox,
                                                     const core::email::EmailJob& job) const {
  // The writer is passed in because createUserAndDispatchEmail hands over the one bound to its
  // transaction, while dispatchPreparedEmailJob passes the service's own.
  if (outbox == nullptr || !email_outbox_ || !email_serializer_) return kernel::Fail(ErrEmailOutboxNotConfigured());
  // Validation, serialising and building the row all come before the write, so a failure in any of
  // them stores nothing. Those errors go back to the caller without a log line; only a failed
  // write is logged here.
  if (auto valid = job.Validate(); !valid) return valid;
  auto message = email_serializer_->Serialize(ctx, job);
  if (!message) return std::unexpected(message.error());
  auto row = core::email::NewEmailOutboxMessage(Now(), &*message);
  if (!row) return std::unexpected(row.error());
  if (auto stored = outbox->CreateEmailOutboxMessage(ctx, *row); !stored) {
    LogLine("auth email outbox_persist_failed type=" + job.NormalizedType() + " email_sha256=" + job.RecipientHash() +
            " err=" + stored.error().Message());
    return stored;
  }
  LogLine("auth email outbox_persisted type=" + job.NormalizedType() + " message_id=" + row->message_id +
          " email_sha256=" + job.RecipientHash() + " correlation_id=" + row->correlation_id);
  return {};
}

kernel::Result<void> AuthService::inOneTransaction(
    const kernel::Context& ctx, const std::function<kernel::Result<void>(const kernel::Context&)>& fn,
    bool keep_on_refusal) const {
  auto* transactional = dynamic_cast<TransactionalRepository*>(repo_.get());
  // A repository without transactions runs fn directly, so writes made before a failure are not
  // undone here and keep_on_refusal has no effect.
  if (transactional == nullptr) return fn(ctx);
  std::optional<kernel::Error> refusal;
  auto done = transactional->WithTransaction(
      ctx, [&](const kernel::Context& tx, Repository&, EmailOutboxWriter&) -> kernel::Result<void> {
        // Clears what an earlier run of this callback may have left, so that a repeated run that
        // succeeds is not reported as refused.
        refusal.reset();
        auto r = fn(tx);
        // With keep_on_refusal, a business refusal is set aside and the callback reports success,
        // so the writes fn made before refusing are not rolled back because of it. Store and
        // dependency failures are still returned as errors, since the work itself did not
        // complete.
        if (r || !keep_on_refusal || r.error().Is(ErrIdentityStoreUnavailable()) ||
            kernel::dependency::HoldsDependencyFailure(r.error())) {
          return r;
        }
        refusal = r.error();
        return {};
      });
  // A failure of the transaction itself outranks the saved refusal. Only after it has ended well
  // does the caller get the error fn returned.
  if (!done) return done;
  if (refusal) return std::unexpected(*refusal);
  return {};
}

kernel::Result<void> AuthService::createUserAndDispatchEmail(const kernel::Context& ctx, User& user,
                                                             const core::email::EmailJob& job) const {
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // Without an e-mail there is a single write, so no surrounding transaction is needed.
  if (emailJobEmpty(job)) return repo_->CreateUser(ctx, user);
  auto* transactional = dynamic_cast<TransactionalRepository*>(repo_.get());
  if (transactional != nullptr && email_outbox_ && email_serializer_) {
    // The account and its e-mail row are stored together or not at all.
    return transactional->WithTransaction(
        ctx, [&](const kernel::Context& tx, Repository& repo, EmailOutboxWriter& outbox) -> kernel::Result<void> {
          // Both writes go through the repo and outbox given to the callback, not the members, so
          // that they belong to the same transaction. An error from either is returned and fails
          // the whole unit.
          if (auto created = repo.CreateUser(tx, user); !created) return created;
          return persistEmailOutbox(tx, &outbox, job);
        });
  }
  if (auto created = repo_->CreateUser(ctx, user); !created) return created;
  // Without the outbox the account stays when its e-mail cannot be queued.
  return dispatchPreparedEmailJob(ctx, job);
}

// ---- audit ----

void AuthService::logServiceAudit(const kernel::Context& ctx, std::string_view action, const Id& actor_user_id,
                                  bool success, std::string_view message) const {
  logServiceAudit(ctx, action, actor_user_id, success, message, boost::json::object());
}

void AuthService::logServiceAudit(const kernel::Context& ctx, std::string_view action, const Id& actor_user_id,
                                  bool success, std::string_view message, const boost::json::object& metadata) const {
  // Auditing is optional: without an audit log the record is dropped silently and the calling flow
  // goes on.
  if (!audit_) return;
  audit_->Log(ctx, {.actor_user_id = actor_user_id,
                    .layer = "service",
                    .module = "auth",
                    .action = std::string(action),
                    .success = success,
                    .message = std::string(message),
                    .metadata = metadata});
}

void AuthService::auditForgotPasswordAnomaly(std::string_view email, std::string_view requested_ip,
                                             std::string_view reason) const {
  // Goes to the log, not to the audit record. The address appears only as the first 12 characters
  // of its hash, and the IP only in the form SanitizeIP returns.
  LogLine("auth forgot-password " + std::string(reason) + " email_sha256=" + hashIdentifier(email).substr(0, 12) +
          " ip=" + SanitizeIP(requested_ip, ip_protector_.get()));
}

}  // namespace identity
