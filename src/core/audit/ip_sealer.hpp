#pragma once
// What the audit log needs of client address sealing.
#include <string>
#include <string_view>

namespace core::audit {

// Seals client addresses before they are stored and opens them for the list.
// The identity module implements it over its secret protector
// (identity/sessions/client_ip.hpp).
class IPSealer {
 public:
  virtual ~IPSealer() = default;
  // The sealed text of an address, or "" when it cannot be sealed.
  virtual std::string Seal(std::string_view ip) const = 0;
  // The address a stored text stands for; what cannot be opened is shown as
  // stored. At most 45 bytes.
  virtual std::string Open(std::string_view stored) const = 0;
};

}  // namespace core::audit
