#pragma once
// Test peers on 127.0.0.1 for the client's tests: small blocking TCP servers (an HTTP server
// that answers 204, an echo server) and a proxy core whose instances are SOCKS5 servers that
// really connect to the requested loopback port and relay, so traffic sent to the entry port
// reaches a loopback server through "a node". The fake core runs the real core's check over
// every configuration it is given, so the client cannot hand the real core anything it refuses.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "core/core.h"
#include "nodedial/core.h"

namespace brae::client::testing {

using tcp = asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;

// A real X25519 public key in base64url, as the core wants a Reality node's key.
inline constexpr const char* kRealityPublicKey = "Ye92gYy466u-zQWqDYtVr-W6YDpS5QqYDZEpPAVNRWM";

// A UUID of its own for each node id (up to six bytes of it), as a Reality password must be.
inline std::string realityUUID(std::string_view id) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex(12, '0');
  const std::string_view head = id.substr(0, 6);
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    hex[12 - 2 * head.size() + 2 * i] = kDigits[c >> 4];
    hex[12 - 2 * head.size() + 2 * i + 1] = kDigits[c & 15];
  }
  return "6f1c2a4e-0b3d-4e5f-8a7b-" + hex;
}

// Accepts on 127.0.0.1 and runs `serve` on its own thread for every connection. Stop cuts
// every connection and waits for the threads.
class LoopbackServer {
 public:
  using Serve = std::function<void(tcp::socket&)>;

  // Port 0: any free port. Throws when the port cannot be bound (the caller reports it).
  LoopbackServer(int port, Serve serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                     static_cast<std::uint16_t>(port))),
        serve_(std::move(serve)) {
    port_ = acceptor_.local_endpoint().port();
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

  void Stop() {
    if (stopped_.exchange(true)) return;
    {
      // Wakes the blocked accept.
      asio::io_context io;
      tcp::socket wake(io);
      asio::error_code ignored;
      wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                 static_cast<std::uint16_t>(port_)),
                   ignored);
    }
    accept_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (const auto& socket : sockets_) {
        asio::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
      }
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    asio::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      asio::error_code err;
      acceptor_.accept(*socket, err);
      if (stopped_.load() || err) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket] {
        serve_(*socket);
        asio::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Serve serve_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<Socket> sockets_;       // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

// Reads until the end of the request head and answers 204.
inline void serveNoContent(tcp::socket& socket) {
  std::string head;
  std::array<char, 512> buffer{};
  asio::error_code err;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), err);
    if (err) return;
    head.append(buffer.data(), n);
  }
  asio::write(socket, asio::buffer(std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")), err);
}

// Sends back everything it reads.
inline void serveEcho(tcp::socket& socket) {
  std::array<char, 4096> buffer{};
  for (;;) {
    asio::error_code err;
    const std::size_t n = socket.read_some(asio::buffer(buffer), err);
    if (err) return;
    asio::write(socket, asio::buffer(buffer.data(), n), err);
    if (err) return;
  }
}

// Copies one direction until its end, then ends the other side's sending.
inline void pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 4096> buffer{};
  for (;;) {
    asio::error_code err;
    const std::size_t n = from.read_some(asio::buffer(buffer), err);
    if (err) break;
    asio::write(to, asio::buffer(buffer.data(), n), err);
    if (err) break;
  }
  asio::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// A SOCKS5 CONNECT server without authentication that connects to the requested port on
// 127.0.0.1 (whatever the host) and relays.
inline void serveSocks(tcp::socket& client) {
  asio::error_code err;
  std::array<std::uint8_t, 262> buf{};
  asio::read(client, asio::buffer(buf, 2), err);
  if (err || buf[0] != 5) return;
  asio::read(client, asio::buffer(buf, buf[1]), err);
  if (err) return;
  const std::array<std::uint8_t, 2> method{5, 0};
  asio::write(client, asio::buffer(method), err);
  asio::read(client, asio::buffer(buf, 4), err);
  if (err || buf[1] != 1) return;
  std::size_t addrLen = 0;
  if (buf[3] == 1) addrLen = 4;
  if (buf[3] == 4) addrLen = 16;
  if (buf[3] == 3) {
    asio::read(client, asio::buffer(buf, 1), err);
    addrLen = buf[0];
  }
  asio::read(client, asio::buffer(buf, addrLen + 2), err);
  if (err) return;
  const auto port = static_cast<std::uint16_t>(buf[addrLen] << 8 | buf[addrLen + 1]);
  tcp::socket upstream(client.get_executor());
  upstream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), err);
  std::array<std::uint8_t, 10> reply{5, static_cast<std::uint8_t>(err ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
  asio::error_code ignored;
  asio::write(client, asio::buffer(reply), ignored);
  if (err) return;
  std::thread back([&] { pump(upstream, client); });
  pump(client, upstream);
  back.join();
}

// A proxy core whose instances are relaying SOCKS5 servers on the configured inbound port.
// Nodes whose entry port is in `down` fail to start.
class FakeCore : public nodedial::Core, public std::enable_shared_from_this<FakeCore> {
 public:
  base::Error Setup(const corehost::SetupOptions& /*options*/) override { return {}; }
  base::Error CheckConfig(std::string_view config) override { return realCheck(config); }
  base::Result<std::unique_ptr<nodedial::Service>> NewService(
      std::string_view config, std::shared_ptr<corehost::Host> host) override;

  void SetDown(int entryPort, bool isDown) {
    std::lock_guard lock(mu);
    if (isDown) {
      this->down.insert(entryPort);
    } else {
      this->down.erase(entryPort);
    }
  }
  // Flows relayed so far by the instances of the node with this entry port (probes included).
  int Flows(int entryPort) {
    std::lock_guard lock(mu);
    return flows[entryPort];
  }
  int Running() {
    std::lock_guard lock(mu);
    return running;
  }

  // The real core's check; a refusal fails the running test.
  base::Error realCheck(std::string_view config) {
    auto err = realCore.CheckConfig(config);
    if (err) ADD_FAILURE() << "the core refuses a generated configuration: " << err.Text() << "\n" << config;
    return err;
  }

  core::Core realCore;
  std::mutex mu;
  std::set<int> down;         // guarded by mu
  std::map<int, int> flows;   // guarded by mu
  int running = 0;            // guarded by mu
};

class FakeService : public nodedial::Service {
 public:
  FakeService(std::shared_ptr<FakeCore> core, int listenPort, int entryPort)
      : core_(std::move(core)), listenPort_(listenPort), entryPort_(entryPort) {}
  ~FakeService() override { (void)Close(); }

  base::Error Start() override {
    {
      std::lock_guard lock(core_->mu);
      if (core_->down.contains(entryPort_)) return base::Errorf("fake core: node %d is down", entryPort_);
    }
    try {
      server_ = std::make_unique<LoopbackServer>(listenPort_, [core = core_, port = entryPort_](tcp::socket& s) {
        {
          std::lock_guard lock(core->mu);
          ++core->flows[port];
        }
        serveSocks(s);
      });
    } catch (const std::exception& e) {
      return base::Errorf("listen tcp 127.0.0.1:%d: %s", listenPort_, base::ToLower(e.what()));
    }
    std::lock_guard lock(core_->mu);
    ++core_->running;
    return {};
  }
  base::Error Close() override {
    if (!server_) return {};
    server_->Stop();
    server_.reset();
    std::lock_guard lock(core_->mu);
    --core_->running;
    return {};
  }

 private:
  const std::shared_ptr<FakeCore> core_;
  const int listenPort_;
  const int entryPort_;
  std::unique_ptr<LoopbackServer> server_;
};

inline base::Result<std::unique_ptr<nodedial::Service>> FakeCore::NewService(
    std::string_view config, std::shared_ptr<corehost::Host> host) {
  if (host == nullptr) return base::Error("fake core: no host");
  if (auto err = realCheck(config)) return err;
  const auto doc = nlohmann::json::parse(config);
  const int listen = doc["inbounds"][0]["listen_port"].get<int>();
  const int entry = doc["outbounds"][0]["server_port"].get<int>();
  return std::unique_ptr<nodedial::Service>(
      std::make_unique<FakeService>(shared_from_this(), listen, entry));
}

// A flow through the entry port: SOCKS5 CONNECT to 127.0.0.1:port.
class Flow {
 public:
  Flow(int entryPort, int targetPort) : socket_(io_) {
    asio::error_code err;
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                           static_cast<std::uint16_t>(entryPort)),
                    err);
    if (err) return;
    const std::array<std::uint8_t, 3> greet{5, 1, 0};
    asio::write(socket_, asio::buffer(greet), err);
    std::array<std::uint8_t, 2> method{};
    asio::read(socket_, asio::buffer(method), err);
    const std::array<std::uint8_t, 10> request{5, 1, 0, 1, 127, 0, 0, 1,
                                               static_cast<std::uint8_t>(targetPort >> 8),
                                               static_cast<std::uint8_t>(targetPort & 0xff)};
    asio::write(socket_, asio::buffer(request), err);
    std::array<std::uint8_t, 10> reply{};
    asio::read(socket_, asio::buffer(reply), err);
    ok_ = !err && reply[1] == 0;
  }
  bool ok() const { return ok_; }
  // Sends `text` and reads as many bytes back.
  std::string Echo(const std::string& text) {
    asio::error_code err;
    asio::write(socket_, asio::buffer(text), err);
    std::string back(text.size(), '\0');
    if (!err) asio::read(socket_, asio::buffer(back), err);
    return err ? std::string() : back;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  bool ok_ = false;
};

}  // namespace brae::client::testing
