/*
 * Lists helicopters with their current booking, last inspection, stage checks and files, and
 * writes the list as JSON. The page builder first matches flights and the search against full
 * lists in memory, which gives the counts, then cuts the page and reads the remaining records in
 * batches for that page alone. Which flights count depends on whether the acting user is an admin.
 * The groups it returns hold plain text with empty strings for what is unknown, and the JSON
 * writers decide whether such a value becomes null, an empty string or no key at all.
 */
#include "inspections/reserve_ac_groups.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "core/entity/entity.hpp"
#include "core/entity/fields.hpp"
#include "core/entity/parts.hpp"
#include "files/storage/download_urls.hpp"
#include "identity/auth_service.hpp"
#include "inspections/checklist_sections.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace inspections {

namespace e = core::entity;
using kernel::Result;
using kernel::handlers::IDString;

namespace {

// Space and the five control characters from tab to carriage return. Bytes of a multi-byte UTF-8
// letter never match, whether char is signed or not, so a name is not split inside a letter.
bool IsNameSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Both sides of a comparison have to be in this form. A search of blanks alone becomes empty,
// which the page builder takes as no search.
std::string GroupLowered(std::string_view s) { return kernel::text::ToLowerUnicode(kernel::text::Trimmed(s)); }

// The checks in the order of their names: a group's bfi lists its members
// alphabetically.
constexpr std::array<InspectionCheck, kInspectionChecks.size()> kChecksByName = [] {
  // Sorts a copy at compile time, so the shared table keeps its own order for its other users.
  auto by_name = kInspectionChecks;
  std::ranges::sort(by_name, {}, &InspectionCheck::name);
  return by_name;
}();

std::string GroupTime(const std::optional<TimePoint>& t) { return kernel::handlers::TimeStringOrEmpty(t); }

// Gives a whole day without a time, so that the window is compared by day. The error quotes the
// text received, because two dates are parsed this way.
Result<std::chrono::sys_days> ParseGroupDay(std::string_view text) {
  auto day = e::fields::ParseDate(text);
  if (!day) return kernel::Fail(kernel::Error("invalid date \"" + std::string(text) + "\": expected YYYY-MM-DD"));
  return std::chrono::sys_days(*day);
}

// The helicopter of the reserve aircraft of the flight's takeover, as the
// flight reads load it; empty without one.
Id BookedHelicopterOf(const flights::Flight& f) {
  if (!f.takeover.value) return Id();
  const auto& reserve = f.takeover.value->reserve_ac;
  return reserve ? reserve->aircraft_id : Id();
}

// The names of the users of one page, all read at once.
class ReserveAcUserNames {
 public:
  // The read's error when it fails.
  static Result<ReserveAcUserNames> Read(const kernel::Context& ctx, const identity::AuthService* auth,
                                         const std::vector<Id>& ids) {
    ReserveAcUserNames out;
    // Without an auth service no name is known, which is not an error: each lookup then gives "".
    if (!auth) return out;
    auto users = auth->GetUsersByIDs(ctx, ids);
    if (!users) return std::unexpected(users.error());
    for (const auto& [id, user] : *users) {
      // The outer trim removes the joining space when one part is blank: a first name alone would
      // otherwise end in a space, and two blank parts would give " " instead of "".
      out.names_.emplace(id, kernel::text::Trimmed(kernel::text::Trimmed(user.first_name) + " " +
                                                   kernel::text::Trimmed(user.last_name)));
    }
    return out;
  }

  // First and last name, each trimmed, joined and trimmed; "" for a user
  // that was not read.
  const std::string& resolveReserveAcUserName(const Id& id) const {
    // Static, so that a reference can be returned for an unknown user too. The other references
    // point into names_ and last as long as this object.
    static const std::string kNone;
    const auto it = names_.find(id);
    return it == names_.end() ? kNone : it->second;
  }

 private:
  std::unordered_map<Id, std::string> names_;
};

// The row of id in rows, or nullptr.
template <class Map>
const typename Map::mapped_type* Found(const Map& rows, const Id& id) {
  // The pointer leads into rows, so the map has to outlive it and must not lose that row
  // meanwhile.
  const auto it = rows.find(id);
  return it == rows.end() ? nullptr : &it->second;
}

// Keeps the key in the answer with null for an empty value, so a reader of the JSON always finds
// it.
void GroupTextOrNull(e::AttributeWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) {
    w.Null(key);
  } else {
    w.Text(key, v);
  }
}

void WriteGroupFiles(e::AttributeWriter& w, const std::vector<ReserveAcHelicopterFileItem>& items) {
  w.Array("files", [&](e::ArrayWriter& a) {
    for (const auto& f : items) {
      a.Object([&](e::AttributeWriter& o) {
        o.Text("id", f.id);
        o.Text("file_name", f.file_name);
        o.Text("url", f.url);
        o.Text("uploaded_at", f.uploaded_at);
        o.Text("uploaded_by", f.uploaded_by);
      });
    }
  });
}

// The resource is opened with an empty id; the helicopter's own id is written inside the
// "helicopter" object.
void WriteHelicopterGroup(std::string& out, const ReserveAcHelicopterGroup& g) {
  e::parts::OpenResource(out, "helicopter_reserve_group", Id());
  {
    // The writer appends to the same string as CloseResource, so the inner block ends its life
    // before the resource is closed.
    e::AttributeWriter w(out);
    w.Object("helicopter", [&](e::AttributeWriter& h) {
      h.Text("id", g.id);
      h.Text("designation", g.designation);
      h.Text("identifier", g.identifier);
      h.Text("type", g.type);
      h.Text("status", g.status);
      // The whole object is left out when no visible flight books the helicopter.
      if (const auto& b = g.booking) {
        h.Object("booking_details", [&](e::AttributeWriter& d) {
          d.TextIfAny("reserve_ac_id", b->reserve_ac_id);
          d.TextIfAny("flight_id", b->flight_id);
          d.TextIfAny("mission_code", b->mission_code);
          d.TextIfAny("duty_date", b->duty_date);
          d.TextIfAny("booked_at", b->booked_at);
          // An updater whose name is unknown is left out entirely, id included, so "booked_by"
          // never comes without a name.
          if (!b->booked_by_name.empty()) {
            d.Object("booked_by", [&](e::AttributeWriter& by) {
              by.TextIfAny("id", b->booked_by_id);
              by.Text("name", b->booked_by_name);
            });
          }
        });
      }
    });
    // Written for every helicopter, also one without an inspection: ids and time are then null,
    // while the two names are empty strings.
    w.Object("last_daily_inspection", [&](e::AttributeWriter& l) {
      GroupTextOrNull(l, "id", g.inspection_id);
      l.Object("inspection_by", [&](e::AttributeWriter& by) {
        GroupTextOrNull(by, "id", g.inspection_by_id);
        by.Text("name", g.inspection_by_name);
        by.Text("short_name", g.inspection_by_short_name);
      });
      GroupTextOrNull(l, "inspection_at", g.inspection_at);
    });
    w.Object("bfi", [&](e::AttributeWriter& s) {
      // Without a stored stage only the files are written. A fuel value that was never entered is
      // left out, so it cannot be mistaken for 0.
      if (const auto& b = g.before) {
        if (b->fuel_added_amount) s.Real("fuel_added_amount", *b->fuel_added_amount);
        if (b->fuel_amount) s.Real("fuel_amount", *b->fuel_amount);
        if (b->fuel_unit) s.TextIfAny("fuel_unit", kernel::text::Trimmed(*b->fuel_unit));
        WriteInspectionChecks(s, *b, kChecksByName);
      }
      WriteGroupFiles(s, g.bfi_files);
    });
    w.Object("fpwb", [&](e::AttributeWriter& s) {
      // As above, a missing stage leaves the flags out instead of showing them as false.
      if (const auto& p = g.prepare) {
        s.Flag("notam_briefing", p->notam_briefing);
        s.Flag("weather_briefing", p->weather_briefing);
        s.Flag("operational_flight_plan", p->operational_flight_plan);
      }
      WriteGroupFiles(s, g.fpwb_files);
    });
  }
  e::parts::CloseResource(out);
}

}  // namespace

// Takes the initials of the first and the last word and skips those between: "first middle last"
// gives "FL", "first" gives "F" and a blank name gives "".
std::string shortNameFromFullName(std::string_view name) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && IsNameSpace(name[i])) ++i;
    const std::size_t start = i;
    while (i < name.size() && !IsNameSpace(name[i])) ++i;
    // After trailing whitespace start equals i and nothing is added, so each stored word has at
    // least one byte.
    if (i > start) words.push_back(name.substr(start, i - start));
  }
  if (words.empty()) return {};
  // The first character of a word, whole: a letter beyond ASCII is more
  // than one byte.
  auto initial = [](std::string_view word) {
    char32_t cp = 0;
    // The decoded length covers a letter of several bytes, for example two for "é". The minimum of
    // 1 still yields a byte should the decoder report a length of 0.
    return word.substr(0, std::max<std::size_t>(1, kernel::text::DecodeUTF8(word, cp)));
  };
  std::string out(initial(words.front()));
  // A single word is both front and back; without this test its initial would appear twice.
  if (words.size() > 1) out += initial(words.back());
  return kernel::text::ToUpperUnicode(out);
}

// No auth service, no user id or an unknown user means not an admin. A failed read is returned as
// an error instead, so that an outage does not quietly shorten an admin's list.
Result<bool> ReserveAcGroups::isReserveAcAdmin(const kernel::Context& ctx, const Id& user_id) const {
  if (!deps_.auth || user_id.Empty()) return false;
  auto user = deps_.auth->GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  if (!*user) return false;
  std::vector<Id> roles;
  std::unordered_set<Id> seen;
  // Merges the single role with the list and drops empty and repeated ids, so each role is read
  // once: role_id A with role_ids A and B reads A, then B.
  const auto add = [&](const Id& id) {
    if (!id.Empty() && seen.insert(id).second) roles.push_back(id);
  };
  add((*user)->role_id);
  for (const auto& id : (*user)->role_ids) add(id);
  for (const auto& id : roles) {
    auto role = deps_.auth->GetRoleByID(ctx, id);
    if (!role) return std::unexpected(role.error());
    // An id whose role no longer exists grants nothing, and the search goes on with the next one.
    if (!*role) continue;
    // Either the code or the name is enough, compared whole after trimming and lowering: " Admin"
    // matches, "administrator" does not.
    if (GroupLowered((*role)->code.value_or("")) == "admin" || GroupLowered((*role)->name) == "admin") return true;
  }
  return false;
}

// Picks one helicopter's files of one section out of the rows read for the whole page and keeps
// their order. This saves a read for each helicopter and section.
std::vector<ReserveAcHelicopterFileItem> ReserveAcGroups::buildReserveAcHelicopterFileItems(
    const kernel::Context& ctx, const std::vector<fleet::HelicopterFile>& rows, const Id& helicopter_id,
    std::string_view section) const {
  std::vector<ReserveAcHelicopterFileItem> out;
  for (const auto& f : rows) {
    if (f.helicopter_id != helicopter_id || f.section != section) continue;
    ReserveAcHelicopterFileItem item{
        .id = IDString(f.id), .uploaded_at = GroupTime(f.updated_at), .uploaded_by = IDString(f.updated_by)};
    // A row without a loaded file is still listed, with its id and update data but an empty name
    // and url.
    if (f.file_attachment && f.file_attachment->file) {
      const auto& file = *f.file_attachment->file;
      item.file_name = kernel::text::Trimmed(file.name);
      item.url = files::ResolveFileManagerDownloadURLs(ctx, deps_.storage.get(), &file).original_url;
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<ReserveAcGroupPage> ReserveAcGroups::buildReserveAcHelicopterGroups(const kernel::Context& ctx,
                                                                           const ReserveAcGroupQuery& q) const {
  auto from = ParseGroupDay(q.from);
  if (!from) return std::unexpected(from.error());
  // Both dates are parsed before anything is read. A "to" before "from" is no error: from the 10th
  // to the 3rd leaves a window of the 10th alone.
  auto to = ParseGroupDay(q.to);
  if (!to) return std::unexpected(to.error());
  // Whole days: a flight's date lies in the window when it is from or a
  // later day up to the later of the two.
  const std::chrono::sys_days first = *from, last = std::max(*from, *to);

  auto helicopters = deps_.helicopters->List(ctx, fleet::helicopter::ListQuery{});
  if (!helicopters) return std::unexpected(helicopters.error());

  // Decides whose flights are looked at, and so what the status means: for a user who is no admin,
  // a helicopter booked by a flight outside their own list shows as "available" unless it is on
  // the ground.
  auto admin = isReserveAcAdmin(ctx, q.actor);
  if (!admin) return std::unexpected(admin.error());
  auto flights =
      *admin ? deps_.flights->List(ctx, flights::flight::ListQuery{}) : deps_.flights->ListByUserID(ctx, q.actor, 0, 0);
  if (!flights) return std::unexpected(flights.error());

  // The latest visible flight of each helicopter in the window; of one day
  // the first in list order (the most recently created).
  std::unordered_map<Id, const flights::Flight*> latest;
  // The map keeps pointers into this list, so flights has to stay alive and unchanged until the
  // groups are built.
  for (const auto& f : flights->flights) {
    const std::chrono::sys_days day(f.date);
    if (day < first || day > last) continue;
    const Id helicopter = BookedHelicopterOf(f);
    if (helicopter.Empty()) continue;
    // Only a strictly later day replaces the flight held. With flights of the 5th, 7th and 7th in
    // list order, the first of the 7th stays.
    auto [it, fresh] = latest.try_emplace(helicopter, &f);
    if (!fresh && std::chrono::sys_days(f.date) > std::chrono::sys_days(it->second->date)) it->second = &f;
  }

  // Every matching helicopter with the flight that books it: the counts
  // cover them all, the rows of their own are read for the page alone.
  struct Matched {
    // Points into the helicopter list and is never null, whereas flight is null for a helicopter
    // without a booking.
    const fleet::Helicopter* helicopter;
    const flights::Flight* flight;
  };
  const std::string search = GroupLowered(q.search);
  std::vector<Matched> matched;
  std::int64_t booked_count = 0;
  for (const auto& h : helicopters->rows) {
    // The search may match across the joins: designation "H1", identifier "ABC" and type "X" are
    // searched as "h1 abc x", so "1 a" finds it.
    if (!search.empty() &&
        GroupLowered(h.designation + " " + h.identifier + " " + h.type).find(search) == std::string::npos)
      continue;
    const auto found = latest.find(h.id);
    const flights::Flight* flight = found == latest.end() ? nullptr : found->second;
    // Counts a helicopter with a flight even when it is on the ground, so booked can exceed the
    // number of rows whose status reads "booked".
    if (flight) ++booked_count;
    matched.push_back({&h, flight});
  }
  // Both counts are taken before the page is cut, so they describe the whole search and not the
  // rows shown.
  ReserveAcGroupPage page{.total = static_cast<std::int64_t>(matched.size()), .booked = booked_count};
  // A limit below 1 means no paging, and all matches are kept. Otherwise the cut relies on begin
  // and end lying within matched, which is why its size is passed along.
  if (q.limit >= 1) {
    const auto shown = kernel::handlers::RowsOfPage(q.offset, q.limit, matched.size());
    matched = std::vector<Matched>(matched.begin() + static_cast<std::ptrdiff_t>(shown.begin),
                                   matched.begin() + static_cast<std::ptrdiff_t>(shown.end));
  }

  // The page's rows of their own, each kind in one read bound to the page's ids.
  std::vector<Id> helicopter_ids, reserve_ids;
  for (const auto& m : matched) {
    helicopter_ids.push_back(m.helicopter->id);
    // Helicopters without a booking still need their files and last daily inspection, so only the
    // reserve ids are conditional.
    if (m.flight && !m.flight->reserve_ac_id.Empty()) reserve_ids.push_back(m.flight->reserve_ac_id);
  }
  // Every read of the page is needed for its answer: a failed one fails it.
  auto reserves_read = deps_.reserve->GetLiveByIDs(ctx, reserve_ids);
  if (!reserves_read) return std::unexpected(reserves_read.error());
  const auto& reserves = *reserves_read;
  std::vector<Id> inspection_ids, updaters;
  // The order of these ids does not matter, as the results are looked up by id later. A reserve
  // aircraft that is no longer live is absent here, and so are its inspection and updater.
  for (const auto& [id, reserve] : reserves) {
    inspection_ids.push_back(reserve.inspection_id);
    updaters.push_back(reserve.updated_by);
  }
  auto befores_read = deps_.before->GetByFlightInspectionIDs(ctx, inspection_ids);
  if (!befores_read) return std::unexpected(befores_read.error());
  const auto& befores = *befores_read;
  auto preps_read = deps_.prep->GetByFlightInspections(ctx, inspection_ids);
  if (!preps_read) return std::unexpected(preps_read.error());
  const auto& preps = *preps_read;
  auto last_dailies_read = deps_.reserve->GetLastDailyInspectionsByHelicopterIDs(ctx, helicopter_ids);
  if (!last_dailies_read) return std::unexpected(last_dailies_read.error());
  const auto& last_dailies = *last_dailies_read;
  std::vector<fleet::HelicopterFile> files;
  // The file service is optional: without it files stays empty and both lists of each group come
  // out empty.
  if (deps_.helicopter_files) {
    auto read = deps_.helicopter_files->ListByHelicopters(ctx, helicopter_ids);
    if (!read) return std::unexpected(read.error());
    files = std::move(*read);
  }
  auto names_read = ReserveAcUserNames::Read(ctx, deps_.auth.get(), updaters);
  if (!names_read) return std::unexpected(names_read.error());
  const ReserveAcUserNames& names = *names_read;

  page.groups.reserve(matched.size());
  for (const auto& [helicopter, flight] : matched) {
    const auto& h = *helicopter;
    ReserveAcHelicopterGroup g{.id = IDString(h.id),
                               .designation = kernel::text::Trimmed(h.designation),
                               .identifier = kernel::text::Trimmed(h.identifier),
                               .type = kernel::text::Trimmed(h.type)};
    // Stays null without a flight, and also when the flight's reserve aircraft was not among the
    // live ones; the booking then shows the flight's data alone.
    const ReserveAc* reserve = nullptr;
    if (flight) {
      ReserveAcBookingDetails booking{.reserve_ac_id = IDString(flight->reserve_ac_id),
                                      .flight_id = IDString(flight->id),
                                      .mission_code = kernel::text::Trimmed(flight->mission_code),
                                      .duty_date = e::fields::FormatDate(flight->date)};
      if (!flight->reserve_ac_id.Empty()) reserve = Found(reserves, flight->reserve_ac_id);
      // Booking time and person come from the last update of the reserve aircraft, so they move
      // with each later change to it.
      if (reserve) {
        booking.booked_at = GroupTime(reserve->updated_at);
        if (const auto* b = Found(befores, reserve->inspection_id)) g.before = *b;
        if (const auto* p = Found(preps, reserve->inspection_id)) g.prepare = *p;
        booking.booked_by_name = names.resolveReserveAcUserName(reserve->updated_by);
        booking.booked_by_id = IDString(reserve->updated_by);
      }
      g.booking = std::move(booking);
    }
    // Being on the ground outranks a booking, and a booking outranks "available". The booking
    // details are written even when the status is "aog".
    g.status = h.air_on_ground ? "aog" : flight ? "booked" : "available";

    // A recorded daily inspection is preferred to the reserve aircraft's last update. It sets no
    // inspection_by_id, so that id is written as null, and inspection_id is the flight's reserve
    // aircraft, if there is a flight. With neither source, the fields stay empty.
    if (const auto* last_daily = Found(last_dailies, h.id)) {
      if (flight) g.inspection_id = IDString(flight->reserve_ac_id);
      g.inspection_by_name = kernel::text::Trimmed(last_daily->name);
      g.inspection_by_short_name = kernel::text::Trimmed(last_daily->short_name);
      g.inspection_at = GroupTime(last_daily->at);
    } else if (reserve) {
      g.inspection_id = IDString(reserve->id);
      g.inspection_by_id = IDString(reserve->updated_by);
      g.inspection_by_name = names.resolveReserveAcUserName(reserve->updated_by);
      // Derived here because only a daily inspection brings a short name of its own.
      g.inspection_by_short_name = shortNameFromFullName(g.inspection_by_name);
      g.inspection_at = GroupTime(reserve->updated_at);
    }
    // Both lists are drawn from the one read above, so a helicopter without files costs no further
    // query.
    g.bfi_files = buildReserveAcHelicopterFileItems(ctx, files, h.id, fleet::kSectionBeforeFirstFlight);
    g.fpwb_files = buildReserveAcHelicopterFileItems(ctx, files, h.id, fleet::kSectionFlightPreparation);
    page.groups.push_back(std::move(g));
  }
  return page;
}

std::string ReserveAcHelicopterGroupsJSON(const std::vector<ReserveAcHelicopterGroup>& groups) {
  std::string out = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The comma goes before each group but the first, so no groups give "[]" and there is no
    // trailing comma.
    if (i) out += ',';
    WriteHelicopterGroup(out, groups[i]);
  }
  out += ']';
  return out;
}

}  // namespace inspections
