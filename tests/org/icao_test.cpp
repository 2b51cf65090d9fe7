// ICAO locations: the frame's conformance suite, and what the catalogue
// itself promises (the order of its refusals, the code order, shared codes,
// countries and states shown even once deleted, the read flight data makes).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/entity/frame.hpp"
#include "org/federal_state.hpp"
#include "org/icao.hpp"
#include "org/land.hpp"
#include "org/places.hpp"
#include "support/entity_conformance.hpp"

namespace {

// Fixed ids, so that Prepare can insert the places and the tests can write the same ids into their
// request bodies.
constexpr const char* kAustria = "0190a5b2-0000-7000-8000-00000000a001";
constexpr const char* kGermany = "0190a5b2-0000-7000-8000-00000000a002";
constexpr const char* kTyrol = "0190a5b2-0000-7000-8000-00000000b001";  // in Austria

// An ICAO location can name a country and a state, so these traits also bring both tables and fill
// them with two countries and one state.
struct IcaoTraits {
  using Record = org::Icao;
  static const core::entity::Entity<Record>& Entity() { return org::IcaoEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::ICAO, org::IcaoRouteFile(std::move(pool), std::move(guards))}};
  }
  // The code alone makes a valid location; country, state and name are optional.
  static std::string ExtraAttributes() { return ""; }
  static std::vector<core::db::Table> MoreTables() {
    // lands goes before federal_states, because a state names its country.
    return {core::entity::TableOf(org::LandEntity()), core::entity::TableOf(org::FederalStateEntity())};
  }
  static void Prepare(core::db::Pool& pool, const kernel::Context& ctx) {
    // The countries must be in before the state, since Tyrol refers to Austria.
    ASSERT_TRUE(pool.Exec(ctx,
                          "INSERT INTO `lands` (`id`, `name`, `land_iso_code`) VALUES (?, 'Austria', 'AT'), "
                          "(?, 'Germany', 'DE')",
                          {kernel::Id::Parse(kAustria).value(), kernel::Id::Parse(kGermany).value()})
                    .has_value());
    ASSERT_TRUE(pool.Exec(ctx, "INSERT INTO `federal_states` (`id`, `name`, `land_id`) VALUES (?, 'Tyrol', ?)",
                          {kernel::Id::Parse(kTyrol).value(), kernel::Id::Parse(kAustria).value()})
                    .has_value());
  }
};

}  // namespace

namespace testentity {
// Kept in the suite's own namespace, as the macro needs the names generated there.
INSTANTIATE_TYPED_TEST_SUITE_P(Icao, EntityConformance, IcaoTraits);
}  // namespace testentity

namespace {

using IcaoBase = testentity::EntityConformance<IcaoTraits>;

class IcaoTest : public IcaoBase {
 protected:
  // Takes the complete body and not just the attributes, so a test can leave out the envelope or
  // choose the type. Patch below takes the attributes only and builds the rest around the id.
  testentity::Answer Post(const std::string& body) { return Call("POST", Base() + "/create", body); }
  testentity::Answer Patch(const std::string& id, const std::string& attributes) {
    return Call("PATCH", Base() + "/update/" + id, UpdateBody(id, attributes));
  }
  // Returns the codes in the order of the answer, duplicates included, so it can serve to check
  // sorting.
  static std::vector<std::string> Codes(const testentity::Answer& a) {
    std::vector<std::string> out;
    for (const auto& r : a.Data()) out.emplace_back(r.at("attributes").at("icao_code").as_string());
    return out;
  }
};

TEST_F(IcaoTest, AnEmptyBodyAnswersTypeThenCode) {
  auto a = Post("{}");
  ASSERT_EQ(a.status, 422) << a.raw;
  // The two missing members are reported together and in a fixed order, which the checks by index
  // below rely on. A blank code, in contrast, gives a single error.
  ASSERT_EQ(a.Errors().size(), 2u);
  EXPECT_EQ(a.Error(0, "detail"), "type is required");
  EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/type");
  EXPECT_EQ(a.Error(0, "code"), "ICAO_INVALID_PAYLOAD");
  EXPECT_EQ(a.Error(1, "detail"), "icao_code is required");
  EXPECT_EQ(a.Error(1, "pointer"), "/data/attributes/icao_code");
  EXPECT_EQ(a.Error(1, "code"), "ICAO_CODE_REQUIRED");
  EXPECT_EQ(a.Error(1, "error_code"), "4221409");
}

TEST_F(IcaoTest, CodesAreNotUniqueAndTheCodeOrdersAfterTheSortKey) {
  // The same code twice must yield two ids: a second location with a known code is not a conflict.
  EXPECT_FALSE(Create("QQAA").empty());
  EXPECT_FALSE(Create("QQAA").empty());
  // The names run against the codes, A for ZZZZ and B for AAAA, so an order by name cannot pass
  // for an order by code.
  Create("ZZZZ", R"("name":"A")");
  Create("AAAA", R"("name":"B")");
  Create("MMMM", R"("sortkey":1)");
  Create("BBBB", R"("is_active":false,"sortkey":0)");
  auto page = Call("GET", Base() + "/get-all");
  ASSERT_EQ(page.status, 200);
  // MMMM leads through its sort key of 1. The locations without a key follow by code, with both
  // QQAA side by side. BBBB is last in spite of its early code and its sort key of 0.
  EXPECT_EQ(Codes(page), (std::vector<std::string>{"MMMM", "AAAA", "QQAA", "QQAA", "ZZZZ", "BBBB"}));
  EXPECT_EQ(Codes(Call("GET", Base() + "/get-all/dt")), Codes(page));
  // Descending by name puts B before A, so AAAA comes ahead of ZZZZ, the reverse of their order by
  // code.
  auto by_name = Call("GET", Base() + "/get-all?sort=-name&filter[search]=A");
  EXPECT_EQ(Codes(by_name).front(), "AAAA");
}

TEST_F(IcaoTest, CountriesAndStatesAreShownEvenOnceDeleted) {
  // The country is Germany although Tyrol lies in Austria. This mismatch shows later which of the
  // two countries an answer used. The type icao_create is accepted as well as icao, and the spaces
  // around the code are trimmed.
  auto a = Post(std::string(R"({"data":{"type":"icao_create","attributes":{"icao_code":" LOWI ","land_id":")") +
                kGermany + R"(","federal_state_id":")" + kTyrol + R"("}}})");
  ASSERT_EQ(a.status, 201) << a.raw;
  const std::string id(a.One().at("id").as_string());
  // Resource order: the references, the state's name, the country, then the code.
  std::vector<std::string> keys;
  // Collects the keys in the order of the answer, since the order of the members is part of what
  // is promised.
  for (const auto& kv : a.Attributes()) keys.emplace_back(kv.key());
  // Guards the range of six keys taken next, which would run past the end of a shorter list.
  ASSERT_GE(keys.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"land_id", "federal_state_id", "federal_state", "land_name", "land_iso_code",
                                      "icao_code"}));
  EXPECT_EQ(a.Attributes().at("federal_state").as_string(), "Tyrol");
  EXPECT_EQ(a.Attributes().at("land_name").as_string(), "Germany");  // its own country, not the state's
  EXPECT_EQ(a.Attributes().at("land_iso_code").as_string(), "DE");
  EXPECT_EQ(a.Attributes().at("icao_code").as_string(), "LOWI");
  // A name that was never given is left out and not shown as null.
  EXPECT_FALSE(a.Attributes().contains("name"));

  // Both places are soft-deleted while the location still refers to them. A federal state hides
  // its deleted country; a location goes on showing the names.
  Sql("UPDATE `lands` SET `deleted_at` = NOW()");
  Sql("UPDATE `federal_states` SET `deleted_at` = NOW()");
  auto page = Call("GET", Base() + "/get-all");
  ASSERT_EQ(page.Data().size(), 1u);
  const auto& shown = page.Data()[0].at("attributes").as_object();
  EXPECT_EQ(shown.at("land_name").as_string(), "Germany");
  EXPECT_EQ(shown.at("federal_state").as_string(), "Tyrol");

  // A blank land_id clears the country: the state's country shows.
  auto cleared = Patch(id, R"("land_id":"  ")");
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  // The location's own reference is gone, yet a country name remains, because it now comes through
  // the state: Tyrol belongs to Austria.
  EXPECT_FALSE(cleared.Attributes().contains("land_id"));
  EXPECT_EQ(cleared.Attributes().at("land_name").as_string(), "Austria");
  EXPECT_EQ(cleared.Attributes().at("land_iso_code").as_string(), "AT");
  EXPECT_EQ(Column(id, "`land_id` IS NULL"), 1);
  // An empty string clears the state just as blanks clear the country. With neither reference left
  // there is no source for a country either, so the four members vanish.
  auto no_state = Patch(id, R"("federal_state_id":"")");
  ASSERT_EQ(no_state.status, 200);
  for (const char* key : {"federal_state_id", "federal_state", "land_name", "land_iso_code"}) {
    EXPECT_FALSE(no_state.Attributes().contains(key)) << key;
  }
}

TEST_F(IcaoTest, RefusalsComeInTheOrderOfEachWrite) {
  // Both ids are wrong in one request, so the single error that comes back reveals which one is
  // checked first.
  const std::string both = R"("land_id":"bad-land","federal_state_id":"bad-state")";
  // The code is checked before the ids in both writes. After that a create looks at the country
  // first and an update at the state first, so the same pair of bad ids gives different answers.
  struct Case {
    std::string label;
    bool update;
    std::string attributes;
    std::string detail, pointer, code, error_code;
  } cases[] = {
      {"create, both ids", false, R"("icao_code":"LOWW",)" + both, "land_id is invalid UUID",
       "/data/attributes/land_id", "ICAO_LAND_ID_INVALID", "4221410"},
      {"create, blank code first", false, R"("icao_code":"  ",)" + both, "icao_code is required",
       "/data/attributes/icao_code", "ICAO_CODE_REQUIRED", "4221409"},
      {"update, both ids", true, both, "federal_state_id is invalid UUID", "/data/attributes/federal_state_id",
       "ICAO_FEDERAL_STATE_ID_INVALID", "4221411"},
      {"update, blank code first", true, R"("icao_code":" ",)" + both, "icao_code cannot be empty",
       "/data/attributes/icao_code", "ICAO_CODE_REQUIRED", "4221409"},
      {"update, land alone", true, R"("land_id":"x")", "land_id is invalid UUID", "/data/attributes/land_id",
       "ICAO_LAND_ID_INVALID", "4221410"},
  };
  // The target of the updates. It is made before the loop and must come through it unchanged.
  const std::string id = Create("LOWS");
  for (const auto& c : cases) {
    auto a =
        c.update ? Patch(id, c.attributes) : Post(R"({"data":{"type":"icao","attributes":{)" + c.attributes + "}}}");
    ASSERT_EQ(a.status, 422) << c.label << " " << a.raw;
    // Checking stops at the first refusal: even with three bad values only one error is answered.
    ASSERT_EQ(a.Errors().size(), 1u) << c.label;
    EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.label;
    EXPECT_EQ(a.Error(0, "pointer"), c.pointer) << c.label;
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.label;
    EXPECT_EQ(a.Error(0, "error_code"), c.error_code) << c.label;
  }
  // The single row is LOWS, so the refused creates stored nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `icaos`"), 1);
  // The refused updates did not touch the code either, including the one that sent a blank.
  EXPECT_EQ(Column(id, "`icao_code` = 'LOWS'"), 1);
}

TEST_F(IcaoTest, AFailedWriteAnswersTheCatalogueMessage) {
  // A country that does not exist: the foreign key refuses it.
  auto a = Post(
      R"({"data":{"type":"icao","attributes":{"icao_code":"LOWG","land_id":"0190a5b2-0000-7000-8000-00000000dead"}}})");
  // The id is a well-formed UUID, so validation lets it through and the answer is 400, not the 422
  // of a malformed one.
  ASSERT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.Error(0, "title"), "Create failed");
  EXPECT_EQ(a.Error(0, "detail"), "failed to create icao");
  EXPECT_EQ(a.Error(0, "code"), "ICAO_CREATE_FAILED");
  EXPECT_EQ(a.Error(0, "error_code"), "4001412");
  // The database's own wording must not reach the client, only the message of the catalogue.
  EXPECT_EQ(a.raw.find("foreign key"), std::string::npos);
}

TEST_F(IcaoTest, FlightDataReadsALiveLocationWithItsPlaces) {
  auto a = Post(std::string(R"({"data":{"type":"icao","attributes":{"icao_code":"LOWK","federal_state_id":")") +
                kTyrol + R"("}}})");
  ASSERT_EQ(a.status, 201) << a.raw;
  const kernel::Id id = kernel::Id::Parse(std::string(a.One().at("id").as_string())).value();
  // Deleting the state before the read shows that the places are returned with the location even
  // when they are no longer live.
  Sql("UPDATE `federal_states` SET `deleted_at` = NOW()");
  auto found = org::GetIcaoByID(ctx_, pool_, id);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->icao.icao_code, "LOWK");
  // The location has no country of its own and the read says so. The country reached through the
  // state is returned separately, where the routes would show it as the land_name.
  EXPECT_FALSE((*found)->land.has_value());
  ASSERT_TRUE((*found)->federal_state.has_value());
  EXPECT_EQ((*found)->federal_state->name, "Tyrol");
  ASSERT_TRUE((*found)->federal_state_land.has_value());
  EXPECT_EQ((*found)->federal_state_land->iso_code, "AT");

  ASSERT_EQ(Call("DELETE", Base() + "/delete/" + id.ToString()).status, 200);
  auto gone = org::GetIcaoByID(ctx_, pool_, id);
  // As with hospitals, a deleted location gives a successful read without a value, while a failed
  // read, forced by the dropped table below, gives an error.
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // Comes last because no further request on this table could succeed.
  Sql("DROP TABLE `icaos`");
  EXPECT_FALSE(org::GetIcaoByID(ctx_, pool_, id).has_value());
}

TEST_F(IcaoTest, ADeleteNamedByFlightDataIsAConflict) {
  const std::string used = Create("LOWL");
  const std::string soft = Create("LOWZ");
  // The table appears after two creates have gone through the routes, so the usage check has to
  // find it at the time of the delete.
  Sql("CREATE TABLE `flight_data` (`id` binary(16) PRIMARY KEY, `from_icao_id` binary(16) NULL, `to_icao_id` "
      "binary(16) NULL, `deleted_at` datetime(3) NULL, CONSTRAINT `fk_flight_data_from_icao` FOREIGN KEY "
      "(`from_icao_id`) REFERENCES `icaos` (`id`), CONSTRAINT `fk_flight_data_to_icao` FOREIGN KEY (`to_icao_id`) "
      "REFERENCES `icaos` (`id`))");
  // The first flight is live and goes to LOWL, the second is deleted and comes from LOWZ, so both
  // columns are covered. The one-byte ids are padded with zero bytes to the 16 of the column and
  // stay distinct.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "INSERT INTO `flight_data` VALUES (UNHEX('01'), NULL, ?, NULL), (UNHEX('02'), ?, NULL, NOW())",
                         {kernel::Id::Parse(used).value(), kernel::Id::Parse(soft).value()})
                  .has_value());
  // The deleted flight blocks its location just as the live one does.
  for (const auto& id : {used, soft}) {
    auto a = Call("DELETE", Base() + "/delete/" + id);
    ASSERT_EQ(a.status, 409) << a.raw;
    // This message names the module that holds the reference, where the one for hospitals speaks
    // only of active relations.
    EXPECT_EQ(a.Error(0, "detail"),
              "cannot delete this data because it is currently used by flight data. please remove the relation first");
    EXPECT_EQ(a.Error(0, "code"), "ICAO_RELATION_DELETE_ERROR");
    EXPECT_EQ(a.Error(0, "error_code"), "4091402");
  }
}

}  // namespace
