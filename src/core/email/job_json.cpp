// The e-mail job as JSON: the payload of the e-mail envelope.
#include <boost/json.hpp>

#include "core/email/job.hpp"
#include "core/queue/wire.hpp"
#include "kernel/base64.hpp"

namespace core::email {

namespace json = boost::json;
namespace wire = core::queue::wire;

namespace {

using queue::wire::PutText;

// An empty list writes no member, so a reader cannot tell it from one that was never given.
void PutList(json::object& o, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  json::array a;
  for (const auto& v : values) a.emplace_back(v);
  o.emplace(key, std::move(a));
}

void PutMap(json::object& o, std::string_view key, const std::map<std::string, std::string>& values) {
  if (!values.empty()) o.emplace(key, wire::SortedMap(values));
}

json::object AttachmentToJSON(const EmailAttachment& a) {
  json::object o;
  PutText(o, "filename", a.filename);
  PutText(o, "content_type", a.content_type);
  PutText(o, "content_id", a.content_id);
  if (!a.content.empty()) o.emplace("content", kernel::base64::EncodeStd(a.content));
  // A false flag is left out, and the reader's default of false restores it.
  if (a.is_inline) o.emplace("inline", true);
  return o;
}

kernel::Result<EmailAttachment> AttachmentFromJSON(const json::value& v) {
  if (!v.is_object()) return std::unexpected(wire::TypeError(v, "attachments", "EmailAttachment"));
  const auto& o = v.get_object();
  EmailAttachment a;
  std::string content;
  // The braced list runs all the readers from left to right before the loop starts, and the loop
  // then returns the first failure in that order. The partly filled attachment is dropped with the
  // error.
  for (auto read : {wire::ReadString(o, "filename", a.filename), wire::ReadString(o, "content_type", a.content_type),
                    wire::ReadString(o, "content_id", a.content_id), wire::ReadString(o, "content", content),
                    wire::ReadBool(o, "inline", a.is_inline)}) {
    if (!read) return std::unexpected(read.error());
  }
  // A missing content leaves the string empty, and that still goes through the decoder.
  auto bytes = kernel::base64::DecodeStd(content);
  if (!bytes) return std::unexpected(bytes.error());
  a.content = std::move(*bytes);
  return a;
}

}  // namespace

json::object JobToJSON(const EmailJob& job) {
  json::object o;
  PutText(o, "job_id", job.job_id);
  PutText(o, "message_type", job.message_type);
  // The recipient and the subject are written even when empty, unlike the optional texts around
  // them.
  o.emplace("to", job.to);
  PutList(o, "cc", job.cc);
  PutList(o, "bcc", job.bcc);
  o.emplace("subject", job.subject);
  PutText(o, "template_name", job.template_name);
  if (job.template_data && !job.template_data->empty()) o.emplace("template_data", wire::Sorted(*job.template_data));
  PutText(o, "text_body", job.text_body);
  PutText(o, "html_body", job.html_body);
  if (!job.attachments.empty()) {
    json::array a;
    for (const auto& att : job.attachments) a.emplace_back(AttachmentToJSON(att));
    o.emplace("attachments", std::move(a));
  }
  PutList(o, "reply_to", job.reply_to);
  PutMap(o, "tags", job.tags);
  PutMap(o, "metadata", job.metadata);
  o.emplace("created_at", FormatInstant(job.created_at));
  PutText(o, "trace_id", job.trace_id);
  PutText(o, "request_id", job.request_id);
  // Canonical clears both legacy fields, so a canonical job writes neither. A raw job that still
  // has them keeps them on the wire.
  PutText(o, "type", job.type);
  PutText(o, "body", job.body);
  return o;
}

// Checks types, not meaning: the legacy fields stay as read and an empty recipient passes. Callers
// need Canonical and Validate before they rely on the job.
kernel::Result<EmailJob> JobFromJSON(const json::value& value) {
  if (!value.is_object()) return std::unexpected(wire::TypeError(value, "payload", "EmailJob"));
  const auto& o = value.get_object();
  EmailJob job;
  // As for attachments, all the reads run first and the first failure in list order is returned. A
  // bad "to" is thus reported before a bad "cc", whichever comes first in the text, and errors in
  // template_data and attachments come after these.
  for (auto read :
       {wire::ReadString(o, "job_id", job.job_id), wire::ReadString(o, "message_type", job.message_type),
        wire::ReadString(o, "to", job.to), wire::ReadStrings(o, "cc", job.cc), wire::ReadStrings(o, "bcc", job.bcc),
        wire::ReadString(o, "subject", job.subject), wire::ReadString(o, "template_name", job.template_name),
        wire::ReadString(o, "text_body", job.text_body), wire::ReadString(o, "html_body", job.html_body),
        wire::ReadStrings(o, "reply_to", job.reply_to), wire::ReadStringMap(o, "tags", job.tags),
        wire::ReadStringMap(o, "metadata", job.metadata), wire::ReadInstant(o, "created_at", job.created_at),
        wire::ReadString(o, "trace_id", job.trace_id), wire::ReadString(o, "request_id", job.request_id),
        wire::ReadString(o, "type", job.type), wire::ReadString(o, "body", job.body)}) {
    if (!read) return std::unexpected(read.error());
  }
  if (auto it = o.find("template_data"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return std::unexpected(wire::TypeError(it->value(), "template_data", "map"));
    // The object is copied because the job may outlive the parsed document. Being shared and
    // const, it is then not copied again when the job is, as Canonical does.
    job.template_data = std::make_shared<const json::object>(it->value().get_object());
  }
  if (auto it = o.find("attachments"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) {
      return std::unexpected(wire::TypeError(it->value(), "attachments", "[]EmailAttachment"));
    }
    // One bad item fails the whole job, and a null item is bad too because it is not an object.
    // Good items keep their order.
    for (const auto& item : it->value().get_array()) {
      auto a = AttachmentFromJSON(item);
      if (!a) return std::unexpected(a.error());
      job.attachments.push_back(std::move(*a));
    }
  }
  return job;
}

}  // namespace core::email
