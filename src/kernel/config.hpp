#pragma once
// The service's configuration: the JSON file read once at start-up, and the
// few settings that come only from environment variables.
//
// The file loader copies values and applies only the documented fallbacks,
// trimming and list parsing: a zero number, zero span or empty text means
// "not given", and each consumer applies its own default. The environment
// loaders apply their defaults themselves and never fail.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/circuit_breaker_policy.hpp"
#include "kernel/error.hpp"

namespace kernel::config {

using Span = std::chrono::nanoseconds;

struct MySQLConfig {
  std::string DSN;  // carries the database password
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;
  Span ConnMaxLifetime{0};
  Span ConnMaxIdleTime{0};
};

struct LoggingConfig {
  std::string Level;
  std::string Format;
};

struct AuditConfig {
  std::int64_t QueueSize = 0;
  std::int64_t Workers = 0;
};

struct AuthConfig {
  std::string PublicBaseURL;
  std::string PasswordPepper;
  std::string IPEncryptionKey;
  std::uint32_t HashTime = 0;
  std::uint32_t HashMemoryKB = 0;
  std::uint8_t HashThreads = 0;
  std::uint32_t HashKeyLen = 0;
  Span EmailVerifyTTL{0};
  std::string EmailVerifyURL;
  Span InviteTTL{0};
  std::string SetPasswordURL;
  Span PasswordResetTTL{0};
  std::string PasswordResetURL;
  Span SecurityPINResetTTL{0};
  std::string SecurityPINResetURL;
  Span ForgotSecurityPINCooldown{0};
  Span ForgotSecurityPINMinDuration{0};
  std::int64_t SecurityPINMaxAttempts = 0;
  Span SecurityPINLockDuration{0};
  Span SecurityPINActionTokenTTL{0};
  Span ForgotPasswordEmailCooldown{0};
  Span ForgotPasswordMinDuration{0};
  std::int64_t ForgotPasswordIPRateMax = 0;
  Span ForgotPasswordIPRateWindow{0};
  std::int64_t LoginIPRateMax = 0;
  Span LoginIPRateWindow{0};
  Span TOTPChallengeTTL{0};
  // The e-mailed sign-in code has no keys in the file: always zero here, the
  // auth service applies its defaults.
  Span EmailOTPChallengeTTL{0};
  std::int64_t EmailOTPLength = 0;
  Span EmailOTPExpiry{0};
  std::int64_t EmailOTPMaxAttempts = 0;
  Span EmailOTPResendCooldown{0};
  std::int64_t EmailOTPMaxResendPerHour = 0;
  Span SSOStateTTL{0};
  std::string TOTPIssuer;
  std::string TOTPSecretKeyB64;  // standard base64 of a 32-byte key
  std::string JWTAccessSecret;
  std::string JWTRefreshSecret;
  Span JWTAccessTTL{0};
  Span JWTRefreshTTL{0};
  Span JWTRefreshTOTPTTL{0};
  Span JWTLocalRefreshTTL{0};
  Span SessionIdleTTL{0};
  std::string JWTCookieDomain;
  bool JWTCookieSecure = false;
  std::string JWTCookieSameSite;
  std::string JWTAccessCookieName;
  std::string JWTRefreshCookieName;
  std::string WebAuthnRPID;
  std::string WebAuthnRPDisplayName;
  std::vector<std::string> WebAuthnRPOrigins;
  Span WebAuthnChallengeTTL{0};
  std::string SSOSuccessRedirectURL;
  std::string DefaultRoleName;
  bool DisableRegister = false;
};

struct SESConfig {
  std::string Region;
  std::string Endpoint;
  std::string From;
  std::string ConfigurationSetName;
  Span SendTimeout{0};
  bool AllowInsecureEndpoint = false;
};

struct EmailDeliveryConfig {
  std::string Provider;
  std::string MockDir;
};

struct MicrosoftSSOConfig {
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string Authority;
  std::vector<std::string> Scopes;
};

struct RateLimitRule {
  std::int64_t Max = 0;  // requests allowed per window
  Span Window{0};

  friend bool operator==(const RateLimitRule&, const RateLimitRule&) = default;
};

struct HTTPConfig {
  std::int64_t BodyLimit = 0;
  Span ReadTimeout{0};
  Span WriteTimeout{0};
  Span IdleTimeout{0};
  Span RequestTimeout{0};
  std::map<std::string, Span> RequestTimeoutByPath;  // "METHOD /path" -> time-out
  Span ShutdownTimeout{0};
  std::string CORSAllowOrigins;
  std::string CORSAllowMethods;
  std::string CORSAllowHeaders;
  std::string CORSExposeHeaders;
  bool CORSAllowCredentials = false;
  std::int64_t CORSMaxAge = 0;
  std::int64_t RateLimitMax = 0;
  Span RateLimitWindow{0};
  std::map<std::string, RateLimitRule> RateLimitByEndpoint;  // "METHOD /path" -> rule
  std::int64_t HSTSMaxAge = 0;
};

struct ResilienceConfig {
  CircuitBreakerPolicy Default;
  CircuitBreakerPolicy MicrosoftSSO;
  CircuitBreakerPolicy SES;
  CircuitBreakerPolicy SQS;
};

// The settings shared by the e-mail queue (section queue) and the
// file-processing queue (section fileQueue).
struct QueueSettings {
  std::string MessageSchemaVersion;
  std::string IdempotencyKeyPrefix;
  Span IdempotencyTTL{0};
  Span ProcessingTTL{0};
  std::int64_t WorkerConcurrency = 0;
  std::int64_t WorkerMaxBatchSize = 0;
  Span WorkerProcessTimeout{0};
  Span WorkerShutdownTimeout{0};
  Span WorkerBackoffMin{0};
  Span WorkerBackoffMax{0};
  Span WorkerPermanentFailureDelay{0};
  std::string WorkerMonitorAddr;
  std::int64_t WorkerHealthErrorThreshold = 0;
  Span WorkerDepthPollInterval{0};
  bool OutboxEnabled = false;
  Span OutboxPollInterval{0};
  std::int64_t OutboxBatchSize = 0;
  Span OutboxDispatchTimeout{0};
  Span OutboxLockTTL{0};
  std::int64_t OutboxMaxAttempts = 0;
};

struct QueueConfig : QueueSettings {
  bool EnableLegacyPayloadFallback = false;
};

struct FileQueueConfig : QueueSettings {};

struct SQSConfig {
  std::string Region;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Endpoint;
  std::string QueueURL;
  std::string QueueType;
  std::string MessageGroupID;
  std::int64_t MaxMessages = 0;
  std::int32_t WaitTimeSeconds = 0;
  Span VisibilityTimeout{0};
  bool AllowInsecureEndpoint = false;
};

struct FileStorageConfig {
  std::string Provider;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool ForcePathStyle = false;
  bool AllowInsecureEndpoint = false;
  bool AutoCreateBucket = false;
  std::string ObjectKeyPrefix;
  Span PresignPutTTL{0};
  Span PresignGetTTL{0};
};

struct FileManagerUploadPolicyConfig {
  std::int64_t MaxFileSizeBytes = 0;
  std::vector<std::string> AllowedMimeTypes;
  std::vector<std::string> AllowedExtensions;
  bool AllowEmptyFile = false;
  std::int64_t MaxFilenameLength = 0;
};

struct SAMLConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string MetadataFile;
  std::string RootURL;
  std::string FrontendURL;
  std::string CookieDomain;
  bool CookieSecure = false;
  std::int64_t SessionTTLHr = 0;
};

struct AppConfig {
  std::int64_t HTTPPort = 0;
  MySQLConfig MySQL;
  LoggingConfig Logging;
  AuditConfig Audit;
  AuthConfig Auth;
  SESConfig SES;
  EmailDeliveryConfig Email;
  MicrosoftSSOConfig MicrosoftSSO;
  HTTPConfig HTTP;
  ResilienceConfig Resilience;
  QueueConfig Queue;
  FileQueueConfig FileQueue;
  SQSConfig SQS;
  SQSConfig FileSQS;
  FileStorageConfig FileStorage;
  FileManagerUploadPolicyConfig FileUpload;
  SAMLConfig SAML;
};

// Reads and decodes the configuration file. Failures:
// "config: read <quoted path>: <cause>" and "config: parse <quoted path>: <cause>".
Result<AppConfig> LoadFromFile(const std::string& path);

// The configuration file's path: $CONFIG_FILE, else $CONFIG_BASE_PATH
// (default "/tmp") + "/" + $CONFIG_FILENAME (default "config.generated.json").
// Each variable is taken as set; an empty one counts as unset.
std::string FindConfigPath();

// Fails with "invalid queue configuration: FILE_SQS_QUEUE_URL must be
// different from SQS_QUEUE_URL" when both queue URLs are set and name the same
// queue (host case, trailing slashes, query and fragment ignored).
Result<void> ValidateDistinctQueueURLs(const SQSConfig& sqs, const SQSConfig& fileSQS);

// Settings read only from the environment; the saml section of the file is
// laid over them when SAML sign-in is set up.
struct EnvConfig {
  std::string AppPort;
  std::string AppEnv;
  std::string SAMLCertFile;
  std::string SAMLKeyFile;
  std::string SAMLMetadataFile;
  std::string SAMLRootURL;
  std::string RedisAddr;
  std::string RedisPassword;
  std::int64_t RedisDB = 0;
  std::string FrontendURL;
  std::string CookieDomain;
  bool CookieSecure = true;
  std::int64_t SessionTTLHour = 0;
};

struct FileManagerTrashPolicyConfig {
  bool AutoPurgeEnabled = true;
  Span Retention{0};
  Span AutoPurgeInterval{0};
  std::int64_t AutoPurgeBatchSize = 0;
};

struct FileManagerLifecycleConfig {
  bool EnableS3Tagging = true;
  bool EnableCleanupJob = false;
  std::int64_t TempFileTTLDays = 0;
  std::int64_t OrphanGraceDays = 0;
  std::int64_t CleanupBatchSize = 0;
  bool CleanupDryRun = true;
};

EnvConfig LoadEnvConfig();

// Whether the saml section of the file counts as given: one of its six
// texts is non-empty or sessionTTLHour is above 0.
bool SAMLSectionPresent(const SAMLConfig& saml);
// The environment settings with the saml section laid over them: each
// non-empty text replaces its variable, sessionTTLHour replaces
// SESSION_TTL_HOUR when above 0, and cookieSecure replaces COOKIE_SECURE
// whenever the section is present, so a section without cookieSecure turns
// the flag off.
EnvConfig MergeSAMLConfig(EnvConfig env, const SAMLConfig& saml);
FileManagerTrashPolicyConfig LoadFileManagerTrashPolicyConfigFromEnv();
FileManagerLifecycleConfig LoadFileManagerLifecycleConfigFromEnv();

}  // namespace kernel::config
