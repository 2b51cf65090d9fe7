// The detailed writes of the base service: the HTTP layer's create and
// update, every refusal a BaseWriteError.
#include "core/db/db.hpp"
#include "core/db/save.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/uuid.hpp"
#include "org/bases/base_relations.hpp"
#include "org/bases/base_service.hpp"

namespace org {

using kernel::Result;

namespace {

// Wraps the refusal as an error node, so a caller can get status, title and pointer back with
// As<BaseWriteError>().
std::unexpected<kernel::Error> Refuse(int status, std::string title, std::string detail, std::string pointer = {}) {
  return kernel::Fail(
      kernel::Error(std::make_shared<BaseWriteError>(status, std::move(title), std::move(detail), std::move(pointer))));
}

// 400 with the failure's own text; a database failure's text is replaced by
// the catalogue message and logged with the request id.
std::unexpected<kernel::Error> WriteFailed(const kernel::Context& ctx, std::string title, const kernel::Error& err,
                                           const kernel::apperrors::Def& def) {
  return Refuse(400, std::move(title), kernel::apperrors::ClientErrorText(err, 400, def.message, ctx.Values()));
}

std::string Trim(std::string_view s) { return kernel::text::Trimmed(s); }

// Expects the folded key, which is why an exact comparison with "hems" is enough.
std::string BaseNotFoundDetail(std::string_view key) {
  return key == "hems" ? "hems base not found" : "base not found";
}

// The base as the write left it, read back by id: the stored row, or base
// itself when the read finds none; a failed read fails the write (title).
Result<Base> WrittenBase(const kernel::Context& ctx, const BaseService& bases, Base base, std::string_view key,
                         std::string title, const kernel::apperrors::Def& def) {
  // Reads through the caller's ctx, so inside a write's transaction it sees the row that write has
  // just stored, before the commit.
  auto back = bases.GetBaseByID(ctx, base.id, key);
  if (!back) return WriteFailed(ctx, std::move(title), back.error(), def);
  if (*back) return std::move(**back);
  return base;
}

}  // namespace

// Repeats have to go here because the store inserts one role row per id without removing them: A,
// B, A becomes A, B.
std::vector<Id> CleanBaseContactIDs(const std::vector<Id>& ids) { return DistinctBaseIds(ids); }

// Validates and builds the whole base first and opens the transaction last, so a refused input
// never reaches the store.
Result<BaseWriteResult> BaseService::CreateDetailed(const kernel::Context& ctx, const BaseCreateInput& in) const {
  // Tested here rather than left to Key, whose plain error carries no status or title for the HTTP
  // answer.
  if (!repo_) return Refuse(500, "Create failed", "base service is not configured");
  auto key = NormalizeCategoryType(in.category_type);
  if (!key) return Refuse(422, "Validation error", "invalid base category type", "/data/attributes/base_category");
  std::string name = Trim(in.base_name);
  if (name.empty()) return Refuse(422, "Validation error", "base is required", "/data/attributes/base");

  Base base;
  base.id = in.id;
  base.base_name = std::move(name);
  base.base_abbreviation = Trim(in.base_abbreviation);
  base.address = Trim(in.address);
  base.landline_number = Trim(in.landline_number);
  base.mobile_number = Trim(in.mobile_number);
  base.email = Trim(in.email);
  base.leg_time = Trim(in.leg_time);
  base.utc = Trim(in.utc);
  base.notes = Trim(in.notes);
  base.sortkey = in.sortkey;
  base.sms_alert = in.sms_alert;
  base.checklist = in.checklist;
  base.dry = in.dry;
  base.control_center = in.control_center;
  base.dul = in.dul;
  base.is_active = in.is_active;
  base.default_shift_start = in.default_shift_start;
  base.default_shift_end = in.default_shift_end;
  base.responsible_flight_rescuer_contact_ids = CleanBaseContactIDs(in.responsible_flight_rescuer_contact_ids);
  base.chief_physician_in_charge_contact_ids = CleanBaseContactIDs(in.chief_physician_in_charge_contact_ids);
  base.created_by = in.created_by;
  base.updated_by = in.updated_by;
  base.foto_attachment_id = in.foto_attachment_id;
  // The id is settled before the transaction, so the insert and the read back by id use the same
  // value.
  if (base.id.Empty()) base.id = kernel::uuidv7::MustNew();
  // Same rule as in CreateBase, which then finds a shift time set and changes nothing. A start of
  // 08:00 without an end stays that way in both places.
  if (!base.default_shift_start && !base.default_shift_end) {
    base.default_shift_start = kDefaultShiftStart;
    base.default_shift_end = kDefaultShiftEnd;
  }

  // The row, its contact roles and the read back in one transaction: a
  // failed read leaves no base behind.
  return core::db::ValueThrough(
      [&](const core::db::RowLocking::Body& body) { return repo_->InTransaction(ctx, body); },
      [&](const kernel::Context& tx) -> Result<BaseWriteResult> {
        // The body works on its own copy: CreateBase takes a mutable reference and WrittenBase
        // consumes the row, while the captured base stays intact.
        Base row = base;
        // CreateBase folds the key a second time, so a folded key must fold to itself.
        if (auto done = CreateBase(tx, row, *key); !done) {
          return WriteFailed(tx, "Create failed", done.error(), kernel::apperrors::ErrBaseCreateFailed);
        }
        auto written =
            WrittenBase(tx, *this, std::move(row), *key, "Create failed", kernel::apperrors::ErrBaseCreateFailed);
        // WrittenBase has already shaped this error as a BaseWriteError, so it is passed on
        // without a second wrapping.
        if (!written) return std::unexpected(written.error());
        return BaseWriteResult{.row = std::move(*written), .category_type = *key};
      });
}

// Input that needs no row is checked before the lock is taken. Under the lock the base is read,
// changed in memory, saved, offered to claim_photo and read back, all through the inner ctx. An
// error at any of these steps is returned from the locked body.
Result<BaseWriteResult> BaseService::UpdateDetailed(const kernel::Context& outer, const BaseUpdateInput& in) const {
  if (!repo_) return Refuse(500, "Update failed", "base service is not configured");
  auto key = NormalizeCategoryType(in.category_type);
  if (!key) return Refuse(422, "Validation error", "invalid base category type", "/data/attributes/base_category");
  if (in.id.Empty()) return Refuse(422, "Validation error", "uuid is invalid UUID", "/path/uuid");
  // The row is locked before it is read, and only the given fields change:
  // an update of other fields committed meanwhile stays.
  return core::db::Locked(*repo_, outer, in.id, [&](const kernel::Context& ctx) -> Result<BaseWriteResult> {
    auto read = GetBaseByID(ctx, in.id, *key);
    if (!read) return std::unexpected(read.error());
    if (!*read) return Refuse(404, "Not found", BaseNotFoundDetail(*key));
    Base base = std::move(**read);
    // Copied before the input is applied, because claim_photo and the result both need the old
    // photo after base has taken the new one.
    const Id previous_photo = base.foto_attachment_id;

    // An absent name keeps the stored one, while a given name of only blanks is refused before
    // anything is written.
    if (in.base_name) {
      std::string name = Trim(*in.base_name);
      if (name.empty()) return Refuse(422, "Validation error", "base cannot be empty", "/data/attributes/base");
      base.base_name = std::move(name);
    }
    // Unlike the name, these texts may be emptied: a given "  " is trimmed and stored as "", and
    // an absent value leaves the field as read.
    auto text = [](const std::optional<std::string>& given, std::string& field) {
      if (given) field = Trim(*given);
    };
    text(in.base_abbreviation, base.base_abbreviation);
    text(in.address, base.address);
    text(in.landline_number, base.landline_number);
    text(in.mobile_number, base.mobile_number);
    text(in.email, base.email);
    text(in.leg_time, base.leg_time);
    text(in.utc, base.utc);
    text(in.notes, base.notes);
    // Three cases: not given keeps the stored key, a number such as 20 replaces it, and a given
    // null clears it.
    if (in.sortkey_set) base.sortkey = in.sortkey_valid ? in.sortkey_value : std::nullopt;
    auto flag = [](const std::optional<bool>& given, bool& field) {
      if (given) field = *given;
    };
    flag(in.sms_alert, base.sms_alert);
    flag(in.checklist, base.checklist);
    flag(in.dry, base.dry);
    flag(in.control_center, base.control_center);
    flag(in.dul, base.dul);
    flag(in.is_active, base.is_active);
    // Start and end change independently, and no default is filled in: giving only an end keeps
    // the start that was read.
    if (in.default_shift_start) base.default_shift_start = in.default_shift_start;
    if (in.default_shift_end) base.default_shift_end = in.default_shift_end;
    // The flag separates an omitted list from an empty one. UpdateBase replaces the contact roles
    // with what base holds, so an omitted list must keep the ids read above, while a given empty
    // list removes that role's contacts.
    if (in.responsible_flight_rescuer_contact_ids_set) {
      base.responsible_flight_rescuer_contact_ids = CleanBaseContactIDs(in.responsible_flight_rescuer_contact_ids);
    }
    if (in.chief_physician_in_charge_contact_ids_set) {
      base.chief_physician_in_charge_contact_ids = CleanBaseContactIDs(in.chief_physician_in_charge_contact_ids);
    }
    if (in.foto_attachment_set) base.foto_attachment_id = in.foto_attachment_id;

    // Writes every column from base, which is why the input was laid over a full read instead of a
    // fresh Base.
    if (auto done = UpdateBase(ctx, base, *key); !done) {
      // Deleted since the read: nothing was written.
      if (done.error().Is(core::db::ErrNotFound())) return Refuse(404, "Not found", BaseNotFoundDetail(*key));
      return WriteFailed(ctx, "Update failed", done.error(), kernel::apperrors::ErrBaseUpdateFailed);
    }
    // Comes after the row is written and before the read back, still inside the transaction, so a
    // failed claim also undoes the update. It is called even when the photo did not change, with
    // the same id twice.
    if (in.claim_photo) {
      if (auto claimed = in.claim_photo(ctx, previous_photo, base.foto_attachment_id); !claimed) {
        return std::unexpected(claimed.error());
      }
    }
    // The last use of base, which is moved from here on; the result takes its row from the read
    // back.
    auto written =
        WrittenBase(ctx, *this, std::move(base), *key, "Update failed", kernel::apperrors::ErrBaseUpdateFailed);
    if (!written) return std::unexpected(written.error());
    return BaseWriteResult{
        .row = std::move(*written), .category_type = *key, .previous_foto_attachment_id = previous_photo};
  });
}

}  // namespace org
