/*
 * Reads and writes rows of the `helicopters` table and draws report numbers from a counter kept on
 * each row. One entity declaration supplies the columns, the sort rules and the joined user names.
 * The constructor turns it into a SELECT prefix ending in WHERE, to which GetByID and List add
 * their condition through Read, which also attaches the photos. Create and Delete go through the
 * frame built from the same declaration, while Update writes its own statement and leaves the
 * counter out. Booking and MCF state are worked out in SQL from other tables, by the list filter
 * and by the two booking reads.
 */
#include "fleet/helicopters/helicopter_repository.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/entity/frame.hpp"
#include "core/schema/probe_cache.hpp"
#include "files/attachments/attachment.hpp"
#include "kernel/sortkey.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace fleet {

namespace db = core::db;

namespace {

// The first non-empty of the user's trimmed full name, username and e-mail,
// else "".
std::string AuditUserName(std::string_view alias) {
  const std::string a = db::QuoteIdent(alias) + ".";
  // CONCAT yields NULL as soon as one part is NULL, so both names are coalesced to '' first; with
  // only a last name, TRIM then removes the leading blank. NULLIF turns each blank result into
  // NULL, which lets the outer COALESCE move on to the next candidate.
  return "COALESCE(NULLIF(TRIM(CONCAT(COALESCE(" + a + "`first_name`, ''), ' ', COALESCE(" + a +
         "`last_name`, ''))), ''), NULLIF(TRIM(" + a + "`username`), ''), NULLIF(TRIM(" + a + "`email`), ''), '')";
}

}  // namespace

// Joins the sort clauses with ", " into the text that goes behind ORDER BY. It serves both as the
// default order of a list and as the "sortkey" sort rule, so the two cannot drift apart.
std::string HelicopterCatalogOrder(bool descending) {
  std::string order;
  for (const auto& term :
       kernel::sortkey::ActivePositiveSortClauses("helicopters", "is_active", "sortkey", "designation", descending)) {
    order += (order.empty() ? "" : ", ") + term;
  }
  return order;
}

const std::vector<kernel::sortkey::SortRule>& HelicopterSortRules() {
  // The list joins `users`, which has is_active and sortkey too: every
  // column is named with its table.
  static const std::vector<kernel::sortkey::SortRule> rules = {
      {{"designation"}, "helicopters.designation ASC", "helicopters.designation DESC"},
      {{"sortkey"}, HelicopterCatalogOrder(false), HelicopterCatalogOrder(true)},
  };
  return rules;
}

// The single declaration behind the frame, the column table and the SELECT prefix. The order of
// the two joined names matters: Read takes them by position, created_by_name first and
// updated_by_name second. The aliases `cu` and `uu` must be the same in the name expression and in
// its join. The attribute aog is stored in the column air_on_ground, the name raw SQL has to use.
const core::entity::Entity<Helicopter>& HelicopterEntity() {
  namespace e = core::entity;
  using H = Helicopter;
  // Shared shape of the boolean columns that start as 0. is_active is spelled out on its own
  // because it defaults to 1 and carries an index and the Active role.
  auto flag = [](std::string name, bool H::*member) {
    return e::Attr(std::move(name), member).Type("tinyint(1)").NotNull().Default("0");
  };
  static const e::Entity<H> entity{
      .type = "helicopter",
      .table = "helicopters",
      .route = "/helicopters",
      .permission = "helicopter",
      .errors = {.module = "03", .prefix = "HELICOPTER"},
      .fields =
          {
              e::Attr("designation", &H::designation).Size(100).NotNull().Required().Searchable(),
              e::Attr("identifier", &H::identifier).Size(100).NotNull().Unique().Required().Searchable(),
              // Drawn by NextReportNumber alone; never shown.
              e::Attr("report_sequence", &H::report_sequence).Bits(32).Hidden(),
              e::Attr("type", &H::type).Size(100).NotNull().Required().Searchable(),
              e::Attr("sortkey", &H::sortkey).Bits(32),
              e::Attr("engine_1", &H::engine_1).Size(100),
              e::Attr("engine_2", &H::engine_2).Size(100),
              e::Attr("consumption_lt_min", &H::consumption_lt_min).Decimal(10, 2).NotNull().Default("0"),
              flag("nr1", &H::nr1),
              flag("nr2", &H::nr2),
              flag("lh", &H::lh),
              flag("rh", &H::rh),
              flag("mgb", &H::mgb),
              flag("igb", &H::igb),
              flag("tgb", &H::tgb),
              e::Attr("utc_offset", &H::utc_offset).Bits(32),
              // Written through the photo's file, shown as the photo.
              e::Attr("foto_attachment_id", &H::foto_attachment_id).Index().ReadOnly(),
              flag("dry", &H::dry),
              flag("aog", &H::air_on_ground).Column("air_on_ground"),
              e::Attr("aog_reason", &H::aog_reason).Type("text"),
              e::Attr("note", &H::note).Type("text"),
              e::Attr("is_active", &H::is_active).Type("tinyint(1)").NotNull().Default("1").Index().As(e::Role::Active),
              e::Joined("created_by_name", &H::created_by_name, AuditUserName("cu"),
                        "LEFT JOIN `users` `cu` ON `cu`.`id` = `helicopters`.`created_by`"),
              e::Joined("updated_by_name", &H::updated_by_name, AuditUserName("uu"),
                        "LEFT JOIN `users` `uu` ON `uu`.`id` = `helicopters`.`updated_by`"),
          },
      .sort = HelicopterSortRules(),
      .default_order = HelicopterCatalogOrder(false),
      .foreign_keys = {{.name = "fk_helicopters_foto_attachment",
                        .columns = {"foto_attachment_id"},
                        .ref_table = "attachments",
                        .on_update = db::FkAction::Cascade,
                        .on_delete = db::FkAction::SetNull}},
      .rules = {.hard_delete = true},
  };
  return entity;
}

const db::ColumnTable<Helicopter>& HelicopterColumns() {
  // Derived once, on first use, from the entity. It holds the table's own columns without the
  // joined names, so its field count is also the position of the first joined name in a row of
  // Read.
  static const db::ColumnTable<Helicopter> columns = core::entity::ColumnsOf(HelicopterEntity());
  return columns;
}

// ---- report numbers ----

IdentifierBase splitIdentifierBase(std::string_view identifier) {
  const std::string_view text = kernel::text::TrimSpace(identifier);
  // The last hyphen is the one that counts, so a base may contain hyphens itself: "D-HABC-0012"
  // gives base "D-HABC" and sequence 12. Exactly four characters must follow it, and something
  // must stand before it. Any refusal returns the default value, which callers tell apart by ok.
  const auto hyphen = text.rfind('-');
  if (hyphen == std::string_view::npos || hyphen == 0 || text.size() - hyphen - 1 != 4) return {};
  const std::string_view base = kernel::text::TrimSpace(text.substr(0, hyphen));
  std::string_view digits = text.substr(hyphen + 1);
  if (base.empty()) return {};
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes "-" but not "+"
  std::int64_t sequence = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  // The whole tail must be consumed, so "12A4" is refused, as is "HABC" in "D-HABC". Zero and
  // negative values are refused too, so "0000" does not count as a sequence.
  if (ec != std::errc() || end != digits.data() + digits.size() || sequence <= 0) return {};
  return {.base = std::string(base), .sequence = sequence, .ok = true};
}

std::string FormatReportNumber(std::string_view identifier, std::int64_t sequence) {
  const auto split = splitIdentifierBase(identifier);
  // A sequence already at the end of the identifier is replaced rather than extended: "AB-0012"
  // with 7 gives "AB-0007". An identifier without one is kept whole, so "D-HABC" with 7 gives
  // "D-HABC-0007". The view points into split, which must stay alive until the text is built.
  const std::string_view base = split.ok ? std::string_view(split.base) : kernel::text::TrimSpace(identifier);
  std::string digits = std::to_string(sequence < 0 ? -sequence : sequence);
  // Pads to four characters with the minus sign counted in: 7 becomes "0007" and -5 becomes
  // "-005". Longer numbers are not cut, so 12345 stays "12345".
  if (digits.size() < 4) digits.insert(0, 4 - digits.size() - (sequence < 0 ? 1 : 0), '0');
  return std::string(base) + "-" + (sequence < 0 ? "-" : "") + digits;
}

// ---- the booking ----

namespace {

using helicopter::kBookingJoin;

std::string BookingExists() {
  // kBookingJoin is followed directly by AND here and in both booking reads, so it must end in a
  // condition that can be extended, and it must name the alias `ra`. The subquery refers to the
  // outer `helicopters` row and works only inside a statement on that table.
  return "EXISTS (SELECT 1" + std::string(kBookingJoin) + " AND `ra`.`helicopter_id` = `helicopters`.`id`)";
}

// Whether the helicopter's current fleet status (its newest live one, by
// created_at and then id) reports MCF.
std::string CurrentFleetStatusMCF() {
  // COALESCE covers a helicopter without any live fleet status, and one whose mcf is NULL, as 0.
  // Without it the comparison would be NULL, its negation as well, and such a helicopter would
  // match neither "booked" nor "available".
  return "COALESCE((SELECT `fs`.`mcf` FROM `fleet_statuses` `fs` WHERE `fs`.`helicopter_id` = `helicopters`.`id`"
         " AND `fs`.`deleted_at` IS NULL ORDER BY `fs`.`created_at` DESC, `fs`.`id` DESC LIMIT 1), 0) = 1";
}

// Each status term's alternative: the first match of the derived status, so
// that a helicopter is listed under the status its resource shows.
const std::map<std::string, std::string, std::less<>>& StatusTerms() {
  static const std::string not_aog = "`helicopters`.`air_on_ground` = 0";
  // In MySQL's default mode NOT binds looser than "=", so this negates the whole comparison and
  // not just the COALESCE value.
  static const std::string not_mcf = "NOT " + CurrentFleetStatusMCF();
  // The terms exclude each other in the order aog, mcf, booked, available. A helicopter that is on
  // ground and also booked matches only "aog", because "booked" requires air_on_ground = 0 and no
  // MCF. A change to this precedence has to be made in every later term.
  static const std::map<std::string, std::string, std::less<>> terms = {
      {"aog", "`helicopters`.`air_on_ground` = 1"},
      {"mcf", "(" + not_aog + " AND " + CurrentFleetStatusMCF() + ")"},
      {"booked", "(" + not_aog + " AND " + not_mcf + " AND " + BookingExists() + ")"},
      {"available", "(" + not_aog + " AND " + not_mcf + " AND NOT " + BookingExists() + ")"},
  };
  return terms;
}

}  // namespace

// Builds one OR group from the wanted statuses, for example "(A OR B)" for aog, booked, aog. An
// empty result means no filter at all; it arises from an empty list and also from a list of
// unknown terms only.
std::string HelicopterStatusCondition(std::span<const std::string> statuses) {
  std::vector<std::string_view> seen;
  std::string out;
  for (const auto& term : statuses) {
    // A repeated term would only make the database evaluate the same subqueries twice. The views
    // in seen point into the caller's strings, which outlive this call.
    if (std::find(seen.begin(), seen.end(), term) != seen.end()) continue;
    seen.push_back(term);
    const auto it = StatusTerms().find(term);
    if (it == StatusTerms().end()) continue;
    out += (out.empty() ? "" : " OR ") + it->second;
  }
  // The parentheses are needed because List puts this behind AND, which binds tighter than OR;
  // without them a later alternative would escape the search condition.
  return out.empty() ? out : "(" + out + ")";
}

// ---- the store ----

HelicopterRepository::HelicopterRepository(std::shared_ptr<db::Pool> pool)
    : pool_(std::move(pool)), frame_(std::make_shared<core::entity::Frame<Helicopter>>(HelicopterEntity(), pool_)) {
  // The users table is looked up once, at construction, and the answer is baked into select_. A
  // repository built before that table exists keeps answering empty names until it is built anew.
  if (pool_) {
    core::schema::SchemaCache probe(*pool_);
    has_users_table_ = probe.HasTable(kernel::Context::Background(), "users");
  }
  // The columns, then the declaration's joined names (empty texts without
  // the users table).
  select_ = "SELECT " + HelicopterColumns().SelectList("helicopters");
  std::string joins;
  for (const auto& f : HelicopterEntity().fields) {
    if (f.select_sql.empty()) continue;
    // The placeholder '' keeps the number and position of the columns the same with and without
    // the users table, so Read needs no second way of decoding.
    select_ += ", " + (has_users_table_ ? f.select_sql : std::string("''")) + " AS " + db::QuoteIdent(f.json);
    if (has_users_table_) joins += " " + f.join_sql;
  }
  // The prefix ends in an open WHERE, so every condition given to Read must be non-empty; List
  // starts from "1 = 1" for that reason.
  select_ += " FROM `helicopters`" + joins + " WHERE ";
}

kernel::Result<std::vector<Helicopter>> HelicopterRepository::Read(const kernel::Context& ctx,
                                                                   const std::string& condition,
                                                                   const db::Params& params, std::string_view order,
                                                                   std::int64_t limit, std::int64_t offset) const {
  // The condition's placeholders are bound from params in order, with the limit and offset last.
  // The order text goes in as it is, since ORDER BY terms cannot be bound, so it must hold
  // finished SQL terms.
  std::string sql = select_ + condition;
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  db::Params all = params;
  // A limit of zero or less reads all matching rows and ignores the offset. A negative offset is
  // taken as 0.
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
    // The joined names stand right behind the table's columns, in the order in which the
    // constructor appended them.
    h.created_by_name = row.Get<std::string>(names);
    h.updated_by_name = row.Get<std::string>(names + 1);
    if (!h.foto_attachment_id.Empty()) photos.push_back(h.foto_attachment_id);
    out.push_back(std::move(h));
  }
  // Photos are fetched in one call for the whole result instead of one per helicopter. An id for
  // which nothing comes back leaves foto_attachment as decoded and is no error, while a failed
  // read fails the whole call.
  auto attachments = files::ReadAttachmentsWithFiles(ctx, x, photos);
  if (!attachments) return std::unexpected(attachments.error());
  // The map points into attachments, which must stay alive and unchanged until the photos have
  // been copied into the helicopters.
  std::map<Id, const files::Attachment*> by_id;
  for (const auto& a : *attachments) by_id.emplace(a.id, &a);
  for (auto& h : out) {
    if (auto it = by_id.find(h.foto_attachment_id); it != by_id.end()) h.foto_attachment = *it->second;
  }
  return out;
}

kernel::Result<void> HelicopterRepository::Create(const kernel::Context& ctx, Helicopter& h) {
  return frame_->Create(ctx, h);
}

kernel::Result<void> HelicopterRepository::WithRowLocked(const kernel::Context& ctx, const Id& id, const Body& fn) {
  // Without a pool the body runs directly on the caller's context, with no lock and no
  // transaction.
  if (!pool_) return fn(ctx);
  return db::WithRowLocked(ctx, *pool_, "helicopters", id, fn);
}

kernel::Result<void> HelicopterRepository::InTransaction(const kernel::Context& ctx, const Body& fn) {
  if (!pool_) return fn(ctx);
  return db::WithTransaction(ctx, *pool_, fn);
}

// Writes every other column from h, not just the changed ones, so h must be a complete, current
// helicopter. A caller that reads, edits and writes should do so inside WithRowLocked, or it can
// overwrite another change made in between. The new updated_at is also left in h for the caller.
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
  // MySQL by default counts changed rows, not matched ones, so zero can mean that the row already
  // held these values. The count below tells that case, which succeeds, from a missing id, which
  // is answered as not found.
  if (done->affected_rows > 0) return {};
  auto there = x.QueryOne(ctx, "SELECT COUNT(*) FROM `helicopters` WHERE `id` = ?", {h.id});
  if (!there) return std::unexpected(there.error());
  if (there->Get<std::int64_t>(0) == 0) return kernel::Fail(db::ErrNotFound());
  return {};
}

kernel::Result<void> HelicopterRepository::Delete(const kernel::Context& ctx, const Id& id) {
  return frame_->Delete(ctx, id, {});
}

kernel::Result<bool> HelicopterRepository::ExistsByIdentifier(const kernel::Context& ctx, std::string_view identifier,
                                                              const Id& exclude) {
  // Compares without regard to case or outer blanks by normalising both sides, so " d-habc " finds
  // "D-HABC". The exclude id lets an existing helicopter keep its own identifier on update; an
  // empty one checks all rows.
  std::string sql = "SELECT COUNT(*) FROM `helicopters` WHERE UPPER(TRIM(`identifier`)) = ?";
  db::Params params = {kernel::text::ToUpperUnicode(kernel::text::TrimSpace(identifier))};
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
  // An unknown id is an empty optional, not an error; the error side is kept for failed reads.
  if (rows->empty()) return std::optional<Helicopter>();
  return std::optional<Helicopter>(std::move(rows->front()));
}

kernel::Result<HelicopterPage> HelicopterRepository::List(const kernel::Context& ctx,
                                                          const helicopter::ListQuery& query) {
  std::string condition = "1 = 1";
  db::Params params;
  if (!query.search.empty()) {
    // The search text may stand anywhere in the designation, identifier or type. It is bound three
    // times, once for each placeholder.
    const std::string like = "%" + query.search + "%";
    condition +=
        " AND (`helicopters`.`designation` LIKE ? OR `helicopters`.`identifier` LIKE ? OR `helicopters`.`type` LIKE ?)";
    params = {like, like, like};
  }
  // The status condition carries no placeholders, so it can be appended without touching params.
  if (auto status = HelicopterStatusCondition(query.statuses); !status.empty()) condition += " AND " + status;

  // Counts with the same condition and params as the page but without limit and offset, so total
  // covers all pages. This statement has no user joins, so the condition may refer to
  // `helicopters` columns only, outside its own subqueries.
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
    // Empty and repeated ids are dropped, the latter by a linear search that suits the size of a
    // list page.
    if (!id.Empty() && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
  }
  // An empty IN list is not valid SQL, so nothing to ask for means an empty set without a query.
  if (kept.empty()) return BookedHelicopters{};
  auto rows = DB(ctx).Query(
      ctx, "SELECT DISTINCT `ra`.`helicopter_id`" + std::string(kBookingJoin) + " AND `ra`.`helicopter_id` IN (?)",
      {db::In(kept)});
  if (!rows) return std::unexpected(rows.error());
  // Only booked helicopters are in the set; an id that was asked for and is absent is not booked.
  BookedHelicopters booked;
  for (const auto& row : *rows) booked.insert(row.Get<Id>(0));
  return booked;
}

kernel::Result<ReportNumber> HelicopterRepository::NextReportNumber(const kernel::Context& ctx, const Id& id) {
  // Read and write share one transaction, and FOR UPDATE holds the row until it ends. With 11
  // stored, two simultaneous draws get 12 and 13, because the second waits and then reads 12. The
  // statements must use the handle taken from tx, and pool_ must be set.
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<ReportNumber> {
    auto& x = DB(tx);
    auto row =
        x.QueryOne(tx, "SELECT `identifier`, `report_sequence` FROM `helicopters` WHERE `id` = ? FOR UPDATE", {id});
    if (!row) return std::unexpected(row.error());
    const std::string identifier = row->Get<std::string>(0);
    // Checked before the counter is written, so a blank identifier uses up no number.
    if (kernel::text::TrimSpace(identifier).empty()) return kernel::Fail("helicopter identifier is empty");
    // The number continues the stored counter, not the digits in the identifier: "AB-0012" with a
    // stored 4 yields "AB-0005" and stores 5.
    const std::int64_t next = row->Get<std::int64_t>(1) + 1;
    auto stored = x.Exec(tx, "UPDATE `helicopters` SET `report_sequence` = ?, `updated_at` = ? WHERE `id` = ?",
                         {next, db::NowUTC(), id});
    if (!stored) return std::unexpected(stored.error());
    return ReportNumber{.number = FormatReportNumber(identifier, next), .sequence = next};
  });
}

}  // namespace fleet
