// One RFC 5322 mailbox: addr-spec, or display name and angle-addr, with
// comments and folding white space where the grammar allows them.
#include <cctype>
#include <cstring>

#include "core/email/job.hpp"

namespace core::email {

namespace {

bool IsAtext(unsigned char c) {
  // RFC 5322 atext, and any byte of a UTF-8 sequence (RFC 6532).
  return std::isalnum(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr || c >= 0x80;
}
bool IsWSP(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool Empty() const { return pos_ >= s_.size(); }
  char Peek() const { return Empty() ? '\0' : s_[pos_]; }
  bool Consume(char c) {
    if (Peek() != c || Empty()) return false;
    ++pos_;
    return true;
  }
  std::size_t Pos() const { return pos_; }
  void Reset(std::size_t pos) { pos_ = pos; }

  // Skips white space and (nested) comments; false for a comment left open.
  bool SkipCFWS() {
    for (;;) {
      while (!Empty() && IsWSP(s_[pos_])) ++pos_;
      if (Peek() != '(') return true;
      int depth = 0;
      while (!Empty()) {
        const char c = s_[pos_++];
        if (c == '\\' && !Empty()) {
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
      if (depth != 0) return false;
    }
  }

  // atom or dot-atom (dots between atoms only).
  kernel::Result<std::string> Atom(bool dots, std::string_view what) {
    const std::size_t start = pos_;
    while (!Empty() && (IsAtext(static_cast<unsigned char>(s_[pos_])) || (dots && s_[pos_] == '.'))) ++pos_;
    std::string_view atom = s_.substr(start, pos_ - start);
    if (atom.empty()) return kernel::Fail("mail: invalid string in " + std::string(what));
    if (dots) {
      if (atom.front() == '.') return kernel::Fail("mail: leading dot in " + std::string(what));
      if (atom.back() == '.') return kernel::Fail("mail: trailing dot in " + std::string(what));
      if (atom.find("..") != std::string_view::npos) return kernel::Fail("mail: double dot in " + std::string(what));
    }
    return std::string(atom);
  }

  // "..." with quoted pairs; the text between the quotes as written.
  kernel::Result<std::string> QuotedString() {
    const std::size_t start = pos_;
    ++pos_;  // the opening quote
    while (!Empty()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::string(s_.substr(start, pos_ - start));
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) break;
        const unsigned char next = static_cast<unsigned char>(s_[pos_ + 1]);
        if (next < 0x20 && next != '\t') return kernel::Fail("mail: bad character in quoted-string");
        pos_ += 2;
        continue;
      }
      if ((c < 0x20 && !IsWSP(static_cast<char>(c))) || c == 0x7f) {
        return kernel::Fail("mail: bad character in quoted-string");
      }
      ++pos_;
    }
    return kernel::Fail("mail: unclosed quoted-string");
  }

  // local-part "@" domain.
  kernel::Result<std::string> AddrSpec() {
    if (!SkipCFWS()) return kernel::Fail("mail: misformatted parenthetical comment");
    if (Empty()) return kernel::Fail("mail: no addr-spec");
    auto local = Peek() == '"' ? QuotedString() : Atom(true, "local part");
    if (!local) return local;
    if (!SkipCFWS()) return kernel::Fail("mail: misformatted parenthetical comment");
    if (!Consume('@')) return kernel::Fail("mail: missing @ in addr-spec");
    if (!SkipCFWS()) return kernel::Fail("mail: misformatted parenthetical comment");
    if (Empty()) return kernel::Fail("mail: no domain in addr-spec");
    kernel::Result<std::string> domain;
    if (Peek() == '[') {
      domain = DomainLiteral();
    } else {
      domain = Atom(true, "domain");
    }
    if (!domain) return domain;
    return *local + "@" + *domain;
  }

  // "[" dtext "]".
  kernel::Result<std::string> DomainLiteral() {
    const std::size_t start = pos_++;
    while (!Empty() && s_[pos_] != ']') {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '[' || c == '\\' || c < 0x21 || c == 0x7f) return kernel::Fail("mail: bad character in domain literal");
      ++pos_;
    }
    if (!Consume(']')) return kernel::Fail("mail: unclosed domain literal");
    return std::string(s_.substr(start, pos_ - start));
  }

  // One or more words: quoted strings, or runs of atext and dots (the
  // obsolete phrase form that names like "J. Doe" use).
  bool Phrase() {
    int words = 0;
    for (;;) {
      if (!SkipCFWS()) return false;
      if (Peek() == '"') {
        if (!QuotedString()) return false;
      } else {
        const std::size_t start = pos_;
        while (!Empty() && (IsAtext(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) ++pos_;
        if (pos_ == start) return words > 0;
      }
      ++words;
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

kernel::Result<std::string> ParseAddress(std::string_view text) {
  Parser p(text);
  if (!p.SkipCFWS()) return kernel::Fail("mail: misformatted parenthetical comment");
  if (p.Empty()) return kernel::Fail("mail: no address");

  auto finish = [&p](std::string address) -> kernel::Result<std::string> {
    if (!p.SkipCFWS()) return kernel::Fail("mail: misformatted parenthetical comment");
    if (!p.Empty()) return kernel::Fail("mail: expected single address");
    return address;
  };

  const std::size_t start = p.Pos();
  auto bare = p.AddrSpec();
  if (bare) return finish(std::move(*bare));

  // name-addr: [display-name] "<" addr-spec ">". Without the angle bracket
  // the input was meant as a bare address, and its error says what is wrong.
  p.Reset(start);
  if (p.Peek() != '<' && !p.Phrase()) return std::unexpected(bare.error());
  if (!p.SkipCFWS()) return kernel::Fail("mail: misformatted parenthetical comment");
  if (!p.Consume('<')) return std::unexpected(bare.error());
  auto spec = p.AddrSpec();
  if (!spec) return spec;
  if (!p.SkipCFWS()) return kernel::Fail("mail: misformatted parenthetical comment");
  if (!p.Consume('>')) return kernel::Fail("mail: unclosed angle-addr");
  return finish(std::move(*spec));
}

}  // namespace core::email
