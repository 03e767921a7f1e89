#include "probe/probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/addr.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace brae::probe {

const base::Error ErrRefused{"connection refused"};
const base::Error ErrUnreachable{"network is unreachable"};
const base::Error ErrTimedOut{"connection timed out"};
const base::Error ErrReset{"connection reset by peer"};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void closeSocket(curl_socket_t socket) {
#ifdef _WIN32
  closesocket(socket);
#else
  close(socket);
#endif
}

// Text form of a socket address: the address and "ip:port".
std::pair<std::string, std::string> addressText(const curl_sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (address.family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  } else {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address.addr);
    inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    port = ntohs(in4.sin_port);
  }
  return {text, base::JoinHostPort(text, std::to_string(port))};
}

// What one curl transfer of a probe shares with its callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  const ControlFunc* control = nullptr;
  bool literal = false;  // the host is an IP address: no name resolution
  std::int64_t maxBody = 0;
  std::string body;
  bool truncated = false;
  std::mutex mu;  // the callbacks and the end of the probe
  std::vector<std::string> ips;  // guarded by mu
  std::string controlError;      // guarded by mu
  // When the TLS handshake began, that is when the TCP connect ended; zero before.
  Clock::time_point tlsStart{};  // guarded by mu
};

// libcurl's timers stop at a failed TLS handshake; its start is also the connect's end.
CURLcode onTLSStart(CURL*, void*, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::lock_guard lock(transfer.mu);
  if (transfer.tlsStart == Clock::time_point{}) transfer.tlsStart = Clock::now();
  return CURLE_OK;
}

curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket == CURL_SOCKET_BAD || purpose != CURLSOCKTYPE_IPCXN) return socket;
  const auto [ip, hostPort] = addressText(*address);
  std::lock_guard lock(transfer.mu);
  // The addresses that name resolution gave, in the order they are tried.
  if (!transfer.literal && transfer.ips.size() < kMaxIPs &&
      std::find(transfer.ips.begin(), transfer.ips.end(), ip) == transfer.ips.end()) {
    transfer.ips.push_back(ip);
  }
  if (transfer.control != nullptr && *transfer.control) {
    const auto err = (*transfer.control)(address->family == AF_INET6 ? "tcp6" : "tcp4", hostPort,
                                         static_cast<Socket>(socket));
    if (err) {
      transfer.controlError = err.Text();
      closeSocket(socket);
      return CURL_SOCKET_BAD;
    }
  }
  return socket;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const auto limit = static_cast<std::size_t>(transfer.maxBody);
  if (transfer.body.size() + length > limit) {
    transfer.body.append(data, limit - transfer.body.size());
    transfer.truncated = true;
    return 0;  // the rest is left unread
  }
  transfer.body.append(data, length);
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

Duration micros(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  curl_easy_getinfo(easy, info, &value);
  return std::chrono::microseconds(value);
}

long millisLong(Duration d) {
  return static_cast<long>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// The time left until the earlier of the context's deadline and `timeout`.
Duration boundBy(const base::Context& ctx, Duration timeout) {
  if (const auto deadline = ctx.Deadline()) {
    timeout = std::min<Duration>(timeout, *deadline - Clock::now());
  }
  return std::max<Duration>(timeout, 1ms);
}

bool containsFold(std::string_view text, std::string_view needle) {
  return base::ToLower(text).find(needle) != std::string::npos;
}

// What the classification needs to know about a failure.
struct Facts {
  bool dns = false;      // name resolution failed
  bool timeout = false;
  bool reset = false;
  bool refused = false;
  bool unreachable = false;
  bool cert = false;     // certificate verification failed
};

void noteOSError(Facts& facts, long code) {
  const auto sentinel = OSError(code);
  if (base::Is(sentinel, ErrRefused)) facts.refused = true;
  if (base::Is(sentinel, ErrUnreachable)) facts.unreachable = true;
  if (base::Is(sentinel, ErrTimedOut)) facts.timeout = true;
  if (base::Is(sentinel, ErrReset)) facts.reset = true;
}

Facts factsOf(CURLcode code, long osErrno, const std::string& text, const base::Context& ctx) {
  Facts facts;
  noteOSError(facts, osErrno);
  if (containsFold(text, "connection reset") || containsFold(text, "forcibly closed") ||
      containsFold(text, "unexpected eof")) {
    facts.reset = true;
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      facts.dns = true;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      facts.timeout = true;
      if (containsFold(text, "resolving timed out")) facts.dns = true;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      if (base::Is(ctx.Err(), base::ErrDeadlineExceeded)) facts.timeout = true;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      facts.cert = true;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      facts.reset = true;  // the stream ended early
      break;
    default:
      break;
  }
  return facts;
}

std::string dialClass(const Facts& facts) {
  if (facts.refused) return "tcp_refused";
  if (facts.unreachable) return "unreachable";
  if (facts.timeout) return "tcp_timeout";
  if (facts.reset) return "tcp_refused";
  return "other";
}

std::string classify(const Facts& facts, bool resolved, bool connected, bool pastTLS) {
  if (facts.dns) return facts.timeout ? "dns_timeout" : "dns";
  if (connected && pastTLS) {
    if (facts.timeout) return "http_timeout";
    if (facts.reset) return "http_reset";
    return "other";
  }
  if (connected) {
    if (facts.cert) return "tls_cert";
    if (facts.timeout) return "tls_timeout";
    if (facts.reset) return "tls_reset";
    return "tls";
  }
  if (resolved || !facts.timeout) return dialClass(facts);
  return "dns_timeout";
}

// Codes that only come once a connection stands.
bool impliesConnected(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

std::string failureText(CURLcode code, const char* errorText, const std::string& controlError) {
  if (!controlError.empty()) return controlError;
  return errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
}

void setCommon(CURL* easy, Transfer& transfer, char* errorText) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // probes measure the direct path
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
}

bool isIPLiteral(std::string_view host) {
  if (host.starts_with('[')) return true;
  in6_addr v6{};
  in_addr v4{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

int Millis(Duration d) {
  if (d <= Duration::zero()) return 0;
  if (d < 1ms) return 1;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

base::Error OSError(long code) {
  switch (code) {
#ifdef _WIN32
    case WSAECONNREFUSED:
      return ErrRefused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEADDRNOTAVAIL:
      return ErrUnreachable;
    case WSAETIMEDOUT:
      return ErrTimedOut;
    case WSAECONNRESET:
      return ErrReset;
#endif
    case ECONNREFUSED:
      return ErrRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL:
      return ErrUnreachable;
    case ETIMEDOUT:
      return ErrTimedOut;
    case ECONNRESET:
    case EPIPE:
      return ErrReset;
    default:
      return {};
  }
}

std::string ClassifyDial(const base::Error& err) {
  if (!err) return "ok";
  if (base::Is(err, ErrRefused)) return "tcp_refused";
  if (base::Is(err, ErrUnreachable)) return "unreachable";
  const std::string text = base::ToLower(err.Text());
  if (base::Is(err, ErrTimedOut) || base::Is(err, base::ErrDeadlineExceeded) ||
      text.find("i/o timeout") != std::string::npos || text.find("timed out") != std::string::npos) {
    return "tcp_timeout";
  }
  if (base::Is(err, ErrReset) || text.find("connection reset") != std::string::npos ||
      text.find("forcibly closed") != std::string::npos) {
    return "tcp_refused";
  }
  return "other";
}

std::string Shorten(std::string_view text) {
  text = base::TrimSpace(text);
  constexpr std::size_t kMax = 160;
  constexpr std::size_t kKeep = 157;
  if (text.size() <= kMax) return std::string(text);
  std::string_view tail = text.substr(text.size() - kKeep);
  // Drop continuation bytes of a character whose start was cut off.
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  return "\xE2\x80\xA6" + std::string(tail);
}

HTTPOutcome HTTP(const base::Context& ctx, const HTTPOptions& options) {
  globalInit();
  const Duration timeout = options.Timeout > Duration::zero() ? options.Timeout : Duration(kDefaultTimeout);
  const std::int64_t maxBody = options.MaxBody > 0 ? options.MaxBody : kDefaultMaxBody;
  auto [child, cancel] = base::Context::WithTimeout(ctx, timeout);

  HTTPOutcome outcome;
  Result& result = outcome.result;
  result.At = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
  const auto start = Clock::now();

  Transfer transfer;
  transfer.ctx = &child;
  transfer.control = &options.Control;
  transfer.maxBody = maxBody;
  const auto url = base::ParseURL(options.URL);
  transfer.literal = url.ok() && isIPLiteral(url->Hostname());
  const bool https = options.URL.starts_with("https://");

  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  CURL* easy = handle.get();
  char errorText[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_FAILED_INIT;
  std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  if (easy != nullptr) {
    setCommon(easy, transfer, errorText);
    curl_easy_setopt(easy, CURLOPT_URL, options.URL.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    if (https) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTLSStart);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
    }
    const long limit = millisLong(boundBy(child, timeout));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limit);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limit);
    if (!options.RootCAs.empty()) {
      curl_blob roots{const_cast<char*>(options.RootCAs.data()), options.RootCAs.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    }
#ifdef _WIN32
    else {
      curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
#endif
    code = curl_easy_perform(easy);
  }
  cancel();

  // libcurl's own phase timers, each measured from the start of the transfer.
  Duration lookup{}, connect{}, handshake{}, firstByte{};
  long status = 0;
  long osErrno = 0;
  char* primary = nullptr;
  if (easy != nullptr) {
    lookup = micros(easy, CURLINFO_NAMELOOKUP_TIME_T);
    connect = micros(easy, CURLINFO_CONNECT_TIME_T);
    handshake = micros(easy, CURLINFO_APPCONNECT_TIME_T);
    firstByte = micros(easy, CURLINFO_STARTTRANSFER_TIME_T);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &primary);
  }
  const bool stoppedAtLimit = code == CURLE_WRITE_ERROR && transfer.truncated;
  std::lock_guard lock(transfer.mu);
  if (connect == Duration::zero() && transfer.tlsStart != Clock::time_point{}) connect = transfer.tlsStart - start;
  const bool connected = connect > Duration::zero() || status > 0 || impliesConnected(code);
  const bool tlsDone = https && handshake > Duration::zero();

  if (!transfer.literal && lookup > Duration::zero()) result.DNSMs = Millis(lookup);
  if (connected && connect > Duration::zero()) result.TCPMs = Millis(connect - (transfer.literal ? Duration{} : lookup));
  if (tlsDone) result.TLSMs = Millis(handshake - connect);
  if (status > 0 && firstByte > Duration::zero()) result.TTFBMs = Millis(firstByte);
  result.IPs = transfer.ips;
  if (result.IPs.empty() && connected && primary != nullptr && *primary != '\0') result.IPs.emplace_back(primary);
  result.TotalMs = Millis(Clock::now() - start);

  // A response whose body was read in part still counts as a response.
  const bool answered = status > 0 && (code == CURLE_OK || stoppedAtLimit || !transfer.body.empty());
  if (answered) {
    result.Status = static_cast<int>(status);
    result.OK = status == 200;
    result.Class = result.OK ? "ok" : "http_status";
    outcome.Body = std::move(transfer.body);
    return outcome;
  }
  const std::string text = failureText(code, errorText, transfer.controlError);
  if (status > 0) result.Status = static_cast<int>(status);
  const Facts facts = factsOf(code, osErrno, text, child);
  const bool resolved = !result.IPs.empty() || connected || transfer.literal;
  result.Class = classify(facts, resolved, connected, !https || tlsDone);
  result.Detail = Shorten(text);
  result.OK = false;
  return outcome;
}

DialOutcome DialTCP(const base::Context& ctx, const std::string& address, Duration timeout,
                    const ControlFunc& control) {
  globalInit();
  if (timeout <= Duration::zero()) timeout = kDefaultDialTimeout;
  auto [child, cancel] = base::Context::WithTimeout(ctx, timeout);
  const auto start = Clock::now();
  Transfer transfer;
  transfer.ctx = &child;
  transfer.control = &control;
  transfer.literal = true;

  DialOutcome outcome;
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  CURL* easy = handle.get();
  char errorText[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_FAILED_INIT;
  long osErrno = 0;
  if (easy != nullptr) {
    setCommon(easy, transfer, errorText);
    const std::string url = "http://" + address + "/";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millisLong(boundBy(child, timeout)));
    code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  }
  handle.reset();  // closes the connection
  cancel();
  outcome.ms = std::max(1, Millis(Clock::now() - start));
  if (code == CURLE_OK) {
    outcome.cls = "ok";
    return outcome;
  }
  const std::string text = failureText(code, errorText, transfer.controlError);
  base::Error cause = OSError(osErrno);
  if (!cause && (code == CURLE_OPERATION_TIMEDOUT ||
                 (code == CURLE_ABORTED_BY_CALLBACK && base::Is(child.Err(), base::ErrDeadlineExceeded)))) {
    cause = ErrTimedOut;
  }
  outcome.err = cause ? base::Error::Wrap("probe: dial " + address + ": " + text, cause)
                      : base::Error("probe: dial " + address + ": " + text);
  outcome.cls = ClassifyDial(outcome.err);
  return outcome;
}

// The wire records.

nlohmann::ordered_json ToJSON(const Result& r) {
  nlohmann::ordered_json o;
  o["t"] = r.At;
  o["kind"] = r.Kind;
  o["target"] = r.Target;
  base::PutIfNotEmpty(o, "proto", r.Proto);
  o["path"] = r.Path;
  base::PutIfNotEmpty(o, "src", r.Source);
  o["ok"] = r.OK;
  o["class"] = r.Class;
  const auto putMs = [&o](const char* key, int value) {
    if (value != 0) o[key] = value;
  };
  putMs("dns_ms", r.DNSMs);
  putMs("tcp_ms", r.TCPMs);
  putMs("tls_ms", r.TLSMs);
  putMs("ttfb_ms", r.TTFBMs);
  putMs("total_ms", r.TotalMs);
  putMs("status", r.Status);
  if (!r.IPs.empty()) o["ips"] = r.IPs;
  base::PutIfNotEmpty(o, "detail", r.Detail);
  return o;
}

namespace {

base::Error readInt(base::FieldReader& reader, std::string_view name, int& field) {
  std::int64_t value = field;
  reader.Int(name, value);
  field = static_cast<int>(value);
  return {};
}

}  // namespace

base::Error ReadResult(const nlohmann::json& object, Result& r) {
  if (!object.is_object()) return base::Error("probe: result is not an object");
  base::FieldReader reader(object);
  reader.Int("t", r.At).Text("kind", r.Kind).Text("target", r.Target).Text("proto", r.Proto);
  reader.Text("path", r.Path).Text("src", r.Source).Bool("ok", r.OK).Text("class", r.Class);
  readInt(reader, "dns_ms", r.DNSMs);
  readInt(reader, "tcp_ms", r.TCPMs);
  readInt(reader, "tls_ms", r.TLSMs);
  readInt(reader, "ttfb_ms", r.TTFBMs);
  readInt(reader, "total_ms", r.TotalMs);
  readInt(reader, "status", r.Status);
  reader.Texts("ips", r.IPs).Text("detail", r.Detail);
  return reader.error();
}

nlohmann::ordered_json ToJSON(const Policy& policy) {
  nlohmann::ordered_json o;
  o["interval_s"] = policy.IntervalS;
  o["epoch"] = policy.Epoch;
  return o;
}

nlohmann::ordered_json ToJSON(const Ack& ack) {
  nlohmann::ordered_json o;
  o["accepted"] = ack.Accepted;
  o["interval_s"] = ack.policy.IntervalS;
  o["epoch"] = ack.policy.Epoch;
  return o;
}

nlohmann::ordered_json ToJSON(const Pong& pong) {
  nlohmann::ordered_json o;
  o["brae"] = pong.Brae;
  o["t"] = pong.T;
  base::PutIfNotEmpty(o, "where", pong.Where);
  o["interval_s"] = pong.policy.IntervalS;
  o["epoch"] = pong.policy.Epoch;
  return o;
}

nlohmann::ordered_json ToJSON(const Report& report) {
  nlohmann::ordered_json o;
  o["v"] = report.V;
  o["device"] = report.Device;
  o["platform"] = report.Platform;
  base::PutIfNotEmpty(o, "build", report.Build);
  base::PutIfNotEmpty(o, "where", report.Where);
  base::PutIfNotEmpty(o, "chosen", report.Chosen);
  auto results = nlohmann::ordered_json::array();
  for (const auto& r : report.Results) results.push_back(ToJSON(r));
  o["results"] = std::move(results);
  return o;
}

base::Error ReadPolicy(const nlohmann::json& object, Policy& policy) {
  base::FieldReader reader(object);
  readInt(reader, "interval_s", policy.IntervalS);
  reader.Int("epoch", policy.Epoch);
  return reader.error();
}

base::Result<Ack> DecodeAck(std::string_view text) {
  return base::DecodeRecord<Ack>(text, [](const nlohmann::json& object, Ack& ack) {
    base::FieldReader reader(object);
    readInt(reader, "accepted", ack.Accepted);
    if (reader.error()) return reader.error();
    return ReadPolicy(object, ack.policy);
  });
}

base::Result<Pong> DecodePong(std::string_view text) {
  return base::DecodeRecord<Pong>(text, [](const nlohmann::json& object, Pong& pong) {
    base::FieldReader reader(object);
    readInt(reader, "brae", pong.Brae);
    reader.Int("t", pong.T).Text("where", pong.Where);
    if (reader.error()) return reader.error();
    return ReadPolicy(object, pong.policy);
  });
}

base::Result<Report> DecodeReport(std::string_view text) {
  return base::DecodeRecord<Report>(text, [](const nlohmann::json& object, Report& report) {
    base::FieldReader reader(object);
    std::int64_t v = 0;
    reader.Int("v", v).Text("device", report.Device).Text("platform", report.Platform);
    reader.Text("build", report.Build).Text("where", report.Where).Text("chosen", report.Chosen);
    reader.List("results", report.Results, [](const nlohmann::json& item, Result& r) { return ReadResult(item, r); });
    report.V = static_cast<int>(v);
    return reader.error();
  });
}

}  // namespace brae::probe
