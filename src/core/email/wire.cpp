/*
 * Holds the JSON and time handling of the e-mail wire form, from readers of single members up to
 * the conversion of whole jobs. JobToJSON and JobFromJSON are put together from the pieces above
 * them. The readers share one rule: an absent or null member succeeds and leaves the output as it
 * was, while a wrong type gives a TypeError that names the field. JobFromJSON therefore starts
 * from a default job and lets the readers fill it. No state is kept between calls.
 */
#include "core/email/wire.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>

#include "core/email/job.hpp"
#include "kernel/base64.hpp"
#include "kernel/json.hpp"

namespace core::email {

namespace json = boost::json;

namespace wire {

// The count is in digest bytes, not characters: each byte gives two digits, high half first, so 8
// returns 16 digits. A count above the digest's 32 bytes is cut to 32, and 0 returns an empty
// string.
std::string SHA256Hex(std::string_view data, std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes, SHA256_DIGEST_LENGTH); ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Rebuilds the value recursively. Arrays keep their order, since it carries meaning, while object
// keys are put in byte order: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Other
// values are copied as they are.
json::value Sorted(const json::value& value) {
  if (value.is_array()) {
    json::array out;
    for (const auto& v : value.get_array()) out.push_back(Sorted(v));
    return out;
  }
  if (!value.is_object()) return value;
  // Sorts pointers to the members rather than copies of them. They stay valid because the source
  // object is not changed here.
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : value.get_object()) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object out;
  // Boost.JSON objects keep insertion order, so adding the members sorted is what fixes their
  // order in the text.
  for (const auto* kv : members) out.emplace(kv->key(), Sorted(kv->value()));
  return out;
}

json::object SortedMap(const std::map<std::string, std::string>& map) {
  json::object out;
  // A std::map already iterates in key order, so no sort is needed.
  for (const auto& [k, v] : map) out.emplace(k, v);
  return out;
}

kernel::Error TypeError(const json::value& got, std::string_view key, std::string_view type) {
  return kernel::Error("json: cannot unmarshal " + std::string(kernel::json::KindName(got)) + " into field " +
                       std::string(key) + " of type " + std::string(type));
}

namespace {

// Folds absent and null into nullptr, so the readers treat both as not given. The pointer leads
// into the object and is good only while that lives unchanged.
const json::value* Member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

}  // namespace

kernel::Result<void> ReadString(const json::object& o, std::string_view key, std::string& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return std::unexpected(TypeError(*v, key, "string"));
  out = std::string(v->get_string());
  return {};
}

kernel::Result<void> ReadBool(const json::object& o, std::string_view key, bool& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return std::unexpected(TypeError(*v, key, "bool"));
  out = v->get_bool();
  return {};
}

kernel::Result<void> ReadStrings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return std::unexpected(TypeError(*v, key, "[]string"));
  // Cleared only once the type is known to be right, so an absent member keeps the old list. A bad
  // item further on returns with the list partly filled, which is harmless to JobFromJSON because
  // it drops the whole job.
  out.clear();
  for (const auto& item : v->get_array()) {
    if (item.is_null()) {
      // A null item becomes an empty string instead of being skipped, so ["a",null] gives two
      // entries.
      out.emplace_back();
    } else if (item.is_string()) {
      out.emplace_back(item.get_string());
    } else {
      return std::unexpected(TypeError(item, key, "string"));
    }
  }
  return {};
}

kernel::Result<void> ReadStringMap(const json::object& o, std::string_view key,
                                   std::map<std::string, std::string>& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return std::unexpected(TypeError(*v, key, "map[string]string"));
  out.clear();
  for (const auto& kv : v->get_object()) {
    if (kv.value().is_null()) {
      // A null value keeps its key with an empty text; Canonical later removes such entries from
      // tags and metadata.
      out[std::string(kv.key())] = "";
    } else if (kv.value().is_string()) {
      out[std::string(kv.key())] = std::string(kv.value().get_string());
    } else {
      // The error names the field that holds the map, not the key inside it.
      return std::unexpected(TypeError(kv.value(), key, "string"));
    }
  }
  return {};
}

kernel::Result<json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  // This overload reports malformed text through the error code instead of throwing, so the
  // failure can come back as a Result. Empty text and extra characters after the value are errors
  // as well.
  json::value v = json::parse(text, ec);
  if (ec) return kernel::Fail("json: " + ec.message());
  return v;
}

}  // namespace wire

// ---------------------------------------------------------------------------
// Times

std::string FormatInstant(const std::optional<Instant>& t) {
  // ParseInstant maps this text back to nullopt, so an unset time survives the round trip.
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970. One
  // second before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(*t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> time(*t - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out(buf);
  // Whole seconds get no fraction. Otherwise nine digits are printed and the trailing zeros cut:
  // 120000000 gives ".120000000", then ".12". The loop must stop because a non-zero fraction has a
  // digit other than 0.
  if (auto ns = time.subseconds().count(); ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

// Reads the date and time at fixed positions, then an optional fraction, then a required zone, and
// refuses any text left over. The result is in UTC; the written offset is not kept.
kernel::Result<std::optional<Instant>> ParseInstant(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return kernel::Fail("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid"); };
  // Needs exactly n digits and checks the bounds before it reads. The output may already be
  // changed when it returns false.
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The shortest valid form, such as "2024-01-02T03:04:05Z", has 20 characters. The length test
  // has to stand before the direct index reads, which would otherwise run past the end of a short
  // text.
  if (!digits(0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
      !digits(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, h) || text[13] != ':' ||
      !digits(14, 2, mi) || text[16] != ':' || !digits(17, 2, s)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are counted but not used, so a finer fraction is cut, not rounded.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" gives 25 with a count of 2, and seven more
    // factors of ten make 250000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // The colon is required, so "+02:00" passes and "+0200" fails. The length is tested before the
    // colon is read.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 10:00:00+02:30
    // has an offset of 150 minutes and becomes 07:30:00 UTC.
    offset_minutes = (text[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Refuses days that do not exist, such as 30 February, and also a leap second written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  const sys_seconds secs = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - minutes(offset_minutes);
  // The zero time lies far outside the nanosecond range, so it must be caught before the limit
  // check, or the text of an unset time would be refused. The offset is already applied:
  // 0001-01-01T01:00:00+01:00 counts as zero too.
  if (secs == sys_days(year(1) / January / 1) && nanos == 0) return std::optional<Instant>{};
  // Nanosecond instants reach from 1677 to 2262.
  constexpr auto kLimit = duration_cast<seconds>(nanoseconds::max()).count() - 1;
  // The limit stays a second inside the range at both ends, so adding a fraction below cannot
  // overflow the 64-bit count.
  if (secs.time_since_epoch().count() > kLimit || secs.time_since_epoch().count() < -kLimit) {
    return kernel::Fail("parsing time \"" + std::string(text) + "\": year out of range");
  }
  // The fraction counts forward even before 1970: 1969-12-31T23:59:59.5Z is minus one second plus
  // 500000000 nanoseconds.
  return std::optional<Instant>(Instant(duration_cast<nanoseconds>(secs.time_since_epoch()) + nanoseconds(nanos)));
}

// ---------------------------------------------------------------------------
// The job as JSON

namespace {

// Nothing is lost by leaving out an empty text, since ReadString leaves the field empty when the
// member is absent.
void PutText(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o.emplace(key, value);
}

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
  if (a.is_inline) o.emplace("inline", true);
  return o;
}

kernel::Result<EmailAttachment> AttachmentFromJSON(const json::value& v) {
  if (!v.is_object()) return std::unexpected(wire::TypeError(v, "attachments", "EmailAttachment"));
  const auto& o = v.get_object();
  EmailAttachment a;
  std::string content;
  // All five reads finish before the loop looks at the first result, so the error returned is the
  // first in this order, not in the order of the text.
  for (auto read : {wire::ReadString(o, "filename", a.filename), wire::ReadString(o, "content_type", a.content_type),
                    wire::ReadString(o, "content_id", a.content_id), wire::ReadString(o, "content", content),
                    wire::ReadBool(o, "inline", a.is_inline)}) {
    if (!read) return std::unexpected(read.error());
  }
  auto bytes = kernel::base64::DecodeStd(content);
  if (!bytes) return std::unexpected(bytes.error());
  a.content = std::move(*bytes);
  return a;
}

}  // namespace

// The order of these statements is the order of the members in the output, so moving one changes
// the text for the same job.
json::object JobToJSON(const EmailJob& job) {
  json::object o;
  PutText(o, "job_id", job.job_id);
  PutText(o, "message_type", job.message_type);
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
  PutText(o, "type", job.type);
  PutText(o, "body", job.body);
  return o;
}

kernel::Result<EmailJob> JobFromJSON(const json::value& value) {
  if (!value.is_object()) return std::unexpected(wire::TypeError(value, "payload", "EmailJob"));
  const auto& o = value.get_object();
  EmailJob job;
  // Read as plain text here and parsed last, so a malformed time is reported only after template
  // data and attachments have passed.
  std::string created_at;
  for (auto read :
       {wire::ReadString(o, "job_id", job.job_id), wire::ReadString(o, "message_type", job.message_type),
        wire::ReadString(o, "to", job.to), wire::ReadStrings(o, "cc", job.cc), wire::ReadStrings(o, "bcc", job.bcc),
        wire::ReadString(o, "subject", job.subject), wire::ReadString(o, "template_name", job.template_name),
        wire::ReadString(o, "text_body", job.text_body), wire::ReadString(o, "html_body", job.html_body),
        wire::ReadStrings(o, "reply_to", job.reply_to), wire::ReadStringMap(o, "tags", job.tags),
        wire::ReadStringMap(o, "metadata", job.metadata), wire::ReadString(o, "created_at", created_at),
        wire::ReadString(o, "trace_id", job.trace_id), wire::ReadString(o, "request_id", job.request_id),
        wire::ReadString(o, "type", job.type), wire::ReadString(o, "body", job.body)}) {
    if (!read) return std::unexpected(read.error());
  }
  if (auto it = o.find("template_data"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return std::unexpected(wire::TypeError(it->value(), "template_data", "map"));
    // Copies the object, because the parsed value may be gone while the job is still in use.
    job.template_data = std::make_shared<const json::object>(it->value().get_object());
  }
  if (auto it = o.find("attachments"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) {
      return std::unexpected(wire::TypeError(it->value(), "attachments", "[]EmailAttachment"));
    }
    for (const auto& item : it->value().get_array()) {
      auto a = AttachmentFromJSON(item);
      // One bad attachment fails the whole job; those read before it are dropped.
      if (!a) return std::unexpected(a.error());
      job.attachments.push_back(std::move(*a));
    }
  }
  // An absent, null or empty created_at leaves the time unset. The written zero time ends up unset
  // too, through ParseInstant.
  if (!created_at.empty()) {
    auto t = ParseInstant(created_at);
    if (!t) return std::unexpected(t.error());
    job.created_at = *t;
  }
  return job;
}

}  // namespace core::email
