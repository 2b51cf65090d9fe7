// The medicine catalog: the frame's conformance suite, and what the medicine
// adds to it: its link set of motor reactions, the embedded group and
// reactions, references that null or blank clears, the search over the
// column number, the note's sort, the 50-character unit and via, writes and
// deletes in one transaction, and one read per relation per page.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogs/catalogs.hpp"
#include "catalogs/medicine.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "support/entity_conformance.hpp"

namespace {

// Ties the shared suite to the medicine. The single route file also serves the group and reaction
// routes, which is why the tests can create those rows through the API although only one slot is
// mounted.
struct MedicineCatalogTraits {
  using Record = catalogs::Medicine;
  static const core::entity::Entity<Record>& Entity() { return catalogs::MedicineEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Medicine, catalogs::MedicineRouteFile({std::move(pool), std::move(guards)})}};
  }
  static std::string ExtraAttributes() { return ""; }
  // The groups, the reactions and the link table.
  static std::vector<core::db::Table> MoreTables() {
    auto tables = catalogs::MedicineTables();
    // The entity's own table is taken out, so the list holds just the tables that come on top of
    // it. The order of the remaining ones is kept.
    std::erase_if(tables, [](const core::db::Table& t) { return t.name == "medicines"; });
    return tables;
  }
};

}  // namespace

namespace testentity {
INSTANTIATE_TYPED_TEST_SUITE_P(Medicine, EntityConformance, MedicineCatalogTraits);
}  // namespace testentity

namespace {

// Adds helpers for the rows a medicine refers to. They create groups and reactions through their
// routes but delete and count directly in the tables, where the routes would refuse or hide
// something.
class MedicineTest : public testentity::EntityConformance<MedicineCatalogTraits> {
 protected:
  // A row of the group or reaction catalog, made through its route; its id.
  std::string Add(const std::string& route, const std::string& type, const std::string& attributes) {
    // The whole path is spelled out because Base() leads to the medicine routes only. A failure is
    // recorded without stopping, since a function that returns a value cannot use ASSERT, and the
    // caller then gets an empty id.
    auto a = Call("POST", "/api/v1" + route + "/create",
                  R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}");
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }
  std::string AddGroup(const std::string& name) {
    return Add("/medicine-group", "medicine_group", R"("name":")" + name + R"(")");
  }
  std::string AddReaction(const std::string& name) {
    return Add("/motor-reaction", "motor_reaction", R"("name":")" + name + R"(","score":5)");
  }
  // Goes past the delete route on purpose: that route refuses rows which a medicine still names,
  // and the tests need exactly such rows deleted. The table name is joined into the text because
  // an identifier cannot be bound.
  void SoftDelete(const std::string& table, const std::string& id) {
    ASSERT_TRUE(pool_
                    ->Exec(ctx_, "UPDATE `" + table + "` SET `deleted_at` = NOW(3) WHERE `id` = ?",
                           {kernel::Id::Parse(id).value()})
                    .has_value());
  }
  // Counts the stored link rows without looking at the reactions, so links to soft-deleted
  // reactions are included. Compare with Ids, which sees only what the answer shows.
  std::int64_t Links(const std::string& medicine) {
    return Count("SELECT COUNT(*) FROM `medicine_motor_reactions` WHERE `medicine_id` = ?",
                 {kernel::Id::Parse(medicine).value()});
  }
  testentity::Answer Update(const std::string& id, const std::string& attributes) {
    return Call("PATCH", Base() + "/update/" + id, UpdateBody(id, attributes));
  }
  // The one medicine the list shows, by name.
  boost::json::object Listed(const std::string& name) {
    // The search matches parts of texts, so the name must not occur in another medicine of the
    // test. It goes into the URL unescaped and should hold no blanks or reserved characters. The
    // attributes are returned as a copy because the page ends with this call.
    auto page = Call("GET", Base() + "/get-all?search=" + name);
    EXPECT_EQ(page.Data().size(), 1u) << page.raw;
    return page.Data().empty() ? boost::json::object() : page.Data()[0].at("attributes").as_object();
  }
  // A missing key and an empty list both give an empty vector; tests that care about the
  // difference ask contains() themselves.
  static std::vector<std::string> Ids(const boost::json::object& attributes, const char* key = "motor_reaction_ids") {
    std::vector<std::string> out;
    if (!attributes.contains(key)) return out;
    for (const auto& id : attributes.at(key).as_array()) out.emplace_back(id.as_string());
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Keys in the order of the answer, so that a comparison covers the order too.
  static std::vector<std::string> Keys(const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& m : o) out.emplace_back(m.key());
    return out;
  }
};

TEST_F(MedicineTest, LinkSetTrimsSkipsBlanksAndDropsRepeatsByBytes) {
  const std::string r = AddReaction("gezielt");
  // Three entries are sent: an empty text, the id in capitals with blanks around it, and the id as
  // it is. The first is skipped and the other two are the same UUID once trimmed and parsed, so
  // one link remains.
  auto created = Call("POST", Base() + "/create",
                      CreateBody(Named("Aspirin") + R"(,"motor_reaction_ids":["", " )" + testentity::Upper(r) +
                                 R"( ",")" + r + R"("])"));
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id(created.One().at("id").as_string());
  EXPECT_EQ(Links(id), 1);
  const auto& attrs = created.Attributes();
  EXPECT_EQ(Ids(attrs), std::vector<std::string>{r});
  ASSERT_EQ(attrs.at("motor_reactions").as_array().size(), 1u);
  const auto& linked = attrs.at("motor_reactions").as_array()[0].as_object();
  EXPECT_EQ(linked.at("type").as_string(), "motor_reaction");
  EXPECT_EQ(linked.at("id").as_string(), r);
  EXPECT_EQ(linked.at("attributes").at("name").as_string(), "gezielt");
  EXPECT_EQ(linked.at("attributes").at("score").as_int64(), 5);
  EXPECT_EQ(linked.at("attributes").at("created_by").as_string(), Author());

  // Two kinds of refusal: a text that is no UUID gets past the JSON reading and fails with 422,
  // while a wrong JSON type fails in the reading itself with 400. One bad id spoils the whole
  // list, even beside a good one.
  struct Case {
    std::string what, ids;
    int status;
    std::string code, error_code;
  } cases[] = {
      {"not a UUID", R"(["nope"])", 422, "MEDICINE_MOTOR_REACTION_IDS_INVALID", "4221912"},
      {"one good, one bad", "[\"" + r + R"(","x"])", 422, "MEDICINE_MOTOR_REACTION_IDS_INVALID", "4221912"},
      {"not a list", R"("x")", 400, "MEDICINE_INVALID_JSON", "4001904"},
      {"not texts", "[1]", 400, "MEDICINE_INVALID_JSON", "4001904"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", Base() + "/create", CreateBody(Named("Refused") + R"(,"motor_reaction_ids":)" + c.ids));
    ASSERT_EQ(a.status, c.status) << c.what << " " << a.raw;
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.what;
    EXPECT_EQ(a.Error(0, "error_code"), c.error_code) << c.what;
    if (c.status == 422) {
      EXPECT_EQ(a.Error(0, "detail"), "motor_reaction_ids contains invalid UUID") << c.what;
      EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/motor_reaction_ids") << c.what;
    }
  }
  // None of the four refusals may leave a medicine behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `medicines` WHERE `name` = 'Refused'"), 0);
}

TEST_F(MedicineTest, UpdateReplacesKeepsOrPrunesTheLinkSet) {
  const std::string a = AddReaction("A"), b = AddReaction("B");
  const std::string id = Create("Ibuprofen", R"("motor_reaction_ids":[")" + a + R"(",")" + b + R"("])");
  ASSERT_EQ(Links(id), 2);

  // Only null: nothing to do.
  auto only_null = Update(id, R"("motor_reaction_ids":null)");
  // Null counts as absent here, so the request has no attribute left and is refused. This is what
  // separates null from the empty list in the next step.
  ASSERT_EQ(only_null.status, 422);
  EXPECT_EQ(only_null.Error(0, "detail"), "at least one attribute must be provided");
  EXPECT_EQ(Links(id), 2);

  // Only []: every link goes.
  auto emptied = Update(id, R"("motor_reaction_ids":[])");
  ASSERT_EQ(emptied.status, 200) << emptied.raw;
  EXPECT_EQ(Links(id), 0);
  // An empty set is shown by leaving both keys out, not by empty lists.
  EXPECT_FALSE(emptied.Attributes().contains("motor_reaction_ids"));
  EXPECT_FALSE(emptied.Attributes().contains("motor_reactions"));

  // Left out: the live links stay, the one to a reaction deleted meanwhile goes.
  ASSERT_EQ(Update(id, R"("motor_reaction_ids":[")" + a + R"(",")" + b + R"("])").status, 200);
  // Done in the table, because the link to this reaction has to outlive it. The reads and the
  // later update must then deal with a link whose target is deleted.
  SoftDelete("motor_reactions", b);
  EXPECT_EQ(Ids(Listed("Ibuprofen")), std::vector<std::string>{a});  // shown live only, the row stays
  EXPECT_EQ(Links(id), 2);
  auto renamed = Update(id, R"("note":"after meals")");
  // The update touches only the note, yet it tidies the links: of two rows, the one to the deleted
  // reaction is removed and the one to the live reaction stays. Reading alone had removed nothing.
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(Ids(renamed.Attributes()), std::vector<std::string>{a});
  EXPECT_EQ(Links(id), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `medicine_motor_reactions` WHERE `motor_reaction_id` = ?",
                  {kernel::Id::Parse(a).value()}),
            1);
}

TEST_F(MedicineTest, ResourceEmbedsTheLiveGroupAndReactions) {
  const std::string g = AddGroup("Spritze"), r = AddReaction("ungezielt"), linked = AddReaction("linked");
  const std::string id =
      Create("Morphin", R"("sortkey":3,"note":"n","dose":"10","unit":"mg","via":"i.v.",)"
                        R"("medicine_group_id":")" +
                            g + R"(","motor_reaction_id":")" + r + R"(","motor_reaction_ids":[")" + linked + R"("])");
  ASSERT_FALSE(id.empty());
  const auto full = Listed("Morphin");
  // The plain references come first, then the objects embedded for them in the same order. Keys is
  // compared with this as a whole, so a moved key fails as well as a missing one.
  const std::vector<std::string> order{"name",
                                       "sortkey",
                                       "note",
                                       "dose",
                                       "unit",
                                       "via",
                                       "column",
                                       "medicine_group_id",
                                       "motor_reaction_id",
                                       "motor_reaction_ids",
                                       "medicine_group",
                                       "motor_reaction",
                                       "motor_reactions",
                                       "is_active",
                                       "created_at",
                                       "created_by",
                                       "updated_at",
                                       "updated_by"};
  EXPECT_EQ(Keys(full), order);
  // The column was not sent: it is shown as 0 and not left out.
  EXPECT_EQ(full.at("column").as_int64(), 0);
  EXPECT_EQ(Ids(full), std::vector<std::string>{linked});  // the linked set, not the single reaction
  const auto& group = full.at("medicine_group").as_object();
  EXPECT_EQ(group.at("type").as_string(), "medicine_group");
  EXPECT_EQ(group.at("id").as_string(), g);
  // A group is embedded with fewer attributes than it may have elsewhere; the order of these five
  // is fixed as well.
  EXPECT_EQ(Keys(group.at("attributes").as_object()),
            (std::vector<std::string>{"name", "created_at", "created_by", "updated_at", "updated_by"}));
  EXPECT_EQ(group.at("attributes").at("updated_by").as_string(), Author());
  const auto& single = full.at("motor_reaction").as_object();
  EXPECT_EQ(single.at("type").as_string(), "motor_reaction");
  EXPECT_EQ(single.at("id").as_string(), r);
  EXPECT_EQ(single.at("attributes").at("name").as_string(), "ungezielt");

  // Only the single reaction: it stands in for the list, which has no objects.
  const std::string lone = Create("Lone", R"("motor_reaction_id":")" + r + R"(")");
  const auto l = Listed("Lone");
  EXPECT_EQ(Ids(l), std::vector<std::string>{r});
  EXPECT_FALSE(l.contains("motor_reactions"));
  // No link row was written for the single reaction, so its id in the list above is made up while
  // reading. An update must not take it for a stored link.
  EXPECT_EQ(Links(lone), 0);

  // A soft-deleted group keeps its id in the row and is no longer embedded.
  SoftDelete("medicine_groups", g);
  // The reference is still in the row, but the embedded object is built from live groups only.
  const auto after = Listed("Morphin");
  EXPECT_EQ(after.at("medicine_group_id").as_string(), g);
  EXPECT_FALSE(after.contains("medicine_group"));
}

// weight is never read from a body nor shown, NULL on create and kept by updates.
TEST_F(MedicineTest, WeightIsKeptAsStored) {
  // The weight in the body does not make the request fail; it is simply not taken over, as the
  // NULL below shows.
  const std::string id = Create("Weighted", R"("weight":12)");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Column(id, "`weight` IS NULL"), 1);
  // Set straight in the table, since no request can store a weight. The update that follows must
  // leave the 70 alone although its body says 1.
  Sql("UPDATE `medicines` SET `weight` = 70");
  auto a = Update(id, R"("column":4,"weight":1)");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_FALSE(a.Attributes().contains("weight"));
  EXPECT_EQ(Column(id, "`weight`"), 70);
  EXPECT_EQ(Column(id, "`column`"), 4);
  // Unlike the references, the column cannot be cleared: null leaves the request without an
  // attribute, and the stored 4 stays.
  EXPECT_EQ(Update(id, R"("column":null)").status, 422);  // null is absent
  EXPECT_EQ(Column(id, "`column`"), 4);
}

TEST_F(MedicineTest, ReferencesClearOnNullOrBlankAndRefuseOtherText) {
  const std::string g = AddGroup("Ampulle"), r = AddReaction("R");
  const std::string id = Create("Ketamin", R"("medicine_group_id":")" + g + R"(","motor_reaction_id":")" + r + R"(")");
  ASSERT_FALSE(id.empty());
  // The cases run in order on one row. The group is cleared, set with blanks around the id,
  // cleared again and set again, so that the two refused updates at the end have a stored group
  // they could damage.
  struct Case {
    std::string what, attributes;
    int status;
    std::string group_shown;  // "" for cleared
    std::string code = {};
  } cases[] = {
      {"null clears", R"("medicine_group_id":null)", 200, ""},
      {"set", R"("medicine_group_id":" )" + g + R"( ")", 200, g},
      {"blank clears", R"("medicine_group_id":"  ")", 200, ""},
      {"set again", R"("medicine_group_id":")" + g + R"(")", 200, g},
      {"not a UUID", R"("name":"Changed","medicine_group_id":"x")", 422, g, "MEDICINE_GROUP_ID_INVALID"},
      {"reaction not a UUID", R"("name":"Changed","motor_reaction_id":"x")", 422, g,
       "MEDICINE_MOTOR_REACTION_ID_INVALID"},
  };
  for (const auto& c : cases) {
    auto a = Update(id, c.attributes);
    ASSERT_EQ(a.status, c.status) << c.what << " " << a.raw;
    if (c.status == 422) {
      // The group's code lacks the MEDICINE_ prefix doubled by its name, so the field cannot be
      // cut out of the code and is chosen by comparison.
      const std::string field = c.code == "MEDICINE_GROUP_ID_INVALID" ? "medicine_group_id" : "motor_reaction_id";
      EXPECT_EQ(a.Error(0, "detail"), field + " is invalid UUID") << c.what;
      EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/" + field) << c.what;
      EXPECT_EQ(a.Error(0, "code"), c.code) << c.what;
    } else {
      EXPECT_EQ(a.Attributes().contains("medicine_group"), !c.group_shown.empty()) << c.what;
    }
    // The table is asked as well as the answer, and after a refusal too: for the 422 cases
    // group_shown still names the group set by the case before.
    EXPECT_EQ(Column(id, c.group_shown.empty() ? "`medicine_group_id` IS NULL" : "`medicine_group_id` IS NOT NULL"), 1)
        << c.what;
  }
  EXPECT_EQ(Column(id, "`name` = 'Ketamin'"), 1);  // the refused updates wrote nothing
  EXPECT_EQ(Column(id, "`motor_reaction_id` IS NOT NULL"), 1);

  // A reference to no row: the foreign key refuses the write.
  const std::string nowhere = "0190a5b2-0000-7000-8000-0000000000ff";
  // The id is a proper UUID, so it passes the check that gives 422 above. Only the insert finds
  // out that no such group exists, and that failure is answered as 400.
  auto refused =
      Call("POST", Base() + "/create", CreateBody(Named("Orphan") + R"(,"medicine_group_id":")" + nowhere + R"(")"));
  ASSERT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Error(0, "title"), "Create failed");
  EXPECT_EQ(refused.Error(0, "code"), "MEDICINE_CREATE_FAILED");
}

TEST_F(MedicineTest, SearchMatchesTheColumnNumberAndTheTexts) {
  const std::pair<const char*, const char*> rows[] = {
      {"Alpha", R"("column":12)"},  {"Bravo", R"("column":112)"},           {"Charlie", R"("column":120)"},
      {"Delta", R"("dose":"x12")"}, {"Echo", R"("column":21,"via":"1 2")"}, {"Foxtrot", R"("column":3)"},
  };
  for (const auto& [name, more] : rows) Create(name, more);
  // Alpha, Bravo and Charlie match by column, since 12, 112 and 120 all contain "12", and Delta by
  // its dose. Echo stays out: its column is 21, and the blank in its via "1 2" breaks the match.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?search=12")),
            (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta"}));
  // The value decodes to "1 2", which is in Echo's via and not in its name. This filter therefore
  // searches the same texts as the general search.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?filter[name]=1%202")), std::vector<std::string>{"Echo"});
  // With both given, filter[search] wins: "12" alone would have listed four other medicines.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?filter[search]=trot&search=12")), std::vector<std::string>{"Foxtrot"});
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all/dt?search=120")), std::vector<std::string>{"Charlie"});

  // By number, not by text.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=column")),
            (std::vector<std::string>{"Delta", "Foxtrot", "Alpha", "Echo", "Bravo", "Charlie"}));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=-column")),
            (std::vector<std::string>{"Charlie", "Bravo", "Echo", "Alpha", "Foxtrot", "Delta"}));
}

TEST_F(MedicineTest, SortByNoteTakesTheDoseWhereThereIsNoNote) {
  // The effective keys are b for One, c for Two (its dose, as it has no note), a for Three and d
  // for Four. The doses of One and Four would give another order, so they show that a note hides
  // the dose.
  const std::pair<const char*, const char*> rows[] = {
      {"One", R"("note":"b","dose":"z")"},
      {"Two", R"("dose":"c")"},
      {"Three", R"("note":"a")"},
      {"Four", R"("note":"d","dose":"a")"},
  };
  for (const auto& [name, more] : rows) Create(name, more);
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=-note")),
            (std::vector<std::string>{"Four", "Two", "One", "Three"}));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=note")),
            (std::vector<std::string>{"Three", "One", "Two", "Four"}));
  // Here the dose counts by itself, without the note. Three has none, and its empty text sorts
  // before the others.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=dose")).front(), "Three");  // the empty dose first
  // The default order and an unknown key: the Catalog columns order.
  const std::vector<std::string> by_name{"Four", "One", "Three", "Two"};
  // No row has a sort key of its own, so the names decide.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all")), by_name);
  // The weight exists as a column of the table but is not offered as a sort key, so the request
  // falls back to the default order instead of failing.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=weight")), by_name);
}

TEST_F(MedicineTest, UnitAndViaAreAtMostFiftyCharactersAsSent) {
  const std::string fifty(50, 'u');
  // The limit is tested from both sides: 50 characters pass and 51 do not. A leading blank makes
  // 51 as well, although trimming would bring the text back to 50. The last case has 25 + 2 + 23 =
  // 50 characters but 52 bytes in UTF-8, so it passes only if characters are counted.
  struct Case {
    std::string attributes;
    int status;
    std::string detail = {};
  } cases[] = {
      {R"("unit":")" + fifty + R"(")", 201},
      {R"("unit":")" + fifty + R"(u")", 422, "unit is max"},
      {R"("unit":" )" + fifty + R"(")", 422, "unit is max"},  // counted before trimming
      {R"("via":")" + fifty + R"(v")", 422, "via is max"},
      {R"("unit":")" + std::string(25, 'x') + "\\u00e4\\u00e4" + std::string(23, 'x') + R"(")", 201},  // characters
  };
  int n = 0;
  for (const auto& c : cases) {
    // The running number gives every medicine its own name.
    auto a = Call("POST", Base() + "/create", CreateBody(Named("Unit " + std::to_string(n++)) + "," + c.attributes));
    ASSERT_EQ(a.status, c.status) << c.attributes << " " << a.raw;
    if (c.status != 422) continue;
    ASSERT_EQ(a.Errors().size(), 1u);
    EXPECT_EQ(a.Error(0, "detail"), c.detail);
    // The field is the first word of the detail: in "unit is max" the blank is at position 4, so
    // the pointer ends in "unit".
    EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/" + c.detail.substr(0, c.detail.find(' ')));
    EXPECT_EQ(a.Error(0, "code"), "MEDICINE_INVALID_PAYLOAD");
    EXPECT_EQ(a.Error(0, "error_code"), "4221903");
  }
  const std::string id = Create("Short");
  // The update has the same limit; 52 characters are sent.
  auto longer = Update(id, R"("via":")" + fifty + R"(vv")");
  ASSERT_EQ(longer.status, 422);
  EXPECT_EQ(longer.Error(0, "detail"), "via is max");

  // The other lengths are the database's to refuse.
  auto note =
      Call("POST", Base() + "/create", CreateBody(Named("Noted") + R"(,"note":")" + std::string(300, 'n') + R"(")"));
  // A note of 300 characters passes the request checks and fails in the insert, so the status is
  // 400 and not 422.
  ASSERT_EQ(note.status, 400) << note.raw;
  EXPECT_EQ(note.Error(0, "title"), "Create failed");
  EXPECT_EQ(note.Error(0, "code"), "MEDICINE_CREATE_FAILED");
  EXPECT_EQ(note.Error(0, "detail").find("note"), std::string::npos) << note.Error(0, "detail");
  // The database's own message must not reach the client, neither in the detail nor anywhere else
  // in the body.
  EXPECT_EQ(note.raw.find("too long"), std::string::npos) << note.raw;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `medicines` WHERE `name` = 'Noted'"), 0);
}

// An unknown reaction id fails the create whole; a failure of the link
// replacement fails the update whole.
TEST_F(MedicineTest, WritesAndTheirLinksAreOneTransaction) {
  const std::string known = AddReaction("Known");
  const std::string unknown = "0190a5b2-0000-7000-8000-0000000000fe";
  // One of the two reactions exists, so its link alone could be stored. The unknown one must take
  // the medicine and the good link down with it, which the two empty counts below show.
  auto refused = Call("POST", Base() + "/create",
                      CreateBody(Named("Ghost") + R"(,"is_active":false,"motor_reaction_ids":[")" + known + R"(",")" +
                                 unknown + R"("])"));
  ASSERT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.Error(0, "title"), "Create failed");
  EXPECT_EQ(refused.Error(0, "code"), "MEDICINE_CREATE_FAILED");
  EXPECT_EQ(refused.Error(0, "error_code"), "4001913");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `medicines`"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `medicine_motor_reactions`"), 0);

  const std::string id = Create("Real", R"("motor_reaction_ids":[")" + known + R"("])");
  // The name would be valid by itself; it is sent along so that the update has something to lose
  // when its links fail.
  auto unknown_update = Update(id, Named("Renamed") + R"(,"motor_reaction_ids":[")" + unknown + R"("])");
  ASSERT_EQ(unknown_update.status, 400);
  EXPECT_EQ(unknown_update.Error(0, "title"), "Update failed");
  EXPECT_EQ(unknown_update.Error(0, "code"), "MEDICINE_UPDATE_FAILED");

  // From here on every delete from the link table fails. This is a way to break an update in the
  // middle that bad input cannot provide, since an empty list is valid and needs the old link
  // removed.
  Sql("CREATE TRIGGER `medicine_links_refuse` BEFORE DELETE ON `medicine_motor_reactions` FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused for the test'");
  auto failed = Update(id, Named("Renamed") + R"(,"column":9,"motor_reaction_ids":[])");
  ASSERT_EQ(failed.status, 400) << failed.raw;
  EXPECT_EQ(failed.Error(0, "title"), "Update failed");
  EXPECT_EQ(failed.raw.find("refused for the test"), std::string::npos);
  // Name and column were part of the same update, so their old values prove that the medicine's
  // own write was undone together with the links.
  EXPECT_EQ(Column(id, "`name` = 'Real' AND `column` = 0"), 1);
  EXPECT_EQ(Links(id), 1);
}

TEST_F(MedicineTest, DeleteRemovesTheLinksAndAsksTheGuard) {
  const std::string g = AddGroup("Tablette"), linked = AddReaction("Linked only"), single = AddReaction("Single");
  const std::string id = Create("Paracetamol", R"("medicine_group_id":")" + g + R"(","motor_reaction_id":")" + single +
                                                   R"(","motor_reaction_ids":[")" + linked + R"("])");
  ASSERT_EQ(Links(id), 1);
  // The second round deletes a medicine that is already deleted and must answer the same way, so a
  // client may repeat the request.
  for (int i = 0; i < 2; ++i) {
    auto a = Call("DELETE", Base() + "/delete/" + id);
    ASSERT_EQ(a.status, 200) << i << " " << a.raw;
    EXPECT_EQ(a.One().at("type").as_string(), "medicine_delete");
  }
  EXPECT_EQ(Links(id), 0);
  // The medicine itself is only marked as deleted and keeps its references, while its link rows
  // are really gone. The guard checks below depend on that difference.
  EXPECT_EQ(Column(id, "`deleted_at` IS NOT NULL AND `medicine_group_id` IS NOT NULL"), 1);

  // The reaction named only by the deleted medicine's links goes; the group
  // and the single reaction it still names stay.
  EXPECT_EQ(Call("DELETE", "/api/v1/motor-reaction/delete/" + linked).status, 200);
  // The deleted medicine still names both rows, and the guard counts it although it is no longer
  // live. The answer uses the medicine family's conflict code on both routes.
  for (const auto& [route, row] : {std::pair{"/medicine-group", g}, std::pair{"/motor-reaction", single}}) {
    auto a = Call("DELETE", "/api/v1" + std::string(route) + "/delete/" + row);
    ASSERT_EQ(a.status, 409) << route << " " << a.raw;
    EXPECT_EQ(a.Error(0, "title"), "Conflict");
    EXPECT_NE(a.Error(0, "detail").find("medicines"), std::string::npos) << a.Error(0, "detail");
    EXPECT_EQ(a.Error(0, "code"), "MEDICINE_RELATION_DELETE_ERROR");
  }
}

// Each relation is read once per page: the groups, the single reactions, the
// link rows and the linked reactions, whatever the number of rows.
TEST_F(MedicineTest, OneReadPerRelationPerPage) {
  const std::string g = AddGroup("G"), a = AddReaction("A"), b = AddReaction("B");
  // Returns how many statements of one list request touch the family's tables. The first take
  // throws away what earlier requests left behind.
  auto statements = [&](std::size_t rows) {
    (void)TakeStatements();
    auto page = Call("GET", Base() + "/get-all");
    EXPECT_EQ(page.Data().size(), rows);
    // Guards the count: a page that skipped the reactions would need fewer statements and look
    // better than it is.
    for (const auto& r : page.Data()) EXPECT_TRUE(r.at("attributes").as_object().contains("motor_reactions"));
    std::size_t n = 0;
    for (const auto& sql : TakeStatements()) {
      // The first needle has no closing quote, so it covers `medicines`, `medicine_groups` and
      // `medicine_motor_reactions`. A statement that matches both needles still adds only one.
      n += sql.find("`medicine") != std::string::npos || sql.find("`motor_reactions`") != std::string::npos;
    }
    return n;
  };
  // Ends in a comma so that the link list can follow directly.
  const std::string refs = R"("medicine_group_id":")" + g + R"(","motor_reaction_id":")" + a + R"(",)";
  Create("First", refs + R"("motor_reaction_ids":[")" + a + R"(",")" + b + R"("])");
  const std::size_t one = statements(1);
  EXPECT_EQ(one, 5u);  // the page, the groups, the reactions, the link rows, the linked reactions
  for (const char* n : {"Second", "Third", "Fourth"}) Create(n, refs + R"("motor_reaction_ids":[")" + b + R"("])");
  // Four medicines need as many statements as one. A read per row would add to the count with
  // every medicine.
  EXPECT_EQ(statements(4), one);
}

// A fresh migration creates the medicines before their link table, and the
// keys carry their actions.
TEST_F(MedicineTest, FreshMigrationOfTheFamilyTables) {
  // The link table goes first and the two referenced tables last, because the database refuses to
  // drop a table that a foreign key still points to.
  for (const char* t : {"medicine_motor_reactions", "medicines", "medicine_groups", "motor_reactions"}) {
    Sql(std::string("DROP TABLE `") + t + "`");
  }
  (void)TakeStatements();
  auto migrated = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(catalogs::MedicineTables()));
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  std::vector<std::string> created;
  for (const auto& sql : TakeStatements()) {
    // Cutting at the first parenthesis leaves the text "CREATE TABLE `medicines` " with its
    // trailing blank, and the search below has to spell that blank too.
    if (sql.starts_with("CREATE TABLE")) created.push_back(sql.substr(0, sql.find('(')));
  }
  // The position in the order of creation, or the number of created tables when the table is
  // missing.
  auto at = [&](const std::string& table) {
    return std::find(created.begin(), created.end(), "CREATE TABLE `" + table + "` ") - created.begin();
  };
  // Must be asked first: a missing link table would get the highest position, and the comparison
  // after it would then pass without proving anything.
  ASSERT_LT(at("medicine_motor_reactions"), static_cast<std::ptrdiff_t>(created.size())) << created.size();
  EXPECT_LT(at("medicines"), at("medicine_motor_reactions"));

  // Update and delete action of the key between two tables, or "none" when there is no such key,
  // so that a missing key shows up as a plain mismatch.
  auto rule = [&](const std::string& table, const std::string& referenced) {
    auto row = pool_->QueryOne(ctx_,
                               "SELECT CONCAT(`UPDATE_RULE`, '/', `DELETE_RULE`) FROM "
                               "information_schema.REFERENTIAL_CONSTRAINTS WHERE `CONSTRAINT_SCHEMA` = DATABASE() AND "
                               "`TABLE_NAME` = ? AND `REFERENCED_TABLE_NAME` = ?",
                               {table, referenced});
    return row ? row->Get<std::string>(0) : std::string("none");
  };
  EXPECT_EQ(rule("medicines", "medicine_groups"), "CASCADE/SET NULL");
  EXPECT_EQ(rule("medicines", "motor_reactions"), "CASCADE/SET NULL");
  // A link row has no meaning without both of its ends, so it goes with either of them, while a
  // medicine above only loses the reference.
  EXPECT_EQ(rule("medicine_motor_reactions", "medicines"), "CASCADE/CASCADE");
  EXPECT_EQ(rule("medicine_motor_reactions", "motor_reactions"), "CASCADE/CASCADE");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'medicines' AND COLUMN_NAME = 'column' AND DATA_TYPE = 'bigint' AND "
                  "IS_NULLABLE = 'NO' AND COLUMN_DEFAULT = '0'"),
            1);
  // SEQ_IN_INDEX = 1 counts just the indexes that start with one of the two references. Two
  // different ones mean that each reference can be looked up by an index of its own.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT INDEX_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                  "DATABASE() AND TABLE_NAME = 'medicines' AND COLUMN_NAME IN ('medicine_group_id', "
                  "'motor_reaction_id') AND SEQ_IN_INDEX = 1"),
            2);
  // Two columns in the primary key: the pair identifies a link, so the same reaction cannot be
  // linked twice to one medicine.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'medicine_motor_reactions' AND CONSTRAINT_NAME = 'PRIMARY'"),
            2);
}

// The medicine routes come first in the one route file, and every route of
// the three groups answers through the family's codes.
TEST_F(MedicineTest, FifteenRoutesAnswerThroughTheFamilyTable) {
  // Three groups with five calls each give the fifteen routes. The group and reaction routes must
  // answer with the medicine family's codes, not with codes of their own.
  for (const char* route : {"/medicine", "/medicine-group", "/motor-reaction"}) {
    const std::string base = std::string("/api/v1") + route;
    const std::string bad = "/not-a-uuid";
    const std::pair<const char*, std::string> calls[] = {{"POST", base + "/create"},
                                                         {"GET", base + "/get-all"},
                                                         {"GET", base + "/get-all/dt"},
                                                         {"PATCH", base + "/update" + bad},
                                                         {"DELETE", base + "/delete" + bad}};
    for (const auto& [method, target] : calls) {
      // A lone brace is broken JSON for the creates. The updates get an empty body together with a
      // bad id in the path, and the expected code shows that the id is checked before the body is
      // read.
      auto a = Call(method, target, std::string(method) == "POST" ? "{" : "");
      if (std::string(method) == "GET") {
        EXPECT_EQ(a.status, 200) << target;
        continue;
      }
      const bool body = std::string(method) == "POST";
      ASSERT_EQ(a.status, body ? 400 : 422) << target << " " << a.raw;
      EXPECT_EQ(a.Error(0, "code"), body ? "MEDICINE_INVALID_JSON" : "MEDICINE_INVALID_UUID") << target;
    }
  }
}

}  // namespace
