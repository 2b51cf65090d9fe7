// Client addresses sealed by the audit log writer and opened again by its
// list, against MariaDB; and how the IP protector is keyed.
#include "identity/sessions/client_ip.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "kernel/base64.hpp"
#include "support/audit_fixture.hpp"

namespace {

using identity::AESGCMProtector;

// Each test writes addresses to the audit log through a service built with a sealing key, then
// compares the text in the database column with the text that List gives back. RoundTrip carries
// most of this: it logs, waits for the rows, lists, and pairs both texts by request id. The last
// test leaves the database out and seals with one protector while opening with another, which
// shows what key a given text yields. A blank key text gives no protector, and nothing is stored
// then.
class ClientIPTest : public testenv::AuditDatabaseTest {
 protected:
  // Logs one entry per address through a service keyed by key, then lists
  // them back: (stored, listed) per address, in order.
  std::vector<std::pair<std::string, std::string>> RoundTrip(const std::string& key,
                                                             const std::vector<std::string>& ips) {
    auto audit = core::audit::NewAuditLogService(repo_, {.ip_sealer = identity::NewAuditIPSealer(key)});
    for (std::size_t i = 0; i < ips.size(); ++i) {
      core::audit::AuditLogInput in;
      in.request_id = "ip-" + std::to_string(i);
      in.layer = "api";
      in.action = "create";
      in.method = "POST";
      in.ip = ips[i];
      audit->Log(ctx_, in);
    }
    // The rows are waited for before listing, so List doesn't run ahead of the writer. The service
    // is stopped only after List has been called on it.
    EXPECT_EQ(WaitForRows(static_cast<std::int64_t>(ips.size())), static_cast<std::int64_t>(ips.size()));
    auto page = audit->List(ctx_, "", {}, {}, {}, "", 200, 0);
    audit->Stop();
    EXPECT_TRUE(page.has_value());
    std::vector<std::pair<std::string, std::string>> out(ips.size());
    const auto stored = Rows();
    // Rows are matched by the id "ip-<i>" rather than by position, so neither query has to return
    // them in the order they were logged.
    for (std::size_t i = 0; i < ips.size(); ++i) {
      for (const auto& r : stored) {
        if (r.request_id == "ip-" + std::to_string(i)) out[i].first = r.ip;
      }
      for (const auto& r : page->rows) {
        if (r.request_id == "ip-" + std::to_string(i)) out[i].second = r.ip;
      }
    }
    return out;
  }
};

TEST_F(ClientIPTest, AddressesAreStoredSealedAndListedInCanonicalForm) {
  const std::string long_text = std::string(60, 'h');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ::ffff:192.0.2.7  ", "192.0.2.7"},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // the first of two longest runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // a single zero group stays
      {"::1", "::1"},
      {"::", "::"},
      {"198.51.100.20", "198.51.100.20"},
      {"192.0.02.7", "192.0.02.7"},  // not an address: kept as text
      {long_text, long_text.substr(0, 45)},
      {"   ", ""},
  };
  std::vector<std::string> ips;
  for (const auto& c : cases) ips.push_back(c.first);
  const auto got = RoundTrip("audit-ip-key", ips);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(got[i].second, cases[i].second);
    // Blank input is not sealed at all. An empty text that had been sealed would still take (28 *
    // 4 + 2) / 3 = 38 characters, so this case skips the length check.
    if (cases[i].second.empty()) {
      EXPECT_EQ(got[i].first, "");
      continue;
    }
    // Unpadded base64url of nonce, ciphertext and tag; never the address.
    EXPECT_EQ(got[i].first.size(), ((cases[i].second.size() + 28) * 4 + 2) / 3);
    // The URL alphabet has "-" and "_" in place of "+" and "/", and "=" would be padding. The dot
    // also catches an IPv4 address stored in plain text.
    EXPECT_EQ(got[i].first.find_first_of("+/=."), std::string::npos) << got[i].first;
  }
  EXPECT_EQ(got[8].first.size(), 98u) << "45 bytes seal to 98 characters, within the column's 128";
}

TEST_F(ClientIPTest, WithoutAKeyNothingIsStoredAndPlainOrForeignTextsAreShownAsStored) {
  const auto got = RoundTrip(" \t", {"192.0.2.7"});
  EXPECT_EQ(got[0], std::make_pair(std::string(), std::string()));

  // Rows written in plain text or sealed under another key stay as stored.
  auto other = identity::NewIPSecretProtector("another key");
  const std::string foreign = identity::SanitizeIP("192.0.2.7", other.get());
  // No WHERE is needed, since RoundTrip logged a single entry and the table holds just that row.
  Sql("UPDATE `audit_logs` SET `ip` = '192.0.2.7'");
  auto audit = core::audit::NewAuditLogService(repo_, {.ip_sealer = identity::NewAuditIPSealer("audit-ip-key")});
  auto page = audit->List(ctx_, "", {}, {}, {}, "", 0, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->rows.at(0).ip, "192.0.2.7");
  Sql("UPDATE `audit_logs` SET `ip` = '" + foreign + "'");
  page = audit->List(ctx_, "", {}, {}, {}, "", 0, 0);
  ASSERT_TRUE(page.has_value());
  // The 9 address bytes seal to (37 * 4 + 2) / 3 = 50 characters. Text that this key can't open is
  // listed as it stands, cut to 45 characters like the overlong text above.
  EXPECT_EQ(page->rows.at(0).ip, foreign.substr(0, 45));
  audit->Stop();
}

TEST(IPSecretProtector, Base64OfExactly32BytesIsTheKeyElseTheSHA256OfTheTrimmedText) {
  // Sealing under key_text and opening under the expected key succeeds only if both hold the same
  // key. The second comparison is needed because DecryptStoredIP hands back text it can't open, so
  // an address left unsealed would pass the first.
  auto opens_with = [](const std::string& key_text, const AESGCMProtector::Key& key) {
    auto p = identity::NewIPSecretProtector(key_text);
    EXPECT_NE(p, nullptr) << key_text;
    if (!p) return false;
    const std::string sealed = identity::SanitizeIP("192.0.2.7", p.get());
    AESGCMProtector expected(key);
    return identity::DecryptStoredIP(sealed, &expected) == "192.0.2.7" && sealed != "192.0.2.7";
  };
  auto sha = [](std::string_view text) {
    AESGCMProtector::Key k{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), k.data());
    return k;
  };
  AESGCMProtector::Key raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7);
  const std::string b64_32 = kernel::base64::EncodeStd(raw);
  // The text that gets hashed is the 24-character base64 string itself, not the 16 bytes it
  // decodes to.
  const std::string b64_16 = kernel::base64::EncodeStd(std::vector<std::uint8_t>(16, 'k'));

  EXPECT_TRUE(opens_with(b64_32, raw));
  EXPECT_TRUE(opens_with("  " + b64_32 + "\n", raw));
  EXPECT_TRUE(opens_with(b64_16, sha(b64_16))) << "16 bytes are not a key: the text is hashed";
  EXPECT_TRUE(opens_with(" pepper ", sha("pepper")));
  EXPECT_EQ(identity::NewIPSecretProtector(" \n "), nullptr);
  // Without a protector the two directions differ: sealing drops the address, while opening
  // returns the stored text trimmed.
  EXPECT_EQ(identity::SanitizeIP("192.0.2.7", nullptr), "");
  EXPECT_EQ(identity::DecryptStoredIP("  192.0.2.7 ", nullptr), "192.0.2.7");
}

}  // namespace
