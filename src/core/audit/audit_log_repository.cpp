/*
 * Writes audit entries to audit_logs and reads them back in pages. List turns a query into a WHERE
 * text and a parameter list that grow side by side, runs a count and a page select over both, and
 * maps the rows by column position. Filter values travel as parameters, while the sort clause
 * becomes part of the statement and is therefore checked against a fixed set first. A module
 * filter can also match by request path, for rows that carry no module.
 */
#include <algorithm>
#include <utility>

#include "core/audit/audit_log.hpp"
#include "kernel/http/message.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace core::audit {
namespace {

// Modules whose requests are found by path when old entries carry no module.
constexpr std::pair<std::string_view, std::string_view> kModulePathPrefixes[] = {
    {"dul", "/api/v1/dul/"},
    {"opc", "/api/v1/opc/"},
    {"land", "/api/v1/land/"},
    {"role", "/api/v1/roles/"},
    {"user", "/api/v1/users/"},
    {"auth", "/api/v1/auth/"},
    {"base", "/api/v1/bases/"},
    {"icao", "/api/v1/icao/"},
    {"flight", "/api/v1/flights/"},
    {"contact", "/api/v1/contacts/"},
    {"mission", "/api/v1/mission/"},
    {"hospital", "/api/v1/hospital/"},
    {"medicine", "/api/v1/medicine/"},
    {"vocation", "/api/v1/vocation/"},
    {"branding", "/api/v1/branding/"},
    {"facility", "/api/v1/facilities/"},
    {"audit_log", "/api/v1/audit-logs/"},
    {"helicopter", "/api/v1/helicopters/"},
    {"reserve_ac", "/api/v1/reserve-acs/"},
    {"duty_roster", "/api/v1/duty-roster/"},
    {"flight_data", "/api/v1/flight-data/"},
    {"file_manager", "/api/v1/file-manager/"},
    {"patient_data", "/api/v1/patient-data/"},
    {"federal_state", "/api/v1/federal-state/"},
    {"forces_present", "/api/v1/forces-present/"},
    {"master_setting", "/api/v1/master-settings/"},
    {"helicopter_file", "/api/v1/helicopter-files/"},
    {"air_rescuer_checklist", "/api/v1/air-rescuer-checklist/"},
    {"insurance_patient_data", "/api/v1/insurance-patient-data/"},
    {"health_insurance_company", "/api/v1/health-insurance-companies/"},
};

// FromRow reads these columns by index, so a change of order here must be made there too.
constexpr std::string_view kColumns =
    "`id`, `request_id`, `actor_user_id`, `layer`, `module`, `action`, `method`, `path`, `status_code`, `success`, "
    "`ip`, `user_agent`, `message`, `metadata`, `created_at`";

constexpr std::string_view kDefaultOrder = "created_at DESC";

// The ORDER BY clause when it is one the service produces, else the default:
// the clause is written into the statement, so nothing else may pass.
std::string_view OrderClause(std::string_view sort) {
  // "created_at DESC" splits into the key "created_at" and the direction "DESC"; "created_at"
  // alone has no blank and gets the default.
  const auto blank = sort.find(' ');
  if (blank == std::string_view::npos) return kDefaultOrder;
  const std::string_view key = sort.substr(0, blank);
  // Everything after the first blank counts as the direction, so "action ASC, id" yields "ASC, id"
  // and is refused.
  const std::string_view direction = sort.substr(blank + 1);
  if (direction != "ASC" && direction != "DESC") return kDefaultOrder;
  if (std::find(std::begin(kAuditSortKeys), std::end(kAuditSortKeys), key) == std::end(kAuditSortKeys)) {
    return kDefaultOrder;
  }
  // The view points into the caller's string, which must outlive its use.
  return sort;
}

AuditLog FromRow(const db::Row& r) {
  AuditLog e;
  e.id = r.Get<kernel::Id>(0);
  e.request_id = r.Get<std::string>(1);
  // Older deployments may hold other than 16 bytes here: such an actor is
  // shown as none rather than failing the whole page.
  if (const auto actor = r.Get<std::optional<std::string>>(2); actor && actor->size() == kernel::Id::kSize) {
    // The size test above is what allows the result to be dereferenced unchecked.
    e.actor_user_id = *kernel::Id::FromBytes(*actor);
  }
  e.layer = r.Get<std::string>(3);
  e.module = r.Get<std::string>(4);
  e.action = r.Get<std::string>(5);
  e.method = r.Get<std::string>(6);
  e.path = r.Get<std::string>(7);
  e.status_code = r.Get<std::int64_t>(8);
  e.success = r.Get<bool>(9);
  e.ip = r.Get<std::string>(10);
  e.user_agent = r.Get<std::string>(11);
  e.message = r.Get<std::string>(12);
  e.metadata = r.Get<std::optional<std::string>>(13);
  e.created_at = r.Get<std::optional<db::TimePoint>>(14);
  return e;
}

}  // namespace

// Names without a prefix add nothing: {" Flight ", "flight", "xyz"} gives just "/api/v1/flights/".
std::vector<std::string> ModulePathPrefixes(const std::vector<std::string>& modules) {
  std::vector<std::string> out;
  for (const auto& m : modules) {
    const std::string name = kernel::text::ToLowerASCII(kernel::text::TrimSpace(m));
    for (const auto& [module, prefix] : kModulePathPrefixes) {
      if (module != name) continue;
      if (std::find(out.begin(), out.end(), prefix) == out.end()) out.emplace_back(prefix);
      // A module name stands once in the table, so the first match ends the search.
      break;
    }
  }
  return out;
}

kernel::Result<void> AuditRepository::Create(const kernel::Context& ctx, AuditLog& e) {
  // Must run before the values below are collected, so that an id assigned here reaches the row.
  e.BeforeCreate();
  // Values pair with column names by position, so both lists must change together. created_at is
  // passed as a value of its own, with the insert's timestamp option off.
  auto done = db::Insert(ctx, *pool_, AuditLog::TableName(),
                         {"id", "request_id", "actor_user_id", "layer", "module", "action", "method", "path",
                          "status_code", "success", "ip", "user_agent", "message", "metadata", "created_at"},
                         {{e.id, e.request_id, e.actor_user_id, e.layer, e.module, e.action, e.method, e.path,
                           e.status_code, e.success, e.ip, e.user_agent, e.message, e.metadata, e.created_at}},
                         db::InsertOptions{.timestamps = false});
  if (!done) return std::unexpected(done.error());
  return {};
}

kernel::Result<AuditLogPage> AuditRepository::List(const kernel::Context& ctx, const AuditListQuery& q) {
  // Each block below adds its condition and its parameters together, because the placeholders are
  // filled in the order they appear in the statement.
  std::vector<std::string> conditions;
  db::Params params;
  if (!q.filter.empty()) {
    conditions.emplace_back(
        "LOWER(`request_id`) LIKE ? OR LOWER(`layer`) LIKE ? OR LOWER(`action`) LIKE ? OR LOWER(`method`) LIKE ? OR "
        "LOWER(`path`) LIKE ? OR LOWER(`message`) LIKE ?");
    // Columns and search text are both lower-cased, so the match ignores case.
    const std::string like = "%" + kernel::text::ToLowerUnicode(q.filter) + "%";
    // One copy for each of the six placeholders above; another searched column needs another copy.
    for (int i = 0; i < 6; ++i) params.emplace_back(like);
  }
  if (!q.methods.empty()) {
    conditions.emplace_back("UPPER(`method`) IN (?)");
    // The whole list is a single parameter for the single placeholder.
    params.push_back(db::In(q.methods));
  }
  if (!q.modules.empty()) {
    const auto prefixes = ModulePathPrefixes(q.modules);
    if (prefixes.empty()) {
      conditions.emplace_back("LOWER(`module`) IN (?)");
      params.push_back(db::In(q.modules));
    } else {
      std::string by_path;
      for (std::size_t i = 0; i < prefixes.size(); ++i)
        by_path += i == 0 ? "LOWER(`path`) LIKE ?" : " OR LOWER(`path`) LIKE ?";
      // For {"flight"} this matches rows whose module is "flight", and rows with a null or empty
      // module whose path starts with "/api/v1/flights/". A row naming another module is not
      // matched by its path.
      conditions.push_back("LOWER(`module`) IN (?) OR ((`module` IS NULL OR `module` = '') AND (" + by_path + "))");
      params.push_back(db::In(q.modules));
      // These follow the module list, as their placeholders do in the condition.
      for (const auto& p : prefixes) params.emplace_back(p + "%");
    }
  }
  if (!q.actions.empty()) {
    conditions.emplace_back("LOWER(`action`) IN (?)");
    params.push_back(db::In(q.actions));
  }
  std::string where;
  // Each condition gets its own parentheses because some contain OR, which binds weaker than AND;
  // without them a row could match on one alternative and escape the other filters.
  for (std::size_t i = 0; i < conditions.size(); ++i) where += (i == 0 ? " WHERE (" : " AND (") + conditions[i] + ")";

  auto& executor = db::DB(ctx, *pool_);
  auto count = executor.QueryOne(ctx, "SELECT COUNT(*) FROM `audit_logs`" + where, params);
  if (!count) return std::unexpected(count.error());

  // The bounds hold for direct callers too: a limit of 500 becomes 200, 0 becomes 20, and an
  // offset of -5 becomes 0.
  const std::int64_t limit = q.limit <= 0 ? 20 : std::min<std::int64_t>(q.limit, 200);
  const std::int64_t offset = std::max<std::int64_t>(q.offset, 0);
  const std::string_view order = q.sort.empty() ? kDefaultOrder : OrderClause(q.sort);
  // Limit and offset are the last two placeholders of the page statement; the count has neither,
  // so they go into a copy.
  db::Params page_params = params;
  page_params.emplace_back(limit);
  page_params.emplace_back(offset);
  auto rows = executor.Query(ctx,
                             "SELECT " + std::string(kColumns) + " FROM `audit_logs`" + where + " ORDER BY " +
                                 std::string(order) + " LIMIT ? OFFSET ?",
                             std::move(page_params));
  if (!rows) return std::unexpected(rows.error());

  AuditLogPage page;
  page.total = count->Get<std::int64_t>(0);
  page.rows.reserve(rows->size());
  for (const auto& r : *rows) page.rows.push_back(FromRow(r));
  return page;
}

}  // namespace core::audit
