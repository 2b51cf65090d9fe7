/*
 * Expands one entry list twice, into a named constant for each definition and then into an array
 * of those constants. Searches go through two hash maps over that array, one by symbolic code and
 * one by numeric error code, built on the first search and only read afterwards.
 */
#include "kernel/catalogue.hpp"

#include <array>
#include <string_view>
#include <unordered_map>

namespace kernel::apperrors {
namespace {

constexpr Def Entry(std::string_view module, std::string_view case_number, int status, std::string_view code,
                    std::string_view title, std::string_view message) {
  // An empty title means the one that goes with the status, so 404 gives "Not found".
  return title.empty() ? Build(status, module, case_number, code, message)
                       : BuildWithTitle(status, module, case_number, code, title, message);
}

}  // namespace

#define OSKREN_CATALOGUE_ENTRY(name, module, case_number, status, code, title, message) \
  constexpr Def name = Entry(module, case_number, status, code, title, message);
#include "kernel/catalogue.inc"
#undef OSKREN_CATALOGUE_ENTRY

namespace {

#define OSKREN_CATALOGUE_ENTRY(name, module, case_number, status, code, title, message) name,
constinit const Def kRegistry[] = {
#include "kernel/catalogue.inc"
};
#undef OSKREN_CATALOGUE_ENTRY

using Index = std::unordered_map<std::string_view, const Def*>;

struct Indexes {
  Index by_code;
  Index by_error_code;

  Indexes() {
    by_code.reserve(std::size(kRegistry));
    by_error_code.reserve(std::size(kRegistry));
    // Iterates by reference because the maps keep pointers to the array's elements, and the
    // numeric key views characters stored inside the Def itself. Of two entries with the same key,
    // the later one wins.
    for (const Def& def : kRegistry) {
      by_code[def.code] = &def;
      by_error_code[def.error_code.view()] = &def;
    }
  }
};

const Indexes& TheIndexes() {
  static const Indexes indexes;
  return indexes;
}

const Def* Find(const Index& index, std::string_view key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

std::span<const Def> Registry() { return kRegistry; }

const Def* FindByCode(std::string_view code) { return Find(TheIndexes().by_code, code); }

const Def* FindByErrorCode(std::string_view error_code) { return Find(TheIndexes().by_error_code, error_code); }

}  // namespace kernel::apperrors
