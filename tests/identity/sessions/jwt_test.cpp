// Token signatures: HS256, HS384 and HS512 against the one-shot HMAC of
// OpenSSL, with keys of every length, one thread switching keys and
// algorithms and many threads at once.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "identity/sessions/jwt.hpp"
#include "kernel/base64.hpp"

namespace {

using std::chrono::system_clock;

std::string JwtPart(std::string_view text) {
  return kernel::base64::EncodeURL({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A token for alg signed by OpenSSL's one-shot HMAC, the reference.
std::string JwtSignedByReference(const char* alg, const EVP_MD* md, std::string_view secret) {
  const std::string input = JwtPart(std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})") + "." +
                            JwtPart(R"({"sub":"someone","exp":4102444800})");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kNoKey = 0;
  HMAC(md, secret.empty() ? static_cast<const void*>(&kNoKey) : secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + JwtPart(std::string_view(reinterpret_cast<const char*>(mac), len));
}

TEST(JWTSignatures, EveryAlgorithmAndKeyLengthVerifiesAsTheReferenceSigns) {
  struct Alg {
    const char* name;
    const EVP_MD* md;
  };
  const std::vector<Alg> algs = {{"HS256", EVP_sha256()}, {"HS384", EVP_sha384()}, {"HS512", EVP_sha512()}};
  // Empty, short, one block of SHA-256 and longer than a block of SHA-512.
  const std::vector<std::string> secrets = {"", "Jefe", std::string(64, 'k'), std::string(200, 'z')};
  const auto now = kernel::NowInstant();
  for (int round = 0; round < 2; ++round) {  // the kept contexts, used again with other keys
    for (const auto& alg : algs) {
      for (const auto& secret : secrets) {
        const auto token = JwtSignedByReference(alg.name, alg.md, secret);
        EXPECT_TRUE(identity::jwt::VerifyHMAC(token, secret, now)) << alg.name << " key of " << secret.size();
        for (const auto& other : secrets) {
          if (other == secret) continue;
          EXPECT_FALSE(identity::jwt::VerifyHMAC(token, other, now))
              << alg.name << " key of " << secret.size() << " checked with a key of " << other.size();
        }
      }
    }
  }
  // What SignHS256 writes verifies, and the reference agrees with it.
  boost::json::object claims{{"sub", "someone"}, {"exp", 4102444800}};
  const auto signed_token = identity::jwt::SignHS256(claims, "Jefe");
  EXPECT_TRUE(identity::jwt::VerifyHMAC(signed_token, "Jefe", now));
  EXPECT_EQ(signed_token.substr(signed_token.rfind('.')),
            JwtSignedByReference("HS256", EVP_sha256(), "Jefe").substr(signed_token.rfind('.')));
}

TEST(JWTSignatures, ThreadsVerifyAtOnceEachWithItsOwnKey) {
  const auto now = kernel::NowInstant();
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, now, &wrong] {
      const std::string mine = "secret-" + std::to_string(t), theirs = "secret-" + std::to_string(t + 1);
      const auto token = JwtSignedByReference("HS256", EVP_sha256(), mine);
      for (int i = 0; i < 200; ++i) {
        if (!identity::jwt::VerifyHMAC(token, mine, now) || identity::jwt::VerifyHMAC(token, theirs, now)) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
