// Missions on a real server: the form status rule, the type hooks, the
// service's type rules and its one transaction, and the store's writes,
// reads and search.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "flights/mission_fixture.hpp"
#include "kernel/database_error.hpp"

namespace flightstest {
namespace {

using namespace std::chrono;
namespace mission = flights::mission;
using flights::MissionCategory;

// No forms counts as draft, not complete, although no form is left open. One complete form out of
// one gives complete, and a mix gives on_progress.
TEST(MissionForms, BuildFormsAndComputeStatus) {
  struct Case {
    const char* name;
    mission::FormFacts facts;
    std::vector<std::string> keys;
    std::string status;
  };
  // The last case passes b, a, B and expects B, a, b, since an upper case letter has a lower byte
  // value than any lower case one. Two of its three forms are complete, so the status is
  // on_progress.
  const Case cases[] = {
      {"no forms", {}, {}, "draft"},
      {"the flight data form complete", {{"flight_data", true}}, {"flight_data"}, "complete"},
      {"the flight data form a draft", {{"flight_data", false}}, {"flight_data"}, "draft"},
      {"some complete, in byte order", {{"b", false}, {"a", true}, {"B", true}}, {"B", "a", "b"}, "on_progress"},
  };
  for (const auto& c : cases) {
    const auto forms = mission::BuildForms(c.facts);
    std::vector<std::string> keys;
    for (const auto& f : forms) {
      keys.push_back(f.Key);
      // The expected status is looked up by the form's own key rather than by position, so this
      // check holds whatever order BuildForms returns.
      EXPECT_EQ(f.Status, c.facts.at(f.Key) ? "complete" : "draft") << c.name;
    }
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(mission::ComputeStatus(forms), c.status) << c.name;
  }
}

TEST(MissionRecords, TypeHooksTrimAndUpperCase) {
  // The hook is called directly, so no database takes part. The record starts without an id, and
  // the hook has to supply one.
  MissionCategory c{.code_type = "  hems ", .name = " Rescue  "};
  c.BeforeCreate();
  EXPECT_FALSE(c.id.Empty());
  EXPECT_EQ(c.code_type, "HEMS");
  EXPECT_EQ(c.name, "Rescue");
  flights::MissionSubCategory s{.sub_type = " prim ", .name = " Primary ", .task_name = " Task "};
  // Only sub_type is upper-cased; name and task_name are trimmed and keep their case, as the
  // category's name does above.
  s.BeforeCreate();
  EXPECT_FALSE(s.id.Empty());
  EXPECT_EQ(s.sub_type, "PRIM");
  EXPECT_EQ(s.name, "Primary");
  EXPECT_EQ(s.task_name, "Task");
}

TEST(MissionSort, KeysMatchExactly) {
  // A leading minus turns the order to DESC. There is no trimming or case folding, so " type" and
  // "Type" count as unknown and get the fallback. That fallback is newest first, which differs
  // from asking for "created_at", where the order is ascending. The flight_date keys sort on a
  // column of flights, so a query using them has to bring in that table.
  const std::pair<const char*, const char*> cases[] = {
      {"type", "missions.type ASC"},
      {"-type", "missions.type DESC"},
      {"flight_date", "flights.date ASC"},
      {"-flight_date", "flights.date DESC"},
      {"created_at", "missions.created_at ASC"},
      {"-updated_at", "missions.updated_at DESC"},
      {" type", "missions.created_at DESC"},
      {"Type", "missions.created_at DESC"},
      {"note", "missions.created_at DESC"},
      {"", "missions.created_at DESC"},
  };
  // The quotes in the message make an empty key or a leading blank visible when a case fails.
  for (const auto& [key, order] : cases) EXPECT_EQ(flights::NormalizeMissionSort(key), order) << "'" << key << "'";
}

// ---- the service ----

TEST_F(MissionTest, CreateNormalisesTheTypeAndWritesThePlaceholderForm) {
  const Flight f = MakeFlight(2026y / April / 20);
  // Type and note are padded on purpose. Create works on the caller's object, so the cleaned type,
  // the category id found for it and the id of the new form can be read from m afterwards.
  Mission m = Draft(f.id, " hems ", SubtypeID("PRIM"), "  first  ");
  ASSERT_TRUE(missions_->Create(ctx_, &m).has_value());
  EXPECT_EQ(m.type, "HEMS");
  EXPECT_EQ(m.mission_category_id, TypeID("HEMS"));
  ASSERT_FALSE(m.flight_data_id.Empty());

  // The row is read with plain SQL, so a mistake shared by the service's write and read paths
  // can't hide here.
  auto row = pool_->QueryOne(
      ctx_, "SELECT type, mission_category_id, subtype_id, flight_data_id FROM missions WHERE id = ?", {m.id});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Get<std::string>(0), "HEMS");
  EXPECT_EQ(row->Get<Id>(1), TypeID("HEMS"));
  EXPECT_EQ(row->Get<Id>(2), SubtypeID("PRIM"));
  EXPECT_EQ(row->Get<Id>(3), m.flight_data_id);
  auto form = pool_->QueryOne(
      ctx_, "SELECT mission_id, pilot_id, created_by, updated_by FROM flight_data WHERE id = ? AND deleted_at IS NULL",
      {m.flight_data_id});
  ASSERT_TRUE(form.has_value());
  // Columns 1 to 3 are pilot_id, created_by and updated_by: the mission's creator fills all three.
  // Column 0 is the link back to the mission, so the two rows point at each other.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(form->Get<Id>(i), creator_);
  EXPECT_EQ(form->Get<Id>(0), m.id);

  auto read = missions_->GetByFlightID(ctx_, f.id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  // The placeholder row exists and is linked, yet it doesn't count as flight data. A new mission
  // therefore reads as draft until the form is filled in.
  EXPECT_FALSE((*read)->has_flight_data);
  EXPECT_EQ(mission::StatusOf(**read), "draft");
  EXPECT_EQ((*read)->note, "first");
  // This has to be an ASSERT, because the next line dereferences the value. The same holds for the
  // flight below.
  ASSERT_TRUE((*read)->subcategory.loaded && (*read)->subcategory.value);
  EXPECT_EQ((*read)->subcategory.value->sub_type, "PRIM");
  ASSERT_TRUE((*read)->flight.loaded && (*read)->flight.value);
  EXPECT_EQ((*read)->flight.value->date, 2026y / April / 20);
}

TEST_F(MissionTest, TypeRulesRefuseBeforeAnythingIsWritten) {
  const Flight f = MakeFlight(2026y / April / 20);
  // This subtype exists but hangs under CAT. Using it with HEMS tests the ownership check, while
  // the case with a fresh id tests a subtype that isn't there at all; both give the same error.
  const Id other = NewId();
  Run("INSERT INTO mission_subcategories (id, mission_category_id, sub_type, name, task_name) VALUES (?, ?, 'X', 'X', "
      "'X')",
      {other, TypeID("CAT")});
  struct Case {
    const char* name;
    std::string type;
    Id subtype;
    const kernel::Error& want;
  };
  // The lower case "hems" must still reach the subtype check, so the type is normalised before it
  // is looked up. A blank type trims to nothing and is refused just like an unknown one.
  const Case cases[] = {
      {"SPO with a subtype", "SPO", SubtypeID("PRIM"), mission::ErrSubtypeForbidden()},
      {"HEMS without a subtype", "HEMS", Id(), mission::ErrSubtypeRequired()},
      {"HEMS with another type's subtype", "hems", other, mission::ErrSubtypeInvalid()},
      {"HEMS with an unknown subtype", "HEMS", NewId(), mission::ErrSubtypeInvalid()},
      {"an unknown type", "XYZ", Id(), mission::ErrTypeInvalid()},
      {"a blank type", "  ", Id(), mission::ErrTypeInvalid()},
  };
  for (const auto& c : cases) {
    Mission m = Draft(f.id, c.type, c.subtype);
    auto done = missions_->Create(ctx_, &m);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_TRUE(done.error().Is(c.want)) << c.name << ": " << done.error().Message();
    // The flight has no missions, so an update that got as far as the store would report not
    // found. Getting the type error instead shows that the rules run first.
    auto updated = missions_->UpdateByFlightID(ctx_, f.id, c.type, c.subtype, "", creator_);
    ASSERT_FALSE(updated.has_value()) << c.name;
    EXPECT_TRUE(updated.error().Is(c.want)) << c.name << ": " << updated.error().Message();
  }
  // The counts cover the whole tables, so a row written under any flight would show up.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM missions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_data"), 0);

  // A default Mission carries no flight id. Like the null pointer and the empty ids below, it has
  // to come back as an error of its own kind.
  Mission none;
  EXPECT_TRUE(missions_->Create(ctx_, nullptr).error().Is(mission::ErrRequired()));
  EXPECT_TRUE(missions_->Create(ctx_, &none).error().Is(mission::ErrFlightIDRequired()));
  EXPECT_TRUE(missions_->DeleteByID(ctx_, Id(), creator_).error().Is(mission::ErrMissionIDRequired()));
  EXPECT_TRUE(missions_->ListByFlightID(ctx_, Id()).error().Is(mission::ErrFlightIDRequired()));
}

// A store whose link of the placeholder fails, as a lost connection would.
class FailingLink final : public mission::Repository {
 public:
  // Shares ownership of the real store and forwards every call to it except the link, so
  // everything Create does before that step really reaches the database.
  explicit FailingLink(std::shared_ptr<mission::Repository> inner) : inner_(std::move(inner)) {}
  kernel::Result<void> Create(const kernel::Context& ctx, Mission& m) override { return inner_->Create(ctx, m); }
  kernel::Result<void> CreateCategory(const kernel::Context& ctx, MissionCategory& c) override {
    return inner_->CreateCategory(ctx, c);
  }
  // Fails without touching the database. The parameters stay unnamed because none is used.
  kernel::Result<void> UpdateFlightDataIDByID(const kernel::Context&, const Id&, const Id&, const Id&) override {
    return kernel::Fail("link lost");
  }
  kernel::Result<void> UpdateByFlightID(const kernel::Context& ctx, const Id& f, std::string_view t, const Id& ti,
                                        const Id& s, std::string_view n, const Id& a) override {
    return inner_->UpdateByFlightID(ctx, f, t, ti, s, n, a);
  }
  kernel::Result<void> DeleteByID(const kernel::Context& ctx, const Id& id, const Id& a) override {
    return inner_->DeleteByID(ctx, id, a);
  }
  kernel::Result<void> DeleteByFlightID(const kernel::Context& ctx, const Id& f, const Id& a) override {
    return inner_->DeleteByFlightID(ctx, f, a);
  }
  kernel::Result<std::vector<Mission>> ListByFlightID(const kernel::Context& ctx, const Id& f) override {
    return inner_->ListByFlightID(ctx, f);
  }
  kernel::Result<std::vector<Mission>> ListByFlightIDs(const kernel::Context& ctx, const std::vector<Id>& f) override {
    return inner_->ListByFlightIDs(ctx, f);
  }
  kernel::Result<std::optional<Mission>> GetByFlightID(const kernel::Context& ctx, const Id& f) override {
    return inner_->GetByFlightID(ctx, f);
  }
  kernel::Result<mission::MissionPage> List(const kernel::Context& ctx, std::string_view s, std::string_view o,
                                            const Id& f, std::int64_t l, std::int64_t off) override {
    return inner_->List(ctx, s, o, f, l, off);
  }
  kernel::Result<std::vector<MissionCategory>> ListCategoriesWithSubCategories(const kernel::Context& ctx) override {
    return inner_->ListCategoriesWithSubCategories(ctx);
  }
  kernel::Result<std::optional<MissionCategory>> FindCategoryByCode(const kernel::Context& ctx,
                                                                    std::string_view code) override {
    return inner_->FindCategoryByCode(ctx, code);
  }
  kernel::Result<bool> SubCategoryBelongsToCategory(const kernel::Context& ctx, const Id& s, const Id& t) override {
    return inner_->SubCategoryBelongsToCategory(ctx, s, t);
  }

 private:
  std::shared_ptr<mission::Repository> inner_;
};

TEST_F(MissionTest, AFailedLinkLeavesNeitherMissionNorForm) {
  const Flight f = MakeFlight(2026y / April / 20);
  // Only the mission store is wrapped; the form store and the pool are the fixture's own. The
  // failure thus comes at the link alone, and what was written before it has to be undone.
  flights::MissionService service(std::make_shared<FailingLink>(missions_repo_), flight_data_, pool_);
  Mission m = Draft(f.id, "CAT");
  auto done = service.Create(ctx_, &m);
  ASSERT_FALSE(done.has_value());
  // The store's message comes through unchanged, which also proves that Create got as far as the
  // link and didn't stop at an earlier rule.
  EXPECT_EQ(done.error().Message(), "link lost");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM missions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_data"), 0);
}

TEST_F(MissionTest, AMissingFlightFailsOnTheForeignKeyAndWritesNothing) {
  // NCO without a subtype passes the type rules, so the made-up flight id is the only thing wrong.
  // The service leaves that check to the database: 1452 is MySQL's error for a child row whose
  // parent is missing.
  Mission m = Draft(NewId(), "NCO");
  auto done = missions_->Create(ctx_, &m);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(done.error()), 1452) << done.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM missions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_data"), 0);
}

TEST_F(MissionTest, AMissionWithoutCreatorGetsNoForm) {
  const Flight f = MakeFlight(2026y / April / 20);
  Mission m = Draft(f.id, "CAT");
  // The form takes its pilot and author from the mission's creator. Without one, Create still
  // succeeds and stores the mission, but skips the form and leaves flight_data_id empty.
  m.created_by = m.updated_by = Id();
  ASSERT_TRUE(missions_->Create(ctx_, &m).has_value());
  EXPECT_TRUE(m.flight_data_id.Empty());
  EXPECT_EQ(LiveMissions(f.id), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_data"), 0);
}

TEST_F(MissionTest, TwoMissionsOfAFlight) {
  const Flight f = MakeFlight(2026y / April / 20);
  const Mission first = MakeMission(f.id, "HEMS");
  const Mission second = MakeMission(f.id, "CAT");
  // With several missions on one flight, the single read gives the one created first, and the list
  // below keeps creation order.
  auto got = missions_->GetByFlightID(ctx_, f.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->id, first.id);
  auto list = missions_->ListByFlightID(ctx_, f.id);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, first.id);
  EXPECT_EQ((*list)[1].id, second.id);
  EXPECT_EQ((*list)[1].flight_data_id, second.flight_data_id);
  // A flight without missions is a success holding an empty optional. Updates and deletes differ:
  // they answer ErrNotFound when no live mission matches.
  auto none = missions_->GetByFlightID(ctx_, NewId());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(MissionTest, ACompleteFormCompletesTheMission) {
  const Flight f = MakeFlight(2026y / April / 20);
  const Mission m = MakeMission(f.id, "CAT");
  // The mission has had its form since creation; only completing it turns has_flight_data true. As
  // that is the only form, the status goes straight from draft to complete.
  CompleteForm(m);
  auto got = missions_->GetByFlightID(ctx_, f.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->has_flight_data);
  EXPECT_EQ(mission::StatusOf(**got), "complete");
}

TEST_F(MissionTest, CreateTypeNormalisesAndRefusesDuplicates) {
  // A blank code and a blank name give the same error. The second record has a valid code, so its
  // refusal can only come from the name.
  MissionCategory blank{.code_type = "  ", .name = "x"};
  EXPECT_TRUE(missions_->CreateType(ctx_, &blank).error().Is(mission::ErrTypeInvalid()));
  MissionCategory unnamed{.code_type = "ABC", .name = " "};
  EXPECT_TRUE(missions_->CreateType(ctx_, &unnamed).error().Is(mission::ErrTypeInvalid()));
  MissionCategory added{.code_type = " hhc ", .name = " Hoist "};
  ASSERT_TRUE(missions_->CreateType(ctx_, &added).has_value());
  EXPECT_EQ(added.code_type, "HHC");
  EXPECT_EQ(TypeID("HHC"), added.id);
  // Trimmed and upper-cased, this becomes HEMS, which is already taken. The unique index refuses
  // it: 1062 is MySQL's duplicate entry error, and the index name in the message shows that the
  // code clashed rather than the id.
  MissionCategory again{.code_type = " hems ", .name = "again"};
  auto dup = missions_->CreateType(ctx_, &again);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(dup.error()), 1062);
  EXPECT_NE(dup.error().Message().find("uidx_mission_categories_code"), std::string::npos) << dup.error().Message();
}

TEST_F(MissionTest, TypesListedByCodeWithTheirSubtypes) {
  auto types = missions_->ListTypes(ctx_);
  ASSERT_TRUE(types.has_value());
  std::vector<std::string> codes;
  for (const auto& t : *types) codes.push_back(t.code_type);
  // The list must match exactly, so a type left behind by another test would break it. The order
  // also fixes the positions used below: 0 is CAT and 1 is HEMS.
  EXPECT_EQ(codes, (std::vector<std::string>{"CAT", "HEMS", "NCO", "SPO"}));
  ASSERT_EQ((*types)[1].subcategories.size(), 2u);
  EXPECT_EQ((*types)[1].subcategories[0].sub_type, "PRIM");
  EXPECT_EQ((*types)[1].subcategories[1].sub_type, "SECONDARY");
  EXPECT_EQ((*types)[1].subcategories[0].task_name, "Primary mission task");
  // A type without subtypes is still listed, with an empty vector.
  EXPECT_TRUE((*types)[0].subcategories.empty());
}

// ---- the store ----

TEST_F(MissionTest, DeleteByIDTakesTheFormsAlongDeleteByFlightIDDoesNot) {
  const Flight f = MakeFlight(2026y / April / 20);
  const Mission a = MakeMission(f.id);
  const Mission b = MakeMission(f.id);
  ASSERT_TRUE(missions_->DeleteByID(ctx_, a.id, creator_).has_value());
  EXPECT_EQ(LiveForms(a.id), 0);
  EXPECT_EQ(LiveMissions(f.id), 1);
  // The join demands equal deletion times on mission and form. NULL never equals NULL in SQL, so
  // the one expected row also proves that both are soft-deleted, and by the same user.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM missions m JOIN flight_data d ON d.mission_id = m.id WHERE m.id = ? AND "
                  "m.deleted_at = d.deleted_at AND m.deleted_by = ? AND d.deleted_by = ?",
                  {a.id, creator_, creator_}),
            1);
  // A deleted mission no longer counts as a match, so deleting it again reports not found.
  EXPECT_TRUE(missions_->DeleteByID(ctx_, a.id, creator_).error().Is(core::db::ErrNotFound()));

  ASSERT_TRUE(missions_->DeleteByFlightID(ctx_, f.id, creator_).has_value());
  EXPECT_EQ(LiveMissions(f.id), 0);
  // Deleting by flight marks the missions only, so b's form stays live although its mission is
  // gone.
  EXPECT_EQ(LiveForms(b.id), 1);
  EXPECT_TRUE(missions_->DeleteByFlightID(ctx_, f.id, creator_).error().Is(core::db::ErrNotFound()));
}

TEST_F(MissionTest, UpdateByFlightIDChangesEveryLiveMission) {
  const Flight f = MakeFlight(2026y / April / 20);
  const Flight other = MakeFlight(2026y / April / 20);
  MakeMission(f.id);
  MakeMission(f.id);
  const Mission gone = MakeMission(f.id);
  const Mission untouched = MakeMission(other.id);
  // Deleted before the update, so this mission shares the flight but must keep its old values.
  ASSERT_TRUE(missions_->DeleteByID(ctx_, gone.id, creator_).has_value());
  const Id editor = User("Eve", "Editor");
  ASSERT_TRUE(missions_->UpdateByFlightID(ctx_, f.id, " spo ", Id(), "  changed ", editor).has_value());
  // All changed fields are checked in one query, and just the two live missions may match. Moving
  // from HEMS to SPO must also clear the subtype, since SPO refuses one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM missions WHERE flight_id = ? AND deleted_at IS NULL AND type = 'SPO' AND "
                  "mission_category_id = ? AND subtype_id IS NULL AND note = 'changed' AND updated_by = ?",
                  {f.id, TypeID("SPO"), editor}),
            2);
  // The two rows are the deleted mission of the same flight and the live mission of another flight
  // on the same date.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM missions WHERE id IN (?, ?) AND type = 'HEMS'", {gone.id, untouched.id}), 2);
  // The same values again still find the missions.
  ASSERT_TRUE(missions_->UpdateByFlightID(ctx_, f.id, "SPO", Id(), "changed", editor).has_value());
  // Repeating unchanged values succeeds, while a flight without missions is not found. The two
  // must stay distinct even though MySQL may report zero changed rows for both.
  EXPECT_TRUE(missions_->UpdateByFlightID(ctx_, NewId(), "SPO", Id(), "", editor).error().Is(core::db::ErrNotFound()));
}

TEST_F(MissionTest, ListSearchesTypeMissionCodeAndFlightDate) {
  const Flight april = MakeFlight(2026y / April / 20, "M-042026-001");
  const Flight may = MakeFlight(2026y / May / 2, "M-050226-001");
  const Mission a1 = MakeMission(april.id, "HEMS");
  const Mission a2 = MakeMission(april.id, "CAT");
  const Mission m1 = MakeMission(may.id, "SPO");
  struct Found {
    std::vector<Id> ids;
    // Starts at -1, a total no search can give, so a failed List can't be mistaken for an empty
    // result.
    std::int64_t total = -1;
    bool operator==(const Found&) const = default;
  };
  // An empty flight id means no filter and a limit of 0 means no cap, as the call with an empty
  // search shows by returning all three missions.
  auto list = [&](std::string_view search, const Id& flight = Id(), std::int64_t limit = 0) {
    auto page = missions_->List(ctx_, search, "created_at", flight, limit, 0);
    // ASSERT_TRUE can't be used here, because it returns without a value and this lambda returns a
    // Found. Hence the separate check below.
    EXPECT_TRUE(page.has_value());
    Found out;
    if (!page) return out;
    for (const auto& m : page->missions) out.ids.push_back(m.id);
    out.total = page->total;
    return out;
  };
  // Only the flight's date can match here: the code M-042026-001 contains "2026-00" but not
  // "2026-04". The next two searches match part of the type and part of the mission code.
  EXPECT_EQ(list("2026-04"), (Found{{a1.id, a2.id}, 2}));
  EXPECT_EQ(list("HEM"), (Found{{a1.id}, 1}));
  EXPECT_EQ(list("M-050226"), (Found{{m1.id}, 1}));
  EXPECT_EQ(list(""), (Found{{a1.id, a2.id, m1.id}, 3}));
  EXPECT_EQ(list("", april.id), (Found{{a1.id, a2.id}, 2}));
  // The total counts all matches before the limit applies: one id is returned, out of three.
  EXPECT_EQ(list("", Id(), 1), (Found{{a1.id}, 3}));
  // Missions of a soft-deleted flight are listed, with their flight.
  ASSERT_TRUE(repo_->Delete(ctx_, may.id, creator_).has_value());
  auto page = missions_->List(ctx_, "SPO", "", Id(), 0, 0);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->missions.size(), 1u);
  ASSERT_TRUE(page->missions[0].flight.value.has_value());
  EXPECT_EQ(page->missions[0].flight.value->mission_code, "M-050226-001");
}

TEST_F(MissionTest, SubtypeCheckWithoutIdsAsksNothing) {
  const Id hems = TypeID("HEMS"), prim = SubtypeID("PRIM");
  // Throws away what the two lookups above have logged, so the next call returns only the
  // statements sent by the two checks. It has to come after those lookups.
  TakeStatements();
  auto a = missions_repo_->SubCategoryBelongsToCategory(ctx_, Id(), hems);
  auto b = missions_repo_->SubCategoryBelongsToCategory(ctx_, prim, Id());
  // Taken before the real lookup below, which does need the database. With either id empty the
  // answer is a plain false, not an error.
  EXPECT_TRUE(TakeStatements().empty());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(*a);
  EXPECT_FALSE(*b);
  auto yes = missions_repo_->SubCategoryBelongsToCategory(ctx_, prim, hems);
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
}

}  // namespace
}  // namespace flightstest
