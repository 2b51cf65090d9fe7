// Hospitals: the frame's conformance suite, and what the catalogue itself
// promises (store failures answered only with the catalogue's texts, the
// conflict of a delete, its two name sort keys, the read flight data makes).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/entity/frame.hpp"
#include "kernel/translate.hpp"
#include "org/error_translations.hpp"
#include "org/hospital.hpp"
#include "org/places.hpp"
#include "support/entity_conformance.hpp"

namespace {

// Needs no further tables, only the hospital entity and its routes. Prepare leaves the database
// alone and registers the error texts instead.
struct HospitalTraits {
  using Record = org::Hospital;
  static const core::entity::Entity<Record>& Entity() { return org::HospitalEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Hospital, org::HospitalRouteFile(std::move(pool), std::move(guards))}};
  }
  // A name is enough to create a hospital.
  static std::string ExtraAttributes() { return ""; }
  // The module's translation of store failures, as the application registers it.
  static void Prepare(core::db::Pool&, const kernel::Context&) {
    // The tests below expect the module's own messages for failed writes, so the translations have
    // to be in place before a request fails.
    for (const auto& t : org::ErrorTranslations()) kernel::apperrors::RegisterModuleTranslation(t);
  }
};

}  // namespace

namespace testentity {
// Has to be in testentity, where the suite's generated names live.
INSTANTIATE_TYPED_TEST_SUITE_P(Hospital, EntityConformance, HospitalTraits);
}  // namespace testentity

namespace {

using HospitalTest = testentity::EntityConformance<HospitalTraits>;

TEST_F(HospitalTest, StoreFailuresAnswerOnlyTheCatalogue) {
  // 200 characters pass the checks of the request but do not fit the column, so the failure arises
  // in the database and not in validation.
  const std::string long_name(200, 'x');
  auto a = Call("POST", Base() + "/create", CreateBody(Named(long_name)));
  ASSERT_EQ(a.status, 400) << a.raw;
  ASSERT_EQ(a.Errors().size(), 1u);
  EXPECT_EQ(a.Error(0, "title"), "Bad Request");
  EXPECT_EQ(a.Error(0, "detail"), "failed to create hospital");
  EXPECT_EQ(a.Error(0, "code"), "HOSPITAL_CREATE_FAILED");
  EXPECT_EQ(a.Error(0, "error_code"), "4001110");
  // No attribute is blamed: the answer has no source member at all.
  EXPECT_FALSE(a.Errors()[0].as_object().contains("source"));
  EXPECT_EQ(a.raw.find("hospital_name"), std::string::npos);  // no database text
  EXPECT_EQ(a.raw.find("Data too long"), std::string::npos);

  const std::string id = Create("St. Anna");
  // The same overlong name through the update, which has a message and a code of its own.
  auto updated = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, Named(long_name)));
  ASSERT_EQ(updated.status, 400);
  EXPECT_EQ(updated.Error(0, "detail"), "failed to update hospital");
  EXPECT_EQ(updated.Error(0, "code"), "HOSPITAL_UPDATE_FAILED");
  // The failed update left the old name in place. The table and the column are called
  // no_icao_codes and hospital_name, although the API speaks of hospitals and name.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `no_icao_codes` WHERE `hospital_name` = 'St. Anna'"), 1);
}

TEST_F(HospitalTest, ADeleteNamedByFlightDataIsAConflictNamingNoModule) {
  // The first hospital will be the origin of a live flight, the second the destination of a
  // soft-deleted one, so both reference columns are covered.
  const std::string used = Create("St. Berta");
  const std::string soft = Create("St. Clara");
  // The flight data table of another module, as far as this one needs it.
  Sql("CREATE TABLE `flight_data` (`id` binary(16) PRIMARY KEY, `from_hospital_id` binary(16) NULL, "
      "`to_hospital_id` binary(16) NULL, `deleted_at` datetime(3) NULL, CONSTRAINT `fk_flight_data_from_hospital` "
      "FOREIGN KEY (`from_hospital_id`) REFERENCES `no_icao_codes` (`id`) ON UPDATE CASCADE ON DELETE SET NULL, "
      "CONSTRAINT `fk_flight_data_to_hospital` FOREIGN KEY (`to_hospital_id`) REFERENCES `no_icao_codes` (`id`) "
      "ON UPDATE CASCADE ON DELETE SET NULL)");
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "INSERT INTO `flight_data` VALUES (UNHEX('01'), ?, NULL, NULL), (UNHEX('02'), NULL, ?, NOW())",
                         {kernel::Id::Parse(used).value(), kernel::Id::Parse(soft).value()})
                  .has_value());
  // Both must be refused, so a deleted flight still counts as a relation. The foreign keys would
  // not refuse anything by themselves, as they say ON DELETE SET NULL.
  for (const auto& id : {used, soft}) {
    auto a = Call("DELETE", Base() + "/delete/" + id);
    ASSERT_EQ(a.status, 409) << a.raw;
    ASSERT_EQ(a.Errors().size(), 1u);
    EXPECT_EQ(a.Error(0, "title"), "Conflict");
    EXPECT_EQ(a.Error(0, "detail"), "cannot delete hospital due to active relations");
    EXPECT_EQ(a.Error(0, "code"), "HOSPITAL_RELATION_DELETE_ERROR");
    EXPECT_EQ(a.Error(0, "error_code"), "4091102");
    EXPECT_EQ(Column(id, "`deleted_at` IS NULL"), 1);
  }
}

TEST_F(HospitalTest, NameAndHospitalNameSortAlike) {
  // Mixed case on purpose: a comparison by bytes would put "Bravo" before "alpha", and the
  // expected order does not.
  for (const char* n : {"Charlie", "alpha", "Bravo"}) Create(n);
  // The sort key brings Zulu to the front of the default list, while a sort by name puts it last.
  // The two orders can thus be told apart.
  Create("Zulu", R"("sortkey":1)");
  const std::string list = Base() + "/get-all";
  EXPECT_EQ(Names(Call("GET", list)), (std::vector<std::string>{"Zulu", "alpha", "Bravo", "Charlie"}));
  for (const std::string sort : {"name", "hospital_name"}) {
    EXPECT_EQ(Names(Call("GET", list + "?sort=" + sort)),
              (std::vector<std::string>{"alpha", "Bravo", "Charlie", "Zulu"}))
        << sort;
    // The minus sign gives the exact reverse for both keys.
    EXPECT_EQ(Names(Call("GET", list + "?sort=-" + sort)),
              (std::vector<std::string>{"Zulu", "Charlie", "Bravo", "alpha"}))
        << sort;
  }
}

TEST_F(HospitalTest, FlightDataReadsALiveHospital) {
  const std::string id = Create("St. Dora");
  const kernel::Id key = kernel::Id::Parse(id).value();
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // a live hospital was found.
  auto found = org::GetHospitalByID(ctx_, pool_, key);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->name, "St. Dora");
  ASSERT_EQ(Call("DELETE", Base() + "/delete/" + id).status, 200);
  auto gone = org::GetHospitalByID(ctx_, pool_, key);
  // A deleted hospital is no error: the read succeeds and comes back empty.
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // Without the table the read itself fails, so the outer layer is now the empty one. This has to
  // be the last step, as nothing can be read from the table afterwards.
  Sql("DROP TABLE `no_icao_codes`");
  EXPECT_FALSE(org::GetHospitalByID(ctx_, pool_, key).has_value());
}

}  // namespace
