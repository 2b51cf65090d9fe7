#include "roster/takeover_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/save.hpp"
#include "fleet/helicopters/helicopter.hpp"
#include "flights/mission_code.hpp"
#include "flights/records.hpp"
#include "inspections/before_flight.hpp"
#include "inspections/records.hpp"
#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "kernel/text.hpp"
#include "kernel/txctx.hpp"
#include "kernel/uuid.hpp"
#include "roster/crew_rules.hpp"
#include "roster/takeover.hpp"

namespace roster {

namespace db = core::db;
using kernel::Fail;
using kernel::Result;
namespace text = kernel::text;

bool IsConnectionLost(const kernel::Error& err) {
  switch (kernel::DatabaseErrorNumber(err)) {
    case 2003:  // can't connect
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2055:  // lost connection at reading / writing
      return true;
    default:
      return false;
  }
}

Result<void> withRetryTx(const kernel::Context& ctx, db::Pool& pool,
                         const std::function<Result<void>(const kernel::Context&, db::Tx&)>& fn) {
  constexpr int kRuns = 3;
  auto* record = kernel::dependency::RecordOf(ctx);
  for (int run = 1;; ++run) {
    // A run that ends in a lock conflict is taken back whole, the notes of
    // its failures included: the answer is that of the run that counts.
    const std::size_t notes = record ? record->Count() : 0;
    auto tx = db::Begin(ctx, pool);
    if (!tx) return Fail(tx.error());
    auto done = fn(kernel::txctx::With(ctx, *tx), **tx);
    if (done) return (*tx)->Commit();  // a failing commit may have committed: never rerun
    if (!(*tx)->Finished()) (void)(*tx)->Rollback();
    if (run < kRuns && kernel::dependency::Of(done.error()) == kernel::dependency::Failure::kConflict) {
      if (record) record->ForgetAfter(notes);
      continue;
    }
    return done;
  }
}

namespace {

// The shift columns of the live bases; the base's id follows them.
constexpr std::string_view kBaseShiftSelect =
    "SELECT TIME_FORMAT(`default_shift_start`, '%H:%i:%s') AS `start_shift`, "
    "TIME_FORMAT(`default_shift_end`, '%H:%i:%s') AS `end_shift`, "
    "COALESCE(`default_shift_time`, '') AS `legacy_shift`, `id` "
    "FROM `bases` WHERE `deleted_at` IS NULL AND ";

// The default shift, else the legacy shift text's range, else none.
std::pair<std::string, std::string> BaseShiftOf(const db::Row& row) {
  const std::string start(text::TrimSpace(row.Get<std::string>(0)));
  const std::string end(text::TrimSpace(row.Get<std::string>(1)));
  if (!start.empty() && !end.empty()) return std::pair{start, end};
  auto legacy = ParseDutyRosterShiftRange(row.Get<std::string>(2));
  if (!legacy.first.empty() && !legacy.second.empty()) return legacy;
  return std::pair<std::string, std::string>{};
}

}  // namespace

Result<std::pair<std::string, std::string>> resolveBaseShiftRangeTx(const kernel::Context& ctx, db::Executor& tx,
                                                                    const Id& base) {
  auto row = tx.QueryOne(ctx, std::string(kBaseShiftSelect) + "`id` = ?", {base});
  if (!row) {
    if (row.error().Is(db::ErrNotFound())) return Fail(kernel::Error("base_id does not exist"));
    return Fail(row.error());
  }
  return BaseShiftOf(*row);
}

Result<std::unordered_map<Id, std::pair<std::string, std::string>>> resolveBaseShiftRanges(
    const kernel::Context& ctx, db::Executor& x, const std::vector<Id>& bases) {
  std::unordered_map<Id, std::pair<std::string, std::string>> out;
  if (bases.empty()) return out;
  auto rows = x.Query(ctx, std::string(kBaseShiftSelect) + "`id` IN (?)", {db::In(bases)});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) out.insert_or_assign(r.Get<Id>(3), BaseShiftOf(r));
  return out;
}

namespace takeover_tx {
namespace {

// ---- the takeover's refusals ----

kernel::Error Refusal(std::string message) { return kernel::Error(std::move(message)); }

// ---- checks of the rows the takeover points at ----

Result<bool> isHelicopterBookedTx(const kernel::Context& ctx, db::Executor& tx, const Id& helicopter,
                                  const Id& except_takeover) {
  std::string sql = "SELECT COUNT(*)" + std::string(fleet::helicopter::kBookingJoin) + " AND `ra`.`helicopter_id` = ?";
  db::Params params{helicopter};
  if (!except_takeover.Empty()) {
    sql += " AND `ta`.`id` <> ?";
    params.emplace_back(except_takeover);
  }
  auto row = tx.QueryOne(ctx, sql, std::move(params));
  if (!row) return Fail(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

// The helicopter's row, locked to the end of the transaction, so that two
// takeovers of one helicopter cannot both pass the booking test. It must be
// the transaction's first statement: under REPEATABLE READ the first plain
// read fixes the snapshot that the booking test reads, and a snapshot older
// than the lock would miss the booking that the lock's previous holder
// committed. A missing helicopter locks nothing (its existence is checked
// where it is written).
Result<void> lockHelicopterTx(const kernel::Context& ctx, db::Executor& tx, const Id& helicopter) {
  auto locked = tx.Query(ctx, "SELECT `id` FROM `helicopters` WHERE `id` = ? FOR UPDATE", {helicopter});
  if (!locked) return Fail(locked.error());
  return {};
}

// The booking test, after lockHelicopterTx: "helicopter is already booked"
// when another takeover than except holds it.
Result<void> refuseBookedTx(const kernel::Context& ctx, db::Executor& tx, const Id& helicopter, const Id& except) {
  auto booked = isHelicopterBookedTx(ctx, tx, helicopter, except);
  if (!booked) return Fail(booked.error());
  if (*booked) return Fail(Refusal("helicopter is already booked"));
  return {};
}

// A locking read: a delete of the base that came first is seen, and one
// that comes later waits and then finds this takeover naming the base.
Result<void> ensureBaseExistsTx(const kernel::Context& ctx, db::Executor& tx, const Id& base) {
  auto row = tx.QueryOne(ctx, "SELECT COUNT(*) FROM `bases` WHERE `id` = ? AND `deleted_at` IS NULL LOCK IN SHARE MODE",
                         {base});
  if (!row) return Fail(row.error());
  if (row->Get<std::int64_t>(0) == 0) return Fail(Refusal("base_id does not exist"));
  return {};
}

Result<void> ensureHelicopterExistsTx(const kernel::Context& ctx, db::Executor& tx, const Id& helicopter) {
  auto row = tx.QueryOne(ctx, "SELECT COUNT(*) FROM `helicopters` WHERE `id` = ?", {helicopter});
  if (!row) return Fail(row.error());
  if (row->Get<std::int64_t>(0) == 0) return Fail(Refusal("helicopter_id does not exist"));
  return {};
}

// ---- crews and other people ----

std::string IdKey(const Id& id) {
  if (id.Empty()) return "nil";
  std::string hex;
  for (char c : id.ToString())
    if (c != '-') hex += c;
  return hex;
}

std::string DayKey(const Date& d) { return d ? dateToString(d) : "nil"; }

std::string ClockKey(const Clock& c) {
  if (!c) return "nil";
  const auto s = c->count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

std::string takeoverRosterCrewIdentityKey(const CrewFields& c) {
  return Folded(c.role_code) + "|" + IdKey(c.user_id) + "|" + Folded(c.crew_type) + "|" + Folded(c.name_label) + "|" +
         Folded(c.mobile_phone) + "|" + Folded(c.email) + "|" + DayKey(c.date_start) + "|" + DayKey(c.date_end) + "|" +
         ClockKey(c.shift_start) + "|" + ClockKey(c.shift_end);
}

bool takeoverRosterCrewPayloadEqual(const CrewFields& a, const CrewFields& b) {
  const auto same = [](std::string_view x, std::string_view y) { return text::TrimSpace(x) == text::TrimSpace(y); };
  return a.user_id == b.user_id && text::EqualFoldASCII(text::TrimSpace(a.role_code), text::TrimSpace(b.role_code)) &&
         text::EqualFoldASCII(text::TrimSpace(a.crew_type), text::TrimSpace(b.crew_type)) &&
         same(a.name_label, b.name_label) && same(a.mobile_phone, b.mobile_phone) && same(a.email, b.email) &&
         a.date_start == b.date_start && a.date_end == b.date_end && a.shift_start == b.shift_start &&
         a.shift_end == b.shift_end && a.flight_instructor == b.flight_instructor && a.line_checker == b.line_checker &&
         a.supervisor == b.supervisor && a.examiner == b.examiner && a.co_pilot == b.co_pilot;
}

std::string otherPersonKey(const TakeoverOtherPerson& p) {
  return Folded(p.name) + "|" + Folded(p.mobile_phone) + "|" + Folded(p.email);
}

bool otherPersonEqual(const TakeoverOtherPerson& a, const TakeoverOtherPerson& b) {
  return text::TrimSpace(a.name) == text::TrimSpace(b.name) &&
         text::TrimSpace(a.mobile_phone) == text::TrimSpace(b.mobile_phone) &&
         text::TrimSpace(a.email) == text::TrimSpace(b.email);
}

// The live rows of the header, keyed; of two rows with one key the later
// one read counts.
template <class R, class KeyFn>
Result<std::map<std::string, R>> loadLiveByKey(const kernel::Context& ctx, db::Executor& tx,
                                               const db::ColumnTable<R>& t, const Id& takeover, KeyFn key) {
  auto rows = tx.Query(ctx,
                       "SELECT " + t.SelectList() + " FROM " + db::QuoteIdent(t.Table()) +
                           " WHERE `takeover_id` = ? AND `deleted_at` IS NULL ORDER BY `created_at`, `id`",
                       {takeover});
  if (!rows) return Fail(rows.error());
  std::map<std::string, R> out;
  for (const auto& r : *rows) {
    R rec = t.Decode(r);
    out.insert_or_assign(key(rec), std::move(rec));
  }
  return out;
}

Result<void> softDeleteTx(const kernel::Context& ctx, db::Executor& tx, std::string_view table, const Id& id,
                          const Id& actor) {
  auto done = db::Update(ctx, tx, table, {{"deleted_at", db::NowUTC()}, {"deleted_by", actor}, {"updated_by", actor}},
                         "`id` = ? AND `deleted_at` IS NULL", {id});
  if (!done) return Fail(done.error());
  return {};
}

using UpdateValues = std::vector<std::pair<std::string, db::Param>>;

// One kind of the header's rows brought in line with rows: a stored live row
// with the same key takes the new values unless they are equal, a new key is
// inserted, and a stored row whose key is not among rows is soft-deleted.
template <class R, class KeyFn, class EqualFn, class ValuesFn>
Result<void> reconcileTx(const kernel::Context& ctx, db::Executor& tx, const db::ColumnTable<R>& t, const Id& takeover,
                         const Id& actor, std::vector<R>& rows, KeyFn key, EqualFn equal, ValuesFn values) {
  auto stored = loadLiveByKey(ctx, tx, t, takeover, key);
  if (!stored) return Fail(stored.error());
  std::set<std::string> kept;
  for (auto& r : rows) {
    const auto k = key(r);
    kept.insert(k);
    const auto found = stored->find(k);
    if (found == stored->end()) {
      if (auto done = db::InsertRecord(ctx, tx, t, r); !done) return done;
      continue;
    }
    r.id = found->second.id;
    if (equal(r, found->second)) continue;
    auto set = values(r);
    set.emplace_back("updated_by", actor);
    auto done = db::Update(ctx, tx, t.Table(), std::move(set), "`id` = ? AND `deleted_at` IS NULL", {r.id});
    if (!done) return Fail(done.error());
  }
  for (const auto& [k, old] : *stored)
    if (!kept.contains(k))
      if (auto done = softDeleteTx(ctx, tx, t.Table(), old.id, actor); !done) return done;
  return {};
}

// Brings the header's live crews and other people in line with the input:
// equal rows stay, changed ones are updated in place, new ones inserted and
// the rest soft-deleted. An input without any row touches nothing.
Result<void> upsertTakeoverRosterRowsTx(const kernel::Context& ctx, db::Executor& tx, const Id& takeover,
                                        const TakeoverCreateInput& in) {
  auto built = BuildDutyRosterCrewRows(in.RosterDetail, in.ActorUserID);
  if (!built) {
    const auto detail = text::TrimSpace(built.error().detail);
    return Fail(Refusal(detail.empty() ? "invalid roster_detail" : std::string(detail)));
  }
  std::vector<TakeoverRosterCrew> crews;
  std::vector<TakeoverOtherPerson> people;
  for (const auto& row : *built) {
    if (text::EqualFoldASCII(text::TrimSpace(row.role_code), "other_person")) {
      TakeoverOtherPerson p;
      p.takeover_id = takeover;
      p.name = row.name_label;
      p.mobile_phone = row.mobile_phone;
      p.email = row.email;
      p.created_by = p.updated_by = in.ActorUserID;
      people.push_back(std::move(p));
      continue;
    }
    TakeoverRosterCrew c;
    static_cast<CrewFields&>(c) = row;
    c.takeover_id = takeover;
    c.confirm_at.reset();
    c.deleted_at.reset();
    c.deleted_by = Id();
    c.created_at.reset();
    c.updated_at.reset();
    c.created_by = c.updated_by = in.ActorUserID;
    crews.push_back(std::move(c));
  }
  if (crews.empty() && people.empty()) return {};
  // The users the crew rows name are read with a shared lock: a delete of
  // one of them that came first has committed, its row is gone and the
  // takeover is refused; one that comes later waits for this transaction and
  // then finds the crew row. No crew row names a user who does not exist.
  std::vector<Id> named;
  for (const auto& c : crews) {
    if (!c.user_id.Empty() && std::find(named.begin(), named.end(), c.user_id) == named.end()) {
      named.push_back(c.user_id);
    }
  }
  if (!named.empty()) {
    auto locked = tx.Query(ctx, "SELECT `id` FROM `users` WHERE `id` IN (?) LOCK IN SHARE MODE", {db::In(named)});
    if (!locked) return Fail(locked.error());
    if (locked->size() != named.size()) return Fail(Refusal("crew id does not exist"));
  }

  auto crews_done = reconcileTx(
      ctx, tx, TakeoverRosterCrewColumns(), takeover, in.ActorUserID, crews,
      [](const TakeoverRosterCrew& c) { return takeoverRosterCrewIdentityKey(c); },
      [](const TakeoverRosterCrew& a, const TakeoverRosterCrew& b) { return takeoverRosterCrewPayloadEqual(a, b); },
      [](const TakeoverRosterCrew& c) -> UpdateValues {
        return {{"takeover_id", c.takeover_id},
                {"confirm_at", c.confirm_at},
                {"role_code", c.role_code},
                {"crew_type", c.crew_type},
                {"user_id", c.user_id},
                {"name_label", c.name_label},
                {"mobile_phone", c.mobile_phone},
                {"email", c.email},
                {"date_start", c.date_start},
                {"date_end", c.date_end},
                {"shift_start", c.shift_start ? db::Param(ClockKey(c.shift_start)) : db::Param()},
                {"shift_end", c.shift_end ? db::Param(ClockKey(c.shift_end)) : db::Param()},
                {"flight_instructor", c.flight_instructor},
                {"line_checker", c.line_checker},
                {"supervisor", c.supervisor},
                {"examiner", c.examiner},
                {"co_pilot", c.co_pilot}};
      });
  if (!crews_done) return crews_done;
  return reconcileTx(
      ctx, tx, TakeoverOtherPersonColumns(), takeover, in.ActorUserID, people,
      [](const TakeoverOtherPerson& p) { return otherPersonKey(p); },
      [](const TakeoverOtherPerson& a, const TakeoverOtherPerson& b) { return otherPersonEqual(a, b); },
      [](const TakeoverOtherPerson& p) -> UpdateValues {
        return {{"takeover_id", p.takeover_id}, {"name", p.name}, {"mobile_phone", p.mobile_phone}, {"email", p.email}};
      });
}

// ---- the inspection ----

// Inserts row as a new record of t (a new id, created and updated now by
// actor); on a clash with a unique key the stored row takes the columns
// named and updated_by instead, keeping its id and creation stamp.
template <class R>
Result<void> upsertOnKeyTx(const kernel::Context& ctx, db::Executor& tx, const db::ColumnTable<R>& t, R row,
                           const Id& actor, std::initializer_list<std::string_view> update_columns) {
  row.id = kernel::uuidv7::MustNew();
  row.created_by = row.updated_by = actor;
  row.created_at = row.updated_at = db::NowUTC();
  std::string tail = "ON DUPLICATE KEY UPDATE ";
  for (auto col : update_columns) tail += db::QuoteIdent(col) + " = VALUES(" + db::QuoteIdent(col) + "), ";
  tail += "`updated_by` = VALUES(`updated_by`)";
  auto done = db::Insert(ctx, tx, t.Table(), t.Names(), {t.Values(row)}, {.timestamps = false, .tail = tail});
  if (!done) return Fail(done.error());
  return {};
}

// The ticks of one section: every file of the helicopter's template, each
// ticked; rows of files no longer in the template stay.
Result<void> upsertTakeoverChecklistItemsTx(const kernel::Context& ctx, db::Executor& tx, const Id& inspection,
                                            const Id& helicopter, std::string_view section, std::string_view label,
                                            const std::vector<inspections::FileChecklistItem>& items, const Id& actor) {
  auto files = tx.Query(ctx,
                        "SELECT `id` FROM `helicopter_files` WHERE `helicopter_id` = ? AND `section` = ? "
                        "ORDER BY `position` ASC, `id` ASC",
                        {helicopter, section});
  if (!files) return Fail(files.error());
  const std::string lbl(label);
  if (files->empty()) {
    if (items.empty()) return {};
    return Fail(Refusal("inspection checklist template is empty for section " + std::string(section)));
  }
  if (items.empty()) return Fail(Refusal(lbl + " is required"));
  std::map<Id, bool> ticks;
  for (const auto& item : items) {
    if (item.helicopter_file_id.empty()) return Fail(Refusal("helicopter_file_id is required"));
    auto id = Id::Parse(text::TrimSpace(item.helicopter_file_id));
    if (!id) return Fail(Refusal("invalid helicopter_file_id"));
    if (!ticks.emplace(*id, item.is_done).second) return Fail(Refusal("duplicate helicopter_file_id in " + lbl));
  }
  std::set<Id> template_ids;
  for (const auto& f : *files) template_ids.insert(f.Get<Id>(0));
  for (const auto& [id, done] : ticks)
    if (!template_ids.contains(id))
      return Fail(Refusal("helicopter_file_id does not belong to selected helicopter/section"));
  for (const auto& f : *files) {
    const auto tick = ticks.find(f.Get<Id>(0));
    if (tick == ticks.end()) return Fail(Refusal(lbl + " must include all helicopter files"));
    if (!tick->second) return Fail(Refusal(lbl + " must be fully checked"));
  }
  for (const auto& f : *files) {
    inspections::FlightInspectionFileChecklist row;
    row.is_done = true;
    row.helicopter_file_id = f.Get<Id>(0);
    row.flight_inspection_id = inspection;
    if (auto done =
            upsertOnKeyTx(ctx, tx, inspections::FlightInspectionFileChecklistColumns(), row, actor, {"is_done"});
        !done)
      return done;
  }
  return {};
}

// Writes the flight inspection (a new one in "Draft" without an id, else a
// new day for the given one) and its before-flight, preparation and
// checklist rows; gives the flight inspection's id.
Result<Id> upsertTakeoverInspectionTx(const kernel::Context& ctx, db::Executor& tx, const Id& inspection_id,
                                      const inspections::ReserveAcInspectionCreateAttributes& attrs,
                                      const Id& helicopter, const Id& actor) {
  const auto day = parseDateOnlyForCrew(attrs.inspection_date);
  if (!day) return Fail(Refusal("inspection.inspection_date must be YYYY-MM-DD"));
  const TimePoint date = std::chrono::sys_days(*day);
  const auto& before = attrs.before;
  std::optional<std::string> fuel_unit;
  if (before.fuel_unit) {
    const auto unit = inspections::before_flight::NormalizeFuelUnit(*before.fuel_unit);
    if (!unit.accepted) return Fail(Refusal("inspection.before.fuel_unit must be one of LT, KG, POUND"));
    if (!unit.unit.empty()) fuel_unit = unit.unit;
  }

  Id id = inspection_id;
  if (id.Empty()) {
    inspections::FlightInspection fi;
    fi.inspection_date = date;
    fi.status = "Draft";
    fi.created_by = fi.updated_by = actor;
    if (auto done = db::InsertRecord(ctx, tx, inspections::FlightInspectionColumns(), fi); !done)
      return Fail(done.error());
    id = fi.id;
  } else {
    auto done =
        db::Update(ctx, tx, "flight_inspections", {{"inspection_date", date}, {"updated_by", actor}}, "`id` = ?", {id});
    if (!done) return Fail(done.error());
  }
  inspections::BeforeFlightInspection bfi;
  static_cast<inspections::InspectionChecks&>(bfi) = before;
  bfi.flight_inspection_id = id;
  bfi.fuel_amount = before.fuel_amount;
  bfi.fuel_unit = fuel_unit;
  bfi.fuel_added_amount = before.fuel_added_amount;
  bfi.note = before.note;
  if (auto done =
          upsertOnKeyTx(ctx, tx, inspections::BeforeFlightInspectionColumns(), bfi, actor,
                        {"oil_engine_nr1_checked", "oil_engine_nr2_checked", "hydraulic_lh_checked",
                         "hydraulic_rh_checked", "oil_transmission_mgb_checked", "oil_transmission_igb_checked",
                         "oil_transmission_tgb_checked", "fuel_amount", "fuel_unit", "fuel_added_amount", "note"});
      !done)
    return Fail(done.error());

  inspections::FlightPrepCheck prep;
  prep.flight_inspection_id = id;
  prep.notam_briefing = attrs.prepare.notam_briefing.value_or(false);
  prep.weather_briefing = attrs.prepare.weather_briefing.value_or(false);
  prep.operational_flight_plan = attrs.prepare.operational_flight_plan.value_or(false);
  if (auto done = upsertOnKeyTx(ctx, tx, inspections::FlightPrepCheckColumns(), prep, actor,
                                {"notam_briefing", "weather_briefing", "operational_flight_plan"});
      !done)
    return Fail(done.error());

  if (auto done = upsertTakeoverChecklistItemsTx(ctx, tx, id, helicopter, "bfi", "inspection.before.file_checklist",
                                                 before.file_checklist, actor);
      !done)
    return Fail(done.error());
  if (auto done = upsertTakeoverChecklistItemsTx(ctx, tx, id, helicopter, "fpwb", "inspection.prepare.file_checklist",
                                                 attrs.prepare.file_checklist, actor);
      !done)
    return Fail(done.error());
  return id;
}

// ---- the reserve aircraft ----

// The reserve aircraft of a takeover that has none yet: nothing without a
// helicopter and an inspection, a refusal with only one of them, else a new
// "pending" reserve aircraft with its new flight inspection, linked to the
// header.
Result<void> createTakeoverReserveTx(const kernel::Context& ctx, db::Executor& tx, const Id& takeover, const Id& base,
                                     const TakeoverCreateInput& in, TakeoverCreateResult& out) {
  if (!in.HasHelicopterID && !in.HasInspection) return {};
  if (!in.HasHelicopterID || !in.HasInspection)
    return Fail(Refusal("helicopter_id and inspection are required to create reserve data"));
  if (auto exists = ensureHelicopterExistsTx(ctx, tx, in.HelicopterID); !exists) return exists;
  auto inspection = upsertTakeoverInspectionTx(ctx, tx, Id(), in.Inspection, in.HelicopterID, in.ActorUserID);
  if (!inspection) return Fail(inspection.error());

  inspections::ReserveAc ra;
  ra.status = "pending";
  ra.base_id = base;
  ra.aircraft_id = in.HelicopterID;
  ra.inspection_id = *inspection;
  ra.notes = in.Notes;
  ra.created_by = ra.updated_by = in.ActorUserID;
  if (auto done = db::InsertRecord(ctx, tx, inspections::ReserveAcColumns(), ra); !done) return done;
  auto linked = db::Update(ctx, tx, "takeover_acs", {{"reserve_ac_id", ra.id}, {"updated_by", in.ActorUserID}},
                           "`id` = ? AND `deleted_at` IS NULL", {takeover});
  if (!linked) return Fail(linked.error());
  out.ReserveAcID = ra.id;
  out.FlightInspectionID = *inspection;
  return {};
}

// One run of Create inside its transaction.
Result<TakeoverCreateResult> createTx(const kernel::Context& ctx, db::Tx& tx, const TakeoverCreateInput& in) {
  TakeoverCreateResult out;
  if (in.HasHelicopterID) {
    if (auto locked = lockHelicopterTx(ctx, tx, in.HelicopterID); !locked) return Fail(locked.error());
    if (auto free = refuseBookedTx(ctx, tx, in.HelicopterID, Id()); !free) return Fail(free.error());
  }
  Id base;
  if (in.HasBaseID) {
    base = in.BaseID;
    auto shift = resolveBaseShiftRangeTx(ctx, tx, base);
    if (!shift) return Fail(shift.error());
    out.ShiftStart = shift->first;
    out.ShiftEnd = shift->second;
    if (auto exists = ensureBaseExistsTx(ctx, tx, base); !exists) return Fail(exists.error());
  }

  TakeoverAc header;
  header.base_id = base;
  header.created_by = header.updated_by = in.ActorUserID;
  if (auto done = db::InsertRecord(ctx, tx, TakeoverAcColumns(), header); !done) return Fail(done.error());
  out.TakeoverAcID = header.id;

  if (in.HasRosterDetail)
    if (auto done = upsertTakeoverRosterRowsTx(ctx, tx, header.id, in); !done) return Fail(done.error());
  if (auto done = createTakeoverReserveTx(ctx, tx, header.id, base, in, out); !done) return Fail(done.error());

  namespace mc = flights::mission_code;
  const auto prefix = mc::BuildPrefix(kernel::NowInstant(), mc::Zone::UTC);
  if (auto locked = mc::LockPrefix(ctx, tx, prefix); !locked) return Fail(locked.error());
  auto latest = mc::LatestWithPrefix(ctx, tx, prefix);
  if (!latest) return Fail(latest.error());

  flights::Flight flight;
  flight.status = "draft";
  flight.mission_code = mc::NextFromLatest(prefix, *latest);
  flight.date = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(in.DutyDate));
  flight.takeover_ac_id = header.id;
  flight.created_by = flight.updated_by = in.ActorUserID;
  if (auto done = db::InsertRecord(ctx, tx, flights::FlightColumns(), flight); !done) return Fail(done.error());
  out.FlightID = flight.id;
  return out;
}

// The reserve aircraft of a takeover that has one: the target base, new
// notes and another helicopter replace the stored ones, and the inspection
// is written on its flight inspection (a new one when it has none). Its
// status stays.
Result<void> updateTakeoverReserveTx(const kernel::Context& ctx, db::Executor& tx, inspections::ReserveAc ra,
                                     const Id& base, const TakeoverCreateInput& in, TakeoverCreateResult& out) {
  bool changed = false;
  if (!base.Empty() && base != ra.base_id) {
    ra.base_id = base;
    changed = true;
  }
  if (in.Notes && ra.notes != in.Notes) {
    ra.notes = in.Notes;
    changed = true;
  }
  if (in.HasHelicopterID) {
    if (auto exists = ensureHelicopterExistsTx(ctx, tx, in.HelicopterID); !exists) return exists;
    if (in.HelicopterID != ra.aircraft_id) {
      ra.aircraft_id = in.HelicopterID;
      changed = true;
    }
  }
  if (in.HasInspection) {
    const Id helicopter = in.HasHelicopterID ? in.HelicopterID : ra.aircraft_id;
    if (helicopter.Empty()) return Fail(Refusal("helicopter_id is required for inspection data"));
    auto inspection = upsertTakeoverInspectionTx(ctx, tx, ra.inspection_id, in.Inspection, helicopter, in.ActorUserID);
    if (!inspection) return Fail(inspection.error());
    if (ra.inspection_id.Empty()) {
      ra.inspection_id = *inspection;
      changed = true;
    }
  }
  if (changed) {
    ra.updated_by = in.ActorUserID;
    if (auto saved = db::SaveByID(ctx, tx, inspections::ReserveAcColumns(), ra); !saved) return saved;
  }
  out.ReserveAcID = ra.id;
  out.FlightInspectionID = ra.inspection_id;
  return {};
}

// The first live row of t with the id, or "record not found".
template <class R>
Result<R> loadLiveTx(const kernel::Context& ctx, db::Executor& tx, const db::ColumnTable<R>& t, const Id& id) {
  auto row = tx.QueryOne(
      ctx,
      "SELECT " + t.SelectList() + " FROM " + db::QuoteIdent(t.Table()) + " WHERE `id` = ? AND `deleted_at` IS NULL",
      {id});
  if (!row) return Fail(row.error());
  return t.Decode(*row);
}

// One run of Replace inside its transaction.
Result<TakeoverCreateResult> replaceTx(const kernel::Context& ctx, db::Tx& tx, const Id& flight_id,
                                       const TakeoverCreateInput& in) {
  TakeoverCreateResult out;
  // Locked before anything is read, whether or not the booking test runs.
  if (in.HasHelicopterID)
    if (auto locked = lockHelicopterTx(ctx, tx, in.HelicopterID); !locked) return Fail(locked.error());
  auto flight = loadLiveTx(ctx, tx, flights::FlightColumns(), flight_id);
  if (!flight) return Fail(flight.error());
  auto header = loadLiveTx(ctx, tx, TakeoverAcColumns(), flight->takeover_ac_id);
  if (!header) return Fail(header.error());
  std::optional<inspections::ReserveAc> reserve;
  if (!header->reserve_ac_id.Empty()) {
    auto loaded = loadLiveTx(ctx, tx, inspections::ReserveAcColumns(), header->reserve_ac_id);
    if (loaded) {
      reserve = std::move(*loaded);
    } else if (!loaded.error().Is(db::ErrNotFound())) {
      return Fail(loaded.error());
    }
  }

  Id base = reserve && !reserve->base_id.Empty() ? reserve->base_id : header->base_id;
  if (in.HasBaseID) {
    if (auto exists = ensureBaseExistsTx(ctx, tx, in.BaseID); !exists) return Fail(exists.error());
    base = in.BaseID;
  }
  if (!base.Empty()) {
    auto shift = resolveBaseShiftRangeTx(ctx, tx, base);
    if (!shift) return Fail(shift.error());
    out.ShiftStart = shift->first;
    out.ShiftEnd = shift->second;
  }
  if (in.HasHelicopterID && (!reserve || reserve->aircraft_id.Empty() || reserve->aircraft_id != in.HelicopterID))
    if (auto free = refuseBookedTx(ctx, tx, in.HelicopterID, header->id); !free) return Fail(free.error());

  auto updated = db::Update(ctx, tx, "takeover_acs", {{"base_id", base}, {"updated_by", in.ActorUserID}},
                            "`id` = ? AND `deleted_at` IS NULL", {header->id});
  if (!updated) return Fail(updated.error());
  if (reserve) {
    if (auto done = updateTakeoverReserveTx(ctx, tx, *reserve, base, in, out); !done) return Fail(done.error());
  } else if (auto done = createTakeoverReserveTx(ctx, tx, header->id, base, in, out); !done) {
    return Fail(done.error());
  }
  if (in.HasDutyDate) {
    const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(in.DutyDate));
    if (flight->date != day) {
      // Only the day (its updater stays): what another writer changed in the
      // flight meanwhile stays too.
      auto saved = flights::SaveFlightColumns(ctx, tx, flight->id, {{"date", day}});
      if (!saved) return Fail(saved.error());
      if (!*saved) return Fail(db::ErrNotFound());
      flight->date = day;
    }
  }
  if (in.HasRosterDetail)
    if (auto done = upsertTakeoverRosterRowsTx(ctx, tx, header->id, in); !done) return Fail(done.error());
  out.FlightID = flight->id;
  return out;
}

}  // namespace
}  // namespace takeover_tx

Result<TakeoverCreateResult> TakeoverService::Create(const kernel::Context& ctx, const TakeoverCreateInput& in,
                                                     const Then& then) {
  if (!in.HasBaseID && !in.HasRosterDetail) return Fail(takeover_tx::Refusal("base_id or roster_detail is required"));
  if (!pool_) return Fail(db::ErrInvalidDB());
  TakeoverCreateResult out;
  auto done = withRetryTx(ctx, *pool_, [&](const kernel::Context& tx_ctx, db::Tx& tx) -> Result<void> {
    auto made = takeover_tx::createTx(tx_ctx, tx, in);
    if (!made) return Fail(made.error());
    out = std::move(*made);
    if (then) return then(tx_ctx, out);
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

Result<TakeoverCreateResult> TakeoverService::Replace(const kernel::Context& ctx, const Id& flight_id,
                                                      const TakeoverCreateInput& in, const Then& then) {
  if (!pool_) return Fail(db::ErrInvalidDB());
  TakeoverCreateResult out;
  auto done = withRetryTx(ctx, *pool_, [&](const kernel::Context& tx_ctx, db::Tx& tx) -> Result<void> {
    auto made = takeover_tx::replaceTx(tx_ctx, tx, flight_id, in);
    if (!made) return Fail(made.error());
    out = std::move(*made);
    if (then) return then(tx_ctx, out);
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

}  // namespace roster
