#include "kernel/uuid.hpp"

#include <array>
#include <chrono>
#include <cstring>

#include "kernel/random.hpp"

namespace kernel::uuidv7 {

Result<Id> New() {
  std::uint8_t bits[10];
  if (auto r = random::Fill(bits); !r) return Fail(r.error());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  Id::Bytes id{};
  for (int i = 0; i < 6; ++i) id[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  id[6] = static_cast<std::uint8_t>(0x70 | (bits[0] & 0x0F));
  id[7] = bits[1];
  id[8] = static_cast<std::uint8_t>(0x80 | (bits[2] & 0x3F));
  for (int i = 9; i < 16; ++i) id[i] = bits[i - 6];
  return Id(id);
}

Id MustNew() {
  auto id = New();
  if (!id) throw RandomSourceFailure(id.error().Message());
  return *id;
}

std::string NewV4String() {
  // Every request takes one, and the random source takes a process-wide lock
  // per call (OpenSSL 3.0): so each thread keeps a reserve of random bytes
  // for kReserveIds identifiers, refilled in one call, and wipes what it
  // hands out.
  constexpr std::size_t kReserveIds = 256;
  struct Reserve {
    std::array<std::uint8_t, 16 * kReserveIds> bytes;
    std::size_t used = sizeof bytes;
  };
  thread_local Reserve reserve;
  if (reserve.used == reserve.bytes.size()) {
    if (auto r = random::Fill(reserve.bytes); !r) {
      throw RandomSourceFailure(r.error().Message());
    }
    reserve.used = 0;
  }
  Id::Bytes b;
  std::memcpy(b.data(), reserve.bytes.data() + reserve.used, b.size());
  std::memset(reserve.bytes.data() + reserve.used, 0, b.size());
  reserve.used += b.size();
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return Id(b).ToString();
}

}  // namespace kernel::uuidv7
