/*
 * Checks how the service configuration is built from a JSON file, from environment variables, and
 * from a merge of the two for the SAML settings. The file tests write JSON text into a temporary
 * directory and load it through LoadFromFile, so key binding, type checks, trimming, fallbacks and
 * error texts are seen in one pass. Table tests call the parsing helpers directly with small
 * inputs. The environment tests change variables of the whole process, so their fixture records
 * each old value before the first change and restores it afterwards. Default values are checked
 * after the variables concerned have been cleared, because the shell running the tests may have
 * set them.
 */
#include "kernel/config.hpp"
#include "kernel/config_internal.hpp"
#include "kernel/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace kernel::config;
using namespace kernel::config::detail;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// A private directory for the configuration files of one test.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array. After
    // the call it holds the name of the new directory.
    char pattern[] = "/tmp/oskren-config-test.XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test builds paths from an
    // empty dir_.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // The whole tree goes, so tests may leave their files and need no cleanup of their own.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode puts the bytes on disk as given. The stream is a temporary that dies at the end of
  // its statement, which flushes and closes the file before the path is returned to a caller that
  // reads it. Writing again under the same name truncates the earlier content.
  std::string Write(const std::string& content, const std::string& name = "config.json") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Hands back the raw result for tests that look at the error. The default file name is used, so
  // a later call overwrites the file of an earlier one.
  kernel::Result<AppConfig> Load(const std::string& json) { return LoadFromFile(Write(json)); }

  // For documents that are expected to load. ASSERT macros need a function returning void, so a
  // failure is recorded with EXPECT and a default AppConfig is returned. The test then goes on,
  // and further mismatches after the first message may just follow from that default record.
  AppConfig MustLoad(const std::string& json) {
    auto cfg = Load(json);
    EXPECT_TRUE(cfg.has_value()) << json << "\n" << (cfg ? "" : cfg.error().Message());
    return cfg.value_or(AppConfig{});
  }

  // Has no trailing slash, so paths are formed as dir_ + "/" + name. It stays empty until SetUp
  // has created the directory.
  std::string dir_;
};

// Samples fields of different types, among them ones that can be filled from elsewhere: the IP
// encryption key, the TOTP refresh lifetime, the queue region and the file queue endpoint. Their
// sources are empty here too, so the fallbacks must leave zero values.
TEST_F(ConfigFile, EmptyObjectGivesAllZeroRecord) {
  AppConfig c = MustLoad("{}");
  EXPECT_EQ(c.HTTPPort, 0);
  EXPECT_EQ(c.MySQL.DSN, "");
  EXPECT_EQ(c.Auth.IPEncryptionKey, "");
  EXPECT_EQ(c.Auth.JWTRefreshTOTPTTL, 0ns);
  EXPECT_FALSE(c.Auth.JWTCookieSecure);
  EXPECT_THAT(c.Auth.WebAuthnRPOrigins, IsEmpty());
  EXPECT_THAT(c.HTTP.RequestTimeoutByPath, IsEmpty());
  EXPECT_THAT(c.HTTP.RateLimitByEndpoint, IsEmpty());
  EXPECT_EQ(c.SQS.Region, "");
  EXPECT_EQ(c.FileSQS.Endpoint, "");
  EXPECT_EQ(c.Resilience.SQS.FailureRatio, 0.0);
  EXPECT_EQ(c.FileUpload.MaxFileSizeBytes, 0);
  // A top-level null is an empty document as well.
  EXPECT_EQ(MustLoad("null").HTTPPort, 0);
}

// The queue sections of EveryKeyReachesItsField number their values from
// base in the order of the keys.
void ExpectQueueSettings(const QueueSettings& q, const char* version, const char* prefix, const char* monitor,
                         int base) {
  // Turns a position in the section into its expected span. With base 50, sec(4) is 54s, which is
  // the processTimeout written in the "queue" section.
  auto sec = [base](int i) { return std::chrono::seconds(base + i); };
  EXPECT_EQ(q.MessageSchemaVersion, version);
  EXPECT_EQ(q.IdempotencyKeyPrefix, prefix);
  EXPECT_EQ(q.IdempotencyTTL, sec(0));
  EXPECT_EQ(q.ProcessingTTL, sec(1));
  // Counts share the one series with the spans: base 50 gives a concurrency of 52, base 66 gives
  // 68. A new key in the middle of the section would shift the numbers of those after it, here and
  // in the JSON text.
  EXPECT_EQ(q.WorkerConcurrency, base + 2);
  EXPECT_EQ(q.WorkerMaxBatchSize, base + 3);
  EXPECT_EQ(q.WorkerProcessTimeout, sec(4));
  EXPECT_EQ(q.WorkerShutdownTimeout, sec(5));
  EXPECT_EQ(q.WorkerBackoffMin, sec(6));
  EXPECT_EQ(q.WorkerBackoffMax, sec(7));
  EXPECT_EQ(q.WorkerPermanentFailureDelay, sec(8));
  EXPECT_EQ(q.WorkerMonitorAddr, monitor);
  EXPECT_EQ(q.WorkerHealthErrorThreshold, base + 9);
  EXPECT_EQ(q.WorkerDepthPollInterval, sec(10));
  // Flags and texts stand outside the numbering; the texts come in as parameters because they
  // differ between the two queues.
  EXPECT_TRUE(q.OutboxEnabled);
  EXPECT_EQ(q.OutboxPollInterval, sec(11));
  EXPECT_EQ(q.OutboxBatchSize, base + 12);
  EXPECT_EQ(q.OutboxDispatchTimeout, sec(13));
  EXPECT_EQ(q.OutboxLockTTL, sec(14));
  EXPECT_EQ(q.OutboxMaxAttempts, base + 15);
}

// Every key of the file, each with a value of its own, so that a key wired to
// the wrong field shows.
TEST_F(ConfigFile, EveryKeyReachesItsField) {
  // Most counts and spans continue one series through the document, from 1s for http.timeouts.read
  // to 92 for file.upload.maxFilenameLength. When a comparison fails, the number found therefore
  // tells which key was stored in that field. Values such as the port, the CORS age and the hash
  // settings are outside the series.
  AppConfig c = MustLoad(R"({
    "http": {
      "port": 8081, "bodyLimit": 1048576,
      "timeouts": {"read": "1s", "write": "2s", "idle": "3s", "request": "4s", "shutdown": "5s",
                   "requestOverrides": "GET /a=6s"},
      "cors": {"allowOrigins": "https://o", "allowMethods": "GET,POST", "allowHeaders": "X-A",
               "exposeHeaders": "X-B", "allowCredentials": true, "maxAge": 600},
      "rateLimit": {"max": 7, "window": "8s", "endpoints": "POST /b=9,10s"},
      "security": {"hstsMaxAge": 31536000}
    },
    "database": {"mysql": {"dsn": "u:p@tcp(h:1)/d", "maxOpenConns": 11, "maxIdleConns": 12,
                           "connMaxLifetime": "13s", "connMaxIdleTime": "14s"}},
    "logging": {"level": "debug", "format": "text"},
    "audit": {"queueSize": 15, "workers": 16},
    "email": {"provider": "ses", "mockDir": "/m"},
    "circuitBreaker": {
      "default": {"enabled": true, "maxRequests": 17, "interval": "18s", "bucketPeriod": "19s",
                  "timeout": "20s", "minRequests": 21, "failureRatio": 0.25, "consecutiveFailures": 22},
      "microsoftSSO": {"maxRequests": 23},
      "ses": {"maxRequests": 24},
      "sqs": {"enabled": true, "failureRatio": 0.5, "consecutiveFailures": 25}
    },
    "auth": {
      "publicBaseURL": "https://api", "passwordPepper": "pepper", "ipEncryptionKey": "ipkey",
      "hash": {"time": 3, "memoryKB": 65536, "threads": 4, "keyLen": 32},
      "email": {"verifyTTL": "26s", "verifyURL": "https://verify", "inviteTTL": "27s"},
      "password": {"setURL": "https://set", "resetTTL": "28s", "resetURL": "https://reset",
                   "forgotEmailCooldown": "29s", "forgotMinDuration": "30s", "forgotIPRateMax": 31,
                   "forgotIPRateWindow": "32s", "loginIPRateMax": 33, "loginIPRateWindow": "34s"},
      "securityPin": {"resetTTL": "35s", "resetURL": "https://pin", "forgotEmailCooldown": "36s",
                      "forgotMinDuration": "37s", "maxAttempts": 38, "lockDuration": "39s",
                      "actionTokenTTL": "40s"},
      "totp": {"challengeTTL": "41s"},
      "sso": {"stateTTL": "42s", "successRedirect": "https://done"},
      "jwt": {"accessSecret": "as", "refreshSecret": "rs", "accessTTL": "43s", "refreshTTL": "44s",
              "refreshTotpTTL": "45s", "localRefreshTTL": "46s", "sessionIdleTTL": "47s",
              "cookie": {"domain": "example.org", "secure": true, "sameSite": "Lax",
                         "accessName": "acc", "refreshName": "ref"}},
      "webauthn": {"rpId": "rp", "rpDisplayName": "RP", "rpOrigins": "https://a, https://b",
                   "challengeTTL": "48s"},
      "defaultRole": "user", "disableRegister": true
    },
    "totp": {"issuer": "Issuer", "secretKey": "c2VjcmV0"},
    "microsoftSSO": {"tenantId": "t", "clientId": "c", "clientSecret": "s", "redirectUrl": "https://cb",
                     "authority": "https://login", "scopes": "openid, email"},
    "saml": {"certFile": "c.crt", "keyFile": "k.key", "metadataFile": "m.xml", "rootUrl": "https://root",
             "frontendUrl": "https://front", "cookieDomain": "d", "cookieSecure": true, "sessionTTLHour": 49},
    "queue": {
      "messageSchemaVersion": "v1", "enableLegacyPayloadFallback": true, "idempotencyKeyPrefix": "ik",
      "idempotencyTTL": "50s", "processingTTL": "51s",
      "worker": {"concurrency": 52, "maxBatchSize": 53, "processTimeout": "54s", "shutdownTimeout": "55s",
                 "backoffMin": "56s", "backoffMax": "57s", "permanentFailureDelay": "58s",
                 "monitorAddr": ":9", "healthErrorThreshold": 59, "depthPollInterval": "60s"},
      "outbox": {"enabled": true, "pollInterval": "61s", "batchSize": 62, "dispatchTimeout": "63s",
                 "lockTTL": "64s", "maxAttempts": 65}
    },
    "fileQueue": {
      "messageSchemaVersion": "v2", "enableLegacyPayloadFallback": true, "idempotencyKeyPrefix": "fk",
      "idempotencyTTL": "66s", "processingTTL": "67s",
      "worker": {"concurrency": 68, "maxBatchSize": 69, "processTimeout": "70s", "shutdownTimeout": "71s",
                 "backoffMin": "72s", "backoffMax": "73s", "permanentFailureDelay": "74s",
                 "monitorAddr": ":10", "healthErrorThreshold": 75, "depthPollInterval": "76s"},
      "outbox": {"enabled": true, "pollInterval": "77s", "batchSize": 78, "dispatchTimeout": "79s",
                 "lockTTL": "80s", "maxAttempts": 81}
    },
    "aws": {
      "region": "eu-west-1", "accessKeyId": " AK ", "secretAccessKey": " SK ",
      "ses": {"region": "us-east-1", "endpoint": "https://ses", "from": "a@b", "configurationSet": "cs",
              "sendTimeout": "82s", "allowInsecureEndpoint": true},
      "sqs": {"region": "eu-central-1", "endpoint": "https://sqs", "allowInsecureEndpoint": true,
              "queueUrl": "https://sqs/1/mail", "queueType": "fifo", "messageGroupId": "g",
              "maxMessages": 83, "waitTimeSeconds": 84, "visibilityTimeout": "85s"},
      "fileSqs": {"region": "eu-north-1", "endpoint": "https://fsqs", "allowInsecureEndpoint": false,
                  "queueUrl": "https://sqs/1/files", "queueType": "standard", "messageGroupId": "fg",
                  "maxMessages": 86, "waitTimeSeconds": 87, "visibilityTimeout": "88s"}
    },
    "file": {
      "provider": " S3 ",
      "s3": {"bucket": " bkt ", "region": " eu-south-1 ", "endpoint": " https://s3 ", "forcePathStyle": true,
             "allowInsecureEndpoint": true, "autoCreateBucket": true, "objectKeyPrefix": " pre/ ",
             "presignPutTTL": "89s", "presignGetTTL": "90s"},
      "upload": {"maxSize": 91, "allowedMimeTypes": "image/png", "allowedExtensions": ".png",
                 "allowEmptyFile": true, "maxFilenameLength": 92}
    }
  })");

  // The port key sits in the "http" section but is stored at the top of the record, not in
  // HTTPConfig.
  EXPECT_EQ(c.HTTPPort, 8081);
  const HTTPConfig& h = c.HTTP;
  EXPECT_EQ(h.BodyLimit, 1048576);
  EXPECT_EQ(h.ReadTimeout, 1s);
  EXPECT_EQ(h.WriteTimeout, 2s);
  EXPECT_EQ(h.IdleTimeout, 3s);
  EXPECT_EQ(h.RequestTimeout, 4s);
  EXPECT_EQ(h.ShutdownTimeout, 5s);
  // The override text is parsed during loading into a map keyed by method and path, so "GET /a=6s"
  // becomes one entry of six seconds.
  EXPECT_EQ(h.RequestTimeoutByPath, (std::map<std::string, Span>{{"GET /a", 6s}}));
  EXPECT_EQ(h.CORSAllowOrigins, "https://o");
  // The CORS lists stay one comma-separated text, while the WebAuthn origins and the SSO scopes
  // below are split into vectors.
  EXPECT_EQ(h.CORSAllowMethods, "GET,POST");
  EXPECT_EQ(h.CORSAllowHeaders, "X-A");
  EXPECT_EQ(h.CORSExposeHeaders, "X-B");
  EXPECT_TRUE(h.CORSAllowCredentials);
  EXPECT_EQ(h.CORSMaxAge, 600);
  EXPECT_EQ(h.RateLimitMax, 7);
  EXPECT_EQ(h.RateLimitWindow, 8s);
  // In "POST /b=9,10s" the part before the comma is the maximum and the part after it the window.
  EXPECT_EQ(h.RateLimitByEndpoint, (std::map<std::string, RateLimitRule>{{"POST /b", {9, 10s}}}));
  EXPECT_EQ(h.HSTSMaxAge, 31536000);

  EXPECT_EQ(c.MySQL.DSN, "u:p@tcp(h:1)/d");
  EXPECT_EQ(c.MySQL.MaxOpenConns, 11);
  EXPECT_EQ(c.MySQL.MaxIdleConns, 12);
  EXPECT_EQ(c.MySQL.ConnMaxLifetime, 13s);
  EXPECT_EQ(c.MySQL.ConnMaxIdleTime, 14s);
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.Format, "text");
  EXPECT_EQ(c.Audit.QueueSize, 15);
  EXPECT_EQ(c.Audit.Workers, 16);
  EXPECT_EQ(c.Email.Provider, "ses");
  EXPECT_EQ(c.Email.MockDir, "/m");

  const CircuitBreakerPolicy& d = c.Resilience.Default;
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.MaxRequests, 17u);
  EXPECT_EQ(d.Interval, 18s);
  EXPECT_EQ(d.BucketPeriod, 19s);
  EXPECT_EQ(d.Timeout, 20s);
  EXPECT_EQ(d.MinRequests, 21u);
  // 0.25 and 0.5 have exact binary forms, so the ratios can be compared for equality without a
  // tolerance.
  EXPECT_EQ(d.FailureRatio, 0.25);
  EXPECT_EQ(d.ConsecutiveFailures, 22u);
  EXPECT_EQ(c.Resilience.MicrosoftSSO.MaxRequests, 23u);
  EXPECT_EQ(c.Resilience.SES.MaxRequests, 24u);
  EXPECT_TRUE(c.Resilience.SQS.Enabled);
  EXPECT_EQ(c.Resilience.SQS.FailureRatio, 0.5);
  EXPECT_EQ(c.Resilience.SQS.ConsecutiveFailures, 25u);
  // The "sqs" breaker section gives no maxRequests while "default" gives 17. The zero shows that
  // loading does not copy the default policy into the gaps of a named one; code using these
  // records must handle a partly filled policy.
  EXPECT_EQ(c.Resilience.SQS.MaxRequests, 0u);

  const AuthConfig& a = c.Auth;
  EXPECT_EQ(a.PublicBaseURL, "https://api");
  EXPECT_EQ(a.PasswordPepper, "pepper");
  // Differs from the pepper on purpose of the check: an empty key would be filled with the pepper,
  // so equal values could not tell the key from its fallback.
  EXPECT_EQ(a.IPEncryptionKey, "ipkey");
  // The threads key is bounded as an 8-bit value and the time key as a 32-bit one, as the range
  // cases in ValuesMustHaveTheKeysType show.
  EXPECT_EQ(a.HashTime, 3u);
  EXPECT_EQ(a.HashMemoryKB, 65536u);
  EXPECT_EQ(a.HashThreads, 4u);
  EXPECT_EQ(a.HashKeyLen, 32u);
  EXPECT_EQ(a.EmailVerifyTTL, 26s);
  EXPECT_EQ(a.EmailVerifyURL, "https://verify");
  EXPECT_EQ(a.InviteTTL, 27s);
  EXPECT_EQ(a.SetPasswordURL, "https://set");
  EXPECT_EQ(a.PasswordResetTTL, 28s);
  EXPECT_EQ(a.PasswordResetURL, "https://reset");
  EXPECT_EQ(a.ForgotPasswordEmailCooldown, 29s);
  EXPECT_EQ(a.ForgotPasswordMinDuration, 30s);
  EXPECT_EQ(a.ForgotPasswordIPRateMax, 31);
  EXPECT_EQ(a.ForgotPasswordIPRateWindow, 32s);
  EXPECT_EQ(a.LoginIPRateMax, 33);
  EXPECT_EQ(a.LoginIPRateWindow, 34s);
  EXPECT_EQ(a.SecurityPINResetTTL, 35s);
  EXPECT_EQ(a.SecurityPINResetURL, "https://pin");
  EXPECT_EQ(a.ForgotSecurityPINCooldown, 36s);
  EXPECT_EQ(a.ForgotSecurityPINMinDuration, 37s);
  EXPECT_EQ(a.SecurityPINMaxAttempts, 38);
  EXPECT_EQ(a.SecurityPINLockDuration, 39s);
  EXPECT_EQ(a.SecurityPINActionTokenTTL, 40s);
  EXPECT_EQ(a.TOTPChallengeTTL, 41s);
  EXPECT_EQ(a.SSOStateTTL, 42s);
  EXPECT_EQ(a.SSOSuccessRedirectURL, "https://done");
  EXPECT_EQ(a.JWTAccessSecret, "as");
  EXPECT_EQ(a.JWTRefreshSecret, "rs");
  EXPECT_EQ(a.JWTAccessTTL, 43s);
  EXPECT_EQ(a.JWTRefreshTTL, 44s);
  // 45s differs from the 44s of refreshTTL, which would be used if this key were empty.
  EXPECT_EQ(a.JWTRefreshTOTPTTL, 45s);
  EXPECT_EQ(a.JWTLocalRefreshTTL, 46s);
  EXPECT_EQ(a.SessionIdleTTL, 47s);
  EXPECT_EQ(a.JWTCookieDomain, "example.org");
  EXPECT_TRUE(a.JWTCookieSecure);
  EXPECT_EQ(a.JWTCookieSameSite, "Lax");
  EXPECT_EQ(a.JWTAccessCookieName, "acc");
  EXPECT_EQ(a.JWTRefreshCookieName, "ref");
  EXPECT_EQ(a.WebAuthnRPID, "rp");
  EXPECT_EQ(a.WebAuthnRPDisplayName, "RP");
  EXPECT_THAT(a.WebAuthnRPOrigins, ElementsAre("https://a", "https://b"));
  EXPECT_EQ(a.WebAuthnChallengeTTL, 48s);
  EXPECT_EQ(a.DefaultRoleName, "user");
  EXPECT_TRUE(a.DisableRegister);
  // Issuer and secret key come from the top-level "totp" section, although they are stored in
  // AuthConfig next to the challenge lifetime from "auth.totp".
  EXPECT_EQ(a.TOTPIssuer, "Issuer");
  // The key is kept as the text in the file; loading does not decode it.
  EXPECT_EQ(a.TOTPSecretKeyB64, "c2VjcmV0");
  // The record has e-mail OTP fields, but the document sets none of them, so they must remain
  // zero. A member named auth.emailOtp is ignored, as UnknownMembersAreIgnored shows.
  EXPECT_EQ(a.EmailOTPChallengeTTL, 0ns);
  EXPECT_EQ(a.EmailOTPLength, 0);
  EXPECT_EQ(a.EmailOTPExpiry, 0ns);
  EXPECT_EQ(a.EmailOTPMaxAttempts, 0);
  EXPECT_EQ(a.EmailOTPResendCooldown, 0ns);
  EXPECT_EQ(a.EmailOTPMaxResendPerHour, 0);

  EXPECT_EQ(c.MicrosoftSSO.TenantID, "t");
  EXPECT_EQ(c.MicrosoftSSO.ClientID, "c");
  EXPECT_EQ(c.MicrosoftSSO.ClientSecret, "s");
  EXPECT_EQ(c.MicrosoftSSO.RedirectURL, "https://cb");
  EXPECT_EQ(c.MicrosoftSSO.Authority, "https://login");
  // The scopes are one text in the file and a list in the record. A JSON array for this key is a
  // type error.
  EXPECT_THAT(c.MicrosoftSSO.Scopes, ElementsAre("openid", "email"));

  EXPECT_EQ(c.SAML.CertFile, "c.crt");
  EXPECT_EQ(c.SAML.KeyFile, "k.key");
  EXPECT_EQ(c.SAML.MetadataFile, "m.xml");
  EXPECT_EQ(c.SAML.RootURL, "https://root");
  EXPECT_EQ(c.SAML.FrontendURL, "https://front");
  EXPECT_EQ(c.SAML.CookieDomain, "d");
  EXPECT_TRUE(c.SAML.CookieSecure);
  // This lifetime is a plain integer in the file, unlike the other lifetimes, which are duration
  // texts such as "47s".
  EXPECT_EQ(c.SAML.SessionTTLHr, 49);

  // The bases are the first numbers of the two sections: "queue" runs from 50 to 65 and
  // "fileQueue" from 66 to 81. Swapped sections would therefore fail on every numbered field.
  ExpectQueueSettings(c.Queue, "v1", "ik", ":9", 50);
  EXPECT_TRUE(c.Queue.EnableLegacyPayloadFallback);
  ExpectQueueSettings(c.FileQueue, "v2", "fk", ":10", 66);

  // A region in the service's own section takes precedence over aws.region, which is eu-west-1
  // here.
  EXPECT_EQ(c.SES.Region, "us-east-1");
  EXPECT_EQ(c.SES.Endpoint, "https://ses");
  EXPECT_EQ(c.SES.From, "a@b");
  EXPECT_EQ(c.SES.ConfigurationSetName, "cs");
  EXPECT_EQ(c.SES.SendTimeout, 82s);
  EXPECT_TRUE(c.SES.AllowInsecureEndpoint);

  const SQSConfig& s = c.SQS;
  EXPECT_EQ(s.Region, "eu-central-1");
  // The credentials are given once under "aws", trimmed, and stored in both queue configurations
  // and in the file storage configuration. The blanks in " AK " and " SK " show that the trimmed
  // form reaches each of the three.
  EXPECT_EQ(s.AccessKeyID, "AK");
  EXPECT_EQ(s.SecretAccessKey, "SK");
  EXPECT_EQ(s.Endpoint, "https://sqs");
  EXPECT_TRUE(s.AllowInsecureEndpoint);
  EXPECT_EQ(s.QueueURL, "https://sqs/1/mail");
  EXPECT_EQ(s.QueueType, "fifo");
  EXPECT_EQ(s.MessageGroupID, "g");
  EXPECT_EQ(s.MaxMessages, 83);
  EXPECT_EQ(s.WaitTimeSeconds, 84);
  EXPECT_EQ(s.VisibilityTimeout, 85s);
  const SQSConfig& fs = c.FileSQS;
  EXPECT_EQ(fs.Region, "eu-north-1");
  EXPECT_EQ(fs.AccessKeyID, "AK");
  EXPECT_EQ(fs.SecretAccessKey, "SK");
  EXPECT_EQ(fs.Endpoint, "https://fsqs");
  // The file queue has false where the mail queue has true, so a flag read from the wrong one of
  // the two sections is noticed.
  EXPECT_FALSE(fs.AllowInsecureEndpoint);
  EXPECT_EQ(fs.QueueURL, "https://sqs/1/files");
  EXPECT_EQ(fs.QueueType, "standard");
  EXPECT_EQ(fs.MessageGroupID, "fg");
  EXPECT_EQ(fs.MaxMessages, 86);
  EXPECT_EQ(fs.WaitTimeSeconds, 87);
  EXPECT_EQ(fs.VisibilityTimeout, 88s);

  const FileStorageConfig& st = c.FileStorage;
  // The provider is trimmed and also lower-cased, so " S3 " reads as "s3". The other S3 texts
  // below are trimmed and keep their case.
  EXPECT_EQ(st.Provider, "s3");
  EXPECT_EQ(st.Bucket, "bkt");
  EXPECT_EQ(st.Region, "eu-south-1");
  EXPECT_EQ(st.Endpoint, "https://s3");
  EXPECT_EQ(st.AccessKeyID, "AK");
  EXPECT_EQ(st.SecretAccessKey, "SK");
  EXPECT_TRUE(st.ForcePathStyle);
  EXPECT_TRUE(st.AllowInsecureEndpoint);
  EXPECT_TRUE(st.AutoCreateBucket);
  EXPECT_EQ(st.ObjectKeyPrefix, "pre/");
  EXPECT_EQ(st.PresignPutTTL, 89s);
  EXPECT_EQ(st.PresignGetTTL, 90s);
  EXPECT_EQ(c.FileUpload.MaxFileSizeBytes, 91);
  EXPECT_THAT(c.FileUpload.AllowedMimeTypes, ElementsAre("image/png"));
  // Extensions are stored without their leading dot.
  EXPECT_THAT(c.FileUpload.AllowedExtensions, ElementsAre("png"));
  EXPECT_TRUE(c.FileUpload.AllowEmptyFile);
  EXPECT_EQ(c.FileUpload.MaxFilenameLength, 92);
}

// Trimming is decided key by key, so each value here is surrounded by white space and the
// expectations state which ones keep it. The \t and \n inside the raw string are JSON escapes,
// which the parser turns into a real tab and newline.
TEST_F(ConfigFile, TrimsOnlyWhereTheKeySaysSo) {
  AppConfig c = MustLoad(R"({
    "database": {"mysql": {"dsn": " u:p@/d "}},
    "logging": {"level": " Info "},
    "email": {"provider": "  SMTP\t", "mockDir": " /tmp/mail "},
    "saml": {"rootUrl": " https://r ", "cookieDomain": "\tx\n"},
    "aws": {"sqs": {"queueUrl": " https://q "}}
  })");
  // The DSN and the log level pass through exactly as written, blanks included.
  EXPECT_EQ(c.MySQL.DSN, " u:p@/d ");
  EXPECT_EQ(c.Logging.Level, " Info ");
  // Trimmed at both ends, the tab included, and then lower-cased.
  EXPECT_EQ(c.Email.Provider, "smtp");
  EXPECT_EQ(c.Email.MockDir, "/tmp/mail");
  EXPECT_EQ(c.SAML.RootURL, "https://r");
  EXPECT_EQ(c.SAML.CookieDomain, "x");
  // Stored as written. Blanks around a queue URL are dropped later, when canonicalQueueURL
  // prepares it for comparison.
  EXPECT_EQ(c.SQS.QueueURL, " https://q ");
}

// Applies to section names as well as keys and at all nesting levels used here, down to
// auth.jwt.cookie.accessName.
TEST_F(ConfigFile, KeysMatchRegardlessOfLetterCase) {
  AppConfig c = MustLoad(R"({
    "HTTP": {"PORT": 9090, "Timeouts": {"READ": "1m"}},
    "Auth": {"JWT": {"Cookie": {"AccessName": "a"}}},
    "AWS": {"FILESQS": {"QueueURL": "https://q"}}
  })");
  EXPECT_EQ(c.HTTPPort, 9090);
  EXPECT_EQ(c.HTTP.ReadTimeout, 1min);
  EXPECT_EQ(c.Auth.JWTAccessCookieName, "a");
  EXPECT_EQ(c.FileSQS.QueueURL, "https://q");

  // Members naming one key apply in document order: the last one stays.
  EXPECT_EQ(MustLoad(R"({"http": {"Port": 1, "port": 2}})").HTTPPort, 2);
  // The exact spelling has no priority: "PORT" comes second and so replaces the 2 given by "port".
  EXPECT_EQ(MustLoad(R"({"http": {"port": 2, "PORT": 3}})").HTTPPort, 3);
  EXPECT_EQ(MustLoad(R"({"http": {"port": 2, "port": 4}})").HTTPPort, 4);
}

// Members without a matching key are skipped at the top level and inside known sections. Their
// values are not type-checked either: "six" for a length or an object holding null inside an array
// does not fail the load.
TEST_F(ConfigFile, UnknownMembersAreIgnored) {
  AppConfig c = MustLoad(R"({
    "unknown": {"deep": [1, {"x": null}]},
    "http": {"port": 8080, "extra": "x", "timeouts": {"sometime": 5}},
    "auth": {"emailOtp": {"length": "six"}}
  })");
  EXPECT_EQ(c.HTTPPort, 8080);
  EXPECT_EQ(c.Auth.EmailOTPLength, 0);
}

// The error text holds just the part after the prefix with the path, since the path differs from
// run to run; the test puts the prefix in front.
struct TypingCase {
  const char* json;
  const char* error;  // nullptr when the load succeeds
};

// Pins both which values are refused and the exact wording, which names the dotted key path and
// the expected type.
TEST_F(ConfigFile, ValuesMustHaveTheKeysType) {
  // Integer limits are tested on both sides: threads takes 255 and refuses 256. 8.0 and 8e1 are
  // refused although their values are whole, and the message prints the value, 8 and 80, not the
  // spelling. A number too large for a double is reported without its digits. Wrong duration
  // values produce messages of their own that do not name the key. A null is accepted in place of
  // a section, but an array as the root is not.
  const TypingCase cases[] = {
      // Integers take integer literals that fit.
      {R"({"http": {"port": -9223372036854775808}})", nullptr},
      {R"({"http": {"port": 9223372036854775807}})", nullptr},
      {R"({"http": {"port": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into config field http.port of type int64"},
      {R"({"http": {"port": 1.5}})", "json: cannot unmarshal number 1.5 into config field http.port of type int64"},
      {R"({"http": {"port": 8.0}})", "json: cannot unmarshal number 8 into config field http.port of type int64"},
      {R"({"http": {"port": 8e1}})", "json: cannot unmarshal number 80 into config field http.port of type int64"},
      {R"({"http": {"port": "8080"}})", "json: cannot unmarshal string into config field http.port of type int64"},
      {R"({"http": {"port": true}})", "json: cannot unmarshal bool into config field http.port of type int64"},
      {R"({"auth": {"hash": {"threads": 255}}})", nullptr},
      {R"({"auth": {"hash": {"threads": 256}}})",
       "json: cannot unmarshal number 256 into config field auth.hash.threads of type uint8"},
      {R"({"auth": {"hash": {"time": 4294967295}}})", nullptr},
      {R"({"auth": {"hash": {"time": 4294967296}}})",
       "json: cannot unmarshal number 4294967296 into config field auth.hash.time of type uint32"},
      {R"({"auth": {"hash": {"time": -1}}})",
       "json: cannot unmarshal number -1 into config field auth.hash.time of type uint32"},
      {R"({"aws": {"sqs": {"waitTimeSeconds": -2147483648}}})", nullptr},
      {R"({"aws": {"sqs": {"waitTimeSeconds": 2147483648}}})",
       "json: cannot unmarshal number 2147483648 into config field aws.sqs.waitTimeSeconds of type int32"},
      // The one real key takes any number.
      {R"({"circuitBreaker": {"sqs": {"failureRatio": 1}}})", nullptr},
      {R"({"circuitBreaker": {"sqs": {"failureRatio": 6e-1}}})", nullptr},
      // A number beyond the range of a double fails instead of reading as infinity.
      {R"({"circuitBreaker": {"sqs": {"failureRatio": 1e400}}})",
       "json: cannot unmarshal number into config field circuitBreaker.sqs.failureRatio of type float64"},
      {R"({"circuitBreaker": {"sqs": {"failureRatio": -1e400}}})",
       "json: cannot unmarshal number into config field circuitBreaker.sqs.failureRatio of type float64"},
      {R"({"http": {"port": 1e400}})", "json: cannot unmarshal number into config field http.port of type int64"},
      {R"({"circuitBreaker": {"sqs": {"failureRatio": "0.5"}}})",
       "json: cannot unmarshal string into config field circuitBreaker.sqs.failureRatio of type float64"},
      // Texts, flags, lists and maps.
      {R"({"logging": {"level": 1}})", "json: cannot unmarshal number into config field logging.level of type string"},
      {R"({"auth": {"jwt": {"cookie": {"secure": "true"}}}})",
       "json: cannot unmarshal string into config field auth.jwt.cookie.secure of type bool"},
      {R"({"auth": {"jwt": {"cookie": {"secure": 1}}}})",
       "json: cannot unmarshal number into config field auth.jwt.cookie.secure of type bool"},
      {R"({"microsoftSSO": {"scopes": ["openid"]}})",
       "json: cannot unmarshal array into config field microsoftSSO.scopes of type string"},
      {R"({"http": {"rateLimit": {"endpoints": {"GET /a": "1,1s"}}}})",
       "json: cannot unmarshal object into config field http.rateLimit.endpoints of type string"},
      // Spans take duration text.
      {R"({"http": {"timeouts": {"read": 90}}})", "json: cannot unmarshal number into value of type string"},
      {R"({"http": {"timeouts": {"read": "5"}}})", R"(invalid duration "5": time: missing unit in duration "5")"},
      {R"({"http": {"timeouts": {"read": " 5s"}}})", R"(invalid duration " 5s": time: invalid duration " 5s")"},
      // Objects.
      {R"({"http": 5})", "json: cannot unmarshal number into config field http of type object"},
      {R"({"auth": {"jwt": "x"}})", "json: cannot unmarshal string into config field auth.jwt of type object"},
      {"[]", "json: cannot unmarshal array into config field (root) of type object"},
      {R"({"http": null, "auth": {"jwt": null}})", nullptr},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so one load must finish before the next case is
    // written.
    std::string path = Write(c.json);
    auto cfg = LoadFromFile(path);
    if (c.error == nullptr) {
      // The streamed operands are evaluated just when the check fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(cfg.has_value()) << c.json << ": " << cfg.error().Message();
    } else {
      // Fatal, because the next line reads the error, which a successful result does not have. A
      // failure here ends the whole table, not just this case.
      ASSERT_FALSE(cfg.has_value()) << c.json;
      // The generated directory name contains nothing that needs escaping, so plain quotes around
      // the path are enough here.
      EXPECT_EQ(cfg.error().Message(), "config: parse \"" + path + "\": " + c.error) << c.json;
    }
  }
}

// Null is accepted for an integer, a span, a text, a flag, a list and a real number alike. For
// spans the empty text and a bare "0" or "-0" also give zero; another number without a unit, such
// as "5", is an error.
TEST_F(ConfigFile, NullAndEmptyTextGiveZero) {
  AppConfig c = MustLoad(R"({
    "http": {"port": null, "timeouts": {"read": null, "write": "", "idle": "0", "request": "-0"}},
    "logging": {"level": null},
    "auth": {"jwt": {"cookie": {"secure": null}}, "webauthn": {"rpOrigins": null}},
    "circuitBreaker": {"sqs": {"failureRatio": null}}
  })");
  EXPECT_EQ(c.HTTPPort, 0);
  EXPECT_EQ(c.HTTP.ReadTimeout, 0ns);
  EXPECT_EQ(c.HTTP.WriteTimeout, 0ns);
  EXPECT_EQ(c.HTTP.IdleTimeout, 0ns);
  EXPECT_EQ(c.HTTP.RequestTimeout, 0ns);
  EXPECT_EQ(c.Logging.Level, "");
  EXPECT_THAT(c.Auth.WebAuthnRPOrigins, IsEmpty());
  // A null after a value leaves that value; an empty span text clears it.
  AppConfig d = MustLoad(R"({"http": {"port": 5, "PORT": null, "timeouts": {"read": "1s", "READ": ""}}})");
  // The port keeps 5 because null assigns nothing, while the empty text for "READ" is a value and
  // overwrites the 1s.
  EXPECT_EQ(d.HTTPPort, 5);
  EXPECT_EQ(d.HTTP.ReadTimeout, 0ns);
}

TEST_F(ConfigFile, LoadFailuresNameThePath) {
  // The quotes in the file name make the escaping in the message visible.
  std::string missing = dir_ + "/missing \"x\".json";
  auto r = LoadFromFile(missing);
  ASSERT_FALSE(r.has_value());
  std::string quoted = "\"" + dir_ + "/missing \\\"x\\\".json\"";
  // The path appears twice in different forms: quoted with backslash escapes in the outer part,
  // and as it stands after "open".
  EXPECT_EQ(r.error().Message(), "config: read " + quoted + ": open " + missing + ": no such file or directory");

  r = LoadFromFile(dir_);
  ASSERT_FALSE(r.has_value());
  // A directory fails at the read step and not at the open step, and the message says so.
  EXPECT_EQ(r.error().Message(), "config: read \"" + dir_ + "\": read " + dir_ + ": is a directory");

  // A file without any bytes is a parse error, unlike "{}" or "null", which load as a zero record.
  std::string empty = Write("", "empty.json");
  r = LoadFromFile(empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "config: parse \"" + empty + "\": unexpected end of JSON input");

  // An unclosed object, a comma before a closing brace, a second document after the first, a
  // number with a leading zero and a comment. The parser is strict about all of them.
  for (const char* broken : {"{", "{\"http\": {\"port\": 1,}}", "{} {}", "{\"a\": 01}", "// c\n{}"}) {
    std::string path = Write(broken, "broken.json");
    r = LoadFromFile(path);
    ASSERT_FALSE(r.has_value()) << broken;
    // The end of the message depends on the defect, so just the prefix with the path is pinned.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("config: parse \"" + path + "\": ")) << broken;
  }
}

TEST_F(ConfigFile, OversizedFilesAreRefusedBeforeTheyAreRead) {
  // This device delivers bytes without end and reports no useful size. A check of the file size
  // alone would let it through, and reading until the end would not return, so the limit has to
  // bound the bytes taken.
  auto r = LoadFromFile("/dev/zero");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "config: read \"/dev/zero\": read /dev/zero: larger than 1 MiB");

  // The JSON text has 24 characters, which with 1048576 blanks makes 1048600 bytes, just over the
  // limit. Blanks after the document are valid JSON, so size is the sole reason for refusal.
  std::string padded = "{\"http\": {\"port\": 8081}}" + std::string(1 << 20, ' ');
  r = Load(padded);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::EndsWith("larger than 1 MiB"));
  // 24 characters and 1048512 blanks make 1048536 bytes, 40 below the limit, and the same document
  // loads.
  EXPECT_EQ(MustLoad("{\"http\": {\"port\": 8081}}" + std::string((1 << 20) - 64, ' ')).HTTPPort, 8081);
}

// A section or key given twice is read in order, later keys winning, and no
// key of the earlier occurrence is lost.
TEST_F(ConfigFile, RepeatedSectionsMergeInOrder) {
  AppConfig c = MustLoad(R"({
    "http": {"port": 8081, "bodyLimit": 10},
    "database": {"mysql": {"dsn": "a@tcp(h)/x"}},
    "http": {"bodyLimit": 20, "timeouts": {"read": "5s"}},
    "database": {"mysql": {"maxOpenConns": 7}},
    "auth": {"passwordPepper": "first", "passwordPepper": "second"}
  })");
  // The second "http" section has no port. If it replaced the first one instead of merging into
  // it, this would be 0.
  EXPECT_EQ(c.HTTPPort, 8081);
  EXPECT_EQ(c.HTTP.BodyLimit, 20);
  EXPECT_EQ(c.HTTP.ReadTimeout, 5s);
  // Merging reaches nested sections too: the DSN comes from the first "mysql" object and the
  // connection limit from the second.
  EXPECT_EQ(c.MySQL.DSN, "a@tcp(h)/x");
  EXPECT_EQ(c.MySQL.MaxOpenConns, 7);
  EXPECT_EQ(c.Auth.PasswordPepper, "second");
}

// An empty setting can take its value from a related one. The first document leaves the targets
// empty; the second sets most of them and must see its own values kept.
TEST_F(ConfigFile, FallbacksFillEmptyValues) {
  AppConfig c = MustLoad(R"({
    "auth": {"passwordPepper": " pep ", "jwt": {"refreshTTL": "720h"}},
    "aws": {"region": "eu-central-1", "sqs": {"endpoint": "http://localhost:4566"}},
    "file": {"s3": {"bucket": "b"}}
  })");
  // The pepper is passed on exactly as written, with its blanks.
  EXPECT_EQ(c.Auth.IPEncryptionKey, " pep ");
  EXPECT_EQ(c.Auth.JWTRefreshTOTPTTL, 720h);
  EXPECT_EQ(c.SES.Region, "eu-central-1");
  EXPECT_EQ(c.SQS.Region, "eu-central-1");
  EXPECT_EQ(c.FileSQS.Region, "eu-central-1");
  // File storage does not take part in the region fallback: aws.region fills SES and both queues,
  // but the storage region stays empty and has to be set under "file.s3".
  EXPECT_EQ(c.FileStorage.Region, "");
  // The file queue borrows the endpoint of the mail queue when it has none of its own.
  EXPECT_EQ(c.FileSQS.Endpoint, "http://localhost:4566");

  // The reverse: a file queue endpoint is not lent to the e-mail queue, and
  // values of their own are kept.
  AppConfig d = MustLoad(R"({
    "auth": {"passwordPepper": "pep", "ipEncryptionKey": "ip", "jwt": {"refreshTTL": "1h", "refreshTotpTTL": "2h"}},
    "aws": {"region": "eu-central-1", "ses": {"region": "us-east-1"}, "fileSqs": {"endpoint": "http://f"}}
  })");
  EXPECT_EQ(d.Auth.IPEncryptionKey, "ip");
  EXPECT_EQ(d.Auth.JWTRefreshTOTPTTL, 2h);
  EXPECT_EQ(d.SES.Region, "us-east-1");
  EXPECT_EQ(d.SQS.Endpoint, "");
  EXPECT_EQ(d.FileSQS.Endpoint, "http://f");

  // Emptiness is tested on the untrimmed value: a blank region is kept.
  AppConfig e = MustLoad(R"({"aws": {"region": "eu-central-1", "sqs": {"region": " "}}})");
  EXPECT_EQ(e.SQS.Region, " ");
}

// Runs the list and override parsers through a full load. Malformed entries are dropped without an
// error, so a typing mistake in an override does not stop the load; the entry is simply absent
// from the map.
TEST_F(ConfigFile, ListsAndOverridesAreParsedFromTheirText) {
  AppConfig c = MustLoad(R"({
    "http": {
      "timeouts": {"requestOverrides": "get /api/v1/land/get-all = 5s, /x=1s, POST /y=0s, PUT /z=abc"},
      "rateLimit": {"endpoints": "POST /a=5,1m;POST /a=10,2m;GET /b=5;GET /c=0,1m;GET /d=5,1m,x"}
    },
    "file": {"upload": {
      "allowedMimeTypes": "Text/HTML; charset=utf-8, text/html, , image/png",
      "allowedExtensions": ".PDF, pdf, ., ..gz"
    }}
  })");
  // The first entry survives with its method in upper case and the blanks around "=" removed.
  // "/x=1s" has no method, "0s" is not positive and "abc" is no duration.
  EXPECT_EQ(c.HTTP.RequestTimeoutByPath, (std::map<std::string, Span>{{"GET /api/v1/land/get-all", 5s}}));
  // Both entries for POST /a are valid, and the later one replaces the earlier. The other three
  // lack a window, have a maximum of zero, or have "1m,x" as window text.
  EXPECT_EQ(c.HTTP.RateLimitByEndpoint, (std::map<std::string, RateLimitRule>{{"POST /a", {10, 2min}}}));
  // The parameter after ";" is cut off and the rest lower-cased, so the first two entries become
  // equal and are kept once. The blank entry disappears.
  EXPECT_THAT(c.FileUpload.AllowedMimeTypes, ElementsAre("text/html", "image/png"));
  // One leading dot is removed: ".PDF" becomes "pdf" and then equals the second entry, "." becomes
  // empty and is dropped, and "..gz" keeps its second dot.
  EXPECT_THAT(c.FileUpload.AllowedExtensions, ElementsAre("pdf", ".gz"));
}

// Duplicates and blanks inside a piece are kept here; removing duplicates is left to the
// normalizing functions.
TEST(SplitCSV, TrimsAndDropsEmptyPieces) {
  struct Case {
    const char* text;
    Strings want;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {",,", {}},
      {"a", {"a"}},
      {" a , b,,c ", {"a", "b", "c"}},
      {"a,a", {"a", "a"}},
      {"a b, c", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCSV(c.text), c.want) << c.text;
}

TEST(NormalizeLists, LowerCaseFirstOccurrencesInOrder) {
  EXPECT_THAT(normalizeMimeTypes({}), IsEmpty());
  // The comparison for duplicates is made after lower-casing and cutting parameters, so
  // "TEXT/PLAIN" repeats "text/plain ; charset=x". ";x" has nothing before the semicolon and is
  // dropped.
  EXPECT_EQ(normalizeMimeTypes({" Image/PNG ", "text/plain ; charset=x", "image/png", ";x", "", "TEXT/PLAIN"}),
            (Strings{"image/png", "text/plain"}));
  EXPECT_THAT(normalizeExtensions({}), IsEmpty());
  // Blanks are trimmed before the dot is removed, or " .Png " would keep its dot. The dot inside
  // "tar.gz" is not at the front and stays.
  EXPECT_EQ(normalizeExtensions({".PDF", "pdf", ".", "..gz", " .Png ", "", "tar.gz"}),
            (Strings{"pdf", ".gz", "png", "tar.gz"}));
}

// Entries are separated by commas and split at their first "=". On the left the first word is the
// method, put in upper case, and the remaining words form the path; the right side must be a
// positive duration. An entry failing any of this is dropped while its neighbours stay, and a
// repeated route takes the later span.
TEST(TimeoutOverrides, KeepOnlyWellFormedEntries) {
  struct Case {
    const char* text;
    std::map<std::string, Span> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"GET /a=1s", {{"GET /a", 1s}}},
      {"get /a = 1s , post  /b/c =2m", {{"GET /a", 1s}, {"POST /b/c", 2min}}},
      {"GET\t/a   b=1s", {{"GET /a b", 1s}}},  // the path's words joined by one blank
      {"GET /a=1s,GET /a=3s", {{"GET /a", 3s}}},
      {"GET /a", {}},         // no "="
      {"/a=1s", {}},          // no method
      {"=1s", {}},            //
      {"GET /a=", {}},        // no span
      {"GET /a=0s", {}},      // not positive
      {"GET /a=-1s", {}},     //
      {"GET /a=5", {}},       // no unit
      {"GET /a=1s=2s", {}},   // right side "1s=2s"
      {"GET /a?x=1=1s", {}},  // split at the first "="
      {",,GET /a=1s,,", {{"GET /a", 1s}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPTimeoutOverrides(c.text), c.want) << c.text;
}

// Entries are separated by semicolons, because the comma already divides the maximum from the
// window. The last case uses a comma between entries: it is read as a single entry whose window
// text is "1s,GET /b=1,1s", so nothing is kept. A plus sign before the maximum is accepted.
TEST(RateLimitOverrides, KeepOnlyWellFormedEntries) {
  struct Case {
    const char* text;
    std::map<std::string, RateLimitRule> want;
  } cases[] = {
      {"", {}},
      {"POST /api/v1/auth/login=5,1m;GET /api/v1/land/get-all=100,1s",
       {{"POST /api/v1/auth/login", {5, 1min}}, {"GET /api/v1/land/get-all", {100, 1s}}}},
      {" post /a = +7 , 30s ;", {{"POST /a", {7, 30s}}}},
      {"POST /a=5,1m;POST /a=10,2m", {{"POST /a", {10, 2min}}}},
      {"GET /b=5", {}},       // no window
      {"GET /c=0,1m", {}},    // maximum not positive
      {"GET /c=-3,1m", {}},   //
      {"GET /c=x,1m", {}},    //
      {"GET /c=1.5,1m", {}},  //
      {"GET /d=5,1m,x", {}},  // window text "1m,x"
      {"GET /e=5,0s", {}},    // window not positive
      {"GET /f=5,1", {}},     // window without unit
      {"/g=5,1m", {}},        // no method
      {"GET /a=1,1s,GET /b=1,1s", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPEndpointRateLimitOverrides(c.text), c.want) << c.text;
}

// The canonical form exists for comparison. Outer blanks, query, fragment and trailing slashes go,
// and scheme and host are lower-cased. The path keeps its case, so "/123/Mail///" becomes
// "/123/Mail". Text that is not a URL is lower-cased as a whole and loses its trailing slashes.
TEST(QueueURLs, CanonicalForm) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"https://sqs.eu-central-1.amazonaws.com/123/mail", "https://sqs.eu-central-1.amazonaws.com/123/mail"},
      {" HTTPS://SQS.EU-Central-1.amazonaws.com/123/Mail/// ", "https://sqs.eu-central-1.amazonaws.com/123/Mail"},
      {"http://127.0.0.1:4566/000000000000/q?Action=x#frag", "http://127.0.0.1:4566/000000000000/q"},
      {"http://Host/", "http://host"},
      {"not a url/", "not a url"},
      {"Some Queue//", "some queue"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalQueueURL(c.text), c.want) << c.text;
}

// The comparison uses the canonical form, so different spellings of one queue are refused.
// "/1/Mail" and "/1/mail" count as different queues because path case is significant.
TEST(QueueURLs, MustNameDifferentQueues) {
  const char* refused = "invalid queue configuration: FILE_SQS_QUEUE_URL must be different from SQS_QUEUE_URL";
  struct Case {
    const char* mail;
    const char* files;
    // Two blank URLs are accepted although they are equal: an unset queue cannot collide with
    // another.
    bool ok;
  } cases[] = {
      {"https://sqs.x.amazonaws.com/1/mail", "https://sqs.x.amazonaws.com/1/files", true},
      {"https://sqs.x.amazonaws.com/1/mail", "https://SQS.X.amazonaws.com/1/mail", false},
      {"https://sqs.x.amazonaws.com/1/mail", "https://sqs.x.amazonaws.com/1/mail/", false},
      {"https://sqs.x.amazonaws.com/1/mail", "https://sqs.x.amazonaws.com/1/mail?a=b", false},
      {"https://sqs.x.amazonaws.com/1/mail", "https://sqs.x.amazonaws.com/1/mail#f", false},
      {"https://sqs.x.amazonaws.com/1/mail", " https://sqs.x.amazonaws.com/1/mail ", false},
      {"https://sqs.x.amazonaws.com/1/mail", "https://sqs.x.amazonaws.com/1/Mail", true},
      {"https://sqs.x.amazonaws.com/1/mail", "", true},
      {"", "", true},
      {"  ", " ", true},
  };
  for (const auto& c : cases) {
    // Fresh records for each case, with just the URLs set, since they are what the cases vary.
    SQSConfig mail, files;
    mail.QueueURL = c.mail;
    files.QueueURL = c.files;
    auto r = ValidateDistinctQueueURLs(mail, files);
    EXPECT_EQ(r.has_value(), c.ok) << c.mail << " / " << c.files;
    // The error may be read just when there is one; the cases with an accepted pair stop at the
    // check above.
    if (!r) {
      EXPECT_EQ(r.error().Message(), refused);
    }
  }
}

// Sets or clears variables for one test and puts the old values back.
class ConfigEnvironment : public ::testing::Test {
 protected:
  void Set(const char* name, const char* value) {
    // Must come before the change, otherwise the test's own value would be saved as the old one.
    Remember(name);
    ::setenv(name, value, 1);
  }
  void Unset(const char* name) {
    // Recorded even when the variable is not set at present, so that a later Set in the same test
    // is undone as well.
    Remember(name);
    ::unsetenv(name);
  }
  // Runs after failed assertions too, so a failing test does not pass its variables on to the next
  // one in the same process.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // No stored value means the variable did not exist, and it is removed again instead of being
      // left as an empty text.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void Remember(const char* name) {
    // The first recorded value is the one from before the test. COOKIE_SECURE, for instance, is
    // set to " false " and then to "no"; without this return the second call would save " false ".
    if (saved_.count(name)) return;
    const char* old = std::getenv(name);
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // environment changes.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // The value before the first change by name, with nullopt for a variable that was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Cleared before the defaults are checked. A variable that LoadEnvConfig reads but that is absent
// from this list could bring a value from the surrounding shell into the test, so new variables
// belong here too.
constexpr const char* kEnvConfigVariables[] = {
    "APP_PORT",      "APP_ENV",       "SAML_CERT_FILE",   "SAML_KEY_FILE", "SAML_METADATA_FILE",
    "SAML_ROOT_URL", "REDIS_ADDR",    "REDIS_PASSWORD",   "REDIS_DB",      "FRONTEND_URL",
    "COOKIE_DOMAIN", "COOKIE_SECURE", "SESSION_TTL_HOUR",
};
// The first four feed the trash policy and the remaining six the lifecycle settings;
// FileManagerDefaults clears them together.
constexpr const char* kFileManagerVariables[] = {
    "FILE_MANAGER_TRASH_AUTO_PURGE_ENABLED",
    "FILE_MANAGER_TRASH_RETENTION",
    "FILE_MANAGER_TRASH_AUTO_PURGE_INTERVAL",
    "FILE_MANAGER_TRASH_AUTO_PURGE_BATCH_SIZE",
    "ENABLE_S3_TAGGING",
    "ENABLE_FILE_CLEANUP_JOB",
    "TEMP_FILE_TTL_DAYS",
    "ORPHAN_GRACE_PERIOD_DAYS",
    "FILE_CLEANUP_BATCH_SIZE",
    "FILE_CLEANUP_DRY_RUN",
};

TEST_F(ConfigEnvironment, EnvConfigDefaults) {
  for (const char* name : kEnvConfigVariables) Unset(name);
  EnvConfig c = LoadEnvConfig();
  // The port is text in this record, whereas the one from the JSON file is an integer.
  EXPECT_EQ(c.AppPort, "3000");
  EXPECT_EQ(c.AppEnv, "development");
  EXPECT_EQ(c.SAMLCertFile, "configs/saml.crt");
  EXPECT_EQ(c.SAMLKeyFile, "configs/saml.key");
  EXPECT_EQ(c.SAMLMetadataFile, "configs/metadata.xml");
  EXPECT_EQ(c.SAMLRootURL, "http://localhost:8080");
  EXPECT_EQ(c.RedisAddr, "localhost:6379");
  EXPECT_EQ(c.RedisPassword, "");
  EXPECT_EQ(c.RedisDB, 0);
  EXPECT_EQ(c.FrontendURL, "http://localhost:3000");
  EXPECT_EQ(c.CookieDomain, "");
  // The flag defaults to true, so turning it off takes an explicit false value.
  EXPECT_TRUE(c.CookieSecure);
  EXPECT_EQ(c.SessionTTLHour, 8);
}

// These variables are trimmed before parsing, which the file manager variables further down are
// not. Variables the test does not set may hold anything and are not asserted.
TEST_F(ConfigEnvironment, EnvConfigTrimsValuesAndIgnoresUnparsableOnes) {
  Set("APP_ENV", "  production ");
  Set("SAML_ROOT_URL", "https://api.example.org");
  Set("FRONTEND_URL", "   ");  // blank gives the default
  Set("COOKIE_DOMAIN", " example.org ");
  Set("COOKIE_SECURE", " false ");
  Set("SESSION_TTL_HOUR", " +12 ");
  Set("REDIS_DB", "two");
  EnvConfig c = LoadEnvConfig();
  EXPECT_EQ(c.AppEnv, "production");
  EXPECT_EQ(c.SAMLRootURL, "https://api.example.org");
  EXPECT_EQ(c.FrontendURL, "http://localhost:3000");
  EXPECT_EQ(c.CookieDomain, "example.org");
  EXPECT_FALSE(c.CookieSecure);
  // " +12 " is trimmed first and then parsed, and the integer parser accepts a leading plus.
  EXPECT_EQ(c.SessionTTLHour, 12);
  EXPECT_EQ(c.RedisDB, 0);

  Set("COOKIE_SECURE", "no");
  Set("SESSION_TTL_HOUR", "1.5");
  c = LoadEnvConfig();
  // "no" is not among the accepted spellings, so the default of true applies and the earlier false
  // is not carried over. "1.5" is no integer and gives the default of 8 in the same way.
  EXPECT_TRUE(c.CookieSecure);
  EXPECT_EQ(c.SessionTTLHour, 8);
}

// The saml section over the environment: texts replace when non-empty, the
// lifetime when positive, and the Secure flag whenever the section is there.
TEST(ConfigSAMLMerge, SectionOverridesEnvironment) {
  // Starts from values that differ from those of the section, with the Secure flag on, so that it
  // shows where each merged field came from and when the flag is turned off.
  EnvConfig env;
  env.SAMLCertFile = "env.crt";
  env.SAMLKeyFile = "env.key";
  env.SAMLMetadataFile = "env.xml";
  env.SAMLRootURL = "https://env.root";
  env.FrontendURL = "https://env.front";
  env.CookieDomain = "env.domain";
  env.CookieSecure = true;
  env.SessionTTLHour = 8;

  struct Case {
    const char* name;
    SAMLConfig saml;
    bool present;
    EnvConfig want;
  };
  // The expected records are copies of env with just the changed fields replaced. In this one
  // CookieSecure stays true because the section in that case also says true.
  EnvConfig all = env;
  all.SAMLCertFile = "s.crt";
  all.SAMLKeyFile = "s.key";
  all.SAMLMetadataFile = "s.xml";
  all.SAMLRootURL = "https://s.root";
  all.FrontendURL = "https://s.front";
  all.CookieDomain = "s.domain";
  all.SessionTTLHour = 3;
  EnvConfig front_only = env;
  front_only.FrontendURL = "https://s.front";
  // The section is present and does not mention cookieSecure, which then reads as false and
  // replaces the true from the environment. ttl_only loses the flag for the same reason.
  front_only.CookieSecure = false;
  EnvConfig ttl_only = env;
  ttl_only.SessionTTLHour = 2;
  ttl_only.CookieSecure = false;
  // Neither cookieSecure nor a negative lifetime makes a section count as present, so nothing from
  // it is merged. The "every key" case lists its values by position and depends on the order of
  // the members in SAMLConfig; the others name their members.
  const Case cases[] = {
      {"empty section keeps everything", {}, false, env},
      {"empty section with cookieSecure is absent", {.CookieSecure = true}, false, env},
      {"negative ttl alone is absent", {.SessionTTLHr = -1}, false, env},
      {"every key", {"s.crt", "s.key", "s.xml", "https://s.root", "https://s.front", "s.domain", true, 3}, true, all},
      {"frontendUrl alone turns Secure off", {.FrontendURL = "https://s.front"}, true, front_only},
      {"ttl alone is present", {.SessionTTLHr = 2}, true, ttl_only},
  };
  for (const auto& c : cases) {
    // Adds the case name to the failure messages below, which otherwise show just the differing
    // field.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SAMLSectionPresent(c.saml), c.present);
    // Each case merges into the same starting record, so the function must leave its argument
    // unchanged.
    EnvConfig got = MergeSAMLConfig(env, c.saml);
    EXPECT_EQ(got.SAMLCertFile, c.want.SAMLCertFile);
    EXPECT_EQ(got.SAMLKeyFile, c.want.SAMLKeyFile);
    EXPECT_EQ(got.SAMLMetadataFile, c.want.SAMLMetadataFile);
    EXPECT_EQ(got.SAMLRootURL, c.want.SAMLRootURL);
    EXPECT_EQ(got.FrontendURL, c.want.FrontendURL);
    EXPECT_EQ(got.CookieDomain, c.want.CookieDomain);
    EXPECT_EQ(got.CookieSecure, c.want.CookieSecure);
    EXPECT_EQ(got.SessionTTLHour, c.want.SessionTTLHour);
  }
}

TEST(ConfigEnvironmentParsers, FlagsAndIntegers) {
  // These twelve spellings are the accepted ones tested: a digit, a letter, or the word in lower,
  // upper or capitalized form. Mixed case such as "tRUE" is refused.
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(yes), true) << yes;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(no), false) << no;
  // Blanks are refused as well, so trimming is up to the caller. LoadEnvConfig does it, which is
  // why " false " works for COOKIE_SECURE.
  for (const char* bad : {"", "yes", "no", "tRUE", " true", "2"}) EXPECT_EQ(parseBool(bad), std::nullopt) << bad;

  EXPECT_EQ(kernel::text::ParseInt("42"), 42);
  EXPECT_EQ(kernel::text::ParseInt("+42"), 42);
  EXPECT_EQ(kernel::text::ParseInt("-42"), -42);
  // The smallest value has no positive counterpart in 64 bits, so a parser that reads the digits
  // first and negates afterwards would overflow here.
  EXPECT_EQ(kernel::text::ParseInt("-9223372036854775808"), INT64_MIN);
  // The whole text has to be a decimal integer with at most one sign. A number one above the
  // maximum gives no value instead of being clamped.
  for (const char* bad : {"", "+", "-", "+-1", "1.0", "1e3", " 1", "1 ", "9223372036854775808", "0x10", "1_000"}) {
    EXPECT_EQ(kernel::text::ParseInt(bad), std::nullopt) << bad;
  }
}

TEST_F(ConfigEnvironment, FileManagerDefaults) {
  for (const char* name : kFileManagerVariables) Unset(name);
  FileManagerTrashPolicyConfig t = LoadFileManagerTrashPolicyConfigFromEnv();
  EXPECT_TRUE(t.AutoPurgeEnabled);
  // 720 hours are 30 days.
  EXPECT_EQ(t.Retention, 720h);
  EXPECT_EQ(t.AutoPurgeInterval, 1h);
  EXPECT_EQ(t.AutoPurgeBatchSize, 200);
  FileManagerLifecycleConfig l = LoadFileManagerLifecycleConfigFromEnv();
  EXPECT_TRUE(l.EnableS3Tagging);
  EXPECT_FALSE(l.EnableCleanupJob);
  EXPECT_EQ(l.TempFileTTLDays, 7);
  EXPECT_EQ(l.OrphanGraceDays, 30);
  EXPECT_EQ(l.CleanupBatchSize, 100);
  // The cleanup job is off by default and the dry run is on, so enabling the job alone still
  // leaves it in dry run mode.
  EXPECT_TRUE(l.CleanupDryRun);
}

// Retention treats its bounds differently from the interval and the batch size: zero is a valid
// retention and a negative one is raised to zero, while the other two return to their defaults
// when they are not positive. Text that does not parse gives the default for all of them.
TEST_F(ConfigEnvironment, TrashPolicyBoundsAndExactValues) {
  struct Case {
    const char* retention;
    Span want;
  } cases[] = {
      {"0s", 0ns},                   // zero is kept, not replaced by the default
      {"0", 0ns},    {"-1h", 0ns},   // negative becomes zero
      {"48h", 48h},  {" 2h", 720h},  // not trimmed: does not parse
      {"2h ", 720h}, {"2", 720h},   {"", 720h},
  };
  for (const auto& c : cases) {
    Set("FILE_MANAGER_TRASH_RETENTION", c.retention);
    // The quotes in the failure message make the blanks in values such as " 2h" visible.
    EXPECT_EQ(LoadFileManagerTrashPolicyConfigFromEnv().Retention, c.want) << '"' << c.retention << '"';
  }

  Set("FILE_MANAGER_TRASH_AUTO_PURGE_ENABLED", "false");
  Set("FILE_MANAGER_TRASH_AUTO_PURGE_INTERVAL", "0s");
  Set("FILE_MANAGER_TRASH_AUTO_PURGE_BATCH_SIZE", "-5");
  FileManagerTrashPolicyConfig t = LoadFileManagerTrashPolicyConfigFromEnv();
  EXPECT_FALSE(t.AutoPurgeEnabled);
  // A "0s" interval is replaced by the one-hour default, and the batch size of -5 by 200.
  EXPECT_EQ(t.AutoPurgeInterval, 1h);
  EXPECT_EQ(t.AutoPurgeBatchSize, 200);

  Set("FILE_MANAGER_TRASH_AUTO_PURGE_ENABLED", " false");  // not trimmed: default
  Set("FILE_MANAGER_TRASH_AUTO_PURGE_INTERVAL", "-1m");
  Set("FILE_MANAGER_TRASH_AUTO_PURGE_BATCH_SIZE", "50");
  t = LoadFileManagerTrashPolicyConfigFromEnv();
  EXPECT_TRUE(t.AutoPurgeEnabled);
  EXPECT_EQ(t.AutoPurgeInterval, 1h);
  EXPECT_EQ(t.AutoPurgeBatchSize, 50);

  Set("FILE_MANAGER_TRASH_AUTO_PURGE_INTERVAL", "90s");
  // A positive interval is used as given, even below the default: there is no lower bound of an
  // hour.
  EXPECT_EQ(LoadFileManagerTrashPolicyConfigFromEnv().AutoPurgeInterval, 90s);
}

TEST_F(ConfigEnvironment, LifecycleBoundsAndExactValues) {
  Set("ENABLE_S3_TAGGING", "0");
  Set("ENABLE_FILE_CLEANUP_JOB", "T");
  Set("TEMP_FILE_TTL_DAYS", "0");
  Set("ORPHAN_GRACE_PERIOD_DAYS", "14");
  Set("FILE_CLEANUP_BATCH_SIZE", " 10");  // not trimmed: default
  Set("FILE_CLEANUP_DRY_RUN", "False");
  FileManagerLifecycleConfig l = LoadFileManagerLifecycleConfigFromEnv();
  EXPECT_FALSE(l.EnableS3Tagging);
  EXPECT_TRUE(l.EnableCleanupJob);
  // Zero is not positive and gives the default of 7 days, unlike the trash retention, where zero
  // is kept.
  EXPECT_EQ(l.TempFileTTLDays, 7);
  EXPECT_EQ(l.OrphanGraceDays, 14);
  EXPECT_EQ(l.CleanupBatchSize, 100);
  EXPECT_FALSE(l.CleanupDryRun);

  Set("TEMP_FILE_TTL_DAYS", "-3");
  Set("ORPHAN_GRACE_PERIOD_DAYS", "-1");
  Set("FILE_CLEANUP_DRY_RUN", "off");
  l = LoadFileManagerLifecycleConfigFromEnv();
  // Negative day counts give the defaults as well, so -3 reads as 7 and -1 as 30.
  EXPECT_EQ(l.TempFileTTLDays, 7);
  EXPECT_EQ(l.OrphanGraceDays, 30);
  // "off" is not an accepted flag spelling, so the dry run returns to its default of true. The
  // "False" set earlier in this test did turn it off.
  EXPECT_TRUE(l.CleanupDryRun);
}

// The steps build on one another: each changes one variable and keeps the rest, so their order
// matters. Directory and file name have separate defaults and are joined with a slash, while
// CONFIG_FILE replaces the whole path.
TEST_F(ConfigEnvironment, ConfigPath) {
  Unset("CONFIG_FILE");
  Unset("CONFIG_BASE_PATH");
  Unset("CONFIG_FILENAME");
  EXPECT_EQ(FindConfigPath(), "/tmp/config.generated.json");
  Set("CONFIG_BASE_PATH", "/etc/oskren");
  EXPECT_EQ(FindConfigPath(), "/etc/oskren/config.generated.json");
  Set("CONFIG_FILENAME", "app.json");
  EXPECT_EQ(FindConfigPath(), "/etc/oskren/app.json");
  Set("CONFIG_BASE_PATH", "");  // empty counts as unset
  EXPECT_EQ(FindConfigPath(), "/tmp/app.json");
  Set("CONFIG_FILE", " /srv/x.json");  // taken exactly as set; the others are ignored
  EXPECT_EQ(FindConfigPath(), " /srv/x.json");
  Set("CONFIG_FILE", "");
  // An empty CONFIG_FILE counts as unset, and the file name set earlier applies again together
  // with the default directory.
  EXPECT_EQ(FindConfigPath(), "/tmp/app.json");
}

}  // namespace
