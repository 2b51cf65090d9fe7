#pragma once
// The reserve aircraft overview: every helicopter of the fleet for a date
// window, each with the flight that books it in the window (the latest the
// acting user may see) and its reserve aircraft, who made its last daily
// inspection, and its "bfi" and "fpwb" documents and checks.
//
//   inspections::ReserveAcGroups groups(deps);
//   auto page = groups.buildReserveAcHelicopterGroups(ctx, {.actor = user, .search = "h145",
//                                                           .from = "2026-04-15", .to = "2026-04-16",
//                                                           .limit = 20, .offset = 0});
//   std::string json = inspections::ReserveAcHelicopterGroupsJSON(page->groups);
//
// Administrators see every live flight, other users the flights whose duty
// roster lists them as crew. Only a malformed date, a failed helicopter list
// and a failed flight list fail the build; every other read that fails
// leaves its part of the group empty. The counts cover every matching
// helicopter; the rows a group shows of its own (reserve aircraft, stages,
// names, last daily inspections, files) are read for the page, each kind
// once, whatever its size.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/storage/object_storage.hpp"
#include "fleet/helicopter_files/helicopter_file.hpp"
#include "fleet/helicopters/helicopter.hpp"
#include "flights/flight.hpp"
#include "inspections/before_flight.hpp"
#include "inspections/prep_check.hpp"
#include "inspections/records.hpp"
#include "inspections/reserve_ac.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace identity {
class AuthService;
}

namespace inspections {

// One helicopter file of a section; every text written, empty when unknown.
struct ReserveAcHelicopterFileItem {
  std::string id;
  std::string file_name;
  std::string url;          // the full file's download address; "" without storage
  std::string uploaded_at;  // RFC 3339 of the row's updated_at
  std::string uploaded_by;  // id text of the row's updated_by
};

// Each member left out when empty.
struct ReserveAcBookingDetails {
  std::string reserve_ac_id;
  std::string flight_id;
  std::string mission_code;
  std::string duty_date;  // YYYY-MM-DD
  std::string booked_at;  // RFC 3339
  std::string booked_by_id;
  std::string booked_by_name;  // booked_by is left out when empty
};

struct ReserveAcHelicopterGroup {
  std::string id, designation, identifier, type;   // trimmed
  std::string status;                              // "aog", "booked" or "available"
  std::optional<ReserveAcBookingDetails> booking;  // only when booked
  // last_daily_inspection: ids and time null when empty.
  std::string inspection_id;
  std::string inspection_by_id;
  std::string inspection_by_name;
  std::string inspection_by_short_name;
  std::string inspection_at;
  // bfi: the before-flight row's values, each left out when none.
  std::optional<BeforeFlightInspection> before;
  std::vector<ReserveAcHelicopterFileItem> bfi_files;
  // fpwb: the three flags only with a preparation row.
  std::optional<FlightPrepCheck> prepare;
  std::vector<ReserveAcHelicopterFileItem> fpwb_files;
};

struct ReserveAcGroupQuery {
  Id actor;
  std::string search;      // trimmed; contained in "designation identifier type", any case
  std::string from;        // YYYY-MM-DD
  std::string to;          // YYYY-MM-DD; before from: the day from alone
  std::int64_t limit = 0;  // below 1: every group
  std::int64_t offset = 0;
};

struct ReserveAcGroupPage {
  std::vector<ReserveAcHelicopterGroup> groups;  // the page
  std::int64_t total = 0;                        // every matching group
  std::int64_t booked = 0;                       // of them booked, AOG ones included
};

class ReserveAcGroups {
 public:
  // Only storage may be left empty (no download addresses).
  struct Dependencies {
    std::shared_ptr<reserve_ac::Service> reserve;
    std::shared_ptr<flights::flight::Service> flights;
    std::shared_ptr<fleet::helicopter::Service> helicopters;
    std::shared_ptr<fleet::helicopter_file::Service> helicopter_files;
    std::shared_ptr<before_flight::Service> before;
    std::shared_ptr<prep_check::Service> prep;
    std::shared_ptr<files::DownloadURLStorage> storage;
    std::shared_ptr<identity::AuthService> auth;
  };

  explicit ReserveAcGroups(Dependencies deps) : deps_(std::move(deps)) {}

  // The groups of the page in the helicopters' default order, with the
  // counts over every matching group. Errors: the date parser's text, and
  // the error of any read the page needs (helicopters, flights, reserve
  // aircraft, stages, last daily inspections, files, user names).
  kernel::Result<ReserveAcGroupPage> buildReserveAcHelicopterGroups(const kernel::Context& ctx,
                                                                    const ReserveAcGroupQuery& query) const;
  // Whether a role of the user (the primary one first, then the others, each
  // once) has the code or name "admin", trimmed, any case; a failed read of
  // the user or of a role is the error.
  kernel::Result<bool> isReserveAcAdmin(const kernel::Context& ctx, const Id& user_id) const;

 private:
  // The items of the helicopter's files of the section among rows, in the
  // order of rows.
  std::vector<ReserveAcHelicopterFileItem> buildReserveAcHelicopterFileItems(
      const kernel::Context& ctx, const std::vector<fleet::HelicopterFile>& rows, const Id& helicopter_id,
      std::string_view section) const;

  Dependencies deps_;
};

// "" for no word, the first letter for one, else the first letters of the
// first and last words; upper case.
std::string shortNameFromFullName(std::string_view name);

// The JSON array of the groups as resources of type
// "helicopter_reserve_group" without an id.
std::string ReserveAcHelicopterGroupsJSON(const std::vector<ReserveAcHelicopterGroup>& groups);

}  // namespace inspections
