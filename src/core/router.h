#pragma once
// The core's Handler: every flow an inbound accepts goes to the one outbound, relayed until
// either side ends. The router keeps the open flows so that the service's close can cut them.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/adapter.h"

namespace brae::core {

// Copies both ways until both directions have ended. The end of one direction is passed on as
// a half-close; an error in either direction closes both streams.
asio::awaitable<void> RelayStreams(Stream& a, Stream& b);

// Relays datagrams both ways: what `a` reads (payload, address) is written to `b` for that
// address and the other way round. Ends, closing both, when either read fails; a failed write
// loses that datagram only.
asio::awaitable<void> RelayPackets(PacketConn& a, PacketConn& b);

// The open flows. Used on the service's executor only.
class FlowSet {
 public:
  // A flow's ends, as far as they exist yet.
  struct Flow {
    Stream* clientStream = nullptr;
    Stream* upstreamStream = nullptr;
    PacketConn* clientPackets = nullptr;
    PacketConn* upstreamPackets = nullptr;
    bool closed = false;  // set once the flow has been cut

    void Cut();
  };

  // Keeps `flow` until the returned guard goes; an empty guard when the set is closed (the
  // caller ends the flow itself).
  std::shared_ptr<void> Add(Flow& flow);
  // Cuts every flow and refuses new ones.
  void CloseAll();

 private:
  std::unordered_map<std::uint64_t, Flow*> flows_;
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

class Router final : public Handler {
 public:
  // `outbound` outlives the router's flows; `name` is its log name ("outbound/direct[out]").
  Router(Outbound& outbound, std::string name, LogFunc log);

  asio::awaitable<void> HandleStream(std::unique_ptr<Stream> client, Address to) override;
  asio::awaitable<void> HandlePackets(std::unique_ptr<PacketConn> client) override;

  // Ends every open flow and refuses new ones. On the executor.
  void CloseAll() { flows_.CloseAll(); }

 private:
  Outbound& outbound_;
  const std::string name_;
  const LogFunc log_;
  FlowSet flows_;
};

}  // namespace brae::core
