// Registration and sign-in against the software authenticator: the happy
// path per algorithm and attestation format, each fault on its own, and the
// stored record read back.
#include "identity/passkeys/webauthn/relying_party.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "identity/passkeys/webauthn/cbor.hpp"
#include "identity/passkeys/webauthn/errors.hpp"
#include "kernel/base64.hpp"
#include "kernel/json.hpp"
#include "kernel/uuid.hpp"
#include "support/soft_authenticator.hpp"

namespace {

using identity::webauthn::Credential;
using identity::webauthn::ErrMalformedResponse;
using identity::webauthn::ErrVerificationFailed;
using identity::webauthn::ParseAssertionResponse;
using identity::webauthn::ParseRegistrationResponse;
using identity::webauthn::RelyingPartyConfig;
using identity::webauthn::VerifyAssertion;
using identity::webauthn::VerifyRegistration;
using webauthntest::Algorithm;
using webauthntest::Bytes;
using webauthntest::Faults;
using webauthntest::Format;
using webauthntest::SoftAuthenticator;

// The relying party id is the parent domain of the host in kOrigin. The two are checked
// separately, the id by its hash in the authenticator data and the origin by its text in the
// client data, so a test can break one and leave the other right.
const char kRpID[] = "example.com";
const char kOrigin[] = "https://app.example.com";

// Returns a new value per call, so a test can alter its copy. The origin in use stands second in
// the list, which makes the sign-ins here depend on a search through the whole list and not just
// its first entry.
RelyingPartyConfig Config() {
  return RelyingPartyConfig{.id = kRpID, .name = "Oskren", .origins = {"https://other.example.com", kOrigin}};
}

// Runs a whole registration: the authenticator answers the challenge as browser JSON, which is
// parsed and then verified against the same challenge. Failures of both steps come back through
// one result, so a test tells them apart by the kind of error.
kernel::Result<Credential> Register(SoftAuthenticator& a, const Bytes& challenge, Format format,
                                    const Faults& faults = {}) {
  auto response = ParseRegistrationResponse(a.Register(challenge, format, faults));
  if (!response) return kernel::Fail(response.error());
  return VerifyRegistration(Config(), challenge, *response);
}

// Runs a whole sign-in with a new challenge of its own. user_id is used twice, as the handle the
// authenticator sends back and as the user the verifier expects, so they agree unless a fault
// changes the handle. The updated record is in the result; stored is not changed, and a caller
// that wants the new counter to count must pass that record next time.
kernel::Result<identity::webauthn::AssertionResult> SignIn(SoftAuthenticator& a, const kernel::Id& user_id,
                                                           const std::vector<Credential>& stored,
                                                           const Faults& faults = {}) {
  Bytes challenge = SoftAuthenticator::RandomBytes(32);
  auto response = ParseAssertionResponse(a.Assert(challenge, user_id.Data(), faults));
  if (!response) return kernel::Fail(response.error());
  return VerifyAssertion(Config(), challenge, user_id, stored, *response);
}

// The parameter of the suite below, pairing an algorithm with a name that is fit for test names
// and messages.
struct AlgorithmCase {
  Algorithm algorithm;
  const char* name;

  // GoogleTest finds this by argument-dependent lookup and prints the name. Without it a failing
  // parameter would be shown as raw bytes.
  friend void PrintTo(const AlgorithmCase& c, std::ostream* os) { *os << c.name; }
};

// Has no state of its own; it only gives TEST_P its parameter type.
class RelyingPartyAlgorithms : public testing::TestWithParam<AlgorithmCase> {};

TEST_P(RelyingPartyAlgorithms, RegistersInEveryFormatThenSignsInAndTheRecordRoundTrips) {
  for (Format format : {Format::None, Format::Packed, Format::PackedX5c}) {
    SCOPED_TRACE(static_cast<int>(format));
    // Made anew for each format, so a format does not inherit a credential or counter from the one
    // before.
    SoftAuthenticator authenticator(GetParam().algorithm, kRpID, kOrigin);
    // A start other than zero makes the counter visible: 7 has to appear in the registered record
    // and 8 after the one sign-in. From zero, a counter that was never read would look the same as
    // one read correctly.
    authenticator.SetCounter(7);
    Bytes challenge = SoftAuthenticator::RandomBytes(32);
    auto credential = Register(authenticator, challenge, format);
    ASSERT_TRUE(credential) << credential.error().Message();

    EXPECT_EQ(credential->id, authenticator.credential_id());
    EXPECT_EQ(credential->public_key, authenticator.CosePublicKey());
    // Both packed forms, with and without a certificate chain, are recorded as "packed"; the
    // record does not tell them apart by this field.
    EXPECT_EQ(credential->attestation_type, format == Format::None ? "none" : "packed");
    EXPECT_EQ(credential->transport, (std::vector<std::string>{"usb", "nfc"}));
    EXPECT_TRUE(credential->flags.user_present);
    EXPECT_TRUE(credential->flags.user_verified);
    EXPECT_FALSE(credential->flags.backup_eligible);
    EXPECT_EQ(credential->authenticator.sign_count, 7u);
    EXPECT_EQ(credential->authenticator.aaguid.size(), 16u);
    EXPECT_EQ(credential->authenticator.attachment, "cross-platform");
    // The enum's values are the COSE algorithm numbers, such as -7 for ES256, so the cast gives
    // the number expected in the record.
    EXPECT_EQ(credential->attestation.public_key_algorithm, static_cast<std::int64_t>(GetParam().algorithm));
    // The hash is worked out again from the client data kept in the same record, so the two fields
    // are shown to belong together.
    EXPECT_EQ(credential->attestation.client_data_hash,
              SoftAuthenticator::Sha256(credential->attestation.client_data_json));

    // Equal records show that no compared field is lost in the stored text, and encoding the
    // decoded record again has to give the same text, so reading and saving a record does not
    // alter it.
    std::string stored = identity::webauthn::EncodeCredential(*credential);
    auto decoded = identity::webauthn::DecodeCredential(stored);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, *credential);
    EXPECT_EQ(identity::webauthn::EncodeCredential(*decoded), stored);

    kernel::Id user_id = kernel::uuidv7::MustNew();
    // The first entry is a decoy with another id and an empty CBOR map for a key, so the verifier
    // has to pick by credential id: index 1 is the right answer. The second entry is the decoded
    // record, which shows that what comes back from storage is enough to sign in.
    std::vector<Credential> list{Credential{.id = {1, 2, 3}, .public_key = {0xA0}}, *decoded};
    auto result = SignIn(authenticator, user_id, list);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->index, 1u);
    EXPECT_EQ(result->credential.authenticator.sign_count, 8u);
    EXPECT_FALSE(result->credential.authenticator.clone_warning);
  }
}

// The last argument turns the case name into the test's suffix, such as ES256 in place of an
// index. GoogleTest accepts only letters, digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Each, RelyingPartyAlgorithms,
                         testing::Values(AlgorithmCase{Algorithm::ES256, "ES256"},
                                         AlgorithmCase{Algorithm::EdDSA, "EdDSA"},
                                         AlgorithmCase{Algorithm::RS256, "RS256"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One fault and the ceremony it is tried in. Faults that make sense in both appear twice in the
// table, since registration and sign-in are verified by separate functions.
struct FaultCase {
  const char* name;
  Faults faults;
  bool registration;  // the fault applies to the registration (else to the sign-in)
};

TEST(RelyingPartyFaults, EachFaultAloneIsAVerificationErrorButALowerCounterSignsInWithACloneWarning) {
  // Each row turns on a single fault and leaves the rest correct, so a check that is missing from
  // the verifier shows up as an accepted response. The unknown credential and the other user
  // handle are tried at sign-in only, where there are stored credentials and a user to compare
  // with.
  const FaultCase cases[] = {
      {"wrong origin", {.wrong_origin = true}, true},
      {"wrong type", {.wrong_type = true}, true},
      {"wrong challenge", {.wrong_challenge = true}, true},
      {"wrong rpIdHash", {.wrong_rp_id_hash = true}, true},
      {"UP clear", {.clear_up = true}, true},
      {"UV clear", {.clear_uv = true}, true},
      {"bad attestation signature", {.bad_signature = true}, true},
      {"truncated authenticator data", {.truncated = true}, true},
      {"wrong origin", {.wrong_origin = true}, false},
      {"wrong type", {.wrong_type = true}, false},
      {"wrong challenge", {.wrong_challenge = true}, false},
      {"wrong rpIdHash", {.wrong_rp_id_hash = true}, false},
      {"UP clear", {.clear_up = true}, false},
      {"UV clear", {.clear_uv = true}, false},
      {"bad signature", {.bad_signature = true}, false},
      {"unknown credential", {.unknown_credential = true}, false},
      {"other user handle", {.other_user_handle = true}, false},
      {"truncated authenticator data", {.truncated = true}, false},
  };
  for (Algorithm algorithm : {Algorithm::ES256, Algorithm::EdDSA}) {
    SoftAuthenticator authenticator(algorithm, kRpID, kOrigin);
    // Starts above zero because a counter of zero on both sides is the case of an authenticator
    // without a counter and would not bring out the clone warning tested at the end.
    authenticator.SetCounter(10);
    kernel::Id user_id = kernel::uuidv7::MustNew();
    // A sound registration first. The sign-in rows all start from this record, and the fact that
    // it verifies shows that the refusals come from the faults.
    auto good = Register(authenticator, SoftAuthenticator::RandomBytes(32), Format::Packed);
    ASSERT_TRUE(good) << good.error().Message();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.registration ? "registration: " : "sign-in: ") + c.name);
      kernel::Error error("none");
      if (c.registration) {
        // Packed and not None, because the bad signature row needs a statement that has a
        // signature to spoil.
        auto r = Register(authenticator, SoftAuthenticator::RandomBytes(32), Format::Packed, c.faults);
        ASSERT_FALSE(r);
        error = r.error();
      } else {
        auto r = SignIn(authenticator, user_id, {*good}, c.faults);
        ASSERT_FALSE(r);
        error = r.error();
      }
      // The parsers accept all of these, the truncated authenticator data too: it is still valid
      // base64url and its contents are read during verification. A malformed error here would mean
      // that a check had moved into the wrong step.
      EXPECT_TRUE(error.Is(ErrVerificationFailed())) << error.Message();
      EXPECT_FALSE(error.Is(ErrMalformedResponse()));
    }

    // The counter moved on to 11 with a good sign-in; the authenticator then
    // sends a lower one.
    auto advanced = SignIn(authenticator, user_id, {*good});
    ASSERT_TRUE(advanced) << advanced.error().Message();
    // The record passed in is the one updated by the sign-in before, not *good, so the lower
    // counter is compared with the newer count.
    auto lower = SignIn(authenticator, user_id, {advanced->credential}, {.lower_counter = true});
    // A counter that goes back does not fail the sign-in. The caller gets a success and has to
    // look at clone_warning to learn of it.
    ASSERT_TRUE(lower) << lower.error().Message();
    EXPECT_TRUE(lower->credential.authenticator.clone_warning);
    // The stored count stays at its higher value; taking over the lower one would let the next
    // sign-in from the same source pass as an advance.
    EXPECT_EQ(lower->credential.authenticator.sign_count, advanced->credential.authenticator.sign_count);
    // The warning has to survive saving and loading, since the next sign-in starts from the stored
    // text.
    auto stored = identity::webauthn::DecodeCredential(identity::webauthn::EncodeCredential(lower->credential));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->authenticator.clone_warning);
  }
}

TEST(RelyingPartyFaults, RegistrationRefusesWhatTheCeremonyDidNotAskFor) {
  SoftAuthenticator authenticator(Algorithm::ES256, kRpID, kOrigin);
  Bytes challenge = SoftAuthenticator::RandomBytes(32);
  // One sound response serves the whole test. What varies below is what the verifier is told to
  // expect, or one field of a copy.
  auto response = ParseRegistrationResponse(authenticator.Register(challenge, Format::None));
  ASSERT_TRUE(response);

  // No challenge issued, or origins that do not list the client's.
  EXPECT_FALSE(VerifyRegistration(Config(), {}, *response));
  RelyingPartyConfig other = Config();
  // Near misses of the true origin, one with a slash at the end and one with http for https.
  // Origins are compared as exact text, with no normalising, so a configured origin must be
  // written just as the browser sends it.
  other.origins = {"https://app.example.com/", "http://app.example.com"};
  auto refused = VerifyRegistration(other, challenge, *response);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrVerificationFailed()));
  // Another relying party id.
  other = Config();
  // This is the host of the client's origin, and the origin list is unchanged, so what gives it
  // away is the hash in the authenticator data, made from "example.com".
  other.id = "app.example.com";
  EXPECT_FALSE(VerifyRegistration(other, challenge, *response));
  // rawId that is not the credential in the authenticator data.
  auto renamed = *response;
  // Flipping one bit keeps the length and leaves the authenticator data alone, so the refusal must
  // come from comparing this id with the one in there.
  renamed.raw_id.back() ^= 0x01;
  EXPECT_FALSE(VerifyRegistration(Config(), challenge, renamed));
  // The untouched response is verified last, which shows that the refusals above were due to the
  // changes and that earlier calls left no trace in it.
  EXPECT_TRUE(VerifyRegistration(Config(), challenge, *response));
}

TEST(RelyingPartyOptions, CreationAndRequestOptionsCarryTheCeremonyInBrowserForm) {
  RelyingPartyConfig rp = Config();
  // Chosen for its base64url form. Three bytes FB FB FB split into the six-bit values 62, 63, 47,
  // 59, which read "-_v7", with both characters that differ from the standard alphabet. 32 bytes
  // make ten such groups and two bytes over, which end as "-_s" with no padding.
  Bytes challenge(32, 0xFB);
  // Sixteen bytes of 0xFF are 128 bits: 21 full groups give 21 underscores, and the two bits left,
  // filled up with zeros to 110000 = 48, give the final "w".
  identity::webauthn::UserEntity user{
      .id = kernel::Id(kernel::Id::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF}),
      .name = "a@example.com",
      .display_name = "Ann Lee"};
  auto created = identity::webauthn::CreationOptions(rp, user, challenge, {});
  // Compared as exact text, so member order counts too. With an empty list there is no
  // excludeCredentials member at all, and the timeout, not set here, shows the default of 300000
  // milliseconds.
  EXPECT_EQ(
      kernel::json::Encode(created),
      R"({"rp":{"name":"Oskren","id":"example.com"},"user":{"name":"a@example.com","displayName":"Ann Lee",)"
      R"("id":"_____________________w"},"challenge":"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s",)"
      R"("pubKeyCredParams":[{"type":"public-key","alg":-7},{"type":"public-key","alg":-8},)"
      R"({"type":"public-key","alg":-257}],"timeout":300000,"authenticatorSelection":{"requireResidentKey":false,)"
      R"("residentKey":"preferred","userVerification":"required"},"attestation":"none"})");

  // The second descriptor has no transports, and the expected JSON leaves the member out instead
  // of writing an empty list. Its single byte 04 becomes "BA", again without padding.
  std::vector<identity::webauthn::CredentialDescriptor> known{{.id = {1, 2, 3}, .transports = {"usb", "hybrid"}},
                                                              {.id = {4}, .transports = {}}};
  auto excluded = identity::webauthn::CreationOptions(rp, user, challenge, known);
  EXPECT_EQ(kernel::json::Encode(excluded.at("excludeCredentials")),
            R"([{"type":"public-key","id":"AQID","transports":["usb","hybrid"]},{"type":"public-key","id":"BA"}])");

  // The configured duration is written in milliseconds, so 90 seconds appear as 90000.
  rp.timeout = std::chrono::seconds(90);
  auto requested = identity::webauthn::RequestOptions(rp, challenge, known);
  EXPECT_EQ(kernel::json::Encode(requested),
            R"({"challenge":"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s","timeout":90000,"rpId":"example.com",)"
            R"("allowCredentials":[{"type":"public-key","id":"AQID","transports":["usb","hybrid"]},)"
            R"({"type":"public-key","id":"BA"}],"userVerification":"required"})");

  auto fresh = identity::webauthn::NewChallenge();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 32u);
  // Two draws of 32 random bytes are equal by chance once in 2^256, so a match would mean a fixed
  // or repeated challenge.
  EXPECT_NE(*fresh, *identity::webauthn::NewChallenge());
}

}  // namespace

namespace {

using webauthntest::CborWriter;

// The registration with its attestation object replaced by object.
std::string WithAttestationObject(const std::string& registration, const Bytes& object) {
  auto v = boost::json::parse(registration);
  // The replacement is encoded properly even when object is nonsense, so the response still parses
  // and the fault is left for verification to find.
  v.at("response").as_object()["attestationObject"] = kernel::base64::EncodeURL(object);
  return kernel::json::Encode(v);
}

TEST(RelyingPartyAttestation, RefusesStatementsAndObjectsThatDoNotHold) {
  SoftAuthenticator authenticator(Algorithm::ES256, kRpID, kOrigin);
  Bytes challenge = SoftAuthenticator::RandomBytes(32);
  std::string registration = authenticator.Register(challenge, Format::Packed);
  // Takes a genuine registration apart, so the cases below can be put together from valid
  // authenticator data and a valid signature with one thing changed.
  auto object = identity::webauthn::cbor::Decode(webauthntest::ResponseBytes(registration, "attestationObject"));
  ASSERT_TRUE(object);
  // Copied out of the decoded tree, as are the signature bytes, so build can use them again for
  // case after case.
  Bytes auth_data = object->Find("authData")->bytes;
  Bytes sig = object->Find("attStmt")->Find("sig")->bytes;
  // The statement goes in as finished CBOR through Raw, while the authenticator data stays the
  // genuine one. Map(3) counts the three pairs written here, so a pair added later needs a new
  // count.
  auto build = [&](std::string_view fmt, const Bytes& statement) {
    return CborWriter()
        .Map(3)
        .Text("fmt")
        .Text(fmt)
        .Text("attStmt")
        .Raw(statement)
        .Text("authData")
        .Bytes(auth_data)
        .data();
  };
  // The unaltered statement: -7 is ES256, the algorithm of this authenticator's key, and sig is
  // its real signature over the data.
  Bytes packed = CborWriter().Map(2).Text("alg").Int(-7).Text("sig").Bytes(sig).data();

  struct Case {
    const char* name;
    Bytes object;
  };
  // Most statements here carry the genuine signature, so they have to be refused for their form
  // and not for a signature that fails. Format "none" must come with an empty statement. In a
  // packed statement the algorithm must fit the credential key, so -257 (RS256) fails against an
  // ES256 key, and an x5c member that is present must hold a certificate: an empty list is not
  // read as if x5c were absent.
  const Case cases[] = {
      {"another format", build("fido-u2f", packed)},
      {"none with a statement", build("none", packed)},
      {"packed without a statement", build("packed", CborWriter().Map(0).data())},
      {"packed alg of another key type",
       build("packed", CborWriter().Map(2).Text("alg").Int(-257).Text("sig").Bytes(sig).data())},
      {"packed alg not offered",
       build("packed", CborWriter().Map(2).Text("alg").Int(-35).Text("sig").Bytes(sig).data())},
      {"packed with ecdaaKeyId",
       build("packed",
             CborWriter().Map(3).Text("alg").Int(-7).Text("sig").Bytes(sig).Text("ecdaaKeyId").Bytes(sig).data())},
      {"packed sig as text", build("packed", CborWriter().Map(2).Text("alg").Int(-7).Text("sig").Text("sig").data())},
      {"x5c empty",
       build("packed", CborWriter().Map(3).Text("alg").Int(-7).Text("sig").Bytes(sig).Text("x5c").Array(0).data())},
      {"x5c not a certificate", build("packed", CborWriter()
                                                    .Map(3)
                                                    .Text("alg")
                                                    .Int(-7)
                                                    .Text("sig")
                                                    .Bytes(sig)
                                                    .Text("x5c")
                                                    .Array(1)
                                                    .Bytes(Bytes{0x30, 0x03, 0x02, 0x01, 0x01})
                                                    .data())},
      {"authData missing", CborWriter().Map(2).Text("fmt").Text("none").Text("attStmt").Map(0).data()},
      {"fmt as bytes",
       CborWriter().Map(3).Text("fmt").Bytes(Bytes{1}).Text("attStmt").Map(0).Text("authData").Bytes(auth_data).data()},
      {"attStmt a list",
       CborWriter().Map(3).Text("fmt").Text("none").Text("attStmt").Array(0).Text("authData").Bytes(auth_data).data()},
      {"not CBOR", Bytes{0xFF, 0x00}},
      {"a list", CborWriter().Array(1).Int(0).data()},
  };
  for (const auto& c : cases) {
    auto response = ParseRegistrationResponse(WithAttestationObject(registration, c.object));
    // Parsing has to succeed even for the object that is not CBOR, because the response parser
    // does not look inside it. The fault must then appear as a verification error below.
    ASSERT_TRUE(response) << c.name;
    auto r = VerifyRegistration(Config(), challenge, *response);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrVerificationFailed())) << c.name << ": " << r.error().Message();
  }
  // The same statement rebuilt unchanged still verifies.
  auto response = ParseRegistrationResponse(WithAttestationObject(registration, build("packed", packed)));
  ASSERT_TRUE(response);
  // The counterpart to the table: the same build function with the original parts verifies, so the
  // refusals are not caused by the way the object is put together.
  EXPECT_TRUE(VerifyRegistration(Config(), challenge, *response));
}

TEST(RelyingPartyAssertion, ChecksTheUserHandleOnlyWhenGiven) {
  SoftAuthenticator authenticator(Algorithm::EdDSA, kRpID, kOrigin);
  auto credential = Register(authenticator, SoftAuthenticator::RandomBytes(32), Format::None);
  ASSERT_TRUE(credential);
  kernel::Id user = kernel::uuidv7::MustNew();
  for (boost::json::value handle : {boost::json::value(nullptr), boost::json::value("")}) {
    // A new challenge per round, given to both the authenticator and the verifier, as in a real
    // sign-in.
    Bytes challenge = SoftAuthenticator::RandomBytes(32);
    auto v = boost::json::parse(authenticator.Assert(challenge, user.Data()));
    // The handle can be replaced after signing because the signature covers the authenticator data
    // and the hash of the client data, not the handle. The other checks therefore still pass, and
    // the result depends on how a missing handle is treated.
    v.at("response").as_object()["userHandle"] = handle;
    auto response = ParseAssertionResponse(kernel::json::Encode(v));
    ASSERT_TRUE(response);
    // Views the one credential as a list of length one without copying it, so credential must live
    // as long as the call.
    EXPECT_TRUE(VerifyAssertion(Config(), challenge, user, std::span(&*credential, 1), *response));
  }
  // A handle given for a user without an id matches nothing.
  Bytes challenge = SoftAuthenticator::RandomBytes(32);
  // The handle is sixteen bytes long like a real one and not empty, so the parser counts it as
  // given, and the verifier has to compare it instead of skipping the check as in the loop above.
  auto response = ParseAssertionResponse(authenticator.Assert(challenge, Bytes(16, 0)));
  ASSERT_TRUE(response);
  // The signature and challenge are right for this credential, so it is the user without an id
  // that has to bring the refusal.
  EXPECT_FALSE(VerifyAssertion(Config(), challenge, kernel::Id(), std::span(&*credential, 1), *response));
  // No credentials at all.
  EXPECT_FALSE(VerifyAssertion(Config(), challenge, user, {}, *response));
}

}  // namespace
