// Folding of checklist scopes and their names.
#include <gtest/gtest.h>

#include "inspections/air_rescuer_checklist/scope.hpp"

namespace {

using namespace inspections;

// Folding does not reject unknown text: it comes back in upper case, as "Montag" gives "MONTAG",
// and both predicates are false for it. CAT may be queried but not stored.
TEST(AirRescuerChecklistScope, FoldsInputFormsToStoredCodes) {
  struct Case {
    std::string in, folded;
    bool persisted, query;
  };
  const Case cases[] = {
      {" mon ", "MO", true, true},   {"tuesday", "DI", true, true},   {"TU", "DI", true, true},
      {"di", "DI", true, true},      {"dl", "DS", true, true},        {"overview", "CAT", false, true},
      {"CAT", "CAT", false, true},   {"", "", false, false},          {"   ", "", false, false},
      {"Montag", "MONTAG", false, false}, {"m30", "M30", false, false}, {"daily", "TA", true, true},
      {"do", "DO", true, true},
  };
  for (const auto& c : cases) {
    const std::string folded = CanonicalizeAirRescuerChecklistScope(c.in);
    EXPECT_EQ(folded, c.folded) << c.in;
    EXPECT_EQ(CanonicalizeAirRescuerChecklistScope(folded), folded) << c.in;  // idempotent
    // Both predicates get the raw input, so they must fold it themselves: " mon " counts as a
    // stored scope.
    EXPECT_EQ(IsAirRescuerChecklistPersistedScope(c.in), c.persisted) << c.in;
    EXPECT_EQ(IsAirRescuerChecklistQueryScope(c.in), c.query) << c.in;
  }
}

TEST(AirRescuerChecklistScope, NamesAndOrder) {
  // The stored code for daily is TA and its English code DA. The next line folds DA back to TA, so
  // an English code can be sent as input.
  EXPECT_EQ(AirRescuerChecklistScopeCodeEN("TA"), "DA");
  EXPECT_EQ(CanonicalizeAirRescuerChecklistScope("DA"), "TA");
  EXPECT_EQ(AirRescuerChecklistScopeCodeEN("DO"), "TH");
  EXPECT_EQ(AirRescuerChecklistScopeCodeEN("m30"), "M30");
  EXPECT_EQ(AirRescuerChecklistScopeCodeDE("tuesday"), "DI");
  EXPECT_EQ(AirRescuerChecklistScopeDisplayName("TA"), "Daily");
  EXPECT_EQ(AirRescuerChecklistScopeDisplayNameDE("TA"), "Taeglich");
  // CAT and DS keep their English names in the German list.
  EXPECT_EQ(AirRescuerChecklistScopeDisplayNameDE("CAT"), "Category");
  EXPECT_EQ(AirRescuerChecklistScopeDisplayName("DS"), "Deadline");
  EXPECT_EQ(AirRescuerChecklistScopeDisplayNameDE("DS"), "Deadline");
  auto order = AirRescuerChecklistPersistedScopeOrder();
  const std::vector<std::string> want = {"TA", "MO", "DI", "MI", "DO", "FR", "SA",
                                         "SO", "M10", "M15", "M20", "M25", "DS"};
  EXPECT_EQ(order, want);
  // Emptying the returned list must not touch what the next call returns.
  order.clear();
  EXPECT_EQ(AirRescuerChecklistPersistedScopeOrder(), want);
}

}  // namespace
