#include "killswitch/plan.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/format.h"

namespace brae::killswitch {
namespace {

// Always allowed besides the bypass list: the limited broadcast (DHCP), IPv6 link-local
// addresses and link-local multicast (neighbour discovery); without them the local network
// itself stops working.
constexpr std::array<std::string_view, 3> kLinkRanges{"255.255.255.255/32", "fe80::/10", "ff02::/16"};

// Linux takes at most 15 bytes; both systems take these characters.
constexpr std::size_t kMaxInterfaceName = 15;

bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

base::IP masked(const base::IP& address, int length) {
  std::array<std::uint8_t, 16> bytes = address.Bytes();
  // An IPv4 length counts from the mapped form's last four bytes.
  const int bits = address.IsV4() ? 96 + length : length;
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xFF00 >> keep);
  }
  if (address.IsV4()) return base::IP::V4(bytes[12], bytes[13], bytes[14], bytes[15]);
  return base::IP::V6(bytes);
}

base::Result<Endpoint> parseEndpoint(const std::string& text) {
  const auto split = base::SplitHostPort(text);
  if (!split.ok()) return base::Errorf("killswitch: node %q: %v", text, split.error());
  const auto address = base::IP::Parse(split->host);
  if (!address) return base::Errorf("killswitch: node %q: not an IP address", text);
  const auto port = base::ParsePort(split->port);
  if (!port || *port == 0) return base::Errorf("killswitch: node %q: bad port", text);
  return Endpoint{*address, *port};
}

void addOnce(std::vector<Prefix>& list, const Prefix& prefix) {
  if (std::find(list.begin(), list.end(), prefix) == list.end()) list.push_back(prefix);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// "ip daddr { ... } accept" for the prefixes of one family; nothing when there are none.
std::string prefixRule(const std::vector<Prefix>& lan, bool v4) {
  std::vector<std::string> items;
  for (const auto& prefix : lan) {
    if (prefix.IsV4() == v4) items.push_back(prefix.String());
  }
  if (items.empty()) return {};
  return std::string("\t\t") + (v4 ? "ip" : "ip6") + " daddr { " + joined(items) + " } accept\n";
}

}  // namespace

std::string Prefix::String() const { return address.String() + "/" + std::to_string(length); }

std::optional<Prefix> ParsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = base::IP::Parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  const int widest = address->IsV4() ? 32 : 128;
  if (slash == std::string_view::npos) return Prefix{*address, widest};
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  int length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc() || end != digits.data() + digits.size() || length < 0 || length > widest) return std::nullopt;
  return Prefix{masked(*address, length), length};
}

base::Result<Plan> MakePlan(const PlanInput& input) {
  Plan plan;
  for (const auto& text : input.nodes) {
    auto endpoint = parseEndpoint(text);
    if (!endpoint.ok()) return endpoint.error();
    if (std::find(plan.nodes.begin(), plan.nodes.end(), *endpoint) == plan.nodes.end()) plan.nodes.push_back(*endpoint);
  }
  for (const auto range : kLinkRanges) addOnce(plan.lan, *ParsePrefix(range));
  for (const auto& entry : input.bypass) {
    if (const auto prefix = ParsePrefix(entry)) addOnce(plan.lan, *prefix);
  }
  if (!input.tunInterface.empty()) {
    if (!validInterfaceName(input.tunInterface)) {
      return base::Errorf("killswitch: interface %q: not a usable name", input.tunInterface);
    }
    plan.tunInterface = input.tunInterface;
  }
  return plan;
}

std::string Ruleset(const Plan& plan) {
  const std::string table = std::string("table ") + std::string(kTableFamily) + " " + std::string(kTableName);
  std::string out = RemovalRuleset();
  out += table + " {\n";
  out += "\tchain output {\n";
  out += "\t\ttype filter hook output priority filter; policy accept;\n";
  out += "\t\toifname \"lo\" accept\n";
  out += "\t\tip daddr 127.0.0.0/8 accept\n";
  out += "\t\tip6 daddr ::1 accept\n";
  if (!plan.tunInterface.empty()) out += "\t\toifname \"" + plan.tunInterface + "\" accept\n";
  out += prefixRule(plan.lan, true);
  out += prefixRule(plan.lan, false);
  for (const auto& node : plan.nodes) {
    out += std::string("\t\t") + (node.address.IsV4() ? "ip" : "ip6") + " daddr " + node.address.String() +
           " meta l4proto { tcp, udp } th dport " + std::to_string(node.port) + " accept\n";
  }
  // Refused rather than dropped, so programs fail at once instead of waiting for timeouts.
  out += "\t\tmeta l4proto tcp counter reject with tcp reset\n";
  out += "\t\tcounter reject with icmpx type admin-prohibited\n";
  out += "\t}\n}\n";
  return out;
}

std::string RemovalRuleset() {
  // Declaring the table first makes the deletion succeed when there is none.
  const std::string table = std::string("table ") + std::string(kTableFamily) + " " + std::string(kTableName);
  return table + "\ndelete " + table + "\n";
}

}  // namespace brae::killswitch
