#pragma once
// The business layer of bases, over the base store (org/bases/base_repository.hpp).
//
//   org::BaseService bases(org::NewBaseRepository(pool));
//   auto base = bases.GetBaseByID(ctx, id, "hems");            // none: not a live HEMS base
//   auto dul = bases.ListBases(ctx, "", "", 0, 0, "", true);   // every DUL base, default order
//   auto written = bases.CreateDetailed(ctx, input);           // or a BaseWriteError
//   if (!written) if (auto* e = written.error().As<org::BaseWriteError>()) ... e->status ...
//
// The plain operations fold the category type (ErrInvalidBaseCategoryType()
// when it does not fold) and answer the store's result unchanged. The
// detailed writes apply the write rules of the HTTP layer and answer every
// refusal as a BaseWriteError with the status, title, detail and pointer of
// the answer. The service holds no state of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "org/bases/base.hpp"
#include "org/bases/base_repository.hpp"

namespace org {

// What a create is made from; texts are trimmed, id lists cleaned.
struct BaseCreateInput {
  Id id;  // empty: a new UUIDv7
  std::string category_type;
  std::string base_name;
  std::string base_abbreviation;
  std::string address;
  std::string landline_number;
  std::string mobile_number;
  std::string email;
  std::optional<std::int64_t> sortkey;
  bool sms_alert = false;
  bool checklist = false;
  std::string leg_time;
  std::optional<ClockTime> default_shift_start;
  std::optional<ClockTime> default_shift_end;
  std::string utc;
  bool dry = false;
  bool control_center = false;
  bool dul = false;
  std::string notes;
  std::vector<Id> responsible_flight_rescuer_contact_ids;
  std::vector<Id> chief_physician_in_charge_contact_ids;
  bool is_active = true;
  Id created_by;
  Id updated_by;
  Id foto_attachment_id;  // resolved by the handler
};

// What an update changes; an absent field leaves its column as read.
struct BaseUpdateInput {
  Id id;
  std::string category_type;
  std::optional<std::string> base_name;
  std::optional<std::string> base_abbreviation;
  std::optional<std::string> address;
  std::optional<std::string> landline_number;
  std::optional<std::string> mobile_number;
  std::optional<std::string> email;
  bool sortkey_set = false;    // given at all (null too)
  bool sortkey_valid = false;  // given as a number
  std::optional<std::int64_t> sortkey_value;
  std::optional<bool> sms_alert;
  std::optional<bool> checklist;
  std::optional<std::string> leg_time;
  std::optional<ClockTime> default_shift_start;  // set, never cleared
  std::optional<ClockTime> default_shift_end;
  std::optional<std::string> utc;
  std::optional<bool> dry;
  std::optional<bool> control_center;
  std::optional<bool> dul;
  std::optional<std::string> notes;
  std::vector<Id> responsible_flight_rescuer_contact_ids;
  bool responsible_flight_rescuer_contact_ids_set = false;
  std::vector<Id> chief_physician_in_charge_contact_ids;
  bool chief_physician_in_charge_contact_ids_set = false;
  std::optional<bool> is_active;
  Id foto_attachment_id;
  bool foto_attachment_set = false;  // set and empty clears the photo
  // Run inside the update's transaction once the row is written, with the
  // photo the base had and the one it has now (the file manager's claim of
  // the photo); its error rolls the update back and is returned unchanged.
  std::function<kernel::Result<void>(const kernel::Context& tx, const Id& before, const Id& now)> claim_photo;
};

struct BaseWriteResult {
  Base row;                        // as stored, read back
  std::string category_type;       // "regular" or "hems"
  Id previous_foto_attachment_id;  // update only: the photo before it
};

// A refused or failed detailed write, answered as one JSON:API error.
class BaseWriteError final : public kernel::ErrorNode {
 public:
  BaseWriteError(int status, std::string title, std::string detail, std::string pointer = {})
      : status(status), title(std::move(title)), detail(std::move(detail)), pointer(std::move(pointer)) {}
  std::string Message() const override { return detail; }

  int status;
  std::string title;
  std::string detail;
  std::string pointer;  // empty: points at nothing
};

// "base service is not configured": a service without its store.
const kernel::Error& ErrBaseServiceNotConfigured();

// The ORDER BY of an allowed sort value (exact, not trimmed, case-sensitive):
// "sortkey" the Catalog order over is_active, sortkey and base ("-sortkey"
// with the sort key descending); "base", "base_abbreviation", "note" and
// "notes" (both ordering by notes), "is_active", "created_at", "updated_at",
// each also with "-". Anything else: "" (the store's default order).
std::string NormalizeBaseSort(std::string_view sort);

// The id list kept: 16-byte values, each once, in their first order.
std::vector<Id> CleanBaseContactIDs(const std::vector<Id>& ids);

class BaseService {
 public:
  explicit BaseService(std::shared_ptr<BaseRepository> repo) : repo_(std::move(repo)) {}

  // Gives a base without shift start and end the default shift.
  kernel::Result<void> CreateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) const;
  // Reads the base, deletes it whether or not it was found, and answers the
  // base read with deleted_at now and deleted_by the acting user (none when
  // there was none). The read, the delete and then (what else the delete
  // changes, given the base read) run in one transaction: an error of any
  // leaves the base as it was.
  using AfterDelete = std::function<kernel::Result<void>(const kernel::Context& tx, const std::optional<Base>&)>;
  kernel::Result<std::optional<Base>> DeleteBase(const kernel::Context& ctx, const Id& id,
                                                 std::string_view category_type, const AfterDelete& then = {}) const;
  kernel::Result<std::optional<Base>> GetBaseByID(const kernel::Context& ctx, const Id& id,
                                                  std::string_view category_type) const;
  // A blank category type lists both categories; sort goes through
  // NormalizeBaseSort.
  kernel::Result<BasePage> ListBases(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                     std::int64_t limit, std::int64_t offset, std::string_view category_type,
                                     std::optional<bool> dul) const;
  // No default shift here.
  kernel::Result<void> UpdateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) const;

  // The create of the HTTP layer; every error is a BaseWriteError.
  kernel::Result<BaseWriteResult> CreateDetailed(const kernel::Context& ctx, const BaseCreateInput& in) const;
  // The update of the HTTP layer: the base read under its category, the
  // input applied, saved and read back; every error is a BaseWriteError.
  kernel::Result<BaseWriteResult> UpdateDetailed(const kernel::Context& ctx, const BaseUpdateInput& in) const;

 private:
  // The folded category key; ErrBaseServiceNotConfigured() without a store.
  kernel::Result<std::string> Key(std::string_view category_type) const;

  std::shared_ptr<BaseRepository> repo_;
};

std::shared_ptr<BaseService> NewBaseService(std::shared_ptr<BaseRepository> repo);

}  // namespace org
