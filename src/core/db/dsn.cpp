// Data source names of the form user:password@tcp(host:port)/dbname?k=v&...
#include <cctype>
#include <string>

#include "core/db/db.hpp"
#include "kernel/duration.hpp"

namespace core::db {
namespace {

// Percent-decoding of a parameter value ("%2F" -> "/", "+" stays).
std::string Unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A '%' counts only with two hex digits after it, so "50%" and "%zz" are copied as they stand.
    // The digit check also means std::stoi gets valid input: "%2F" gives 0x2F, a slash, and the
    // index moves past both digits.
    if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// A network bound: a positive span, rounded up to whole seconds.
kernel::Result<void> ParseTimeout(std::string_view key, const std::string& value, std::chrono::seconds& out) {
  auto span = kernel::ParseDuration(value);
  // Unreadable, zero and negative spans give the same error, which names the parameter but not its
  // value.
  if (!span || span->count() <= 0) return kernel::Fail("invalid DSN: invalid " + std::string(key));
  // Rounding up keeps a short bound from becoming zero: 1ms becomes 1 s and 1500ms becomes 2 s.
  out = std::chrono::ceil<std::chrono::seconds>(*span);
  return {};
}

// Writes only the parts that are present, so the others keep what ConnectionOptions starts with:
// "db1" sets the host alone, ":3307" the port alone.
kernel::Result<void> ParseAddress(std::string_view addr, ConnectionOptions& o) {
  if (addr.empty()) return {};
  std::string_view host = addr;
  std::string_view port;
  // An IPv6 address has colons of its own, so the brackets must be handled before the search for
  // the last colon. "[::1]:3307" gives host "::1" and port "3307".
  if (addr.front() == '[') {  // [v6]:port
    auto close = addr.find(']');
    if (close == std::string_view::npos) return kernel::Fail("invalid DSN: malformed address");
    host = addr.substr(1, close - 1);
    auto rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return kernel::Fail("invalid DSN: malformed address");
      port = rest.substr(1);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (!host.empty()) o.host = std::string(host);
  if (!port.empty()) {
    unsigned long n = 0;
    for (char ch : port) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return kernel::Fail("invalid DSN: invalid port");
      n = n * 10 + static_cast<unsigned long>(ch - '0');
      // Testing after each digit stops n at 655359 at the latest, so a long run of digits cannot
      // overflow it.
      if (n > 65535) return kernel::Fail("invalid DSN: invalid port");
    }
    o.port = static_cast<unsigned>(n);
  }
  return {};
}

}  // namespace

kernel::Result<ConnectionOptions> ParseDSN(std::string_view dsn) {
  ConnectionOptions o;
  // The database name follows the last slash; parameters follow its '?'.
  auto slash = dsn.rfind('/');
  // Taking the last slash keeps the slashes of a unix socket path in the head. It also means that
  // a slash in a parameter value has to be written as %2F.
  if (slash == std::string_view::npos)
    return kernel::Fail("invalid DSN: missing the slash separating the database name");
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);
  std::string_view query;
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    query = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  o.database = std::string(tail);

  // Credentials end at the last '@' (a password may contain '@').
  std::string_view net = head;
  if (auto at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    net = head.substr(at + 1);
    // The first colon ends the user name, so a password may contain colons but a user name may
    // not. Neither is percent-decoded. Without a colon the whole text is the user and the password
    // is not touched.
    auto colon = cred.find(':');
    o.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) o.password = std::string(cred.substr(colon + 1));
  }

  if (!net.empty()) {
    std::string_view proto = net;
    std::string_view addr;
    if (auto open = net.find('('); open != std::string_view::npos) {
      if (net.back() != ')') return kernel::Fail("invalid DSN: network address not terminated (missing closing brace)");
      proto = net.substr(0, open);
      // Drops both parentheses: "tcp(h:1)" has 8 characters with '(' at 3, which leaves 8 - 3 - 2
      // = 3 characters, "h:1".
      addr = net.substr(open + 1, net.size() - open - 2);
    }
    if (proto == "tcp") {
      if (auto r = ParseAddress(addr, o); !r) return std::unexpected(r.error());
    } else if (proto == "unix") {
      if (addr.empty()) return kernel::Fail("invalid DSN: unix socket path is missing");
      o.socket = std::string(addr);
      o.host = "localhost";
    } else {
      // The name is not repeated: without an '@' it is the credentials.
      return kernel::Fail("invalid DSN: unknown network (tcp or unix expected)");
    }
  }

  // Each pass cuts off one pair, and a repeated key overwrites the earlier value:
  // "timeout=5s&timeout=10s" ends with 10 s.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string value = eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
    if (key == "charset" && !value.empty()) {
      // "utf8mb4,utf8": the first one is used.
      o.charset = value.substr(0, value.find(','));
    }
    if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      // The reference lets ParseTimeout write straight into the chosen option; one bad bound fails
      // the whole name.
      auto& bound = key == "timeout" ? o.connect_timeout : key == "readTimeout" ? o.read_timeout : o.write_timeout;
      if (auto r = ParseTimeout(key, value, bound); !r) return std::unexpected(r.error());
    }
    // parseTime, loc and every other parameter have no meaning for this client.
  }
  return o;
}

}  // namespace core::db
