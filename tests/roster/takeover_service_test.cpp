// The takeover transaction on a real server: what one Create writes, the
// refusals that leave nothing behind, the booking and its release, the
// day's mission codes, parallel takeovers of one helicopter, and the rerun
// after a lost connection.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flights/mission_code.hpp"
#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "roster/takeover_service.hpp"
#include "roster_fixture.hpp"

namespace {

using rostertest::Id;
namespace db = core::db;

// Runs roster::TakeoverService and roster::withRetryTx against the database and judges them by the
// rows they leave. SetUp stores one base, one pilot and two helicopters, and Full turns them into
// an input that Create accepts; a test then bends one point of it and calls Create or Replace.
// Counts gives the row counts of nine tables as one string, so comparing a string from before a
// call with one from after shows whether rows were added. The helpers read the ids that SetUp
// fills in, and those ids point at rows that must exist before the service is called.
class TakeoverServiceTest : public rostertest::RosterTest {
 protected:
  void SetUp() override {
    RosterTest::SetUp();
    service_ = std::make_unique<roster::TakeoverService>(pool_);
    base_ = Base({.name = "Alpha", .shift_start = "07:00:00", .shift_end = "19:00:00"});
    pilot_ = User("Paul", "Pilot", "", "");
    heli_ = Helicopter();
    // Two bfi files let a test drop, repeat or untick one item while the other stays valid. The
    // single fpwb file gives an item of the same helicopter but of the wrong section.
    bfi_ = {HeliFile(heli_, "bfi", 1), HeliFile(heli_, "bfi", 2)};
    fpwb_ = {HeliFile(heli_, "fpwb", 1)};
    other_heli_ = Helicopter();
  }

  Id Helicopter() {
    const Id id = kernel::uuidv7::MustNew();
    // The text form of a UUID has 36 characters, so substr(28) keeps the last 8. Version 7 puts
    // the time at the front, which helicopters made in the same millisecond would share; the tail
    // tells them apart.
    Run("INSERT INTO helicopters (id, designation, identifier, type) VALUES (?, 'Christoph', ?, 'EC135')",
        {id, "D-H" + id.ToString().substr(28)});
    return id;
  }

  // Inserts parents before children: folder, file, attachment, then the helicopter_files row that
  // ties the attachment to a section. The id returned is that of the last row, since checklist
  // items refer to helicopter_files and not to the file itself.
  Id HeliFile(const Id& heli, const std::string& section, int position) {
    const Id folder = kernel::uuidv7::MustNew(), file = kernel::uuidv7::MustNew(), att = kernel::uuidv7::MustNew(),
             id = kernel::uuidv7::MustNew();
    Run("INSERT INTO file_folders (id, name, name_normalized) VALUES (?, ?, ?)",
        {folder, folder.ToString(), folder.ToString()});
    Run("INSERT INTO file_files (id, folder_id, name, name_normalized, mime_type, bucket, object_key, size_bytes, "
        "status) VALUES (?, ?, 'a.pdf', 'a.pdf', 'application/pdf', 'b', ?, 1, 'ready')",
        {file, folder, "files/" + file.ToString()});
    Run("INSERT INTO attachments (id, file_id, ref_type, ref_id) VALUES (?, ?, 'helicopter', ?)",
        {att, file, heli.ToString()});
    Run("INSERT INTO helicopter_files (id, section, position, helicopter_id, file_attachment_id) VALUES (?, ?, ?, ?, "
        "?)",
        {id, section, position, heli, att});
    return id;
  }

  static std::vector<inspections::FileChecklistItem> Ticks(const std::vector<Id>& ids, bool done = true) {
    std::vector<inspections::FileChecklistItem> out;
    for (const auto& id : ids) out.push_back({.helicopter_file_id = id.ToString(), .is_done = done});
    return out;
  }

  // A full takeover of the helicopter at the base with one pilot.
  roster::TakeoverCreateInput Full(const Id& heli) {
    roster::TakeoverCreateInput in;
    in.BaseID = base_;
    // A Has flag says whether the part beside it was sent. Tests clear the flag and leave the
    // value standing, and the service must then act as if the part were absent.
    in.HasBaseID = true;
    in.DutyDate = Afternoon(15);
    in.HasDutyDate = true;
    in.RosterDetail.pilot.push_back({{.id = pilot_.ToString()}});
    in.RosterDetail.other_person.push_back({.name = "Eva Extern"});
    in.HasRosterDetail = true;
    in.HelicopterID = heli;
    in.HasHelicopterID = true;
    in.Inspection.inspection_date = "2026-03-15";
    in.Inspection.before.oil_engine_nr1_checked = true;
    in.Inspection.before.fuel_unit = " kg ";
    in.Inspection.before.fuel_amount = 400;
    // bfi_ and fpwb_ belong to heli_ alone. Sending them for another helicopter would be refused,
    // so its lists stay empty.
    if (heli == heli_) {
      in.Inspection.before.file_checklist = Ticks(bfi_);
      in.Inspection.prepare.file_checklist = Ticks(fpwb_);
    }
    in.Inspection.prepare.notam_briefing = true;
    in.HasInspection = true;
    in.ActorUserID = pilot_;
    return in;
  }

  // Both arguments become part of the SQL text, so where can hold a whole condition; the default
  // counts every row, soft-deleted ones too. A failed query marks the test as failed and gives -1,
  // a value that no real count can equal.
  std::int64_t Count(const std::string& table, const std::string& where = "1 = 1") {
    auto row = pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? row->Get<std::int64_t>(0) : -1;
  }

  // The rows of every table a takeover writes, in one line.
  std::string Counts() {
    std::string out;
    for (const char* t :
         {"takeover_acs", "takeover_roster_crews", "takeover_other_people", "reserve_acs", "flight_inspections",
          "before_flight_inspections", "flight_prep_checks", "flight_inspection_file_checklists", "flights"})
      out += std::string(t) + "=" + std::to_string(Count(t)) + " ";
    return out;
  }

  std::unique_ptr<roster::TakeoverService> service_;
  Id base_, pilot_, heli_, other_heli_;
  std::vector<Id> bfi_, fpwb_;
};

TEST_F(TakeoverServiceTest, CreateWritesEveryRowInOneUnit) {
  auto made = service_->Create(ctx_, Full(heli_));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // The 3 checklist rows are the two bfi items and the one fpwb item. The flight is part of the
  // same unit, although the input does not mention one.
  EXPECT_EQ(Counts(),
            "takeover_acs=1 takeover_roster_crews=1 takeover_other_people=1 reserve_acs=1 flight_inspections=1 "
            "before_flight_inspections=1 flight_prep_checks=1 flight_inspection_file_checklists=3 flights=1 ");
  EXPECT_EQ(made->ShiftStart, "07:00:00");
  EXPECT_EQ(made->ShiftEnd, "19:00:00");
  EXPECT_TRUE(made->DutyRosterID.Empty());

  auto flight = pool_->QueryOne(ctx_,
                                "SELECT status, mission_code, DATE_FORMAT(date, '%Y-%m-%d'), takeover_ac_id "
                                "FROM flights WHERE id = ?",
                                {made->FlightID});
  ASSERT_TRUE(flight.has_value()) << flight.error().Message();
  EXPECT_EQ(flight->Get<std::string>(0), "draft");
  // The code's prefix is taken from the clock in UTC, while the flight's date is the duty day, so
  // the two can name different days. The first flight under a prefix gets 001.
  const auto prefix = flights::mission_code::BuildPrefix(kernel::NowInstant(), flights::mission_code::Zone::UTC);
  EXPECT_EQ(flight->Get<std::string>(1), prefix + "001");
  EXPECT_EQ(flight->Get<std::string>(2), "2026-03-15");  // the duty day, not today
  EXPECT_EQ(flight->Get<Id>(3), made->TakeoverAcID);

  auto header =
      pool_->QueryOne(ctx_, "SELECT base_id, reserve_ac_id FROM takeover_acs WHERE id = ?", {made->TakeoverAcID});
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->Get<Id>(0), base_);
  EXPECT_EQ(header->Get<Id>(1), made->ReserveAcID);
  auto reserve = pool_->QueryOne(ctx_,
                                 "SELECT status, helicopter_id, inspection_id, base_id, notes FROM reserve_acs "
                                 "WHERE id = ?",
                                 {made->ReserveAcID});
  ASSERT_TRUE(reserve.has_value());
  EXPECT_EQ(reserve->Get<std::string>(0), "pending");
  EXPECT_EQ(reserve->Get<Id>(1), heli_);
  EXPECT_EQ(reserve->Get<Id>(2), made->FlightInspectionID);
  EXPECT_EQ(reserve->Get<Id>(3), base_);
  EXPECT_TRUE(reserve->IsNull(4));
  EXPECT_EQ(Count("flight_inspections", "status = 'Draft'"), 1);
  // A check not answered before the flight stays NULL, whereas a briefing not given in the prepare
  // part is stored as 0, as the next count shows.
  EXPECT_EQ(Count("before_flight_inspections", "fuel_unit = 'KG' AND oil_engine_nr2_checked IS NULL"), 1);
  EXPECT_EQ(Count("flight_prep_checks", "notam_briefing = 1 AND weather_briefing = 0"), 1);
  EXPECT_EQ(Count("flight_inspection_file_checklists", "is_done = 1"), 3);

  // The next takeover of the day numbers on; a soft-deleted flight's code
  // is free again.
  auto second = service_->Create(ctx_, Full(other_heli_));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  auto code = pool_->QueryOne(ctx_, "SELECT mission_code FROM flights WHERE id = ?", {second->FlightID});
  EXPECT_EQ(code->Get<std::string>(0), prefix + "002");
  // The live codes are now 001 alone, so the next flight takes 002 again instead of 003.
  Run("UPDATE flights SET deleted_at = NOW(3) WHERE id = ?", {second->FlightID});
  roster::TakeoverCreateInput crew_only;
  crew_only.BaseID = base_;
  crew_only.HasBaseID = true;
  crew_only.DutyDate = Afternoon(16);
  auto third = service_->Create(ctx_, crew_only);
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  code = pool_->QueryOne(ctx_, "SELECT mission_code FROM flights WHERE id = ?", {third->FlightID});
  EXPECT_EQ(code->Get<std::string>(0), prefix + "002");
}

TEST_F(TakeoverServiceTest, RefusalsLeaveNoRowBehind) {
  struct Case {
    std::string name;
    std::function<void(roster::TakeoverCreateInput&)> change;
    std::string error;
  };
  // Each case starts from an input that would be accepted, so the changed point alone explains the
  // refusal. The duplicate keeps the list at two items, which a comparison of lengths would let
  // through. The foreign item is a file of the same helicopter from section fpwb, so the section
  // has to be checked along with the helicopter.
  const std::vector<Case> cases = {
      {"neither base nor roster", [](auto& in) { in.HasBaseID = in.HasRosterDetail = false; },
       "base_id or roster_detail is required"},
      {"unknown base", [](auto& in) { in.BaseID = kernel::uuidv7::MustNew(); }, "base_id does not exist"},
      {"helicopter without inspection", [](auto& in) { in.HasInspection = false; },
       "helicopter_id and inspection are required to create reserve data"},
      {"inspection without helicopter", [](auto& in) { in.HasHelicopterID = false; },
       "helicopter_id and inspection are required to create reserve data"},
      {"unknown helicopter", [](auto& in) { in.HelicopterID = kernel::uuidv7::MustNew(); },
       "helicopter_id does not exist"},
      {"bad day", [](auto& in) { in.Inspection.inspection_date = "15.03.2026"; },
       "inspection.inspection_date must be YYYY-MM-DD"},
      {"bad fuel unit", [](auto& in) { in.Inspection.before.fuel_unit = "gallon"; },
       "inspection.before.fuel_unit must be one of LT, KG, POUND"},
      {"unchecked item", [](auto& in) { in.Inspection.before.file_checklist[1].is_done = false; },
       "inspection.before.file_checklist must be fully checked"},
      {"missing item", [](auto& in) { in.Inspection.before.file_checklist.pop_back(); },
       "inspection.before.file_checklist must include all helicopter files"},
      {"no prepare list", [](auto& in) { in.Inspection.prepare.file_checklist.clear(); },
       "inspection.prepare.file_checklist is required"},
      {"duplicate item",
       [](auto& in) { in.Inspection.before.file_checklist[1] = in.Inspection.before.file_checklist[0]; },
       "duplicate helicopter_file_id in inspection.before.file_checklist"},
      {"foreign item",
       [this](auto& in) { in.Inspection.before.file_checklist[1].helicopter_file_id = fpwb_[0].ToString(); },
       "helicopter_file_id does not belong to selected helicopter/section"},
      {"empty file id", [](auto& in) { in.Inspection.before.file_checklist[0].helicopter_file_id = ""; },
       "helicopter_file_id is required"},
      {"bad file id", [](auto& in) { in.Inspection.before.file_checklist[0].helicopter_file_id = "nope"; },
       "invalid helicopter_file_id"},
      {"other person without a name", [](auto& in) { in.RosterDetail.other_person[0].name = " "; }, ""},
      {"crew member who is no user",
       [](auto& in) { in.RosterDetail.doctor.push_back({{.id = kernel::uuidv7::MustNew().ToString()}}); },
       "crew id does not exist"},
  };
  const std::string empty = Counts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Full(heli_);
    c.change(in);
    auto made = service_->Create(ctx_, in);
    ASSERT_FALSE(made.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(made.error().Message(), c.error);
    }
    // A number of 0 means that the refusal came from the service's own checks. A violated
    // constraint on the server would give its error number here.
    EXPECT_EQ(kernel::DatabaseErrorNumber(made.error()), 0u) << made.error().Message();
    EXPECT_EQ(Counts(), empty);
  }
}

TEST_F(TakeoverServiceTest, CrewOnlyTakeoverAndAHelicopterWithoutBeforeFiles) {
  roster::TakeoverCreateInput in = Full(heli_);
  in.HasHelicopterID = in.HasInspection = false;
  auto made = service_->Create(ctx_, in);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(made->ReserveAcID.Empty());
  EXPECT_TRUE(made->FlightInspectionID.Empty());
  EXPECT_EQ(Counts(),
            "takeover_acs=1 takeover_roster_crews=1 takeover_other_people=1 reserve_acs=0 flight_inspections=0 "
            "before_flight_inspections=0 flight_prep_checks=0 flight_inspection_file_checklists=0 flights=1 ");

  // Empty lists pass the presence rule and write no crew row.
  roster::TakeoverCreateInput empty_roster;
  empty_roster.HasRosterDetail = true;
  empty_roster.DutyDate = Afternoon(15);
  auto bare = service_->Create(ctx_, empty_roster);
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  // The one crew row is from the takeover above; this one added none. Without a base there are no
  // shift times to take over, so ShiftStart is empty.
  EXPECT_EQ(Count("takeover_roster_crews"), 1);
  EXPECT_TRUE(bare->ShiftStart.empty());

  // other_heli_ has no files: empty lists are accepted, items are not.
  auto plain = Full(other_heli_);
  // These items belong to heli_. The answer names the empty template of section bfi rather than
  // the foreign items, so the template is looked at first.
  plain.Inspection.before.file_checklist = Ticks(bfi_);
  auto refused = service_->Create(ctx_, plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "inspection checklist template is empty for section bfi");
  // Emptying the list is the one change before the second call. Its success also shows that the
  // refused call did not leave other_heli_ booked.
  plain.Inspection.before.file_checklist.clear();
  auto accepted = service_->Create(ctx_, plain);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
}

TEST_F(TakeoverServiceTest, BookedUntilTheAfterFlightInspection) {
  auto first = service_->Create(ctx_, Full(heli_));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string after_first = Counts();
  auto again = service_->Create(ctx_, Full(heli_));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "helicopter is already booked");
  EXPECT_EQ(Counts(), after_first);

  // An after-flight row for the first inspection ends the booking; the reserve row itself is not
  // touched.
  Run("INSERT INTO after_flight_inspections (id, flight_inspection_id) VALUES (?, ?)",
      {kernel::uuidv7::MustNew(), first->FlightInspectionID});
  auto released = service_->Create(ctx_, Full(heli_));
  ASSERT_TRUE(released.has_value()) << released.error().Message();
  // The release covered the first inspection. The second takeover has an inspection of its own
  // without an after-flight row, so the helicopter is booked again.
  auto booked = service_->Create(ctx_, Full(heli_));
  ASSERT_FALSE(booked.has_value());
  EXPECT_EQ(booked.error().Message(), "helicopter is already booked");
}

TEST_F(TakeoverServiceTest, ParallelTakeovers) {
  constexpr int kRuns = 8;
  // Each slot starts as a failure, so a thread that did not store its result cannot pass for a
  // success.
  std::vector<kernel::Result<roster::TakeoverCreateResult>> one(kRuns, kernel::Fail("not run"));
  {
    // The threads are joined when this vector goes out of scope at the closing brace, and the
    // results are read after that. Each thread writes to its own slot, so the vector needs no
    // lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i)
      threads.emplace_back([&, i] { one[i] = service_->Create(ctx_, Full(other_heli_)); });
  }
  int committed = 0;
  for (const auto& r : one) {
    if (r) {
      ++committed;
    } else {
      // The seven losers must get the booking refusal; a deadlock or a lock timeout reaching the
      // caller would fail here.
      EXPECT_EQ(r.error().Message(), "helicopter is already booked");
    }
  }
  EXPECT_EQ(committed, 1);

  std::vector<Id> helis;
  // The helicopters are made before the threads start. With one each, the runs do not compete for
  // a booking but still draw mission codes under the same prefix.
  for (int i = 0; i < kRuns; ++i) helis.push_back(Helicopter());
  std::vector<kernel::Result<roster::TakeoverCreateResult>> many(kRuns, kernel::Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) threads.emplace_back([&, i] { many[i] = service_->Create(ctx_, Full(helis[i])); });
  }
  std::set<std::string> codes;
  for (const auto& r : many) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto code = pool_->QueryOne(ctx_, "SELECT mission_code FROM flights WHERE id = ?", {r->FlightID});
    codes.insert(code->Get<std::string>(0));
  }
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(kRuns));
}

TEST_F(TakeoverServiceTest, ReplaceChangesTheTakeoverInPlace) {
  auto in = Full(heli_);
  const Id second_pilot = User("Anna", "Air", "", "");
  roster::DutyRosterPilotCrewInput additional{{.id = second_pilot.ToString()}};
  additional.crew_type = "additional";
  in.RosterDetail.pilot.push_back(additional);
  auto made = service_->Create(ctx_, in);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const std::string after_create = Counts();

  auto missing = service_->Replace(ctx_, kernel::uuidv7::MustNew(), in);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "record not found");

  // Its own helicopter again: no booking test, nothing new.
  in.RosterDetail.pilot[1].examiner = true;
  in.DutyDate = Afternoon(20);
  // Another actor makes the check of updated_by meaningful: if pilot_ had sent the change as well,
  // both outcomes would look alike.
  const Id editor = User("Ed", "Itor", "", "");
  in.ActorUserID = editor;
  auto same = service_->Replace(ctx_, made->FlightID, in);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(same->ReserveAcID, made->ReserveAcID);
  EXPECT_EQ(same->FlightInspectionID, made->FlightInspectionID);
  // Unlike Create, Replace leaves TakeoverAcID empty in its result, so the header's id cannot be
  // taken from here.
  EXPECT_TRUE(same->TakeoverAcID.Empty());
  // The two crew rows are changed where they are. Deleting them and inserting new ones would raise
  // the count, as soft-deleted rows are counted too.
  EXPECT_EQ(Counts(), after_create);
  EXPECT_EQ(Count("takeover_roster_crews", "examiner = 1 AND deleted_at IS NULL"), 1);
  EXPECT_EQ(Count("flights", "date = '2026-03-20'"), 1);
  auto flight = pool_->QueryOne(ctx_, "SELECT updated_by FROM flights WHERE id = ?", {made->FlightID});
  EXPECT_EQ(flight->Get<Id>(0), pilot_);  // the date's save keeps updated_by

  // Another helicopter booked elsewhere is refused; a free one replaces it.
  auto other = service_->Create(ctx_, Full(other_heli_));
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  auto to_booked = Full(other_heli_);
  auto refused = service_->Replace(ctx_, made->FlightID, to_booked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "helicopter is already booked");
  const Id free_heli = Helicopter();
  auto moved_in = Full(free_heli);
  moved_in.RosterDetail.pilot.resize(1);  // the additional pilot leaves
  const std::string before_move = Counts();
  auto moved = service_->Replace(ctx_, made->FlightID, moved_in);
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(Counts(), before_move);
  EXPECT_EQ(Count(
                "reserve_acs", "helicopter_id = X'" +
                                   [&] {
                                     // The condition is plain SQL text without bound values, so
                                     // the binary id is written as a hex literal. Without its 4
                                     // dashes the 36-character text gives 32 hex digits, which are
                                     // the 16 bytes of the id.
                                     std::string hex;
                                     for (char c : free_heli.ToString())
                                       if (c != '-') hex += c;
                                     return hex;
                                   }() +
                                   "'"),
            1);
  EXPECT_EQ(Count("takeover_roster_crews", "deleted_at IS NOT NULL"), 1);
}

// A run that loses its connection is not run again: nothing of it stays and
// the loss is the answer. The session is killed from another connection
// before the run's next statement.
TEST_F(TakeoverServiceTest, LostConnectionIsTheAnswerAndNotRerun) {
  Run("CREATE TABLE retry_probe (n INT)");
  int runs = 0;
  auto done = roster::withRetryTx(ctx_, *pool_, [&](const kernel::Context& tx_ctx, db::Tx& tx) -> kernel::Result<void> {
    ++runs;
    if (auto w = tx.Exec(tx_ctx, "INSERT INTO retry_probe (n) VALUES (?)", {runs}); !w) return kernel::Fail(w.error());
    auto id = tx.QueryOne(tx_ctx, "SELECT CONNECTION_ID()");
    if (!id) return kernel::Fail(id.error());
    // The KILL goes through the pool, on a connection other than the one that tx holds; the id
    // read from CONNECTION_ID() names the session of tx.
    if (auto k = pool_->Exec(ctx_, "KILL " + std::to_string(id->Get<std::int64_t>(0))); !k)
      return kernel::Fail(k.error());
    if (auto after = tx.Exec(tx_ctx, "INSERT INTO retry_probe (n) VALUES (0)"); !after)
      return kernel::Fail(after.error());
    return {};
  });
  EXPECT_EQ(runs, 1);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(roster::IsConnectionLost(done.error())) << done.error().Message();
  // The server rolls back an open transaction when its session ends, so the row of run 1 is gone.
  EXPECT_EQ(Count("retry_probe"), 0);
}

// A run that ends in a lock conflict is run again, at most three times, and
// the failures it noted are taken back when a later run succeeds.
TEST_F(TakeoverServiceTest, LockConflictIsRerunAndForgotten) {
  Run("CREATE TABLE retry_probe (n INT)");
  // With a limit of three runs, 1 and 2 conflicts leave room for a run that succeeds; 3 use them
  // all up.
  for (int conflicts : {1, 2, 3}) {
    SCOPED_TRACE(conflicts);
    Run("DELETE FROM retry_probe");
    // Each round gets a record of its own, so failures noted in one round cannot show up in the
    // next.
    const auto ctx = kernel::dependency::WithRecord(ctx_);
    int runs = 0;
    auto done =
        roster::withRetryTx(ctx, *pool_, [&](const kernel::Context& tx_ctx, db::Tx& tx) -> kernel::Result<void> {
          ++runs;
          // Every run writes its number. One row at the end means that the rows of the failed runs
          // were rolled back.
          if (auto w = tx.Exec(tx_ctx, "INSERT INTO retry_probe (n) VALUES (?)", {runs}); !w)
            return kernel::Fail(w.error());
          if (runs <= conflicts) {
            // 1205 is the server's number for a lock wait timeout. The error is built by hand, so
            // the test needs no second transaction and no waiting.
            const kernel::Error timeout(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout"));
            kernel::dependency::NoteError(tx_ctx, timeout);
            return kernel::Fail(timeout);
          }
          return {};
        });
    const auto* record = kernel::dependency::RecordOf(ctx);
    ASSERT_NE(record, nullptr);
    if (conflicts < 3) {
      ASSERT_TRUE(done.has_value()) << done.error().Message();
      EXPECT_EQ(runs, conflicts + 1);
      EXPECT_EQ(Count("retry_probe"), 1);
      EXPECT_EQ(record->Worst(), kernel::dependency::Failure::kNone);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(runs, 3);
      EXPECT_EQ(Count("retry_probe"), 0);
      EXPECT_EQ(record->Worst(), kernel::dependency::Failure::kConflict);
    }
  }
}

}  // namespace
