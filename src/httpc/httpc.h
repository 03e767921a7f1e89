#pragma once
// The program's HTTP client on libcurl: requests with an overall timeout, transports that can be
// wrapped (direct, or through a local SOCKS5 port with names resolved by the proxy), phase
// timings, caller-supplied roots, HTTP/2 over TLS and no redirect following.
//
// One worker thread per transport drives all of its requests through libcurl's multi
// interface, so many requests run at once without a thread each and connections are reused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brae::httpc {

using Duration = std::chrono::nanoseconds;

// The cause of a failure that came after the request's headers had been sent: the server may
// have acted on the request, so it must not be repeated unless it is idempotent.
extern const base::Error ErrRequestSent;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Bytes of the response body to read at most; the rest is left unread. 0: no limit.
  std::size_t bodyLimit = 0;

  // GET, HEAD, OPTIONS and TRACE may be sent again without changing anything.
  bool Idempotent() const;
};

// How long each phase took, from the start of the request; zero when it did not happen.
struct Timings {
  Duration nameLookup{};
  Duration connect{};
  Duration tlsHandshake{};
  Duration firstByte{};
  Duration total{};
};

struct Response {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  Headers headers;
  std::string body;
  bool truncated = false;  // the body stopped at the request's limit
  Timings timings;
  std::string remoteAddress;  // "ip:port" of the connection used (the proxy's, through one)

  // The first header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
};

struct TransportOptions {
  // Empty: the proxy of the environment (http_proxy, https_proxy, no_proxy). A SOCKS5 URL such
  // as "socks5h://127.0.0.1:1080" sends every request through that proxy.
  std::string proxy;
  Duration connectTimeout = std::chrono::seconds(4);
  bool keepAlive = true;       // reuse connections
  std::size_t maxIdle = 8;     // idle connections kept
  Duration maxIdleAge = std::chrono::seconds(60);
  bool http2 = true;           // offered over TLS
  std::string caPEM;           // trust only these roots when set
  std::string interfaceName;   // leave by this network interface when set
};

// Sends requests. Implementations must be safe to call from many threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  // `timeout` bounds the whole exchange; zero means none beyond `ctx`.
  virtual base::Result<Response> RoundTrip(const Request& request, Duration timeout,
                                           const base::Context& ctx) = 0;
};

std::shared_ptr<Transport> NewTransport(TransportOptions options = {});
// A transport through a local SOCKS5 port; host names are resolved by the proxy.
std::shared_ptr<Transport> NewSocksTransport(int port, TransportOptions options = {});

// A transport with an overall timeout.
class Client {
 public:
  Client(std::shared_ptr<Transport> transport, Duration timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  base::Result<Response> Do(const Request& request, const base::Context& ctx) const {
    return transport_->RoundTrip(request, timeout_, ctx);
  }
  base::Result<Response> Get(const std::string& url, const base::Context& ctx) const {
    return Do(Request{.url = url}, ctx);
  }

 private:
  std::shared_ptr<Transport> transport_;
  Duration timeout_;
};

}  // namespace brae::httpc
