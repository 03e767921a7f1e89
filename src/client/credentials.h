#pragma once
// Node secrets, the lines that recently left the fleet, and the sealed fleet cache that carries
// both (with the remote fleet) from one run to the next.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/node_spec.h"
#include "provisioning/provisioning.h"

namespace brae::client {

struct Credentials {
  std::string Password;      // hy2: the password; reality: the VLESS user id
  std::string ObfsPassword;  // hy2: the obfuscation password
  std::string PublicKey;     // reality: the server's public key
  std::string ShortID;       // reality: the short id
  std::string SNI;           // TLS server name; empty means the client's default
  std::string TLSCert;       // hy2: the node's pinned certificate, one PEM block
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Node id to its secrets.
using CredentialMap = std::map<std::string, Credentials>;

// A line that left the fleet (or a rescue line), with the secrets it had then.
struct fallbackLine {
  engine::NodeSpec Node;
  Credentials Cred;
  std::int64_t Dropped = 0;  // Unix seconds when it left; 0 for rescue lines
};

// Members in field order, empty ones left out.
nlohmann::ordered_json ToJSON(const Credentials& cred);
base::Error FromJSON(const nlohmann::json& value, Credentials& cred);
// A JSON object from node id to Credentials; keys sorted.
std::string EncodeCredentials(const CredentialMap& creds);
base::Result<CredentialMap> DecodeCredentials(std::string_view text);

nlohmann::ordered_json ToJSON(const fallbackLine& line);
base::Error FromJSON(const nlohmann::json& value, fallbackLine& line);

// What the control plane sends with the credentials, and what the cache file holds.
struct fleetDoc {
  CredentialMap Credentials;
  std::vector<engine::NodeSpec> Nodes;
  std::vector<fallbackLine> Fallback;
};
std::string EncodeFleetDoc(const fleetDoc& doc);
base::Result<fleetDoc> DecodeFleetDoc(std::string_view text);

// The cache file: a fresh 12-byte nonce, then the AES-256-GCM sealing of the fleet document
// (ciphertext and 16-byte tag) under `key`. Written through a temporary file and a rename.
base::Error saveSealedFleet(const std::filesystem::path& path, const provisioning::Key& key,
                            const CredentialMap& creds, const std::vector<engine::NodeSpec>& nodes,
                            const std::vector<fallbackLine>& fallback);
// A missing file is an empty document; a short, damaged or foreign one is an error.
base::Result<fleetDoc> loadSealedFleet(const std::filesystem::path& path,
                                       const provisioning::Key& key);

}  // namespace brae::client
