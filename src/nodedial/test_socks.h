#pragma once
// A minimal SOCKS5 server on 127.0.0.1 for the tests, which can misbehave on purpose. It never
// connects anywhere: after CONNECT it answers the HTTP request itself.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "nodedial/socket.h"

namespace brae::nodedial::testing {

struct SocksReply {
  int code = 0;      // CONNECT reply code
  int atyp = 1;      // address type of the bound address in the reply
  std::string http = "HTTP/1.1 204 No Content\r\n\r\n";
  bool hang = false;  // never answer CONNECT
  bool closeAfterGreeting = false;
};

struct SocksRequest {
  int atyp = 0;
  std::string host;
  int port = 0;
  std::string http;
};

class SocksServer {
 public:
  using Behave = std::function<SocksReply(const std::string& host)>;

  // Listens on `port` (0: any free port); the error of a taken port says so.
  static base::Result<std::unique_ptr<SocksServer>> Start(int port, std::string greeting, Behave behave) {
    auto listener = Listener::Listen(port);
    if (!listener) return listener.error();
    return std::unique_ptr<SocksServer>(
        new SocksServer(std::move(*listener), std::move(greeting), std::move(behave)));
  }
  static std::unique_ptr<SocksServer> Must(SocksReply reply = {}, std::string greeting = {5, 0}) {
    auto server = Start(0, std::move(greeting), [reply](const std::string&) { return reply; });
    return server ? std::move(*server) : nullptr;
  }

  ~SocksServer() {
    cancel_();
    accept_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard lock(mu_);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
  }

  int Port() const { return port_; }
  std::vector<SocksRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  SocksServer(Listener listener, std::string greeting, Behave behave)
      : listener_(std::move(listener)),
        port_(listener_.Port()),
        greeting_(std::move(greeting)),
        behave_(std::move(behave)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    accept_ = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      auto conn = listener_.Accept(ctx_);
      if (!conn) return;
      auto shared = std::make_shared<Socket>(std::move(*conn));
      std::lock_guard lock(mu_);
      sessions_.emplace_back([this, shared] { serve(*shared); });
    }
  }

  static std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
  }

  std::string readN(Socket& s, std::size_t n, bool& ok) {
    std::string buf(n, '\0');
    ok = s.ReadFull(ctx_, reinterpret_cast<std::byte*>(buf.data()), n).ok();
    return buf;
  }

  void serve(Socket& s) {
    bool ok = false;
    const std::string head = readN(s, 2, ok);
    if (!ok) return;
    readN(s, static_cast<unsigned char>(head[1]), ok);
    if (!ok || !s.WriteAll(ctx_, greeting_).ok() || greeting_ != bytes({5, 0})) return;
    SocksRequest req;
    const std::string fixed = readN(s, 4, ok);
    if (!ok) return;
    req.atyp = static_cast<unsigned char>(fixed[3]);
    if (req.atyp == 3) {
      const std::string len = readN(s, 1, ok);
      if (ok) req.host = readN(s, static_cast<unsigned char>(len[0]), ok);
    }
    const std::string port = readN(s, 2, ok);
    if (!ok) return;
    req.port = static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1]);
    const SocksReply reply = behave_(req.host);
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = requests_.size();
      requests_.push_back(req);
    }
    if (reply.closeAfterGreeting) return;
    if (reply.hang) {
      ctx_.Wait();
      return;
    }
    std::string answer = bytes({5, reply.code, 0, reply.atyp});
    if (reply.atyp == 1) answer += bytes({127, 0, 0, 1, 0, 80});
    if (reply.atyp == 3) answer += bytes({9}) + "localhost" + bytes({0, 80});
    if (reply.atyp == 4) answer += std::string(16, '\0') + bytes({0, 80});
    if (!s.WriteAll(ctx_, answer).ok() || reply.code != 0) return;
    std::string http;
    while (http.find("\r\n\r\n") == std::string::npos) {
      auto chunk = s.ReadSome(ctx_, 4096);
      if (!chunk || chunk->empty()) return;
      http += *chunk;
    }
    {
      std::lock_guard lock(mu_);
      requests_[index].http = http;
    }
    (void)s.WriteAll(ctx_, reply.http);
  }

  Listener listener_;
  const int port_;
  const std::string greeting_;
  const Behave behave_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread accept_;
  mutable std::mutex mu_;
  std::vector<std::thread> sessions_;  // guarded by mu_
  std::vector<SocksRequest> requests_;  // guarded by mu_
};

}  // namespace brae::nodedial::testing
