#pragma once
// Display names of users for the created_by, updated_by and deleted_by texts
// of the handlers.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace kernel::userctx {

class UserNameGetter {
 public:
  virtual ~UserNameGetter() = default;
  virtual Result<std::string> GetLastName(const Context& ctx, const Id& user_id) = 0;
};

// A getter that can also give the full name derives from this as well.
class UserFullNameGetter {
 public:
  virtual ~UserFullNameGetter() = default;
  virtual Result<std::string> GetFullName(const Context& ctx, const Id& user_id) = 0;
};

// A getter that can answer many ids with one lookup derives from this as well.
class UserNamesGetter {
 public:
  virtual ~UserNamesGetter() = default;
  // The display names of the ids it knows; ids it does not know are left out.
  virtual Result<std::unordered_map<Id, std::string>> GetDisplayNames(const Context& ctx, std::span<const Id> ids) = 0;
};

// A child context carrying a request-scoped getter under userctx's own key.
Context WithGetter(const Context& ctx, std::shared_ptr<UserNameGetter> getter);

// The request value "userctx-getter" (a std::shared_ptr<UserNameGetter>) when
// ctx offers request values holding one, else the getter of WithGetter, else
// nullptr.
std::shared_ptr<UserNameGetter> GetGetter(const Context& ctx);

// The first non-empty, error-free answer of the request-scoped getter, then
// of the process-wide one, each asked for the full name before the last name;
// "" for an empty id or when none answers.
std::string GetDisplayName(const Context& ctx, const Id& user_id);

// GetDisplayName of every id at once: one lookup per getter that offers
// UserNamesGetter (else one per id). Ids without a name are left out.
std::unordered_map<Id, std::string> GetDisplayNames(const Context& ctx, std::span<const Id> ids);
// GetDisplayNames for an answer that must not show less than the names: a
// failure of the user store (kernel/dependency.hpp) is the lookup's error.
Result<std::unordered_map<Id, std::string>> LookUpDisplayNames(const Context& ctx, std::span<const Id> ids);

// A user's full name from the first and last name of the users row, each
// exactly as stored (no trimming): both joined by one blank when both are
// set, else the one that is set, else empty.
std::string FullName(std::string_view first_name, std::string_view last_name);
// The display name as the process-wide lookup gives it: FullName, or
// "(Unknown)" when it is empty, and for an id without a row (pass empty
// texts). Lists that read the names with their rows use it.
std::string DisplayName(std::string_view first_name, std::string_view last_name);

// Start-up installs the process-wide getter once, before requests are served.
void WireUserNameGetter(std::shared_ptr<UserNameGetter> getter);
// The process-wide getter, or nullptr before start-up installed it.
std::shared_ptr<UserNameGetter> GlobalUserNameGetter();

}  // namespace kernel::userctx
