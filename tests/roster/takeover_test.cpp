// The takeover store through the module service on a real server: a header
// read with every relation whatever their soft delete, missing and deleted
// headers, the list with its total, and the header's soft delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "roster/takeover.hpp"
#include "roster_fixture.hpp"

namespace {

using rostertest::Id;
namespace db = core::db;

// Checks roster::TakeoverModuleService over a roster::TakeoverRepository that uses the same pool
// as the tests' own SQL, so what the service reads and writes can be compared with the tables.
// Header goes through the service's Create, while Crew and some test steps write directly, which
// lets a test start from states such as a crew row that is already soft-deleted. A header has to
// exist before Crew can refer to it by id. After that, the tests read back through GetByID and
// List or query the rows themselves.
class TakeoverTest : public rostertest::RosterTest {
 protected:
  void SetUp() override {
    RosterTest::SetUp();
    service_ = std::make_unique<roster::TakeoverModuleService>(std::make_shared<roster::TakeoverRepository>(pool_));
  }

  // After Create, ac carries its id, so the returned header can be used to look it up. Base and
  // reserve may be empty Ids; the header is then stored without those relations.
  roster::TakeoverAc Header(const Id& base, const Id& reserve) {
    roster::TakeoverAc ac;
    ac.base_id = base;
    ac.reserve_ac_id = reserve;
    auto done = service_->Create(ctx_, ac);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    EXPECT_FALSE(ac.id.Empty());
    return ac;
  }

  // A crew row of the takeover, soft-deleted when asked.
  Id Crew(const Id& takeover, const std::string& role, const Id& user, bool deleted) {
    roster::TakeoverRosterCrew c;
    c.takeover_id = takeover;
    c.role_code = role;
    c.user_id = user;
    if (deleted) c.deleted_at = db::NowUTC();
    EXPECT_TRUE(db::InsertRecord(ctx_, *pool_, roster::TakeoverRosterCrewColumns(), c).has_value());
    return c.id;
  }

  std::unique_ptr<roster::TakeoverModuleService> service_;
};

TEST_F(TakeoverTest, GetByIDLoadsEveryRelationWhateverItsSoftDelete) {
  const Id base = Base({.name = "Alpha"});
  const auto reserve = Reserve();
  const auto ac = Header(base, reserve.id);
  const Id pilot = User("Paul", "Pilot", "", "");
  // The crew was replaced: the old rows are soft-deleted, the new ones live.
  const Id old_pilot = Crew(ac.id, "pilot", pilot, true);
  const Id old_doctor = Crew(ac.id, "doctor", Id(), true);
  const Id new_pilot = Crew(ac.id, "pilot", pilot, false);
  roster::TakeoverOtherPerson person;
  person.takeover_id = ac.id;
  person.name = "Eva Extern";
  person.deleted_at = db::NowUTC();
  ASSERT_TRUE(db::InsertRecord(ctx_, *pool_, roster::TakeoverOtherPersonColumns(), person).has_value());
  // The base and the reserve aircraft were soft-deleted since.
  Run("UPDATE bases SET deleted_at = NOW(3) WHERE id = ?", {base});
  Run("UPDATE reserve_acs SET deleted_at = NOW(3) WHERE id = ?", {reserve.id});

  auto got = service_->GetByID(ctx_, ac.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The outer result tells whether the query worked and the inner optional whether a header was
  // found, hence the double dereference below.
  ASSERT_TRUE(got->has_value());
  const auto& t = **got;
  ASSERT_TRUE(t.base.has_value());
  EXPECT_EQ(t.base->id, base);
  EXPECT_EQ(t.base->base_name, "Alpha");
  ASSERT_TRUE(t.reserve_ac.has_value());
  EXPECT_EQ(t.reserve_ac->id, reserve.id);
  ASSERT_TRUE(t.reserve_ac->aircraft.has_value());
  EXPECT_EQ(t.reserve_ac->aircraft->id, reserve.aircraft_id);
  ASSERT_TRUE(t.reserve_ac->inspection.has_value());
  EXPECT_EQ(t.reserve_ac->inspection->id, reserve.inspection_id);
  std::vector<Id> crews;
  for (const auto& c : t.roster_crews) crews.push_back(c.id);
  // Both the replaced and the current crew are expected, so a caller who wants the current one has
  // to look at deleted_at. The order of the rows is not fixed by this test.
  EXPECT_THAT(crews, ::testing::UnorderedElementsAre(old_pilot, old_doctor, new_pilot));
  ASSERT_EQ(t.other_people.size(), 1u);
  EXPECT_EQ(t.other_people[0].name, "Eva Extern");
}

TEST_F(TakeoverTest, GetByIDOfADeletedOrUnknownHeaderIsNoneWithoutError) {
  const auto ac = Header(Id(), Id());
  ASSERT_TRUE(service_->Delete(ctx_, ac.id, kernel::uuidv7::MustNew()).has_value());
  // A deleted, an unknown and an empty id give the same answer, so a caller cannot tell them
  // apart.
  for (const Id& id : {ac.id, kernel::uuidv7::MustNew(), Id()}) {
    auto got = service_->GetByID(ctx_, id);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_FALSE(got->has_value());
  }
}

TEST_F(TakeoverTest, ListGivesTheLiveHeadersNewestFirstWithTheirTotal) {
  std::vector<Id> ids;
  for (int i = 0; i < 4; ++i) {
    roster::TakeoverAc ac;
    // Sets the times 10, 9, 8 and 7 hours back, so the order does not depend on how fast the four
    // inserts run; ids[3] is the newest.
    ac.created_at = db::NowUTC() - std::chrono::hours(10 - i);  // oldest first
    ASSERT_TRUE(service_->Create(ctx_, ac).has_value());
    ids.push_back(ac.id);
  }
  Crew(ids[3], "pilot", Id(), false);
  // One of the middle headers goes, which leaves 3 and makes ids[0] follow ids[2].
  ASSERT_TRUE(service_->Delete(ctx_, ids[1], Id()).has_value());
  const auto idsOf = [](const roster::takeover::Page& p) {
    std::vector<Id> out;
    for (const auto& r : p.rows) out.push_back(r.id);
    return out;
  };

  auto all = service_->List(ctx_, 0, 5);  // no limit: the offset has no meaning
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(all->total, 3);
  EXPECT_EQ(idsOf(*all), (std::vector<Id>{ids[3], ids[2], ids[0]}));
  ASSERT_EQ(all->rows[0].roster_crews.size(), 1u);  // relations come with the list

  // Limit 1 and offset 1 skip ids[3] and give ids[2]. The total stays 3, as it counts the live
  // headers and not the page.
  auto page = service_->List(ctx_, 1, 1);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->total, 3);
  EXPECT_EQ(idsOf(*page), (std::vector<Id>{ids[2]}));
}

TEST_F(TakeoverTest, DeleteTwiceKeepsTheFirstDeletionAndLeavesTheCrewsAlone) {
  const auto ac = Header(Id(), Id());
  const Id crew = Crew(ac.id, "pilot", Id(), false);
  const Id first = kernel::uuidv7::MustNew(), second = kernel::uuidv7::MustNew();
  ASSERT_TRUE(service_->Delete(ctx_, ac.id, first).has_value());
  auto before = pool_->QueryOne(ctx_, "SELECT deleted_at, deleted_by, updated_by FROM takeover_acs WHERE id = ?",
                                {ac.id});
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Get<Id>(1), first);
  // Deleting counts as an update too, so updated_by gets the same user.
  EXPECT_EQ(before->Get<Id>(2), first);

  auto again = service_->Delete(ctx_, ac.id, second);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  auto after = pool_->QueryOne(ctx_, "SELECT deleted_at, deleted_by FROM takeover_acs WHERE id = ?", {ac.id});
  ASSERT_TRUE(after.has_value());
  // The second call reports success but must not move the time or the user of the first deletion.
  EXPECT_EQ(after->Get<db::TimePoint>(0), before->Get<db::TimePoint>(0));
  EXPECT_EQ(after->Get<Id>(1), first);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM takeover_roster_crews WHERE id = ? AND deleted_at IS NULL", {crew}), 1);
  EXPECT_TRUE(service_->Delete(ctx_, kernel::uuidv7::MustNew(), first).has_value());
}

TEST_F(TakeoverTest, UpdateSavesEveryColumnAndInsertsAnUnknownID) {
  const Id base = Base({.name = "Alpha"});
  auto ac = Header(base, Id());
  const auto reserve = Reserve();
  // An emptied base_id has to be written like a changed one; skipping empty fields would leave the
  // old base in place.
  ac.base_id = Id();
  ac.reserve_ac_id = reserve.id;
  ASSERT_TRUE(service_->Update(ctx_, ac).has_value());
  auto got = service_->GetByID(ctx_, ac.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->base_id.Empty());
  EXPECT_FALSE((*got)->base.has_value());
  EXPECT_EQ((*got)->reserve_ac_id, reserve.id);

  roster::TakeoverAc fresh;
  // The id is set by the test and is in no row yet, so Update has to insert the header.
  fresh.id = kernel::uuidv7::MustNew();
  fresh.base_id = base;
  ASSERT_TRUE(service_->Update(ctx_, fresh).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM takeover_acs WHERE id = ? AND base_id = ?", {fresh.id, base}), 1);
}

}  // namespace
