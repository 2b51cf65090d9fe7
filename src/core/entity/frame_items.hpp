/*
 * Serves the create, update, delete and get routes of an entity. A create or update body is
 * decoded and validated first, then applied to a row and handed to the hooks and checks inside the
 * transaction that writes it. That row is read back before the commit, and the answer is rendered
 * from it once the transaction is over. A refusal made inside the transaction is kept aside and
 * returned afterwards, ahead of any handling of store errors. The fields, their specs and the
 * decoded inputs share one index, so position i means the same field in each.
 */
#pragma once
// The entity frame's item routes, create, get, update and delete: the body
// decoded by the fields' kinds and checked by their rules, the write hooks
// and checks around the store's write, the answer of the row read back, and
// the error answers through the entity's error family.
// What each member promises is said where core/entity/frame_class.hpp
// declares it.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/frame_class.hpp"
#include "core/entity/routes.hpp"
#include "kernel/dependency.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/log.hpp"
#include "kernel/translate.hpp"

namespace core::entity {

namespace detail {

// While it lives, the exchange's context is tx: what a hook given the
// exchange reads or writes joins the transaction.
class InsideTransaction {
 public:
  // The old context is copied before the body replaces it, so the destructor has something to
  // restore.
  InsideTransaction(kernel::http::Exchange& ex, const kernel::Context& tx) : ex_(ex), outside_(ex.Ctx()) {
    ex_.SetCtx(tx);
  }
  // Runs on every way out of the transaction's callback, an early return included, so the
  // handler's later steps find the exchange with its own context and not one of a finished
  // transaction.
  ~InsideTransaction() { ex_.SetCtx(outside_); }
  InsideTransaction(const InsideTransaction&) = delete;
  InsideTransaction& operator=(const InsideTransaction&) = delete;

 private:
  kernel::http::Exchange& ex_;
  kernel::Context outside_;
};

}  // namespace detail

// Type and rule refusals are gathered into one 422, while the blank check and Apply come later and
// each answer on their own. Nothing touches the database until the body has passed these. The
// transaction then runs before_write, the write check, the insert, the before-commit hook and the
// read back, in that order.
template <class R>
kernel::Result<void> Frame<R>::HandleCreate(kernel::http::Exchange& ex) const {
  auto body = DecodeBody(ex.Req().body);
  if (!body) return InvalidJSON(ex, body.error());
  std::vector<parts::ErrorObject> errors;
  if (auto bad = parts::CheckType(body->type, e_.type, "create")) errors.push_back(std::move(*bad));
  CheckRules(*body, Write::Create, errors);
  if (!errors.empty()) return ValidatorErrors(ex, 422, std::move(errors));

  // CheckRules compares a required text with the empty string only, so a value of two spaces gets
  // past it. Trimmed here it is empty, and the entity's own blank refusal answers alone, for the
  // first such field.
  if (const auto& blank = e_.rules.blank_required) {
    for (std::size_t i = 0; i < e_.fields.size(); ++i) {
      const auto& in = body->inputs[i];
      if (specs_[i].required && specs_[i].kind == Kind::Text && in.Given() && parts::Trim(in.text).empty()) {
        return Errors(ex, 422, {*blank});
      }
    }
  }
  R r{};
  errors = Apply(*body, r, Write::Create);
  if (!errors.empty()) return Errors(ex, 422, std::move(errors));
  // Set after Apply, so that no attribute of the body can decide who the authors are.
  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  r.created_by = r.updated_by = actor;
  // The checks run in the write's own transaction, as the update's do: a
  // check that reads the rows the new one names with a locking read holds
  // them until the insert commits, so that a delete of one either sees the
  // new row or is seen by the check.
  parts::AnsweredInside refused;
  bool attempted = false;  // the checks passed and the row was written
  Page<R> shown;           // the answer's row, read back before the commit
  auto done = core::db::WithTransaction(ex.Ctx(), *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    const detail::InsideTransaction inside(ex, tx);
    if (e_.hooks.before_write) {
      if (auto errors = e_.hooks.before_write(tx, Write::Create, r); !errors.empty()) {
        return refused.Refuse(Errors(ex, 422, FirstOnly(std::move(errors))));
      }
    }
    // An engaged answer stops the write even when the result inside it is a success, since that
    // only says the response was written.
    if (auto answer = Check(ex, Write::Create, r)) return refused.Refuse(std::move(*answer));
    attempted = true;
    if (auto written = Create(tx, r); !written) return written;
    if (auto claimed = BeforeCommit(tx, Change::Create, nullptr, r); !claimed) return claimed;
    return ReadBack(tx, r, shown);
  });
  // Must come before the tests of done: a refusal already has its answer and must not reach the
  // failure hook or be answered again as a store failure.
  if (refused) return refused.Answer();
  // A refusal by a hook or check never gets here. The hook hears only of failures from the insert
  // onwards, including those of the before-commit hook and the read back.
  if (!done && attempted) WriteFailed(ex.Ctx(), Write::Create, r);
  if (done) AfterCommit(ex.Ctx(), Change::Create, nullptr, r);
  if (!done) {
    return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Create failed", "CREATE_FAILED", done.error());
  }
  return SendResource(ex, 201, shown);
}

// The path id, the body and the request's scope are settled before the transaction opens. Inside
// it the steps depend on their order: lock, read, copy for the hooks, apply the body, set the
// editor, run the checks, write, read back.
template <class R>
kernel::Result<void> Frame<R>::HandleUpdate(kernel::http::Exchange& ex) const {
  const std::string_view path_id = ex.Param(e_.routes.param);
  auto id = Id::Parse(path_id);
  if (!id) return InvalidPathId(ex);
  auto body = DecodeBody(ex.Req().body);
  if (!body) return InvalidJSON(ex, body.error());
  {
    std::vector<parts::ErrorObject> errors;
    // Only the action handed to the type check changes; the rules below are still those of an
    // update.
    const char* action = e_.rules.update_takes_create_type ? "create" : "update";
    if (auto bad = parts::CheckType(body->type, e_.type, action)) errors.push_back(std::move(*bad));
    CheckRules(*body, Write::Update, errors);
    if (!errors.empty()) return ValidatorErrors(ex, 422, std::move(errors));
  }
  if (e_.rules.update_checks_id) {
    // A missing id counts as a blank one. The comparison is of text and not of parsed ids, so the
    // same UUID in another letter case, or with spaces around it, is refused as not matching.
    const std::string given = body->id.value_or("");
    if (parts::Trim(given).empty()) return Errors(ex, 422, {parts::Invalid("id is required", "/data/id")});
    if (given != path_id) {
      return Errors(ex, 422, {parts::Invalid("id does not match path " + e_.routes.param, "/data/id")});
    }
  }
  if (e_.rules.update_needs_attribute) {
    bool any = false;
    for (std::size_t i = 0; i < e_.fields.size(); ++i) {
      const auto& in = body->inputs[i];
      // Attributes that are not writable do not count, so a body naming only those is refused.
      // Whether an explicit null counts is the entity's choice, made in NullCounts.
      any = any || (e_.fields[i].writable && (in.Given() || (in.state == Decoded::State::Null && NullCounts(i))));
    }
    if (!any) {
      return Errors(ex, 422, {parts::Invalid("at least one attribute must be provided", "/data/attributes")});
    }
  }
  auto scope = ScopeOf(ex);
  if (!scope) {
    return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Update failed", "UPDATE_FAILED", scope.error());
  }
  // The row is locked and read in the write's own transaction, and the body
  // applied to it as it is now: a change another update committed meanwhile
  // stays, and one that comes later waits for this one and applies to its
  // result. The hooks given the exchange join the transaction too.
  R r{};
  std::optional<R> before;
  parts::AnsweredInside refused;
  bool attempted = false;  // the checks passed and the row was written
  Page<R> shown;           // the answer's row, read back before the commit
  auto done = core::db::WithTransaction(ex.Ctx(), *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    const detail::InsideTransaction inside(ex, tx);
    auto answered = [&](kernel::Result<void> answer) { return refused.Refuse(std::move(answer)); };
    auto locked = LockRow(tx, *id, *scope);
    if (!locked) return std::unexpected(locked.error());
    // A row outside the request's scope gets the same 404 as one that does not exist.
    if (!*locked) return answered(NotFound(ex));
    auto read = Get(tx, *id, *scope);
    if (!read) return std::unexpected(read.error());
    if (!*read) return answered(NotFound(ex));
    r = std::move(**read);
    // Copied before Apply changes r, and only when a hook will receive it. Without such a hook
    // before stays empty and the later calls pass a null pointer.
    if (e_.hooks.after_commit_from || e_.hooks.before_commit_from) before = r;

    if (auto errors = Apply(*body, r, Write::Update); !errors.empty())
      return answered(Errors(ex, 422, std::move(errors)));
    // Has to follow the read, which fills r with the stored row and with it the previous editor.
    r.updated_by = kernel::handlers::ActorUserID(ex.Values());
    if (e_.hooks.before_write) {
      if (auto errors = e_.hooks.before_write(tx, Write::Update, r); !errors.empty()) {
        return answered(Errors(ex, 422, FirstOnly(std::move(errors))));
      }
    }
    if (auto answer = Check(ex, Write::Update, r)) return answered(std::move(*answer));
    attempted = true;
    if (auto written = Update(tx, r, *scope); !written) return written;
    if (auto claimed = BeforeCommit(tx, Change::Update, before ? &*before : nullptr, r); !claimed) return claimed;
    return ReadBack(tx, r, shown);
  });
  if (refused) return refused.Answer();
  if (!done && attempted) WriteFailed(ex.Ctx(), Write::Update, r);
  // An ErrNotFound from the write means that the row was gone by then, so it is answered as 404
  // and not as a failed update. The failure hook has already run at this point.
  if (!done && done.error().Is(core::db::ErrNotFound())) return NotFound(ex);
  if (done) AfterCommit(ex.Ctx(), Change::Update, before ? &*before : nullptr, r);
  if (!done) {
    return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Update failed", "UPDATE_FAILED", done.error());
  }
  return SendResource(ex, 200, shown);
}

// Deleting an id that has no live row under the scope is answered like a real deletion, but the
// after-commit hooks are not run for it.
template <class R>
kernel::Result<void> Frame<R>::HandleDelete(kernel::http::Exchange& ex) const {
  auto id = Id::Parse(ex.Param(e_.routes.param));
  if (!id) return InvalidPathId(ex);
  auto scope = ScopeOf(ex);
  if (!scope) {
    return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Delete failed", "DELETE_FAILED", scope.error());
  }
  // The hooks receive this stand-alone record, which carries the id and the deleting user and
  // otherwise default values. What the row held before is passed separately, as before.
  R gone{};
  gone.id = *id;
  gone.deleted_by = kernel::handlers::ActorUserID(ex.Values());
  std::optional<R> before;
  if (e_.hooks.after_commit_from) {
    // What the hook is told the row was: a failed read fails the delete
    // before anything is written.
    auto read = GetPage(ex.Ctx(), gone.id, *scope);
    if (!read) {
      return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Delete failed", "DELETE_FAILED", read.error());
    }
    if (!read->rows.empty()) before = std::move(read->rows.front());
  }
  auto removed = DeleteRow(ex.Ctx(), gone.id, gone.deleted_by, *scope);
  // Starts as a success, so a delete that found no row leaves it untouched and goes on to the
  // normal answer.
  kernel::Result<void> done;
  if (!removed) done = std::unexpected(removed.error());
  if (removed && *removed) AfterCommit(ex.Ctx(), Change::Delete, before ? &*before : nullptr, gone);
  if (!done) {
    // A family that translates its store failures answers a conflict by the translation too.
    const auto* conflict = kernel::apperrors::AsDeleteConflict(done.error());
    // Without a translation module the conflict's own message is shown under the entity's conflict
    // status: 409 is titled "Conflict", any other status "Delete failed".
    if (conflict && e_.errors.translate.module.empty()) {
      const int status = e_.rules.conflict_status;
      return Errors(
          ex, status,
          {parts::ErrorObject{.title = status == 409 ? "Conflict" : "Delete failed", .detail = conflict->Message()}});
    }
    return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Delete failed", "DELETE_FAILED", done.error());
  }
  if (e_.routes.nested_delete) {
    parts::SendDocument(ex.Res(), 200, "{\"data\":" + parts::DeletedResource(e_.type) + "}");
  } else {
    parts::SendDeleted(ex.Res(), e_.type);
  }
  return {};
}

// The scope is part of the read's condition, so a row outside it comes back as an empty page and
// is answered 404.
template <class R>
kernel::Result<void> Frame<R>::HandleGet(kernel::http::Exchange& ex) const {
  auto id = Id::Parse(ex.Param(e_.routes.param));
  if (!id) return InvalidPathId(ex);
  auto scope = ScopeOf(ex);
  if (!scope) return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Get failed", "GET_FAILED", scope.error());
  auto page = GetPage(ex.Ctx(), *id, *scope);
  if (!page) return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "Get failed", "GET_FAILED", page.error());
  if (page->rows.empty()) return NotFound(ex);
  return SendResource(ex, 200, *page);
}

// The general codes are put on the objects before the family's writer gets them, and only on the
// routes where they hold.
template <class R>
kernel::Result<void> Frame<R>::Errors(kernel::http::Exchange& ex, int status,
                                      std::vector<parts::ErrorObject> objects) const {
  if (parts::GeneralCodes(e_.errors, ex)) ApplyCodes(Codes::General, status, objects);
  return parts::WriteErrors(ex.Res(), e_.errors, family_fields_, status, std::move(objects));
}

// The validator codes go on first, then the objects take the common path through Errors, where the
// general codes may still be applied.
template <class R>
kernel::Result<void> Frame<R>::ValidatorErrors(kernel::http::Exchange& ex, int status,
                                               std::vector<parts::ErrorObject> objects) const {
  ApplyCodes(e_.errors.validator_codes, status, objects);
  return Errors(ex, status, std::move(objects));
}

// A stored field that is not writable is still decoded, so CheckRules can judge it, though Apply
// never assigns it. The normalize member points into f, so the field must stay in place for as
// long as the spec is used.
template <class R>
parts::AttributeSpec Frame<R>::SpecOf(const Field<R>& f) {
  return {.json = f.json,
          .kind = f.kind,
          .bits = f.column.bits,
          .is_unsigned = f.column.kind == core::db::ColumnKind::Uint,
          // Hidden, database-assigned and shown-only (computed, joined)
          // fields are never read from bodies.
          .skip = f.hidden || f.assigned || !(f.writable || f.Stored()),
          .trim = f.trim,
          .required = f.required,
          .blank_refused = f.blank_refused,
          .clears_on_null = f.null_clears || f.kind == Kind::Number || !f.column_backed,
          .scale = f.scale,
          .message = f.message,
          .normalize = f.normalize ? &f.normalize : nullptr};
}

// A field that fails the required test gets that one refusal and its other rules are skipped. An
// empty text fails it just as an absent value does. On an update a field that is merely required
// may be left out; only required_always insists.
template <class R>
void Frame<R>::CheckRules(const parts::Body& body, Write write, std::vector<parts::ErrorObject>& errors) const {
  for (std::size_t i = 0; i < e_.fields.size(); ++i) {
    const auto& f = e_.fields[i];
    const auto& in = body.inputs[i];
    const bool required = write == Write::Create ? f.required : f.required_always;
    if (required && (!in.Given() || (f.kind == Kind::Text && in.text.empty()))) {
      errors.push_back(parts::RuleFailure(f.json, "required"));
      continue;
    }
    const auto& plan = write == Write::Create ? f.create_rules : f.update_rules;
    // The plan also sees inputs that were not given, because only the required test above skips a
    // field.
    if (plan) parts::CheckRules(specs_[i], *plan, in, write, errors);
  }
}

// With Clearing, a null counts only where Apply would act on it: a null number is enough for the
// update, a null in a column-backed text without null_clears is not.
template <class R>
bool Frame<R>::NullCounts(std::size_t i) const {
  switch (e_.rules.update_nulls) {
    case Rules::Nulls::Count:
      return true;
    case Rules::Nulls::Ignore:
      return false;
    case Rules::Nulls::Clearing:
      break;
  }
  return specs_[i].clears_on_null;
}

// With fields a, b, c and c named, the result is 2, 0, 1. A name that matches no field adds
// nothing, and fields left unnamed keep their declared order, so none goes unchecked. A name given
// twice would put its index in twice.
template <class R>
std::vector<std::size_t> Frame<R>::CheckOrderOf(const std::vector<std::string>& named) const {
  std::vector<std::size_t> order;
  for (const auto& json : named) {
    for (std::size_t i = 0; i < e_.fields.size(); ++i) {
      if (e_.fields[i].json == json) order.push_back(i);
    }
  }
  for (std::size_t i = 0; i < e_.fields.size(); ++i) {
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  }
  return order;
}

template <class R>
std::vector<parts::ErrorObject> Frame<R>::FirstOnly(std::vector<parts::ErrorObject> refused) const {
  if (e_.rules.first_refusal_only && refused.size() > 1) refused.resize(1);
  return refused;
}

// For each writable field the steps are: clearing when absent, the field's own refusal on the
// input as decoded, null handling, preparation, assignment. The order matters because a null must
// be dealt with before PrepareInput, and assign must get the prepared value.
template <class R>
std::vector<parts::ErrorObject> Frame<R>::Apply(const parts::Body& body, R& r, Write write) const {
  std::vector<parts::ErrorObject> errors;
  // Assignments go to a copy, so a refusal at the third field does not leave the first two changed
  // in r.
  R changed = r;
  for (const std::size_t i : write == Write::Create ? create_order_ : update_order_) {
    const auto& f = e_.fields[i];
    // A copy, because the body is const and PrepareInput works on the input that is assigned
    // afterwards.
    Decoded in = body.inputs[i];
    if (!f.writable) continue;
    // Here leaving the attribute out of an update is itself a change: the field is assigned an
    // empty input. A create skips this and keeps the value r came with.
    if (write == Write::Update && f.cleared_when_absent && !in.Given()) {
      f.assign(changed, Decoded{});
      continue;
    }
    if (f.refuse && in.Given()) {
      if (auto refused = f.refuse(in)) {
        errors.push_back(std::move(*refused));
        if (e_.rules.first_refusal_only) break;
        continue;
      }
    }
    if (in.state == Decoded::State::Null) {
      // On a create, a null for a column-backed field is ignored and the initial value stays. On
      // an update it is assigned only when the spec clears on null; otherwise the stored value
      // stays and no error is raised.
      if (!f.column_backed || (write == Write::Update && specs_[i].clears_on_null)) f.assign(changed, in);
      continue;
    }
    if (!in.Given()) continue;
    if (auto refused = parts::PrepareInput(specs_[i], in, write)) {
      errors.push_back(std::move(*refused));
      if (e_.rules.first_refusal_only) break;
      continue;
    }
    f.assign(changed, in);
  }
  if (errors.empty()) r = std::move(changed);
  return errors;
}

// The outer optional says whether to stop, the inner result how the answering went. A hook that
// has already written its response sets answered, and gets a plain success back so that nothing
// more is written.
template <class R>
std::optional<kernel::Result<void>> Frame<R>::Check(kernel::http::Exchange& ex, Write write, R& r) const {
  if (!e_.hooks.write_check) return std::nullopt;
  auto refused = e_.hooks.write_check(ex, write, r);
  if (!refused) return std::nullopt;
  if (refused->answered) return kernel::Result<void>();
  return Errors(ex, refused->status, std::move(refused->errors));
}

// Called after the transaction has ended, with the exchange's own context, so the row it is given
// is the one that was attempted and not one known to be stored.
template <class R>
void Frame<R>::WriteFailed(const kernel::Context& ctx, Write write, const R& row) const {
  if (e_.hooks.write_failed) e_.hooks.write_failed(ctx, write, row);
}

// An error returned here becomes the result of the transaction's callback, so this hook can still
// stop a write whose statements have succeeded.
template <class R>
kernel::Result<void> Frame<R>::BeforeCommit(const kernel::Context& tx, Change change, const R* before,
                                            const R& row) const {
  if (!e_.hooks.before_commit_from) return {};
  return e_.hooks.before_commit_from(tx, change, before, row);
}

template <class R>
void Frame<R>::AfterCommit(const kernel::Context& request_ctx, Change change, const R* before, const R& row) const {
  const auto ctx = kernel::dependency::BestEffort(request_ctx, kernel::dependency::Step::kAfterCommit);
  kernel::Result<void> done;
  if (e_.hooks.after_commit) done = e_.hooks.after_commit(ctx, change, row);
  // Runs only when after_commit succeeded or is not declared; a failure of the first hook skips
  // the second, and one warning is logged.
  if (done && e_.hooks.after_commit_from) done = e_.hooks.after_commit_from(ctx, change, before, row);
  if (!done) {
    kernel::log::Default().Warn("after-commit step failed",
                                {{"type", std::string(e_.type)}, {"id", row.id.ToString()}, {"error", done.error().Message()}});
  }
}

// The read carries no scope, unlike the update's own: a change that moves the row out of the
// request's scope is still answered with the row as stored.
template <class R>
kernel::Result<void> Frame<R>::ReadBack(const kernel::Context& tx, const R& written, Page<R>& shown) const {
  auto back = GetPage(tx, written.id);
  if (!back) return std::unexpected(back.error());
  if (!back->rows.empty()) {
    shown = std::move(*back);
  } else {
    // A row outside the reads' own view (a store of its own): as written.
    shown = Page<R>{};
    shown.rows.push_back(written);
    // This page was not built by a read, so the user names that its fields show have to be fetched
    // here, while the transaction is still open.
    if (auto named = LookUpUserNames(tx, shown); !named) return named;
  }
  return {};
}

// The page must hold exactly one row: none would leave the data empty, and two would be rendered
// with a comma between them, outside any array. With nesting the text passed on is
// {"data":<resource>}.
template <class R>
kernel::Result<void> Frame<R>::SendResource(kernel::http::Exchange& ex, int status, const Page<R>& page) const {
  std::string data = e_.routes.nested ? "{\"data\":" : "";
  Render(data, page);
  if (e_.routes.nested) data += '}';
  parts::SendDocument(ex.Res(), status, data);
  return {};
}

// A parameter called id gives "id is invalid UUID" at /path/id. A declared refusal text replaces
// the sentence but not the pointer.
template <class R>
kernel::Result<void> Frame<R>::InvalidPathId(kernel::http::Exchange& ex) const {
  const std::string& p = e_.routes.param;
  const std::string& text = e_.routes.param_refusal;
  return Errors(ex, 422, {parts::Invalid(text.empty() ? p + " is invalid UUID" : text, "/path/" + p)});
}

template <class R>
kernel::Result<void> Frame<R>::InvalidJSON(kernel::http::Exchange& ex, const kernel::Error& err) const {
  return Errors(ex, 400, {parts::ErrorObject{.title = "Invalid JSON", .detail = err.Message()}});
}

template <class R>
kernel::Result<void> Frame<R>::NotFound(kernel::http::Exchange& ex) const {
  return Errors(ex, 404, {parts::ErrorObject{.title = "Not found", .detail = not_found_}});
}

}  // namespace core::entity
