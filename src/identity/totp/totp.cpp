/*
 * Turns a base32 secret and a point in time into six-digit codes, checks a typed code against
 * them, and writes the key URLs that carry a secret to an authenticator app. A check normalises
 * the typed code, decodes the secret to key bytes, reduces the time to a step number and computes
 * the codes of that step and its two neighbours. Nothing is stored here: a match is reported to
 * the caller as its step number.
 */
#include "identity/totp/totp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "identity/microsoft/microsoft_client.hpp"
#include "kernel/random.hpp"
#include "kernel/text.hpp"

namespace identity::totp {

namespace {

// A character's position is its five-bit value, for encoding and decoding alike, so the order must
// not change.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kSecretBytes = 20;
// The modulus in CodeAt and the digits=6 in NewKeyURL repeat this number and must change with it.
constexpr int kDigits = 6;

enum class Escape { Path, PathSegment };

// Letters, digits and "-_.~" stay; in a path ":", "@", "&", "=", "+", "$",
// "/", ";" and "," stay as well, in a path segment all of those but "/",
// ";" and ","; everything else is percent-encoded (a space as %20).
std::string EscapeURL(std::string_view s, Escape mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more still gives table indexes from 0 to 15 below: 0xC3
  // becomes %C3.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        keep = true;
        break;
      case '/':
      case ';':
      case ',':
        keep = mode == Escape::Path;
        break;
      default:
        break;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Bytes enter buffer at the low end and leave five bits at a time from the top of the unread bits.
// The byte 0x66 gives 01100, "M", then the last three bits 110 are filled with zeros to 11000,
// "Y". At most 12 bits are unread at once, so older bits shifted out of the 32 do no harm.
std::string EncodeBase32(std::span<const std::uint8_t> data) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Reverses EncodeBase32: "MY" is 12 and 24, ten bits that give 0x66 and leave two zeros, while
// "MZ" leaves 01 and is refused. One, three or six characters leave five or more bits and are
// refused too. Empty text gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> DecodeBase32(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char raw : text) {
    if (raw == '=') continue;
    const char c = kernel::text::ToUpperASCII(raw);
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(at);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  // Left-over bits beyond a byte boundary must be the zero padding of the
  // last character.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

kernel::Result<std::string> NewSecret() {
  auto bytes = kernel::random::Bytes(kSecretBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return EncodeBase32(*bytes);
}

std::string CodeAt(std::span<const std::uint8_t> key, std::int64_t counter) {
  std::array<unsigned char, 8> message{};
  auto c = static_cast<std::uint64_t>(counter);
  // The counter is hashed as eight bytes, most significant first, so the loop fills the array from
  // its end.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(c & 0xff);
    c >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(), &n);
  // The last byte of the MAC picks where to read. The offset is at most 15, so the four bytes end
  // at index 18 at the latest, inside SHA-1's 20.
  const unsigned offset = mac[n - 1] & 0x0f;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // The remainder loses its leading zeros as a number; 4521 is padded back to "004521".
  std::string code = std::to_string(binary % 1000000);
  return std::string(static_cast<std::size_t>(kDigits) - code.size(), '0') + code;
}

std::int64_t StepOf(kernel::Instant t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Rounds down before the epoch as well, where plain division would round towards zero: second -1
  // gives -30 / 30, step -1, not step 0.
  return seconds >= 0 ? seconds / kStepSeconds : (seconds - kStepSeconds + 1) / kStepSeconds;
}

kernel::Instant StepStart(std::int64_t step) { return kernel::Instant(std::chrono::seconds(step * kStepSeconds)); }

std::string NormalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c != ' ') out += c;
  }
  return std::string(kernel::text::TrimSpace(out));
}

std::optional<std::int64_t> MatchStep(std::string_view secret, std::string_view code, kernel::Instant now) {
  const std::string given = NormalizeCode(code);
  // The comparison below reads six characters of given, so the length has to be settled first.
  if (given.size() != static_cast<std::size_t>(kDigits)) return std::nullopt;
  const auto key = DecodeBase32(kernel::text::TrimSpace(secret));
  if (!key || key->empty()) return std::nullopt;
  const std::int64_t current = StepOf(now);
  std::optional<std::int64_t> matched;
  // Every candidate is computed and compared, so the time taken does not
  // tell which step matched.
  for (std::int64_t step : {current, current + 1, current - 1}) {
    const std::string expected = CodeAt(*key, step);
    // The comparison stands before the test of matched so that it also runs after a match; the
    // first match in the order of the list is kept.
    if (CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0 && !matched) matched = step;
  }
  return matched;
}

std::string NewKeyURL(std::string_view issuer, std::string_view account, std::string_view secret) {
  const auto segment = [](std::string_view s) { return EscapeURL(s, Escape::PathSegment); };
  return "otpauth://totp/" + EscapeURL(std::string(issuer) + ":" + std::string(account), Escape::Path) +
         "?algorithm=SHA1&digits=6&issuer=" + segment(issuer) + "&period=30&secret=" + segment(secret);
}

std::string buildTOTPAuthURL(std::string_view issuer, std::string_view account, std::string_view secret) {
  const std::string trimmed_issuer(kernel::text::TrimSpace(issuer));
  const std::string label = trimmed_issuer + ":" + std::string(kernel::text::TrimSpace(account));
  // As one path segment the label keeps its ":" but a "/" in a name becomes %2F. Algorithm, digits
  // and period are left to the app's defaults.
  return "otpauth://totp/" + EscapeURL(label, Escape::PathSegment) + "?" +
         EncodeMicrosoftForm({{"issuer", trimmed_issuer}, {"secret", std::string(kernel::text::TrimSpace(secret))}});
}

}  // namespace identity::totp
