// Response compression by the client's Accept-Encoding: brotli, else gzip,
// else deflate, at the fastest level. Small bodies, bodies already encoded and content
// that does not shrink (images, archives) are sent as they are.
#include <cctype>
#include <cstdlib>

#include <brotli/encode.h>
#include <zlib.h>

#include "core/middleware/middleware.hpp"
#include "kernel/text.hpp"

namespace core::middleware {
namespace {

// In bytes of the unpacked body: 199 are sent as they are, 200 may be packed.
constexpr std::size_t kMinCompressLen = 200;

enum class Coding { None, Brotli, Gzip, Deflate };

// The codings the client accepts (q above zero).
Coding Choose(std::string_view accept) {
  // The flags are collected over the whole list before one is chosen, so the order of preference
  // is the server's and q only says yes or no: "gzip;q=1, br;q=0.1" gives brotli.
  bool br = false, gzip = false, deflate = false, any = false;
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    auto semi = item.find(';');
    std::string name = kernel::text::ToLowerASCII(kernel::text::TrimSpace(item.substr(0, semi)));
    bool allowed = true;
    if (semi != std::string_view::npos) {
      std::string params = kernel::text::ToLowerASCII(item.substr(semi + 1));
      auto q = params.find("q=");
      // "br;q=0" is parsed as 0 and leaves the flag unset. Text that is no number also gives 0,
      // while an item without q stays allowed.
      if (q != std::string::npos) allowed = std::strtod(params.c_str() + q + 2, nullptr) > 0;
    }
    if (!allowed) continue;
    if (name == "br") br = true;
    if (name == "gzip") gzip = true;
    if (name == "deflate") deflate = true;
    if (name == "*") any = true;
  }
  if (br) return Coding::Brotli;
  // "*" alone gets the coding every client decodes.
  if (gzip || any) return Coding::Gzip;
  if (deflate) return Coding::Deflate;
  return Coding::None;
}

// Parameters are cut off first, so "application/json; charset=utf-8" is compared as
// "application/json". A missing type counts as text.
bool Compressible(std::string_view content_type) {
  std::string t = kernel::text::ToLowerASCII(kernel::text::TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (t.empty() || t.starts_with("text/")) return true;
  return t == "application/json" || t == "application/javascript" || t == "application/xml" || t == "image/svg+xml" ||
         t.ends_with("+json") || t.ends_with("+xml");
}

bool Brotli(std::string_view in, std::string& out) {
  // The encoder reads size as the room in out and overwrites it with the length written, hence the
  // second resize. A bound of 0 means that the input is too large for it.
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) return false;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MIN_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

bool Deflate(std::string_view in, Coding coding, std::string& out) {
  z_stream zs{};
  // Adding 16 makes zlib write a gzip header and trailer; plain 15 gives the zlib format, which is
  // what HTTP calls deflate.
  const int window_bits = coding == Coding::Gzip ? 15 + 16 : 15;
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // With room for the worst case, one deflate call with Z_FINISH can take the whole input, so no
  // loop is needed. Anything but Z_STREAM_END is reported as a failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

// Packs on the way back, once the steps below have finished the body. Each case that does not
// qualify returns the result with the answer untouched.
Handler Compression() {
  return [](Exchange& ex) -> kernel::Result<void> {
    if (IsEventStreamRequest(ex.Req())) return ex.Next();
    auto result = ex.Next();
    if (!result) return result;
    auto& res = ex.Res();
    // A streamed answer has no complete body here, and a body that already has a Content-Encoding
    // must not be packed twice.
    if (res.stream || res.body.size() < kMinCompressLen || res.headers.Has("Content-Encoding")) return result;
    auto accept = ex.Req().Header("Accept-Encoding");
    if (!accept) return result;
    const Coding coding = Choose(*accept);
    if (coding == Coding::None || !Compressible(res.headers.Get("Content-Type").value_or(""))) return result;
    std::string packed;
    const bool packed_ok = coding == Coding::Brotli ? Brotli(res.body, packed) : Deflate(res.body, coding, packed);
    // The packed form is built in its own string, so after a failure or without a gain the
    // original body is still there to send.
    if (!packed_ok || packed.size() >= res.body.size()) return result;
    res.body = std::move(packed);
    res.headers.Set("Content-Encoding", coding == Coding::Brotli ? "br" : coding == Coding::Gzip ? "gzip" : "deflate");
    // Keeps a shared cache from giving this packed body to a client that did not accept the
    // coding.
    kernel::http::AddVary(res.headers, "Accept-Encoding");
    return result;
  };
}

}  // namespace core::middleware
