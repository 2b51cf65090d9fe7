#pragma once
// An e-mail the service wants sent: the job the outside e-mail worker reads.
//
// The service never sends e-mail itself. Callers build an EmailJob, and the
// serializer (core/email/serializer.hpp) normalises it (Canonical), checks it
// (Validate) and wraps it in an envelope for the queue or the outbox.
//
//   core::email::EmailJob job{.message_type = "password_reset", .to = "Ana <ana@example.org>",
//                             .subject = "Reset", .text_body = "..."};
//   if (auto bad = job.Validate(); !bad) {
//     bad.error().Is(core::email::ErrInvalidEmailJob());   // true, the detail says why
//   }
//   log.Info("queued", {{"recipient_hash", job.RecipientHash()}});   // never the address
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/queue/wire.hpp"
#include "kernel/error.hpp"

namespace core::email {

using Bytes = std::vector<std::uint8_t>;
using core::queue::Instant;

// "invalid email job": the sentinel of every validation failure, joined with
// its detail ("invalid email job\nrecipient is required"). Test with Is().
const kernel::Error& ErrInvalidEmailJob();

struct EmailAttachment {
  std::string filename;
  std::string content_type;
  std::string content_id;  // the id an inline image is referred to by
  Bytes content;           // written as padded standard Base64
  bool is_inline = false;  // JSON key "inline"

  bool operator==(const EmailAttachment&) const = default;
};

struct EmailJob {
  std::string job_id;
  std::string message_type;
  std::string to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string template_name;
  // The template's values: a JSON object (null or empty for none). Its keys
  // are written sorted, at every depth.
  std::shared_ptr<const boost::json::object> template_data;
  std::string text_body;
  std::string html_body;
  std::vector<EmailAttachment> attachments;
  std::vector<std::string> reply_to;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> metadata;
  std::optional<Instant> created_at;  // nullopt is the zero time, 0001-01-01T00:00:00Z
  std::string trace_id;
  std::string request_id;
  std::string type;  // legacy name of message_type; cleared by Canonical
  std::string body;  // legacy name of text_body; cleared by Canonical

  // The normalised copy every other operation works on: texts trimmed (a
  // non-blank message_type and text_body stay as given), the legacy type and
  // body moved into a blank message_type / text_body and cleared, address
  // lists and label maps cleaned of blank entries, content ids stripped of
  // angle brackets, attachments without content dropped.
  EmailJob Canonical() const;
  // Checks the canonical job; the first failure is ErrInvalidEmailJob joined
  // with one of "recipient is required", the address parser's error (for to,
  // then each cc, bcc and reply_to entry), "subject is required" (a blank
  // subject is allowed only for a template job without a body), "body is
  // required", "attachment content type is required", "inline attachment
  // content id is required".
  kernel::Result<void> Validate() const;
  // The first 8 bytes of SHA-256 over the lower-cased canonical to, as 16
  // hex digits: what logs carry in place of the address.
  std::string RecipientHash() const;
  // The canonical message_type trimmed, "generic" when empty.
  std::string NormalizedType() const;
  // The canonical text_body (the legacy body when no text body was given).
  std::string TextBodyValue() const;

  bool operator==(const EmailJob& other) const;
};

// ---- Addresses ----

// Parses exactly one RFC 5322 mailbox: a bare addr-spec ("ana@example.org",
// "\"ana b\"@example.org") or a display name with the address in angle
// brackets ("Ana B <ana@example.org>"), comments and folding white space
// allowed around the parts. The address ("local@domain") or the parser's
// error ("mail: ..."), which never repeats the input.
kernel::Result<std::string> ParseAddress(std::string_view text);

// ---- JSON (the wire form, shared with the envelope) ----

// The job's JSON object, members in the wire order, empty ones left out,
// created_at always written.
boost::json::object JobToJSON(const EmailJob& job);
// A job from a JSON object; unknown members are ignored, null leaves a member
// empty. A member of the wrong type or a bad time or Base64 text is an error.
kernel::Result<EmailJob> JobFromJSON(const boost::json::value& value);

// The times of the wire form (core/queue/wire.hpp).
using core::queue::FormatInstant;
using core::queue::ParseInstant;

}  // namespace core::email
