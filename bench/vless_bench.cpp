// Throughput of the VLESS Reality client and server against plain loopback TCP, in one run.
//
//   vless_bench [--mib=N] [--rounds=N]
//
// Loopback only, one thread: the client and the server share the CPU, so each figure is the
// cost of both ends together. Each round sends `mib` MiB one way into a sink that answers once
// the stream ends; medians are reported for:
//   plain    one loopback TCP connection
//   vless    VLESS over our TLS 1.3 with Reality, no flow
//   vision   the same with "xtls-rprx-vision" (plain data: padding ends, TLS stays)

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/vless/crypto.h"
#include "core/vless/reality.h"
#include "core/vless/vless.h"

namespace {

using namespace brae;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::size_t kChunk = 64 * 1024;

class Sink : public core::Handler {
 public:
  asio::awaitable<void> HandleStream(std::unique_ptr<core::Stream> client, core::Address) override {
    std::vector<std::uint8_t> buffer(kChunk);
    while ((co_await client->ReadSome(buffer)).ok()) {
    }
    const std::vector<std::uint8_t> done = {1};
    co_await client->WriteAll(done);
    co_await client->CloseWrite();
  }
  asio::awaitable<void> HandlePackets(std::unique_ptr<core::PacketConn>) override { co_return; }
};

asio::awaitable<void> PlainSink(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    std::vector<std::uint8_t> buffer(kChunk);
    for (;;) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
      if (rec) break;
    }
    const std::uint8_t done = 1;
    co_await asio::async_write(socket, asio::buffer(&done, 1), kNoThrow);
  }
}

asio::awaitable<double> PlainRound(tcp::endpoint to, std::size_t bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(to, kNoThrow);
  const std::vector<std::uint8_t> data(kChunk, 7);
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    co_await asio::async_write(socket, asio::buffer(data), kNoThrow);
  }
  socket.shutdown(tcp::socket::shutdown_send);
  std::uint8_t done = 0;
  co_await socket.async_read_some(asio::buffer(&done, 1), kNoThrow);
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<double> VlessRound(core::Outbound& client, std::size_t bytes) {
  // Named, not a braced temporary: GCC 12 destroys such coroutine arguments twice.
  const core::Address sink{"sink.invalid", 9};
  auto stream = co_await client.DialStream(sink);
  if (!stream) {
    std::fprintf(stderr, "dial: %s\n", stream.error().Text().c_str());
    std::exit(1);
  }
  const std::vector<std::uint8_t> data(kChunk, 7);
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) co_await (*stream)->WriteAll(data);
  co_await (*stream)->CloseWrite();
  std::vector<std::uint8_t> buffer(16);
  co_await (*stream)->ReadSome(buffer);
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 512;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::stoul(std::string(arg.substr(6)));
    if (arg.starts_with("--rounds=")) rounds = std::stoi(std::string(arg.substr(9)));
  }
  const std::size_t bytes = mib << 20;
  asio::io_context io;
  tcp::acceptor plain(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, PlainSink(plain), asio::detached);

  const auto keys = core::vless::X25519Generate();
  std::uint16_t port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  const nlohmann::json server = {
      {"listen", "127.0.0.1"},
      {"listen_port", port},
      {"users", {{{"uuid", kUser}, {"flow", ""}}, {{"uuid", "00000000-0000-0000-0000-000000000001"}, {"flow", "xtls-rprx-vision"}}}},
      {"tls",
       {{"enabled", true},
        {"reality",
         {{"enabled", true},
          {"private_key", core::vless::reality::EncodeKey(keys.private_key)},
          {"short_id", {"ab"}},
          {"handshake", {{"server", "127.0.0.1"}, {"server_port", plain.local_endpoint().port()}}}}}}}};
  auto inbound = core::vless::InboundType().create(server, {io.get_executor(), {}, {}},
                                                   std::make_shared<Sink>());
  if (!inbound || (*inbound)->Start()) {
    std::fprintf(stderr, "server failed to start\n");
    return 1;
  }
  auto client_config = [&](const char* user, const char* flow) {
    return nlohmann::json{
        {"server", "127.0.0.1"},
        {"server_port", port},
        {"uuid", user},
        {"flow", flow},
        {"tls",
         {{"enabled", true},
          {"server_name", "www.example.com"},
          {"reality",
           {{"enabled", true},
            {"public_key", core::vless::reality::EncodeKey(keys.public_key)},
            {"short_id", "ab"}}}}}};
  };
  auto vless = core::vless::OutboundType().create(client_config(kUser, ""), {io.get_executor(), {}, {}});
  auto vision = core::vless::OutboundType().create(
      client_config("00000000-0000-0000-0000-000000000001", "xtls-rprx-vision"), {io.get_executor(), {}, {}});
  if (!vless || !vision) return 1;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<double> plain_times, vless_times, vision_times;
        for (int r = 0; r < rounds; ++r) {
          plain_times.push_back(co_await PlainRound(plain.local_endpoint(), bytes));
          vless_times.push_back(co_await VlessRound(**vless, bytes));
          vision_times.push_back(co_await VlessRound(**vision, bytes));
        }
        const double mb = static_cast<double>(bytes) / (1 << 20);
        std::printf("%-8s %10s\n", "path", "MiB/s");
        std::printf("%-8s %10.0f\n", "plain", mb / Median(plain_times));
        std::printf("%-8s %10.0f\n", "vless", mb / Median(vless_times));
        std::printf("%-8s %10.0f\n", "vision", mb / Median(vision_times));
        (*inbound)->Close();
        io.stop();
      },
      asio::detached);
  io.run();
  return 0;
}
