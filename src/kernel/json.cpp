/*
 * Writes a Boost.JSON value as compact text in one recursive walk that appends to a single string.
 * Containers are visited in their stored order; string values and member names go through the same
 * escaping routine, so both follow the chosen style, while floating-point numbers have a formatter
 * of their own. Encode without a style picks the one for answers. The recursion goes one level
 * deeper per nested array or object.
 */
#include "kernel/json.hpp"

#include <charconv>
#include <cmath>

#include <boost/json.hpp>

#include "kernel/text.hpp"

namespace kernel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendControl(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

void Append(std::string& out, const boost::json::value& v, Style style) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendString(out, v.get_string(), style);
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, e, style);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, m.key(), style);
        out.push_back(':');
        Append(out, m.value(), style);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

const char* KindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    // How the number is stored does not show in the name: 1 and 1.5 are both "number".
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
  }
  return "value";
}

void AppendString(std::string& out, std::string_view s, Style style) {
  out.push_back('"');
  // Printable ASCII that needs no escape in either style is copied in runs.
  const auto plain = [](unsigned char c) {
    // "<", ">" and "&" end a run in the Log style too; the switch below then writes them
    // unchanged. Bytes from 0x80 on end it because they need decoding.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          if (style == Style::Answer)
            out += "\\b";
          else
            AppendControl(out, c);
          break;
        case '\f':
          if (style == Style::Answer)
            out += "\\f";
          else
            AppendControl(out, c);
          break;
        case '<':
        case '>':
        case '&':
          if (style == Style::Answer)
            AppendControl(out, c);
          else
            out.push_back(static_cast<char>(c));
          break;
        default:
          if (c < 0x20)
            AppendControl(out, c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = text::DecodeUTF8(s.substr(i), cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows these two raw, but older JavaScript takes them as line ends inside a string
    // literal; they are escaped in both styles.
    if (cp == 0x2028)
      out += "\\u2028";
    else if (cp == 0x2029)
      out += "\\u2029";
    else
      out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {  // not representable in JSON
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero needs its own test, being below 1e-6; negative zero keeps its sign as "-0". The upper
  // bound also keeps the fixed form within buf: 1e20 takes 21 digits, whereas 1e300 would take
  // 301.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1e-07" becomes "1e-7"; three-digit exponents have no leading zero.
  auto e = s.find('e');
  // Four characters from the "e" on means a sign and two digits. Only negative exponents can have
  // a leading zero here, since positive ones start at 21; "1e-10" stays as it is.
  if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
  out += s;
}

std::string Encode(const boost::json::value& value) { return Encode(value, Style::Answer); }

std::string Encode(const boost::json::value& value, Style style) {
  std::string out;
  out.reserve(256);
  Append(out, value, style);
  return out;
}

}  // namespace kernel::json
