#include "fleet/helicopters/helicopter_repository.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/schema/probe_cache.hpp"
#include "core/schema/record.hpp"
#include "core/schema/reference_guard.hpp"
#include "files/attachments/attachment.hpp"
#include "kernel/sortkey.hpp"
#include "kernel/text.hpp"

namespace fleet {

namespace db = core::db;

const db::ColumnTable<Helicopter>& HelicopterColumns() {
  auto flag = [](std::string name, bool Helicopter::*member) {
    return db::Field(db::Bool(std::move(name)).Type("tinyint(1)").NotNull().Default("0"), member);
  };
  static const db::ColumnTable<Helicopter> t(
      "helicopters",
      db::Fields<Helicopter>({
          db::Field<Helicopter>(db::Id("id").PrimaryKey(), &Helicopter::id),
          db::Field(db::Text("designation", 100).NotNull(), &Helicopter::designation),
          db::Field(db::Text("identifier", 100).NotNull().Unique(), &Helicopter::identifier),
          db::Field(db::Int("report_sequence", 32).NotNull().Default("0"), &Helicopter::report_sequence),
          db::Field(db::Text("type", 100).NotNull(), &Helicopter::type),
          db::Field(db::Int("sortkey", 32), &Helicopter::sortkey),
          db::Field(db::Text("engine_1", 100), &Helicopter::engine_1),
          db::Field(db::Text("engine_2", 100), &Helicopter::engine_2),
          db::Field(db::Decimal("consumption_lt_min", 10, 2).NotNull().Default("0"), &Helicopter::consumption_lt_min),
          flag("nr1", &Helicopter::nr1),
          flag("nr2", &Helicopter::nr2),
          flag("lh", &Helicopter::lh),
          flag("rh", &Helicopter::rh),
          flag("mgb", &Helicopter::mgb),
          flag("igb", &Helicopter::igb),
          flag("tgb", &Helicopter::tgb),
          db::Field(db::Int("utc_offset", 32).NotNull().Default("0"), &Helicopter::utc_offset),
          db::Field(db::Id("foto_attachment_id").Index(), &Helicopter::foto_attachment_id),
          flag("dry", &Helicopter::dry),
          flag("air_on_ground", &Helicopter::air_on_ground),
          db::Field(db::Text("aog_reason").Type("text"), &Helicopter::aog_reason),
          db::Field(db::Text("note").Type("text"), &Helicopter::note),
          db::Field(db::Bool("is_active").Type("tinyint(1)").NotNull().Default("1").Index(), &Helicopter::is_active),
          db::Field<Helicopter>(db::Id("created_by"), &Helicopter::created_by),
          db::Field<Helicopter>(db::Id("updated_by"), &Helicopter::updated_by),
          db::Field<Helicopter>(db::Timestamp("created_at"), &Helicopter::created_at),
          db::Field<Helicopter>(db::Timestamp("updated_at"), &Helicopter::updated_at),
      }),
      {.foreign_keys = {{.name = "fk_helicopters_foto_attachment",
                         .columns = {"foto_attachment_id"},
                         .ref_table = "attachments",
                         .on_update = db::FkAction::Cascade,
                         .on_delete = db::FkAction::SetNull}}});
  return t;
}

// ---- report numbers ----

IdentifierBase splitIdentifierBase(std::string_view identifier) {
  const std::string_view text = kernel::text::TrimSpace(identifier);
  const auto hyphen = text.rfind('-');
  if (hyphen == std::string_view::npos || hyphen == 0 || text.size() - hyphen - 1 != 4) return {};
  const std::string_view base = kernel::text::TrimSpace(text.substr(0, hyphen));
  std::string_view digits = text.substr(hyphen + 1);
  if (base.empty()) return {};
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes "-" but not "+"
  std::int64_t sequence = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  if (ec != std::errc() || end != digits.data() + digits.size() || sequence <= 0) return {};
  return {.base = std::string(base), .sequence = sequence, .ok = true};
}

std::string FormatReportNumber(std::string_view identifier, std::int64_t sequence) {
  const auto split = splitIdentifierBase(identifier);
  const std::string_view base = split.ok ? std::string_view(split.base) : kernel::text::TrimSpace(identifier);
  std::string digits = std::to_string(sequence < 0 ? -sequence : sequence);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size() - (sequence < 0 ? 1 : 0), '0');
  return std::string(base) + "-" + (sequence < 0 ? "-" : "") + digits;
}

// ---- the booking ----

namespace {

// A live reserve aircraft, taken over by a live takeover that has a live
// flight, whose flight inspection has no after-flight inspection yet.
constexpr std::string_view kBookingJoin =
    " FROM `reserve_acs` `ra`"
    " JOIN `takeover_acs` `ta` ON `ta`.`reserve_ac_id` = `ra`.`id` AND `ta`.`deleted_at` IS NULL"
    " JOIN `flights` `f` ON `f`.`takeover_ac_id` = `ta`.`id` AND `f`.`deleted_at` IS NULL"
    " LEFT JOIN `after_flight_inspections` `afi` ON `afi`.`flight_inspection_id` = `ra`.`inspection_id`"
    " WHERE `ra`.`deleted_at` IS NULL AND `afi`.`id` IS NULL";

std::string BookingExists() {
  return "EXISTS (SELECT 1" + std::string(kBookingJoin) + " AND `ra`.`helicopter_id` = `helicopters`.`id`)";
}

// Each status term's alternative. The MCF flag lives in the fleet status,
// not in this table, so "mcf" holds for no row here.
const std::map<std::string, std::string, std::less<>>& StatusTerms() {
  static const std::map<std::string, std::string, std::less<>> terms = {
      {"aog", "`helicopters`.`air_on_ground` = 1"},
      {"booked", "(`helicopters`.`air_on_ground` = 0 AND " + BookingExists() + ")"},
      {"available", "(`helicopters`.`air_on_ground` = 0 AND NOT " + BookingExists() + ")"},
      {"mcf", "1 = 0"},
  };
  return terms;
}

// The first non-empty of the user's trimmed full name, username and e-mail,
// else "".
std::string AuditUserName(std::string_view alias) {
  const std::string a = db::QuoteIdent(alias) + ".";
  return "COALESCE(NULLIF(TRIM(CONCAT(COALESCE(" + a + "`first_name`, ''), ' ', COALESCE(" + a +
         "`last_name`, ''))), ''), NULLIF(TRIM(" + a + "`username`), ''), NULLIF(TRIM(" + a + "`email`), ''), '')";
}

}  // namespace

std::string HelicopterCatalogOrder(bool descending) {
  std::string order;
  for (const auto& term :
       kernel::sortkey::ActivePositiveSortClauses("helicopters", "is_active", "sortkey", "designation", descending)) {
    order += (order.empty() ? "" : ", ") + term;
  }
  return order;
}

std::string HelicopterStatusCondition(std::span<const std::string> statuses) {
  std::vector<std::string_view> seen;
  std::string out;
  for (const auto& term : statuses) {
    if (std::find(seen.begin(), seen.end(), term) != seen.end()) continue;
    seen.push_back(term);
    const auto it = StatusTerms().find(term);
    if (it == StatusTerms().end()) continue;
    out += (out.empty() ? "" : " OR ") + it->second;
  }
  return out.empty() ? out : "(" + out + ")";
}

// ---- the store ----

HelicopterRepository::HelicopterRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {
  if (pool_) {
    core::schema::SchemaCache probe(*pool_);
    has_users_table_ = probe.HasTable(kernel::Context::Background(), "users");
  }
  select_ = "SELECT " + HelicopterColumns().SelectList("helicopters");
  if (has_users_table_) {
    select_ += ", " + AuditUserName("cu") + " AS `created_by_name`, " + AuditUserName("uu") +
               " AS `updated_by_name` FROM `helicopters`"
               " LEFT JOIN `users` `cu` ON `cu`.`id` = `helicopters`.`created_by`"
               " LEFT JOIN `users` `uu` ON `uu`.`id` = `helicopters`.`updated_by`";
  } else {
    select_ += ", '' AS `created_by_name`, '' AS `updated_by_name` FROM `helicopters`";
  }
  select_ += " WHERE ";
}

kernel::Result<std::vector<Helicopter>> HelicopterRepository::Read(const kernel::Context& ctx,
                                                                   const std::string& condition,
                                                                   const db::Params& params, std::string_view order,
                                                                   std::int64_t limit, std::int64_t offset) const {
  std::string sql = select_ + condition;
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  db::Params all = params;
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    all.emplace_back(limit);
    all.emplace_back(offset > 0 ? offset : 0);
  }
  auto& x = DB(ctx);
  auto rows = x.Query(ctx, sql, std::move(all));
  if (!rows) return std::unexpected(rows.error());
  const auto& columns = HelicopterColumns();
  const std::size_t names = columns.Fields().size();
  std::vector<Helicopter> out;
  out.reserve(rows->size());
  std::vector<Id> photos;
  for (const auto& row : *rows) {
    Helicopter h = columns.Decode(row);
    h.created_by_name = row.Get<std::string>(names);
    h.updated_by_name = row.Get<std::string>(names + 1);
    if (!h.foto_attachment_id.Empty()) photos.push_back(h.foto_attachment_id);
    out.push_back(std::move(h));
  }
  auto attachments = files::ReadAttachmentsWithFiles(ctx, x, photos);
  if (!attachments) return std::unexpected(attachments.error());
  std::map<Id, const files::Attachment*> by_id;
  for (const auto& a : *attachments) by_id.emplace(a.id, &a);
  for (auto& h : out) {
    if (auto it = by_id.find(h.foto_attachment_id); it != by_id.end()) h.foto_attachment = *it->second;
  }
  return out;
}

kernel::Result<void> HelicopterRepository::Create(const kernel::Context& ctx, Helicopter& h) {
  core::schema::AssignIdIfEmpty(h.id);
  h.created_at = h.updated_at = db::NowUTC();
  const auto& columns = HelicopterColumns();
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& x = DB(tx);
    auto inserted = db::Insert(tx, x, columns.Table(), columns.Names(), {columns.Values(h)}, {.timestamps = false});
    if (!inserted) return std::unexpected(inserted.error());
    // Written again so that a requested false is kept whatever the column's
    // default; updated_at stays as inserted.
    auto active = x.Exec(tx, "UPDATE `helicopters` SET `is_active` = ? WHERE `id` = ?", {h.is_active, h.id});
    if (!active) return std::unexpected(active.error());
    return {};
  });
}

kernel::Result<void> HelicopterRepository::Update(const kernel::Context& ctx, Helicopter& h) {
  h.updated_at = db::NowUTC();
  std::vector<std::pair<std::string, db::Param>> values;
  for (const auto& f : HelicopterColumns().Fields()) {
    // report_sequence belongs to NextReportNumber alone: a draw between the
    // caller's read and this write keeps its number.
    if (f.Name() == "id" || f.Name() == "report_sequence") continue;
    values.emplace_back(f.Name(), f.get(h));
  }
  auto& x = DB(ctx);
  auto done = db::Update(ctx, x, "helicopters", std::move(values), "`id` = ?", {h.id}, false);
  if (!done) return std::unexpected(done.error());
  if (done->affected_rows > 0) return {};
  auto there = x.QueryOne(ctx, "SELECT COUNT(*) FROM `helicopters` WHERE `id` = ?", {h.id});
  if (!there) return std::unexpected(there.error());
  if (there->Get<std::int64_t>(0) == 0) return kernel::Fail(db::ErrNotFound());
  return {};
}

kernel::Result<void> HelicopterRepository::Delete(const kernel::Context& ctx, const Id& id) {
  auto& x = DB(ctx);
  if (auto ok = core::schema::EnsureNoReferenceBeforeDelete(ctx, x, "helicopters", id); !ok) return ok;
  auto done = x.Exec(ctx, "DELETE FROM `helicopters` WHERE `id` = ?", {id});
  if (!done) return std::unexpected(core::schema::MapDeleteConstraintError(done.error()));
  return {};
}

kernel::Result<bool> HelicopterRepository::ExistsByIdentifier(const kernel::Context& ctx, std::string_view identifier,
                                                              const Id& exclude) {
  std::string sql = "SELECT COUNT(*) FROM `helicopters` WHERE UPPER(TRIM(`identifier`)) = ?";
  db::Params params = {kernel::text::ToUpperASCII(kernel::text::TrimSpace(identifier))};
  if (!exclude.Empty()) {
    sql += " AND `id` <> ?";
    params.emplace_back(exclude);
  }
  auto row = DB(ctx).QueryOne(ctx, sql, std::move(params));
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

kernel::Result<std::optional<Helicopter>> HelicopterRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  auto rows = Read(ctx, "`helicopters`.`id` = ?", {id}, {}, 1, 0);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Helicopter>();
  return std::optional<Helicopter>(std::move(rows->front()));
}

kernel::Result<HelicopterPage> HelicopterRepository::List(const kernel::Context& ctx,
                                                          const helicopter::ListQuery& query) {
  std::string condition = "1 = 1";
  db::Params params;
  if (!query.search.empty()) {
    const std::string like = "%" + query.search + "%";
    condition +=
        " AND (`helicopters`.`designation` LIKE ? OR `helicopters`.`identifier` LIKE ? OR `helicopters`.`type` LIKE ?)";
    params = {like, like, like};
  }
  if (auto status = HelicopterStatusCondition(query.statuses); !status.empty()) condition += " AND " + status;

  auto total = DB(ctx).QueryOne(ctx, "SELECT COUNT(*) FROM `helicopters` WHERE " + condition, params);
  if (!total) return std::unexpected(total.error());
  static const std::string default_order = HelicopterCatalogOrder(false);
  auto rows = Read(ctx, condition, params, query.sort.empty() ? std::string_view(default_order) : query.sort,
                   query.limit, query.offset);
  if (!rows) return std::unexpected(rows.error());
  return HelicopterPage{.rows = std::move(*rows), .total = total->Get<std::int64_t>(0)};
}

kernel::Result<bool> HelicopterRepository::IsInUse(const kernel::Context& ctx, const Id& id) {
  if (id.Empty()) return false;
  auto row =
      DB(ctx).QueryOne(ctx, "SELECT COUNT(*)" + std::string(kBookingJoin) + " AND `ra`.`helicopter_id` = ?", {id});
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

kernel::Result<BookedHelicopters> HelicopterRepository::InUseByAircraftIDs(const kernel::Context& ctx,
                                                                           const std::vector<Id>& ids) {
  std::vector<Id> kept;
  for (const auto& id : ids) {
    if (!id.Empty() && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
  }
  if (kept.empty()) return BookedHelicopters{};
  auto rows = DB(ctx).Query(
      ctx, "SELECT DISTINCT `ra`.`helicopter_id`" + std::string(kBookingJoin) + " AND `ra`.`helicopter_id` IN (?)",
      {db::In(kept)});
  if (!rows) return std::unexpected(rows.error());
  BookedHelicopters booked;
  for (const auto& row : *rows) booked.insert(row.Get<Id>(0));
  return booked;
}

kernel::Result<ReportNumber> HelicopterRepository::NextReportNumber(const kernel::Context& ctx, const Id& id) {
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<ReportNumber> {
    auto& x = DB(tx);
    auto row =
        x.QueryOne(tx, "SELECT `identifier`, `report_sequence` FROM `helicopters` WHERE `id` = ? FOR UPDATE", {id});
    if (!row) return std::unexpected(row.error());
    const std::string identifier = row->Get<std::string>(0);
    if (kernel::text::TrimSpace(identifier).empty()) return kernel::Fail("helicopter identifier is empty");
    const std::int64_t next = row->Get<std::int64_t>(1) + 1;
    auto stored = x.Exec(tx, "UPDATE `helicopters` SET `report_sequence` = ?, `updated_at` = ? WHERE `id` = ?",
                         {next, db::NowUTC(), id});
    if (!stored) return std::unexpected(stored.error());
    return ReportNumber{.number = FormatReportNumber(identifier, next), .sequence = next};
  });
}

}  // namespace fleet
