#pragma once
// Client addresses are never stored in plain text: they are sealed by a
// secret protector of their own and opened again when they are shown.
//
//   auto protector = identity::NewIPSecretProtector(cfg.Auth.IPEncryptionKey);  // null for a blank key
//   std::string stored = identity::SanitizeIP(req.remote_ip, protector.get());    // "" without a key
//   std::string shown = identity::DecryptStoredIP(stored, protector.get());
//
// Sealed IP text: the canonical address text (at most 45 bytes) sealed by the
// protector (12-byte nonce, ciphertext, 16-byte tag) as unpadded base64url; 98
// characters for 45 bytes of text. An empty text means that no address is
// stored.
#include <memory>
#include <string>
#include <string_view>

#include "core/audit/ip_sealer.hpp"
#include "identity/secret_protector.hpp"

namespace identity {

// Null for a blank key (trimmed). A key that is standard base64 of exactly
// 32 bytes is used as it is; any other text is keyed by the SHA-256 of the
// trimmed text.
std::shared_ptr<SecretProtector> NewIPSecretProtector(std::string_view key_text);

// The canonical text of an address: dotted decimal for IPv4 and for
// IPv4-mapped IPv6 addresses, the shortest lower-case form (RFC 5952) for
// other IPv6 addresses; a text that is no address gives its first 45 bytes.
// Surrounding blanks are removed first.
std::string CanonicalIP(std::string_view ip);

// The sealed IP text of ip, or "" when ip is blank, when there is no
// protector or when sealing fails.
std::string SanitizeIP(std::string_view ip, const SecretProtector* protector);

// The address a stored text stands for: the opened text when it is unpadded
// base64url that the protector opens, else the stored text itself; trimmed
// and cut to 45 bytes either way. Never fails.
std::string DecryptStoredIP(std::string_view stored, const SecretProtector* protector);

// The audit log's sealer over the protector of key_text (see
// NewIPSecretProtector); without a key nothing is sealed and stored texts are
// shown as they are.
std::shared_ptr<const core::audit::IPSealer> NewAuditIPSealer(std::string_view key_text);

}  // namespace identity
