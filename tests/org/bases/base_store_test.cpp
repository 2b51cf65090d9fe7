// The base store: categories, contact roles, creates, lists and deletes on a
// real database.
#include <gtest/gtest.h>

#include <algorithm>

#include "base_fixture.hpp"
#include "core/db/db.hpp"
#include "kernel/translate.hpp"

namespace basetest {
namespace {

using org::Base;

// Capitals, outer blanks and the choice of underscore or hyphen don't matter, but an inner blank
// does: "hems base" folds to nothing. An empty text counts as regular.
TEST(NormalizeCategoryType, FoldsTheCategoryTexts) {
  const struct {
    std::string text;
    std::optional<std::string> key;
  } cases[] = {
      {" HEMS_Base ", "hems"}, {"Hems-Base", "hems"},  {"hems", "hems"},       {"", "regular"},
      {"Base", "regular"},     {"REGULAR", "regular"}, {"heli", std::nullopt}, {"hems base", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(org::NormalizeCategoryType(c.text), c.key) << "'" << c.text << "'";
}

// An id alone is not enough to reach a base: reads, updates and deletes also need the category it
// was made under. A mismatch looks just like a base that doesn't exist.
TEST_F(BaseTest, EveryOperationIsScopedToItsCategory) {
  Base hems = MakeBase("Christoph 1", " HEMS_Base ");
  ASSERT_TRUE(Get(hems.id, "hems").has_value());

  // Under the other category the base is not there, and no error says so.
  EXPECT_FALSE(Get(hems.id, "regular").has_value());
  auto listed = store_->ListBases(ctx_, "", "", 0, 0, "regular", std::nullopt);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_TRUE(listed->rows.empty());
  EXPECT_EQ(listed->total, 0);

  // A delete under the other category changes nothing.
  ASSERT_TRUE(store_->DeleteBase(as_actor_, hems.id, "regular").has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `bases` WHERE `deleted_at` IS NULL"), 1);
  EXPECT_TRUE(Get(hems.id, "hems").has_value());

  // An update under the other category finds no live row and writes nothing.
  Base changed = *Get(hems.id, "hems");
  changed.base_name = "Moved";
  auto updated = store_->UpdateBase(as_actor_, changed, "regular");
  ASSERT_FALSE(updated.has_value());
  // Unlike the delete, an update that matches no live row is an error, and callers can recognise
  // it by this value.
  EXPECT_TRUE(updated.error().Is(core::db::ErrNotFound()));
  EXPECT_EQ(Get(hems.id, "hems")->base_name, "Christoph 1");

  // A blank type lists both categories; a type that does not fold fails.
  MakeBase("Home", "base");
  // For the list a blank type means no category filter, although the folding function turns a
  // blank text into "regular". The list therefore has to test for blank before it folds.
  listed = store_->ListBases(ctx_, "", "", 0, 0, "  ", std::nullopt);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(listed->total, 2);
  // The wrapping in std::function gives the three lambdas one common type, which the braced list
  // needs. Each lambda returns its error by value, so the error outlives the result it came from.
  for (auto call : {std::function([&] { return store_->GetBaseByID(ctx_, hems.id, "heli").error(); }),
                    std::function([&] { return store_->ListBases(ctx_, "", "", 0, 0, "heli", {}).error(); }),
                    std::function([&] { return store_->DeleteBase(ctx_, hems.id, "heli").error(); })}) {
    EXPECT_EQ(call().Message(), "invalid base category type");
  }
}

// Here the text folds properly, but the table has no row for its key. That is a different case
// from an unknown type: a read answers an empty optional, while a create fails, having no category
// to attach the base to.
TEST_F(BaseTest, ACategoryWithoutItsRowHasNoBaseAndRefusesACreate) {
  Sql("DELETE FROM base_categories WHERE `key` = 'hems'");
  auto got = store_->GetBaseByID(ctx_, kernel::uuidv7::MustNew(), "hems");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->has_value());
  Base b;
  b.base_name = "Nowhere";
  auto made = store_->CreateBase(ctx_, b, "hems");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().Is(core::db::ErrNotFound()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `bases`"), 0);
}

// A save replaces the rescuers and physicians of one base. Roles with another code and the roles
// of other bases must come through unchanged.
TEST_F(BaseTest, ASaveReplacesOnlyTheTwoBaseRoles) {
  const Id rescuer = MakeUser("Rita", "Rescuer");
  const Id physician = MakeUser("Paul", "Physician");
  const Id pilot = MakeUser("Pia", "Pilot");
  // Inside the lambda b is the parameter, which hides the outer b that is still being initialised.
  Base b = MakeBase("Innsbruck", "hems", [&](Base& b) {
    b.responsible_flight_rescuer_contact_ids = {rescuer};
    b.chief_physician_in_charge_contact_ids = {physician};
  });
  // The pilot's role is written with SQL because its code isn't one of the two that a save writes.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "INSERT INTO base_contact_roles (id, base_id, contact_id, role_code) VALUES (?, ?, ?, 'dul')",
                         {kernel::uuidv7::MustNew(), b.id, pilot})
                  .has_value());
  // The other base shares the physician, so a replace that removed roles by contact instead of by
  // base would show here.
  Base other = MakeBase("Other", "regular", [&](Base& r) { r.chief_physician_in_charge_contact_ids = {physician}; });

  auto read = Get(b.id, "hems");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->responsible_flight_rescuers.size(), 1u);
  EXPECT_EQ(read->responsible_flight_rescuers[0].first_name, "Rita");
  EXPECT_EQ(read->responsible_flight_rescuers[0].last_name, "Rescuer");
  ASSERT_EQ(read->chief_physicians_in_charge.size(), 1u);
  EXPECT_EQ(read->chief_physicians_in_charge[0].contact_id, physician);

  // Just the id lists are emptied; the contact lists with names that the read filled still hold
  // Rita and Paul. The save must go by the ids.
  read->responsible_flight_rescuer_contact_ids.clear();
  read->chief_physician_in_charge_contact_ids.clear();
  ASSERT_TRUE(store_->UpdateBase(as_actor_, *read, "hems").has_value());
  EXPECT_EQ(RoleRows(b.id), std::vector<std::string>{"dul " + pilot.ToString()});
  EXPECT_EQ(RoleRows(other.id), std::vector<std::string>{"chief_physician_in_charge " + physician.ToString()});
  auto again = Get(b.id, "hems");
  EXPECT_TRUE(again->responsible_flight_rescuer_contact_ids.empty());
  EXPECT_TRUE(again->chief_physicians_in_charge.empty());
}

// The order of the ids is part of what is stored. A repeated id is kept too, so the check that the
// contacts exist must not simply compare the number of ids with the number of users found.
TEST_F(BaseTest, RolesKeepTheOrderOfTheirSaveAndRepeatsPassTheCheck) {
  const Id a = MakeUser("A", "One"), b = MakeUser("B", "Two"), c = MakeUser("C", "Three");
  Base base = MakeBase("Order", "regular", [&](Base& r) {
    // Four ids name three users here.
    r.responsible_flight_rescuer_contact_ids = {c, a, b, a};  // the store removes no repeat
    r.chief_physician_in_charge_contact_ids = {a};
  });
  auto read = Get(base.id);
  EXPECT_EQ(read->responsible_flight_rescuer_contact_ids, (std::vector<Id>{c, a, b, a}));
  EXPECT_EQ(read->chief_physician_in_charge_contact_ids, std::vector<Id>{a});
  // Each stored role gives its own entry with names, so the repeated user appears again at index
  // 3.
  ASSERT_EQ(read->responsible_flight_rescuers.size(), 4u);
  EXPECT_EQ(read->responsible_flight_rescuers[0].first_name, "C");
  EXPECT_EQ(read->responsible_flight_rescuers[3].first_name, "A");
  EXPECT_EQ(read->created_by, actor_);
  // Four rescuer rows and one physician row make five, each stamped with the acting user.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM base_contact_roles WHERE created_by = ? AND updated_by = ?", {actor_, actor_}),
            5);
}

// A role can outlive its user. Reading such a base still works, but saving it again fails, because
// the save checks all the ids it is given and the read has handed back the old one.
TEST_F(BaseTest, ARoleOfADeletedUserReadsWithoutNamesAndBlocksTheNextSave) {
  const Id gone = MakeUser("Gone", "Soon");
  const Id stays = MakeUser("Stays", "Here");
  Base b = MakeBase("Salzburg", "regular", [&](Base& r) {
    r.responsible_flight_rescuer_contact_ids = {gone};
    r.chief_physician_in_charge_contact_ids = {stays};
  });
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM `users` WHERE `id` = ?", {gone}).has_value());
  // The rows are noted after the user is removed, so the comparison at the end covers just the
  // effect of the failed save.
  const auto rows_before = RoleRows(b.id);

  auto read = Get(b.id);
  ASSERT_EQ(read->responsible_flight_rescuers.size(), 1u);
  // The id is still reported while both names are empty, so a caller can see that the role exists
  // and which contact it pointed to.
  EXPECT_EQ(read->responsible_flight_rescuers[0].contact_id, gone);
  EXPECT_EQ(read->responsible_flight_rescuers[0].first_name, "");
  EXPECT_EQ(read->responsible_flight_rescuers[0].last_name, "");

  // The change has nothing to do with the contacts, yet the record still carries the id of the
  // removed user, and that is what refuses the save.
  read->notes = "changed";
  auto saved = store_->UpdateBase(as_actor_, *read, "regular");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(), "one or more contact ids not found");
  EXPECT_EQ(Get(b.id)->notes, "");  // rolled back as a whole
  EXPECT_EQ(RoleRows(b.id), rows_before);
}

// The ids are checked before the base is looked for: the second and third calls pass a base id
// that names nothing, and the error is still about the contact.
TEST_F(BaseTest, TheRoleReplaceRefusesBadIds) {
  auto done = core::db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    // The executor is taken from the transaction's context, so the replace runs inside that
    // transaction.
    auto& x = core::db::DB(tx, *pool_);
    const std::vector<Id> none;
    auto empty_base = org::ReplaceBaseContactRolesTx(tx, x, Id(), none, none);
    EXPECT_EQ(empty_base.error().Message(), "invalid base id");
    // The first id is a real user, so one empty id is enough to refuse the whole list. It is
    // passed as the physicians, while the unknown id below is passed as the rescuers, so both
    // lists are covered.
    const std::vector<Id> bad = {actor_, Id()};
    auto bad_contact = org::ReplaceBaseContactRolesTx(tx, x, kernel::uuidv7::MustNew(), none, bad);
    EXPECT_EQ(bad_contact.error().Message(), "invalid contact id");
    const std::vector<Id> unknown = {kernel::uuidv7::MustNew()};
    auto missing = org::ReplaceBaseContactRolesTx(tx, x, kernel::uuidv7::MustNew(), unknown, none);
    EXPECT_EQ(missing.error().Message(), "one or more contact ids not found");
    // The refusals were expected, so the callback reports success and the transaction itself must
    // end without an error.
    return {};
  });
  ASSERT_TRUE(done.has_value());
}

TEST_F(BaseTest, ACreateStoresWhatWasAskedFor) {
  Base inactive = MakeBase("Inactive", "regular", [&](Base& b) {
    b.is_active = false;
    // These random authors must be overwritten by the user in the context.
    b.created_by = b.updated_by = kernel::uuidv7::MustNew();  // the acting user wins
  });
  // Count gives back the first column as a number, so here it reads the flag itself: 0 shows that
  // false was stored and didn't turn into the default of true.
  EXPECT_EQ(Count("SELECT is_active FROM bases WHERE id = ?", {inactive.id}), 0);
  auto read = Get(inactive.id);
  EXPECT_FALSE(read->is_active);
  EXPECT_EQ(read->utc, "0");  // empty utc
  EXPECT_EQ(read->created_by, actor_);
  EXPECT_EQ(read->updated_by, actor_);
  EXPECT_EQ(read->address, "");
  // An empty address is stored as an empty text, while an absent shift time is NULL. The store
  // applies no default shift; that belongs to the detailed create of the service.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM bases WHERE id = ? AND address = '' AND default_shift_start IS NULL", {inactive.id}),
      1);

  // Without an acting user the record's authors stay.
  const Id author = MakeUser("Au", "Thor");
  Base b;
  b.base_name = "Authored";
  b.utc = "+1";
  b.created_by = b.updated_by = author;
  // The odd minutes and seconds show that the time is stored to the second: 7 h, 30 min and 15 s
  // must come back as 07:30:15.
  b.default_shift_start = std::chrono::hours(7) + std::chrono::minutes(30) + std::chrono::seconds(15);
  // The create fills in the id of the record it is given, which the reads below depend on.
  ASSERT_TRUE(store_->CreateBase(ctx_, b, "regular").has_value());
  read = Get(b.id);
  EXPECT_EQ(read->created_by, author);
  EXPECT_EQ(read->utc, "+1");
  EXPECT_TRUE(read->is_active);
  EXPECT_EQ(read->default_shift_start, b.default_shift_start);
  EXPECT_FALSE(read->default_shift_end);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases WHERE id = ? AND default_shift_start = '07:30:15'", {b.id}), 1);
}

// The base and its roles are saved in one transaction. The unknown physician fails the role part,
// and the base must disappear with it.
TEST_F(BaseTest, AFailedRoleReplaceLeavesNoBase) {
  Base b;
  b.base_name = "Half";
  b.chief_physician_in_charge_contact_ids = {kernel::uuidv7::MustNew()};
  auto made = store_->CreateBase(as_actor_, b, "regular");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "one or more contact ids not found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases"), 0);
}

// The total counts all rows that match the filter, whatever the page holds. The filter is matched
// as a pattern against more than the name, without regard to capitals.
TEST_F(BaseTest, TheListPagesCountsAndSearches) {
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    // The letters give the sort keys 0 to 4, so the default order of these five is the alphabet.
    MakeBase(name, "regular", [&](Base& b) { b.sortkey = name[0] - 'A'; });
  }
  MakeBase("Unit 50", "hems", [](Base& b) { b.sortkey = 9; });
  MakeBase("Phone", "regular", [](Base& b) {
    b.sortkey = 10;
    b.mobile_number = "+43 650 1";
  });
  // The highest key puts this base last in the default order, which lets the delete below pick it
  // as the last row.
  MakeBase("Gone", "regular", [&](Base& b) { b.sortkey = 11; });
  auto all = store_->ListBases(ctx_, "", "", 0, 0, "", std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_TRUE(store_->DeleteBase(as_actor_, all->rows.back().id, "regular").has_value());

  auto names = [](const org::BasePage& p) {
    std::vector<std::string> out;
    for (const auto& b : p.rows) out.push_back(b.base_name);
    return out;
  };
  // After the delete seven bases remain: five letters, "Unit 50" and "Phone". An offset of -4
  // counts as 0. "50_1" finds "Phone" because the underscore stands for any one character, here
  // the blank in "+43 650 1". The deleted "Gone" neither appears nor counts.
  const struct {
    std::string filter;
    std::int64_t limit, offset;
    std::vector<std::string> rows;
    std::int64_t total;
  } cases[] = {
      {"", 0, 3, {"A", "B", "C", "D", "E", "Unit 50", "Phone"}, 7},  // limit 0: every row, offset ignored
      {"", 2, 2, {"C", "D"}, 7},
      {"", 2, -4, {"A", "B"}, 7},
      {"50%", 0, 0, {"Unit 50", "Phone"}, 2},  // the wildcard keeps its meaning
      {"50_1", 0, 0, {"Phone"}, 1},
      {"ph", 0, 0, {"Phone"}, 1},
      {"Gone", 0, 0, {}, 0},
  };
  for (const auto& c : cases) {
    auto page = store_->ListBases(ctx_, c.filter, "", c.limit, c.offset, "", std::nullopt);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(names(*page), c.rows) << c.filter << " " << c.limit << " " << c.offset;
    EXPECT_EQ(page->total, c.total) << c.filter;
  }

  // The list fills the category.
  auto hems = store_->ListBases(ctx_, "", "", 0, 0, "hems", std::nullopt);
  ASSERT_EQ(hems->rows.size(), 1u);
  ASSERT_TRUE(hems->rows[0].base_category);
  EXPECT_EQ(hems->rows[0].base_category->key, "hems");
  EXPECT_EQ(hems->rows[0].base_category->name, "HEMS Base");
}

// The filter reaches across both categories. "Ranked" leads by its sort key, and the two without a
// key follow by name although they belong to different categories.
TEST_F(BaseTest, TheDulFlagFiltersAndKeepsTheDefaultOrder) {
  MakeBase("Zulu", "hems", [](Base& b) { b.dul = true; });
  MakeBase("Alpha", "regular", [](Base& b) { b.dul = true; });
  MakeBase("Ranked", "regular", [](Base& b) {
    b.dul = true;
    b.sortkey = 1;
  });
  MakeBase("Plain", "regular");
  auto dul = service_->ListBases(ctx_, "", "", 0, 0, "", true);
  ASSERT_TRUE(dul.has_value()) << dul.error().Message();
  std::vector<std::string> names;
  for (const auto& b : dul->rows) names.push_back(b.base_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ranked", "Alpha", "Zulu"}));
}

// Related data must be loaded for the page as a whole. A lookup for each base would make the page
// of 20 cost more statements than the page of 2.
TEST_F(BaseTest, AListPageCostsTheSameStatementsWhateverItsSize) {
  const Id contact = MakeUser("Crew", "Member");
  for (int i = 0; i < 20; ++i) {
    const Id photo = MakePhoto("p" + std::to_string(i) + ".png");
    // Counting from 100 gives the names equal length, so their text order is also the order of
    // creation.
    MakeBase("Base " + std::to_string(100 + i), i % 2 ? "hems" : "regular", [&](Base& b) {
      b.foto_attachment_id = photo;
      b.responsible_flight_rescuer_contact_ids = {contact};
      // Photos and physicians differ from base to base, so a lookup made row by row couldn't hide
      // behind one shared record.
      b.chief_physician_in_charge_contact_ids = {MakeUser("Doc", std::to_string(i))};
    });
  }
  auto statements_of = [&](std::int64_t limit) {
    // This first call throws away the statements recorded so far, so the call at the end returns
    // just those of the list.
    TakeStatements();
    auto page = service_->ListBases(ctx_, "", "", limit, 0, "", std::nullopt);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    // The page must really be full; equal statement counts for two pages of the same size would
    // prove nothing.
    EXPECT_EQ(page->rows.size(), static_cast<std::size_t>(limit));
    for (const auto& b : page->rows) {
      EXPECT_TRUE(b.base_category);
      EXPECT_TRUE(b.foto_attachment && b.foto_attachment->file);
      EXPECT_EQ(b.responsible_flight_rescuers.size(), 1u);
      EXPECT_EQ(b.chief_physicians_in_charge.at(0).first_name, "Doc");
    }
    return TakeStatements().size();
  };
  const auto two = statements_of(2);
  const auto twenty = statements_of(20);
  EXPECT_EQ(two, twenty);
  // The page with its total, then the categories, attachments, files, roles
  // and names.
  EXPECT_EQ(twenty, 6u);
  TakeStatements();
  ASSERT_TRUE(service_->ListBases(ctx_, "", "", 20, 0, "hems", std::nullopt).has_value());
  // Naming a category costs one statement more, 6 + 1 = 7, because its key has to be looked up
  // first.
  EXPECT_EQ(TakeStatements().size(), 7u);  // and the category lookup
}

// Three steps lead from the base to the file: the stored id, the attachment and the attachment's
// file. Each pointer is tested before the next step uses it.
TEST_F(BaseTest, AReadFillsThePhotoWithItsFile) {
  const Id photo = MakePhoto("front.png");
  Base b = MakeBase("Photo", "hems", [&](Base& r) { r.foto_attachment_id = photo; });
  auto read = Get(b.id, "hems");
  ASSERT_TRUE(read && read->foto_attachment);
  EXPECT_EQ(read->foto_attachment->id, photo);
  ASSERT_TRUE(read->foto_attachment->file);
  EXPECT_EQ(read->foto_attachment->file->name, "front.png");
  EXPECT_FALSE(read->base_category);  // a get leaves the category empty
}

// A row in another table that points to the base blocks its delete, whereas the base's own contact
// roles do not. Without such a row the base is marked as deleted and its row stays.
TEST_F(BaseTest, ADeleteIsRefusedByAnyReferringRowAndOtherwiseSoft) {
  Base used = MakeBase("Used");
  // The contact role is there to show that a role row doesn't count as a reference that blocks the
  // delete.
  Base free = MakeBase("Free", "regular", [&](Base& b) { b.responsible_flight_rescuer_contact_ids = {actor_}; });
  Sql("CREATE TABLE shift_handovers (id BINARY(16) PRIMARY KEY, base_id BINARY(16) NULL, deleted_at DATETIME(3) NULL, "
      "CONSTRAINT fk_shift_handovers_base FOREIGN KEY (base_id) REFERENCES bases (id))");
  // The handover is itself marked as deleted and must still block, because its row goes on
  // pointing to the base.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_, "INSERT INTO shift_handovers (id, base_id, deleted_at) VALUES (?, ?, ?)",
                         {kernel::uuidv7::MustNew(), used.id, core::db::NowUTC()})
                  .has_value());

  auto refused = store_->DeleteBase(as_actor_, used.id, "regular");
  ASSERT_FALSE(refused.has_value());
  // The typed conflict carries the names of the modules concerned. The table shift_handovers
  // appears as "shift handovers", with a blank for the underscore.
  const auto* conflict = kernel::apperrors::AsDeleteConflict(refused.error());
  ASSERT_NE(conflict, nullptr) << refused.error().Message();
  EXPECT_EQ(conflict->RelatedModules(), std::vector<std::string>{"shift handovers"});
  EXPECT_TRUE(Get(used.id).has_value());

  ASSERT_TRUE(store_->DeleteBase(as_actor_, free.id, "regular").has_value());
  EXPECT_FALSE(Get(free.id).has_value());
  // The delete stamps deleted_at and updated_at with one and the same time and names the acting
  // user in both user columns.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases WHERE id = ? AND deleted_by = ? AND updated_by = ? AND deleted_at = "
                  "updated_at",
                  {free.id, actor_, actor_}),
            1);
  EXPECT_EQ(RoleRows(free.id).size(), 1u);  // the roles stay
  // Deleting it again, or an id that names nothing, is no error.
  EXPECT_TRUE(store_->DeleteBase(as_actor_, free.id, "regular").has_value());
  EXPECT_TRUE(store_->DeleteBase(as_actor_, kernel::uuidv7::MustNew(), "regular").has_value());
}

}  // namespace
}  // namespace basetest
