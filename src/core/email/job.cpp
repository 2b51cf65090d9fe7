/*
 * Normalises, checks and compares e-mail jobs. Canonical is the base: Validate, RecipientHash,
 * NormalizedType and TextBodyValue each build a canonical copy and work on that, so callers need
 * not normalise first and the job itself stays untouched. Equality is the exception and compares
 * the fields as stored. Validation failures are joined to ErrInvalidEmailJob on the way out.
 */
#include "core/email/job.hpp"

#include <boost/json.hpp>

#include "core/queue/wire.hpp"
#include "kernel/text.hpp"

namespace core::email {

using kernel::text::TrimSpace;

const kernel::Error& ErrInvalidEmailJob() {
  static const kernel::Error err("invalid email job");
  return err;
}

namespace {

using kernel::text::Trimmed;
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

kernel::Error Invalid(const kernel::Error& detail) { return kernel::Error::Join(ErrInvalidEmailJob(), detail); }
kernel::Error Invalid(std::string detail) { return Invalid(kernel::Error(std::move(detail))); }

// Keeps order and duplicates; only blank entries vanish.
std::vector<std::string> CleanStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (auto t = TrimSpace(v); !t.empty()) out.emplace_back(t);
  }
  return out;
}

std::map<std::string, std::string> CleanStringMap(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : values) {
    auto key = TrimSpace(k);
    auto value = TrimSpace(v);
    if (key.empty() || value.empty()) continue;
    // Trimming can make two keys equal, and the later one in map order then wins. With " a" = "1"
    // and "a" = "2" the space sorts first, so the result is "a" = "2".
    out.insert_or_assign(std::string(key), std::string(value));
  }
  return out;
}

// Strips brackets of either kind and any number from both ends, so "<logo>" and "logo" give the
// same id. Brackets inside the text stay.
std::string StripAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

std::vector<EmailAttachment> CanonicalAttachments(const std::vector<EmailAttachment>& attachments) {
  std::vector<EmailAttachment> out;
  for (const auto& a : attachments) {
    // Dropped here, an attachment without bytes never reaches Validate, so its missing content
    // type cannot fail the job.
    if (a.content.empty()) continue;
    EmailAttachment c = a;
    c.filename = Trimmed(a.filename);
    c.content_type = Trimmed(a.content_type);
    c.content_id = StripAngles(TrimSpace(a.content_id));
    out.push_back(std::move(c));
  }
  return out;
}

kernel::Result<void> ValidateAddresses(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (auto parsed = ParseAddress(v); !parsed) return std::unexpected(parsed.error());
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// The job

EmailJob EmailJob::Canonical() const {
  EmailJob c = *this;
  c.to = Trimmed(to);
  c.subject = Trimmed(subject);
  c.template_name = Trimmed(template_name);
  c.job_id = Trimmed(job_id);
  c.trace_id = Trimmed(trace_id);
  c.request_id = Trimmed(request_id);
  // The legacy value counts only where the newer field is blank: message_type " " with type
  // "welcome" gives "welcome". Both lines read the source job, not the copy, so clearing the
  // copy's type and body below loses nothing.
  if (Blank(message_type)) c.message_type = Trimmed(type);
  if (Blank(text_body)) c.text_body = body;
  c.type.clear();
  c.body.clear();
  c.cc = CleanStrings(cc);
  c.bcc = CleanStrings(bcc);
  c.reply_to = CleanStrings(reply_to);
  c.tags = CleanStringMap(tags);
  c.metadata = CleanStringMap(metadata);
  c.attachments = CanonicalAttachments(attachments);
  return c;
}

kernel::Result<void> EmailJob::Validate() const {
  const EmailJob c = Canonical();
  if (c.to.empty()) return std::unexpected(Invalid("recipient is required"));
  if (auto parsed = ParseAddress(c.to); !parsed) return std::unexpected(Invalid(parsed.error()));
  for (const auto* list : {&c.cc, &c.bcc, &c.reply_to}) {
    if (auto ok = ValidateAddresses(*list); !ok) return std::unexpected(Invalid(ok.error()));
  }
  const bool has_body = !Blank(c.text_body) || !Blank(c.html_body);
  // A template job without a body may lack a subject. Once it also has a text or HTML body, the
  // subject is required again.
  if (c.subject.empty() && (has_body || c.template_name.empty())) {
    return std::unexpected(Invalid("subject is required"));
  }
  if (!has_body && c.template_name.empty()) return std::unexpected(Invalid("body is required"));
  for (const auto& a : c.attachments) {
    if (a.content_type.empty()) return std::unexpected(Invalid("attachment content type is required"));
    // The id has already lost its brackets, so an inline attachment whose id is just "<>" is
    // refused here.
    if (a.is_inline && a.content_id.empty())
      return std::unexpected(Invalid("inline attachment content id is required"));
  }
  return {};
}

std::string EmailJob::RecipientHash() const { return queue::wire::SHA256Hex(kernel::text::ToLowerASCII(Canonical().to), 8); }

std::string EmailJob::NormalizedType() const {
  // Canonical leaves a non-blank message_type untrimmed, hence the trim here.
  std::string t = Trimmed(Canonical().message_type);
  return t.empty() ? "generic" : t;
}

std::string EmailJob::TextBodyValue() const { return Canonical().text_body; }

bool EmailJob::operator==(const EmailJob& o) const {
  // Null and empty template data count as equal. Otherwise the objects are compared by value, not
  // by pointer.
  const bool same_data = (template_data == nullptr || template_data->empty())
                             ? (o.template_data == nullptr || o.template_data->empty())
                             : (o.template_data != nullptr && *template_data == *o.template_data);
  return same_data && job_id == o.job_id && message_type == o.message_type && to == o.to && cc == o.cc &&
         bcc == o.bcc && subject == o.subject && template_name == o.template_name && text_body == o.text_body &&
         html_body == o.html_body && attachments == o.attachments && reply_to == o.reply_to && tags == o.tags &&
         metadata == o.metadata && created_at == o.created_at && trace_id == o.trace_id && request_id == o.request_id &&
         type == o.type && body == o.body;
}

}  // namespace core::email
