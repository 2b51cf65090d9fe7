/*
 * Checks field values against rule texts such as "required,max=128" and gathers the failures as
 * JSON:API error objects. ParsePlan turns the text into a Plan once; CheckField then runs the
 * rules before "dive" on a Probe of the value, and CheckElement runs those after it on one list
 * element. Both go through CheckRules, which stops at the first rule that does not pass and
 * records it in the Report. The Report keeps two kinds of trouble apart: values that break a rule
 * (422) and rules that cannot be applied (400), the latter replacing the former in Take.
 */
#include "kernel/validator.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace kernel::validation::detail {
namespace {

enum class Op {
  Required,
  OmitEmpty,
  OmitZero,
  Len,
  Min,
  Max,
  Eq,
  Ne,
  Gt,
  Gte,
  Lt,
  Lte,
  OneOf,
  Email,
  Url,
  Uuid,
  Uuid4,
  Numeric
};

struct RuleName {
  std::string_view name;
  Op op;
  bool numeric_param;  // the parameter must be a number
};

// Rules without a required number include eq and ne, because these also compare texts and
// booleans, as in "eq=true". A new entry needs an Op that Test handles, since its default branch
// treats the rule as a comparison.
constexpr RuleName kRules[] = {
    {"required", Op::Required, false},
    {"omitempty", Op::OmitEmpty, false},
    {"omitzero", Op::OmitZero, false},
    {"len", Op::Len, true},
    {"min", Op::Min, true},
    {"max", Op::Max, true},
    {"eq", Op::Eq, false},
    {"ne", Op::Ne, false},
    {"gt", Op::Gt, true},
    {"gte", Op::Gte, true},
    {"lt", Op::Lt, true},
    {"lte", Op::Lte, true},
    {"oneof", Op::OneOf, false},
    {"email", Op::Email, false},
    {"url", Op::Url, false},
    {"uuid", Op::Uuid, false},
    {"uuid4", Op::Uuid4, false},
    {"numeric", Op::Numeric, false},
};

}  // namespace

// The parameter is parsed into every numeric form up front because the field's type is not known
// here; CompareRule later picks the form that fits the value. "128" fills all three, "-1" leaves
// uint_param empty and "1.5" fills only float_param.
struct Rule {
  Op op;
  std::string name;   // as reported: "max", not "max=128"
  std::string param;  // the text after "="
  std::optional<std::int64_t> int_param;
  std::optional<std::uint64_t> uint_param;
  std::optional<double> float_param;
  std::vector<std::string> choices;  // oneof
};

struct Plan {
  std::string name;
  std::vector<Rule> rules;  // before dive
  bool dive = false;
  std::vector<Rule> element_rules;  // after dive
  std::string problem;              // a faulty declaration, reported as 400
};

namespace {

// The whole text must be a number: "12x" and the empty text give nullopt, as do a leading "+", a
// value out of range and, for an unsigned type, "-1".
template <class N>
std::optional<N> ParseNumber(std::string_view s) {
  N v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// oneof values: blank-separated, single quotes around a value with blanks.
std::vector<std::string> SplitChoices(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    if (s[i] == '\'') {
      // The text "red 'light blue'" gives the two choices red and light blue. Without a closing
      // quote the value is split at the next blank like any other and keeps its quote character.
      auto end = s.find('\'', i + 1);
      if (end != std::string_view::npos) {
        out.emplace_back(s.substr(i + 1, end - i - 1));
        i = end + 1;
        continue;
      }
    }
    auto end = s.find(' ', i);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::optional<Rule> ParseRule(std::string_view token, const std::string& field, std::string& problem) {
  auto eq = token.find('=');
  // Without "=" the position is npos and the name is the whole token. An empty token, as in
  // "required,,max=3", matches no rule and is reported as undefined.
  std::string_view name = token.substr(0, eq);
  std::string_view param = eq == std::string_view::npos ? std::string_view() : token.substr(eq + 1);
  const RuleName* known = nullptr;
  for (const auto& r : kRules) {
    if (r.name == name) known = &r;
  }
  if (!known) {
    problem = "Undefined validation function '" + std::string(name) + "' on field '" + field + "'";
    return std::nullopt;
  }
  Rule rule{known->op, std::string(name), std::string(param)};
  rule.int_param = ParseNumber<std::int64_t>(param);
  rule.uint_param = ParseNumber<std::uint64_t>(param);
  rule.float_param = ParseNumber<double>(param);
  if (known->numeric_param && !rule.float_param) {
    problem = "Bad parameter '" + std::string(param) + "' of rule '" + rule.name + "' on field '" + field + "'";
    return std::nullopt;
  }
  if (rule.op == Op::OneOf) rule.choices = SplitChoices(param);
  return rule;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    std::size_t len = text::DecodeUTF8(s.substr(i), cp);
    // A byte that does not decode counts as one character, which also guarantees that the loop
    // advances.
    i += len == 0 ? 1 : len;
  }
  return n;
}

bool IsZero(const Probe& p) {
  switch (p.kind) {
    case Probe::Kind::String:
      return p.text.empty();
    case Probe::Kind::Signed:
      return p.i == 0;
    case Probe::Kind::Unsigned:
      return p.u == 0;
    case Probe::Kind::Float:
      return p.f == 0;
    case Probe::Kind::Bool:
      return !p.b;
    case Probe::Kind::List:
      return p.size == 0;
    case Probe::Kind::Record:
      return false;
  }
  return false;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Lower-case canonical UUID text; version4 also demands version 4 and the
// RFC 4122 variant.
bool IsUUID(std::string_view s, bool version4) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  if (!version4) return true;
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// An optional sign, digits and an optional decimal part.
bool IsNumericText(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Digits are needed on both sides of the dot, so "-3.14" passes while ".5", "5." and "1.2.3"
  // fail.
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return digits(s);
  return digits(s.substr(0, dot)) && digits(s.substr(dot + 1));
}

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Code points that e-mail addresses may carry beyond ASCII.
bool IsMailUnicode(char32_t cp) {
  return (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFDCF) || (cp >= 0xFDF0 && cp <= 0xFFEF);
}

// Splits s into code points; false on invalid UTF-8.
bool CodePoints(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = text::DecodeUTF8(s.substr(i), cp);
    if (len == 0) return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

bool IsAtomChar(char32_t c) {
  if (c >= 0x80) return IsMailUnicode(c);
  constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  char a = static_cast<char>(c);
  return IsAsciiAlpha(a) || IsAsciiDigit(a) || kSpecials.find(a) != std::string_view::npos;
}

bool IsLocalPart(const std::vector<char32_t>& cps) {
  if (cps.empty()) return false;
  if (cps.front() == '"') {  // quoted local part
    if (cps.size() < 2 || cps.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < cps.size(); ++i) {
      char32_t c = cps[i];
      if (c == '\\') {
        // Steps onto the escaped character, which must be ASCII and lie before the closing quote.
        // In the four characters "a\" the backslash would escape the closing quote itself: i
        // becomes 3, 3 + 1 reaches the size 4, and the text is refused.
        if (++i + 1 >= cps.size() || cps[i] >= 0x80) return false;
        continue;
      }
      if (c == '"' || (c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && !IsMailUnicode(c))) return false;
    }
    return true;
  }
  bool previousDot = true;  // no leading dot
  for (char32_t c : cps) {
    if (c == '.') {
      if (previousDot) return false;
      previousDot = true;
    } else if (IsAtomChar(c)) {
      previousDot = false;
    } else {
      return false;
    }
  }
  return !previousDot;  // no trailing dot
}

// At least two labels; the first starts and the part before the last
// separating dot ends with a letter or digit, the last label starts and ends
// with a letter; one trailing dot is allowed.
bool IsMailDomain(std::vector<char32_t> cps) {
  if (!cps.empty() && cps.back() == '.') cps.pop_back();
  auto letter = [](char32_t c) { return c < 0x80 ? IsAsciiAlpha(static_cast<char>(c)) : IsMailUnicode(c); };
  auto alnum = [&](char32_t c) { return letter(c) || (c < 0x80 && IsAsciiDigit(static_cast<char>(c))); };
  auto inner = [&](char32_t c) { return alnum(c) || c == '-' || c == '.' || c == '~'; };
  if (cps.size() < 3 || !alnum(cps.front()) || !letter(cps.back())) return false;
  if (!std::all_of(cps.begin(), cps.end(), inner)) return false;
  // One dot with a letter or digit before it and a letter after it is enough. "mail.example.com"
  // passes at its first dot; "a1.2b" has only a dot followed by a digit and fails.
  for (std::size_t i = 1; i + 1 < cps.size(); ++i) {
    if (cps[i] == '.' && alnum(cps[i - 1]) && letter(cps[i + 1])) return true;
  }
  return false;
}

bool IsEmail(std::string_view s) {
  // Splitting at the last "@" leaves earlier ones to the local part, where a quoted form may hold
  // them, as in "a@b"@example.com with its quotes.
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  std::vector<char32_t> local, domain;
  if (!CodePoints(s.substr(0, at), local) || !CodePoints(s.substr(at + 1), domain)) return false;
  return IsLocalPart(local) && IsMailDomain(domain);
}

// An absolute URL: a scheme, then a host, an opaque part or a fragment; no
// control characters, no blanks in the authority.
bool IsURL(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  std::size_t colon = 0;
  while (colon < s.size() && s[colon] != ':') {
    char c = s[colon];
    bool ok = IsAsciiAlpha(c) || (colon > 0 && (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    ++colon;
  }
  if (colon == 0 || colon == s.size()) return false;
  std::string_view rest = s.substr(colon + 1);
  std::string_view fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  bool hasHost = false;
  bool opaque = !rest.empty() && rest.front() != '/';
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2, rest.find_first_of("/?", 2) - 2);
    if (authority.find(' ') != std::string_view::npos) return false;
    auto atSign = authority.rfind('@');
    std::string_view host = atSign == std::string_view::npos ? authority : authority.substr(atSign + 1);
    hasHost = !host.empty();
  }
  return hasHost || opaque || !fragment.empty();
}

// Fail means the value breaks the rule; Invalid means the rule cannot judge this kind of value or
// its parameter does not fit, which is a faulty declaration rather than bad input.
enum class Verdict { Pass, Fail, Invalid };

template <class A>
bool Compare(Op op, A v, A param) {
  switch (op) {
    case Op::Len:
    case Op::Eq:
      return v == param;
    case Op::Ne:
      return v != param;
    case Op::Min:
    case Op::Gte:
      return v >= param;
    case Op::Max:
    case Op::Lte:
      return v <= param;
    case Op::Gt:
      return v > param;
    case Op::Lt:
      return v < param;
    default:
      return false;
  }
}

// A comparison of the value's size (texts, lists) or value (numbers).
Verdict CompareRule(const Rule& r, const Probe& p) {
  auto result = [](bool ok) { return ok ? Verdict::Pass : Verdict::Fail; };
  switch (p.kind) {
    case Probe::Kind::String:
      // For texts eq and ne compare the content, while the other operators compare the number of
      // code points: "eq=5" wants the text "5", "len=5" any five characters. The outer comparison
      // inverts the result for ne.
      if (r.op == Op::Eq || r.op == Op::Ne) return result((p.text == r.param) == (r.op == Op::Eq));
      if (!r.int_param) return Verdict::Invalid;
      return result(Compare<std::int64_t>(r.op, static_cast<std::int64_t>(RuneCount(p.text)), *r.int_param));
    case Probe::Kind::List:
      if (!r.int_param) return Verdict::Invalid;
      return result(Compare<std::int64_t>(r.op, static_cast<std::int64_t>(p.size), *r.int_param));
    case Probe::Kind::Signed:
      if (!r.int_param) return Verdict::Invalid;
      return result(Compare(r.op, p.i, *r.int_param));
    case Probe::Kind::Unsigned:
      if (!r.uint_param) return Verdict::Invalid;
      return result(Compare(r.op, p.u, *r.uint_param));
    case Probe::Kind::Float:
      if (!r.float_param) return Verdict::Invalid;
      return result(Compare(r.op, p.f, *r.float_param));
    case Probe::Kind::Bool:
      if ((r.op == Op::Eq || r.op == Op::Ne) && (r.param == "true" || r.param == "false")) {
        return result((p.b == (r.param == "true")) == (r.op == Op::Eq));
      }
      return Verdict::Invalid;
    case Probe::Kind::Record:
      return Verdict::Invalid;
  }
  return Verdict::Invalid;
}

Verdict OneOf(const Rule& r, const Probe& p) {
  auto in = [&](auto pred) {
    return std::any_of(r.choices.begin(), r.choices.end(), pred) ? Verdict::Pass : Verdict::Fail;
  };
  switch (p.kind) {
    case Probe::Kind::String:
      return in([&](const std::string& c) { return c == p.text; });
    case Probe::Kind::Signed:
      // A choice that is not a number of this type parses to an empty optional, which equals no
      // value, so it is passed over without an error.
      return in([&](const std::string& c) { return ParseNumber<std::int64_t>(c) == p.i; });
    case Probe::Kind::Unsigned:
      return in([&](const std::string& c) { return ParseNumber<std::uint64_t>(c) == p.u; });
    default:
      return Verdict::Invalid;
  }
}

Verdict Test(const Rule& r, const Probe& p) {
  auto result = [](bool ok) { return ok ? Verdict::Pass : Verdict::Fail; };
  auto text = [&](bool (*check)(std::string_view)) {
    return p.kind == Probe::Kind::String ? result(check(p.text)) : Verdict::Invalid;
  };
  switch (r.op) {
    case Op::Required:
      // A pointer that is set satisfies required even when it points to 0, false or an empty text;
      // the same values held directly fail. An absent value does not get this far, as CheckRules
      // deals with it first.
      return result(p.pointer || p.kind == Probe::Kind::Record || !IsZero(p));
    case Op::OmitEmpty:
    case Op::OmitZero:
      return Verdict::Pass;
    case Op::OneOf:
      return OneOf(r, p);
    case Op::Email:
      return text(IsEmail);
    case Op::Url:
      return text(IsURL);
    case Op::Uuid:
      return text([](std::string_view s) { return IsUUID(s, false); });
    case Op::Uuid4:
      return text([](std::string_view s) { return IsUUID(s, true); });
    case Op::Numeric:
      if (p.kind == Probe::Kind::String) return result(IsNumericText(p.text));
      return p.kind == Probe::Kind::Bool || p.kind == Probe::Kind::List || p.kind == Probe::Kind::Record
                 ? Verdict::Invalid
                 : Verdict::Pass;
    default:
      return CompareRule(r, p);
  }
}

// Runs rules on one value under name. True when the value passed and is to be
// looked into further.
bool CheckRules(const Plan& plan, const std::vector<Rule>& rules, const std::string& name, const Probe& p,
                Report& report) {
  // Tested before the value is looked at, so a faulty declaration is reported even when the field
  // is absent.
  if (!plan.problem.empty()) {
    report.Invalid(plan.problem);
    return false;
  }
  // Only the first rule decides here: an absent value under "required,max=5" is reported as
  // "required", and under "max=5,omitempty" as "max". With no rules at all it is accepted
  // silently. Returning false in either case keeps the caller from looking into a value that is
  // not there.
  if (p.absent) {
    // An empty optional is only acceptable when the rules allow emptiness first.
    if (!rules.empty() && rules.front().op != Op::OmitEmpty && rules.front().op != Op::OmitZero) {
      report.Fail(name, rules.front().name);
    }
    return false;
  }
  for (const auto& r : rules) {
    if (r.op == Op::OmitEmpty) {
      // Ends the checks without an error. A pointer to a zero value goes on to the later rules
      // here, whereas omitzero below stops for it too.
      if (!p.pointer && IsZero(p)) return false;
      continue;
    }
    if (r.op == Op::OmitZero) {
      if (IsZero(p)) return false;
      continue;
    }
    switch (Test(r, p)) {
      case Verdict::Pass:
        break;
      case Verdict::Fail:
        report.Fail(name, r.name);
        return false;
      case Verdict::Invalid:
        report.Invalid("Bad field type for rule '" + r.name + "' on field '" + name + "'");
        return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<const Plan> ParsePlan(std::string_view name, std::string_view rules) {
  auto plan = std::make_shared<Plan>();
  // The name ends at the first comma, so "email,omitempty" names the field "email".
  plan->name = std::string(text::TrimSpace(name.substr(0, name.find(','))));
  if (plan->name.empty()) {
    plan->problem = "a validated field has no name";
    return plan;
  }
  rules = text::TrimSpace(rules);
  // Stops at the first problem, which is therefore the one reported. A trailing comma does no
  // harm, because the remainder is then empty and the loop ends.
  while (!rules.empty() && plan->problem.empty()) {
    auto comma = rules.find(',');
    std::string_view token = text::TrimSpace(rules.substr(0, comma));
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    if (token == "dive") {
      if (plan->dive) plan->problem = "nested dive on field '" + plan->name + "' is not supported";
      plan->dive = true;
      continue;
    }
    // In "required,dive,max=5" required applies to the list itself and max=5 to each element, as
    // dive switches the target for all tokens after it.
    if (auto rule = ParseRule(token, plan->name, plan->problem)) {
      (plan->dive ? plan->element_rules : plan->rules).push_back(std::move(*rule));
    }
  }
  return plan;
}

// Nested names keep their dots in the detail but become path segments in the source:
// "address.city" points to "/data/attributes/address/city".
void Report::Fail(std::string_view name, std::string_view rule) {
  jsonapi::ErrorObject e;
  e.status = "422";
  e.title = "Validation error";
  e.detail = std::string(name) + " is " + std::string(rule);
  std::string path(name);
  std::replace(path.begin(), path.end(), '.', '/');
  e.source = jsonapi::ErrorSource{"/data/attributes/" + path};
  errors_.push_back(std::move(e));
}

void Report::Invalid(std::string text) {
  // Keeps the first text only; later ones are dropped.
  if (!invalid_) invalid_ = std::move(text);
}

// One inapplicable rule hides all collected field errors, since the check as a whole cannot be
// relied on then. Otherwise the list is moved out, so this is meant to be called once, after the
// last check.
std::vector<jsonapi::ErrorObject> Report::Take() {
  if (invalid_) {
    jsonapi::ErrorObject e;
    e.status = "400";
    e.title = "Invalid request";
    e.detail = *invalid_;
    return {std::move(e)};
  }
  return std::move(errors_);
}

bool CheckField(const Plan& plan, const Probe& value, Report& report) {
  return CheckRules(plan, plan.rules, plan.name, value, report);
}

bool Dives(const Plan& plan) { return plan.dive; }

// The index becomes part of the reported name, so element 2 of "tags" appears as "tags[2]". The
// caller walks the list itself, after CheckField returned true and Dives says that the plan has a
// dive.
bool CheckElement(const Plan& plan, std::size_t index, const Probe& value, Report& report) {
  return CheckRules(plan, plan.element_rules, plan.name + "[" + std::to_string(index) + "]", value, report);
}

}  // namespace kernel::validation::detail
