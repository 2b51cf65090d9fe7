// What the entity frame reads from requests, over entities the modules
// declare: create and update bodies (the JSON:API document decoded by the
// field table, then each given attribute checked and set) and the list
// query (search, sort, page, page[size] and the entity's own filters). The
// first byte picks the entity, the second what is read; the rest is the body
// or the query string. Properties: a refused body leaves the record as it
// was (no column value changes); the list statement's condition has one
// placeholder per bound value and never carries a search text that could
// end a literal, and its
// order is one of the allow-list's or none, whatever the query says.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.hpp"
#include "catalogs/health_insurance_companies.hpp"
#include "catalogs/medicine.hpp"
#include "catalogs/vocation.hpp"
#include "core/entity/frame.hpp"
#include "driver.hpp"
#include "org/bases/base.hpp"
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

// One declared entity on a frame whose rows live in a Recorder.
class Target {
 public:
  virtual ~Target() = default;
  virtual void Body(std::string_view text, e::Write write) const = 0;
  virtual void List(std::string_view query) const = 0;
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

  void Body(std::string_view text, e::Write write) const override {
    auto body = frame_->DecodeBody(text);
    if (!body) return;
    fuzz::Check(body->inputs.size() == entity_.fields.size());
    R r{};
    if (write == e::Write::Update) r.id = kernel::Id(kernel::Id::Bytes{1});
    const auto before = frame_->columns().Values(r);
    const auto refused = frame_->Apply(*body, r, write);
    if (!refused.empty()) fuzz::Check(SameValues(before, frame_->columns().Values(r)));
  }

  void List(std::string_view query) const override {
    kernel::http::Request req;
    req.method = "GET";
    req.path = "/api/v1/x/get-all";
    req.target = req.path + "?" + std::string(query);
    req.query = std::string(query);
    kernel::http::Response res;
    Exchange ex(req, res, kernel::Context::Background(), std::make_shared<kernel::RequestValues>());
    *recorder_ = Recorder<R>();
    (void)frame_->HandleList(ex);
    if (!recorder_->listed) return;
    const auto& where = recorder_->where;
    fuzz::Check(Placeholders(where.sql) == where.params.size());
    const auto q = e::parts::ReadListQuery(ex, entity_.list);
    // A search text that could end a literal or a statement is bound, never
    // written into the statement (backquotes alone are the statement's own
    // quoted names).
    if (q.search.size() >= 3 && q.search.find_first_of("'\";\\") != std::string::npos) {
      fuzz::Check(where.sql.find(q.search) == std::string::npos && recorder_->order.find(q.search) == std::string::npos);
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

const std::vector<std::unique_ptr<Target>>& Targets() {
  static const auto targets = [] {
    std::vector<std::unique_ptr<Target>> t;
    t.push_back(Make(catalogs::VocationEntity()));
    t.push_back(Make(catalogs::MedicineEntity()));
    t.push_back(Make(catalogs::HealthInsuranceCompanyEntity()));
    t.push_back(Make(org::LandEntity()));
    t.push_back(Make(org::IcaoEntity()));
    t.push_back(Make(org::BaseEntity()));
    t.push_back(Make(access_admin::RoleEntity()));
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
  switch (data[1] % 3) {
    case 0:
      t.Body(text, e::Write::Create);
      break;
    case 1:
      t.Body(text, e::Write::Update);
      break;
    default:
      t.List(text);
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
    add(i, 2, "filter[is_active]=true&filter[name]=x&page[number]=9223372036854775807&page[size]=100&sort=-updated_at");
  }
  return seeds;
}
