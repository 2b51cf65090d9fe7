/*
 * Hashes a secret joined with the pepper through Argon2id and checks a secret against a stored
 * hash. Hash and Verify both go through Compute, which first waits for a free slot and gives it
 * back afterwards. The mutex guards the counters alone; the hashing runs outside it, so callers
 * work in parallel up to the limit.
 */
#include "identity/sessions/password_hasher.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <thread>

namespace identity {

namespace {

constexpr std::size_t kSaltLen = 16;

}  // namespace

PasswordHasher::PasswordHasher(HashParams params, std::string pepper, std::size_t max_concurrent)
    : params_(params), pepper_(std::move(pepper)), max_concurrent_(max_concurrent) {
  // hardware_concurrency may return 0; with no slot at all the wait in Compute would never end.
  if (max_concurrent_ == 0) max_concurrent_ = std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t PasswordHasher::PeakConcurrent() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::size_t PasswordHasher::Computations() const {
  std::lock_guard lock(mu_);
  return computations_;
}

kernel::Result<std::vector<std::uint8_t>> PasswordHasher::Compute(std::string_view secret,
                                                                  std::span<const std::uint8_t> salt,
                                                                  std::size_t out_len) const {
  // The secret and the pepper as they are: no trimming, no separator.
  std::string input;
  // One allocation up front: growing between the appends would leave a copy of the secret in freed
  // memory, out of reach of the cleanse below.
  input.reserve(secret.size() + pepper_.size());
  input.append(secret);
  input.append(pepper_);
  std::vector<std::uint8_t> out(out_len);
  {
    std::unique_lock lock(mu_);
    slot_free_.wait(lock, [&] { return running_ < max_concurrent_; });
    peak_ = std::max(peak_, ++running_);
    ++computations_;
  }
  const int rc = argon2id_hash_raw(params_.time, params_.memory_kb, params_.threads, input.data(), input.size(),
                                   salt.data(), salt.size(), out.data(), out.size());
  {
    // The slot goes back before rc is looked at, so a failed computation does not keep it.
    std::lock_guard lock(mu_);
    --running_;
  }
  slot_free_.notify_one();
  OPENSSL_cleanse(input.data(), input.size());
  if (rc != ARGON2_OK) return kernel::Fail(std::string("argon2: ") + argon2_error_message(rc));
  return out;
}

kernel::Result<HashedSecret> PasswordHasher::Hash(std::string_view secret) const {
  HashedSecret out;
  out.salt.resize(kSaltLen);
  if (RAND_bytes(out.salt.data(), static_cast<int>(out.salt.size())) != 1) {
    return kernel::Fail("random source failed");
  }
  auto hash = Compute(secret, out.salt, params_.key_len);
  if (!hash) return std::unexpected(hash.error());
  out.hash = std::move(*hash);
  return out;
}

bool PasswordHasher::Verify(std::string_view secret, std::span<const std::uint8_t> stored_hash,
                            std::span<const std::uint8_t> stored_salt) const {
  if (stored_hash.empty() || stored_salt.empty()) return false;
  auto computed = Compute(secret, stored_salt, params_.key_len);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  if (!computed || computed->size() != stored_hash.size()) return false;
  return CRYPTO_memcmp(computed->data(), stored_hash.data(), stored_hash.size()) == 0;
}

}  // namespace identity
