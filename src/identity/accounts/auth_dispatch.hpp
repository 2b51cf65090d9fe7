#pragma once
// What every account flow of the identity service shares besides its own
// steps: whether an e-mail job holds an e-mail at all, the minimum duration
// of silent answers, and the hashed identifiers that stand in log lines and
// audit metadata for addresses and user ids. The delivery of a job (outbox
// or queue), user creation with its e-mail and the service audit record are
// AuthService members (auth_service.hpp, "account e-mail dispatch").
//
//   auto started = std::chrono::steady_clock::now();
//   ...                                                   // the silent flow
//   identity::sleepRemaining(started, cfg.ForgotPasswordMinDuration);
//   log.Info("... email_sha256=" + identity::hashIdentifier(email).substr(0, 12));
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/email/job.hpp"
#include "identity/store/records.hpp"
#include "identity/secret_protector.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace identity {

// True when the canonical job has no recipient, subject, template name, text
// body and HTML body: there is no e-mail to send. Tags, metadata, template
// data and attachments do not count.
bool emailJobEmpty(const core::email::EmailJob& job);

// Sleeps until minimum has passed since start; returns at once when it has
// or when minimum is not positive. A plain wait: no request cancellation or
// deadline cuts it short.
void sleepRemaining(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds minimum);

// Holds a silent operation to its minimum duration on every way out:
//   const MinimumDuration wait{.minimum = cfg.ForgotPasswordMinDuration};
struct MinimumDuration {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds minimum;
  ~MinimumDuration() { sleepRemaining(start, minimum); }
};

// The 64 lower-case hexadecimal characters of SHA-256 over the trimmed,
// lower-cased text. Its first 12 stand for an e-mail address in logs and in
// audit metadata ("email_sha256").
std::string hashIdentifier(std::string_view text);

// The first 12 lower-case hexadecimal characters of SHA-256 over the 16 raw
// bytes of a user id; "" for the empty id.
std::string shortIdentifier(const kernel::Id& user_id);

// n bytes from the secure random source as unpadded base64url (32 bytes: 43
// characters, 24 bytes: 32). Fails only when the random source does.
kernel::Result<std::string> randomToken(std::size_t n);

// The 32 bytes of SHA-256 over the text as given.
std::vector<std::uint8_t> sha256Digest(std::string_view text);

// The reset links of the password and the security PIN: the base URL
// (trimmed) parsed, its query parameter "token" set to the token (replacing
// one already there), the parameters form-encoded in name order, path and
// fragment kept. "" when the URL does not parse or lacks scheme or host.
std::string buildResetLink(std::string_view base_url, std::string_view token);

// The columns of a reset request (password or PIN): the user, the SHA-256
// of the token, the expiry, the client IP sealed with the protector (none
// without one) and the User-Agent trimmed and cut to its first 255 bytes
// (never inside a UTF-8 sequence).
void fillResetRequest(ResetTokenFields& record, const kernel::Id& user_id, std::string_view token,
                      core::schema::TimePoint expires_at, std::string_view requested_ip, std::string_view user_agent,
                      const SecretProtector* ip_protector);

// The verification and invitation links: the URL text with every trailing
// "/" removed, then "?token=" and the token. The URL is not parsed, so a
// query it already has stays in front.
std::string appendTokenLink(std::string_view url, std::string_view token);

}  // namespace identity
