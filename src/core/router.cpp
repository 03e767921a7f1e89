#include "core/router.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/format.h"
#include "entry/splice.h"

namespace brae::core {
namespace {

// One read's worth of a stream direction.
constexpr std::size_t kStreamBuffer = 64 * 1024;
// Any datagram fits.
constexpr std::size_t kPacketBuffer = 65536;

// Between two plain TCP sockets the bytes of a bulk flow move inside the kernel. Nothing when
// either stream is not plain or the system cannot; a clean end of `from` is no error.
asio::awaitable<std::optional<std::error_code>> spliceIfPlain(Stream& from, Stream& to) {
  asio::ip::tcp::socket* const source = from.RawSocket();
  asio::ip::tcp::socket* const sink = to.RawSocket();
  if (source == nullptr || sink == nullptr) co_return std::nullopt;
  std::atomic<std::int64_t> moved{0};
  co_return co_await entry::spliceStream(*source, *sink, moved);
}

asio::awaitable<void> copyStream(Stream& from, Stream& to) {
  // Not zeroed: the pages a flow never fills are never touched, so an idle flow holds little.
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kStreamBuffer);
  const std::span<std::uint8_t> buffer(storage.get(), kStreamBuffer);
  bool ended = false;  // cleanly, by `from`
  for (;;) {
    auto got = co_await from.ReadSome(buffer);
    if (!got) {
      ended = base::Is(got.error(), ErrEOF);
      break;
    }
    if (auto err = co_await to.WriteAll(buffer.first(*got))) break;
    // A full buffer marks a bulk flow.
    if (*got == kStreamBuffer) {
      if (const auto spliced = co_await spliceIfPlain(from, to)) {
        ended = !*spliced;
        break;
      }
    }
  }
  if (ended) {
    // A clean end is passed on; the other direction goes on.
    if (!co_await to.CloseWrite()) co_return;
  }
  from.Close();
  to.Close();
}

asio::awaitable<void> copyPackets(PacketConn& from, PacketConn& to) {
  std::vector<std::uint8_t> buffer(kPacketBuffer);
  for (;;) {
    auto got = co_await from.ReadFrom(buffer);
    if (!got) break;
    // One lost datagram is UDP's ordinary risk; the session goes on.
    const base::Error lost = co_await to.WriteTo(std::span(buffer).first(got->size), got->from);
    static_cast<void>(lost);
  }
  from.Close();
  to.Close();
}

}  // namespace

asio::awaitable<void> RelayStreams(Stream& a, Stream& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copyStream(a, b) && copyStream(b, a));
}

asio::awaitable<void> RelayPackets(PacketConn& a, PacketConn& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copyPackets(a, b) && copyPackets(b, a));
}

std::shared_ptr<void> FlowSet::Add(Flow& flow) {
  if (closed_) return nullptr;
  const std::uint64_t id = next_++;
  flows_.emplace(id, &flow);
  return std::shared_ptr<void>(&flow, [this, id](void*) { flows_.erase(id); });
}

void FlowSet::Flow::Cut() {
  closed = true;
  if (clientStream != nullptr) clientStream->Close();
  if (upstreamStream != nullptr) upstreamStream->Close();
  if (clientPackets != nullptr) clientPackets->Close();
  if (upstreamPackets != nullptr) upstreamPackets->Close();
}

void FlowSet::CloseAll() {
  closed_ = true;
  for (auto& [id, flow] : std::exchange(flows_, {})) flow->Cut();
}

Router::Router(Outbound& outbound, std::string name, LogFunc log)
    : outbound_(outbound), name_(std::move(name)), log_(std::move(log)) {}

asio::awaitable<void> Router::HandleStream(std::unique_ptr<Stream> client, Address to) {
  std::unique_ptr<Stream> upstream;
  FlowSet::Flow flow;
  flow.clientStream = client.get();
  const auto tracked = flows_.Add(flow);
  if (!tracked) {
    client->Close();
    co_return;
  }
  log_("debug", base::Sprintf("%s: tcp to %s", name_, to.String()));
  auto dialed = co_await outbound_.DialStream(to);
  if (!dialed) {
    log_("warn", base::Sprintf("%s: tcp to %s: %v", name_, to.String(), dialed.error()));
    client->Close();
    co_return;
  }
  upstream = std::move(*dialed);
  flow.upstreamStream = upstream.get();
  if (flow.closed) {  // cut while dialling
    upstream->Close();
    co_return;
  }
  co_await RelayStreams(*client, *upstream);
}

asio::awaitable<void> Router::HandlePackets(std::unique_ptr<PacketConn> client) {
  std::unique_ptr<PacketConn> upstream;
  FlowSet::Flow flow;
  flow.clientPackets = client.get();
  const auto tracked = flows_.Add(flow);
  if (!tracked) {
    client->Close();
    co_return;
  }
  // The outbound's session starts with the first datagram's destination.
  std::vector<std::uint8_t> first(kPacketBuffer);
  auto got = co_await client->ReadFrom(first);
  if (!got) {
    client->Close();
    co_return;
  }
  log_("debug", base::Sprintf("%s: udp to %s", name_, got->from.String()));
  auto dialed = co_await outbound_.DialPacket(got->from);
  if (!dialed) {
    log_("warn", base::Sprintf("%s: udp to %s: %v", name_, got->from.String(), dialed.error()));
    client->Close();
    co_return;
  }
  upstream = std::move(*dialed);
  flow.upstreamPackets = upstream.get();
  if (flow.closed) {
    upstream->Close();
    co_return;
  }
  const base::Error lost = co_await upstream->WriteTo(std::span(first).first(got->size), got->from);
  static_cast<void>(lost);
  first = {};
  co_await RelayPackets(*client, *upstream);
}

}  // namespace brae::core
