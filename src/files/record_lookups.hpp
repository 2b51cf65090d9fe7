#pragma once
// What the entity image endpoints read of the records whose pictures they
// store: the few fields that name a record's folder. The owning modules
// (helicopters, bases, users, DUL notices) implement these and start-up
// plugs them in; a missing one makes the endpoints answer 503.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace files {

struct HelicopterRecord {
  std::string designation;
};

struct BaseRecord {
  std::string base_name;
};

struct UserRecord {
  std::string username;
  std::string first_name;
  std::string last_name;
};

struct DULRecord {
  std::string name;
};

class HelicopterLookup {
 public:
  virtual ~HelicopterLookup() = default;
  // The helicopter, or none.
  virtual kernel::Result<std::optional<HelicopterRecord>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
};

class BaseLookup {
 public:
  virtual ~BaseLookup() = default;
  // The live base of that category ("hems" or "regular"), or none.
  virtual kernel::Result<std::optional<BaseRecord>> GetBaseByID(const kernel::Context& ctx, const Id& id,
                                                                std::string_view category) = 0;
};

class UserLookup {
 public:
  virtual ~UserLookup() = default;
  // The user, or none.
  virtual kernel::Result<std::optional<UserRecord>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
};

class DULLookup {
 public:
  virtual ~DULLookup() = default;
  // The live DUL notice, or none.
  virtual kernel::Result<std::optional<DULRecord>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
};

// Whether a user holds a permission key through one of their roles.
using PermissionCheck = std::function<kernel::Result<bool>(const kernel::Context&, const Id& user, std::string_view key)>;

}  // namespace files
