// Bulk TCP throughput through a Hysteria2 connection on loopback, against plain loopback TCP in
// the same run, and CPU time per GiB.
//
//   hysteria2_bench [--mib=N] [--rounds=N] [--obfs]
//
// Loopback only. One process holds both ends: our outbound, our server-side inbound, and a sink
// that discards what arrives. For the comparison the same amount goes straight over one
// loopback TCP connection to a sink. With the reference server installed
// (scripts/install-test-peers.sh) the same transfer also runs through it to the plain sink.
// CPU time is this process's user + system time (client and our server together; the
// reference server's own time is not counted).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io_runtime.h"
#include "core/hysteria2/hysteria2.h"
#include "nodedial/test_certs.h"

namespace {

using namespace brae;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 256 * 1024;

struct Options {
  std::size_t mib = 512;
  int rounds = 3;
  bool obfs = false;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Discards a stream and counts it.
class SinkHandler final : public core::Handler {
 public:
  asio::awaitable<void> HandleStream(std::unique_ptr<core::Stream> client, core::Address) override {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      auto n = co_await client->ReadSome(buffer);
      if (!n) break;
    }
    const std::uint8_t done = 1;
    co_await client->WriteAll(std::span(&done, 1));
    co_await client->CloseWrite();
    client->Close();
  }
  asio::awaitable<void> HandlePackets(std::unique_ptr<core::PacketConn>) override { co_return; }
};

asio::awaitable<void> tcpSink(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), [](tcp::socket s) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(64 * 1024);
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buffer), kNoThrow);
        if (rec) break;
      }
      const std::uint8_t done = 1;
      co_await asio::async_write(s, asio::buffer(&done, 1), kNoThrow);
    }(std::move(socket)), asio::detached);
  }
}

// Sends `bytes` through `stream`, ends it, and waits for the sink's one-byte answer.
asio::awaitable<bool> pushThrough(core::Stream& stream, std::size_t bytes) {
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    if (co_await stream.WriteAll(std::span(chunk.data(), std::min(kChunk, bytes - sent)))) {
      co_return false;
    }
  }
  if (co_await stream.CloseWrite()) co_return false;
  std::uint8_t answer = 0;
  auto n = co_await stream.ReadSome(std::span(&answer, 1));
  co_return n.ok();
}

asio::awaitable<bool> pushPlain(tcp::endpoint to, std::size_t bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(to, kNoThrow);
  if (ec) co_return false;
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    auto [wec, n] = co_await asio::async_write(
        socket, asio::buffer(chunk.data(), std::min(kChunk, bytes - sent)), kNoThrow);
    if (wec) co_return false;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::uint8_t answer = 0;
  auto [rec, n] = co_await socket.async_read_some(asio::buffer(&answer, 1), kNoThrow);
  co_return !rec;
}

struct Sample {
  double seconds = 0;
  double cpu = 0;
};

template <typename F>
std::optional<Sample> measure(asio::io_context& io, F make) {
  const double cpu = cpuSeconds();
  const auto start = Clock::now();
  auto ok = asio::co_spawn(io, make(), asio::use_future).get();
  if (!ok) return std::nullopt;
  return Sample{std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpu};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::uint16_t freeUdpPort() {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

nlohmann::json clientConfig(std::uint16_t port, const std::string& cert, bool obfs) {
  nlohmann::json config{{"type", "hysteria2"},
                        {"server", "127.0.0.1"},
                        {"server_port", port},
                        {"password", "bench"},
                        {"tls",
                         {{"enabled", true},
                          {"server_name", "node.example"},
                          {"alpn", {"h3"}},
                          {"certificate", {cert}}}}};
  if (obfs) config["obfs"] = {{"type", "salamander"}, {"password", "bench mask"}};
  return config;
}

fs::path referenceServer() {
  if (const char* peers = std::getenv("BRAE_TEST_PEERS")) return fs::path(peers) / "bin/hysteria";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".cache/brae/test-peers/bin/hysteria";
}

void report(const char* name, const std::vector<Sample>& samples, std::size_t bytes, double plain) {
  std::vector<double> secs, cpus;
  for (const auto& s : samples) {
    secs.push_back(s.seconds);
    cpus.push_back(s.cpu);
  }
  const double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
  const double mibps = static_cast<double>(bytes) / (1024.0 * 1024) / median(secs);
  std::printf("%-12s %9.1f MiB/s  ratio %.3f  cpu %.2f s/GiB\n", name, mibps,
              plain > 0 ? mibps / plain : 1.0, median(cpus) / gib);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0) options.mib = std::stoul(arg.substr(6));
    else if (arg.rfind("--rounds=", 0) == 0) options.rounds = std::stoi(arg.substr(9));
    else if (arg == "--obfs") options.obfs = true;
    else {
      std::fprintf(stderr, "usage: hysteria2_bench [--mib=N] [--rounds=N] [--obfs]\n");
      return 2;
    }
  }
  const std::size_t bytes = options.mib * 1024 * 1024;
  base::IoRuntime runtime(2);
  auto& io = runtime.context();
  const core::Environment env{io.get_executor(), nullptr, ""};

  tcp::acceptor sink(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, tcpSink(sink), asio::detached);
  const tcp::endpoint sinkAt = sink.local_endpoint();

  const std::string cert = nodedial::testing::MakeCert({.cn = "node.example", .alt = {"DNS:node.example"}});
  const std::string key = nodedial::testing::MakeKeyPEM();
  const std::uint16_t port = freeUdpPort();
  nlohmann::json server{{"listen", "127.0.0.1"},
                        {"listen_port", port},
                        {"password", "bench"},
                        {"tls", {{"certificate", cert}, {"key", key}}}};
  if (options.obfs) server["obfs"] = {{"type", "salamander"}, {"password", "bench mask"}};
  auto inbound = core::hysteria2::InboundType().create(server, env, std::make_shared<SinkHandler>());
  if (!inbound || (*inbound)->Start()) {
    std::fprintf(stderr, "hysteria2_bench: server does not start\n");
    return 1;
  }
  auto outbound = core::hysteria2::OutboundType().create(clientConfig(port, cert, options.obfs), env);
  if (!outbound) {
    std::fprintf(stderr, "hysteria2_bench: %s\n", outbound.error().Text().c_str());
    return 1;
  }

  std::vector<Sample> plain, ours, reference;
  const core::Address sinkAddress{"127.0.0.1", sinkAt.port()};
  for (int round = 0; round < options.rounds; ++round) {
    auto p = measure(io, [&] { return pushPlain(sinkAt, bytes); });
    auto o = measure(io, [&]() -> asio::awaitable<bool> {
      auto stream = co_await (*outbound)->DialStream(sinkAddress);
      if (!stream) {
        std::fprintf(stderr, "hysteria2_bench: %s\n", stream.error().Text().c_str());
        co_return false;
      }
      co_return co_await pushThrough(**stream, bytes);
    });
    if (!p || !o) {
      std::fprintf(stderr, "hysteria2_bench: a transfer failed\n");
      return 1;
    }
    plain.push_back(*p);
    ours.push_back(*o);
  }

  // The reference server, when installed, relays to the plain sink.
  pid_t pid = -1;
  std::unique_ptr<core::Outbound> refOut;
  const fs::path dir = fs::temp_directory_path() / ("brae-hy2-bench-" + std::to_string(::getpid()));
  if (fs::exists(referenceServer())) {
    fs::create_directories(dir);
    std::ofstream(dir / "cert.pem") << cert;
    std::ofstream(dir / "key.pem") << key;
    const std::uint16_t refPort = freeUdpPort();
    std::ofstream config(dir / "server.yaml");
    config << "listen: 127.0.0.1:" << refPort << "\ntls:\n  cert: " << (dir / "cert.pem").string()
           << "\n  key: " << (dir / "key.pem").string()
           << "\nauth:\n  type: password\n  password: bench\n";
    if (options.obfs) config << "obfs:\n  type: salamander\n  salamander:\n    password: \"bench mask\"\n";
    config.close();
    pid = ::fork();
    if (pid == 0) {
      const std::string program = referenceServer().string();
      const std::string file = (dir / "server.yaml").string();
      ::execl(program.c_str(), program.c_str(), "server", "-c", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto made = core::hysteria2::OutboundType().create(clientConfig(refPort, cert, options.obfs), env);
    if (made) refOut = std::move(*made);
    for (int round = 0; refOut && round < options.rounds; ++round) {
      auto r = measure(io, [&]() -> asio::awaitable<bool> {
        auto stream = co_await refOut->DialStream(sinkAddress);
        if (!stream) {
          std::fprintf(stderr, "hysteria2_bench: reference: %s\n", stream.error().Text().c_str());
          co_return false;
        }
        co_return co_await pushThrough(**stream, bytes);
      });
      if (!r) break;
      reference.push_back(*r);
    }
  }

  std::printf("bulk upload of %zu MiB, median of %d rounds%s\n", options.mib, options.rounds,
              options.obfs ? ", salamander on" : "");
  std::vector<double> plainRates;
  for (const auto& s : plain) plainRates.push_back(static_cast<double>(bytes) / (1024.0 * 1024) / s.seconds);
  const double plainRate = median(plainRates);
  report("plain tcp", plain, bytes, 0);
  report("hysteria2", ours, bytes, plainRate);
  if (!reference.empty()) {
    report("reference", reference, bytes, plainRate);
  } else {
    std::printf("reference    not run: the reference server is not installed at %s\n",
                referenceServer().c_str());
  }

  if (refOut) refOut->Close();
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  (*outbound)->Close();
  (*inbound)->Close();
  sink.close(ignored);
  return 0;
}
