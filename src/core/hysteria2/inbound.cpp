// The server side: one UDP socket, QUIC connections told apart by connection id.

#include <ngtcp2/ngtcp2.h>
#include <sodium.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>

#include "base/format.h"
#include "core/hysteria2/hysteria2.h"
#include "core/hysteria2/options.h"
#include "core/hysteria2/session.h"

namespace brae::core::hysteria2 {

namespace {

constexpr std::size_t kBurst = 64;  // packets taken in before answering

bool samePassword(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

class Hysteria2Inbound final : public Inbound,
                               public SessionHost,
                               public std::enable_shared_from_this<Hysteria2Inbound> {
 public:
  Hysteria2Inbound(InboundOptions options, const Environment& env,
                   std::shared_ptr<Handler> handler)
      : options_(std::move(options)), strand_(asio::make_strand(env.executor)) {
    auto server = std::make_shared<ServerOptions>();
    server->certificate_pem = options_.certificate_pem;
    server->key_pem = options_.key_pem;
    server->authenticate = [users = options_.users](std::string_view auth) {
      bool ok = false;
      for (const auto& user : users) ok = samePassword(user.password, auth) || ok;
      return ok;
    };
    server->handler = std::move(handler);
    server->handler_executor = env.executor;
    server->log = env.log;
    server->udp_timeout = std::chrono::seconds(options_.udp_timeout_seconds);
    server_ = std::move(server);
  }

  base::Error Start() override {
    std::optional<Salamander> obfs;
    if (options_.obfs_password) obfs.emplace(*options_.obfs_password);
    port_ = std::make_shared<PacketPort>(strand_, std::move(obfs));
    std::error_code ec;
    const auto address = asio::ip::make_address(options_.listen, ec);
    const std::string where = base::Sprintf("%s:%d", options_.listen, options_.listen_port);
    if (ec) return base::Errorf("hysteria2: listen %s: %s", where, ec.message());
    const udp::endpoint endpoint(address, options_.listen_port);
    port_->Open(endpoint.protocol(), ec);
    if (!ec) port_->socket().bind(endpoint, ec);
    if (ec == asio::error::address_in_use) {
      return base::Errorf("hysteria2: listen udp %s: address already in use", where);
    }
    if (ec) return base::Errorf("hysteria2: listen udp %s: %s", where, ec.message());
    local_ = port_->socket().local_endpoint(ec);
    if (ec) return base::Errorf("hysteria2: listen udp %s: %s", where, ec.message());
    asio::co_spawn(strand_, readLoop(shared_from_this()), asio::detached);
    return {};
  }

  void Close() override {
    // Once is enough; a later call (the handle's destructor, perhaps after the executor has
    // stopped running) would wait for a stop that already happened or never can.
    if (close_asked_.exchange(true)) return;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto stop = [self = shared_from_this(), done] {
      self->stopOnStrand();
      done->set_value();
    };
    if (strand_.running_in_this_thread()) {
      stop();
      return;
    }
    asio::post(strand_, std::move(stop));
    // A caller on the executor's own thread (the service closing its inbounds) would only block
    // the thread that must run the stop; the service waits for its work to drain instead.
    const auto inner = strand_.get_inner_executor();
    const auto* io = inner.target<asio::io_context::executor_type>();
    if (io != nullptr && io->running_in_this_thread()) return;
    future.wait_for(std::chrono::seconds(2));
  }

  std::uint16_t port() const { return local_.port(); }

  void AddConnectionID(std::vector<std::uint8_t> cid, void* session) override {
    pending_ids_.emplace_back(std::move(cid), session);
  }

  void RemoveConnectionID(const std::vector<std::uint8_t>& cid, void* session) override {
    if (const auto it = sessions_.find(cid); it != sessions_.end() && it->second.get() == session) {
      sessions_.erase(it);
    }
    std::erase_if(pending_ids_, [&](const auto& entry) {
      return entry.first == cid && entry.second == session;
    });
  }

  void RemoveSession(void* session) override {
    std::erase_if(sessions_, [session](const auto& entry) { return entry.second.get() == session; });
    std::erase_if(pending_ids_, [session](const auto& entry) { return entry.second == session; });
  }

 private:
  void stopOnStrand() {
    if (stopped_) return;
    stopped_ = true;
    std::vector<std::shared_ptr<Session>> all;
    for (auto& [cid, session] : sessions_) {
      if (std::find(all.begin(), all.end(), session) == all.end()) all.push_back(session);
    }
    for (auto& session : all) session->Close(base::Error("hysteria2: server closed"));
    sessions_.clear();
    if (port_) {
      std::error_code ignored;
      port_->socket().close(ignored);
    }
  }

  // Connection ids a session announced while it was being made or ran a callback.
  void adoptIds(const std::shared_ptr<Session>& session) {
    for (auto& [cid, owner] : pending_ids_) {
      if (owner == session.get()) sessions_[cid] = session;
    }
    std::erase_if(pending_ids_, [&](const auto& entry) { return entry.second == session.get(); });
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Hysteria2Inbound> self) {
    Bytes buffer(65536);
    udp::endpoint from;
    const auto port = self->port_;
    while (!self->stopped_) {
      Received got;
      const std::error_code ec = co_await port->Receive(buffer, from, got);
      if (self->stopped_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (ec) continue;  // an ICMP error about some client
      // Take what else has arrived before answering: one flush per session for the burst.
      std::vector<std::shared_ptr<Session>> touched;
      for (std::size_t packets = 0; got.bytes > 0 && !self->stopped_;) {
        port->ForEachPacket(buffer, got, [&](std::span<const std::uint8_t> packet) {
          if (!self->stopped_) self->dispatchPacket(packet, from, touched);
        });
        packets += (got.bytes + got.segment - 1) / got.segment;
        if (packets >= kBurst) break;
        got = port->TryReceive(buffer, from);
      }
      for (const auto& session : touched) {
        session->Flush();
        if (!session->dead()) self->adoptIds(session);
      }
    }
  }

  void dispatchPacket(std::span<const std::uint8_t> packet, const udp::endpoint& from,
                      std::vector<std::shared_ptr<Session>>& touched) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), Session::kCidLength) != 0) {
      return;
    }
    const std::span<const std::uint8_t> dcid(vc.dcid, vc.dcidlen);
    if (const auto it = sessions_.find(dcid); it != sessions_.end()) {
      const auto session = it->second;
      session->Receive(packet, from);
      if (std::find(touched.begin(), touched.end(), session) == touched.end()) {
        touched.push_back(session);
      }
      return;
    }
    auto made = Session::Server(strand_, port_, local_, from, packet, server_, this);
    if (!made) return;  // not a client's first packet: dropped like noise
    const auto session = *made;
    adoptIds(session);
    session->OnPacket(packet, from);
    if (!session->dead()) adoptIds(session);
  }

  InboundOptions options_;
  Strand strand_;
  std::shared_ptr<const ServerOptions> server_;
  std::shared_ptr<PacketPort> port_;
  udp::endpoint local_;
  // Looked up by the bytes of each packet's id, without copying them.
  struct IdLess {
    using is_transparent = void;
    bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  std::map<Bytes, std::shared_ptr<Session>, IdLess> sessions_;
  std::vector<std::pair<Bytes, void*>> pending_ids_;
  bool stopped_ = false;
  std::atomic<bool> close_asked_{false};
};

class InboundHandle final : public Inbound {
 public:
  explicit InboundHandle(std::shared_ptr<Hysteria2Inbound> inner) : inner_(std::move(inner)) {}
  ~InboundHandle() override { inner_->Close(); }
  base::Error Start() override { return inner_->Start(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<Hysteria2Inbound> inner_;
};

}  // namespace

core::InboundType InboundType() {
  core::InboundType type;
  type.name = "hysteria2";
  type.check = [](const nlohmann::json& config) { return ParseInbound(config).error(); };
  type.create = [](const nlohmann::json& config, const Environment& env,
                   std::shared_ptr<Handler> handler) -> base::Result<std::unique_ptr<Inbound>> {
    auto options = ParseInbound(config);
    if (!options) return options.error();
    if (!handler) return base::Error("hysteria2: inbound needs a handler");
    return std::unique_ptr<Inbound>(std::make_unique<InboundHandle>(
        std::make_shared<Hysteria2Inbound>(std::move(*options), env, std::move(handler))));
  };
  return type;
}

}  // namespace brae::core::hysteria2
