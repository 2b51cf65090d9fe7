#pragma once
// The route table: middleware groups and routes, tried in the order they were
// registered, each route carrying the documentation the API document is
// generated from.
//
// Matching ignores letter case and one trailing "/", and compares the path as
// sent (no percent-decoding). Patterns: literal segments, ":name" for one
// segment, "+" for one or more segments and "*" for anything that follows
// (also nothing, so "/swagger/*" serves "/swagger" too). A GET route also
// serves HEAD.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/http/exchange.hpp"

namespace kernel::http {

// One parameter of an operation in the API document.
struct ParamDoc {
  std::string name;
  std::string in = "query";  // "path", "query", "header", "formData"
  std::string type = "string";
  bool required = false;
  std::string description;
};

struct ResponseDoc {
  int status = 200;
  std::string description;
  std::string schema;  // name of the answer's definition; empty for none
};

// What the API document says about one route.
struct RouteDoc {
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  std::vector<ParamDoc> params;  // path parameters not listed are added from the pattern
  std::string body;              // name of the request body's definition; empty for none
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
  std::vector<ResponseDoc> responses;
  bool hidden = false;  // left out of the document (the viewer's own route)
};

// A registered route as the document generator sees it.
struct RouteInfo {
  std::string method;
  std::string pattern;
  const RouteDoc* doc;
};

// Whether a step may block its thread. The server runs a request whose every
// step is marked Never on the I/O thread that read it, without the hand-off
// to a worker; so a step marked Never must never wait for a database, a file,
// the network or a lock held for long. Everything else runs on a worker.
enum class Blocking { May, Never };

namespace detail {

struct RouteEntry {
  bool group = false;      // a group step: runs for every method under the prefix
  bool head_twin = false;  // the HEAD route added with a GET route
  Blocking blocking = Blocking::May;
  std::string method;                 // upper case; empty for group steps
  std::string pattern;                // as registered, full path
  std::vector<std::string> segments;  // pattern segments, as registered
  // The key of the first `keyed` segments that match only themselves (see
  // PrefixKeys); a path whose key differs cannot match. Zero keyed segments
  // for a pattern that starts with a parameter or a wildcard.
  std::size_t keyed = 0;
  std::uint64_t key = 0;
  std::vector<Handler> handlers;
  RouteDoc doc;
};

struct RouteTable {
  std::vector<RouteEntry> entries;
  // One past the last route marked Blocking::Never: a request that reaches
  // no route before it runs on a worker.
  std::size_t never_blocking_end = 0;
};

// Splits a path for matching: one leading and one trailing "/" dropped, the
// rest split at "/" (an empty rest gives no segments).
std::vector<std::string_view> PathSegments(std::string_view path);

// Keys of the first segments of a path, letter case folded: key k-1 stands
// for segments 0 to k-1. Dispatch tries the entries in their order, and most
// of them differ from the path in an early literal segment; comparing one key
// passes over those without comparing their segments. Equal keys still get
// the full match, so a collision costs time, never a wrong route.
inline constexpr std::size_t kKeyedSegments = 4;
using PrefixKeys = std::array<std::uint64_t, kKeyedSegments>;
PrefixKeys PathPrefixKeys(const std::vector<std::string_view>& path);
// Sets entry's keyed and key from its segments.
void KeyEntry(RouteEntry& entry);
// False when entry cannot serve a path with these segments and keys.
inline bool MayMatch(const RouteEntry& entry, std::size_t segments, const PrefixKeys& keys) {
  return entry.keyed == 0 || (segments >= entry.keyed && keys[entry.keyed - 1] == entry.key);
}

// Whether entry serves path; fills params (name, value) for routes.
bool Matches(const RouteEntry& entry, const std::vector<std::string_view>& path,
             std::vector<std::pair<std::string, std::string>>* params);

}  // namespace detail

// A view on a route table under a path prefix. Copies share the table; Group
// returns a view under a longer prefix. Registration happens before serving;
// the table is read-only afterwards.
class Router {
 public:
  Router();  // a new, empty table at prefix "/"

  // Middleware for every request whose path is the prefix or lies below it,
  // also for paths that no route serves.
  void Use(Handler step, Blocking blocking = Blocking::May);

  // A view under prefix + sub. Middleware given here runs like Use on the new
  // prefix; a group without middleware adds no step.
  Router Group(std::string_view sub, std::vector<Handler> middleware = {});

  // A route: handlers run in order (the last one normally answers); the first
  // ones are the route's own middleware.
  void Add(std::string_view method, std::string_view path, std::vector<Handler> handlers, RouteDoc doc = {},
           Blocking blocking = Blocking::May);
  void Get(std::string_view path, std::vector<Handler> handlers, RouteDoc doc = {}, Blocking blocking = Blocking::May);
  void Post(std::string_view path, std::vector<Handler> handlers, RouteDoc doc = {});
  void Put(std::string_view path, std::vector<Handler> handlers, RouteDoc doc = {});
  void Patch(std::string_view path, std::vector<Handler> handlers, RouteDoc doc = {});
  void Delete(std::string_view path, std::vector<Handler> handlers, RouteDoc doc = {});

  // The full path of this view ("/" for the root).
  const std::string& Prefix() const { return prefix_; }

  // Whether the route that serves method and path, and every middleware step
  // a request to it passes, are marked Blocking::Never.
  bool NeverBlocks(std::string_view method, std::string_view path) const;

  // Runs the table for ex; the result is what reached the top of the chain.
  Result<void> Dispatch(Exchange& ex) const;
  // Dispatch, then a failure is turned into the framework's answer.
  void Serve(Exchange& ex) const;

  // Every route (no group steps) in registration order; HEAD twins of GET
  // routes are left out.
  std::vector<RouteInfo> Routes() const;

 private:
  Router(std::shared_ptr<detail::RouteTable> table, std::string prefix);
  std::string Join(std::string_view sub) const;

  std::shared_ptr<detail::RouteTable> table_;
  std::string prefix_;
};

// Text safe to put into HTML: & < > " ' escaped.
std::string HTMLEscape(std::string_view text);

}  // namespace kernel::http
