#include "org/federal_state.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/entity/parts.hpp"
#include "core/entity/relations.hpp"
#include "core/db/migrate.hpp"
#include "kernel/sortkey.hpp"
#include "kernel/translate.hpp"
#include "org/places.hpp"

namespace org {

namespace {

namespace e = core::entity;

// Which of the usage check's tables and columns exist, as probed once.
struct UsageSchema {
  bool state_names = false;  // federal_states.name
  struct Referrer {
    const char* table;
    const char* module;
    bool present = false;
    bool by_id = false;     // federal_state_id
    bool by_state = false;  // state, the free-text name
    bool deleted_at = false;
  };
  std::vector<Referrer> referrers = {
      {"insurance_patient_data", "insurance patient data"},
      {"health_insurance_companies", "health insurance companies"},
      {"icaos", "icaos"},
  };
};

// A failed probe fails: a table taken for missing would let the delete of
// a state still in use through.
kernel::Result<UsageSchema> ProbeUsage(const kernel::Context& ctx, core::db::Executor& db) {
  UsageSchema s;
  std::optional<kernel::Error> failed;  // the first failed probe
  auto has = [&](kernel::Result<bool> probe) {
    if (probe) return *probe;
    if (!failed) failed = probe.error();
    return false;
  };
  s.state_names = has(core::db::HasTable(ctx, db, "federal_states")) &&
                  has(core::db::HasColumn(ctx, db, "federal_states", "name"));
  for (auto& r : s.referrers) {
    if (failed) break;
    r.present = has(core::db::HasTable(ctx, db, r.table));
    if (!r.present) continue;
    r.by_id = has(core::db::HasColumn(ctx, db, r.table, "federal_state_id"));
    // ICAO locations are matched by id alone.
    r.by_state = std::string_view(r.table) != "icaos" && has(core::db::HasColumn(ctx, db, r.table, "state"));
    r.deleted_at = has(core::db::HasColumn(ctx, db, r.table, "deleted_at"));
  }
  if (failed) return std::unexpected(*failed);
  return s;
}

// The probes of the mounted routes, written once as they go up.
struct UsageSlot {
  std::mutex mutex;
  std::shared_ptr<const UsageSchema> schema;
};
UsageSlot& Usage() {
  static UsageSlot slot;
  return slot;
}

// The trimmed name of the row, deleted or not; empty when there is none.
kernel::Result<std::string> StateName(const kernel::Context& ctx, core::db::Executor& db, const kernel::Id& id) {
  auto rows = db.Query(ctx, "SELECT `name` FROM `federal_states` WHERE `id` = ? LIMIT 1", {id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::string();
  return e::parts::Trim(rows->front().Get<std::string>(0));
}

// Refuses the delete of a federal state that other records still use, by id
// or by its name as free text; soft-deleted users do not count.
kernel::Result<void> EnsureStateUnused(const kernel::Context& ctx, core::db::Executor& db, const kernel::Id& id) {
  if (id.Empty()) return {};
  std::shared_ptr<const UsageSchema> schema;
  {
    std::lock_guard lock(Usage().mutex);
    schema = Usage().schema;
  }
  if (!schema) {
    auto probed = ProbeUsage(ctx, db);
    if (!probed) return std::unexpected(probed.error());
    schema = std::make_shared<const UsageSchema>(std::move(*probed));
  }
  std::string name;
  if (schema->state_names) {
    auto read = StateName(ctx, db, id);
    if (!read) return std::unexpected(read.error());
    name = std::move(*read);
  }
  std::vector<std::string> used_by;
  for (const auto& r : schema->referrers) {
    if (!r.present) continue;
    std::string conditions;
    core::db::Params params;
    if (r.by_id) {
      conditions = "`federal_state_id` = ?";
      params.emplace_back(id);
    }
    if (r.by_state && !name.empty()) {
      conditions += std::string(conditions.empty() ? "" : " OR ") + "LOWER(TRIM(`state`)) = LOWER(TRIM(?))";
      params.emplace_back(name);
    }
    if (conditions.empty()) continue;
    std::string sql = "SELECT COUNT(*) FROM `" + std::string(r.table) + "` WHERE (" + conditions + ")";
    if (r.deleted_at) sql += " AND `deleted_at` IS NULL";
    auto count = db.QueryOne(ctx, sql, std::move(params));
    if (!count) return std::unexpected(count.error());
    if (count->Get<std::int64_t>(0) > 0) used_by.emplace_back(r.module);
  }
  if (used_by.empty()) return {};
  return std::unexpected(kernel::apperrors::NewDeleteConflictError(used_by));
}

// The country filters of the list and the datatable.
kernel::Result<std::vector<kernel::jsonapi::ErrorObject>> CountryFilter(const kernel::http::Exchange& ex,
                                                                        e::Condition& where) {
  std::vector<kernel::jsonapi::ErrorObject> refused;
  const std::string land_id = e::parts::Trim(ex.Query("land_id").value_or(""));
  if (!land_id.empty()) {
    auto id = kernel::Id::Parse(land_id);
    if (!id) {
      refused.push_back(e::parts::Invalid("land_id is invalid UUID", "/query/land_id"));
      return refused;
    }
    where.And("`federal_states`.`land_id` = ?", {*id});
  }
  std::string land_name = e::parts::Trim(ex.Query("land_name").value_or(""));
  if (land_name.empty()) land_name = e::parts::Trim(ex.Query("filter[land_name]").value_or(""));
  if (!land_name.empty()) {
    // Only states of a live country whose name matches.
    where.And(
        "EXISTS (SELECT 1 FROM `lands` `filter_land` WHERE `filter_land`.`id` = `federal_states`.`land_id` AND "
        "`filter_land`.`deleted_at` IS NULL AND `filter_land`.`name` LIKE ?)",
        {"%" + land_name + "%"});
  }
  return refused;
}

// The sort allow-list: "sortkey" takes the Catalog order, so only
// "sort_key" reaches the bare sort key.
std::vector<kernel::sortkey::SortRule> StateSortRules() {
  return PlaceSortRules("federal_states", "name",
                        {{{"name"}, "name"},
                         {{"sortkey", "sort_key"}, "sortkey"},
                         {{"is_active"}, "is_active"},
                         {{"created_at"}, "created_at"},
                         {{"updated_at"}, "updated_at"}});
}

// A joined attribute of the live country, left out when empty.
e::Field<FederalState> CountryAttribute(const char* json, std::string FederalState::*member, const char* column) {
  auto f = e::Joined(json, member, "COALESCE(`state_land`.`" + std::string(column) + "`, '')",
                     "LEFT JOIN `lands` `state_land` ON `state_land`.`id` = `federal_states`.`land_id` AND "
                     "`state_land`.`deleted_at` IS NULL");
  f.omit_empty = true;
  return f;
}

}  // namespace

void ProbeFederalStateUsage(const kernel::Context& ctx, core::db::Executor& db) {
  // A failed probe is not kept: the first delete probes again.
  auto probed = ProbeUsage(ctx, db);
  if (!probed) return;
  auto schema = std::make_shared<const UsageSchema>(std::move(*probed));
  std::lock_guard lock(Usage().mutex);
  Usage().schema = std::move(schema);
}

const e::Entity<FederalState>& FederalStateEntity() {
  static const e::Entity<FederalState> entity{
      .type = "federal_state",
      .table = "federal_states",
      .route = "/federal-state",
      .permission = "federal_state",
      .errors = {.module = "12",
                 .prefix = "FEDERAL_STATE",
                 .table = PlaceErrorTable(
                     "FEDERAL_STATE", {{422, e::Detail, {"land_id is invalid uuid"}, "FEDERAL_STATE_LAND_ID_INVALID"}},
                     {})},
      .fields =
          {
              e::Attr("name", &FederalState::name).Size(128).NotNull().Required().Searchable().Sortable(),
              e::Attr("note", &FederalState::note).Type("text").OmitEmpty(),
              e::Attr("land_id", &FederalState::land_id).BlankRefused().Rules(e::Write::Create, "required"),
              CountryAttribute("land_name", &FederalState::land_name, "name"),
              CountryAttribute("land_iso_code", &FederalState::land_iso_code, "land_iso_code"),
              e::SortKey(&FederalState::sortkey),
              e::Active(&FederalState::is_active),
          },
      .sort = StateSortRules(),
      .foreign_keys = {{.columns = {"land_id"}, .ref_table = "lands"}},
      .rules = {.omit_empty_authors = true},
      .hooks = {.after_guard = EnsureStateUnused},
      .list = {.search = {"filter[search]", "filter[name]"},
               .page = {"page[number]"},
               .size = {"page[size]"},
               .pick = e::FirstNumber,
               .non_positive = e::ReadAll,
               .datatable = {.search = {"search", "filter[search]", "filter[name]"}},
               .query_filter = CountryFilter},
      .routes = {.param = "id"},
      .audit = {.shown = {e::CreatedAt, e::UpdatedAt, e::CreatedBy, e::UpdatedBy, e::DeletedBy, e::DeletedAt}},
  };
  return entity;
}

}  // namespace org
