#pragma once
// The fixture of the patient records: insurance patient data and patient
// data mounted together over the tables they name (OPC entries, companies,
// countries and federal states), with a signed-in editor who holds the keys
// of both, and rows of the referenced tables written directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "catalogs/health_insurance_companies.hpp"
#include "catalogs/opc.hpp"
#include "core/entity/frame.hpp"
#include "hems/hems.hpp"
#include "hems/insurance_patient_data.hpp"
#include "hems/patient_data.hpp"
#include "kernel/uuid.hpp"
#include "org/federal_state.hpp"
#include "org/land.hpp"
#include "support/entity_conformance.hpp"

namespace patienttest {

namespace e = core::entity;

struct PatientTraits {
  using Record = hems::PatientData;
  static const e::Entity<Record>& Entity() { return hems::PatientDataEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    const hems::RouteContext context{std::move(pool), std::move(guards)};
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::InsurancePatientData, hems::InsurancePatientDataRouteFile(context)},
        {core::routes::RouteSlot::PatientData, hems::PatientDataRouteFile(context)}};
  }
  static std::string ExtraAttributes() { return R"("first_name":"Eva","gender":"female")"; }
  static std::vector<core::db::Table> MoreTables() {
    return {e::TableOf(catalogs::OpcEntity()), e::TableOf(catalogs::HealthInsuranceCompanyEntity()),
            e::TableOf(org::LandEntity()), e::TableOf(org::FederalStateEntity()),
            e::TableOf(hems::InsurancePatientDataEntity())};
  }
};

// One answer of a code table: its status, title and detail, and the code
// and catalogue number the table gives it.
struct CodeCase {
  int status;
  std::string title, detail, code, error_code;
};

inline void ExpectCodes(const std::vector<e::ErrorRow>& table, const std::vector<CodeCase>& cases) {
  for (const auto& c : cases) {
    auto got = e::ChooseErrorCode(table, c.status, {.title = c.title, .detail = c.detail});
    EXPECT_EQ(got.code, c.code) << c.status << " " << c.title << " / " << c.detail;
    EXPECT_EQ(got.error_code, c.error_code) << c.status << " " << c.title << " / " << c.detail;
  }
}

class PatientRecordsTest : public testentity::EntityConformance<PatientTraits> {
 protected:
  void SetUp() override {
    testentity::EntityConformance<PatientTraits>::SetUp();
    if (HasFatalFailure()) return;
    // The editor holds the keys of both entities.
    auto keys = hems::PatientDataPermissionKeys();
    for (auto& k : hems::InsurancePatientDataPermissionKeys()) keys.push_back(k);
    signed_in_ = accounts_->SignIn("records@example.test", keys);
    user_ = signed_in_.user.id;
  }

  static std::string NewId() { return kernel::uuidv7::MustNew().ToString(); }
  static kernel::Id IdOf(const std::string& text) { return kernel::Id::Parse(text).value(); }
  // The 32 upper-case hex digits of an id, as the database's HEX writes them.
  static std::string Hex(std::string id) {
    std::erase(id, '-');
    return testentity::Upper(id);
  }

  // Rows of the referenced tables, written directly; their ids.
  std::string Opc(const std::string& title) {
    const std::string id = NewId();
    Exec("INSERT INTO `hems_opcs` (`id`, `name`) VALUES (?, ?)", {IdOf(id), title});
    return id;
  }
  std::string State(const std::string& name) {
    if (land_.empty()) {
      land_ = NewId();
      Exec("INSERT INTO `lands` (`id`, `name`, `land_iso_code`) VALUES (?, 'Austria', 'AT')", {IdOf(land_)});
    }
    const std::string id = NewId();
    Exec("INSERT INTO `federal_states` (`id`, `land_id`, `name`) VALUES (?, ?, ?)", {IdOf(id), IdOf(land_), name});
    return id;
  }
  std::string Company(const std::string& name, const std::string& state = "", const std::string& email = "") {
    const std::string id = NewId();
    Exec("INSERT INTO `health_insurance_companies` (`id`, `name`, `state`, `email`) VALUES (?, ?, ?, ?)",
         {IdOf(id), name, state, email});
    return id;
  }
  void SoftDelete(const std::string& table, const std::string& id) {
    Exec("UPDATE `" + table + "` SET `deleted_at` = NOW(3) WHERE `id` = ?", {IdOf(id)});
  }
  void Exec(const std::string& sql, core::db::Params params) {
    auto done = pool_->Exec(ctx_, sql, std::move(params));
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }

  static std::string InsuranceBase() { return "/api/v1/insurance-patient-data"; }
  static std::string InsuranceBody(const std::string& attributes, const std::string& type = "insurance_patient_data",
                                   const std::string& id = "") {
    return R"({"data":{"type":")" + type + "\"" + (id.empty() ? "" : R"(,"id":")" + id + "\"") + R"(,"attributes":{)" +
           attributes + "}}}";
  }
  // An insurance record of company and state, created through its route; its id.
  std::string Insurance(const std::string& company, const std::string& state) {
    auto a = Call(
        "POST", InsuranceBase() + "/create",
        InsuranceBody(R"("health_insurance_companies_id":")" + company + R"(","federal_state_id":")" + state + "\""));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }

  // The statements run since the last call that read from table.
  std::vector<std::string> ReadsOf(const std::vector<std::string>& statements, const std::string& table) const {
    std::vector<std::string> out;
    const std::string from = "FROM `" + table + "`";
    for (const auto& s : statements) {
      if (s.find(from) != std::string::npos) out.push_back(s);
    }
    return out;
  }

  // The attribute keys of a resource, in order.
  static std::vector<std::string> Keys(const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
  }

  std::string land_;
};

}  // namespace patienttest
