#pragma once
// Sealing of small secrets before they are stored: AES-256-GCM under one
// fixed key per protector.
//
//   auto protector = identity::NewAESGCMProtectorFromBase64(cfg.TOTPSecretKeyB64);
//   if (!protector) ...                          // "empty key", a base64 error, a wrong length
//   auto sealed = (*protector)->Encrypt(plain);  // nonce (12) | ciphertext | tag (16)
//   auto opened = (*protector)->Decrypt(*sealed);
//
// The sealed form is 28 bytes longer than the plain bytes; no associated data,
// version byte or key identifier is bound in. Callers choose how to keep the
// bytes (raw, standard base64, unpadded base64url). A protector holds only its
// immutable key, so any number of threads may use one at once.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"

namespace identity {

using Bytes = std::vector<std::uint8_t>;

// What every caller holds; a missing protector is a null pointer the caller
// checks for itself.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The plain bytes of sealed, or ErrCiphertextTooShort() below 12 bytes, or
  // ErrMessageAuthentication() when the tag does not verify (wrong key,
  // altered bytes, fewer than 16 bytes after the nonce). Never partial text.
  virtual kernel::Result<Bytes> Decrypt(std::span<const std::uint8_t> sealed) const = 0;
  // A fresh random nonce followed by the sealed bytes and the tag; fails only
  // when the random source or the cipher does. Empty input gives 28 bytes.
  virtual kernel::Result<Bytes> Encrypt(std::span<const std::uint8_t> plain) const = 0;
};

// "ciphertext too short".
const kernel::Error& ErrCiphertextTooShort();
// "cipher: message authentication failed".
const kernel::Error& ErrMessageAuthentication();

// The one implementation; the cipher is set up anew for every call.
class AESGCMProtector final : public SecretProtector {
 public:
  using Key = std::array<std::uint8_t, 32>;
  explicit AESGCMProtector(const Key& key) : key_(key) {}

  kernel::Result<Bytes> Decrypt(std::span<const std::uint8_t> sealed) const override;
  kernel::Result<Bytes> Encrypt(std::span<const std::uint8_t> plain) const override;

 private:
  const Key key_;
};

// A protector keyed by the standard base64 text (kernel::base64::DecodeStd:
// padding required; line breaks are skipped here) of exactly 32 bytes. Fails
// with "empty key" for a text of length 0 (the text is not trimmed), with the
// decoder's error unchanged, or with "key must be 32 bytes (base64-encoded)".
kernel::Result<std::shared_ptr<AESGCMProtector>> NewAESGCMProtectorFromBase64(std::string_view key_text);

}  // namespace identity
