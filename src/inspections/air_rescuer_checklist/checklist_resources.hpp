#pragma once
// What the checklist handler's operations share: the resources they answer
// with and the error answers (internal to the handler).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "inspections/air_rescuer_checklist/checklist.hpp"
#include "kernel/error.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/http/exchange.hpp"

namespace inspections::air_rescuer_checklist {

// created_by (names.Of), created_at and updated_at (RFC 3339 UTC), each
// left out when empty. names has looked up every author the answer shows
// (kernel::handlers::UUIDStringsOrEmpty::LookUp, one lookup per answer).
void WriteAuthorAndTimes(core::entity::AttributeWriter& w, const Id& created_by,
                         const std::optional<TimePoint>& created_at, const std::optional<TimePoint>& updated_at,
                         const kernel::handlers::UUIDStringsOrEmpty& names);
// The members of an item inside a checklist: id, name, position, author and times.
void WriteItemMembers(core::entity::AttributeWriter& w, const ChecklistItemView& item,
                      const kernel::handlers::UUIDStringsOrEmpty& names);
// The bases object: id, base_name, base_abbreviation, base_category.
void WriteBaseInfo(core::entity::AttributeWriter& w, const Id& id, std::string_view name, std::string_view abbreviation,
                   std::string_view category);

// The checklist resource (type "air_rescuer_checklist") with its items.
std::string ChecklistResource(const ChecklistHeaderView& header, const std::vector<ChecklistItemView>& items,
                              const kernel::handlers::UUIDStringsOrEmpty& names);
// The item resource (type "air_rescuer_checklist_item").
std::string ItemResource(const ChecklistItemView& item, const kernel::handlers::UUIDStringsOrEmpty& names);

// 422 "Validation error" with detail and pointer.
kernel::Result<void> Invalid(kernel::http::Exchange& ex, std::string detail, std::string pointer);
// 404 "Not found" with detail, no pointer.
kernel::Result<void> NotFound(kernel::http::Exchange& ex, std::string detail);
// A service failure answered by the roster mapping under title.
kernel::Result<void> ServiceFailure(kernel::http::Exchange& ex, std::string_view title, const kernel::Error& err,
                                    std::string_view not_found_detail = {});

}  // namespace inspections::air_rescuer_checklist
