// libFuzzer target: the server's request parser under the server's limits,
// fed as a connection feeds it (a bounded buffer, pieces of any size,
// pipelined requests). Built and run by bench/fuzz-http, not by the tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/server/request_parser.hpp"

namespace {

constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes each read delivers.
  const std::size_t piece = 1 + data[0] % 64 * 37;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  boost::beast::flat_buffer buffer(core::server::kReadBufferLimit);
  for (int requests = 0; requests < 64; ++requests) {
    core::server::RequestParser parser(kBodyLimit);
    boost::system::error_code ec;
    for (;;) {
      const auto step = parser.Feed(buffer, ec);
      if (step != core::server::RequestParser::Step::NeedMore) break;
      if (input.empty()) {
        if (!parser.got_some()) return 0;  // the peer closed between requests
        ec = boost::beast::http::error::partial_message;
        break;
      }
      const std::size_t n = std::min({piece, buffer.max_size() - buffer.size(), input.size()});
      auto out = buffer.prepare(n);
      std::memcpy(out.data(), input.data(), n);
      buffer.commit(n);
      input.remove_prefix(n);
    }
    if (ec) {
      const auto d = buffer.cdata();
      const auto refusal = core::server::RefusalFor(ec, parser.is_header_done(),
                                                    std::string_view(static_cast<const char*>(d.data()), d.size()));
      Check(refusal.status == 0 || (refusal.status >= 400 && refusal.status < 500));
      return 0;
    }
    if (!parser.is_done()) return 0;
    // What reaches a handler keeps the limits.
    auto& req = parser.Get();
    Check(!req.path.empty() && req.path.front() == '/');
    Check(req.body.size() <= kBodyLimit);
    std::size_t field_bytes = 0;
    for (const auto& [name, value] : req.headers.Fields()) field_bytes += name.size() + value.size() + 4;
    Check(field_bytes <= core::server::kHeaderFieldLimit);
    if (input.empty() && buffer.size() == 0) return 0;
  }
  return 0;
}
