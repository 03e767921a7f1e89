#pragma once
// Policy packs: the small signed document with which the control plane steers clients (node
// weights and new nodes, a preferred protocol, ranges that bypass the tunnel). A pack is
// signed over a canonical form rebuilt from its decoded values, so member order and spacing
// on the wire do not matter.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brae::policy {

// A moment as a pack carries it: the instant, and the UTC offset it was written with, which
// the canonical form keeps. The zero time is 0001-01-01T00:00:00Z.
struct Time {
  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;
  std::int32_t offset_seconds = 0;

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // RFC 3339 with up to nine fraction digits, "Z" or a numeric offset.
  static base::Result<Time> Parse(std::string_view text);
  // RFC 3339, the fraction trimmed of trailing zeros, "Z" for a zero offset.
  std::string String() const;
};

struct Node {
  std::string id;
  std::string entry;
  std::optional<std::vector<std::string>> protocols;  // absent is written as null
  double weight = 0;
  std::string region;
  std::string asn;
  std::map<std::string, double> scenario_bias;
};

struct Rules {
  bool direct_cn = false;
  bool block_p2p = false;
  std::string dns;
  std::string prefer;
  std::vector<std::string> bypass;
};

struct Telemetry {
  std::string level;
  std::int64_t interval_s = 0;
};

struct AB {
  std::string cohort;
  std::optional<std::vector<std::string>> features;
};

struct Pack {
  std::int64_t version = 0;
  Time issued_at;
  Time expires_at;
  std::optional<std::vector<Node>> nodes;
  Rules rules;
  Telemetry telemetry;
  AB ab;
  std::string signature;
};

extern const base::Error ErrSchemaInvalid;     // "policy: schema invalid"
extern const base::Error ErrSignatureInvalid;  // "policy: signature invalid"

inline constexpr std::size_t kMaxPackBytes = 2048;
inline constexpr std::size_t kMaxBypass = 24;
inline constexpr int kMinBypassPrefix = 8;

// Size check, decoding (member names match without regard to case), then Verify.
base::Result<Pack> Unmarshal(std::string_view data, std::string_view public_key);
// Checks the Ed25519 signature (standard base64) over the SHA-256 digest of the canonical form.
base::Error Verify(std::string_view public_key, const Pack& pack);
// The compact JSON that is signed: no signature, nodes sorted by id.
base::Result<std::string> canonicalBody(const Pack& pack);
// The signature of `pack` (standard base64) by the Ed25519 key whose 32-byte seed is given; for
// the publishing side.
base::Result<std::string> Sign(const Pack& pack, std::string_view private_seed);
// Checks and normalises CIDR ranges; an empty list gives the private ranges.
base::Result<std::vector<std::string>> NormalizeBypass(const std::vector<std::string>& list);

}  // namespace brae::policy
