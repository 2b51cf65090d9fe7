/*
 * Checks what callers ask of missions, hands the work to the mission store, and works out on the
 * way back whether a mission's flight data is complete. Creating a mission and updating by flight
 * both pass through CheckType, which settles the type and subtype before anything is written. The
 * reads of missions take their rows from the store and run them through CompleteAll, which asks
 * the flight data service only for forms the store did not bring. Create spans both collaborators,
 * so it opens a transaction and passes its context to each write. Failures travel back as results,
 * and an error from the store or the flight data service is returned unchanged.
 */
#include "flights/mission_service.hpp"

#include <utility>

#include "kernel/text.hpp"

namespace flights {

using kernel::Result;
namespace m = mission;

// Each rule pairs a key with its ascending and descending ORDER BY text. The columns carry their
// table name because the list query joins missions to flights, and both have created_at and
// updated_at; flights.date works only in a query with that join.
const std::vector<kernel::sortkey::SortRule>& MissionSortRules() {
  static const std::vector<kernel::sortkey::SortRule> rules = {
      {{"type"}, "missions.type ASC", "missions.type DESC"},
      {{"flight_date"}, "flights.date ASC", "flights.date DESC"},
      {{"created_at"}, "missions.created_at ASC", "missions.created_at DESC"},
      {{"updated_at"}, "missions.updated_at ASC", "missions.updated_at DESC"},
  };
  return rules;
}

// For example, "-flight_date" gives "flights.date DESC", while "Flight_Date" matches no rule and
// falls back to newest created first.
std::string NormalizeMissionSort(std::string_view sort) {
  std::string order = kernel::sortkey::NormalizeSortByRules(sort, MissionSortRules());
  return order.empty() ? "missions.created_at DESC" : order;
}

MissionService::MissionService(std::shared_ptr<m::Repository> repo, std::shared_ptr<FlightDataService> flight_data,
                               std::shared_ptr<core::db::Pool> pool)
    : repo_(std::move(repo)), flight_data_(std::move(flight_data)), pool_(std::move(pool)) {}

// Expects code already normalised, since the comparison with "HEMS" is case-sensitive. The
// category found is returned so that callers store its id beside the code.
Result<MissionCategory> MissionService::CheckType(const kernel::Context& ctx, const std::string& code,
                                                  const Id& subtype_id) const {
  auto found = repo_->FindCategoryByCode(ctx, code);
  if (!found) return std::unexpected(found.error());
  // A lookup that worked but found nothing, or a category without an id, is an invalid type; a
  // failed lookup has already returned its own error above.
  if (!*found || (*found)->id.Empty()) return kernel::Fail(m::ErrTypeInvalid());
  // Only HEMS takes a subtype, and there it is mandatory. "HEMS" with an empty subtype_id gives
  // ErrSubtypeRequired, "CAT" with one set gives ErrSubtypeForbidden, and "CAT" without one
  // passes.
  if (code == "HEMS") {
    if (subtype_id.Empty()) return kernel::Fail(m::ErrSubtypeRequired());
    // The subtype is tested against the id just found, so one that exists under another category
    // is refused too.
    auto belongs = repo_->SubCategoryBelongsToCategory(ctx, subtype_id, (*found)->id);
    if (!belongs) return std::unexpected(belongs.error());
    if (!*belongs) return kernel::Fail(m::ErrSubtypeInvalid());
  } else if (!subtype_id.Empty()) {
    return kernel::Fail(m::ErrSubtypeForbidden());
  }
  return std::move(**found);
}

// The mission, its placeholder form and the link between them commit
// together. The transaction is opened here and carried in the context; the
// mission store's Create and UpdateFlightDataIDByID and the flight data
// store's Create join it through core::db::DB(ctx, pool). Every other store
// of this module joins a carried transaction the same way, although only
// those three need to: nothing else runs inside this one, so the two
// readings of "the others do not look for it" cannot be told apart.
Result<void> MissionService::Create(const kernel::Context& ctx, Mission* mission) {
  if (!mission) return kernel::Fail(m::ErrRequired());
  if (mission->flight_id.Empty()) return kernel::Fail(m::ErrFlightIDRequired());
  const std::string code = m::NormalizeTypeCode(mission->type);
  auto type = CheckType(ctx, code, mission->subtype_id);
  if (!type) return std::unexpected(type.error());
  // The caller's mission is changed before the transaction starts, so it keeps the normalised code
  // and category id even when a later step fails.
  mission->type = code;
  mission->mission_category_id = type->id;
  // Unlike InTransaction, this refuses to run without a pool, because the writes below must not be
  // left half done.
  if (!pool_) return kernel::Fail(core::db::ErrInvalidDB());
  // Each write in the body must be given tx, not ctx: the stores find the transaction through the
  // context, and a write made with ctx would not be part of it. Returning an error makes the whole
  // creation fail.
  return core::db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> Result<void> {
    if (auto made = repo_->Create(tx, *mission); !made) return made;
    const Id creator = mission->created_by;
    // Without a creator there is nobody to attribute a placeholder to, so the mission is committed
    // alone and its flight_data_id is left as it was.
    if (creator.Empty()) return {};
    FlightData placeholder = m::PlaceholderFor(*mission);
    // Clears the id so that the placeholder gets one of its own: FlightData::BeforeCreate assigns
    // an id only where there is none.
    placeholder.id = Id();
    if (auto made = flight_data_->CreatePlaceholder(tx, &placeholder); !made) return made;
    // The link comes last because it needs the ids of both new rows.
    if (auto linked = repo_->UpdateFlightDataIDByID(tx, mission->id, placeholder.id, creator); !linked) return linked;
    mission->flight_data_id = placeholder.id;
    return {};
  });
}

Result<void> MissionService::CreateType(const kernel::Context& ctx, MissionCategory* c) {
  if (!c) return kernel::Fail(m::ErrRequired());
  c->code_type = m::NormalizeTypeCode(c->code_type);
  c->name = kernel::text::Trimmed(c->name);
  // Tested after trimming, so a name of blanks only is refused like an empty one.
  if (c->code_type.empty() || c->name.empty()) return kernel::Fail(m::ErrTypeInvalid());
  return repo_->CreateCategory(ctx, *c);
}

// The code and the category id come from the same lookup and are written together, so the two
// columns agree. The subtype is passed on even when empty, which is what a type other than HEMS
// requires.
Result<void> MissionService::UpdateByFlightID(const kernel::Context& ctx, const Id& flight_id, std::string_view type,
                                              const Id& subtype_id, std::string_view note, const Id& actor) {
  if (flight_id.Empty()) return kernel::Fail(m::ErrFlightIDRequired());
  const std::string code = m::NormalizeTypeCode(type);
  auto found = CheckType(ctx, code, subtype_id);
  if (!found) return std::unexpected(found.error());
  return repo_->UpdateByFlightID(ctx, flight_id, code, found->id, subtype_id, note, actor);
}

Result<void> MissionService::DeleteByID(const kernel::Context& ctx, const Id& id, const Id& actor) {
  if (id.Empty()) return kernel::Fail(m::ErrMissionIDRequired());
  return repo_->DeleteByID(ctx, id, actor);
}

Result<void> MissionService::DeleteByFlightID(const kernel::Context& ctx, const Id& flight_id, const Id& actor) {
  // An empty id is stopped here, before the store is asked to delete by it.
  if (flight_id.Empty()) return kernel::Fail(m::ErrFlightIDRequired());
  return repo_->DeleteByFlightID(ctx, flight_id, actor);
}

// Works in two passes: first the missing forms are fetched together, then the flags are set from
// the forms. Missions without an id are skipped in both.
Result<void> MissionService::CompleteAll(const kernel::Context& ctx, std::vector<Mission>& ms) const {
  std::vector<Id> unread;
  for (const auto& m : ms) {
    // A form that is loaded but empty means the store looked and found none, so it is not asked
    // for again.
    if (!m.id.Empty() && !m.form.loaded) unread.push_back(m.id);
  }
  if (!unread.empty()) {
    auto forms = flight_data_->GetByMissionIDs(ctx, unread);
    if (!forms) return std::unexpected(forms.error());
    for (auto& m : ms) {
      if (m.id.Empty() || m.form.loaded) continue;
      auto it = forms->find(m.id);
      // A mission absent from the answer is marked loaded with no form, which keeps "none exists"
      // apart from "not read yet".
      m.form = {true, it == forms->end() ? std::nullopt : std::optional<FlightData>(std::move(it->second))};
    }
  }
  for (auto& m : ms) {
    if (m.id.Empty()) continue;
    const std::optional<FlightData>& form = m.form.value;
    // A form that exists but is incomplete, such as a fresh placeholder still lacking required
    // values, leaves the flag false.
    m.has_flight_data = form.has_value() && IsComplete(&*form);
    // Only an empty link is filled in; a stored flight_data_id stays even if the newest form has
    // another id.
    if (form && m.flight_data_id.Empty()) m.flight_data_id = form->id;
  }
  return {};
}

Result<std::vector<Mission>> MissionService::ListByFlightID(const kernel::Context& ctx, const Id& flight_id) {
  if (flight_id.Empty()) return kernel::Fail(m::ErrFlightIDRequired());
  auto rows = repo_->ListByFlightID(ctx, flight_id);
  if (!rows) return std::unexpected(rows.error());
  if (auto done = CompleteAll(ctx, *rows); !done) return std::unexpected(done.error());
  return rows;
}

Result<std::vector<Mission>> MissionService::ListByFlightIDs(const kernel::Context& ctx,
                                                           const std::vector<Id>& flight_ids) {
  // The list of ids is passed on as it is, empty or not.
  auto rows = repo_->ListByFlightIDs(ctx, flight_ids);
  if (!rows) return std::unexpected(rows.error());
  if (auto done = CompleteAll(ctx, *rows); !done) return std::unexpected(done.error());
  return rows;
}

Result<std::optional<Mission>> MissionService::GetByFlightID(const kernel::Context& ctx, const Id& flight_id) {
  if (flight_id.Empty()) return kernel::Fail(m::ErrFlightIDRequired());
  auto row = repo_->GetByFlightID(ctx, flight_id);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    // Wrapped in a vector of one so that a single mission is completed by the same rules as a
    // list.
    std::vector<Mission> one{std::move(**row)};
    if (auto done = CompleteAll(ctx, one); !done) return std::unexpected(done.error());
    return std::optional<Mission>(std::move(one.front()));
  }
  // No mission for the flight is a success holding an empty optional, not an error.
  return row;
}

// An empty flight_id is allowed here, unlike in ListByFlightID. Only the missions of the returned
// page are completed; limit and offset reach the store unchanged.
Result<m::MissionPage> MissionService::List(const kernel::Context& ctx, std::string_view search, std::string_view sort,
                                            const Id& flight_id, std::int64_t limit, std::int64_t offset) {
  auto page = repo_->List(ctx, search, NormalizeMissionSort(sort), flight_id, limit, offset);
  if (!page) return std::unexpected(page.error());
  if (auto done = CompleteAll(ctx, page->missions); !done) return std::unexpected(done.error());
  return page;
}

Result<void> MissionService::InTransaction(const kernel::Context& ctx,
                                           const std::function<Result<void>(const kernel::Context&)>& fn) {
  // Without a pool fn runs directly on ctx, with no transaction around it. Otherwise fn must use
  // the context it is handed for its statements to join.
  if (!pool_) return fn(ctx);
  return core::db::WithTransaction(ctx, *pool_, fn);
}

Result<std::vector<MissionCategory>> MissionService::ListTypes(const kernel::Context& ctx) {
  return repo_->ListCategoriesWithSubCategories(ctx);
}

}  // namespace flights
