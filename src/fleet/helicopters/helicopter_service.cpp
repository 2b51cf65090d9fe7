// The helicopter service's plain operations: the AOG rule before the store's
// writes, the sort allow-list of the list, the rest passed through.
#include "fleet/helicopters/helicopter_service.hpp"

#include "fleet/helicopters/helicopter_repository.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace fleet {

// A value outside the allow-list becomes "", which selects the store's default order, so an
// unknown sort is not an error.
std::string normalizeHelicopterSort(std::string_view sort) {
  return kernel::sortkey::NormalizeSortByRules(sort, HelicopterSortRules());
}

// " d-hxyz " becomes "D-HXYZ". Create, Update and ExistsByIdentifier below hand identifiers on as
// given, without calling this.
std::string normalizeHelicopterIdentifier(std::string_view identifier) {
  return kernel::text::ToUpperUnicode(kernel::text::TrimSpace(identifier));
}

// Set decides, not the value, so a patch to 0 is applied while an absent one keeps the stored key.
// Only h in memory changes; the caller still has to write it.
void HelicopterService::ApplySortKeyPatch(Helicopter* h, const SortKeyPatch& patch) const {
  if (!h || !patch.Set) return;
  h->sortkey = patch.Value;
}

// The rule runs before the write and changes the caller's h, so the row stored and the object held
// agree; h stays changed even if the store fails.
kernel::Result<void> HelicopterService::Create(const kernel::Context& ctx, Helicopter& h) {
  h.EnforceAOGInactive();
  return repo_->Create(ctx, h);
}

kernel::Result<void> HelicopterService::Update(const kernel::Context& ctx, Helicopter& h) {
  h.EnforceAOGInactive();
  return repo_->Update(ctx, h);
}

kernel::Result<void> HelicopterService::Delete(const kernel::Context& ctx, const Id& id) {
  return repo_->Delete(ctx, id);
}

kernel::Result<bool> HelicopterService::ExistsByIdentifier(const kernel::Context& ctx, std::string_view identifier,
                                                           const Id& exclude) {
  return repo_->ExistsByIdentifier(ctx, identifier, exclude);
}

kernel::Result<std::optional<Helicopter>> HelicopterService::GetByID(const kernel::Context& ctx, const Id& id) {
  return repo_->GetByID(ctx, id);
}

kernel::Result<BookedHelicopters> HelicopterService::InUseByAircraftIDs(const kernel::Context& ctx,
                                                                        const std::vector<Id>& ids) {
  return repo_->InUseByAircraftIDs(ctx, ids);
}

kernel::Result<bool> HelicopterService::IsInUse(const kernel::Context& ctx, const Id& id) {
  return repo_->IsInUse(ctx, id);
}

kernel::Result<HelicopterPage> HelicopterService::List(const kernel::Context& ctx, const helicopter::ListQuery& query) {
  // The query is const, so a copy carries the mapped sort; the other criteria reach the store
  // unchanged.
  helicopter::ListQuery mapped = query;
  mapped.sort = normalizeHelicopterSort(query.sort);
  return repo_->List(ctx, mapped);
}

// Each successful call raises the stored sequence, so this draws a number and does not merely
// preview it.
kernel::Result<ReportNumber> HelicopterService::NextReportNumber(const kernel::Context& ctx, const Id& id) {
  return repo_->NextReportNumber(ctx, id);
}

}  // namespace fleet
