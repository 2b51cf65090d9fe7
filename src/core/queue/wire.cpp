/*
 * Reads and writes the members of queued JSON messages, with helpers for hashing and key order.
 * Each Read function looks its member up through Member, so an absent member and a JSON null both
 * succeed and leave the caller's variable as it was; a wrong type becomes an error built by
 * TypeError. Times travel as text: ReadInstant gets the string from ReadString and passes it to
 * ParseInstant, and the year 1 zero time stands for nullopt in both directions.
 */
#include "core/queue/wire.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>

#include "kernel/json.hpp"

namespace core::queue {

namespace json = boost::json;

namespace wire {

// Each byte gives two digits, high half first, so bytes = 8 yields 16 characters. A count above
// the digest's 32 bytes is cut to 32, which keeps the loop inside the array.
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

// Recurses through arrays, whose element order stays, and objects; scalars are copied.
// boost::json::object iterates in insertion order, so inserting the members sorted is enough. The
// vector points into value rather than copying members.
json::value Sorted(const json::value& value) {
  if (value.is_array()) {
    json::array out;
    for (const auto& v : value.get_array()) out.push_back(Sorted(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : value.get_object()) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object out;
  for (const auto* kv : members) out.emplace(kv->key(), Sorted(kv->value()));
  return out;
}

json::object SortedMap(const std::map<std::string, std::string>& map) {
  json::object out;
  for (const auto& [k, v] : map) out.emplace(k, v);
  return out;
}

kernel::Error TypeError(const json::value& got, std::string_view key, std::string_view type) {
  return kernel::Error("json: cannot unmarshal " + std::string(kernel::json::KindName(got)) + " into field " +
                       std::string(key) + " of type " + std::string(type));
}

namespace {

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
  // Cleared only once the member is known to be an array. An item of a wrong type ends the loop
  // with an error, and out then holds just the items before it.
  out.clear();
  for (const auto& item : v->get_array()) {
    if (item.is_null()) {
      // A null item becomes an empty string rather than being dropped, so ["a",null,"b"] gives
      // three entries and positions stay.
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
      out[std::string(kv.key())] = "";
    } else if (kv.value().is_string()) {
      out[std::string(kv.key())] = std::string(kv.value().get_string());
    } else {
      // The error names the outer member, not the inner key whose value has the wrong type.
      return std::unexpected(TypeError(kv.value(), key, "string"));
    }
  }
  return {};
}

void PutText(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o.emplace(key, value);
}

kernel::Result<void> ReadInt(const json::object& o, std::string_view key, std::int64_t& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return {};
  // Boost.JSON parses integers above INT64_MAX as uint64, so 9223372036854775808 is refused below.
  // A number held as a double fails too, even 3.0.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get_uint64());
  } else {
    return std::unexpected(TypeError(*v, key, "int64"));
  }
  return {};
}

kernel::Result<void> ReadInstant(const json::object& o, std::string_view key, std::optional<Instant>& out) {
  std::string text;
  if (auto read = ReadString(o, key, text); !read) return read;
  if (text.empty()) return {};
  auto t = ParseInstant(text);
  if (!t) return std::unexpected(t.error());
  // Assigned even when t holds nullopt: the zero time clears out, while an empty text has already
  // returned above.
  out = *t;
  return {};
}

kernel::Result<json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return kernel::Fail("json: " + ec.message());
  return v;
}

}  // namespace wire

// ---------------------------------------------------------------------------
// Times

Instant NowInstant() { return kernel::NowInstant(); }

std::string FormatInstant(const std::optional<Instant>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return kernel::FormatRFC3339Fraction(*t);
}

kernel::Result<std::optional<Instant>> ParseInstant(std::string_view text) {
  using namespace std::chrono;
  const auto t = kernel::ParseRFC3339AnyYear(text);
  if (!t) return kernel::Fail("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid");
  // Must come before the range check, which would refuse year 1. The comparison is in UTC, so
  // 0001-01-01T01:00:00+01:00 is the zero time too.
  if (*t == Instant{sys_days{year{1} / January / 1}}) return std::optional<Instant>{};
  if (!kernel::InInstantRange(*t)) return kernel::Fail("parsing time \"" + std::string(text) + "\": year out of range");
  return std::optional<Instant>(*t);
}

}  // namespace core::queue
