#pragma once
// The named catalogue definitions (ErrDataNotFound, ErrHospitalNotFound, ...)
// and the registry that finds a definition by its symbolic code or by its
// numeric error code. Everything here is constant from process start.
#include <span>
#include <string_view>

#include "kernel/apperror.hpp"

namespace kernel::apperrors {

#define OSKREN_CATALOGUE_ENTRY(name, module, case_number, status, code, title, message) extern const Def name;
#include "kernel/catalogue.inc"
#undef OSKREN_CATALOGUE_ENTRY

// Every definition of the catalogue, in table order (the order means nothing).
std::span<const Def> Registry();

// The definition with this symbolic code or error code, or nullptr.
const Def* FindByCode(std::string_view code);
const Def* FindByErrorCode(std::string_view error_code);

}  // namespace kernel::apperrors
