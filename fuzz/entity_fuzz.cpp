// What the system reads from create and update bodies and list queries.
// Every entity the modules declare runs on its frame, whose rows live in a
// Recorder: the JSON:API document decoded by the field table, each given
// attribute checked and set, and the list query (search, sort, page,
// page[size] and the entity's own filters). The hand-written readers that
// modules export (the contact bodies) run beside them. The first byte picks
// the reader from the registry, the second what is read; the rest is the
// body or the query string. Properties: a refused body leaves the record as
// it was (no column value changes); an accepted one, bound as the insert
// binds it and decoded from the row, reads back the same values; the list statement's condition has one placeholder
// per bound value and never carries a search or filter text that could end
// a literal, and its order is one of the allow-list's or none, whatever the
// query says.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.hpp"
#include "access/user_routes.hpp"
#include "catalogs/dul.hpp"
#include "catalogs/health_insurance_companies.hpp"
#include "catalogs/medicine.hpp"
#include "catalogs/opc.hpp"
#include "catalogs/vocation.hpp"
#include "core/entity/frame.hpp"
#include "directory/contact_bodies.hpp"
#include "directory/master_settings/master_settings.hpp"
#include "driver.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"
#include "flights/flight_data_entity.hpp"
#include "hems/forces_present.hpp"
#include "hems/insurance_patient_data.hpp"
#include "hems/operation.hpp"
#include "hems/operation_category.hpp"
#include "hems/operational_data.hpp"
#include "hems/patient_data.hpp"
#include "kernel/text.hpp"
#include "kernel/validator.hpp"
#include "org/bases/base.hpp"
#include "org/facility.hpp"
#include "org/federal_state.hpp"
#include "org/hospital.hpp"
#include "org/icao.hpp"
#include "org/land.hpp"

namespace e = core::entity;
using kernel::http::Exchange;

namespace {

// The statement the list hands its store: recorded, and an empty page.
template <class R>
class Recorder final : public e::Store<R> {
 public:
  kernel::Result<void> Insert(const kernel::Context&, const R&) override { return kernel::Fail("fuzz: no writes"); }
  kernel::Result<void> Update(const kernel::Context&, const R&, const e::Condition&) override {
    return kernel::Fail("fuzz: no writes");
  }
  kernel::Result<bool> Remove(const kernel::Context&, const kernel::Id&, const kernel::Id&, const e::Condition&) override {
    return kernel::Fail("fuzz: no writes");
  }
  kernel::Result<std::optional<R>> Find(const kernel::Context&, const kernel::Id&, const e::Condition&) override {
    return std::optional<R>();
  }
  kernel::Result<e::Page<R>> List(const kernel::Context&, const e::Condition& where, std::string_view order,
                                  std::int64_t limit, std::int64_t offset) override {
    listed = true;
    this->where = where;
    this->order = std::string(order);
    this->limit = limit;
    this->offset = offset;
    return e::Page<R>{};
  }

  bool listed = false;
  e::Condition where;
  std::string order;
  std::int64_t limit = 0, offset = 0;
};

std::size_t Placeholders(std::string_view sql) { return static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')); }

bool SameValues(const core::db::Params& a, const core::db::Params& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].IsList() != b[i].IsList() || !(a[i].value() == b[i].value())) return false;
  }
  return true;
}

// The cell the database gives back for a bound value of column c: flags as
// integers, ids and bytes as byte strings, a time of day as its duration.
core::db::Cell CellOf(const core::db::Column& c, const core::db::Param& p) {
  using core::db::Cell;
  return std::visit(
      [&](const auto& v) -> Cell {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return Cell{};
        } else if constexpr (std::is_same_v<V, bool>) {
          return Cell{std::int64_t{v ? 1 : 0}};
        } else if constexpr (std::is_same_v<V, core::db::Blob>) {
          return Cell{std::string(v.begin(), v.end())};
        } else if constexpr (std::is_same_v<V, kernel::Id>) {
          return Cell{std::string(reinterpret_cast<const char*>(v.Data().data()), v.Data().size())};
        } else if constexpr (std::is_same_v<V, std::string>) {
          if (c.kind != core::db::ColumnKind::Time) return Cell{v};
          int h = 0, m = 0, sec = 0;
          fuzz::Check(std::sscanf(v.c_str(), "%d:%d:%d", &h, &m, &sec) == 3);
          return Cell{std::chrono::microseconds(std::chrono::seconds(h * 3600 + m * 60 + sec))};
        } else {
          return Cell{v};
        }
      },
      p.value());
}

// The record as written reads back the same: the row its bound values
// become decodes to a record with the same values.
template <class R>
void CheckWritten(const core::db::ColumnTable<R>& columns, const R& r) {
  const auto values = columns.Values(r);
  const auto& fields = columns.Fields();
  std::vector<core::db::Cell> cells;
  for (std::size_t i = 0; i < fields.size(); ++i) cells.push_back(CellOf(fields[i].column, values[i]));
  const core::db::Row row(std::make_shared<const std::vector<std::string>>(columns.Names()), std::move(cells));
  const auto back = columns.Values(columns.Decode(row));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (back[i].value() == values[i].value()) continue;
    std::fprintf(stderr, "fuzz: %s.%s reads back another value\n", columns.Table().c_str(), fields[i].Name().c_str());
    std::abort();
  }
}

// One declared entity on a frame whose rows live in a Recorder.
class Target {
 public:
  virtual ~Target() = default;
  virtual void Body(std::string_view text, e::Write write) const = 0;
  // The list, or its datatable form, for the query string.
  virtual void List(std::string_view query, bool datatable) const = 0;
  virtual std::string Type() const = 0;
  // A body naming every writable attribute with a value its kind reads.
  virtual std::string SampleBody() const = 0;
};

template <class R>
class EntityTarget final : public Target {
 public:
  explicit EntityTarget(const e::Entity<R>& declared) : entity_(declared), recorder_(std::make_shared<Recorder<R>>()) {
    entity_.store = [r = recorder_](std::shared_ptr<core::db::Pool>) -> std::shared_ptr<e::Store<R>> { return r; };
    frame_ = std::make_unique<e::Frame<R>>(entity_, nullptr);
  }

  // The checks a create or update makes before it writes, in the order
  // the frame's handlers make them, short of those that read the database.
  void Body(std::string_view text, e::Write write) const override {
    auto body = frame_->DecodeBody(text);
    if (!body) return;
    fuzz::Check(body->inputs.size() == entity_.fields.size());
    std::vector<e::parts::ErrorObject> errors;
    frame_->CheckRules(*body, write, errors);
    if (!errors.empty()) return;
    if (write == e::Write::Create && entity_.rules.blank_required) {
      for (std::size_t i = 0; i < entity_.fields.size(); ++i) {
        const auto& in = body->inputs[i];
        if (entity_.fields[i].required && entity_.fields[i].kind == e::Kind::Text && in.Given() &&
            e::parts::Trim(in.text).empty()) {
          return;
        }
      }
    }
    R r{};
    if (write == e::Write::Update) r.id = kernel::Id(kernel::Id::Bytes{1});
    const auto before = frame_->columns().Values(r);
    const auto refused = frame_->Apply(*body, r, write);
    if (!refused.empty()) {
      fuzz::Check(SameValues(before, frame_->columns().Values(r)));
      return;
    }
    if (entity_.hooks.before_write && !entity_.hooks.before_write(kernel::Context::Background(), write, r).empty()) {
      return;
    }
    CheckWritten(frame_->columns(), r);
  }

  void List(std::string_view query, bool datatable) const override {
    kernel::http::Request req;
    req.method = "GET";
    req.path = datatable ? "/api/v1/x/get-all/dt" : "/api/v1/x/get-all";
    req.target = req.path + "?" + std::string(query);
    req.query = std::string(query);
    kernel::http::Response res;
    Exchange ex(req, res, kernel::Context::Background(), std::make_shared<kernel::RequestValues>());
    *recorder_ = Recorder<R>();
    (void)(datatable ? frame_->HandleDatatable(ex) : frame_->HandleList(ex));
    if (!recorder_->listed) return;
    const auto& where = recorder_->where;
    fuzz::Check(Placeholders(where.sql) == where.params.size());
    // A query value that could end a literal or a statement (the search
    // text, a filter's value) is bound, never written into the statement
    // (backquotes alone are the statement's own quoted names).
    for (const auto& [name, value] : ex.QueryParams()) {
      const std::string_view text = kernel::text::TrimSpace(value);
      if (text.size() < 3 || text.find_first_of("'\";\\") == std::string_view::npos) continue;
      fuzz::Check(where.sql.find(text) == std::string::npos && recorder_->order.find(text) == std::string::npos);
    }
    const auto& rules = frame_->sort_rules();
    const std::string& order = recorder_->order;
    fuzz::Check(order.empty() || order == frame_->default_order() ||
          std::any_of(rules.begin(), rules.end(), [&](const auto& r) { return order == r.asc || order == r.desc; }));
    fuzz::Check(recorder_->limit >= 0 && recorder_->offset >= 0);
  }

  std::string Type() const override { return entity_.type; }

  std::string SampleBody() const override {
    std::string out = "{\"data\":{\"type\":\"" + entity_.type + "\",\"id\":\"018f3abc-def0-7abc-9def-0123456789ab\"," +
                      "\"attributes\":{";
    bool first = true;
    for (const auto& f : entity_.fields) {
      if (!f.writable || f.json.empty()) continue;
      out += (first ? "\"" : ",\"") + f.json + "\":";
      first = false;
      switch (f.kind) {
        case e::Kind::Number:
        case e::Kind::Integer:
          out += "12";
          break;
        case e::Kind::Real:
          out += "1.5";
          break;
        case e::Kind::Flag:
          out += "true";
          break;
        case e::Kind::Reference:
          out += "\"018f3abc-def0-7abc-9def-0123456789ac\"";
          break;
        case e::Kind::Date:
          out += "\"2026-03-12\"";
          break;
        case e::Kind::Clock:
          out += "\"07:30\"";
          break;
        case e::Kind::TextList:
          out += "[\"a\",\"b\"]";
          break;
        case e::Kind::Instant:
          out += "null";
          break;
        default:
          out += "\"Name " + f.json + "\"";
          break;
      }
    }
    return out + "}}}";
  }

 private:
  e::Entity<R> entity_;
  std::shared_ptr<Recorder<R>> recorder_;
  std::unique_ptr<e::Frame<R>> frame_;
};

template <class R>
std::unique_ptr<Target> Make(const e::Entity<R>& declared) {
  return std::make_unique<EntityTarget<R>>(declared);
}

// A body reader written by hand: the request read and its rules checked, as
// the handler does before it writes anything; nothing is listed.
template <class Request>
class ReaderTarget final : public Target {
 public:
  using Read = kernel::Result<Request> (*)(std::string_view);
  ReaderTarget(std::string type, Read read, std::string sample)
      : type_(std::move(type)), read_(read), sample_(std::move(sample)) {}

  void Body(std::string_view text, e::Write) const override {
    auto request = read_(text);
    if (!request) return;
    (void)kernel::validation::Validator().ValidateStruct(request->attributes);
  }
  void List(std::string_view, bool) const override {}
  std::string Type() const override { return type_; }
  std::string SampleBody() const override { return sample_; }

 private:
  std::string type_;
  Read read_;
  std::string sample_;
};

// The narrow contact bodies, read into their record and validated whole.
template <class Request>
class ContactBodyTarget final : public Target {
 public:
  ContactBodyTarget(std::string type, std::string attributes) : type_(std::move(type)), attributes_(std::move(attributes)) {}

  void Body(std::string_view text, e::Write) const override {
    Request request;
    if (!directory::ReadContactBody(text, request)) return;
    (void)kernel::validation::Validator().ValidateStruct(request);
  }
  void List(std::string_view, bool) const override {}
  std::string Type() const override { return type_; }
  std::string SampleBody() const override {
    return "{\"data\":{\"type\":\"" + type_ + "\",\"attributes\":" + attributes_ + "}}";
  }

 private:
  std::string type_, attributes_;
};

// Every entity the modules declare, and the hand-written body readers the
// modules export, in the modules' order.
const std::vector<std::unique_ptr<Target>>& Targets() {
  static const auto targets = [] {
    std::vector<std::unique_ptr<Target>> t;
    t.push_back(Make(*access_admin::NewUserEntity({})));
    t.push_back(Make(access_admin::RoleEntity()));
    t.push_back(Make(access_admin::PermissionEntity()));
    const std::string payloads =
        R"("pilot":{"pilot_category":"A","license_no":"L-1","license_issued_at":"2024-01-02T03:04:05Z",)"
        R"("has_ifr_qualification":true,"dul_base_ids":["018f3abc-def0-7abc-9def-0123456789ac"],)"
        R"("total_flight_minutes":120,"weight_kg":80.5},"staff":{"short_name":"S","role_label":"R"})";
    t.push_back(std::make_unique<ReaderTarget<directory::ContactCreateRequest>>(
        "contacts", directory::ReadContactCreate,
        R"({"data":{"type":"contacts","attributes":{"role_ids":["018f3abc-def0-7abc-9def-0123456789ac"],)"
        R"("email":"a@example.com","username":"ab","first_name":"A","last_name":"B","sortkey":3,"is_active":true,)" +
            payloads + "}}}"));
    t.push_back(std::make_unique<ReaderTarget<directory::ContactUpdateRequest>>(
        "contacts", directory::ReadContactUpdate,
        R"({"data":{"type":"contacts","attributes":{"sortkey":null,"timezone":"Europe/Berlin",)" + payloads + "}}}"));
    t.push_back(std::make_unique<ContactBodyTarget<directory::ContactStatusUpdateRequest>>("contacts",
                                                                                           R"({"is_active":false})"));
    t.push_back(std::make_unique<ContactBodyTarget<directory::ContactRoleUpdateRequest>>("contacts",
                                                                                         R"({"role_code":"pilot"})"));
    t.push_back(std::make_unique<ContactBodyTarget<directory::ContactPilotCategoryUpdateRequest>>(
        "contacts", R"({"pilot_category":"B"})"));
    t.push_back(std::make_unique<ContactBodyTarget<directory::ContactLicenseUpdateRequest>>(
        "contacts", R"({"license_no":"L-2","medical_license_no":null})"));
    t.push_back(std::make_unique<ContactBodyTarget<directory::ContactChiefFlagsUpdateRequest>>(
        "contacts", R"({"is_chief_pilot":true,"is_chief_technician":false})"));
    t.push_back(std::make_unique<ContactBodyTarget<directory::ContactResponsibleComplaintsRequest>>(
        "contacts", R"({"is_responsible_complaints":true})"));
    t.push_back(std::make_unique<ContactBodyTarget<directory::ContactBulkUpdateRequest>>(
        "contacts", R"({"user_ids":["018f3abc-def0-7abc-9def-0123456789ac"],"is_active":true})"));
    t.push_back(Make(directory::MasterSettingsEntity()));
    t.push_back(Make(org::FederalStateEntity()));
    t.push_back(Make(org::LandEntity()));
    t.push_back(Make(org::BaseEntity()));
    t.push_back(Make(org::IcaoEntity()));
    t.push_back(Make(org::HospitalEntity()));
    t.push_back(Make(org::FacilityEntity()));
    t.push_back(Make(fleet::HelicopterEntity()));
    t.push_back(Make(flights::FlightDataDeclaration()));
    t.push_back(Make(catalogs::VocationEntity()));
    t.push_back(Make(catalogs::MedicineEntity()));
    t.push_back(Make(catalogs::MedicineGroupEntity()));
    t.push_back(Make(catalogs::MotorReactionEntity()));
    t.push_back(Make(catalogs::OpcEntity()));
    t.push_back(Make(catalogs::HealthInsuranceCompanyEntity()));
    t.push_back(Make(catalogs::DULEntity({})));
    t.push_back(Make(hems::ForcesPresentEntity()));
    t.push_back(Make(hems::HEMSOperationCategoryEntity()));
    t.push_back(Make(hems::HEMSOperationEntity()));
    t.push_back(Make(hems::HEMSOperationalDataEntity(nullptr)));
    t.push_back(Make(hems::PatientDataEntity()));
    t.push_back(Make(hems::InsurancePatientDataEntity()));
    return t;
  }();
  return targets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& targets = Targets();
  const Target& t = *targets[data[0] % targets.size()];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[1] % 4) {
    case 0:
      t.Body(text, e::Write::Create);
      break;
    case 1:
      t.Body(text, e::Write::Update);
      break;
    case 2:
      t.List(text, false);
      break;
    default:
      t.List(text, true);
      break;
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  auto add = [&](std::size_t target, std::uint8_t mode, std::string_view text) {
    std::vector<std::uint8_t> s{static_cast<std::uint8_t>(target), mode};
    s.insert(s.end(), text.begin(), text.end());
    seeds.push_back(std::move(s));
  };
  const auto& targets = Targets();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string body = targets[i]->SampleBody();
    add(i, 0, body);
    add(i, 1, body);
    add(i, 0, "{\"data\":{\"type\":\"" + targets[i]->Type() + "\",\"attributes\":{\"name\":\"  \",\"x\":[1,{}]}}}");
    add(i, 2, "page[number]=2&page[size]=5&sort=-name&filter[search]=Ab%25_c");
    add(i, 2, "page=0&limit=-1&size=1000&sort=created_at&search=%27%20OR%201=1--");
    add(i, 2, "search=%60");
    add(i, 2, "filter[is_active]=true&filter[name]=x%27%3B&page[number]=9223372036854775807&page[size]=100&sort=-updated_at");
    add(i, 3, "draw=3&start=20&length=10&search[value]=a%22b&order[0][column]=1&order[0][dir]=desc");
  }
  return seeds;
}
