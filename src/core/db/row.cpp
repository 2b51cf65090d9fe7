// Reading typed values out of result rows.
#include <charconv>
#include <cmath>
#include <limits>

#include "core/db/db.hpp"

namespace core::db {
namespace {

// Static, so that the reference returned for a row without a name list stays valid.
const std::vector<std::string>& NoNames() {
  static const std::vector<std::string> none;
  return none;
}

const Cell& NullCell() {
  static const Cell null;
  return null;
}

// A real as an integer of type T: truncated, clamped to T's range, NaN as 0
// (a plain cast of an out-of-range real is undefined).
template <class T>
T FromReal(double d) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(d);
  } else {
    if (std::isnan(d)) return T{};
    d = std::trunc(d);
    // The limits as reals: min() is exact; max() + 1 is a power of two.
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    // Halving first keeps the sum in T's range and the conversion exact: for int64, 2^62 * 2.0 =
    // 2^63. Converting max() itself would round up to 2^63, and a test of d > max() would let that
    // value reach the cast.
    constexpr double hiExclusive = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    if (d <= lo) return std::numeric_limits<T>::min();
    if (d >= hiExclusive) return std::numeric_limits<T>::max();
    return static_cast<T>(d);
  }
}

// Numbers written as text (decimal columns, numeric strings).
template <class T>
T ParseNumber(const std::string& text) {
  T v{};
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Text that is no number leaves v at 0.
  if constexpr (std::is_floating_point_v<T>) {
    std::from_chars(begin, end, v);
  } else {
    auto r = std::from_chars(begin, end, v);
    // Parsing "12.50" stops at the point, so it is read again as a real and gives 12. An integer
    // too large for T also comes here and is clamped by FromReal, as is "-5" for an unsigned T,
    // which gives 0.
    if (r.ec != std::errc() || r.ptr != end) {  // "12.50" into an integer
      double d = 0;
      std::from_chars(begin, end, d);
      v = FromReal<T>(d);
    }
  }
  return v;
}

template <class T>
T Number(const Cell& cell) {
  if (auto* i = std::get_if<std::int64_t>(&cell)) return static_cast<T>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&cell)) return static_cast<T>(*u);
  if (auto* d = std::get_if<double>(&cell)) return FromReal<T>(*d);
  if (auto* s = std::get_if<std::string>(&cell)) return ParseNumber<T>(*s);
  return T{};
}

}  // namespace

// A position past the end reads as NULL, so the Read overloads below give their empty value for it
// instead of failing.
const Cell& Row::At(std::size_t i) const { return i < cells_.size() ? cells_[i] : NullCell(); }

const std::vector<std::string>& Row::ColumnNames() const { return names_ ? *names_ : NoNames(); }

// Names are compared exactly, case included. Of two columns with one name the first is found; -1
// means none.
int Row::IndexOf(std::string_view column) const {
  const auto& names = ColumnNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == column) return static_cast<int>(i);
  }
  return -1;
}

void Row::Read(std::size_t i, std::int64_t& out) const { out = Number<std::int64_t>(At(i)); }
void Row::Read(std::size_t i, std::uint64_t& out) const { out = Number<std::uint64_t>(At(i)); }
void Row::Read(std::size_t i, double& out) const { out = Number<double>(At(i)); }

void Row::Read(std::size_t i, std::string& out) const {
  const Cell& c = At(i);
  if (auto* s = std::get_if<std::string>(&c)) {
    out = *s;
  } else if (auto* n = std::get_if<std::int64_t>(&c)) {
    out = std::to_string(*n);
  } else if (auto* u = std::get_if<std::uint64_t>(&c)) {
    out = std::to_string(*u);
  } else if (auto* d = std::get_if<double>(&c)) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double
    // (0.1 gives "0.1"), which always fits in buf.
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    out.assign(buf, r.ptr);
  } else {
    out.clear();
  }
}

// Only a string cell has bytes to give; NULL, numbers and times leave out empty.
void Row::Read(std::size_t i, Blob& out) const {
  const Cell& c = At(i);
  if (auto* s = std::get_if<std::string>(&c)) {
    out.assign(s->begin(), s->end());
  } else {
    out.clear();
  }
}

void Row::ThrowNoColumn(std::string_view column) const {
  throw RowError("sql: the result has no column \"" + std::string(column) + "\"");
}

void Row::ThrowNoPosition(std::size_t i) const {
  throw RowError("sql: the result has no column " + std::to_string(i) + " (it has " + std::to_string(cells_.size()) +
                 ")");
}

void Row::Read(std::size_t i, kernel::Id& out) const {
  // Reset first, so that NULL gives a default id and a throw below leaves no earlier id in out.
  out = kernel::Id();
  const Cell& c = At(i);
  if (std::holds_alternative<std::monostate>(c)) return;
  const auto* s = std::get_if<std::string>(&c);
  // A cell of another type becomes a failed result here, so that it and a string of the wrong
  // length share the one throw below.
  auto id = s ? kernel::Id::FromBytes(*s) : kernel::Result<kernel::Id>(kernel::Fail("not bytes"));
  if (!id) {
    const std::string& name = i < ColumnNames().size() ? ColumnNames()[i] : std::to_string(i);
    throw RowError("sql: column \"" + name + "\" holds " + (s ? std::to_string(s->size()) + " bytes" : "no bytes") +
                   ", not a 16-byte id");
  }
  out = *id;
}

void Row::Read(std::size_t i, TimePoint& out) const {
  const Cell& c = At(i);
  if (auto* t = std::get_if<TimePoint>(&c)) {
    out = *t;
  } else if (auto* d = std::get_if<std::chrono::year_month_day>(&c)) {
    // A date becomes midnight at its start.
    out = std::chrono::sys_days(*d);
  } else {
    out = TimePoint{};
  }
}

void Row::Read(std::size_t i, std::chrono::year_month_day& out) const {
  const Cell& c = At(i);
  if (auto* d = std::get_if<std::chrono::year_month_day>(&c)) {
    out = *d;
  } else if (auto* t = std::get_if<TimePoint>(&c)) {
    // floor rounds towards the past, also before 1970: 1969-12-31 23:00 stays on 1969-12-31, where
    // a truncating cast would give 1970-01-01.
    out = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(*t));
  } else {
    // Year, month and day are all 0 here, so ok() is false and the result can be told from a real
    // date.
    out = std::chrono::year_month_day{};
  }
}

void Row::Read(std::size_t i, std::chrono::microseconds& out) const {
  const Cell& c = At(i);
  if (auto* t = std::get_if<std::chrono::microseconds>(&c)) {
    out = *t;
  } else {
    // NULL therefore reads the same as a stored duration of zero; a caller that must tell them
    // apart has to look at the cell.
    out = std::chrono::microseconds{0};
  }
}

}  // namespace core::db
