// Every parser of outside input is total: malformed CBOR, authenticator data,
// COSE keys, client data, browser responses and stored records give errors,
// never a crash or a read past the end. Also the counter rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "identity/passkeys/webauthn/authenticator_data.hpp"
#include "identity/passkeys/webauthn/cbor.hpp"
#include "identity/passkeys/webauthn/client_data.hpp"
#include "identity/passkeys/webauthn/cose.hpp"
#include "identity/passkeys/webauthn/credential.hpp"
#include "identity/passkeys/webauthn/errors.hpp"
#include "identity/passkeys/webauthn/response.hpp"
#include "kernel/base64.hpp"
#include "kernel/json.hpp"
#include "support/soft_authenticator.hpp"

namespace {

namespace wa = identity::webauthn;
using webauthntest::Bytes;
using webauthntest::CborWriter;
using webauthntest::SoftAuthenticator;

// Reads two digits per step and makes one byte from each pair, so "0102" gives {1, 2}. The bound i
// + 1 < size() drops an odd last digit without a word, and std::stoi throws on a pair that does
// not start with a hex digit, so a typing slip in a fixture can go unnoticed or end the test with
// an exception.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Builds nested or long inputs by repetition: Repeat("81", 7) is seven CBOR headers for a
// one-element array, each holding the next, and whatever is appended after them becomes the
// innermost element.
Bytes Repeat(std::string_view hex, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) {
    Bytes one = Hex(hex);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// Joins the parts in argument order without separators, so the caller alone decides where one
// field ends and the next begins.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One input a parser must refuse, with a piece of the error text it must give.
struct Refusal {
  // Printed with a failure, as the loop in ExpectRefused has no other way to tell which row was at
  // fault.
  const char* name;
  Bytes input;
  // Matched as a substring, so it may be a short piece such as "crv". It has to be specific enough
  // that a refusal for another reason does not pass as the wanted one.
  std::string error;
};

// Runs a table through one parser. The parser comes in as a callable because the parsers return
// different result types; the helper needs just a test for success and error().Message().
template <class Parse>
void ExpectRefused(std::span<const Refusal> cases, Parse parse) {
  for (const auto& c : cases) {
    auto r = parse(c.input);
    // ASSERT leaves this helper and not the calling test: an accepted input ends the table there,
    // and later rows go unchecked. It must come before the next line, which reads the error of a
    // result that has one only when the parse failed.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

TEST(WebAuthnCbor, DecodesTheItemsAuthenticatorsSend) {
  // a4 opens a map of four pairs: 01 to 02, 20 (which is -1) to 01, the three-letter text 63 "fmt"
  // to f5 (true), and 21 (which is -2) to 44, a byte string of four bytes. Together they cover
  // positive, negative and text keys, the three kinds looked up below.
  auto v =
      wa::cbor::Decode(Hex("a4"
                           "01"
                           "02"
                           "20"
                           "01"
                           "63666d74"
                           "f5"
                           "21"
                           "4401020304"));
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->kind, wa::cbor::Value::Kind::Map);
  EXPECT_EQ(v->Find(1)->Int(), 2);
  EXPECT_EQ(v->Find(-1)->Int(), 1);
  EXPECT_TRUE(v->Find("fmt")->boolean);
  EXPECT_EQ(v->Find(-2)->bytes, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(v->Find(7), nullptr);

  // Major type 1 stores n and means -1 - n, so the largest n, 2^64 - 1, gives -2^64. Decoding
  // still succeeds; the value is refused later, by Int() returning nullopt, so callers have to
  // check Int() even on a decoded integer.
  auto big = wa::cbor::Decode(Hex("3bffffffffffffffff"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Int(), std::nullopt);  // -2^64 does not fit

  // DecodeFirst reads one item and reports its length, which lets a caller find what follows an
  // item that carries no length of its own. Here 82 01 a0 is an array of 1 and an empty map, three
  // bytes, and the ff after it must stay unread, as a lone ff is an error.
  std::size_t used = 0;
  auto first = wa::cbor::DecodeFirst(Hex("8201a0"
                                         "ff"),
                                     used);
  ASSERT_TRUE(first);
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(first->items.size(), 2u);

  // Seven arrays around an empty map make eight levels, the deepest nesting accepted. The "nine
  // levels" row in the next test adds one more array, so the two hold the limit from both sides.
  Bytes deep = Concat({Repeat("81", 7), Hex("a0")});  // eight levels
  EXPECT_TRUE(wa::cbor::Decode(deep));
}

TEST(WebAuthnCbor, RefusesWhatAuthenticatorsDoNotSend) {
  // Declared lengths are the delicate rows. a2010203 promises two pairs, at least four bytes, with
  // three left, so it fails on the count before any pair is read. 820119 promises two elements
  // with two bytes left, passes that check and fails inside the second, since 19 needs two more
  // bytes. 9904b0 declares 0x04b0 = 1200 elements and all 1200 follow, so nothing but the limit on
  // items can refuse it. The rows starting 9b and bb declare counts far beyond the input, which
  // must be refused before space is reserved for them.
  const Refusal cases[] = {
      {"empty", {}, "unexpected end of data"},
      {"indefinite array", Hex("9f01ff"), "indefinite length"},
      {"indefinite map", Hex("bf0101ff"), "indefinite length"},
      {"indefinite bytes", Hex("5f4101ff"), "indefinite length"},
      {"indefinite text", Hex("7f6161ff"), "indefinite length"},
      {"lone break", Hex("ff"), "break"},
      {"tag", Hex("c11a5f000000"), "tag"},
      {"half float", Hex("f93c00"), "floating-point"},
      {"double", Hex("fb3ff0000000000000"), "floating-point"},
      {"undefined", Hex("f7"), "undefined"},
      {"reserved additional information", Hex("1c"), "malformed item"},
      {"duplicate integer key",
       Hex("a2"
           "0101"
           "0102"),
       "duplicate map key"},
      {"duplicate text key",
       Hex("a2"
           "616100"
           "616101"),
       "duplicate map key"},
      {"byte string key",
       Hex("a1"
           "4100"
           "00"),
       "neither an integer nor a text"},
      {"array key",
       Hex("a1"
           "80"
           "00"),
       "neither an integer nor a text"},
      {"nine levels", Concat({Repeat("81", 8), Hex("a0")}), "nesting too deep"},
      {"bytes past the end",
       Hex("5a00010000"
           "00"),
       "unexpected end of data"},
      {"text past the end",
       Hex("7b7fffffffffffffff"
           "00"),
       "unexpected end of data"},
      {"huge array", Hex("9bffffffffffffffff00"), "length past the end"},
      {"huge map", Hex("bb7fffffffffffffff0000"), "length past the end"},
      {"map missing its last value", Hex("a2010203"), "length past the end"},
      {"truncated integer", Hex("1a0001"), "unexpected end of data"},
      {"unfinished array", Hex("820119"), "unexpected end of data"},
      {"trailing data", Hex("0000"), "trailing data"},
      {"too many items", Concat({Hex("9904b0"), Repeat("00", 1200)}), "too many items"},
  };
  // Decode wants the whole input used up, unlike DecodeFirst; the "trailing data" row, two zero
  // integers in a row, depends on that.
  ExpectRefused(cases, [](const Bytes& b) { return wa::cbor::Decode(b); });
}

// Makes the 37 bytes that open authenticator data: 32 of 0xAB in place of the relying party id
// hash, one flags byte, and a four-byte counter. The default count has four different bytes, so a
// parser that read them in the wrong order would give 0x04030201 and fail the comparison.
Bytes FixedPart(std::uint8_t flags, std::uint32_t count = 0x01020304) {
  Bytes out(32, 0xAB);
  out.push_back(flags);
  // Highest byte first: shifts of 24, 16, 8 and 0 turn 0x01020304 into 01 02 03 04.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  return out;
}

// Lays out attested credential data: 16 bytes of AAGUID, a two-byte length, the credential id,
// then the key. The length written is declared while the id really has id_length bytes, so a test
// can make the two disagree: Attested(4, 900, {}) writes 03 84 and then four bytes.
Bytes Attested(std::size_t id_length, std::size_t declared, const Bytes& key) {
  Bytes out(16, 0x11);
  // The high byte goes first, and both casts keep the low eight bits: 1024 becomes 04 00. A
  // declared length above 65535 would lose its upper bits here.
  out.push_back(static_cast<std::uint8_t>(declared >> 8));
  out.push_back(static_cast<std::uint8_t>(declared));
  out.insert(out.end(), id_length, 0x22);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

TEST(WebAuthnAuthenticatorData, ReadsEveryPartTheFlagsAnnounce) {
  // A real key is needed even though no signature is checked here, because the parser looks at the
  // key's CBOR to find where it ends.
  SoftAuthenticator authenticator(wa::Algorithm::EdDSA, "example.com", "https://example.com");
  Bytes key = authenticator.CosePublicKey();
  Bytes extensions = CborWriter().Map(1).Text("credProps").Map(1).Text("rk").Raw(Hex("f5")).data();
  // 0xC5 is 0x80 + 0x40 + 0x04 + 0x01: extensions present, credential data present, user verified,
  // user present. The order of the parts is fixed, with the extensions after the key.
  auto data = wa::ParseAuthenticatorData(Concat({FixedPart(0xC5), Attested(5, 5, key), extensions}));
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->rp_id_hash[0], 0xAB);
  EXPECT_TRUE(data->Has(wa::AuthenticatorData::kUserPresent));
  EXPECT_TRUE(data->Has(wa::AuthenticatorData::kUserVerified));
  EXPECT_FALSE(data->Has(wa::AuthenticatorData::kBackupEligible));
  EXPECT_EQ(data->sign_count, 0x01020304u);
  EXPECT_EQ(data->aaguid, Bytes(16, 0x11));
  EXPECT_EQ(data->credential_id, Bytes(5, 0x22));
  // The key has no length field, so its end comes from its own CBOR map. Equality with the
  // original shows that the extensions behind it were not taken into the key.
  EXPECT_EQ(data->public_key, key);

  // 0x05 sets user present and user verified but announces no further part, so 37 bytes are a
  // complete input and the credential id stays empty.
  auto plain = wa::ParseAuthenticatorData(FixedPart(0x05, 0));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->credential_id.empty());
  EXPECT_EQ(plain->sign_count, 0u);
}

TEST(WebAuthnAuthenticatorData, RefusesDataThatDoesNotMatchItsFlags) {
  SoftAuthenticator authenticator(wa::Algorithm::ES256, "example.com", "https://example.com");
  Bytes key = authenticator.CosePublicKey();
  // The sound input that the cut and extended rows start from. 0x45 announces credential data and
  // no extensions, so the data has to end with the key.
  Bytes good = Concat({FixedPart(0x45), Attested(16, 16, key)});
  // The rows differ in which part breaks the promise made by the flags. The id of length 1024
  // really has 1024 bytes, so the range check must refuse it and not the check against the end.
  // The a0 after flags 0x05 is a well-formed empty map, yet it counts as trailing bytes because
  // the extension flag is clear. Flags 0x85 announce extensions without credential data, so they
  // start right at byte 37.
  const Refusal cases[] = {
      {"empty", {}, "shorter than 37 bytes"},
      {"36 bytes", Bytes(good.begin(), good.begin() + 36), "shorter than 37 bytes"},
      {"AT without credential data", FixedPart(0x45), "attested credential data truncated"},
      {"credential id length zero", Concat({FixedPart(0x45), Attested(0, 0, key)}), "out of range"},
      {"credential id length 1024", Concat({FixedPart(0x45), Attested(1024, 1024, key)}), "out of range"},
      {"credential id past the end", Concat({FixedPart(0x45), Attested(4, 900, {})}), "runs past the end"},
      {"no key after the id", Concat({FixedPart(0x45), Attested(4, 4, {})}), "credential public key"},
      {"key cut short", Bytes(good.begin(), good.end() - 5), "credential public key"},
      {"key not a map", Concat({FixedPart(0x45), Attested(4, 4, Hex("01"))}), "not a map"},
      {"trailing bytes", Concat({good, Hex("00")}), "trailing bytes"},
      {"extension data without ED", Concat({FixedPart(0x05), Hex("a0")}), "trailing bytes"},
      {"ED without extensions", FixedPart(0x85), "extensions"},
      {"extensions not a map", Concat({FixedPart(0x85), Hex("80")}), "extensions are not a map"},
      {"extensions then more", Concat({FixedPart(0x85), Hex("a000")}), "trailing bytes"},
      {"indefinite extensions", Concat({FixedPart(0x85), Hex("bfff")}), "indefinite length"},
  };
  ExpectRefused(cases, [](const Bytes& b) { return wa::ParseAuthenticatorData(b); });
}

TEST(WebAuthnCose, ReadsTheKeysOfEverySupportedAlgorithm) {
  // Walks the parser's own list, so an algorithm added there is tested here as soon as the
  // software authenticator can make keys for it.
  for (wa::Algorithm alg : wa::kSupportedAlgorithms) {
    SoftAuthenticator authenticator(alg, "example.com", "https://example.com");
    // The vector behind the span is a temporary that ends with this statement, while key is used
    // on the lines after it. The parsed key must therefore not keep a view into its input.
    auto key = wa::ParsePublicKey(std::span<const std::uint8_t>(authenticator.CosePublicKey()));
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(key->algorithm(), alg);
    // A made-up signature must give a plain refusal for each key type. 64 bytes is the right
    // length for Ed25519, so there the length alone cannot turn it down.
    EXPECT_FALSE(key->Verify(Bytes{1, 2, 3}, Bytes(64, 0x01)));
  }
}

TEST(WebAuthnCose, RefusesKeysWithMissingOrMismatchedParameters) {
  // Both have the right length for P-256 coordinates but do not form a point on the curve, so the
  // rows using them get past the length checks and reach the check of the point.
  Bytes x(32, 0x01), y(32, 0x02);
  SoftAuthenticator ec(wa::Algorithm::ES256, "example.com", "https://example.com");
  auto real = wa::cbor::Decode(ec.CosePublicKey());
  ASSERT_TRUE(real);
  // Coordinates of a real key, so that a row with a wrong curve or a shortened x has that one
  // fault and nothing else to be refused for.
  Bytes real_x = real->Find(-2)->bytes, real_y = real->Find(-3)->bytes;
  // 128 bytes are 1024 bits, and 0xC3 has its top bit set, so the modulus really has that size and
  // falls below the lower limit of 2048.
  Bytes small_modulus(128, 0xC3);

  // Read the integers as label and value: 1 is the key type, 3 the algorithm, -1 to -3 the
  // parameters of that type (curve, x, y, or n and e for RSA). Map(n) must match the number of
  // pairs that follow, or the row would fail as bad CBOR instead. The rows for a mismatched or
  // unsupported algorithm carry no parameters at all and still expect the algorithm error, so key
  // type and algorithm have to be judged before any parameter is looked for.
  const Refusal cases[] = {
      {"not a map", CborWriter().Array(0).data(), "not a map"},
      {"kty missing", CborWriter().Map(1).Int(3).Int(-7).data(), "kty missing"},
      {"alg missing", CborWriter().Map(1).Int(1).Int(2).data(), "alg missing"},
      {"alg as text", CborWriter().Map(2).Int(1).Int(2).Int(3).Text("ES256").data(), "alg missing"},
      {"ES384 not offered", CborWriter().Map(2).Int(1).Int(2).Int(3).Int(-35).data(), "unsupported alg -35"},
      {"ES256 with an OKP key", CborWriter().Map(2).Int(1).Int(1).Int(3).Int(-7).data(), "does not match"},
      {"EdDSA with an EC2 key", CborWriter().Map(2).Int(1).Int(2).Int(3).Int(-8).data(), "does not match"},
      {"RS256 with an EC2 key", CborWriter().Map(2).Int(1).Int(2).Int(3).Int(-257).data(), "does not match"},
      {"EC2 without crv",
       CborWriter().Map(4).Int(1).Int(2).Int(3).Int(-7).Int(-2).Bytes(real_x).Int(-3).Bytes(real_y).data(), "crv"},
      {"EC2 on P-384",
       CborWriter()
           .Map(5)
           .Int(1)
           .Int(2)
           .Int(3)
           .Int(-7)
           .Int(-1)
           .Int(2)
           .Int(-2)
           .Bytes(real_x)
           .Int(-3)
           .Bytes(real_y)
           .data(),
       "crv"},
      {"EC2 without y", CborWriter().Map(4).Int(1).Int(2).Int(3).Int(-7).Int(-1).Int(1).Int(-2).Bytes(real_x).data(),
       "x and y"},
      {"EC2 short x",
       CborWriter()
           .Map(5)
           .Int(1)
           .Int(2)
           .Int(3)
           .Int(-7)
           .Int(-1)
           .Int(1)
           .Int(-2)
           .Bytes(std::span(real_x).subspan(1))
           .Int(-3)
           .Bytes(real_y)
           .data(),
       "x and y"},
      {"EC2 y as text",
       CborWriter().Map(5).Int(1).Int(2).Int(3).Int(-7).Int(-1).Int(1).Int(-2).Bytes(real_x).Int(-3).Text("y").data(),
       "x and y"},
      {"EC2 point off the curve",
       CborWriter().Map(5).Int(1).Int(2).Int(3).Int(-7).Int(-1).Int(1).Int(-2).Bytes(x).Int(-3).Bytes(y).data(),
       "invalid public key"},
      {"EC2 real x with another y",
       CborWriter().Map(5).Int(1).Int(2).Int(3).Int(-7).Int(-1).Int(1).Int(-2).Bytes(real_x).Int(-3).Bytes(y).data(),
       "invalid public key"},
      {"OKP on X25519", CborWriter().Map(4).Int(1).Int(1).Int(3).Int(-8).Int(-1).Int(4).Int(-2).Bytes(x).data(), "crv"},
      {"OKP short x",
       CborWriter().Map(4).Int(1).Int(1).Int(3).Int(-8).Int(-1).Int(6).Int(-2).Bytes(std::span(x).subspan(2)).data(),
       "x of 32 bytes"},
      {"RSA without e", CborWriter().Map(3).Int(1).Int(3).Int(3).Int(-257).Int(-1).Bytes(small_modulus).data(),
       "n and e"},
      {"RSA of 1024 bits",
       CborWriter()
           .Map(4)
           .Int(1)
           .Int(3)
           .Int(3)
           .Int(-257)
           .Int(-1)
           .Bytes(small_modulus)
           .Int(-2)
           .Bytes(Hex("010001"))
           .data(),
       "2048 to 4096 bits"},
      {"trailing byte", Concat({ec.CosePublicKey(), Hex("00")}), "trailing data"},
  };
  ExpectRefused(cases, [](const Bytes& b) { return wa::ParsePublicKey(std::span<const std::uint8_t>(b)); });
}

// The iterators cannot turn into bytes, so the braces select the range constructor and the text is
// copied byte for byte. Even the invalid UTF-8 in the table below arrives unchanged.
Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WebAuthnClientData, ReadsTheThreeMembersAndRefusesAnythingElse) {
  // "AQID" is unpadded base64url for 1, 2, 3. The members crossOrigin and x are there to show that
  // unknown or unused ones do not lead to a refusal.
  auto ok = wa::ParseClientData(
      Text(R"({"type":"webauthn.get","challenge":"AQID","origin":"https://a.example","crossOrigin":false,"x":{}})"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->type, "webauthn.get");
  EXPECT_EQ(ok->challenge, (Bytes{1, 2, 3}));
  EXPECT_EQ(ok->origin, "https://a.example");

  // Two rows fix the order of the checks. The deeply nested text is well-formed JSON and still
  // counts as "not JSON", because the depth limit belongs to the JSON parse. The oversized input
  // is all blanks, which would not be JSON either, so the answer "too long" shows that the length
  // is checked first. In "AQI=" the padding sits at index 3, the position named in the error. The
  // UTF-8 row is an ordinary literal because a raw string would keep \xff as four characters.
  const Refusal cases[] = {
      {"empty", Text(""), "not JSON"},
      {"not an object", Text(R"(["webauthn.get"])"), "not an object"},
      {"type missing", Text(R"({"challenge":"AQID","origin":"o"})"), "type must be a string"},
      {"type a number", Text(R"({"type":1,"challenge":"AQID","origin":"o"})"), "type must be a string"},
      {"origin null", Text(R"({"type":"t","challenge":"AQID","origin":null})"), "origin must be a string"},
      {"challenge padded", Text(R"({"type":"t","challenge":"AQI=","origin":"o"})"),
       "illegal base64 data at input byte 3"},
      {"challenge standard alphabet", Text(R"({"type":"t","challenge":"+/8","origin":"o"})"), "illegal base64"},
      {"challenge with a blank", Text(R"({"type":"t","challenge":"AQ ID","origin":"o"})"), "illegal base64"},
      {"deep nesting", Text(R"({"type":"t","challenge":"AQID","origin":"o","x":[[[[[[[[[[1]]]]]]]]]]})"), "not JSON"},
      {"invalid UTF-8", Text("{\"type\":\"\xff\",\"challenge\":\"AQID\",\"origin\":\"o\"}"), "not JSON"},
      {"trailing text", Text(R"({"type":"t","challenge":"AQID","origin":"o"} x)"), "not JSON"},
      {"too long", Text(std::string(wa::kMaxClientDataLength + 1, ' ')), "too long"},
  };
  ExpectRefused(cases, [](const Bytes& b) { return wa::ParseClientData(b); });
}

TEST(WebAuthnResponse, MalformedResponsesArePayloadErrors) {
  SoftAuthenticator authenticator(wa::Algorithm::ES256, "example.com", "https://example.com");
  Bytes challenge(32, 0x07);
  std::string registration = authenticator.Register(challenge);
  std::string assertion = authenticator.Assert(challenge, Bytes(16, 0x01));
  // Both unedited responses have to parse, or the refusals below would say nothing about the
  // edits.
  ASSERT_TRUE(wa::ParseRegistrationResponse(registration));
  ASSERT_TRUE(wa::ParseAssertionResponse(assertion));

  // Parses a fresh copy, lets edit change its top-level object and encodes it again. The source
  // string stays as it was, so a case holds its own edit and none from the cases before it.
  auto with = [](const std::string& json, auto&& edit) {
    auto v = boost::json::parse(json);
    edit(v.as_object());
    return kernel::json::Encode(v);
  };
  // The true id in its correct encoding; the padded case adds just a "=", so the bytes behind it
  // are right and only the form is wrong.
  std::string id = kernel::base64::EncodeURL(authenticator.credential_id());
  struct Case {
    const char* name;
    // Chooses the parser: true for the registration parser, false for the assertion parser. It
    // does not say what kind of response the input is, which the last two cases use to cross them
    // over.
    bool registration;
    std::string input;
  };
  // The case in the standard alphabet uses 30 bytes of 0xFF because 30 divides by three: the text
  // is 40 slashes with no padding, so the alphabet is its one encoding fault. In the case where id
  // and rawId differ, "AQID" is valid base64url by itself, and the refusal has to come from
  // comparing the two.
  const std::vector<Case> cases = {
      {"not JSON", true, "{"},
      {"empty object", true, "{}"},
      {"empty object", false, "{}"},
      {"a list", false, "[]"},
      {"type missing", true, with(registration, [](auto& o) { o.erase("type"); })},
      {"type other", false, with(assertion, [](auto& o) { o["type"] = "password"; })},
      {"id missing", true, with(registration, [](auto& o) { o.erase("id"); })},
      {"rawId empty", false, with(assertion, [](auto& o) { o["rawId"] = ""; })},
      {"id padded", true, with(registration, [&](auto& o) { o["id"] = id + "="; })},
      {"rawId in the standard alphabet", false,
       with(assertion, [&](auto& o) { o["rawId"] = kernel::base64::EncodeStd(Bytes(30, 0xFF)); })},
      {"id and rawId differ", true, with(registration, [](auto& o) { o["id"] = "AQID"; })},
      {"response missing", true, with(registration, [](auto& o) { o.erase("response"); })},
      {"response a string", false, with(assertion, [](auto& o) { o["response"] = "x"; })},
      {"clientDataJSON missing", true,
       with(registration, [](auto& o) { o["response"].as_object().erase("clientDataJSON"); })},
      {"attestationObject with a foreign character", true,
       with(registration, [](auto& o) { o["response"].as_object()["attestationObject"] = "o2Nm$"; })},
      {"attestationObject a number", true,
       with(registration, [](auto& o) { o["response"].as_object()["attestationObject"] = 5; })},
      {"transports not a list", true,
       with(registration, [](auto& o) { o["response"].as_object()["transports"] = "usb"; })},
      {"transports with a number", true,
       with(registration,
            [](auto& o) {
              // The good entry stands first, so a check of the first element alone would let this
              // list through.
              o["response"].as_object()["transports"] = boost::json::array{"usb", 1};
            })},
      {"attachment a number", true, with(registration, [](auto& o) { o["authenticatorAttachment"] = 1; })},
      {"signature missing", false, with(assertion, [](auto& o) { o["response"].as_object().erase("signature"); })},
      {"authenticatorData empty", false,
       with(assertion, [](auto& o) { o["response"].as_object()["authenticatorData"] = ""; })},
      {"userHandle a list", false,
       with(assertion, [](auto& o) { o["response"].as_object()["userHandle"] = boost::json::array{}; })},
      {"a registration presented as an assertion", false, registration},
      {"an assertion presented as a registration", true, assertion},
  };
  for (const auto& c : cases) {
    // The two parsers return different result types, so the error is copied out of either branch
    // into one variable and the checks below are written once.
    kernel::Error error("none");
    if (c.registration) {
      auto r = wa::ParseRegistrationResponse(c.input);
      ASSERT_FALSE(r) << c.name;
      error = r.error();
    } else {
      auto r = wa::ParseAssertionResponse(c.input);
      ASSERT_FALSE(r) << c.name;
      error = r.error();
    }
    // Callers tell the two kinds of error apart, so both directions are checked: a response that
    // cannot be read is malformed, and must not also look like one that was read and failed
    // verification.
    EXPECT_TRUE(error.Is(wa::ErrMalformedResponse())) << c.name << ": " << error.Message();
    EXPECT_FALSE(error.Is(wa::ErrVerificationFailed())) << c.name;
  }

  // A user handle that is null or empty counts as not given.
  for (boost::json::value handle : {boost::json::value(nullptr), boost::json::value("")}) {
    // Optional here is special to this member: an empty rawId or authenticatorData is refused in
    // the table above, while an empty user handle parses and leaves user_handle unset.
    auto r =
        wa::ParseAssertionResponse(with(assertion, [&](auto& o) { o["response"].as_object()["userHandle"] = handle; }));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->user_handle);
  }
}

TEST(WebAuthnCredentialRecord, ReadsNullsAsEmptyAndRefusesWhatItCannotUse) {
  // Stored records use padded standard base64, unlike the browser responses: "AQI=" is 1, 2. A
  // null, a member left out (authenticator) and an unknown member (x) are all accepted, and the
  // missing counter reads as 0.
  auto sparse = wa::DecodeCredential(R"({"id":"AQI=","publicKey":"pQ==","transport":null,"flags":null,"x":1})");
  ASSERT_TRUE(sparse) << sparse.error().Message();
  EXPECT_EQ(sparse->id, (Bytes{1, 2}));
  EXPECT_TRUE(sparse->transport.empty());
  EXPECT_EQ(sparse->authenticator.sign_count, 0u);

  // 4294967295 is 2^32 - 1, the largest counter the field can hold; the list below has the next
  // number up and expects a refusal.
  auto full = wa::DecodeCredential(
      R"({"id":"AQI=","publicKey":"pQ==","attestationType":"none","transport":["usb"],)"
      R"("flags":{"userPresent":true,"userVerified":true,"backupEligible":true,"backupState":false},)"
      R"("authenticator":{"AAGUID":"AAAAAAAAAAAAAAAAAAAAAA==","signCount":4294967295,"cloneWarning":true,"attachment":"platform"},)"
      R"("attestation":{"clientDataJSON":"","clientDataHash":"","authenticatorData":"","publicKeyAlgorithm":-8,"object":""}})");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->authenticator.sign_count, 4294967295u);
  EXPECT_TRUE(full->flags.backup_eligible);
  EXPECT_EQ(full->attestation.public_key_algorithm, -8);
  // The input was written without blanks and in the encoder's own member order, so the comparison
  // is byte for byte. Renaming, reordering or leaving out a member in the encoder fails here, even
  // if the decoder still reads the result.
  EXPECT_EQ(
      wa::EncodeCredential(*full),
      R"({"id":"AQI=","publicKey":"pQ==","attestationType":"none","transport":["usb"],)"
      R"("flags":{"userPresent":true,"userVerified":true,"backupEligible":true,"backupState":false},)"
      R"("authenticator":{"AAGUID":"AAAAAAAAAAAAAAAAAAAAAA==","signCount":4294967295,"cloneWarning":true,"attachment":"platform"},)"
      R"("attestation":{"clientDataJSON":"","clientDataHash":"","authenticatorData":"","publicKeyAlgorithm":-8,"object":""}})");

  // Each text has one fault. "AQI" is the good id without its padding, which is required here. The
  // three counters -1, 4294967296 and 1.5 must be refused, since wrapping or rounding them would
  // put a wrong count into the clone check.
  const std::string bad[] = {
      "",
      "not json",
      "[]",
      R"({"publicKey":"pQ=="})",
      R"({"id":"AQI=","publicKey":""})",
      R"({"id":"AQI","publicKey":"pQ=="})",
      R"({"id":"AQI=","publicKey":"pQ==","transport":"usb"})",
      R"({"id":"AQI=","publicKey":"pQ==","flags":{"userPresent":1}})",
      R"({"id":"AQI=","publicKey":"pQ==","authenticator":{"signCount":-1}})",
      R"({"id":"AQI=","publicKey":"pQ==","authenticator":{"signCount":4294967296}})",
      R"({"id":"AQI=","publicKey":"pQ==","authenticator":{"signCount":1.5}})",
      R"({"id":"AQI=","publicKey":"pQ==","attestation":[]})",
  };
  for (const auto& text : bad) {
    auto r = wa::DecodeCredential(text);
    ASSERT_FALSE(r) << text;
    // rfind with position 0 can match at the very start or not at all, so this is a test for the
    // prefix and not for the text anywhere in the message.
    EXPECT_EQ(r.error().Message().rfind("credential json: ", 0), 0u) << r.error().Message();
  }
}

TEST(WebAuthnCounter, TakesACounterThatAdvancesOrStaysZeroAndWarnsOtherwise) {
  // A row holds the state before, the counter that arrives, and the state wanted after it.
  struct Case {
    std::uint32_t stored;
    bool stored_warning;
    std::uint32_t received;
    std::uint32_t want;
    bool want_warning;
  };
  // A received count above the stored one is taken over; 0 after 0 changes nothing. Anything else
  // sets the warning and keeps the stored count: with 5 stored and 3 received it stays 5, so a
  // following 4 would warn as well. An advance does not clear a warning set earlier, as the row
  // from 5 to 9 shows.
  const Case cases[] = {
      {5, false, 6, 6, false},  // greater
      {0, false, 1, 1, false},  // first count
      {5, false, 5, 5, true},   // equal
      {0, false, 0, 0, false},  // both zero: an authenticator without a counter
      {5, false, 3, 5, true},   // lower
      {5, false, 0, 5, true},   // the counter went back to zero
      {5, true, 9, 9, true},    // the warning stays once set
      {4294967294u, false, 4294967295u, 4294967295u, false},
  };
  for (const auto& c : cases) {
    wa::CredentialAuthenticator a{.sign_count = c.stored, .clone_warning = c.stored_warning};
    // Changes the record in place and reports nothing back, so the outcome has to be read from a,
    // the warning as well as the count.
    wa::ApplySignCount(a, c.received);
    EXPECT_EQ(a.sign_count, c.want) << c.stored << " -> " << c.received;
    EXPECT_EQ(a.clone_warning, c.want_warning) << c.stored << " -> " << c.received;
  }
}

}  // namespace
