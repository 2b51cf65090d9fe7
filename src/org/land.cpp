/*
 * Describes the country resource, guards its ISO code and lists each country's federal states.
 * ReadLandStates loads the live states for a page of countries in one statement, and the computed
 * attributes read them through StatesOf. An ISO code is uppercased by its field's Normalize,
 * checked by ValidLandISOCode in the before_write hook and kept unique by a database index.
 * IsISOCodeDuplicate recognises the index's refusal, so that it is answered as a fault of the
 * attribute.
 */
#include "org/land.hpp"

#include <any>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/relations.hpp"
#include "kernel/database_error.hpp"
#include "org/places.hpp"

namespace org {

namespace {

namespace e = core::entity;

// The LAND_ISO_CODE_INVALID row in LandEntity looks for the words "iso_code must", so a new
// wording here has to keep them or change that row too.
constexpr std::string_view kISOCodeRefused = "iso_code must be empty or 2 uppercase letters (A-Z)";
constexpr std::string_view kISOCodePointer = "/data/attributes/iso_code";

// Changes a to z alone and leaves other bytes as they are, so UTF-8 text is not damaged and the
// result does not depend on the locale: "at" becomes "AT".
std::string UpperASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The live federal states of a page's countries, by country, name ascending.
struct LandStates {
  struct State {
    kernel::Id id;
    std::string name;
  };
  std::map<kernel::Id, std::vector<State>> by_land;
};

kernel::Result<kernel::AnyValue> ReadLandStates(const kernel::Context& ctx, core::db::Executor& db,
                                        std::span<const Land> rows) {
  std::vector<kernel::Id> ids;
  for (const auto& r : rows) {
    // A country without an id cannot have states yet, so it is left out of the query.
    if (!r.id.Empty()) ids.push_back(r.id);
  }
  LandStates found;
  // Without ids there is nothing to ask for, and the IN list would have no values. An empty
  // LandStates makes every country on the page count 0 states.
  if (ids.empty()) return std::any(std::move(found));
  auto states = db.Query(ctx,
                         "SELECT `id`, `name`, `land_id` FROM `federal_states` WHERE `deleted_at` IS NULL AND "
                         "`land_id` IN (?) ORDER BY `name` ASC",
                         {core::db::In(ids)});
  if (!states) return std::unexpected(states.error());
  for (const auto& row : *states) {
    // Rows arrive sorted by name across all countries, and appending keeps that order within each
    // country's list.
    found.by_land[row.Get<kernel::Id>(2)].push_back({row.Get<kernel::Id>(0), row.Get<std::string>(1)});
  }
  return std::any(std::move(found));
}

// Returns a reference in both cases. The static empty list stands in for a country without states,
// so no reference to a temporary escapes; otherwise the result lives as long as f.
const std::vector<LandStates::State>& StatesOf(const Land& l, const LandStates& f) {
  static const std::vector<LandStates::State> none;
  auto it = f.by_land.find(l.id);
  return it == f.by_land.end() ? none : it->second;
}

// A write the unique ISO code index refused.
bool IsISOCodeDuplicate(const kernel::Error& err) {
  // An error already reported as a duplicate key is accepted without looking at which index
  // refused it. A second unique column on lands would need a distinction here.
  if (err.Is(core::db::ErrDuplicatedKey())) return true;
  const auto* db = err.As<kernel::DatabaseError>();
  // 1062 is MySQL's duplicate entry error, whose message names the index. That name is what ties
  // the failure to the ISO code.
  if (!db || db->number() != 1062) return false;
  // Lowercased because the names searched for below are in lower case.
  const std::string message = e::Lower(db->Message());
  return message.find("uq_lands_land_iso_code") != std::string::npos ||
         message.find("land_iso_code") != std::string::npos;
}

}  // namespace

// Accepts "" and "AT", refuses "at", "AUT" and "A1". The length is tested before the letters, so
// code[1] is not read from a shorter text. Lower case passes only after UpperASCII has run.
bool ValidLandISOCode(std::string_view code) {
  if (code.empty()) return true;
  return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

const e::Entity<Land>& LandEntity() {
  static const e::Entity<Land> entity{
      .type = "land",
      .table = "lands",
      .route = "/land",
      .permission = "land",
      .errors = {.module = "15",
                 .prefix = "LAND",
                 .table = PlaceErrorTable("LAND", {},
                                          {{422, e::Detail, {"iso_code must"}, "LAND_ISO_CODE_INVALID"},
                                           {422, e::Detail, {"iso_code already exists"}, "LAND_ISO_CODE_DUPLICATE"}}),
                 .write_failure = [](const kernel::Error& err) -> std::vector<kernel::jsonapi::ErrorObject> {
                   // An empty list says that this failure is not about the ISO code. The text
                   // returned for a duplicate must keep matching the LAND_ISO_CODE_DUPLICATE row
                   // above.
                   if (!IsISOCodeDuplicate(err)) return {};
                   return {e::parts::Invalid("iso_code already exists", std::string(kISOCodePointer))};
                 }},
      .fields =
          {
              e::Attr("name", &Land::name).Size(128).NotNull().Required().Sortable(),
              e::Attr("note", &Land::note).Type("text").OmitEmpty(),
              e::Attr("iso_code", &Land::iso_code)
                  .Column("land_iso_code")
                  .Size(8)
                  .NotNull()
                  .Default("''")
                  .Unique("uq_lands_land_iso_code")
                  .Normalize(UpperASCII)
                  .OmitEmpty(),
              e::Attr("bmd_export_id", &Land::bmd_export_id).Size(10).NullWhenEmpty().OmitEmpty(),
              e::Computed("federal_state_total",
                          [](const Land& l, const LandStates& f, e::AttributeWriter& w) {
                            // The total is written even when it is 0, while the list below is left
                            // out for a country without states.
                            w.Number("federal_state_total", static_cast<std::int64_t>(StatesOf(l, f).size()));
                          }),
              e::Computed("federal_state_list",
                          [](const Land& l, const LandStates& f, e::AttributeWriter& w) {
                            const auto& states = StatesOf(l, f);
                            if (states.empty()) return;
                            // The writers call these lambdas with references to the local states,
                            // so the array has to be written before this function returns.
                            w.Array("federal_state_list", [&](e::ArrayWriter& a) {
                              for (const auto& s : states) {
                                a.Object([&](e::AttributeWriter& o) {
                                  o.Text("id", s.id.ToString());
                                  o.Text("name", s.name);
                                });
                              }
                            });
                          }),
              e::SortKey(&Land::sortkey),
              e::Active(&Land::is_active),
          },
      .search = {"`lands`.`name`", "`lands`.`land_iso_code`"},
      .rules = {.omit_empty_authors = true},
      .hooks = {.before_write = [](const kernel::Context&, e::Write,
                                   Land& l) -> std::vector<kernel::jsonapi::ErrorObject> {
                  // Runs on writes, before the database sees the row. An empty list lets the write
                  // go on; the refusal points at the iso_code attribute, as the duplicate answer
                  // does.
                  if (ValidLandISOCode(l.iso_code)) return {};
                  return {e::parts::Invalid(std::string(kISOCodeRefused), std::string(kISOCodePointer))};
                },
                .page_lookup = ReadLandStates},
      .list = {.datatable = {.cap = 1000}},
      .routes = {.param = "id"},
      .audit = {.shown = {e::CreatedAt, e::UpdatedAt, e::CreatedBy, e::UpdatedBy, e::DeletedBy, e::DeletedAt}},
  };
  return entity;
}

}  // namespace org
