/*
 * Builds one ordered table of middleware steps and routes and decides which entries serve a path.
 * Registration splits each pattern into segments, computes a key over its leading literal ones and
 * appends the entry; routers made by Group append to the same table. A request's path is split and
 * keyed the same way, so a cheap key test can come before the full segment comparison. Order
 * matters throughout: a step affects only requests that reach its place in the table, so
 * middleware has to be registered before the routes it should wrap.
 */
#include "kernel/http/router.hpp"

#include <algorithm>

#include "kernel/text.hpp"

namespace kernel::http {
namespace detail {

// The views point into path's text, which must outlive them. Inner empty segments are kept:
// "/a//b/" gives "a", "" and "b", while "/" gives none.
std::vector<std::string_view> PathSegments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

namespace {

// FNV-1a over the segments, ASCII letters folded to lower case, with a
// separator after each segment so that "ab/c" and "a/bc" differ.
constexpr std::uint64_t kKeySeed = 14695981039346656037ull;
std::uint64_t AddToKey(std::uint64_t key, std::string_view segment) {
  for (char c : segment) {
    key ^= static_cast<unsigned char>(text::ToLowerASCII(c));
    key *= 1099511628211ull;
  }
  key ^= '/';
  return key * 1099511628211ull;
}

// The pattern syntax of a route's segments; every other segment is text.
bool Wildcard(std::string_view seg) { return seg == "*" || seg == "+"; }
// A lone ":" has no name and is therefore literal text.
bool Parameter(std::string_view seg) { return seg.size() > 1 && seg.front() == ':'; }

}  // namespace

// Slots beyond the path's length stay zero; MayMatch checks the segment count before it reads a
// slot, so they are never compared.
PrefixKeys PathPrefixKeys(const std::vector<std::string_view>& path) {
  PrefixKeys keys{};
  std::uint64_t key = kKeySeed;
  for (std::size_t i = 0; i < path.size() && i < kKeyedSegments; ++i) keys[i] = key = AddToKey(key, path[i]);
  return keys;
}

void KeyEntry(RouteEntry& entry) {
  // A group compares all its segments as text.
  entry.keyed = 0;
  entry.key = kKeySeed;
  for (const auto& seg : entry.segments) {
    // Keying stops at the first segment that can match differing text, since its key would rule
    // out valid paths. "/api/:id/x" is keyed on "api" alone, and "/api/v1/land/get/:uuid" on its
    // first four segments.
    if (entry.keyed == kKeyedSegments || (!entry.group && (Wildcard(seg) || Parameter(seg)))) break;
    entry.key = AddToKey(entry.key, seg);
    ++entry.keyed;
  }
}

namespace {

std::string Joined(const std::vector<std::string_view>& segs, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < segs.size(); ++i) {
    if (i > from) out.push_back('/');
    out.append(segs[i]);
  }
  return out;
}

}  // namespace

// A group needs only its own segments at the front of the path, compared whole, so "/api" covers
// "/api/x" but not "/apix". A route must use up the entire path unless a wildcard takes the rest.
// A false result can leave pairs in params from segments that matched before the mismatch.
bool Matches(const RouteEntry& entry, const std::vector<std::string_view>& path,
             std::vector<std::pair<std::string, std::string>>* params) {
  const auto& pat = entry.segments;
  if (entry.group) {
    if (pat.size() > path.size()) return false;
    for (std::size_t i = 0; i < pat.size(); ++i) {
      if (!text::EqualFoldASCII(pat[i], path[i])) return false;
    }
    return true;
  }
  std::size_t i = 0;
  for (; i < pat.size(); ++i) {
    const std::string& seg = pat[i];
    if (Wildcard(seg)) {
      // "*" accepts an empty rest and then records an empty value; "+" needs at least one segment,
      // so "/files/+" does not match "/files".
      if (seg == "+" && i >= path.size()) return false;
      if (params) params->emplace_back(seg, Joined(path, i));
      return true;
    }
    if (i >= path.size()) return false;
    if (Parameter(seg)) {
      // A parameter never matches an empty segment, so "/a//b" does not fit "/a/:x/b".
      if (path[i].empty()) return false;
      if (params) params->emplace_back(seg.substr(1), std::string(path[i]));
      continue;
    }
    if (!text::EqualFoldASCII(seg, path[i])) return false;
  }
  // Path segments left over mean no match: pattern "/a" against "/a/b" ends with i at 1 and a path
  // size of 2.
  return i == path.size();
}

}  // namespace detail

namespace {

std::vector<std::string> PatternSegments(std::string_view pattern) {
  std::vector<std::string> out;
  for (auto s : detail::PathSegments(pattern)) out.emplace_back(s);
  return out;
}

}  // namespace

Router::Router() : Router(std::make_shared<detail::RouteTable>(), "/") {}

Router::Router(std::shared_ptr<detail::RouteTable> table, std::string prefix)
    : table_(std::move(table)), prefix_(std::move(prefix)) {}

// The root prefix counts as empty so that "/" and "/api" join to "/api" rather than "//api".
// "/api" with "v1" gives "/api/v1", and root with an empty sub gives "/".
std::string Router::Join(std::string_view sub) const {
  std::string out = prefix_ == "/" ? std::string() : prefix_;
  if (!sub.empty() && sub.front() != '/') out.push_back('/');
  out.append(sub);
  if (out.empty()) out = "/";
  return out;
}

// At the root prefix the entry has no segments, so it matches every path and its key is not
// consulted.
void Router::Use(Handler step, Blocking blocking) {
  detail::RouteEntry e;
  e.group = true;
  e.blocking = blocking;
  e.pattern = prefix_;
  e.segments = PatternSegments(prefix_);
  detail::KeyEntry(e);
  e.handlers.push_back(std::move(step));
  table_->entries.push_back(std::move(e));
}

// Middleware given here is registered with the default Blocking::May, so NeverBlocks is false for
// the routes that follow under this prefix.
Router Router::Group(std::string_view sub, std::vector<Handler> middleware) {
  Router g(table_, Join(sub));
  for (auto& m : middleware) g.Use(std::move(m));
  return g;
}

void Router::Add(std::string_view method, std::string_view path, std::vector<Handler> handlers, RouteDoc doc,
                 Blocking blocking) {
  // Empty handlers are dropped here, as calling an empty std::function throws; if none remain, no
  // route is registered.
  std::erase_if(handlers, [](const Handler& h) { return !h; });
  if (handlers.empty()) return;
  detail::RouteEntry e;
  e.method = text::ToUpperASCII(method);
  e.pattern = Join(path);
  e.segments = PatternSegments(e.pattern);
  detail::KeyEntry(e);
  e.handlers = std::move(handlers);
  e.doc = std::move(doc);
  e.blocking = blocking;
  // Pushed as a copy because e is reused below for the HEAD entry.
  table_->entries.push_back(e);
  if (e.method == "GET") {
    e.method = "HEAD";
    e.head_twin = true;
    table_->entries.push_back(std::move(e));
  }
  // Set after the HEAD twin is added so that the range covers both entries.
  if (blocking == Blocking::Never) table_->never_blocking_end = table_->entries.size();
}

void Router::Get(std::string_view path, std::vector<Handler> handlers, RouteDoc doc, Blocking blocking) {
  Add("GET", path, std::move(handlers), std::move(doc), blocking);
}
void Router::Post(std::string_view path, std::vector<Handler> handlers, RouteDoc doc) {
  Add("POST", path, std::move(handlers), std::move(doc));
}
void Router::Put(std::string_view path, std::vector<Handler> handlers, RouteDoc doc) {
  Add("PUT", path, std::move(handlers), std::move(doc));
}
void Router::Patch(std::string_view path, std::vector<Handler> handlers, RouteDoc doc) {
  Add("PATCH", path, std::move(handlers), std::move(doc));
}
void Router::Delete(std::string_view path, std::vector<Handler> handlers, RouteDoc doc) {
  Add("DELETE", path, std::move(handlers), std::move(doc));
}

// Walks the table as a request would, without running anything. Matching steps must be marked
// Never until the first matching route settles the answer; a single May among them gives false.
// The method is compared exactly, and the table holds upper case.
bool Router::NeverBlocks(std::string_view method, std::string_view path) const {
  const auto& entries = table_->entries;
  if (table_->never_blocking_end == 0) return false;
  const auto segments = detail::PathSegments(path);
  const auto keys = detail::PathPrefixKeys(segments);
  for (std::size_t i = 0; i < table_->never_blocking_end; ++i) {
    const auto& e = entries[i];
    if (!e.group && e.method != method) continue;
    if (!detail::MayMatch(e, segments.size(), keys) || !detail::Matches(e, segments, nullptr)) continue;
    if (e.blocking != Blocking::Never) return false;
    if (!e.group) return true;
  }
  return false;
}

Result<void> Router::Dispatch(Exchange& ex) const {
  ex.Begin(*table_);
  return ex.Next();
}

void Router::Serve(Exchange& ex) const {
  auto r = Dispatch(ex);
  if (!r) FailureAnswer(ex.Res(), r.error());
}

// The doc pointers refer into the table's entries, so registering another route can invalidate
// them.
std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& e : table_->entries) {
    if (e.group || e.head_twin) continue;
    out.push_back(RouteInfo{e.method, e.pattern, &e.doc});
  }
  return out;
}

// Each input character is handled once, so the "&" of an inserted entity is not escaped again.
// Text that is already escaped does change: "&lt;" becomes "&amp;lt;".
std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace kernel::http
