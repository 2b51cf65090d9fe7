/*
 * Carries one request through the route table and shapes its answer. Begin splits the path and
 * resets the cursor; each Next then runs the following handler of the current entry or the first
 * handler of the next matching one, so a handler passes control on by calling Next itself. Query
 * parameters are parsed on first use and kept, while cookies are read from the headers on each
 * call. Errors that come back become a response through FailureAnswer.
 */
#include "kernel/http/exchange.hpp"

#include <cctype>
#include <cstring>
#include <ctime>
#include <type_traits>

#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse_query.hpp>

#include "kernel/http/router.hpp"
#include "kernel/text.hpp"

namespace kernel::http {
namespace {

bool CookieNameChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool CookieValueChar(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\'; }

bool AttributeChar(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

// Drops refused characters rather than escaping or rejecting them: a cookie value "a;b" becomes
// "ab". A line break or semicolon therefore cannot end the header or start another attribute.
template <class Keep>
std::string Filtered(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

std::string HTTPDate(Instant t) {
  const auto tt = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // %a and %b follow the process's C locale; the English names HTTP dates need come from the "C"
  // locale.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

std::string FormatSetCookie(const Cookie& c) {
  std::string out = Filtered(c.name, CookieNameChar) + "=" + Filtered(c.value, CookieValueChar);
  // Zero and negative ages are both written as 0, which makes the browser discard the cookie at
  // once.
  if (c.max_age) out += "; Max-Age=" + std::to_string(*c.max_age > 0 ? *c.max_age : 0);
  if (c.expires) out += "; Expires=" + HTTPDate(*c.expires);
  if (!c.domain.empty()) out += "; Domain=" + Filtered(c.domain, AttributeChar);
  if (!c.path.empty()) out += "; Path=" + Filtered(c.path, AttributeChar);
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case Cookie::SameSite::Lax:
      out += "; SameSite=Lax";
      break;
    case Cookie::SameSite::Strict:
      out += "; SameSite=Strict";
      break;
    case Cookie::SameSite::None:
      out += "; SameSite=None";
      break;
    case Cookie::SameSite::Unset:
      break;
  }
  return out;
}

Exchange::Exchange(Request& req, Response& res, Context ctx, std::shared_ptr<RequestValues> values)
    : req_(req), res_(res), values_(std::move(values)) {
  SetCtx(std::move(ctx));
}

// Whatever context a handler installs is tied to this exchange's values_, so request values
// survive the change.
void Exchange::SetCtx(Context ctx) { ctx_ = ctx.WithRequestValues(values_); }

// A missing parameter and an empty one look alike. The view points into params_, which Begin
// clears and Next replaces on entering a route.
std::string_view Exchange::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

const std::vector<std::pair<std::string, std::string>>& Exchange::QueryParams() const {
  if (!query_parsed_) {
    // Set before parsing, so a query that fails both attempts is not parsed again and simply has
    // no parameters.
    query_parsed_ = true;
    // Clients send the brackets of "page[number]" and the like unencoded,
    // which the query grammar does not allow: such bytes are read as if
    // they had been percent-encoded.
    std::string lenient;
    // The parsed view refers to the text it was given, so lenient is declared outside the block
    // below to outlive the decoding loop.
    auto parsed = boost::urls::parse_query(req_.query);
    if (!parsed) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      for (unsigned char c : req_.query) {
        // '%' counts as plain so that existing escapes are not encoded twice. strchr also matches
        // the terminator, hence the separate test for a zero byte. "page[number]=2" becomes
        // "page%5Bnumber%5D=2".
        const bool plain = std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/?%", c) != nullptr;
        if (plain && c != 0) {
          lenient += static_cast<char>(c);
        } else {
          lenient += '%';
          lenient += kHex[c >> 4];
          lenient += kHex[c & 15];
        }
      }
      parsed = boost::urls::parse_query(lenient);
    }
    if (parsed) {
      boost::urls::encoding_opts opts;
      opts.space_as_plus = true;
      for (auto p : *parsed) {
        query_.emplace_back(p.key.decode(opts), p.has_value ? p.value.decode(opts) : std::string());
      }
    }
  }
  return query_;
}

std::optional<std::string> Exchange::Query(std::string_view name) const {
  for (const auto& [k, v] : QueryParams()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Exchange::CookieValue(std::string_view name) const {
  for (const auto& [field, header] : req_.headers.Fields()) {
    if (!text::EqualFoldASCII(field, "Cookie")) continue;
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = text::TrimSpace(rest.substr(0, semi));
      // rest advances before the checks, so the continue below cannot loop on the same pair.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Splitting at the first '=' lets the value itself contain more of them.
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || text::TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = text::TrimSpace(pair.substr(eq + 1));
      // One surrounding pair of quotes is removed; the size test keeps a lone quote from counting
      // as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Add, not Set: each cookie needs a header line of its own.
void Exchange::SetCookie(const Cookie& c) { res_.headers.Add("Set-Cookie", FormatSetCookie(c)); }

const std::string& Exchange::RoutePattern() const {
  static const std::string kNone;
  return entry_ ? entry_->pattern : kNone;
}

// Must run before the first Next, and table must outlive the routing because its address is kept.
// The path is split here, so a later change to req_.path does not affect matching.
void Exchange::Begin(const detail::RouteTable& table) {
  static_assert(std::is_same_v<decltype(keys_), detail::PrefixKeys>, "the keys the route table matches by");
  table_ = &table;
  next_entry_ = 0;
  entry_ = nullptr;
  handler_ = 0;
  matched_route_ = false;
  params_.clear();
  segments_ = detail::PathSegments(req_.path);
  keys_ = detail::PathPrefixKeys(segments_);
}

Result<void> Exchange::Next() {
  if (!table_) return Fail(MakeStatusError(500, "no route table"));
  // With handlers A and B, the first Next runs A, A's call runs B, and B's call goes on to the
  // entries below.
  if (entry_ && handler_ + 1 < entry_->handlers.size()) {
    ++handler_;
    return entry_->handlers[handler_](*this);
  }
  const auto& path = segments_;
  const auto& entries = table_->entries;
  while (next_entry_ < entries.size()) {
    // The cursor moves before the handler runs, because a nested Next resumes the search from it.
    const auto& e = entries[next_entry_++];
    if (!e.group && e.method != req_.method) continue;
    if (!detail::MayMatch(e, path.size(), keys_)) continue;
    // Collected in a local so that a failed match or a group leaves params_ as it was.
    std::vector<std::pair<std::string, std::string>> params;
    if (!detail::Matches(e, path, &params)) continue;
    entry_ = &e;
    handler_ = 0;
    if (!e.group) {
      matched_route_ = true;
      params_ = std::move(params);
    }
    // Relies on each entry having at least one handler.
    return e.handlers[0](*this);
  }
  // A route that was entered and passed control on ends in 404; 405 is for paths that match solely
  // under other methods. This scan covers the whole table again, not just the entries after the
  // cursor.
  if (!matched_route_) {
    for (const auto& e : entries) {
      if (!e.group && e.method != req_.method && detail::MayMatch(e, path.size(), keys_) &&
          detail::Matches(e, path, nullptr)) {
        return Fail(MakeStatusError(405, "Method Not Allowed"));
      }
    }
  }
  return Fail(MakeStatusError(404, "Cannot " + req_.method + " " + HTMLEscape(req_.path)));
}

void AddVary(Headers& headers, std::string_view token) {
  auto current = headers.Get("Vary");
  if (!current || current->empty()) {
    headers.Set("Vary", std::string(token));
    return;
  }
  std::string_view rest = *current;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Whole tokens are compared, ignoring case, so an existing "Accept-Encoding" does not stand in
    // for "Accept".
    if (text::EqualFoldASCII(text::TrimSpace(rest.substr(0, comma)), token)) return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  headers.Set("Vary", std::string(*current) + ", " + std::string(token));
}

void FailureAnswer(Response& res, const Error& err) {
  // A stream or encoding the handler had set up belongs to the abandoned body and would not fit
  // the plain text sent here.
  res.stream = nullptr;
  res.headers.Erase("Content-Encoding");
  // The StatusError may sit deep in the chain; its own message is sent, without the context
  // wrapped around it.
  if (const auto* se = err.As<StatusError>()) {
    res.Send(se->status(), kTextPlainUTF8, se->Message());
    return;
  }
  // The error's text is withheld from the client.
  res.Send(500, kTextPlainUTF8, "Internal Server Error");
}

int FailureStatus(const Error& err) {
  // Follows the same rule as FailureAnswer, so the status reported matches the one sent.
  const auto* se = err.As<StatusError>();
  return se ? se->status() : 500;
}

}  // namespace kernel::http
