#include "base/addr.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace brae::base {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

Error AddressError(std::string_view address, std::string_view reason) {
  return Error("address " + std::string(address) + ": " + std::string(reason));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }


// Dotted decimal with exactly four parts; a leading zero would be read as octal elsewhere.
std::optional<std::array<std::uint8_t, 4>> ParseV4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < out.size(); ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && IsDigit(text[digits]) && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

// The text forms of RFC 4291 section 2.2, without zone.
std::optional<std::array<std::uint8_t, 16>> ParseV6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::optional<std::size_t> ellipsis;  // byte offset where "::" stands
  std::size_t filled = 0;
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
  }
  while (!text.empty() && filled < out.size()) {
    std::size_t digits = 0;
    unsigned group = 0;
    while (digits < text.size() && HexDigitValue(text[digits]) >= 0) {
      group = group * 16 + static_cast<unsigned>(HexDigitValue(text[digits]));
      if (++digits > 4) return std::nullopt;
    }
    if (digits < text.size() && text[digits] == '.') {
      // A trailing IPv4 address fills the last four bytes.
      if ((!ellipsis && filled != 12) || filled + 4 > out.size()) return std::nullopt;
      const auto v4 = ParseV4(text);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      text = {};
      break;
    }
    if (digits == 0) return std::nullopt;
    out[filled++] = static_cast<std::uint8_t>(group >> 8);
    out[filled++] = static_cast<std::uint8_t>(group & 0xFF);
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.front() != ':' || text.size() == 1) return std::nullopt;
    text.remove_prefix(1);
    if (text.front() == ':') {
      if (ellipsis) return std::nullopt;
      ellipsis = filled;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  if (filled < out.size()) {
    if (!ellipsis) return std::nullopt;
    const auto begin = out.begin() + static_cast<std::ptrdiff_t>(*ellipsis);
    const auto end = out.begin() + static_cast<std::ptrdiff_t>(filled);
    std::move_backward(begin, end, out.end());
    std::fill(begin, begin + static_cast<std::ptrdiff_t>(out.size() - filled), std::uint8_t{0});
  } else if (ellipsis) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

std::string V6Text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  }

  // RFC 5952: compress the first longest run of two or more zero groups.
  std::size_t best_start = groups.size();
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }

  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == best_start) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    char buffer[8];
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), groups[i], 16);
    text.append(buffer, result.ptr);
  }
  return text;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError(address, kMissingPort);

  std::string_view host;
  std::size_t no_open_from = 0;   // a '[' may appear only before this offset
  std::size_t no_close_from = 0;  // a ']' likewise
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddressError(address, kMissingPort);
    if (close + 1 != colon) {
      return AddressError(address, address[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = address.substr(1, close - 1);
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddressError(address, kTooManyColons);
  }
  if (address.find('[', no_open_from) != std::string_view::npos) {
    return AddressError(address, "unexpected '[' in address");
  }
  if (address.find(']', no_close_from) != std::string_view::npos) {
    return AddressError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  struct Service {
    std::string_view name;
    std::uint16_t port;
  };
  static constexpr Service kServices[] = {
      {"http", 80},   {"https", 443}, {"socks", 1080}, {"ftp", 21},  {"ssh", 22},
      {"smtp", 25},   {"domain", 53}, {"pop3", 110},   {"imap", 143},
  };
  if (text.empty()) return std::nullopt;
  if (std::ranges::all_of(text, IsDigit)) {
    unsigned value = 0;
    for (const char c : text) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }
  for (const Service& service : kServices) {
    if (EqualFoldASCII(text, service.name)) return service.port;
  }
  return std::nullopt;
}

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes_.begin());
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  return ip;
}

IP IP::V6(const std::array<std::uint8_t, 16>& bytes) {
  IP ip;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  const std::size_t separator = text.find_first_of(".:");
  if (separator == std::string_view::npos) return std::nullopt;
  if (text[separator] == '.') {
    const auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  const auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  return V6(*v6);
}

bool IP::IsV4() const {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

bool IP::IsLoopback() const {
  if (IsV4()) return bytes_[12] == 127;
  constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kV6Loopback;
}

std::string IP::String() const {
  if (!IsV4()) return V6Text(bytes_);
  std::string text;
  for (std::size_t i = 12; i < 16; ++i) {
    if (i > 12) text += '.';
    text += std::to_string(bytes_[i]);
  }
  return text;
}

}  // namespace brae::base
