#include "base/url.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace brae::base {

namespace {

enum class Part { kPath, kHost, kUserPassword, kFragment };

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }


bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool Contains(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// Which bytes must be percent-encoded in `part` (RFC 3986, as Go's net/url decides it).
bool ShouldEscape(char c, Part part) {
  if (IsAlpha(c) || IsDigit(c)) return false;
  if (part == Part::kHost && Contains("!$&'()*+,;=:[]<>\"", std::string_view(&c, 1))) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::kPath: return c == '?';
        case Part::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kFragment: return false;
        case Part::kHost: return true;
      }
      return true;
    default:
      return !(part == Part::kFragment && Contains("!()*", std::string_view(&c, 1)));
  }
}

std::string Escape(std::string_view text, Part part) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (ShouldEscape(c, part)) {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const std::string_view escape = text.substr(i, 3);
      if (escape.size() < 3 || HexDigitValue(escape[1]) < 0 || HexDigitValue(escape[2]) < 0) {
        return Error("invalid URL escape " + Quote(escape));
      }
      // In a host only non-ASCII bytes may be escaped, and "%25" for a zone.
      if (part == Part::kHost && HexDigitValue(escape[1]) < 8 && escape != "%25") {
        return Error("invalid URL escape " + Quote(escape));
      }
      out += static_cast<char>(HexDigitValue(escape[1]) * 16 + HexDigitValue(escape[2]));
      i += 2;
      continue;
    }
    if (part == Part::kHost && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, part)) {
      return Error("invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
    }
    out += c;
  }
  return out;
}

// Empty, or ':' and decimal digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  return port.front() == ':' && std::all_of(port.begin() + 1, port.end(), IsDigit);
}

bool ValidUserinfo(std::string_view userinfo) {
  return std::ranges::all_of(userinfo, [](char c) {
    return IsAlpha(c) || IsDigit(c) || Contains("-._:~!$&'()*+,;=%@", std::string_view(&c, 1));
  });
}

Error CheckHost(std::string_view host) {
  std::size_t port_from = std::string_view::npos;
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    port_from = close + 1;
  } else {
    port_from = host.rfind(':');
  }
  if (port_from != std::string_view::npos && !ValidOptionalPort(host.substr(port_from))) {
    return Error("invalid port " + Quote(host.substr(port_from)) + " after host");
  }
  return Unescape(host, Part::kHost).error();
}

struct Scheme {
  std::string_view scheme;
  std::string_view rest;
};

Result<Scheme> SplitScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return Scheme{text.substr(0, i), text.substr(i + 1)};
    }
    break;
  }
  return Scheme{{}, text};
}

Error ParseAuthority(std::string_view authority, URL& url) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (Error error = CheckHost(host)) return error;
  url.host = std::string(host);
  if (at == std::string_view::npos) return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("invalid userinfo");
  const std::size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!user) return user.error();
  std::string decoded = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!password) return password.error();
    decoded += ':' + *password;
  }
  url.user = std::move(decoded);
  return {};
}

Error ParseWithoutFragment(std::string_view text, URL& url) {
  if (text == "*") {
    url.path = "*";
    return {};
  }
  auto split = SplitScheme(text);
  if (!split) return split.error();
  url.scheme = std::string(split->scheme);
  std::ranges::transform(url.scheme, url.scheme.begin(),
                         [](char c) { return IsAlpha(c) ? static_cast<char>(c | 0x20) : c; });

  std::string_view rest = split->rest;
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);  // a rootless path such as "mailto:x"
      return {};
    }
    // A relative reference whose first segment holds ':' would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error error = ParseAuthority(authority, url)) return error;
  }
  auto path = Unescape(rest, Part::kPath);
  if (!path) return path.error();
  url.path = std::move(*path);
  return {};
}

Error ParseError(std::string_view text, const Error& reason) {
  return Error::Wrap("parse " + Quote(text) + ": " + reason.Text(), reason);
}

// The port at the end of a host, when there is a valid one.
std::size_t PortColon(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(host.substr(colon))) {
    return std::string_view::npos;
  }
  return colon;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  if (std::ranges::any_of(text, IsControl)) {
    return ParseError(text, Error("invalid control character in URL"));
  }
  const std::size_t hash = text.find('#');
  const std::string_view without_fragment = text.substr(0, hash);
  URL url;
  if (Error error = ParseWithoutFragment(without_fragment, url)) {
    return ParseError(without_fragment, error);
  }
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(text.substr(hash + 1), Part::kFragment);
    if (!fragment) return ParseError(text, fragment.error());
    url.fragment = std::move(*fragment);
  }
  return url;
}

std::string URL::Hostname() const {
  std::string_view name = host;
  if (const std::size_t colon = PortColon(name); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (name.size() >= 2 && name.starts_with('[') && name.ends_with(']')) {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

std::string URL::Port() const {
  const std::size_t colon = PortColon(host);
  return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        const std::size_t colon = user->find(':');
        out += Escape(std::string_view(*user).substr(0, colon), Part::kUserPassword);
        if (colon != std::string::npos) {
          out += ':' + Escape(std::string_view(*user).substr(colon + 1), Part::kUserPassword);
        }
        out += '@';
      }
      out += host;
    }
    if (!path.empty() && !path.starts_with('/') && !host.empty()) out += '/';
    // Keeps a relative path with ':' in its first segment from reading as a scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += Escape(path, Part::kPath);
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (fragment) out += "#" + Escape(*fragment, Part::kFragment);
  return out;
}

std::string StatusText(int code) {
  struct Status {
    int code;
    std::string_view reason;
  };
  static constexpr Status kStatuses[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto found = std::ranges::find(kStatuses, code, &Status::code);
  std::string text = std::to_string(code);
  if (found != std::end(kStatuses)) {
    text += ' ';
    text += found->reason;
  }
  return text;
}

}  // namespace brae::base
