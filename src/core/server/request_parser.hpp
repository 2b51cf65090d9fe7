#pragma once
// Reading one HTTP/1.1 request under the server's limits (private to the
// server and its fuzz target: it includes Beast).
//
// Beast's parser reads the syntax; this one decides what the server accepts:
// - the header fields (each counted as name, ": ", value and CRLF) may take
//   4,096 bytes, trailer fields of a chunked body included; beyond that the
//   request is refused with header_fields (431). Trailer fields are read and
//   dropped: a handler sees only the header;
// - the body limit covers the body and the chunk extensions together, and
//   one chunk line carries at most 256 bytes of extensions (413) and no
//   quoted string left open at its end (400);
// - the framing is that of RFC 9112 section 6: a Transfer-Encoding whose
//   final coding is not chunked, or one next to a Content-Length, is refused
//   (framing, 400), so a body can never be read as a second request;
// - an HTTP/1.1 request names its host once; no request names it twice
//   (host, 400);
// - the target is in origin form ("/path?query") or absolute form
//   ("http://host/path"); any other form is refused (target, 400);
// - the method is one of the nine the server accepts (method, 400).
// The connection must hold the bytes it reads in a buffer of at most
// kReadBufferLimit bytes, so that nothing a client sends before the parser
// can refuse it is held without bound.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include "kernel/http/message.hpp"

namespace core::server {

// Bytes of header fields a request may carry (trailers included).
inline constexpr std::size_t kHeaderFieldLimit = 4096;
// Bytes of the request line and header block as sent, blanks included.
inline constexpr std::size_t kRequestHeadLimit = 16 * 1024;
// Bytes of chunk extensions on one chunk line, and of the whole line.
inline constexpr std::size_t kChunkExtensionLimit = 256;
inline constexpr std::size_t kChunkLineLimit = kChunkExtensionLimit + 64;
// The most a connection buffers ahead of the parser.
inline constexpr std::size_t kReadBufferLimit = kRequestHeadLimit;

enum class RequestError {
  method = 1,       // a method outside the nine accepted ones
  target,           // a target neither in origin nor in absolute form
  host,             // Host missing (HTTP/1.1) or repeated
  framing,          // Transfer-Encoding not ending in chunked, or next to Content-Length
  header_fields,    // header and trailer fields over kHeaderFieldLimit
  chunk_extension,  // chunk extensions over their limit or over the body limit
};

const boost::system::error_category& RequestErrorCategory();
boost::system::error_code make_error_code(RequestError e);

// How the server answers a request it could not read: status and plain text;
// status 0 means the peer went away or stopped sending, and the connection
// just closes. buffered is what the connection holds unread (it tells an
// overlong trailer from an overlong chunk line).
struct Refusal {
  int status = 0;
  std::string text;
};
Refusal RefusalFor(const boost::system::error_code& ec, bool header_done, std::string_view buffered);

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;

  // body_limit: bytes of body and chunk extensions; nullopt for no limit.
  explicit RequestParser(std::optional<std::uint64_t> body_limit);

  enum class Step { NeedMore, Done, Failed };
  // Parses what buffer holds and consumes what it used. Done: the request is
  // complete (bytes left in buffer belong to the next one). NeedMore: read
  // more into buffer. Failed: ec says why; a full buffer that the parser
  // still cannot use fails with buffer_overflow.
  Step Feed(boost::beast::flat_buffer& buffer, error_code& ec);

  // The request read so far: method, target, path, query, header fields and
  // body (remote address and TLS flag are the connection's to fill).
  kernel::http::Request& Get() { return req_; }
  unsigned Version() const { return version_; }
  // The client asked for "100-continue" before sending its body.
  bool ExpectsContinue() const { return expect_continue_; }

 private:
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;
  using string_view = boost::beast::string_view;

  void on_request_impl(verb method, string_view method_str, string_view target, int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view name_string, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  kernel::http::Request req_;
  std::optional<std::uint64_t> body_budget_;  // left for body and extensions
  std::size_t field_bytes_ = 0;
  unsigned version_ = 11;
  int hosts_ = 0;
  bool host_valid_ = true;
  bool has_transfer_encoding_ = false;
  bool has_content_length_ = false;
  bool expect_continue_ = false;
  bool in_trailer_ = false;
  bool at_chunk_line_ = true;  // the next bytes of a chunked body start a chunk line
};

}  // namespace core::server

template <>
struct boost::system::is_error_code_enum<core::server::RequestError> : std::true_type {};
