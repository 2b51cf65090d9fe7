#include "core/schema/automigrate.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "core/db/migrate.hpp"
#include "core/db/migrate_internal.hpp"
#include "core/schema/probe_cache.hpp"
#include "kernel/log.hpp"
#include "kernel/uuid.hpp"

namespace core::schema {

namespace db = core::db;

namespace {

// Rows of one multi-row insert; keeps the placeholder count far below the
// server's limit however many users there are.
constexpr std::size_t kInsertBatch = 1000;

// The columns of the item layout of flight_prep_checks.
constexpr std::array<std::string_view, 3> kPrepItemColumns = {"flight_prep_item_id", "is_done", "note"};

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

kernel::Result<void> Done(const kernel::Result<db::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// One migration run: the executor, the probe cache of the run and the
// declared tables.
class Migration {
 public:
  Migration(const kernel::Context& ctx, db::Executor& ex, const db::MigrationList& tables)
      : ctx_(ctx), db_(ex), cache_(ex), tables_(tables) {}

  kernel::Result<void> Run() {
    if (auto ok = LegacyRenames(); !ok) return ok;
    if (auto ok = FillBlankTimezones(); !ok) return ok;
    if (auto ok = KeepOnePrepCheckPerInspection(); !ok) return ok;
    auto before_change = [this](const db::Table& t) { return BeforeTableChange(t); };
    if (auto ok = db::MigrateTables(ctx_, db_, tables_, before_change); !ok) return ok;
    if (auto ok = MakeRosterCrewKeyCountLiveRows(); !ok) return ok;
    if (auto ok = Drops(); !ok) return ok;
    if (auto ok = ReworkFlightPrepChecks(); !ok) return ok;
    if (auto ok = BlankUserNamesToNull(); !ok) return ok;
    if (auto ok = BackfillUserRoles(); !ok) return ok;
    if (auto ok = BackfillBaseCategories(); !ok) return ok;
    if (auto ok = BackfillMissionTypes(); !ok) return ok;
    if (auto ok = AlignFlightDataHospitalConstraints(); !ok) return ok;
    return BlankMissionCodesToNull();
  }

 private:
  bool HasTable(std::string_view table) { return cache_.HasTable(ctx_, table); }
  bool HasColumn(std::string_view table, std::string_view column) { return cache_.HasColumn(ctx_, table, column); }

  const db::Table* Declared(std::string_view table) const {
    const auto& all = tables_.Tables();
    auto it = std::find_if(all.begin(), all.end(), [&](const db::Table& t) { return t.name == table; });
    return it == all.end() ? nullptr : &*it;
  }

  // ---- step 1 ----

  kernel::Result<void> RenameColumnIfLegacy(std::string_view table, std::string_view from, std::string_view to) {
    if (!HasColumn(table, from) || HasColumn(table, to)) return {};
    return db::RenameColumn(ctx_, db_, table, from, to);
  }

  kernel::Result<void> RenameTableIfLegacy(std::string_view from, std::string_view to) {
    if (!HasTable(from) || HasTable(to)) return {};
    return db::RenameTable(ctx_, db_, from, to);
  }

  kernel::Result<void> LegacyRenames() {
    if (auto ok = RenameColumnIfLegacy("flight_data", "hook_realeases", "hook_releases"); !ok) return ok;
    if (auto ok = RenameTableIfLegacy("hems_duty_rosters", "duty_rosters"); !ok) return ok;
    if (auto ok = RenameTableIfLegacy("hems_duty_roster_crews", "duty_roster_crews"); !ok) return ok;
    return RenameColumnIfLegacy("duty_rosters", "hems_base_id", "base_id");
  }

  // An older users table may hold NULL or blank time zones; the column
  // becomes NOT NULL below, which the server refuses (data truncated) while
  // such rows remain, so they are set to "UTC" first.
  kernel::Result<void> FillBlankTimezones() {
    if (!HasColumn("users", "timezone")) return {};
    return Done(
        db_.Exec(ctx_, "UPDATE `users` SET `timezone` = ? WHERE `timezone` IS NULL OR `timezone` = ''", {"UTC"}));
  }

  // The item layout of flight_prep_checks held one row per item of an
  // inspection; the declared layout holds one per inspection, under a unique
  // index that such rows would refuse, and the rework below drops the item
  // columns. So while they are still there, the table as it stands is first
  // copied once into flight_prep_checks_legacy, and then only the most
  // recently updated row of each inspection (then the highest id) stays.
  kernel::Result<void> KeepOnePrepCheckPerInspection() {
    constexpr std::string_view table = "flight_prep_checks";
    constexpr std::string_view legacy = "flight_prep_checks_legacy";
    if (Declared(table) == nullptr || !HasTable(table) || !HasColumn(table, "flight_inspection_id")) return {};
    if (std::none_of(kPrepItemColumns.begin(), kPrepItemColumns.end(),
                     [&](std::string_view c) { return HasColumn(table, c); })) {
      return {};
    }
    std::uint64_t copied = 0;
    auto kept = db::HasTable(ctx_, db_, legacy);
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) {
      // Filled under a passing name and renamed once complete, so that a run
      // cut short never leaves a partial copy under the final name.
      constexpr std::string_view staging = "flight_prep_checks_legacy_copy";
      auto stale = db::HasTable(ctx_, db_, staging);
      if (!stale) return std::unexpected(stale.error());
      if (*stale) {
        if (auto ok = db::DropTable(ctx_, db_, staging); !ok) return ok;
      }
      auto created = db_.Exec(ctx_, "CREATE TABLE " + db::QuoteIdent(staging) + " LIKE " + db::QuoteIdent(table));
      if (!created) return std::unexpected(created.error());
      auto filled =
          db_.Exec(ctx_, "INSERT INTO " + db::QuoteIdent(staging) + " SELECT * FROM " + db::QuoteIdent(table));
      if (!filled) return std::unexpected(filled.error());
      copied = filled->affected_rows;
      if (auto ok = db::RenameTable(ctx_, db_, staging, legacy); !ok) return ok;
    }
    // q is a newer row of p's inspection: updated later (a time before none),
    // or updated at the same time with a higher id.
    std::string newer = "q.`id` > p.`id`";
    if (HasColumn(table, "updated_at")) {
      newer =
          "(q.`updated_at` > p.`updated_at` OR (p.`updated_at` IS NULL AND q.`updated_at` IS NOT NULL) OR "
          "(q.`updated_at` <=> p.`updated_at` AND q.`id` > p.`id`))";
    }
    auto removed = db_.Exec(ctx_, "DELETE p FROM " + db::QuoteIdent(table) + " p JOIN " + db::QuoteIdent(table) +
                                      " q ON q.`flight_inspection_id` = p.`flight_inspection_id` AND " + newer);
    if (!removed) return std::unexpected(removed.error());
    if (copied > 0 || removed->affected_rows > 0) {
      kernel::log::Default().Warn(
          "migrate: flight_prep_checks reduced to one row per inspection",
          {{"copied_to", legacy}, {"rows_copied", copied}, {"rows_removed", removed->affected_rows}});
    }
    return {};
  }

  // ---- while the tables are brought up to date ----

  // A backfill that a constraint of a table depends on runs right before the
  // migrator changes that table, after the tables it references. A base
  // whose category is empty would refuse the category's foreign key, and a
  // change of the column's type would pad the empty value to zero bytes, so
  // the bases get their category first.
  kernel::Result<void> BeforeTableChange(const db::Table& t) {
    if (t.name != "bases") return {};
    // Asked directly: the column or the categories may only come now, and the
    // answers of the run's probe cache must hold for the steps after the
    // tables.
    auto column = db::HasColumn(ctx_, db_, "bases", "base_category_id");
    if (!column) return std::unexpected(column.error());
    auto categories = db::HasTable(ctx_, db_, "base_categories");
    if (!categories) return std::unexpected(categories.error());
    if (!*column || !*categories) return {};
    return BackfillBaseCategories();
  }

  // ---- after the tables ----

  // The crew rows' unique key of older databases also counted soft-deleted
  // rows, so saving a roster again (its rows soft-deleted and inserted anew)
  // collided with itself. The declared key ends with live_key, which is NULL
  // on soft-deleted rows; an existing key without it is made anew. Adding a
  // column to a unique key never refuses existing rows.
  kernel::Result<void> MakeRosterCrewKeyCountLiveRows() {
    constexpr std::string_view table = "duty_roster_crews", key = "idx_roster_crew_unique";
    const db::Table* declared = Declared(table);
    if (declared == nullptr) return {};
    auto parts = db_.QueryOne(ctx_,
                              "SELECT COUNT(*), COALESCE(SUM(COLUMN_NAME = 'live_key'), 0) FROM "
                              "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                              "AND INDEX_NAME = ?",
                              {table, key});
    if (!parts) return std::unexpected(parts.error());
    if (parts->Get<std::int64_t>(0) == 0 || parts->Get<std::int64_t>(1) > 0) return {};
    if (auto ok = db::DropIndex(ctx_, db_, table, key); !ok) return ok;
    return db::CreateIndex(ctx_, db_, *declared, key);
  }

  // ---- steps 3 and 4 ----

  kernel::Result<void> DropForeignKeyIfPresent(std::string_view table, std::string_view name) {
    auto present = db::HasForeignKey(ctx_, db_, table, name);
    if (!present) return std::unexpected(present.error());
    if (!*present) return {};
    return db::DropForeignKey(ctx_, db_, table, name);
  }

  kernel::Result<void> DropIndexIfPresent(std::string_view table, std::string_view name) {
    auto present = db::HasIndex(ctx_, db_, table, name);
    if (!present) return std::unexpected(present.error());
    if (!*present) return {};
    return db::DropIndex(ctx_, db_, table, name);
  }

  // A column still bound by a foreign key cannot be dropped, so the keys on
  // it go first.
  kernel::Result<void> DropColumnIfPresent(std::string_view table, std::string_view column) {
    if (!HasColumn(table, column)) return {};
    auto keys = db_.Query(ctx_,
                          "SELECT DISTINCT `constraint_name` FROM information_schema.key_column_usage "
                          "WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ? "
                          "AND referenced_table_name IS NOT NULL",
                          {table, column});
    if (!keys) return std::unexpected(keys.error());
    for (const auto& k : *keys) {
      if (auto ok = db::DropForeignKey(ctx_, db_, table, k.Get<std::string>(0)); !ok) return ok;
    }
    return db::DropColumn(ctx_, db_, table, column);
  }

  kernel::Result<void> Drops() {
    for (auto [table, column] : {std::pair<std::string_view, std::string_view>{"helicopters", "maintenance"},
                                 {"helicopters", "counter"},
                                 {"flight_inspections", "helicopter_id"},
                                 {"flight_inspections", "operation_id"},
                                 {"flights", "mission_type"}}) {
      if (auto ok = DropColumnIfPresent(table, column); !ok) return ok;
    }
    if (HasTable("patient_data")) {
      if (auto ok = DropForeignKeyIfPresent("patient_data", "fk_patient_data_place"); !ok) return ok;
    }
    if (auto ok = DropColumnIfPresent("patient_data", "place_id"); !ok) return ok;
    if (HasTable("places")) return db::DropTable(ctx_, db_, "places");
    return {};
  }

  kernel::Result<void> ReworkFlightPrepChecks() {
    constexpr std::string_view table = "flight_prep_checks";
    const db::Table* declared = Declared(table);
    if (declared == nullptr || !HasTable(table)) return {};
    if (auto ok = DropForeignKeyIfPresent(table, "fk_flight_prep_checks_flight_prep_item"); !ok) return ok;
    if (auto ok = DropIndexIfPresent(table, "uk_flight_prep_checks_inspection_item"); !ok) return ok;
    if (auto ok = DropIndexIfPresent(table, "idx_flight_prep_checks_flight_inspection_sorted"); !ok) return ok;
    for (auto column : kPrepItemColumns) {
      if (auto ok = DropColumnIfPresent(table, column); !ok) return ok;
    }
    for (auto column : {"notam_briefing", "weather_briefing", "operational_flight_plan"}) {
      if (HasColumn(table, column)) continue;
      if (auto ok = db::AddColumn(ctx_, db_, *declared, column); !ok) return ok;
    }
    auto present = db::HasIndex(ctx_, db_, table, "uk_flight_prep_checks_inspection");
    if (!present) return std::unexpected(present.error());
    if (*present) return {};
    return db::CreateIndex(ctx_, db_, *declared, "uk_flight_prep_checks_inspection");
  }

  // ---- steps 5 and 10 ----

  // Makes the column `type` NULL unless it is already so. Runs before blanks
  // are turned into NULL, which a NOT NULL column would refuse.
  kernel::Result<void> MakeNullable(std::string_view table, std::string_view column, std::string_view type) {
    auto current = db_.QueryOne(ctx_,
                                "SELECT `column_type`, `is_nullable` FROM information_schema.columns "
                                "WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ?",
                                {table, column});
    if (!current) return std::unexpected(current.error());
    // A column stored wider than `type` keeps its type and only allows NULL.
    const std::string stored = current->Get<std::string>(0);
    const std::string target = db::Narrows(stored, type) ? stored : std::string(type);
    if (db::CanonicalType(stored) == db::CanonicalType(target) && current->Get<std::string>(1) == "YES") return {};
    return Done(db_.Exec(ctx_, "ALTER TABLE " + db::QuoteIdent(table) + " MODIFY COLUMN " + db::QuoteIdent(column) +
                                   " " + target + " NULL"));
  }

  kernel::Result<void> BlankToNull(std::string_view table, std::string_view column, std::string_view type) {
    if (!HasColumn(table, column)) return {};
    if (auto ok = MakeNullable(table, column, type); !ok) return ok;
    const std::string c = db::QuoteIdent(column);
    return Done(db_.Exec(ctx_, "UPDATE " + db::QuoteIdent(table) + " SET " + c + " = NULL WHERE " + c +
                                   " IS NOT NULL AND TRIM(" + c + ") = ''"));
  }

  kernel::Result<void> BlankUserNamesToNull() { return BlankToNull("users", "username", "varchar(100)"); }
  kernel::Result<void> BlankMissionCodesToNull() { return BlankToNull("flights", "mission_code", "varchar(64)"); }

  // ---- step 6 ----

  kernel::Result<void> BackfillUserRoles() {
    if (!HasColumn("users", "role_id") || !HasTable("user_roles")) return {};
    auto users = db_.Query(ctx_, "SELECT `id`, `role_id` FROM `users` WHERE role_id IS NOT NULL");
    if (!users) return std::unexpected(users.error());
    std::vector<db::Params> rows;
    for (const auto& u : *users) {
      auto id = u.Get<kernel::Id>(0);
      auto role = u.Get<kernel::Id>(1);
      if (id.Empty() || role.Empty()) continue;
      rows.push_back({kernel::uuidv7::MustNew(), id, role});
    }
    for (std::size_t at = 0; at < rows.size(); at += kInsertBatch) {
      std::vector<db::Params> batch(
          rows.begin() + static_cast<std::ptrdiff_t>(at),
          rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + kInsertBatch)));
      auto done = db::Insert(ctx_, db_, "user_roles", {"id", "user_id", "role_id"}, std::move(batch),
                             {.tail = "ON DUPLICATE KEY UPDATE `id` = `id`"});
      if (!done) return std::unexpected(done.error());
    }
    return {};
  }

  // ---- steps 7 and 8 ----

  // INSERT INTO table (columns) SELECT values WHERE NOT EXISTS (a row with the
  // guard columns' values); failures are wrapped as "<what> "<name>": cause".
  kernel::Result<void> InsertIfMissing(std::string_view table, const std::vector<std::string>& columns,
                                       db::Params values, const std::vector<std::string>& guard, db::Params guardValues,
                                       std::string_view what, std::string_view name) {
    std::string cols, where;
    for (const auto& c : columns) cols += (cols.empty() ? "" : ", ") + db::QuoteIdent(c);
    for (const auto& g : guard) where += (where.empty() ? "" : " AND ") + db::QuoteIdent(g) + " = ?";
    const std::string sql = "INSERT INTO " + db::QuoteIdent(table) + " (" + cols + ") SELECT " +
                            db::Placeholders(values.size()) + " FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM " +
                            db::QuoteIdent(table) + " WHERE " + where + ")";
    for (auto& v : guardValues) values.push_back(std::move(v));
    auto done = db_.Exec(ctx_, sql, std::move(values));
    if (!done) return kernel::Fail(std::string(what) + " " + Quoted(name), done.error());
    return {};
  }

  kernel::Result<kernel::Id> IdWhere(std::string_view table, std::string_view column, std::string_view value) {
    auto row = db_.QueryOne(
        ctx_, "SELECT `id` FROM " + db::QuoteIdent(table) + " WHERE " + db::QuoteIdent(column) + " = ? LIMIT 1",
        {value});
    if (!row) return std::unexpected(row.error());
    return row->Get<kernel::Id>(0);
  }

  // Done once a run: before the bases table changes when it has the column
  // and the categories are there, else after the tables.
  kernel::Result<void> BackfillBaseCategories() {
    if (bases_categorised_) return {};
    if (!HasTable("base_categories")) return {};
    const auto now = db::NowUTC();
    for (auto [key, name] : {std::pair<std::string_view, std::string_view>{"regular", "Regular"}, {"hems", "HEMS"}}) {
      auto ok =
          InsertIfMissing("base_categories", {"id", "key", "name", "created_at", "updated_at"},
                          {kernel::uuidv7::MustNew(), key, name, now, now}, {"key"}, {key}, "seed base category", key);
      if (!ok) return ok;
    }
    auto regular = IdWhere("base_categories", "key", "regular");
    if (!regular) return std::unexpected(regular.error());
    if (!HasColumn("bases", "base_category_id")) return {};
    // An empty value of an older varbinary column reads as 16 zero bytes once
    // the column is binary(16).
    auto done = db_.Exec(ctx_,
                         "UPDATE bases SET base_category_id = ? WHERE base_category_id IS NULL OR "
                         "LENGTH(base_category_id) = 0 OR base_category_id = UNHEX(REPEAT('00', 16))",
                         {*regular});
    if (!done) return std::unexpected(done.error());
    bases_categorised_ = true;
    return {};
  }

  kernel::Result<void> BackfillMissionTypes() {
    if (!HasTable("mission_categories")) return {};
    for (auto code : {"HEMS", "CAT", "SPO", "NCO"}) {
      auto ok =
          InsertIfMissing("mission_categories", {"id", "code_type", "name"}, {kernel::uuidv7::MustNew(), code, code},
                          {"code_type"}, {code}, "seed mission category", code);
      if (!ok) return ok;
    }
    auto hems = IdWhere("mission_categories", "code_type", "HEMS");
    if (!hems) return std::unexpected(hems.error());
    if (!HasTable("mission_subcategories")) return {};
    struct Subtype {
      const char* sub_type;
      const char* name;
      const char* task_name;
    };
    for (const auto& s : {Subtype{"PRIM", "Primary mission", "Primary mission task"},
                          Subtype{"SECONDARY", "Secondary mission", "Secondary mission task"}}) {
      auto ok =
          InsertIfMissing("mission_subcategories", {"id", "mission_category_id", "sub_type", "name", "task_name"},
                          {kernel::uuidv7::MustNew(), *hems, s.sub_type, s.name, s.task_name},
                          {"mission_category_id", "sub_type"}, {*hems, s.sub_type}, "seed mission subtype", s.sub_type);
      if (!ok) return ok;
    }
    return {};
  }

  // ---- step 9 ----

  // The hospital column must reference no_icao_codes(id). Keys of the column
  // that point anywhere else are dropped; the declared key is created when no
  // key of the column points at no_icao_codes.
  kernel::Result<void> AlignFlightDataHospitalConstraint(std::string_view column, std::string_view keyName) {
    if (!HasColumn("flight_data", column) || !HasTable("no_icao_codes")) return {};
    auto keys = db_.Query(ctx_,
                          "SELECT constraint_name, referenced_table_name FROM information_schema.key_column_usage "
                          "WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ? AND "
                          "referenced_table_name IS NOT NULL ORDER BY ordinal_position ASC",
                          {"flight_data", column});
    if (!keys) return std::unexpected(keys.error());
    bool aligned = false;
    for (const auto& k : *keys) {
      if (k.Get<std::string>(1) == "no_icao_codes") {
        aligned = true;
        continue;
      }
      if (auto ok = db::DropForeignKey(ctx_, db_, "flight_data", k.Get<std::string>(0)); !ok) return ok;
    }
    if (aligned) return {};
    const db::Table key{.name = "flight_data",
                        .foreign_keys = {{.name = std::string(keyName),
                                          .columns = {std::string(column)},
                                          .ref_table = "no_icao_codes",
                                          .ref_columns = {"id"},
                                          .on_update = db::FkAction::Cascade,
                                          .on_delete = db::FkAction::SetNull}}};
    return db::CreateForeignKey(ctx_, db_, key, keyName);
  }

  kernel::Result<void> AlignFlightDataHospitalConstraints() {
    // The relations FromHospital and ToHospital of the flight data record.
    if (auto ok = AlignFlightDataHospitalConstraint("from_hospital_id", "fk_flight_data_from_hospital"); !ok) return ok;
    return AlignFlightDataHospitalConstraint("to_hospital_id", "fk_flight_data_to_hospital");
  }

  const kernel::Context& ctx_;
  db::Executor& db_;
  SchemaCache cache_;
  const db::MigrationList& tables_;
  bool bases_categorised_ = false;
};

}  // namespace

kernel::Result<void> AutoMigrate(const kernel::Context& ctx, db::Executor& ex, const db::MigrationList& tables) {
  return Migration(ctx, ex, tables).Run();
}

}  // namespace core::schema
