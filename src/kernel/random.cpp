#include "kernel/random.hpp"

#include <climits>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace kernel::random {

Result<std::vector<std::uint8_t>> Bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > static_cast<std::size_t>(INT_MAX)) return Fail("read random bytes: request too large");
  if (n == 0 || RAND_bytes(out.data(), static_cast<int>(n)) == 1) return out;
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Fail(std::string("read random bytes: ") + buf);
}

}  // namespace kernel::random
