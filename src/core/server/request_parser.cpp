#include "core/server/request_parser.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "kernel/text.hpp"

namespace core::server {
namespace {

namespace bhttp = boost::beast::http;

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http.request"; }
  std::string message(int ev) const override {
    switch (static_cast<RequestError>(ev)) {
      case RequestError::method:
        return "Invalid http method";
      case RequestError::target:
        return "Bad Request: invalid request target";
      case RequestError::host:
        return "Bad Request: missing, repeated or invalid Host header";
      case RequestError::framing:
        return "Bad Request: invalid Transfer-Encoding or Content-Length";
      case RequestError::header_fields:
        return "Request Header Fields Too Large";
      case RequestError::chunk_extension:
        return "Request Entity Too Large";
    }
    return "Bad Request";
  }
};

// A Host value: uri-host [":" port], so letters, digits and the characters of
// an IP literal or a registered name.
bool ValidHost(std::string_view host) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]%";
  return std::all_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

// GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE and PATCH, exactly.
bool IsAcceptedMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                               "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

// Whether the bytes a chunked body left unread start with the last chunk's
// line (then what follows is the trailer section).
bool AtLastChunk(std::string_view buffered) {
  if (buffered.starts_with("\r\n")) buffered.remove_prefix(2);
  std::size_t zeros = 0;
  while (zeros < buffered.size() && buffered[zeros] == '0') ++zeros;
  if (zeros == 0) return false;
  const auto eol = buffered.find("\r\n", zeros);
  if (eol == std::string_view::npos) return false;
  const char next = zeros < buffered.size() ? buffered[zeros] : '\r';
  return next == ';' || next == '\r' || next == ' ' || next == '\t';
}

// A chunk line as far as it is buffered, checked before Beast sees it: Beast
// scans a quoted extension to the end of what is buffered rather than to the
// end of the line, and does so again with every byte that arrives.
boost::system::error_code CheckChunkLine(std::string_view buffered) {
  if (buffered.starts_with("\r\n")) buffered.remove_prefix(2);  // the end of the chunk before
  const auto eol = buffered.find("\r\n");
  const std::string_view line = buffered.substr(0, eol);
  if (line.size() > kChunkLineLimit) return RequestError::chunk_extension;
  if (eol == std::string_view::npos) return {};
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!quoted) {
      quoted = line[i] == '"';
    } else if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      quoted = false;
    }
  }
  if (quoted) return bhttp::error::bad_chunk_extension;
  return {};
}

}  // namespace

const boost::system::error_category& RequestErrorCategory() {
  static const Category category;
  return category;
}

boost::system::error_code make_error_code(RequestError e) { return {static_cast<int>(e), RequestErrorCategory()}; }

Refusal RefusalFor(const boost::system::error_code& ec, bool header_done, std::string_view buffered) {
  if (ec.category() == RequestErrorCategory()) {
    const auto e = static_cast<RequestError>(ec.value());
    const int status = e == RequestError::header_fields ? 431 : e == RequestError::chunk_extension ? 413 : 400;
    return {status, ec.message()};
  }
  if (ec == bhttp::error::header_limit) return {431, "Request Header Fields Too Large"};
  if (ec == bhttp::error::body_limit) return {413, "Request Entity Too Large"};
  if (ec == bhttp::error::buffer_overflow) {
    // Only a chunk line or a trailer section can outgrow the buffer.
    if (!header_done || AtLastChunk(buffered)) return {431, "Request Header Fields Too Large"};
    return {413, "Request Entity Too Large"};
  }
  namespace net = boost::asio;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted || ec == net::error::broken_pipe) {
    return {};
  }
  return {400, ec.message()};
}

RequestParser::RequestParser(std::optional<std::uint64_t> body_limit) : body_budget_(body_limit) {
  eager(true);
  header_limit(static_cast<std::uint32_t>(kRequestHeadLimit));
  if (body_limit) {
    this->body_limit(*body_limit);
  } else {
    this->body_limit(boost::none);
  }
}

RequestParser::Step RequestParser::Feed(boost::beast::flat_buffer& buffer, error_code& ec) {
  // Beast 1.81 asserts when, after the last chunk's line, it is handed fewer
  // than 5 bytes ("0\r\n" then one more byte). No rest of a chunked body
  // that Beast left unconsumed is shorter than 5 bytes ("0\r\n\r\n"), so
  // waiting for 5 never stalls a request.
  constexpr std::size_t kChunkedStep = 5;
  ec = {};
  const auto chunk_line_bad = [&] {
    if (!is_header_done() || !chunked() || is_done() || !at_chunk_line_) return false;
    const auto data = buffer.cdata();
    ec = CheckChunkLine(std::string_view(static_cast<const char*>(data.data()), data.size()));
    return ec.failed();
  };
  for (;;) {
    const bool chunked_body = is_header_done() && chunked() && !is_done();
    if (buffer.size() == 0 || (chunked_body && buffer.size() < kChunkedStep)) break;
    if (chunk_line_bad()) return Step::Failed;
    const std::size_t used = put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      if (chunk_line_bad()) return Step::Failed;  // the header and a chunk line came in one piece
      break;
    }
    if (ec) return Step::Failed;
    if (is_done()) return Step::Done;
    if (used == 0) break;
  }
  if (buffer.size() >= buffer.max_size()) {
    ec = boost::beast::http::error::buffer_overflow;
    return Step::Failed;
  }
  return Step::NeedMore;
}

void RequestParser::on_request_impl(verb, string_view method_str, string_view target, int version, error_code& ec) {
  const std::string_view method(method_str.data(), method_str.size());
  if (!IsAcceptedMethod(method)) {
    ec = RequestError::method;
    return;
  }
  version_ = static_cast<unsigned>(version);
  req_.headers.Reserve(16);
  req_.method.assign(method);
  req_.target.assign(target.data(), target.size());

  // An absolute-form target ("http://host/path?q", as proxies send it) loses
  // its scheme and authority.
  std::string_view rest(req_.target);
  bool absolute = false;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!kernel::text::HasPrefixFoldASCII(rest, scheme)) continue;
    rest.remove_prefix(scheme.size());
    const auto start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    absolute = true;
    break;
  }
  if (!absolute && !rest.starts_with('/')) {
    ec = RequestError::target;
    return;
  }
  const auto q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  if (path.empty()) {
    req_.path = "/";
  } else {
    req_.path.assign(path);
  }
  if (q != std::string_view::npos) req_.query.assign(rest.substr(q + 1));
}

void RequestParser::on_field_impl(field name, string_view name_string, string_view value, error_code& ec) {
  field_bytes_ += name_string.size() + value.size() + 4;
  if (field_bytes_ > kHeaderFieldLimit) {
    ec = RequestError::header_fields;
    return;
  }
  if (in_trailer_) return;  // counted, not kept
  const std::string_view v(value.data(), value.size());
  switch (name) {
    case field::host:
      ++hosts_;
      host_valid_ = host_valid_ && ValidHost(v);
      break;
    case field::transfer_encoding:
      has_transfer_encoding_ = true;
      break;
    case field::content_length:
      has_content_length_ = true;
      break;
    case field::expect:
      expect_continue_ = kernel::text::EqualFoldASCII(v, "100-continue");
      break;
    default:
      break;
  }
  req_.headers.Add(std::string_view(name_string.data(), name_string.size()), std::string(v));
}

void RequestParser::on_header_impl(error_code& ec) {
  in_trailer_ = true;
  at_chunk_line_ = true;
  if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11) || !host_valid_) {
    ec = RequestError::host;
    return;
  }
  // Beast takes a Transfer-Encoding that does not end in chunked as no body;
  // the bytes that follow would then be read as the next request.
  if (has_transfer_encoding_ && (!chunked() || has_content_length_)) {
    ec = RequestError::framing;
    return;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  // A client announcing a large body gets memory as the body arrives.
  constexpr std::uint64_t kReserveLimit = 64 * 1024;
  if (content_length) req_.body.reserve(static_cast<std::size_t>(std::min(*content_length, kReserveLimit)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) {
  at_chunk_line_ = size == 0;
  if (extensions.size() > kChunkExtensionLimit) {
    ec = RequestError::chunk_extension;
    return;
  }
  if (body_budget_) {
    const std::uint64_t cost = size + extensions.size();
    if (cost > *body_budget_) {
      ec = RequestError::chunk_extension;
      return;
    }
    *body_budget_ -= cost;
  }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, string_view body, error_code&) {
  at_chunk_line_ = remain == body.size();
  req_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace core::server
