/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. A key arrives as
 * base64 text, is decoded and checked once, and then lives in the protector; Encrypt and Decrypt
 * each build a fresh context from it through Setup, so calls share no cipher state. Encrypt lays
 * out nonce, ciphertext and tag in one buffer, and Decrypt takes that layout apart by the same two
 * size constants.
 */
#include "identity/secret_protector.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <string>

#include "kernel/base64.hpp"
#include "kernel/random.hpp"

namespace identity {
namespace {

// Both sizes fix the stored layout, so changing one makes values sealed earlier unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Takes the oldest entry of this thread's OpenSSL queue as the detail, then drops the rest so that
// a later failure can't report a stale cause.
kernel::Error OpenSSLError(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return kernel::Error(std::move(text));
}

// A GCM context for key with the standard 12-byte nonce, ready for data.
kernel::Result<CipherCtx> Setup(const AESGCMProtector::Key& key, const std::uint8_t* nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kernel::Fail(OpenSSLError("cipher: new context"));
  const int enc = encrypt ? 1 : 0;
  // The cipher is chosen first without key or nonce, because the nonce length can be set only on a
  // chosen cipher and must be in place before the nonce is read.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, enc) != 1) {
    return kernel::Fail(OpenSSLError("cipher: set up AES-256-GCM"));
  }
  return ctx;
}

}  // namespace

const kernel::Error& ErrCiphertextTooShort() {
  static const kernel::Error e("ciphertext too short");
  return e;
}

const kernel::Error& ErrMessageAuthentication() {
  static const kernel::Error e("cipher: message authentication failed");
  return e;
}

kernel::Result<Bytes> AESGCMProtector::Encrypt(std::span<const std::uint8_t> plain) const {
  // EVP takes lengths as int, so a larger size would not survive the cast below.
  if (plain.size() > static_cast<std::size_t>(INT_MAX)) return kernel::Fail("cipher: message too large");
  // For 5 plain bytes this is 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32.
  Bytes out(kNonceSize + plain.size() + kTagSize);
  if (auto r = kernel::random::Fill(std::span(out.data(), kNonceSize)); !r) return std::unexpected(r.error());
  auto ctx = Setup(key_, out.data(), true);
  if (!ctx) return std::unexpected(ctx.error());
  int len = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx->get(), out.data() + kNonceSize, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
    return kernel::Fail(OpenSSLError("cipher: seal"));
  }
  int tail = 0;
  // GCM adds no padding, so the final step writes no further bytes, but the tag can be read only
  // after it.
  if (EVP_EncryptFinal_ex(ctx->get(), out.data() + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plain.size()) != 1) {
    return kernel::Fail(OpenSSLError("cipher: seal"));
  }
  return out;
}

kernel::Result<Bytes> AESGCMProtector::Decrypt(std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kNonceSize) return kernel::Fail(ErrCiphertextTooShort());
  if (sealed.size() < kNonceSize + kTagSize) return kernel::Fail(ErrMessageAuthentication());
  if (sealed.size() > static_cast<std::size_t>(INT_MAX)) return kernel::Fail(ErrMessageAuthentication());
  // Can't wrap below zero after the size checks above; a sealed empty text of 28 bytes gives 0 and
  // skips the update, yet its tag is still verified.
  const std::size_t n = sealed.size() - kNonceSize - kTagSize;
  auto ctx = Setup(key_, sealed.data(), false);
  if (!ctx) return std::unexpected(ctx.error());
  Bytes plain(n);
  int len = 0;
  if (n > 0 &&
      EVP_DecryptUpdate(ctx->get(), plain.data(), &len, sealed.data() + kNonceSize, static_cast<int>(n)) != 1) {
    return kernel::Fail(OpenSSLError("cipher: open"));
  }
  // The tag is set before the final step, which verifies it.
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return kernel::Fail(OpenSSLError("cipher: open"));
  }
  int tail = 0;
  // The update has already written unverified bytes into plain; only a result of 1 here lets them
  // leave the function.
  if (EVP_DecryptFinal_ex(ctx->get(), plain.data() + len, &tail) != 1) {
    ERR_clear_error();
    std::fill(plain.begin(), plain.end(), 0);
    return kernel::Fail(ErrMessageAuthentication());
  }
  return plain;
}

kernel::Result<std::shared_ptr<AESGCMProtector>> NewAESGCMProtectorFromBase64(std::string_view key_text) {
  if (key_text.empty()) return kernel::Fail("empty key");
  // Line breaks are skipped (a key read from a file often ends with one); the
  // offset of a decoding error counts the other characters.
  std::string compact;
  compact.reserve(key_text.size());
  for (char c : key_text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  auto raw = kernel::base64::DecodeStd(compact);
  std::fill(compact.begin(), compact.end(), '\0');
  if (!raw) return std::unexpected(raw.error());
  // 32 bytes are 44 base64 characters, the last one padding; a 16-byte key is refused rather than
  // used with a smaller AES.
  if (raw->size() != AESGCMProtector::Key{}.size()) return kernel::Fail("key must be 32 bytes (base64-encoded)");
  AESGCMProtector::Key key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  std::fill(raw->begin(), raw->end(), 0);
  return std::make_shared<AESGCMProtector>(key);
}

}  // namespace identity
