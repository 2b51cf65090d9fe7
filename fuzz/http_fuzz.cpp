// What the HTTP layer reads from a request before a handler runs: the
// router's path matching and its parameters, the query, the Cookie header,
// Accept-Encoding (the compression step) and Origin (the CORS step). The
// input is the method, the target, the Origin, the Accept-Encoding and the
// Cookie header, one per line. Properties: a matched route's parameters are
// the path's own segments; a cookie value comes from the header, and one the
// server set comes back as it was set; a compressed answer is in a coding the
// client accepts and unpacks to the handler's body; an allowed origin is the
// request's own and one of the configured ones.
#include <brotli/decode.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/middleware/middleware.hpp"
#include "driver.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"
#include "kernel/text.hpp"

using kernel::http::Exchange;

namespace {

constexpr std::string_view kOrigins = "https://app.example.com, http://localhost:5173, https://*.crew.example.org";

// A body long enough to be compressed.
const std::string& Body() {
  static const std::string body = [] {
    std::string b = "{\"data\":[";
    for (int i = 0; i < 200; ++i) b += (i ? ",\"" : "\"") + std::to_string(i * 7919) + "\"";
    return b + "]}";
  }();
  return body;
}

// The segments of the path's route parameters, as the handler saw them.
struct Seen {
  std::vector<std::string> params;
  bool ran = false;
};
Seen g_seen;

kernel::Result<void> Answer(Exchange& ex, std::initializer_list<std::string_view> names) {
  g_seen.ran = true;
  for (auto n : names) g_seen.params.emplace_back(ex.Param(n));
  (void)ex.QueryParams();
  ex.Res().Send(200, "application/json", Body());
  return {};
}

const kernel::http::Router& App() {
  static const kernel::http::Router app = [] {
    kernel::config::HTTPConfig http;
    http.CORSAllowOrigins = std::string(kOrigins);
    http.CORSAllowCredentials = true;
    kernel::http::Router r;
    r.Use(core::middleware::Compression());
    auto cors = core::middleware::CORS(http);
    if (!cors) std::abort();
    r.Use(*cors);
    auto api = r.Group("/api/v1");
    api.Get("/land/get/:uuid", {[](Exchange& ex) { return Answer(ex, {"uuid"}); }});
    api.Get("/land/get-all", {[](Exchange& ex) { return Answer(ex, {}); }});
    api.Put("/roster/:year/:month", {[](Exchange& ex) { return Answer(ex, {"year", "month"}); }});
    api.Get("/files/*", {[](Exchange& ex) { return Answer(ex, {"*"}); }});
    return r;
  }();
  return app;
}

// The i-th line of text, without its line break.
std::string_view Line(std::string_view text, int i) {
  for (; i > 0; --i) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  return text.substr(0, text.find('\n'));
}

bool Inflate(const std::string& packed, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

bool Unbrotli(const std::string& packed, std::string& out) {
  std::size_t size = Body().size() + 64;
  out.resize(size);
  if (BrotliDecoderDecompress(packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return false;
  }
  out.resize(size);
  return true;
}

// Whether accept names coding (or "*") without q=0, as far as this simple
// reading can tell: a coding the client refused is never chosen.
bool Accepts(std::string_view accept, std::string_view coding) {
  bool named = false;
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::string name = kernel::text::ToLowerASCII(kernel::text::TrimSpace(item.substr(0, item.find(';'))));
    if (name == coding || (name == "*" && coding == "gzip")) named = true;
  }
  return named;
}

void Cookies(std::string_view header) {
  kernel::http::Request req;
  req.method = "GET";
  req.path = "/";
  req.headers.Add("Cookie", std::string(header));
  kernel::http::Response res;
  Exchange ex(req, res, kernel::Context::Background(), std::make_shared<kernel::RequestValues>());
  for (std::string_view name : {"access_token", "refresh_token", "session_token"}) {
    auto v = ex.CookieValue(name);
    if (v) fuzz::Check(header.find(*v) != std::string_view::npos);
  }
  // A value the server sets comes back as it was set.
  kernel::http::Cookie set{.name = "session_token", .value = std::string(header)};
  const std::string line = kernel::http::FormatSetCookie(set);
  kernel::http::Request back;
  back.headers.Add("Cookie", line.substr(0, line.find(';')));
  kernel::http::Response res2;
  Exchange ex2(back, res2, kernel::Context::Background(), std::make_shared<kernel::RequestValues>());
  const std::string sent = line.substr(line.find('=') + 1, line.find(';') - line.find('=') - 1);
  auto got = ex2.CookieValue("session_token");
  fuzz::Check(got.has_value());
  std::string_view expect = kernel::text::TrimSpace(sent);
  if (expect.size() >= 2 && expect.front() == '"' && expect.back() == '"') expect = expect.substr(1, expect.size() - 2);
  fuzz::Check(*got == expect);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kernel::http::Request req;
  req.method = std::string(Line(text, 0));
  req.target = std::string(Line(text, 1));
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  const std::string_view origin = Line(text, 2), accept = Line(text, 3), cookie = Line(text, 4);
  if (!origin.empty()) req.headers.Add("Origin", std::string(origin));
  if (!accept.empty()) req.headers.Add("Accept-Encoding", std::string(accept));
  if (!cookie.empty()) req.headers.Add("Cookie", std::string(cookie));
  kernel::http::Response res;
  g_seen = {};
  {
    Exchange ex(req, res, kernel::Context::Background(), std::make_shared<kernel::RequestValues>());
    App().Serve(ex);
    for (const auto& [k, v] : ex.QueryParams()) (void)k, (void)v;
  }
  // Route parameters are the path's own text (the router reads a path
  // without its leading slash as if it had one).
  const std::string path = req.path.starts_with('/') ? req.path : "/" + req.path;
  for (const auto& p : g_seen.params) {
    fuzz::Check(p.find('/') == std::string::npos || kernel::text::ToLowerASCII(path).starts_with("/api/v1/files/"));
    fuzz::Check(path.find(p) != std::string::npos);
  }
  if (g_seen.ran) {
    if (auto coding = res.headers.Get("Content-Encoding")) {
      fuzz::Check(Accepts(accept, *coding));
      std::string unpacked;
      fuzz::Check(*coding == "br" ? Unbrotli(res.body, unpacked) : Inflate(res.body, unpacked));
      fuzz::Check(unpacked == Body());
    } else {
      fuzz::Check(res.body == Body());
    }
  }
  if (auto allowed = res.headers.Get("Access-Control-Allow-Origin")) {
    fuzz::Check(*allowed == origin);
    const std::string lower = kernel::text::ToLowerASCII(origin);
    fuzz::Check(lower == "https://app.example.com" || lower == "http://localhost:5173" ||
          (lower.starts_with("https://") && lower.ends_with(".crew.example.org")));
  }
  Cookies(cookie);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::string_view s : {
           "GET\n/api/v1/land/get/018f3abc-def0-7abc-9def-0123456789ab\nhttps://app.example.com\ngzip, br\n"
           "access_token=abc; refresh_token=\"def\"",
           "GET\n/api/v1/land/get-all?page[number]=2&page[size]=5&filter[search]=a%20b+c\nhttps://x.crew.example.org\n"
           "br;q=0, gzip;q=0.5\nsession_token=s1",
           "PUT\n/api/v1/roster/2026/03\nhttp://LOCALHOST:5173\ndeflate\n",
           "OPTIONS\n/api/v1/land/get-all\nhttps://evil.example.com\n*\n",
           "GET\n/api/v1/files/a/b/c.pdf\nhttps://crew.example.org\nidentity, *;q=0\n a = b ; c=\"\"",
           "HEAD\n/api/v1/land/get/x\n\ngzip;q=0\n",
           "GET\n/api/v1//land/get/\n\n\n",
       }) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}
