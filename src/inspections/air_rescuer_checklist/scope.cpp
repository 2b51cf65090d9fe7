/*
 * Translates scope values between input forms, stored codes and display names. Each public
 * function that takes a scope first folds it with CanonicalizeAirRescuerChecklistScope, then looks
 * the result up in a constant table. A value no table knows comes back folded rather than as an
 * error, so callers that must reject it have to ask one of the two predicates. The tables are
 * function-local statics, built once on first use.
 */
#include "inspections/air_rescuer_checklist/scope.hpp"

#include <array>
#include <map>
#include <set>

#include "kernel/text.hpp"

namespace inspections {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

const std::vector<std::string>& PersistedScopeOrder() {
  // The set of persisted scopes is derived from this list, so a code added here is accepted at
  // once; its names and further input forms come from kNames and Aliases.
  static const std::vector<std::string> order = {"TA", "MO", "DI",  "MI",  "DO",  "FR", "SA",
                                                 "SO", "M10", "M15", "M20", "M25", "DS"};
  return order;
}

const std::set<std::string, std::less<>>& PersistedScopeSet() {
  // Both iterators belong to one list only because PersistedScopeOrder returns a reference to its
  // static.
  static const std::set<std::string, std::less<>> set(PersistedScopeOrder().begin(), PersistedScopeOrder().end());
  return set;
}

struct ScopeNames {
  std::string_view code, en, name_en, name_de;
};
// The thirteen stored codes plus CAT, which has names but is missing from the persisted order.
constexpr std::array<ScopeNames, 14> kNames = {{
    {"CAT", "CAT", "Category", "Category"},
    {"TA", "DA", "Daily", "Taeglich"},
    {"MO", "MO", "Monday", "Montag"},
    {"DI", "TU", "Tuesday", "Dienstag"},
    {"MI", "WE", "Wednesday", "Mittwoch"},
    {"DO", "TH", "Thursday", "Donnerstag"},
    {"FR", "FR", "Friday", "Freitag"},
    {"SA", "SA", "Saturday", "Samstag"},
    {"SO", "SU", "Sunday", "Sonntag"},
    {"M10", "M10", "M10", "M10"},
    {"M15", "M15", "M15", "M15"},
    {"M20", "M20", "M20", "M20"},
    {"M25", "M25", "M25", "M25"},
    {"DS", "DL", "Deadline", "Deadline"},
}};

// Builds one table per column, keyed by stored code: with &ScopeNames::en the DI row adds "DI" ->
// "TU".
Table NamesBy(std::string_view ScopeNames::*column) {
  Table t;
  for (const auto& n : kNames) t.emplace(std::string(n.code), std::string(n.*column));
  return t;
}

const Table& CodesEN() {
  static const Table t = NamesBy(&ScopeNames::en);
  return t;
}
const Table& DisplayNamesEN() {
  static const Table t = NamesBy(&ScopeNames::name_en);
  return t;
}
const Table& DisplayNamesDE() {
  static const Table t = NamesBy(&ScopeNames::name_de);
  return t;
}

// Input form (trimmed, upper case) to stored code; 38 forms.
const Table& Aliases() {
  // Every stored code also maps to itself, so folding a folded value changes nothing. German day
  // names are not input forms: "Dienstag" stays "DIENSTAG" and is no known scope.
  static const Table t = {
      {"CAT", "CAT"},      {"OVERVIEW", "CAT"},  {"TA", "TA"},         {"DA", "TA"},        {"DAY", "TA"},
      {"DAILY", "TA"},     {"MO", "MO"},         {"MON", "MO"},        {"MONDAY", "MO"},    {"DI", "DI"},
      {"TU", "DI"},        {"TUE", "DI"},        {"TUESDAY", "DI"},    {"MI", "MI"},        {"WE", "MI"},
      {"WED", "MI"},       {"WEDNESDAY", "MI"},  {"DO", "DO"},         {"TH", "DO"},        {"THU", "DO"},
      {"THURSDAY", "DO"},  {"FR", "FR"},         {"FRI", "FR"},        {"FRIDAY", "FR"},    {"SA", "SA"},
      {"SAT", "SA"},       {"SATURDAY", "SA"},   {"SO", "SO"},         {"SU", "SO"},        {"SUN", "SO"},
      {"SUNDAY", "SO"},    {"M10", "M10"},       {"M15", "M15"},       {"M20", "M20"},      {"M25", "M25"},
      {"DS", "DS"},        {"DL", "DS"},         {"DEADLINE", "DS"},
  };
  return t;
}

std::string LookupOr(const Table& t, const std::string& key) {
  auto it = t.find(key);
  // A miss returns the key itself, which is how unknown scopes pass through.
  return it == t.end() ? key : it->second;
}

}  // namespace

std::string CanonicalizeAirRescuerChecklistScope(std::string_view scope) {
  std::string folded = kernel::text::ToUpperASCII(kernel::text::TrimSpace(scope));
  return LookupOr(Aliases(), folded);
}

bool IsAirRescuerChecklistPersistedScope(std::string_view scope) {
  return PersistedScopeSet().contains(CanonicalizeAirRescuerChecklistScope(scope));
}

bool IsAirRescuerChecklistQueryScope(std::string_view scope) {
  const std::string folded = CanonicalizeAirRescuerChecklistScope(scope);
  // The overview needs its own comparison because the persisted set leaves it out.
  return folded == kAirRescuerChecklistOverviewScope || PersistedScopeSet().contains(folded);
}

std::string AirRescuerChecklistScopeCodeEN(std::string_view scope) {
  // " tue " folds to "DI" and gives "TU"; "xyz" gives "XYZ".
  return LookupOr(CodesEN(), CanonicalizeAirRescuerChecklistScope(scope));
}

std::string AirRescuerChecklistScopeCodeDE(std::string_view scope) {
  // Needs no table, as the stored codes are the German ones.
  return CanonicalizeAirRescuerChecklistScope(scope);
}

std::string AirRescuerChecklistScopeDisplayName(std::string_view scope) {
  return LookupOr(DisplayNamesEN(), CanonicalizeAirRescuerChecklistScope(scope));
}

std::string AirRescuerChecklistScopeDisplayNameDE(std::string_view scope) {
  return LookupOr(DisplayNamesDE(), CanonicalizeAirRescuerChecklistScope(scope));
}

std::vector<std::string> AirRescuerChecklistPersistedScopeOrder() { return PersistedScopeOrder(); }

}  // namespace inspections
