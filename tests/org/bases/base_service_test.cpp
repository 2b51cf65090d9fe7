// The base service: the default shift, the sort allow-list, the delete's
// answer and the detailed writes with their typed errors.
#include <gtest/gtest.h>

#include "base_fixture.hpp"
#include "core/db/db.hpp"

namespace basetest {
namespace {

using org::Base;
using org::BaseCreateInput;
using org::BaseUpdateInput;
using org::BaseWriteError;
using std::chrono::hours;

// The BaseWriteError of a failed detailed write, as "status|title|detail|pointer".
template <class T>
std::string WriteError(const kernel::Result<T>& r) {
  // A successful write yields "no error", so a case that expects a refusal fails on the text
  // comparison instead of reading an error that the Result doesn't hold.
  if (r) return "no error";
  // The template keyword is needed because the type of r depends on T. As gives null for an error
  // of another type, and its message then goes into the text so that the failed comparison shows
  // what came instead.
  const auto* e = r.error().template As<BaseWriteError>();
  if (!e) return "not a BaseWriteError: " + r.error().Message();
  // An empty pointer leaves the closing bar in place, as in "404|Not found|base not found|", so
  // the expected texts must end with it.
  return std::to_string(e->status) + "|" + e->title + "|" + e->detail + "|" + e->pointer;
}

// One given time is enough to switch the default off: a start of 7 without an end stays without an
// end and isn't completed with 21. The default fills both times or neither.
TEST_F(BaseTest, ACreateGivesTheDefaultShiftOnlyWithoutAnyShiftTime) {
  const struct {
    std::optional<org::ClockTime> start, end;
    std::optional<org::ClockTime> stored_start, stored_end;
  } cases[] = {
      {std::nullopt, std::nullopt, hours(6), hours(21)},
      {hours(7), std::nullopt, hours(7), std::nullopt},
      {std::nullopt, hours(19), std::nullopt, hours(19)},
  };
  // The three creates share one name and category, so this also relies on a repeated base name
  // being accepted.
  for (const auto& c : cases) {
    auto made = service_->CreateDetailed(
        as_actor_,
        {.category_type = "hems", .base_name = "Shift", .default_shift_start = c.start, .default_shift_end = c.end});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    EXPECT_EQ(made->row.default_shift_start, c.stored_start);
    EXPECT_EQ(made->row.default_shift_end, c.stored_end);
  }
  // The columns are read back with SQL to show that the default reached the table and not just the
  // returned row. Of the three rows, the first alone has both times.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases WHERE default_shift_start = '06:00:00' AND default_shift_end = "
                  "'21:00:00'"),
            1);

  // An update applies no default.
  Base plain = MakeBase("Plain");
  // The base as read has neither shift time, the very input that draws the default in a create.
  // Saving it unchanged must leave the start empty.
  Base read = *Get(plain.id);
  ASSERT_TRUE(service_->UpdateBase(as_actor_, read, "regular").has_value());
  EXPECT_FALSE(Get(plain.id)->default_shift_start);
}

// A sort text outside the allow-list is no error: the list falls back to the default order. The
// match is exact, so other capitals, a blank at either end or a second minus sign are enough to
// miss it.
TEST_F(BaseTest, TheSortAllowListIsExact) {
  // Default order: active with a sort key first by it, then the other
  // active, then the inactive; ties by name.
  MakeBase("Alpha", "regular", [](Base& b) {
    // The notes run against both the names and the sort keys, so sorting by notes gives an order
    // that neither the default nor a sort by name would give by chance.
    b.notes = "n2";
    b.sortkey = 2;
  });
  // Bravo has no sort key and so stays behind the active bases that have one, whether the keys run
  // up or down.
  MakeBase("Bravo", "regular", [](Base& b) { b.notes = "n1"; });
  MakeBase("Charlie", "regular", [](Base& b) {
    b.notes = "n3";
    b.sortkey = 1;
    // Charlie's key 1 lies between Delta's 0 and Alpha's 2. Being inactive still puts it last,
    // which shows that activity is compared before the key.
    b.is_active = false;
  });
  MakeBase("Delta", "regular", [](Base& b) {
    b.notes = "n0";
    b.sortkey = 0;
  });
  const std::vector<std::string> standard = {"Delta", "Alpha", "Bravo", "Charlie"};
  // "-sortkey" turns round just the keyed active bases: Alpha with 2, then Delta with 0, while
  // Bravo and Charlie keep their places. "-notes" begins with the inactive Charlie, so a sort by a
  // plain column doesn't hold inactive bases back. "note" is accepted as a second spelling of
  // "notes".
  const struct {
    std::string sort;
    std::vector<std::string> order;
  } cases[] = {
      {"", standard},
      {"sortkey", standard},
      {"-sortkey", {"Alpha", "Delta", "Bravo", "Charlie"}},
      {"notes", {"Delta", "Bravo", "Alpha", "Charlie"}},
      {"note", {"Delta", "Bravo", "Alpha", "Charlie"}},
      {"-notes", {"Charlie", "Alpha", "Bravo", "Delta"}},
      {"Notes", standard},
      {" notes", standard},
      {"notes ", standard},
      {"base", {"Alpha", "Bravo", "Charlie", "Delta"}},
      {"-base", {"Delta", "Charlie", "Bravo", "Alpha"}},
      {"--base", standard},
      {"base; DROP TABLE bases", standard},
  };
  for (const auto& c : cases) {
    // Limit 0 asks for all rows, and the empty last argument leaves the dul flag out of the
    // filter.
    auto page = service_->ListBases(ctx_, "", c.sort, 0, 0, "regular", std::nullopt);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    std::vector<std::string> names;
    for (const auto& b : page->rows) names.push_back(b.base_name);
    EXPECT_EQ(names, c.order) << "'" << c.sort << "'";
  }
  // Here it matters that the database accepts the statement built for each key; the order of the
  // rows isn't compared. The blank category lists across both categories.
  for (const char* key : {"base_abbreviation", "-is_active", "created_at", "-updated_at"}) {
    EXPECT_TRUE(service_->ListBases(ctx_, "", key, 0, 0, "", std::nullopt).has_value()) << key;
  }
  // The leading minus becomes DESC behind the column name. A key that isn't on the list, here
  // because of its capital C, gives an empty text, the same as asking for no sort.
  EXPECT_EQ(org::NormalizeBaseSort("-created_at"), "created_at DESC");
  EXPECT_EQ(org::NormalizeBaseSort("-Created_at"), "");
}

// The answer has two layers: the Result tells whether the delete could run, and the optional
// inside it whether there was a base to delete.
TEST_F(BaseTest, ADeleteAnswersTheBaseAsItWasRead) {
  Base b = MakeBase("Leaving", "hems");
  const auto before = std::chrono::system_clock::now();
  // The category is folded before use, so "Hems-Base" reaches the base that was made under "hems".
  auto deleted = service_->DeleteBase(as_actor_, b.id, "Hems-Base");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  ASSERT_TRUE(deleted->has_value());
  EXPECT_EQ((*deleted)->base_name, "Leaving");
  // The answered base carries the deletion's user and time, although a read no longer finds it.
  EXPECT_EQ((*deleted)->deleted_by, actor_);
  ASSERT_TRUE((*deleted)->deleted_at);
  // The second of slack tolerates a stamp slightly earlier than the clock reading above, such as
  // one cut to a coarser precision.
  EXPECT_GE(*(*deleted)->deleted_at, before - std::chrono::seconds(1));
  EXPECT_FALSE(Get(b.id, "hems").has_value());

  // An id that names no base is a success with an empty optional, so a caller must test both
  // layers before using the base.
  auto none = service_->DeleteBase(as_actor_, kernel::uuidv7::MustNew(), "hems");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  // The base is already gone by now, yet the answer is an error and not an empty optional: an
  // unknown category is refused whatever the id.
  EXPECT_EQ(service_->DeleteBase(as_actor_, b.id, "heli").error().Message(), "invalid base category type");
}

// Several inputs break more than one rule at once, and the error that comes back shows which check
// runs first. Moving a check in the service changes the text expected here.
TEST_F(BaseTest, DetailedWritesRefuseInTheOrderOfTheirSteps) {
  Base hems = MakeBase("Hems", "hems");
  // The service without a store must answer 500 before it looks at the input. Its cases pass the
  // unknown category "heli", which would otherwise give 422.
  org::BaseService unconfigured(nullptr);
  // This name isn't blank, so it passes the service's own checks and is refused by the database
  // during the save.
  const std::string long_name(151, 'x');
  // Each write is held as a function so that it runs in the loop below and not while the table is
  // built. The functions capture by reference, so hems, unconfigured and long_name must outlive
  // the table.
  const struct {
    std::string name;
    std::function<std::string()> write;
    std::string error;
  } cases[] = {
      {"create without a store",
       [&] { return WriteError(unconfigured.CreateDetailed(ctx_, {.category_type = "heli"})); },
       "500|Create failed|base service is not configured|"},
      {"update without a store",
       [&] { return WriteError(unconfigured.UpdateDetailed(ctx_, {.category_type = "heli"})); },
       "500|Update failed|base service is not configured|"},
      {"create, category before name",
       [&] { return WriteError(service_->CreateDetailed(ctx_, {.category_type = "heli", .base_name = " "})); },
       "422|Validation error|invalid base category type|/data/attributes/base_category"},
      {"create, blank name",
       [&] { return WriteError(service_->CreateDetailed(ctx_, {.category_type = "hems", .base_name = " \t"})); },
       "422|Validation error|base is required|/data/attributes/base"},
      {"update, category before id",
       [&] { return WriteError(service_->UpdateDetailed(ctx_, {.category_type = "heli"})); },
       "422|Validation error|invalid base category type|/data/attributes/base_category"},
      {"update, no id", [&] { return WriteError(service_->UpdateDetailed(ctx_, {.category_type = "hems"})); },
       "422|Validation error|uuid is invalid UUID|/path/uuid"},
      {"update, hems base elsewhere",
       [&] {
         // The id is valid but names no base. The detail follows the category: "hems base not
         // found" here, and plain "base not found" for regular in the next case.
         return WriteError(service_->UpdateDetailed(ctx_, {.id = kernel::uuidv7::MustNew(), .category_type = "hems"}));
       },
       "404|Not found|hems base not found|"},
      {"update, under the other category",
       [&] { return WriteError(service_->UpdateDetailed(ctx_, {.id = hems.id, .category_type = "regular"})); },
       "404|Not found|base not found|"},
      {"update, blank name",
       [&] {
         // A blank name is refused in an update, while a name that is left out keeps the stored
         // one, so the two must stay distinguishable in the input.
         return WriteError(service_->UpdateDetailed(ctx_, {.id = hems.id, .category_type = "hems", .base_name = "  "}));
       },
       "422|Validation error|base cannot be empty|/data/attributes/base"},
      {"create, unknown contact",
       [&] {
         // The blank category folds to regular and the name is fine, so the write gets as far as
         // the contact check. Its error has no pointer to a field.
         return WriteError(
             service_->CreateDetailed(ctx_, {.category_type = "",
                                             .base_name = "New",
                                             .responsible_flight_rescuer_contact_ids = {kernel::uuidv7::MustNew()}}));
       },
       "400|Create failed|one or more contact ids not found|"},
      {"update, unknown contact",
       [&] {
         // The _set flag marks the list as given. Without it the list counts as left out and the
         // stored contacts stay, so the unknown id would not be what this case tests.
         return WriteError(
             service_->UpdateDetailed(ctx_, {.id = hems.id,
                                             .category_type = "hems",
                                             .chief_physician_in_charge_contact_ids = {kernel::uuidv7::MustNew()},
                                             .chief_physician_in_charge_contact_ids_set = true}));
       },
       "400|Update failed|one or more contact ids not found|"},
      // The database's own text stays in the log.
      {"create, database failure",
       [&] { return WriteError(service_->CreateDetailed(ctx_, {.category_type = "hems", .base_name = long_name})); },
       "400|Create failed|failed to create base|"},
      {"update, database failure",
       [&] {
         return WriteError(
             service_->UpdateDetailed(ctx_, {.id = hems.id, .category_type = "hems", .base_name = long_name}));
       },
       "400|Update failed|failed to update base|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.error) << c.name;
  // None of the refused creates left a row behind, not even those that got as far as the store;
  // the one base is the one made at the start.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases"), 1);
  EXPECT_EQ(Get(hems.id, "hems")->base_name, "Hems");
}

// Texts are trimmed, the category is folded and the contact list is tidied before the store sees
// them. The answer is compared instead of the input, so it must show the stored form.
TEST_F(BaseTest, ADetailedCreateCleansItsInput) {
  const Id a = MakeUser("A", "One"), b = MakeUser("B", "Two");
  const Id photo = MakePhoto("p.png");
  auto made = service_->CreateDetailed(as_actor_, {.category_type = " HEMS ",
                                                   .base_name = "  Christoph 2 ",
                                                   .base_abbreviation = " C2 ",
                                                   .email = " c2@x.test ",
                                                   .sortkey = 4,
                                                   .utc = "  ",
                                                   .notes = " note ",
                                                   .responsible_flight_rescuer_contact_ids = {b, Id(), a, b},
                                                   .is_active = false,
                                                   .foto_attachment_id = photo});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->category_type, "hems");
  const Base& row = made->row;
  // The input has no id, so the create must have assigned one.
  EXPECT_FALSE(row.id.Empty());
  EXPECT_EQ(row.base_name, "Christoph 2");
  EXPECT_EQ(row.base_abbreviation, "C2");
  EXPECT_EQ(row.email, "c2@x.test");
  EXPECT_EQ(row.notes, "note");
  // A utc of blanks alone is trimmed to nothing and then stored as "0", unlike the other texts,
  // which are just trimmed.
  EXPECT_EQ(row.utc, "0");
  EXPECT_EQ(row.sortkey, 4);
  EXPECT_FALSE(row.is_active);
  // The empty id is dropped and of the repeated one the first place counts: {b, empty, a, b}
  // becomes {b, a}. The order matters because it is kept in the stored roles.
  EXPECT_EQ(row.responsible_flight_rescuer_contact_ids, (std::vector<Id>{b, a}));
  // The answer holds the loaded attachment as well as its id, so a caller needs no second read to
  // show the photo.
  ASSERT_TRUE(row.foto_attachment);
  EXPECT_EQ(row.foto_attachment->id, photo);
  EXPECT_EQ(row.created_by, actor_);

  // A given id is kept.
  const Id chosen = kernel::uuidv7::MustNew();
  // No category is given either, and an absent one counts as regular.
  auto given = service_->CreateDetailed(ctx_, {.id = chosen, .base_name = "Chosen"});
  ASSERT_TRUE(given.has_value()) << given.error().Message();
  EXPECT_EQ(given->row.id, chosen);
  EXPECT_EQ(given->category_type, "regular");
}

// A field left out of the input keeps its stored value. Where an empty value has a meaning of its
// own, as for the sort key, the contact lists and the photo, a separate _set flag tells "clear
// this" from "not given".
TEST_F(BaseTest, ADetailedUpdateChangesOnlyWhatWasGiven) {
  const Id rescuer = MakeUser("R", "Rescuer"), physician = MakeUser("P", "Physician"), other = MakeUser("O", "Ther");
  // The creator differs from the user who updates, so that a save which overwrote created_by would
  // show.
  const Id creator = MakeUser("C", "Reator");
  const Id photo = MakePhoto("old.png");
  auto made = service_->CreateDetailed(kernel::appctx::WithUserID(ctx_, creator),
                                       {.category_type = "hems",
                                        .base_name = "Before",
                                        .address = "Street 1",
                                        .sortkey = 3,
                                        .sms_alert = true,
                                        .default_shift_start = hours(5),
                                        .default_shift_end = hours(17),
                                        .utc = "+1",
                                        .notes = "keep",
                                        .responsible_flight_rescuer_contact_ids = {rescuer},
                                        .chief_physician_in_charge_contact_ids = {physician},
                                        .foto_attachment_id = photo});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const Id id = made->row.id;
  // This role is inserted with SQL and lies outside the two roles that a save replaces, so it has
  // to survive the update below.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "INSERT INTO base_contact_roles (id, base_id, contact_id, role_code) VALUES (?, ?, ?, 'dul')",
                         {kernel::uuidv7::MustNew(), id, other})
                  .has_value());

  // Name, shift start, notes and physicians are left out here. The sort key and the photo have
  // their flag set but no value, which clears them.
  auto updated = service_->UpdateDetailed(as_actor_, {.id = id,
                                                      .category_type = "hems_base",
                                                      .address = "  ",
                                                      .sortkey_set = true,
                                                      .sms_alert = false,
                                                      .default_shift_end = hours(20),
                                                      .utc = " +2 ",
                                                      .responsible_flight_rescuer_contact_ids = {other, other},
                                                      .responsible_flight_rescuer_contact_ids_set = true,
                                                      .foto_attachment_set = true});
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  // This is the photo the base had before the save; the row itself no longer shows it.
  EXPECT_EQ(updated->previous_foto_attachment_id, photo);
  EXPECT_EQ(updated->category_type, "hems");
  const Base& row = updated->row;
  EXPECT_EQ(row.base_name, "Before");
  EXPECT_EQ(row.address, "");  // blank is stored
  EXPECT_FALSE(row.sortkey);   // set without a value: null
  EXPECT_FALSE(row.sms_alert);
  // The two shift times change independently: the end moves from 17 to 20 while the start stays at
  // 5.
  EXPECT_EQ(row.default_shift_start, hours(5));
  EXPECT_EQ(row.default_shift_end, hours(20));
  EXPECT_EQ(row.utc, "+2");
  EXPECT_EQ(row.notes, "keep");
  EXPECT_EQ(row.responsible_flight_rescuer_contact_ids, std::vector<Id>{other});
  EXPECT_EQ(row.chief_physician_in_charge_contact_ids, std::vector<Id>{physician});  // written again
  EXPECT_TRUE(row.foto_attachment_id.Empty());
  EXPECT_FALSE(row.foto_attachment);
  EXPECT_EQ(row.created_by, creator);
  EXPECT_EQ(row.updated_by, actor_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM base_contact_roles WHERE base_id = ? AND role_code = 'dul'", {id}), 1);
  // A cleared photo is stored as NULL and not as an id of empty bytes.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases WHERE id = ? AND foto_attachment_id IS NULL", {id}), 1);

  // Nothing given keeps the photo: the previous one is the current one.
  const Id next = MakePhoto("new.png");
  auto set = service_->UpdateDetailed(
      as_actor_, {.id = id, .category_type = "hems", .foto_attachment_id = next, .foto_attachment_set = true});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  // The update above cleared the photo, so there is no previous one to report.
  EXPECT_TRUE(set->previous_foto_attachment_id.Empty());
  auto kept = service_->UpdateDetailed(as_actor_, {.id = id, .category_type = "hems", .notes = "n"});
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  // A filled previous id doesn't mean that the photo changed. A caller has to compare it with the
  // row's current id before treating the old photo as replaced.
  EXPECT_EQ(kept->previous_foto_attachment_id, next);
  EXPECT_EQ(kept->row.foto_attachment_id, next);
}

// A store that lets a delete of the base commit between the service's read
// and its save.
class DeletingBeforeSave final : public org::BaseRepository {
 public:
  // The shared pointer keeps the wrapped store alive for as long as this one. The deleter context
  // carries the user under whom the intervening delete runs.
  DeletingBeforeSave(std::shared_ptr<org::BaseRepository> real, kernel::Context deleter)
      : real_(std::move(real)), deleter_(std::move(deleter)) {}
  kernel::Result<void> CreateBase(const kernel::Context& ctx, Base& b, std::string_view c) override {
    return real_->CreateBase(ctx, b, c);
  }
  kernel::Result<void> DeleteBase(const kernel::Context& ctx, const Id& id, std::string_view c) override {
    return real_->DeleteBase(ctx, id, c);
  }
  kernel::Result<std::optional<Base>> GetBaseByID(const kernel::Context& ctx, const Id& id,
                                                  std::string_view c) override {
    return real_->GetBaseByID(ctx, id, c);
  }
  kernel::Result<org::BasePage> ListBases(const kernel::Context& ctx, std::string_view f, std::string_view s,
                                          std::int64_t l, std::int64_t o, std::string_view c,
                                          std::optional<bool> d) override {
    return real_->ListBases(ctx, f, s, l, o, c, d);
  }
  kernel::Result<void> UpdateBase(const kernel::Context& ctx, Base& b, std::string_view c) override {
    // The service has read the base by now, so this delete falls exactly between its read and its
    // save. A delete that fails is returned at once, so that a failed setup can't pass for the
    // refusal under test.
    if (auto gone = real_->DeleteBase(deleter_, b.id, c); !gone) return gone;
    return real_->UpdateBase(ctx, b, c);
  }

 private:
  std::shared_ptr<org::BaseRepository> real_;
  kernel::Context deleter_;
};

// The service's read finds the base and the save then meets a deleted row. The update must end as
// not found, without reviving the base or touching its fields and roles.
TEST_F(BaseTest, AnUpdateRacingADeleteLeavesTheBaseDeleted) {
  const Id rescuer = MakeUser("R", "Rescuer");
  Base b = MakeBase("Racing", "hems", [&](Base& r) { r.responsible_flight_rescuer_contact_ids = {rescuer}; });
  const Id deleter = MakeUser("D", "Eleter");
  // The racing service wraps the fixture's own store, so the helpers used below look at the same
  // database.
  org::BaseService racing(std::make_shared<DeletingBeforeSave>(store_, kernel::appctx::WithUserID(ctx_, deleter)));

  // The empty list with its flag set asks to remove all rescuers. If the save got through in part,
  // the role made above would be gone.
  auto updated = racing.UpdateDetailed(as_actor_, {.id = b.id,
                                                   .category_type = "hems",
                                                   .notes = "late",
                                                   .responsible_flight_rescuer_contact_ids = {},
                                                   .responsible_flight_rescuer_contact_ids_set = true});
  EXPECT_EQ(WriteError(updated), "404|Not found|hems base not found|");
  // The deletion must still bear the deleter and not the acting user of the late update. Notes may
  // be NULL or empty, since both mean that "late" was not written.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases WHERE id = ? AND deleted_at IS NOT NULL AND deleted_by = ? AND "
                  "(notes IS NULL OR notes = '')",
                  {b.id, deleter}),
            1);
  EXPECT_EQ(RoleRows(b.id), std::vector<std::string>{"responsible_flight_rescuer " + rescuer.ToString()});
}

}  // namespace
}  // namespace basetest
