#pragma once
// The boundary instants that every route taking an RFC 3339 instant is tried
// with: what a datetime(3) column holds (years 1000 to 9999) is stored and
// shown exactly, anything else is refused. A nanosecond clock ends in 1677
// and 2262, so the years around those ends are in the table too.
//
//   for (const auto& c : testinstants::BoundaryCases()) {
//     auto a = Call("POST", "/create", Body(c.text));
//     if (c.Refused()) { expect 422 and no row; continue; }
//     expect a.Text(attributes, "date") == c.shown and the column == c.stored
//   }
#include <string>
#include <vector>

namespace testinstants {

struct Case {
  std::string text;    // as sent
  std::string stored;  // the column's value as MariaDB writes it ("YYYY-MM-DD HH:MM:SS.mmm"); empty: refused
  std::string shown;   // RFC 3339 in UTC to the second, as answered

  bool Refused() const { return stored.empty(); }
};

inline const std::vector<Case>& BoundaryCases() {
  static const std::vector<Case> cases = {
      {"1000-01-01T00:00:00Z", "1000-01-01 00:00:00.000", "1000-01-01T00:00:00Z"},
      {"0999-12-31T23:59:59Z", "", ""},
      {"0000-01-01T00:00:00Z", "", ""},
      {"1500-01-01T00:00:00Z", "1500-01-01 00:00:00.000", "1500-01-01T00:00:00Z"},
      {"1677-09-21T00:00:00Z", "1677-09-21 00:00:00.000", "1677-09-21T00:00:00Z"},
      {"2262-04-12T00:00:00Z", "2262-04-12 00:00:00.000", "2262-04-12T00:00:00Z"},
      {"2263-01-01T00:00:00Z", "2263-01-01 00:00:00.000", "2263-01-01T00:00:00Z"},
      {"2300-01-01T00:00:00+01:00", "2299-12-31 23:00:00.000", "2299-12-31T23:00:00Z"},
      {"3026-04-20T08:00:00Z", "3026-04-20 08:00:00.000", "3026-04-20T08:00:00Z"},
      {"9999-12-31T23:59:59.999Z", "9999-12-31 23:59:59.999", "9999-12-31T23:59:59Z"},
      // An offset that moves the UTC day over either end.
      {"1000-01-01T00:30:00+01:00", "", ""},
      {"9999-12-31T23:30:00-01:00", "", ""},
  };
  return cases;
}

}  // namespace testinstants
