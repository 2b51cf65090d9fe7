/*
 * Turns client address text into one canonical spelling, seals it for storage and opens it again
 * for display. Sealing trims, canonicalises, encrypts and encodes, in that order, so two spellings
 * of one address are sealed from the same plain text. Opening runs the steps backwards and falls
 * back to the stored text when decoding or decryption fails. The audit adapter near the end sends
 * both directions through the same two functions with a protector it shares ownership of.
 */
#include "identity/sessions/client_ip.hpp"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "kernel/base64.hpp"
#include "kernel/text.hpp"

namespace identity {
namespace {

// The longest textual IPv6 form, eight groups with the last two written as dotted decimal, has 45
// characters.
constexpr std::size_t kMaxIPBytes = 45;

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Dotted(const std::uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// RFC 5952: lower-case hex without leading zeros, the first longest run of
// two or more zero groups written as "::".
std::string IPv6Text(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> words{};
  for (int i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // Strictly greater, so of two runs with equal length the first one stays.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last zero group. For 2001:db8::1 the run starts at
      // 2 with length 5, so i becomes 6 here and 7 next.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there; another colon would make the text invalid.
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", words[i]);
    out += buf;
  }
  return out;
}

class AuditIPSealer final : public core::audit::IPSealer {
 public:
  explicit AuditIPSealer(std::shared_ptr<SecretProtector> protector) : protector_(std::move(protector)) {}
  std::string Seal(std::string_view ip) const override { return SanitizeIP(ip, protector_.get()); }
  std::string Open(std::string_view stored) const override { return DecryptStoredIP(stored, protector_.get()); }

 private:
  std::shared_ptr<SecretProtector> protector_;
};

}  // namespace

std::shared_ptr<SecretProtector> NewIPSecretProtector(std::string_view key_text) {
  const std::string_view key = kernel::text::TrimSpace(key_text);
  if (key.empty()) return nullptr;
  if (auto exact = NewAESGCMProtectorFromBase64(key)) return *exact;
  AESGCMProtector::Key digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  return std::make_shared<AESGCMProtector>(digest);
}

std::string CanonicalIP(std::string_view ip) {
  const std::string text(kernel::text::TrimSpace(ip));
  std::array<std::uint8_t, 16> b{};
  // inet_pton needs a zero-terminated string, hence the copy in text. IPv4 is tried first because
  // AF_INET6 does not accept plain dotted decimal.
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return Dotted(b.data());
  if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) {
    const bool mapped =
        std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
    return mapped ? Dotted(b.data() + 12) : IPv6Text(b);
  }
  return std::string(kernel::text::CutBytes(text, kMaxIPBytes));
}

std::string SanitizeIP(std::string_view ip, const SecretProtector* protector) {
  if (kernel::text::TrimSpace(ip).empty()) return "";
  const std::string canonical = CanonicalIP(ip);
  if (!protector) return "";
  auto sealed = protector->Encrypt(AsBytes(canonical));
  if (!sealed) return "";
  return kernel::base64::EncodeURL(*sealed);
}

std::string DecryptStoredIP(std::string_view stored, const SecretProtector* protector) {
  const std::string_view text = kernel::text::TrimSpace(stored);
  if (text.empty()) return "";
  if (protector) {
    if (auto raw = kernel::base64::DecodeURL(text)) {
      if (auto opened = protector->Decrypt(*raw)) {
        const std::string plain(opened->begin(), opened->end());
        return std::string(kernel::text::CutBytes(kernel::text::TrimSpace(plain), kMaxIPBytes));
      }
    }
  }
  return std::string(kernel::text::CutBytes(text, kMaxIPBytes));
}

std::shared_ptr<const core::audit::IPSealer> NewAuditIPSealer(std::string_view key_text) {
  return std::make_shared<AuditIPSealer>(NewIPSecretProtector(key_text));
}

}  // namespace identity
