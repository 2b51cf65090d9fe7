/*
 * Holds the checks and error answers that inspection stages share. A rule that is broken becomes a
 * ValidationError with its own status and title, while other failures are turned into an answer by
 * FailedAs. The helicopter's flags are read through the reserve aircraft tied to a flight
 * inspection, and CheckCapabilities then compares such flags with the checks a stage records.
 * Database errors are passed up to the caller, not answered here.
 */
#include "inspections/stage.hpp"

#include <array>

#include "kernel/dependency.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace inspections {

namespace db = core::db;

namespace {

// One capability: its part name, the helicopter's flag and the stage's check.
struct CapabilityRule {
  std::string_view part;
  bool HelicopterCapabilities::*fitted;
  InspectionCheck check;
};

// Each row pairs a helicopter flag with the check at the same place in kInspectionChecks, so
// reordering that list means reordering these rows. The size follows the list too: a check added
// there without a row here would leave an empty last rule, whose null member pointer
// CheckCapabilities would follow. The row order also decides which broken rule is reported first.
constexpr std::array<CapabilityRule, kInspectionChecks.size()> kRules = {{
    {"NR1", &HelicopterCapabilities::nr1, kInspectionChecks[0]},
    {"NR2", &HelicopterCapabilities::nr2, kInspectionChecks[1]},
    {"LH", &HelicopterCapabilities::lh, kInspectionChecks[2]},
    {"RH", &HelicopterCapabilities::rh, kInspectionChecks[3]},
    {"MGB", &HelicopterCapabilities::mgb, kInspectionChecks[4]},
    {"IGB", &HelicopterCapabilities::igb, kInspectionChecks[5]},
    {"TGB", &HelicopterCapabilities::tgb, kInspectionChecks[6]},
}};

}  // namespace

// The message is the detail alone, without status or title.
std::string ValidationError::Message() const { return kernel::text::Trimmed(detail_); }

kernel::Error Refusal(int status, std::string title, std::string detail) {
  return kernel::Error(std::make_shared<ValidationError>(status, std::move(title), std::move(detail)));
}

kernel::Error Answered(int status, std::string_view title, std::string detail, std::string_view pointer) {
  return kernel::Error(
      std::make_shared<ValidationError>(status, std::string(title), std::move(detail), std::string(pointer)));
}

// The given title is used only for the 400 branch; a dependency failure takes its status and title
// from the catalogue.
kernel::Error FailedAs(const kernel::Context& ctx, std::string_view title, const kernel::Error& err) {
  // A failure of the database (or another dependency) is the server's: the
  // catalogue's failure answer, never a 400 the client could take for its own.
  if (kernel::dependency::Of(err) != kernel::dependency::Failure::kNone) {
    const auto answer = kernel::apperrors::Translate("", err);
    return Answered(answer->status, answer->title,
                    kernel::apperrors::HiddenErrorText(err, answer->status, answer->message, ctx.Values()));
  }
  return Answered(400, title, kernel::apperrors::ClientErrorText(err, 400, "invalid request", ctx.Values()));
}

kernel::Error AnsweredOrFailed(const kernel::Context& ctx, std::string_view title, const kernel::Error& err) {
  // A refusal keeps its own status and title: a 422 from CheckCapabilities stays 422, where
  // FailedAs would make it a 400.
  if (err.As<ValidationError>()) return err;
  return FailedAs(ctx, title, err);
}

// One error object, built on the first call and shared by later ones. It is a plain error with no
// status of its own, unlike what Refusal builds.
const kernel::Error& ErrHelicopterNotFound() {
  static const kernel::Error e("helicopter not found for flight inspection");
  return e;
}

// Stops at the first broken rule and returns its 422, or nothing when the checks agree with the
// helicopter. With nr1 fitted, a first check that is false or absent is refused. With nr1 not
// fitted, a true one is refused as "NR1 capability not available on this helicopter", but only
// under MissingParts::Refused; otherwise it passes.
std::optional<kernel::Error> CheckCapabilities(const HelicopterCapabilities& caps, const InspectionChecks& checks,
                                               MissingParts missing) {
  for (const auto& rule : kRules) {
    const bool fitted = caps.*rule.fitted;
    const std::optional<bool>& checked = checks.*rule.check.member;
    const std::string title = "Invalid " + std::string(rule.check.name);
    // An absent check counts as false, so a fitted part needs an explicit true.
    if (fitted && !checked.value_or(false)) {
      return Refusal(422, title, std::string(rule.check.name) + " must be true for this helicopter");
    }
    if (missing == MissingParts::Refused && !fitted && checked.value_or(false)) {
      return Refusal(422, title, std::string(rule.part) + " capability not available on this helicopter");
    }
  }
  return std::nullopt;
}

kernel::Result<bool> FlightInspectionExists(const kernel::Context& ctx, db::Executor& x, const Id& id) {
  // An empty id matches nothing, so the query is spared.
  if (id.Empty()) return false;
  auto row = x.QueryOne(ctx, "SELECT count(*) FROM `flight_inspections` WHERE `id` = ?", {id});
  if (!row) return std::unexpected(row.error());
  // count(*) yields a row even when nothing matches, so an unknown id shows as 0 and not as a
  // missing row.
  return row->Get<std::int64_t>(0) > 0;
}

// Goes from the flight inspection to its helicopter through reserve_acs. Deleted reserve aircraft
// are skipped, so an inspection that has only those ends in ErrHelicopterNotFound.
kernel::Result<HelicopterCapabilities> ReadHelicopterCapabilities(const kernel::Context& ctx, db::Executor& x,
                                                                  const Id& flight_inspection_id) {
  auto rows = x.Query(ctx,
                      "SELECT helicopters.nr1, helicopters.nr2, helicopters.lh, helicopters.rh, helicopters.mgb, "
                      "helicopters.igb, helicopters.tgb FROM `helicopters` JOIN `reserve_acs` ra "
                      "ON ra.helicopter_id = helicopters.id WHERE ra.inspection_id = ? AND ra.deleted_at IS NULL "
                      "LIMIT 1",
                      {flight_inspection_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return kernel::Fail(ErrHelicopterNotFound());
  const auto& r = rows->front();
  // The indexes follow the column order of the SELECT above; change both together.
  return HelicopterCapabilities{.nr1 = r.Get<bool>(0),
                                .nr2 = r.Get<bool>(1),
                                .lh = r.Get<bool>(2),
                                .rh = r.Get<bool>(3),
                                .mgb = r.Get<bool>(4),
                                .igb = r.Get<bool>(5),
                                .tgb = r.Get<bool>(6)};
}

// The fallback is returned as given, without passing through the rules, so it must already be a
// finished order.
std::string SortOrder(std::string_view sort, const std::vector<kernel::sortkey::SortRule>& rules,
                      std::string_view fallback) {
  std::string order = kernel::sortkey::NormalizeSortByRules(kernel::text::TrimSpace(sort), rules);
  return order.empty() ? std::string(fallback) : order;
}

kernel::Result<void> CheckFlightInspection(const kernel::Context& ctx, StageProbe& probe, const Id& id) {
  // An empty id is answered 400 before the probe is asked, which keeps it apart from the 404 for a
  // well-formed but unknown id.
  if (id.Empty()) {
    return kernel::Fail(Refusal(400, "Invalid flight_inspection_id", "flight_inspection_id must be a valid UUID"));
  }
  auto exists = probe.FlightInspectionExists(ctx, id);
  // A probe that fails is no refusal: it is passed on as a wrapped error, so that a failed read is
  // not mistaken for a missing inspection.
  if (!exists) return kernel::Fail("failed to check flight inspection", exists.error());
  if (!*exists) {
    return kernel::Fail(Refusal(404, "Flight inspection not found", "The specified flight inspection does not exist"));
  }
  return {};
}

}  // namespace inspections
