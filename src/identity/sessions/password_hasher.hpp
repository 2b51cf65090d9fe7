#pragma once
// Secret hashing for passwords and security PINs: Argon2id (RFC 9106,
// version 0x13, no secret key, no associated data) over the secret followed
// directly by the pepper, with a fresh 16-byte salt. The parameters and the
// pepper are not stored with the hash; every check uses the ones in force.
//
//   identity::PasswordHasher hasher({.time = 1, .memory_kb = 65536, .threads = 4, .key_len = 32}, pepper);
//   auto hashed = hasher.Hash("s3cret");                      // Result<HashedSecret>
//   bool ok = hasher.Verify("s3cret", hashed->hash, hashed->salt);
//
// One computation takes memory_kb KiB; at most max_concurrent computations
// run at once and further callers wait for a slot (they are not refused).
// One hasher serves any number of threads.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"

namespace identity {

struct HashParams {
  std::uint32_t time = 1;  // passes
  std::uint32_t memory_kb = 65536;
  std::uint32_t threads = 4;   // lanes
  std::uint32_t key_len = 32;  // output bytes
};

struct HashedSecret {
  std::vector<std::uint8_t> hash;
  std::vector<std::uint8_t> salt;  // 16 bytes
};

class PasswordHasher {
 public:
  // max_concurrent 0: the number of hardware threads (at least 1).
  PasswordHasher(HashParams params, std::string pepper, std::size_t max_concurrent = 0);

  // A fresh salt from the system's cryptographic random source and the hash;
  // fails when the random source or Argon2 does.
  kernel::Result<HashedSecret> Hash(std::string_view secret) const;

  // False for an empty stored hash or salt, for a computed hash of another
  // length than the stored one, and when Argon2 fails; otherwise a
  // constant-time comparison of every byte.
  bool Verify(std::string_view secret, std::span<const std::uint8_t> stored_hash,
              std::span<const std::uint8_t> stored_salt) const;

  std::size_t MaxConcurrent() const { return max_concurrent_; }
  // The most computations that have run at the same time so far.
  std::size_t PeakConcurrent() const;
  // The Argon2 computations begun so far (by Hash and Verify).
  std::size_t Computations() const;

 private:
  kernel::Result<std::vector<std::uint8_t>> Compute(std::string_view secret, std::span<const std::uint8_t> salt,
                                                    std::size_t out_len) const;

  HashParams params_;
  std::string pepper_;
  std::size_t max_concurrent_;
  mutable std::mutex mu_;
  mutable std::condition_variable slot_free_;
  mutable std::size_t running_ = 0;
  mutable std::size_t peak_ = 0;
  mutable std::size_t computations_ = 0;
};

}  // namespace identity
