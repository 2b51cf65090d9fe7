/*
 * Builds the health insurance company catalog and fills in each company's federal state and land
 * from two other tables. The entity's page hook, LookUpCompanyDetails, runs before the rows are
 * shown: it gathers the state texts and land ids of the page and resolves each kind with at most
 * one statement. The result is a CompanyDetails, which the computed fields then search row by row
 * without touching the database. Matching works only because StateKey and LandKey normalise both
 * the stored value and the value read back from SQL. Whether the two tables exist is remembered in
 * one process-wide atomic.
 */
#include "catalogs/health_insurance_companies.hpp"

#include <algorithm>
#include <any>
#include <atomic>

#include "core/db/migrate.hpp"
#include "core/entity/relations.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace catalogs {

namespace {

namespace e = core::entity;
using Company = HealthInsuranceCompany;

// Whether `lands` and `federal_states` exist: they appear only through the
// start-up migration, so the first answer holds for the process. A failing
// probe is not kept.
enum class CompanyTables : int { Unknown, Present, Absent };
// Shared by all requests without a lock. Two first requests may both probe and both store, which
// costs only a repeated probe.
std::atomic<CompanyTables> g_company_tables{CompanyTables::Unknown};

// True only when both tables exist, since the state statement joins them. An error returns before
// the store, so the next call probes again.
kernel::Result<bool> CompanyDetailTablesExist(const kernel::Context& ctx, core::db::Executor& db) {
  const CompanyTables known = g_company_tables.load();
  if (known != CompanyTables::Unknown) return known == CompanyTables::Present;
  auto lands = core::db::HasTable(ctx, db, "lands");
  if (!lands) return std::unexpected(lands.error());
  // Without `lands` the second probe is skipped and the answer is already false.
  auto states = *lands ? core::db::HasTable(ctx, db, "federal_states") : kernel::Result<bool>(false);
  if (!states) return std::unexpected(states.error());
  g_company_tables.store(*states ? CompanyTables::Present : CompanyTables::Absent);
  return *states;
}

// The distinct non-empty keys of texts, first occurrence kept.
std::vector<std::string> CompanyDistinctKeys(std::span<const std::string> texts, std::string (*key)(std::string_view)) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string k = key(t);
    // Blank texts normalise to an empty key and drop out here. The linear search keeps the input
    // order and suits the short lists of one page.
    if (!k.empty() && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
  }
  return out;
}

// The column order is a contract: column 0 is the key CompanyDetailsBy reads, and columns 1 to 5
// are read by position in ResolveStateDetails. The inner join drops a state whose land is missing
// or deleted, so such a state counts as not found.
constexpr const char* kStateDetailsSql =
    "SELECT LOWER(TRIM(federal_states.name)) AS state_key, LOWER(HEX(lands.id)) AS land_id, "
    "LOWER(HEX(federal_states.id)) AS federal_state_id, federal_states.name AS federal_state, "
    "lands.name AS land_name, lands.land_iso_code AS land_iso_code FROM federal_states "
    "JOIN lands ON lands.id = federal_states.land_id AND lands.deleted_at IS NULL "
    "WHERE federal_states.deleted_at IS NULL AND LOWER(TRIM(federal_states.name)) IN (?)";
// HEX gives the id without dashes, which is the form LandKey produces. Column 0 is both the map
// key and the shown land_id.
constexpr const char* kLandDetailsSql =
    "SELECT LOWER(HEX(lands.id)) AS land_id, lands.name AS land_name, lands.land_iso_code AS land_iso_code "
    "FROM lands WHERE lands.deleted_at IS NULL AND LOWER(HEX(lands.id)) IN (?)";

// The details of the distinct keys of texts, by the key of each row's first
// column (the first row of a key wins): one statement, none when no key is
// left or the tables are missing; a failed probe or read fails.
template <class D, class Make>
kernel::Result<std::map<std::string, D, std::less<>>> CompanyDetailsBy(const kernel::Context& ctx,
                                                                       core::db::Executor& db,
                                                                       std::span<const std::string> texts,
                                                                       std::string (*key)(std::string_view),
                                                                       const char* sql, Make make) {
  std::map<std::string, D, std::less<>> out;
  const auto keys = CompanyDistinctKeys(texts, key);
  // Tested before the probe, so a page that names nothing causes no database call at all.
  if (keys.empty()) return out;
  auto present = CompanyDetailTablesExist(ctx, db);
  if (!present) return std::unexpected(present.error());
  if (!*present) return out;
  auto rows = db.Query(ctx, sql, {core::db::In(keys)});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // The row's text goes through the same key function as the lookups, so a difference between
    // SQL's and this program's trimming or lower-casing cannot leave an entry under a key nobody
    // asks for.
    std::string k = key(row.Get<std::string>(0));
    // emplace leaves an existing entry alone, which is what lets the first row of a key win.
    if (!k.empty()) out.emplace(std::move(k), make(row));
  }
  return out;
}

// The details of the page's rows; a failed lookup fails the read.
kernel::Result<kernel::AnyValue> LookUpCompanyDetails(const kernel::Context& ctx, core::db::Executor& db,
                                              std::span<const Company> rows) {
  std::vector<std::string> states, lands;
  for (const auto& r : rows) {
    // Empty states may go in, as CompanyDistinctKeys discards them; an unset land id is skipped
    // here, before it is turned into text.
    states.push_back(r.state);
    if (!r.land_id.Empty()) lands.push_back(r.land_id.ToString());
  }
  CompanyDetails found;
  auto s = ResolveStateDetails(ctx, db, states);
  if (!s) return std::unexpected(s.error());
  found.states = std::move(*s);
  auto l = ResolveLandDetails(ctx, db, lands);
  if (!l) return std::unexpected(l.error());
  found.lands = std::move(*l);
  // The type stored here must stay CompanyDetails, because the computed fields below take their
  // lookup result as that type.
  return std::any(std::move(found));
}

// Never fails: an unknown or empty state gives a shared detail with all texts empty, which callers
// treat as nothing to show. The reference points into found or to the static, so it must not
// outlive found.
const StateDetail& CompanyStateOf(const Company& c, const CompanyDetails& found) {
  static const StateDetail none;
  auto it = found.states.find(StateKey(c.state));
  return it == found.states.end() ? none : it->second;
}
// Looks only at the company's own land; the fallback between state and land is chosen in the
// computed fields.
const LandDetail& CompanyLandOf(const Company& c, const CompanyDetails& found) {
  static const LandDetail none;
  if (c.land_id.Empty()) return none;
  auto it = found.lands.find(LandKey(c.land_id.ToString()));
  return it == found.lands.end() ? none : it->second;
}

// The attribute key with value, left out when empty.
void ShowCompanyText(e::AttributeWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Text(key, value);
}

}  // namespace

// For example, " THÜRINGEN " becomes "thüringen"; lower-casing ASCII alone would leave the "Ü" and
// miss the match.
std::string StateKey(std::string_view name) { return kernel::text::ToLowerUnicode(kernel::text::TrimSpace(name)); }

// For example, " 0A1B-2C " becomes "0a1b2c". Nothing checks length or digits; a malformed id
// simply matches no row.
std::string LandKey(std::string_view id) {
  std::string key = kernel::text::ToLowerASCII(kernel::text::TrimSpace(id));
  std::erase(key, '-');
  return key;
}

kernel::Result<std::map<std::string, StateDetail, std::less<>>> ResolveStateDetails(
    const kernel::Context& ctx, core::db::Executor& db, std::span<const std::string> names) {
  // Fields start at column 1, because column 0 holds the normalised name used as the key.
  return CompanyDetailsBy<StateDetail>(ctx, db, names, StateKey, kStateDetailsSql, [](const core::db::Row& row) {
    return StateDetail{.land_id = row.Get<std::string>(1),
                       .federal_state_id = row.Get<std::string>(2),
                       .federal_state = row.Get<std::string>(3),
                       .land_name = row.Get<std::string>(4),
                       .land_iso_code = row.Get<std::string>(5)};
  });
}

kernel::Result<std::map<std::string, LandDetail, std::less<>>> ResolveLandDetails(const kernel::Context& ctx,
                                                                                  core::db::Executor& db,
                                                                                  std::span<const std::string> ids) {
  return CompanyDetailsBy<LandDetail>(ctx, db, ids, LandKey, kLandDetailsSql, [](const core::db::Row& row) {
    return LandDetail{.land_id = row.Get<std::string>(0),
                      .land_name = row.Get<std::string>(1),
                      .land_iso_code = row.Get<std::string>(2)};
  });
}

const e::Entity<Company>& HealthInsuranceCompanyEntity() {
  // The shared shape of the optional text columns; name and note are spelled out below because
  // their column rules differ.
  auto text = [](std::string json, std::string Company::*member, std::int64_t size) {
    return e::Attr(json, member).Size(size).OmitEmpty().Searchable().Sortable();
  };
  // Built once on the first call and kept for the life of the process, so the returned reference
  // stays valid.
  static const e::Entity<Company> entity{
      .type = "health_insurance_company",
      .table = "health_insurance_companies",
      .route = "/health-insurance-companies",
      .permission = "health_insurance_companies",
      .errors = {.module = "17", .prefix = "HEALTH_INSURANCE_COMPANY"},
      .fields =
          {
              // The company's own land as stored, else its state's land.
              e::Computed("land_id",
                          [](const Company& c, const CompanyDetails& f, e::AttributeWriter& w) {
                            // The company's own id is shown even when no live land matches it, as
                            // it does not depend on the lookup.
                            ShowCompanyText(w, "land_id",
                                            c.land_id.Empty() ? CompanyStateOf(c, f).land_id : c.land_id.ToString());
                          }),
              e::Computed("federal_state_id",
                          [](const Company& c, const CompanyDetails& f, e::AttributeWriter& w) {
                            ShowCompanyText(w, "federal_state_id", CompanyStateOf(c, f).federal_state_id);
                          }),
              e::Computed("federal_state",
                          [](const Company& c, const CompanyDetails& f, e::AttributeWriter& w) {
                            // Shows the name as spelled in `federal_states`; the company's own
                            // free text appears separately as state.
                            ShowCompanyText(w, "federal_state", CompanyStateOf(c, f).federal_state);
                          }),
              // The state's land wins over the company's own.
              e::Computed("land_name",
                          [](const Company& c, const CompanyDetails& f, e::AttributeWriter& w) {
                            // The order is the reverse of land_id's: a company with own land A and
                            // a state lying in land B shows A's id with B's name.
                            const auto& state = CompanyStateOf(c, f).land_name;
                            // Written directly rather than through ShowCompanyText, so land_name
                            // is present even when it is empty.
                            w.Text("land_name", state.empty() ? CompanyLandOf(c, f).land_name : state);
                          }),
              e::Computed("land_iso_code",
                          [](const Company& c, const CompanyDetails& f, e::AttributeWriter& w) {
                            // Chosen separately from the name: a state's land that has a name but
                            // no ISO code still falls back to the own land's code.
                            const auto& state = CompanyStateOf(c, f).land_iso_code;
                            ShowCompanyText(w, "land_iso_code",
                                            state.empty() ? CompanyLandOf(c, f).land_iso_code : state);
                          }),
              e::Attr("name", &Company::name).Size(128).NotNull().Required().Searchable().Sortable(),
              e::SortKey(&Company::sortkey),
              // Stored here in column order, shown first (above).
              e::Attr("land_id", &Company::land_id)
                  .Index()
                  .ShownBy([](const Company&, const CompanyDetails&, e::AttributeWriter&) {}),
              text("state", &Company::state, 128),
              text("address", &Company::address, 256),
              text("mobile_number", &Company::mobile_number, 20),
              text("email", &Company::email, 128),
              e::Attr("note", &Company::note).Type("text").OmitEmpty().Searchable().Sortable(),
              e::Active(&Company::is_active),
          },
      .rules = {.first_refusal_only = true},
      .hooks = {.page_lookup = LookUpCompanyDetails},
      .audit = {.omit_empty = true},
  };
  return entity;
}

}  // namespace catalogs
