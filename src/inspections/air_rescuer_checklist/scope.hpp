#pragma once
// The scopes of air rescuer checklists: the day or interval on which a
// checklist is worked through. Thirteen scopes are stored (German codes such
// as "DI" for Tuesday); "CAT" names the overview over all of them and is
// accepted only as a query value. Every scope value is folded before it is
// validated, stored or compared:
//
//   CanonicalizeAirRescuerChecklistScope(" tuesday ");   // "DI"
//   AirRescuerChecklistScopeCodeEN("DI");                // "TU"
//   IsAirRescuerChecklistPersistedScope("overview");     // false ("CAT")
//
// The tables are constant; any number of threads may read them.
#include <string>
#include <string_view>
#include <vector>

namespace inspections {

// Trimmed, upper-cased, then replaced by its stored code when it is one of
// the accepted input forms (stored and English codes, day names, "OVERVIEW",
// "DEADLINE", ...); any other value stays trimmed and upper-cased.
std::string CanonicalizeAirRescuerChecklistScope(std::string_view scope);
// The folded scope is one of the thirteen stored codes.
bool IsAirRescuerChecklistPersistedScope(std::string_view scope);
// The folded scope is "CAT" or a stored code.
bool IsAirRescuerChecklistQueryScope(std::string_view scope);
// The English code of the folded scope ("TA" gives "DA"); the folded scope
// when it has none.
std::string AirRescuerChecklistScopeCodeEN(std::string_view scope);
// The folded scope: the stored code.
std::string AirRescuerChecklistScopeCodeDE(std::string_view scope);
// The English and German display names of the folded scope; the folded
// scope when it has none.
std::string AirRescuerChecklistScopeDisplayName(std::string_view scope);
std::string AirRescuerChecklistScopeDisplayNameDE(std::string_view scope);
// The thirteen stored codes in tab order (TA, MO, DI, MI, DO, FR, SA, SO, M10,
// M15, M20, M25, DS); a fresh list each call.
std::vector<std::string> AirRescuerChecklistPersistedScopeOrder();

// The overview scope of the grouped listing.
inline constexpr std::string_view kAirRescuerChecklistOverviewScope = "CAT";

}  // namespace inspections
