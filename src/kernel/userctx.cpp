/*
 * Resolves user ids to names by asking up to two getters in a fixed order: the one belonging to
 * the request, then the process-wide one held in an atomic pointer. The single lookup goes through
 * Ask, which swallows errors; the bulk lookups share Collect and differ only in whether a failure
 * of the user store is returned. What a getter can do beyond the last name is found at run time by
 * dynamic_cast.
 */
#include "kernel/userctx.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "kernel/dependency.hpp"

namespace kernel::userctx {
namespace {

const ContextKey kGetterKey{"userctx-getter"};

// The atomic shared_ptr lets request threads load the getter while another thread stores one; the
// function-local static is built on first use, whatever the order of static initialisation.
std::atomic<std::shared_ptr<UserNameGetter>>& Global() {
  static std::atomic<std::shared_ptr<UserNameGetter>> getter;
  return getter;
}

// The cast matches the exact stored type, so a shared_ptr to a derived getter class is not found
// and counts as no getter.
std::shared_ptr<UserNameGetter> GetterIn(const std::any& value) {
  const auto* getter = std::any_cast<std::shared_ptr<UserNameGetter>>(&value);
  return getter ? *getter : nullptr;
}

// The full name when the getter offers one, else the last name; "" when
// neither comes without error.
std::string Ask(UserNameGetter& getter, const Context& ctx, const Id& id) {
  if (auto* full = dynamic_cast<UserFullNameGetter*>(&getter)) {
    if (auto name = full->GetFullName(ctx, id); name && !name->empty()) return *name;
  }
  if (auto name = getter.GetLastName(ctx, id); name && !name->empty()) return *name;
  return "";
}

// The names of ids, the request's getter first, then the process-wide one.
// A failure of the user store fails the whole when strict, else the names
// it would have given are left out; any other error of a getter leaves the
// name to the next getter.
Result<std::unordered_map<Id, std::string>> Collect(const Context& ctx, std::span<const Id> ids, bool strict) {
  std::unordered_map<Id, std::string> names;
  const auto failed = [strict](const Error& err) { return strict && dependency::HoldsDependencyFailure(err); };
  for (const auto& getter : {GetGetter(ctx), GlobalUserNameGetter()}) {
    if (!getter) continue;
    std::vector<Id> missing;
    for (const Id& id : ids) {
      // Skips empty ids, ids already named and repeats: {A, A, empty, B} with A named by the first
      // getter leaves only B for the second. The search is linear, so the cost grows with the
      // square of the distinct ids.
      if (!id.Empty() && !names.contains(id) && std::find(missing.begin(), missing.end(), id) == missing.end()) {
        missing.push_back(id);
      }
    }
    if (missing.empty()) break;
    if (auto* many = dynamic_cast<UserNamesGetter*>(getter.get())) {
      auto found = many->GetDisplayNames(ctx, missing);
      if (!found && failed(found.error())) return std::unexpected(found.error());
      if (found) {
        for (auto& [id, name] : *found) {
          if (!name.empty()) names.try_emplace(id, std::move(name));
        }
      }
      // A getter with the bulk lookup is not asked id by id as well; what it failed on or left out
      // goes to the next getter.
      continue;
    }
    for (const Id& id : missing) {
      if (auto* full = dynamic_cast<UserFullNameGetter*>(getter.get())) {
        auto name = full->GetFullName(ctx, id);
        if (!name && failed(name.error())) return std::unexpected(name.error());
        if (name && !name->empty()) {
          names.emplace(id, std::move(*name));
          continue;
        }
      }
      auto name = getter->GetLastName(ctx, id);
      if (!name && failed(name.error())) return std::unexpected(name.error());
      if (name && !name->empty()) names.emplace(id, std::move(*name));
    }
  }
  return names;
}

}  // namespace

Context WithGetter(const Context& ctx, std::shared_ptr<UserNameGetter> getter) {
  return ctx.WithValue(kGetterKey, std::move(getter));
}

std::shared_ptr<UserNameGetter> GetGetter(const Context& ctx) {
  if (const RequestValues* values = ctx.Values()) {
    if (const std::any* v = values->Get("userctx-getter")) {
      // A null pointer or a value of another type under this name falls through to the getter
      // stored by WithGetter.
      if (auto getter = GetterIn(*v)) return getter;
    }
  }
  if (const std::any* v = ctx.Value(kGetterKey)) return GetterIn(*v);
  return nullptr;
}

std::string GetDisplayName(const Context& ctx, const Id& user_id) {
  if (user_id.Empty()) return "";
  for (const auto& getter : {GetGetter(ctx), GlobalUserNameGetter()}) {
    if (!getter) continue;
    if (std::string name = Ask(*getter, ctx, user_id); !name.empty()) return name;
  }
  return "";
}

std::unordered_map<Id, std::string> GetDisplayNames(const Context& ctx, std::span<const Id> ids) {
  // Collect returns an error only when strict, so the empty map here merely satisfies the Result
  // type.
  return Collect(ctx, ids, false).value_or(std::unordered_map<Id, std::string>{});
}

Result<std::unordered_map<Id, std::string>> LookUpDisplayNames(const Context& ctx, std::span<const Id> ids) {
  return Collect(ctx, ids, true);
}

std::string FullName(std::string_view first_name, std::string_view last_name) {
  if (first_name.empty()) return std::string(last_name);
  if (last_name.empty()) return std::string(first_name);
  return std::string(first_name) + " " + std::string(last_name);
}

std::string DisplayName(std::string_view first_name, std::string_view last_name) {
  std::string name = FullName(first_name, last_name);
  return name.empty() ? std::string("(Unknown)") : name;
}

void WireUserNameGetter(std::shared_ptr<UserNameGetter> getter) { Global().store(std::move(getter)); }

std::shared_ptr<UserNameGetter> GlobalUserNameGetter() { return Global().load(); }

}  // namespace kernel::userctx
