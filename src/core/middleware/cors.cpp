// Cross-origin resource sharing.
#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "core/middleware/middleware.hpp"
#include "kernel/text.hpp"

namespace core::middleware {
namespace {

// "GET, POST" becomes "GET,POST". The cast is needed because isspace is undefined for negative
// char values.
std::string WithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// Splits at commas, trims, and drops empty items: "a, ,b" gives "a" and "b". The results are views
// into list, so its text must outlive them.
std::vector<std::string_view> Entries(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = kernel::text::TrimSpace(list.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

// "scheme://host[:port]" in lower case, or nullopt when text is not an origin
// (another scheme, a path, query, fragment, user info or "*" in the host).
std::optional<std::string> NormalizeOrigin(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  const std::string scheme = kernel::text::ToLowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!u->has_authority() || u->has_userinfo() || u->host().empty()) return std::nullopt;
  if (u->encoded_host().find('*') != std::string_view::npos) return std::nullopt;
  if (!u->encoded_path().empty() && u->encoded_path() != "/") return std::nullopt;
  if (u->has_query() || u->has_fragment()) return std::nullopt;
  std::string out = scheme + "://" + kernel::text::ToLowerASCII(u->encoded_host_and_port());
  return out;
}

struct SubdomainRule {
  std::string prefix;  // "https://"
  std::string suffix;  // ".example.com"
  bool Matches(std::string_view origin) const {
    return origin.size() > prefix.size() + suffix.size() && origin.starts_with(prefix) && origin.ends_with(suffix);
  }
};

// Filled once by CORS and only read afterwards, so requests on several threads share it without a
// lock.
struct CORSSettings {
  bool all_origins = false;
  std::vector<std::string> origins;
  std::vector<SubdomainRule> subdomains;
  std::string methods;
  std::string headers;
  std::string expose;
  bool credentials = false;
  std::int64_t max_age = 0;

  // Gives "*", the origin as the client sent it, or an empty string when the origin is not
  // allowed.
  std::string AllowedOrigin(std::string_view request_origin) const {
    if (all_origins) return "*";
    // Compared in lower case, answered as sent.
    const std::string o = kernel::text::ToLowerASCII(request_origin);
    for (const auto& allowed : origins) {
      if (allowed == o) return std::string(request_origin);
    }
    for (const auto& s : subdomains) {
      if (s.Matches(o)) return std::string(request_origin);
    }
    return {};
  }

  // An empty allow_origin leaves out the allow fields, and the browser then withholds the answer
  // from the page. Credentials are never combined with "*", a pair that browsers reject.
  void SetCommon(kernel::http::Headers& h, const std::string& allow_origin) const {
    if (!allow_origin.empty()) {
      h.Set("Access-Control-Allow-Origin", allow_origin);
      if (credentials && allow_origin != "*") h.Set("Access-Control-Allow-Credentials", "true");
    }
    // Zero sends no field and leaves the browser its default; a negative value sends "0", which
    // turns preflight caching off.
    if (max_age > 0) {
      h.Set("Access-Control-Max-Age", std::to_string(max_age));
    } else if (max_age < 0) {
      h.Set("Access-Control-Max-Age", "0");
    }
    if (!expose.empty()) h.Set("Access-Control-Expose-Headers", expose);
  }
};

}  // namespace

bool ContainsWildcardOrigin(std::string_view origins) {
  for (auto e : Entries(origins)) {
    if (e == "*") return true;
  }
  return false;
}

kernel::Result<Handler> CORS(const kernel::config::HTTPConfig& http) {
  auto s = std::make_shared<CORSSettings>();
  const auto entries = Entries(http.CORSAllowOrigins);
  // "*" alone allows every origin; among other entries it is not an origin.
  s->all_origins = std::all_of(entries.begin(), entries.end(), [](std::string_view e) { return e == "*"; });
  if (!s->all_origins) {
    for (auto entry : entries) {
      if (auto star = entry.find("://*."); star != std::string_view::npos) {
        std::string plain = std::string(entry.substr(0, star + 3)) + std::string(entry.substr(star + 5));
        auto norm = NormalizeOrigin(plain);
        if (!norm) return kernel::Fail("invalid CORS allowed origin \"" + std::string(entry) + "\"");
        const auto sep = norm->find("://") + 3;
        s->subdomains.push_back(SubdomainRule{norm->substr(0, sep), "." + norm->substr(sep)});
        continue;
      }
      auto norm = NormalizeOrigin(entry);
      if (!norm) return kernel::Fail("invalid CORS allowed origin \"" + std::string(entry) + "\"");
      s->origins.push_back(*norm);
    }
  }
  s->methods = WithoutBlanks(http.CORSAllowMethods);
  if (s->methods.empty()) s->methods = "GET,POST,HEAD,PUT,DELETE,PATCH";
  s->headers = WithoutBlanks(http.CORSAllowHeaders);
  s->expose = WithoutBlanks(http.CORSExposeHeaders);
  s->credentials = http.CORSAllowCredentials && !s->all_origins;
  s->max_age = http.CORSMaxAge;

  return Handler([s](Exchange& ex) -> kernel::Result<void> {
    auto& req = ex.Req();
    auto& h = ex.Res().headers;
    const auto origin = req.Header("Origin");
    if (!origin || origin->empty()) {
      // The answer would differ for a request with an Origin, so caches must be told even though
      // this one has none.
      if (!s->all_origins) kernel::http::AddVary(h, "Origin");
      return ex.Next();
    }
    const auto request_method = req.Header("Access-Control-Request-Method");
    const bool no_request_method = !request_method || request_method->empty();
    // OPTIONS without a requested method is not a preflight and goes on to the route.
    if (req.method == "OPTIONS" && no_request_method) {
      kernel::http::AddVary(h, "Origin");
      return ex.Next();
    }
    const std::string allow_origin = s->AllowedOrigin(*origin);
    const auto request_headers = req.Header("Access-Control-Request-Headers");
    // An origin that is not allowed still reaches the route; it only lacks the allow fields, which
    // the browser enforces.
    if (req.method != "OPTIONS") {
      if (!s->all_origins) kernel::http::AddVary(h, "Origin");
      s->SetCommon(h, allow_origin);
      if (request_headers && !request_headers->empty())
        h.Set("Access-Control-Allow-Headers", std::string(*request_headers));
      return ex.Next();
    }
    kernel::http::AddVary(h, "Access-Control-Request-Method");
    kernel::http::AddVary(h, "Access-Control-Request-Headers");
    kernel::http::AddVary(h, "Origin");
    s->SetCommon(h, allow_origin);
    h.Set("Access-Control-Allow-Methods", s->methods);
    // A configured list wins; without one the preflight gets back the header names it asked for.
    if (!s->headers.empty()) {
      h.Set("Access-Control-Allow-Headers", s->headers);
    } else if (request_headers && !request_headers->empty()) {
      h.Set("Access-Control-Allow-Headers", std::string(*request_headers));
    }
    // A preflight ends here without Next, so neither the limiters nor the route see it. A refused
    // origin also gets 204, just without Access-Control-Allow-Origin.
    ex.Res().status = 204;
    ex.Res().body.clear();
    return {};
  });
}

}  // namespace core::middleware
