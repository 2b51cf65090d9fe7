/*
 * Fills buffers through RAND_bytes and turns its failure into an Error with OpenSSL's reason.
 */
#include "kernel/random.hpp"

#include <climits>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace kernel::random {

Result<void> Fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length, which a larger size would overflow.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return Fail("read random bytes: request too large");
  // An empty span succeeds without calling OpenSSL.
  if (out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Fail(std::string("read random bytes: ") + buf);
}

Result<std::vector<std::uint8_t>> Bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (auto r = Fill(out); !r) return Fail(r.error());
  return out;
}

}  // namespace kernel::random
