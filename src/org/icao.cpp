/*
 * Describes the ICAO location resource and resolves the countries and federal states its rows
 * point to. ReadPlaces loads these for a whole page into one IcaoPlaces, and the computed
 * attributes then look up their names there without querying per row. GetIcaoByID reads a page of
 * one id and uses the same lookup, so other code gets the same places as the routes. ShownCountry
 * and GetIcaoByID both go through LocationOf, which keeps the rules for finding a country in one
 * place.
 */
#include "org/icao.hpp"

#include <any>
#include <span>
#include <utility>
#include <vector>

#include "core/entity/frame.hpp"
#include "core/entity/relations.hpp"
#include "org/place_contact.hpp"
#include "org/places.hpp"

namespace org {

namespace {

namespace e = core::entity;

// The countries and states of a page of locations, and the states' countries:
// one statement for the states, one for all the countries.
kernel::Result<kernel::AnyValue> ReadPlaces(const kernel::Context& ctx, core::db::Executor& db, std::span<const Icao> rows) {
  IcaoPlaces found;
  // Collected from the rows first and extended with the countries of the states below, which is
  // why the states must be read before the countries.
  std::vector<kernel::Id> state_ids, land_ids;
  for (const auto& r : rows) {
    state_ids.push_back(r.federal_state_id);
    land_ids.push_back(r.land_id);
  }
  // Many locations can share a state, so repeated ids are dropped before the query. The emptiness
  // check keeps an IN list without values from reaching the database.
  state_ids = e::detail::DistinctIds(state_ids);
  if (!state_ids.empty()) {
    // There is no deleted_at condition on purpose: a location keeps showing its state and country
    // after these were soft-deleted. The same holds for the countries below.
    auto states = db.Query(ctx, "SELECT `id`, `name`, `land_id` FROM `federal_states` WHERE `id` IN (?)",
                           {core::db::In(state_ids)});
    if (!states) return std::unexpected(states.error());
    for (const auto& row : *states) {
      const auto& s = found.states[row.Get<kernel::Id>(0)] = {row.Get<std::string>(1), row.Get<kernel::Id>(2)};
      // A location with a state but no country of its own gets its country this way: the state's
      // land_id joins the list, and the statement below fetches it along with the others.
      land_ids.push_back(s.land_id);
    }
  }
  land_ids = e::detail::DistinctIds(land_ids);
  if (!land_ids.empty()) {
    auto lands =
        db.Query(ctx, "SELECT `id`, `name`, `land_iso_code` FROM `lands` WHERE `id` IN (?)", {core::db::In(land_ids)});
    if (!lands) return std::unexpected(lands.error());
    for (const auto& row : *lands)
      found.lands[row.Get<kernel::Id>(0)] = {row.Get<std::string>(1), row.Get<std::string>(2)};
  }
  // The type put into the any must stay IcaoPlaces, because GetIcaoByID casts back to exactly that
  // type.
  return std::any(std::move(found));
}

// Looks up a copy of the entry for an id. An id that is not set and an id without a row both give
// none, so callers need not tell them apart.
template <class T>
std::optional<T> Named(const std::map<kernel::Id, T>& rows, const kernel::Id& id) {
  if (id.Empty()) return std::nullopt;
  auto it = rows.find(id);
  return it == rows.end() ? std::nullopt : std::optional<T>(it->second);
}

// Takes the row by value and moves it into the result, so the lookups read l.icao and not the
// moved-from row. The state's country can be found only after the state itself.
IcaoLocation LocationOf(Icao row, const IcaoPlaces& places) {
  IcaoLocation l{.icao = std::move(row)};
  l.land = Named(places.lands, l.icao.land_id);
  l.federal_state = Named(places.states, l.icao.federal_state_id);
  if (l.federal_state) l.federal_state_land = Named(places.lands, l.federal_state->land_id);
  return l;
}

// The country shown: the location's own, else its federal state's.
std::optional<IcaoPlaces::Country> ShownCountry(const Icao& r, const IcaoPlaces& places) {
  // The choice falls on a whole country, so name and ISO code come from the same one. If the
  // location's own country has a name but no code, the code is left out and not borrowed from the
  // state's country. The state's country steps in when land_id is unset or its row was not found.
  const IcaoLocation l = LocationOf(r, places);
  return l.land ? l.land : l.federal_state_land;
}

// Leaves the key out of the answer when the value is empty, as OmitEmpty does for stored
// attributes.
void TextUnlessEmpty(e::AttributeWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Text(key, value);
}

}  // namespace

// The attributes federal_state, land_name and land_iso_code are computed from IcaoPlaces and have
// no member in Icao. As first_refusal_only is set, check_order decides which refusal is answered,
// and it differs by write: create lists land_id before federal_state_id, update the other way
// round.
const e::Entity<Icao>& IcaoEntity() {
  static const e::Entity<Icao> entity{
      .type = "icao",
      .table = "icaos",
      .route = "/icao",
      .permission = "icao",
      .errors = {.module = "14",
                 .prefix = "ICAO",
                 .table = PlaceFailureRows(
                     "ICAO",
                     {
                         {400, e::Otherwise, {}, "ICAO_INVALID_PAYLOAD"},
                         {422, e::Detail, {"land_id is invalid uuid"}, "ICAO_LAND_ID_INVALID"},
                         {422, e::Detail, {"federal_state_id is invalid uuid"}, "ICAO_FEDERAL_STATE_ID_INVALID"},
                         {422, e::Detail, {"uuid is invalid uuid", "invalid uuid"}, "ICAO_INVALID_UUID"},
                         {422, e::Detail, {"id is required"}, "ICAO_ID_REQUIRED"},
                         {422, e::Detail, {"id does not match path uuid"}, "ICAO_ID_MISMATCH"},
                         {422, e::Detail, {"at least one attribute must be provided"}, "ICAO_ATTRIBUTES_REQUIRED"},
                         {422, e::Detail, {"icao_code is required", "icao_code cannot be empty"}, "ICAO_CODE_REQUIRED"},
                         {422, e::Otherwise, {}, "ICAO_INVALID_PAYLOAD"},
                         {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
                     })},
      .fields = WithContactFields<Icao>(
          {
              e::Attr("land_id", &Icao::land_id).Index().OmitEmpty(),
              e::Attr("federal_state_id", &Icao::federal_state_id).Index().OmitEmpty(),
              e::Computed("federal_state",
                          [](const Icao& r, const IcaoPlaces& p, e::AttributeWriter& w) {
                            if (auto s = Named(p.states, r.federal_state_id))
                              TextUnlessEmpty(w, "federal_state", s->name);
                          }),
              e::Computed("land_name",
                          [](const Icao& r, const IcaoPlaces& p, e::AttributeWriter& w) {
                            if (auto c = ShownCountry(r, p)) TextUnlessEmpty(w, "land_name", c->name);
                          }),
              e::Computed("land_iso_code",
                          [](const Icao& r, const IcaoPlaces& p, e::AttributeWriter& w) {
                            if (auto c = ShownCountry(r, p)) TextUnlessEmpty(w, "land_iso_code", c->iso_code);
                          }),
              e::Attr("icao_code", &Icao::icao_code).Size(16).NotNull().Required().Searchable().Sortable(),
              e::Attr("name", &Icao::name).Size(150).NotNull().OmitEmpty().Searchable().Sortable(),
              e::SortKey(&Icao::sortkey),
          },
          e::Active(&Icao::is_active)),
      .not_found = "icao not found",
      .foreign_keys = {{.columns = {"federal_state_id"}, .ref_table = "federal_states"},
                       {.columns = {"land_id"}, .ref_table = "lands"}},
      .rules = {.omit_empty_authors = true,
                .first_refusal_only = true,
                .check_order = {.create = {"icao_code", "land_id", "federal_state_id"},
                                .update = {"icao_code", "name", "federal_state_id", "land_id"}}},
      .hooks = {.page_lookup = ReadPlaces},
      .list = {.catalog_fallback = "icao_code"},
      .audit = {.shown = {e::CreatedAt, e::UpdatedAt, e::CreatedBy, e::UpdatedBy, e::DeletedBy, e::DeletedAt}},
  };
  return entity;
}

kernel::Result<std::optional<IcaoLocation>> GetIcaoByID(const kernel::Context& ctx,
                                                        std::shared_ptr<core::db::Pool> pool, const kernel::Id& id) {
  const e::Frame<Icao> frame(IcaoEntity(), std::move(pool));
  // A read by ids returns the row together with the page's lookup result, which LocationOf needs
  // below.
  auto page = frame.ReadByIds(ctx, {id}, false);
  if (!page) return std::unexpected(page.error());
  // No row is a successful result holding none, distinct from the error returned above.
  if (page->rows.empty()) return std::optional<IcaoLocation>();
  // The pointer form of any_cast gives null on another type instead of throwing. The location is
  // then still returned, with its country and state left as none.
  const auto* places = std::any_cast<IcaoPlaces>(&page->found);
  return std::optional<IcaoLocation>(LocationOf(std::move(page->rows.front()), places ? *places : IcaoPlaces{}));
}

}  // namespace org
