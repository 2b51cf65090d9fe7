// The AES-256-GCM secret protector: which key texts make one, the sealed
// form, and that nothing but the untouched sealed bytes under the same key
// opens.
#include "identity/secret_protector.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kernel/base64.hpp"

namespace {

using identity::NewAESGCMProtectorFromBase64;

// Converts text byte for byte, so that plain literals can stand for binary input and for the
// expected result of a decryption.
identity::Bytes B(std::string_view s) { return identity::Bytes(s.begin(), s.end()); }
std::string Base64(std::string_view s) { return kernel::base64::EncodeStd(B(s)); }

TEST(SecretProtector, KeyTexts) {
  // Thirty-two bytes of ones encode to 42 slashes, then "8" and one "=", which makes 44
  // characters. With no "+" in the text, replacing the slashes alone gives its URL-safe spelling.
  const std::string key = Base64(std::string(32, '\xff'));  // "////...8="
  ASSERT_EQ(key.size(), 44u);
  std::string url_safe = key;
  for (auto& c : url_safe) c = c == '/' ? '_' : c;
  struct Case {
    std::string name, text, error;  // error empty: accepted
  };
  // The expected offset is that of the first byte the decoder can't accept: 43 is where the
  // missing "=" belongs, and 44 is the blank just after a complete text. Line breaks are skipped
  // wherever they stand. The 16 and 24 byte keys decode well and fail on the length check instead,
  // although AES itself has such key sizes.
  const Case cases[] = {
      {"padded", key, ""},
      {"trailing line feed", key + "\n", ""},
      {"line breaks inside", key.substr(0, 20) + "\r\n" + key.substr(20), ""},
      {"unpadded", key.substr(0, 43), "illegal base64 data at input byte 43"},
      {"URL-safe alphabet", url_safe, "illegal base64 data at input byte 0"},
      {"leading blank", " " + key, "illegal base64 data at input byte 0"},
      {"trailing blank", key + " ", "illegal base64 data at input byte 44"},
      {"16 bytes", Base64(std::string(16, 'k')), "key must be 32 bytes (base64-encoded)"},
      {"24 bytes", Base64(std::string(24, 'k')), "key must be 32 bytes (base64-encoded)"},
      {"empty", "", "empty key"},
      {"a blank is not trimmed", " ", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewAESGCMProtectorFromBase64(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      ASSERT_NE(*p, nullptr);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
}

TEST(SecretProtector, SealedFormIsNonceCiphertextTagAndOnlyOpensUntouched) {
  identity::AESGCMProtector p(identity::AESGCMProtector::Key{1, 2, 3});
  identity::AESGCMProtector other(identity::AESGCMProtector::Key{3, 2, 1});

  auto a = p.Encrypt(B("JBSWY3DPEHPK3PXP"));
  auto b = p.Encrypt(B("JBSWY3DPEHPK3PXP"));
  ASSERT_TRUE(a && b);
  // Sixteen bytes of text gain a 12-byte nonce in front and a 16-byte tag behind, 44 in all.
  EXPECT_EQ(a->size(), 16u + 28u);
  EXPECT_NE(*a, *b) << "every seal has a fresh nonce";
  // Comparing just the first 12 bytes shows that the nonce itself differs, not merely something
  // after it.
  EXPECT_NE(identity::Bytes(a->begin(), a->begin() + 12), identity::Bytes(b->begin(), b->begin() + 12));
  EXPECT_EQ(*p.Decrypt(*a), B("JBSWY3DPEHPK3PXP"));
  EXPECT_EQ(*p.Decrypt(*b), B("JBSWY3DPEHPK3PXP"));

  // An empty secret still yields nonce and tag, and opens to an empty value rather than an error.
  auto empty = p.Encrypt({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 28u);
  auto opened = p.Decrypt(*empty);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  // Eleven bytes can't hold even the nonce, which has an error of its own.
  auto too_short = p.Decrypt(identity::Bytes(11, 0));
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().Message(), "ciphertext too short");

  // Both lengths hold a nonce but less than a full tag (27 is 12 + 15). They count as failed
  // authentication, not as too short.
  std::vector<identity::Bytes> refused = {identity::Bytes(12, 0), identity::Bytes(27, 0)};
  // The step hits 0 and 7 in the nonce, 14 and 21 in the ciphertext, and 28, 35 and 42 in the tag.
  for (std::size_t i = 0; i < a->size(); i += 7) {  // a byte changed in nonce, ciphertext and tag
    identity::Bytes flipped = *a;
    flipped[i] ^= 0x01;
    refused.push_back(flipped);
  }
  // Index 43, the final byte, isn't reached by the steps of seven, so it is changed separately.
  identity::Bytes last = *a;
  last.back() ^= 0x80;
  refused.push_back(last);
  for (const auto& sealed : refused) {
    auto r = p.Decrypt(sealed);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(identity::ErrMessageAuthentication())) << r.error().Message();
  }
  auto wrong_key = other.Decrypt(*a);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().Message(), "cipher: message authentication failed");
}

}  // namespace
