// Throughput and memory of the local SOCKS5 entry, against plain loopback TCP in the same run.
//
//   entry_bench [--gib=N] [--rounds=N] [--flows=N] [-v]
//
// Loopback only. A child process plays the world behind the entry: a minimal upstream SOCKS5
// server (standing in for the proxy core, which does not exist yet) and a sink that discards
// what it gets and answers the byte count once the stream ends. This process holds only the
// entry listener and the clients, so its resident memory is the listener's.
//
// Throughput: the same bulk transfer three ways, repeated `rounds` times, medians reported:
//   plain        client -> sink, one loopback TCP connection
//   upstream     client -> upstream -> sink (the core's hop alone)
//   entry        client -> entry -> upstream -> sink (both hops)
// Memory: resident set of this process before and with `flows` idle CONNECT flows open
// through both hops.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "entry/listener.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayBuffer = 64 * 1024;
constexpr std::size_t kClientChunk = 256 * 1024;
constexpr unsigned kTimeLimitSeconds = 900;

struct Options {
  double gib = 1.0;
  int rounds = 3;
  int flows = 1000;
  bool verbose = false;  // every round's figures too
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!arg.starts_with(name)) return std::nullopt;
      return std::string(arg.substr(name.size()));
    };
    if (auto v = value("--gib=")) {
      options.gib = std::atof(v->c_str());
    } else if (auto r = value("--rounds=")) {
      options.rounds = std::atoi(r->c_str());
    } else if (auto f = value("--flows=")) {
      options.flows = std::atoi(f->c_str());
    } else if (arg == "-v") {
      options.verbose = true;
    } else {
      return std::nullopt;
    }
  }
  if (options.gib <= 0 || options.gib > 16 || options.rounds < 1 || options.rounds > 20 ||
      options.flows < 0 || options.flows > 10000) {
    return std::nullopt;
  }
  return options;
}

// ---- the child: sink and minimal upstream

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Reads to the end of the stream, then answers the number of bytes read.
asio::awaitable<void> sinkSession(tcp::socket socket) {
  std::vector<std::uint8_t> buffer(kClientChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    total += n;
    if (ec) break;
  }
  std::array<std::uint8_t, 8> count{};
  std::memcpy(count.data(), &total, sizeof total);
  co_await asio::async_write(socket, asio::buffer(count), kNoThrow);
}

asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  std::vector<std::uint8_t> buffer(kRelayBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ec) break;
    auto [wec, m] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kNoThrow);
    if (wec) break;
  }
  std::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Keeps both sockets alive for as long as this direction runs.
asio::awaitable<void> pipeShared(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
  co_await pipe(*from, *to);
}

// SOCKS5 CONNECT to an IPv4 address, no authentication, then relay both ways.
asio::awaitable<void> upstreamSession(tcp::socket accepted) {
  auto client = std::make_shared<tcp::socket>(std::move(accepted));
  std::array<std::uint8_t, 262> scratch{};
  auto [e1, n1] = co_await asio::async_read(*client, asio::buffer(scratch, 2), kNoThrow);
  if (e1) co_return;
  auto [e2, n2] = co_await asio::async_read(*client, asio::buffer(scratch, scratch[1]), kNoThrow);
  if (e2) co_return;
  const std::array<std::uint8_t, 2> chosen{5, 0};
  co_await asio::async_write(*client, asio::buffer(chosen), kNoThrow);
  auto [e3, n3] = co_await asio::async_read(*client, asio::buffer(scratch, 10), kNoThrow);
  if (e3 || scratch[3] != 0x01) co_return;
  const asio::ip::address_v4 ip({scratch[4], scratch[5], scratch[6], scratch[7]});
  const auto port = static_cast<std::uint16_t>((scratch[8] << 8) | scratch[9]);

  auto target = std::make_shared<tcp::socket>(client->get_executor());
  auto [e4] = co_await target->async_connect({ip, port}, kNoThrow);
  std::array<std::uint8_t, 10> reply{5, static_cast<std::uint8_t>(e4 ? 5 : 0), 0, 1};
  co_await asio::async_write(*client, asio::buffer(reply), kNoThrow);
  if (e4) co_return;
  asio::co_spawn(client->get_executor(), pipeShared(client, target), asio::detached);
  co_await pipe(*target, *client);
}

template <typename Session>
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Session session) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(acceptor.get_executor())), kNoThrow);
    if (ec) co_return;
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket)), asio::detached);
  }
}

[[noreturn]] void runPeers(int report) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  asio::io_context io;
  tcp::acceptor sink(io, loopback(0));
  tcp::acceptor upstream(io, loopback(0));
  asio::co_spawn(io, acceptLoop(sink, sinkSession), asio::detached);
  asio::co_spawn(io, acceptLoop(upstream, upstreamSession), asio::detached);
  const std::array<std::uint16_t, 2> ports{sink.local_endpoint().port(),
                                           upstream.local_endpoint().port()};
  if (write(report, ports.data(), sizeof ports) != sizeof ports) std::_Exit(1);
  close(report);
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
  std::_Exit(0);
}

// ---- the parent: clients and the entry

struct Peers {
  pid_t pid = 0;
  std::uint16_t sink = 0;
  std::uint16_t upstream = 0;
};

std::optional<Peers> startPeers() {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    runPeers(fds[1]);
  }
  close(fds[1]);
  std::array<std::uint16_t, 2> ports{};
  const bool ok = read(fds[0], ports.data(), sizeof ports) == sizeof ports;
  close(fds[0]);
  if (!ok) return std::nullopt;
  return Peers{pid, ports[0], ports[1]};
}

void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// CPU time of this process so far (all threads), in seconds.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool exchange(tcp::socket& socket, const std::vector<std::uint8_t>& out, std::size_t in) {
  std::error_code ec;
  asio::write(socket, asio::buffer(out), ec);
  if (ec) return false;
  std::vector<std::uint8_t> answer(in);
  asio::read(socket, asio::buffer(answer), ec);
  return !ec && answer[1] == 0;
}

// A connection to the sink, directly or through a SOCKS5 server at `via`.
std::optional<tcp::socket> openToSink(asio::io_context& io, const Peers& peers,
                                      std::optional<std::uint16_t> via) {
  tcp::socket socket(io);
  std::error_code ec;
  socket.connect(loopback(via.value_or(peers.sink)), ec);
  if (ec) return std::nullopt;
  if (!via) return socket;
  if (!exchange(socket, {5, 1, 0}, 2)) return std::nullopt;
  const std::vector<std::uint8_t> request{5, 1, 0, 1, 127, 0, 0, 1,
                                          static_cast<std::uint8_t>(peers.sink >> 8),
                                          static_cast<std::uint8_t>(peers.sink & 0xFF)};
  if (!exchange(socket, request, 10)) return std::nullopt;
  return socket;
}

struct Rate {
  double bytesPerSecond = 0;
  double cpuSeconds = 0;  // of this process: the client, and the entry when it is in the path
};

// Sends `bytes` and waits for the sink's count.
std::optional<Rate> transfer(asio::io_context& io, const Peers& peers,
                             std::optional<std::uint16_t> via, std::uint64_t bytes) {
  auto socket = openToSink(io, peers, via);
  if (!socket) return std::nullopt;
  std::vector<std::uint8_t> chunk(kClientChunk, 0xA5);
  const double cpu_start = cpuSeconds();
  const auto start = Clock::now();
  std::error_code ec;
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    asio::write(*socket, asio::buffer(chunk.data(), n), ec);
    if (ec) return std::nullopt;
    left -= n;
  }
  socket->shutdown(tcp::socket::shutdown_send, ec);
  std::array<std::uint8_t, 8> count{};
  asio::read(*socket, asio::buffer(count), ec);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t received = 0;
  std::memcpy(&received, count.data(), sizeof received);
  if (ec || received != bytes) return std::nullopt;
  return Rate{static_cast<double>(bytes) / seconds, cpuSeconds() - cpu_start};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(const Options& options, const Peers& peers) {
  auto listened = brae::entry::Listener::Listen(0);
  if (!listened) {
    std::fprintf(stderr, "entry_bench: %s\n", listened.error().Text().c_str());
    return 1;
  }
  auto listener = std::move(listened).value();
  if (auto err = listener->SetUpstream(peers.upstream)) {
    std::fprintf(stderr, "entry_bench: %s\n", err.Text().c_str());
    return 1;
  }
  const auto entry = static_cast<std::uint16_t>(listener->Port());
  asio::io_context io;

  // Memory first, before bulk transfers have touched any buffers.
  {
    auto warm = openToSink(io, peers, entry);  // starts the runtime and its threads
    if (!warm) {
      std::fprintf(stderr, "entry_bench: cannot connect through the entry\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = residentKiB();
  std::vector<tcp::socket> idle;
  idle.reserve(static_cast<std::size_t>(options.flows));
  for (int i = 0; i < options.flows; ++i) {
    auto socket = openToSink(io, peers, entry);
    if (!socket) {
      std::fprintf(stderr, "entry_bench: idle flow %d failed\n", i);
      return 1;
    }
    idle.push_back(std::move(*socket));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long with_flows = residentKiB();
  const auto counted = listener->Take();
  idle.clear();

  // Rounds alternate the three ways, so a slow spell of the machine hits them alike; the
  // ratios are taken within each round.
  const auto bytes = static_cast<std::uint64_t>(options.gib * 1024 * 1024 * 1024);
  std::vector<double> plain;
  std::vector<double> upstream_only;
  std::vector<double> both;
  std::vector<double> upstream_ratio;
  std::vector<double> both_ratio;
  std::vector<double> entry_cpu;   // per GiB: the entry's share of this process's CPU
  std::vector<double> client_cpu;  // per GiB: the client alone
  for (int round = 0; round < options.rounds; ++round) {
    const auto p = transfer(io, peers, std::nullopt, bytes);
    const auto u = transfer(io, peers, peers.upstream, bytes);
    const auto e = transfer(io, peers, entry, bytes);
    if (!p || !u || !e) {
      std::fprintf(stderr, "entry_bench: a transfer failed in round %d\n", round + 1);
      return 1;
    }
    plain.push_back(p->bytesPerSecond);
    upstream_only.push_back(u->bytesPerSecond);
    both.push_back(e->bytesPerSecond);
    upstream_ratio.push_back(u->bytesPerSecond / p->bytesPerSecond);
    both_ratio.push_back(e->bytesPerSecond / p->bytesPerSecond);
    entry_cpu.push_back((e->cpuSeconds - u->cpuSeconds) / options.gib);
    client_cpu.push_back(u->cpuSeconds / options.gib);
    if (options.verbose) {
      std::printf("  round %d: plain %.2f, upstream %.2f, entry %.2f GB/s\n", round + 1,
                  p->bytesPerSecond / 1e9, u->bytesPerSecond / 1e9, e->bytesPerSecond / 1e9);
    }
  }
  const double gb = 1e9;
  std::printf("entry benchmark: loopback, %u CPUs, %d rounds of %.2f GiB each way, medians\n",
              std::thread::hardware_concurrency(), options.rounds, options.gib);
  std::printf("  plain loopback TCP               %6.2f GB/s\n", median(plain) / gb);
  std::printf("  through the upstream only        %6.2f GB/s   %5.1f %% of plain\n",
              median(upstream_only) / gb, 100 * median(upstream_ratio));
  std::printf(
      "  through entry and upstream       %6.2f GB/s   %5.1f %% of plain   (aim >= 70 %%)\n",
      median(both) / gb, 100 * median(both_ratio));
  std::printf("  CPU of the entry: %.2f s per GiB relayed (the client's own: %.2f s per GiB)\n",
              median(entry_cpu), median(client_cpu));
  std::printf("  resident memory: %.1f MB idle, %.1f MB with %d open flows, %.1f KB per flow"
              "   (aim < 30 MB)\n",
              static_cast<double>(before) / 1024, static_cast<double>(with_flows) / 1024,
              options.flows,
              options.flows > 0 ? static_cast<double>(with_flows - before) / options.flows : 0.0);
  std::printf("  flows counted by the entry: %lld\n", static_cast<long long>(counted.Conns));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: entry_bench [--gib=N] [--rounds=N] [--flows=N] [-v]\n");
    return 2;
  }
  raiseFileLimit();
  // Before any thread exists: the child must not inherit a half-copied runtime.
  const auto peers = startPeers();
  if (!peers) {
    std::fprintf(stderr, "entry_bench: cannot start the peer process\n");
    return 1;
  }
  alarm(kTimeLimitSeconds);  // a hang ends the run (and with it the child) instead of waiting

  const int status = run(*options, *peers);
  kill(peers->pid, SIGKILL);
  waitpid(peers->pid, nullptr, 0);
  return status;
}
