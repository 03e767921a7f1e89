#pragma once
// What the kill switch lets through while it blocks, as a plain value, and the nftables
// ruleset that says it on Linux. Every address in a plan is parsed here and written back by
// this code, so nothing from outside reaches a ruleset as it came.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/error.h"

namespace brae::killswitch {

// The program's own nftables table ("inet brae").
inline constexpr std::string_view kTableFamily = "inet";
inline constexpr std::string_view kTableName = "brae";

// A network: its first address and prefix length, always in canonical form.
struct Prefix {
  base::IP address;
  int length = 0;

  bool IsV4() const { return address.IsV4(); }
  // "10.0.0.0/8", "fe80::/10"; a single address keeps its length ("192.0.2.1/32").
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

// "10.1.2.3/8" gives 10.0.0.0/8; a bare address is a host prefix. Nothing else parses.
std::optional<Prefix> ParsePrefix(std::string_view text);

// A node's entry as connections reach it: TCP and UDP to this address and port.
struct Endpoint {
  base::IP address;
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

// What may still leave while the block is up, besides loopback (always).
struct Plan {
  std::vector<Endpoint> nodes;
  std::vector<Prefix> lan;   // the local network ranges, link-local ones included
  std::string tunInterface;  // the tunnel adapter; empty: none
  bool operator==(const Plan&) const = default;
};

// The plan's inputs as the application has them.
struct PlanInput {
  std::vector<std::string> nodes;  // resolved node entries, "ip:port" or "[ip]:port"
  std::vector<std::string> bypass;  // the bypass list; entries that are not networks are names
  std::string tunInterface;
};

// Builds the plan: node entries that are not an address and a port above 0, or an interface
// name that the systems would not take, are refused; bypass entries that are networks are
// kept (the others are host names, which only the proxy's bypass understands), each once,
// after the link-local ranges that are always allowed.
base::Result<Plan> MakePlan(const PlanInput& input);

// The whole nftables transaction that replaces the program's table with one that enforces
// `plan`, for one run of the nftables library.
std::string Ruleset(const Plan& plan);
// The transaction that removes the table, whether or not it is there.
std::string RemovalRuleset();

}  // namespace brae::killswitch
