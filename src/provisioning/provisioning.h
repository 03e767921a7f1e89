#pragma once
// The service's values chosen at build time (origins, mirrors, keys, seed nodes), embedded into
// the program from one provisioning file and read through Load().

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brae::provisioning {

using Key = std::array<std::uint8_t, 32>;

struct SeedNode {
  std::string id;
  std::string host;  // entry host; the port is the same for every seed node
  std::string password;
  std::string obfs_password;
  std::string tls_cert;  // one PEM certificate, pinned for this node
};

struct Values {
  std::string api;                   // built-in control-plane origin, no trailing slash
  std::string invite;                // built-in invite base: api + "/i/"
  std::vector<std::string> mirrors;  // built-in mirror URLs
  Key blob_key{};                    // seals the configuration blob
  std::vector<Key> trusted_keys;     // Ed25519 keys that sign the configuration
  Key policy_key{};                  // Ed25519 key that signs policy packs
  Key fleet_key{};                   // seals the fleet cache file
  std::string probe_url;             // fetched through a node to prove it carries traffic
  std::string server_name;           // TLS server name when a node's credentials give none
  std::vector<SeedNode> seed_nodes;  // jp-01, us-01, th-01, tcn-01
};

// The ids of the built-in seed nodes, in list order.
inline constexpr std::array<std::string_view, 4> kSeedIds{"jp-01", "us-01", "th-01", "tcn-01"};

// Decodes and checks a provisioning document. Errors carry the texts the program stops with.
base::Result<Values> Parse(std::string_view document);

// The values embedded into this build.
base::Result<Values> Load();

}  // namespace brae::provisioning
