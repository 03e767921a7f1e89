// The stack over any device: the NAT in front of the system's own TCP, and UDP in user
// space. The frames' offload header (HeaderSize bytes, possibly none) is kept in front of
// every packet the stack rewrites.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "tunfwd/frag.h"
#include "tunfwd/handler.h"
#include "tunfwd/nat.h"
#include "tunfwd/stack.h"
#include "tunfwd/stack_socket.h"

namespace brae::tunfwd {
namespace {

constexpr std::size_t kMaxPacketSize = 65536;
// Datagrams of a UDP flow held while its association is being made.
constexpr std::size_t kMaxPendingDatagrams = 64;
constexpr int kAcceptBacklog = 1024;
// How often ended TCP flows, idle UDP flows and stale fragments are looked for.
constexpr std::chrono::milliseconds kExpiryPeriod{1000};
constexpr std::chrono::milliseconds kAcceptStopGap{10};

SocketAddr socketAddr(Endpoint endpoint) {
  const auto ip = endpoint.ip;
  return {.ip = base::IP::V4(static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                             static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)),
          .port = endpoint.port};
}

std::optional<Endpoint> endpointOf(const SocketAddr& address) {
  if (!address.ip || !address.ip->IsV4()) return std::nullopt;
  const auto& b = address.ip->Bytes();
  return Endpoint{Ipv4(b[12], b[13], b[14], b[15]), address.port};
}

// The application's side of one TCP flow: the connection the stack's listener accepted.
class SocketStream final : public Duplex {
 public:
  explicit SocketStream(sock::Handle socket) : socket_(socket) {}
  ~SocketStream() override { sock::Close(socket_); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    auto n = sock::Receive(socket_, buffer);
    // After Close a read ends with an error, not with the end of the stream.
    if (closed_.load() && (!n.ok() || *n == 0)) return base::Error("tunfwd: use of closed connection");
    return n;
  }

  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (auto err = sock::SendAll(socket_, data)) return err;
    return data.size();
  }

  base::Error CloseWrite() override { return sock::ShutdownWrite(socket_); }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    // An aborted connection is reset when the socket closes; otherwise both directions end
    // here, which also wakes a read in progress on another thread.
    if (!aborted_.load()) sock::ShutdownBoth(socket_);
    return {};
  }

  bool ReportHandshakeFailure(const base::Error&) override {
    sock::ResetOnClose(socket_);
    aborted_.store(true);
    return true;
  }
#ifdef __linux__
  int NativeSocket() const override { return socket_; }
  bool Closed() const override { return closed_.load(); }
#endif

 private:
  const sock::Handle socket_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> aborted_{false};
};

class NatStack;

// The application's side of one UDP flow: datagrams from one application socket, replies
// built in user space.
class UdpFlow final : public TunPacketConn {
 public:
  UdpFlow(NatStack& stack, Endpoint application) : stack_(stack), application_(application) {}

  base::Error WritePacket(Bytes payload, const SocketAddr& source) override;
  base::Error Close() override;
  bool SetPacketHandler(std::shared_ptr<PacketHandler> handler) override {
    std::lock_guard deliver(deliverMu_);
    std::deque<std::pair<Bytes, SocketAddr>> pending;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      handler_ = handler;
      pending.swap(pending_);
    }
    for (auto& [payload, destination] : pending) handler->NewPacketEx(std::move(payload), destination);
    return true;
  }

  // A datagram of the application; held until the handler is installed.
  void Deliver(Bytes payload, const SocketAddr& destination) {
    std::lock_guard deliver(deliverMu_);
    std::shared_ptr<PacketHandler> handler;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      handler = handler_;
      if (!handler) {
        if (pending_.size() < kMaxPendingDatagrams) pending_.emplace_back(std::move(payload), destination);
        return;
      }
    }
    handler->NewPacketEx(std::move(payload), destination);
  }

  // Ends the flow from the stack's side (idle, or the stack closing).
  void End(const base::Error& err) {
    std::shared_ptr<PacketHandler> handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (handler) handler->EndFlow(err);
    [[maybe_unused]] auto ignored = Close();
  }

 private:
  NatStack& stack_;
  const Endpoint application_;
  std::mutex deliverMu_;  // orders the held datagrams before new ones; taken before mu_
  std::mutex mu_;
  std::shared_ptr<PacketHandler> handler_;                // guarded by mu_
  std::deque<std::pair<Bytes, SocketAddr>> pending_;      // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
};

class NatStack final : public Stack {
 public:
  NatStack(Device& device, const StackSettings& settings, sock::Listener listener)
      : device_(device),
        settings_(settings),
        headerSize_(device.HeaderSize()),
        listener_(listener.handle),
        listenerPort_(listener.port),
        handler_(settings.port, tasks_, EntryUpstreams(), settings.resolver),
        nat_({}, Clock::now),
        udpFlows_(settings.udpTimeout, Clock::now),
        reassembler_({}, Clock::now) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~NatStack() override {
    [[maybe_unused]] auto ignored = Close();
    sock::Close(listener_);
  }

  base::Error Start() override {
    permit_.emplace(kAdapterAddress, listenerPort_);
    reader_ = std::thread([this] { readLoop(); });
    acceptor_ = std::thread([this] { acceptLoop(); });
    return {};
  }

  base::Error Close() override {
    if (closing_.exchange(true)) return {};
    cancel_();
    device_.Interrupt();
    sock::ShutdownBoth(listener_);
    if (reader_.joinable()) reader_.join();
    if (acceptor_.joinable()) {
      // On Linux the shutdown ends every accept for good; on Windows it cancels only an
      // accept already waiting, so it is repeated until the acceptor has seen it.
      while (!acceptEnded_.load()) {
        sock::ShutdownBoth(listener_);
        std::this_thread::sleep_for(kAcceptStopGap);
      }
      acceptor_.join();
    }
    endAll();
    tasks_.Wait();
    permit_.reset();
    return {};
  }

  // A frame towards the application: no offload, complete checksums.
  base::Error WritePlain(std::span<const std::uint8_t> packet) {
    Bytes frame(headerSize_, 0);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return device_.Write(frame);
  }

  void Forget(Endpoint application, const UdpFlow* flow) {
    std::lock_guard lock(udpMu_);
    const auto found = flows_.find(application);
    if (found == flows_.end() || found->second.get() != flow) return;
    flows_.erase(found);
    udpFlows_.Remove(application);
  }

 private:
  void readLoop() {
    Bytes buffer(headerSize_ + kMaxPacketSize);
    auto last_expiry = Clock::now();
    while (!closing_.load()) {
      auto got = device_.Read(buffer, kExpiryPeriod);
      if (!got.ok()) return;
      if (*got > headerSize_) handleFrame(std::span<std::uint8_t>(buffer).first(*got));
      if (Clock::now() - last_expiry >= kExpiryPeriod) {
        expire();
        last_expiry = Clock::now();
      }
    }
  }

  void handleFrame(std::span<std::uint8_t> frame) {
    const auto header = frame.first(headerSize_);
    const auto ip = frame.subspan(headerSize_);
    if (IpVersion(ip) == 6) {
      // The lines carry IPv4 only: a TCP connection is refused at once, the rest is dropped.
      if (auto reset = BuildTcpReset6(ip)) [[maybe_unused]] auto ignored = WritePlain(*reset);
      return;
    }
    auto packet = ParseIpv4(ip);
    if (!packet) return;
    if (packet->IsFragment()) {
      std::optional<Bytes> whole;
      {
        std::lock_guard lock(natMu_);
        whole = reassembler_.Add(*packet);
      }
      if (!whole) return;
      Bytes reassembled(headerSize_, 0);
      reassembled.insert(reassembled.end(), whole->begin(), whole->end());
      auto parsed = ParseIpv4(std::span<std::uint8_t>(reassembled).subspan(headerSize_));
      if (parsed) handleIp(std::span<std::uint8_t>(reassembled).first(headerSize_), *parsed);
      return;
    }
    handleIp(header, *packet);
  }

  void handleIp(std::span<std::uint8_t> header, Ipv4Packet& packet) {
    if (packet.protocol == kProtoTCP) handleTcp(header, packet);
    if (packet.protocol == kProtoUDP) handleUdp(packet);
  }

  // The header and the rewritten packet lie one after the other in the read buffer.
  void writeFrame(std::span<const std::uint8_t> header, const Ipv4Packet& packet) {
    const std::span<const std::uint8_t> frame(header.data(), header.size() + packet.bytes.size());
    [[maybe_unused]] auto ignored = device_.Write(frame);
  }

  void handleTcp(std::span<std::uint8_t> header, Ipv4Packet& packet) {
    const auto state = ChecksumPartial(header) ? ChecksumState::Partial : ChecksumState::Complete;
    if (packet.src == kAdapterAddress && packet.srcPort == listenerPort_ && packet.dst == kFakeSource) {
      std::optional<TcpFlowKey> key;
      {
        std::lock_guard lock(natMu_);
        key = nat_.FromListener(packet.dstPort, packet.tcp);
      }
      if (!key) return;
      Rewrite(packet, key->dst, key->src, state);
      writeFrame(header, packet);
      return;
    }
    const TcpFlowKey key{{packet.src, packet.srcPort}, {packet.dst, packet.dstPort}};
    TcpNat::Outbound out;
    if (packet.dstPort == 0) {
      out.verdict = packet.tcp.rst ? TcpNat::Verdict::Drop : TcpNat::Verdict::Reset;
    } else {
      std::lock_guard lock(natMu_);
      out = nat_.FromApplication(key, packet.tcp);
    }
    if (out.verdict == TcpNat::Verdict::Reset) [[maybe_unused]] auto ignored = WritePlain(BuildTcpReset(packet));
    if (out.verdict != TcpNat::Verdict::Forward) return;
    Rewrite(packet, {kFakeSource, out.mappedPort}, {kAdapterAddress, listenerPort_}, state);
    writeFrame(header, packet);
  }

  void handleUdp(const Ipv4Packet& packet) {
    const Endpoint application{packet.src, packet.srcPort};
    const auto destination = socketAddr({packet.dst, packet.dstPort});
    std::shared_ptr<UdpFlow> flow;
    bool fresh = false;
    {
      std::lock_guard lock(udpMu_);
      udpFlows_.Touch(application);
      auto& slot = flows_[application];
      if (!slot) {
        slot = std::make_shared<UdpFlow>(*this, application);
        fresh = true;
      }
      flow = slot;
    }
    if (fresh) startUdpFlow(flow, application, destination);
    const auto payload = packet.TransportPayload();
    flow->Deliver(Bytes(payload.begin(), payload.end()), destination);
  }

  void startUdpFlow(const std::shared_ptr<UdpFlow>& flow, Endpoint application, const SocketAddr& destination) {
    const auto source = socketAddr(application);
    if (auto err = handler_.PrepareConnection("udp", source, destination)) {
      flow->End(err);
      return;
    }
    tasks_.Go([this, flow, source, destination] {
      handler_.NewPacketConnectionEx(ctx_, flow, source, destination, nullptr);
    });
  }

  void acceptLoop() {
    while (!closing_.load()) {
      auto accepted = sock::Accept(listener_);
      if (!accepted.ok()) break;
      std::optional<TcpFlowKey> key;
      if (accepted->peer.ip == kFakeSource) {
        std::lock_guard lock(natMu_);
        key = nat_.Lookup(accepted->peer.port);
      }
      auto stream = std::make_shared<SocketStream>(accepted->handle);
      // Small writes of interactive flows must not wait for more data.
      sock::NoDelay(accepted->handle);
      if (!key) continue;  // not one of ours: the stream closes as it goes
      startTcpFlow(std::move(stream), *key);
    }
    acceptEnded_.store(true);
  }

  void startTcpFlow(std::shared_ptr<SocketStream> stream, const TcpFlowKey& key) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(streamsMu_);
      id = ++nextStream_;
      streams_[id] = stream;
    }
    tasks_.Go([this, stream = std::move(stream), key, id]() mutable {
      handler_.NewConnectionEx(ctx_, stream, socketAddr(key.src), socketAddr(key.dst), nullptr);
      std::lock_guard lock(streamsMu_);
      streams_.erase(id);
    });
  }

  void expire() {
    std::vector<std::shared_ptr<UdpFlow>> idle;
    {
      std::lock_guard lock(natMu_);
      nat_.Expire();
    }
    {
      std::lock_guard lock(udpMu_);
      for (const auto& application : udpFlows_.Expire()) {
        if (const auto found = flows_.find(application); found != flows_.end()) {
          idle.push_back(found->second);
          flows_.erase(found);
        }
      }
    }
    for (const auto& flow : idle) flow->End(base::Error("tunfwd: udp flow idle"));
  }

  void endAll() {
    std::vector<std::shared_ptr<UdpFlow>> flows;
    {
      std::lock_guard lock(udpMu_);
      for (auto& [application, flow] : flows_) flows.push_back(flow);
      flows_.clear();
    }
    for (const auto& flow : flows) flow->End(base::Error("tunfwd: closed"));
    std::vector<std::shared_ptr<SocketStream>> streams;
    {
      std::lock_guard lock(streamsMu_);
      for (auto& [id, weak] : streams_) {
        if (auto stream = weak.lock()) streams.push_back(stream);
      }
    }
    for (const auto& stream : streams) [[maybe_unused]] auto ignored = stream->Close();
  }

  Device& device_;
  const StackSettings settings_;
  const std::size_t headerSize_;
  const sock::Handle listener_;
  const std::uint16_t listenerPort_;
  std::atomic<bool> acceptEnded_{false};
  std::optional<sock::InboundPermit> permit_;
  TaskGroup tasks_;  // before the handler, which runs its flows on it
  SocksHandler handler_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<bool> closing_{false};
  std::thread reader_;
  std::thread acceptor_;

  std::mutex natMu_;
  TcpNat nat_;               // guarded by natMu_
  std::mutex udpMu_;
  UdpFlowTable udpFlows_;    // guarded by udpMu_
  std::map<Endpoint, std::shared_ptr<UdpFlow>> flows_;  // guarded by udpMu_
  Reassembler reassembler_;  // guarded by natMu_
  std::mutex streamsMu_;
  std::uint64_t nextStream_ = 0;                                    // guarded by streamsMu_
  std::map<std::uint64_t, std::weak_ptr<SocketStream>> streams_;    // guarded by streamsMu_
};

base::Error UdpFlow::WritePacket(Bytes payload, const SocketAddr& source) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("tunfwd: use of closed udp flow");
  }
  const auto from = endpointOf(Unmap(source));
  if (!from) return {};  // an IPv6 source cannot answer an IPv4 socket
  return stack_.WritePlain(BuildUdp(*from, application_, payload));
}

base::Error UdpFlow::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    handler_.reset();
    pending_.clear();
  }
  stack_.Forget(application_, this);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Stack>> CreateStack(Device& device, const StackSettings& settings) {
  auto listener = sock::Listen(kAdapterAddress, kAcceptBacklog);
  if (!listener.ok()) return listener.error();
  return std::unique_ptr<Stack>(std::make_unique<NatStack>(device, settings, *listener));
}

}  // namespace brae::tunfwd
