#include "tunfwd/routes.h"

#include <algorithm>
#include <charconv>

#include "base/addr.h"
#include "tunfwd/packet.h"

namespace brae::tunfwd {
namespace {

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined; length 8 gives
// 0xFF000000.
std::uint32_t maskOf(int length) { return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length); }

// Aligned prefixes never partly intersect, so they overlap only when one contains the other.
bool overlaps(const Prefix4& a, const Prefix4& b) { return a.Contains(b) || b.Contains(a); }

// Keeps the prefix whole when no excluded range touches it, and drops it when one contains it.
// Otherwise it recurses into the lower half and then the upper half, so the output comes out in
// address order. A /32 that touches an excluded prefix is always inside it, so the recursion stops
// by length 32.
void cover(const Prefix4& prefix, const std::vector<Prefix4>& excluded, std::vector<Prefix4>& out) {
  const bool touched = std::ranges::any_of(excluded, [&](const Prefix4& e) { return overlaps(prefix, e); });
  if (!touched) {
    out.push_back(prefix);
    return;
  }
  if (std::ranges::any_of(excluded, [&](const Prefix4& e) { return e.Contains(prefix); })) return;
  const int length = prefix.length + 1;
  cover({prefix.address, length}, excluded, out);
  cover({prefix.address | (std::uint32_t{1} << (32 - length)), length}, excluded, out);
}

}  // namespace

std::string Prefix4::String() const {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF) + "/" + std::to_string(length);
}

bool Prefix4::Contains(const Prefix4& other) const {
  return length <= other.length && (other.address & maskOf(length)) == address;
}

std::optional<Prefix4> ParsePrefix4(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address_text = text.substr(0, slash);
  const auto length_text = text.substr(slash + 1);
  // Any colon marks IPv6 text, which is refused here even when it embeds an IPv4 address.
  if (address_text.find(':') != std::string_view::npos) return std::nullopt;
  const auto ip = base::IP::Parse(address_text);
  int length = -1;
  const auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  // The length must be all digits, in 0..32, non-empty and without a leading zero, so "08", "33"
  // and "" are refused.
  if (!ip || !ip->IsV4() || ec != std::errc{} || end != length_text.data() + length_text.size() || length < 0 ||
      length > 32 || length_text.empty() || (length_text.size() > 1 && length_text[0] == '0')) {
    return std::nullopt;
  }
  const auto& b = ip->Bytes();
  return Prefix4{Ipv4(b[12], b[13], b[14], b[15]) & maskOf(length), length};
}

std::vector<Prefix4> ExcludedRoutes(const std::vector<std::string>& bypass) {
  std::vector<Prefix4> routes;
  // Each range once: the system refuses a second identical rule, and the built-in bypass list
  // already holds the link-local range.
  const auto add = [&routes](const Prefix4& prefix) {
    // A linear search keeps each range at its first position, so list order survives the removal
    // of duplicates.
    if (std::find(routes.begin(), routes.end(), prefix) == routes.end()) routes.push_back(prefix);
  };
  for (const auto& entry : bypass) {
    if (const auto prefix = ParsePrefix4(entry)) add(*prefix);
  }
  // These are added after the bypass entries, so a bypass entry equal to one of them keeps its
  // earlier place.
  add({Ipv4(172, 19, 0, 0), 30});
  add({Ipv4(169, 254, 0, 0), 16});
  return routes;
}

std::optional<AdapterAddress> ParseAdapterAddress(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address_text = text.substr(0, slash);
  const auto length_text = text.substr(slash + 1);
  const auto ip = base::IP::Parse(address_text);
  if (!ip) return std::nullopt;
  // The family comes from the text and not from the parsed address, so IPv4-mapped text counts as
  // IPv6 and may take lengths up to 128.
  const bool v4 = address_text.find(':') == std::string_view::npos;
  int length = -1;
  const auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (ec != std::errc{} || end != length_text.data() + length_text.size() || length_text.empty() ||
      (length_text.size() > 1 && length_text[0] == '0') || length < 0 || length > (v4 ? 32 : 128)) {
    return std::nullopt;
  }
  // No masking is done here, unlike ParsePrefix4.
  return AdapterAddress{*ip, length, v4};
}

std::vector<AdapterAddress> Ipv6CaptureRoutes() {
  // Both texts are fixed and parse, so the results are dereferenced without a check.
  return {*ParseAdapterAddress("::/1"), *ParseAdapterAddress("8000::/1")};
}

std::string NameServerList(const std::vector<std::string>& servers) {
  std::string list;
  for (const auto& server : servers) {
    // Colon entries are skipped before parsing, which drops IPv4-mapped forms as well; names and
    // empty strings fail Parse.
    if (server.find(':') != std::string::npos) continue;
    const auto ip = base::IP::Parse(server);
    if (!ip) continue;
    // A comma goes only between entries, so an empty input gives an empty string.
    if (!list.empty()) list += ',';
    list += ip->String();
  }
  return list;
}

std::vector<Prefix4> RoutesAround(const std::vector<Prefix4>& excluded) {
  std::vector<Prefix4> routes;
  cover({0, 0}, excluded, routes);
  return routes;
}

}  // namespace brae::tunfwd
