// Throughput and memory of the local SOCKS5 entry and of the proxy core's SOCKS-to-direct
// relay, against plain loopback TCP and the reference core in the same run.
//
//   entry_bench [--gib=N] [--rounds=N] [--flows=N] [-v]
//
// Loopback only. A child process plays the world behind the entry: our proxy core (a SOCKS5
// inbound relaying to the direct outbound) and a sink that discards what it gets and answers
// the byte count once the stream ends. With the reference implementation installed
// (scripts/install-test-peers.sh) it runs too, as a second core (SOCKS5 in, "freedom" out).
// This process holds only the entry listener and the clients, so its resident memory is the
// listener's.
//
// Throughput: the same bulk transfer each way, repeated `rounds` times, medians reported:
//   plain        client -> sink, one loopback TCP connection
//   reference    client -> reference core -> sink
//   core         client -> our core -> sink (the core's hop alone)
//   entry        client -> entry -> our core -> sink (both hops)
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
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support.h"
#include "core/core.h"
#include "core/service.h"
#include "corehost/platform.h"
#include "entry/listener.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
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

// ---- the child: sink and our core

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Reads the announced number of bytes (an 8-byte count first), then answers how many it read.
// No half-close: the reference core ends a connection once the client's side has ended.
asio::awaitable<void> sinkSession(tcp::socket socket) {
  std::uint64_t announced = 0;
  auto [hec, hn] = co_await asio::async_read(socket, asio::buffer(&announced, sizeof announced), kNoThrow);
  if (hec) co_return;
  std::vector<std::uint8_t> buffer(kClientChunk);
  std::uint64_t total = 0;
  while (total < announced) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    total += n;
    if (ec) break;
  }
  co_await asio::async_write(socket, asio::buffer(&total, sizeof total), kNoThrow);
}

// Our core: a SOCKS5 inbound on loopback relaying to the direct outbound.
std::unique_ptr<brae::nodedial::Service> startCore() {
  const nlohmann::json config{
      {"log", {{"level", "warn"}}},
      {"inbounds",
       nlohmann::json::array(
           {{{"type", "socks"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
      {"outbounds", nlohmann::json::array({{{"type", "direct"}, {"tag", "out"}}})}};
  auto service = brae::core::Core().NewService(config.dump(),
                                               std::make_shared<brae::corehost::Platform>());
  if (!service || (*service)->Start()) return nullptr;
  return std::move(*service);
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
  asio::co_spawn(io, acceptLoop(sink, sinkSession), asio::detached);
  const auto core = startCore();
  if (!core) std::_Exit(1);
  const std::array<std::uint16_t, 2> ports{
      sink.local_endpoint().port(),
      static_cast<std::uint16_t>(static_cast<brae::core::Service&>(*core).InboundPort(0))};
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
  std::uint16_t upstream = 0;  // our core
};

// ---- the reference core, when installed

// The reference core as a child process: SOCKS5 in on loopback, "freedom" out.
struct ReferenceCore {
  static std::unique_ptr<ReferenceCore> Start() {
    const auto binary = brae::bench::ReferenceBinary();
    if (!std::filesystem::exists(binary)) return nullptr;
    auto core = std::make_unique<ReferenceCore>();
    core->port = brae::bench::FreeTcpPort();
    const nlohmann::json config{
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", core->port},
           {"protocol", "socks"},
           {"settings", {{"auth", "noauth"}, {"udp", false}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    const auto file = core->dir.Write("config.json", config.dump(2));
    core->process = std::make_unique<brae::bench::ChildProcess>(
        std::vector<std::string>{binary.string(), "run", "-c", file.string()},
        core->dir.path() / "log.txt");
    if (!brae::bench::WaitForTcpPort(*core->process, core->port)) return nullptr;
    return core;
  }

  brae::bench::ScratchDir dir{"brae-entry-bench"};
  std::unique_ptr<brae::bench::ChildProcess> process;
  std::uint16_t port = 0;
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
  asio::write(*socket, asio::buffer(&bytes, sizeof bytes), ec);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    asio::write(*socket, asio::buffer(chunk.data(), n), ec);
    if (ec) return std::nullopt;
    left -= n;
  }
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

  // Rounds alternate the ways, so a slow spell of the machine hits them alike; the ratios
  // are taken within each round.
  const auto reference = ReferenceCore::Start();
  const auto bytes = static_cast<std::uint64_t>(options.gib * 1024 * 1024 * 1024);
  std::vector<double> plain, reference_only, core_only, both;
  std::vector<double> reference_ratio, core_ratio, both_ratio, core_to_reference, entry_cost;
  std::vector<double> entry_cpu;   // per GiB: the entry's share of this process's CPU
  std::vector<double> client_cpu;  // per GiB: the client alone
  for (int round = 0; round < options.rounds; ++round) {
    const auto p = transfer(io, peers, std::nullopt, bytes);
    const auto r = reference ? transfer(io, peers, reference->port, bytes) : std::nullopt;
    const auto u = transfer(io, peers, peers.upstream, bytes);
    const auto e = transfer(io, peers, entry, bytes);
    if (!p || !u || !e || (reference && !r)) {
      std::fprintf(stderr, "entry_bench: a transfer failed in round %d:%s%s%s%s\n", round + 1,
                   p ? "" : " plain", reference && !r ? " reference" : "", u ? "" : " core",
                   e ? "" : " entry");
      return 1;
    }
    plain.push_back(p->bytesPerSecond);
    core_only.push_back(u->bytesPerSecond);
    both.push_back(e->bytesPerSecond);
    core_ratio.push_back(u->bytesPerSecond / p->bytesPerSecond);
    both_ratio.push_back(e->bytesPerSecond / p->bytesPerSecond);
    entry_cost.push_back(e->bytesPerSecond / u->bytesPerSecond);
    if (r) {
      reference_only.push_back(r->bytesPerSecond);
      reference_ratio.push_back(r->bytesPerSecond / p->bytesPerSecond);
      core_to_reference.push_back(u->bytesPerSecond / r->bytesPerSecond);
    }
    entry_cpu.push_back((e->cpuSeconds - u->cpuSeconds) / options.gib);
    client_cpu.push_back(u->cpuSeconds / options.gib);
    if (options.verbose) {
      std::printf("  round %d: plain %.2f, reference %.2f, core %.2f, entry %.2f GB/s\n",
                  round + 1, p->bytesPerSecond / 1e9, r ? r->bytesPerSecond / 1e9 : 0.0,
                  u->bytesPerSecond / 1e9, e->bytesPerSecond / 1e9);
    }
  }
  const double gb = 1e9;
  std::printf("entry benchmark: loopback, %u CPUs, %d rounds of %.2f GiB each way, medians\n",
              std::thread::hardware_concurrency(), options.rounds, options.gib);
  std::printf("  plain loopback TCP               %6.2f GB/s\n", median(plain) / gb);
  if (reference) {
    std::printf("  through the reference core       %6.2f GB/s   %5.1f %% of plain\n",
                median(reference_only) / gb, 100 * median(reference_ratio));
  } else {
    std::printf("  through the reference core       not run: %s is not installed\n",
                brae::bench::ReferenceBinary().c_str());
  }
  std::printf("  through our core only            %6.2f GB/s   %5.1f %% of plain", 
              median(core_only) / gb, 100 * median(core_ratio));
  if (reference) {
    std::printf("   %.2fx the reference (aim >= 1.2)", median(core_to_reference));
  }
  std::printf("\n  through entry and our core       %6.2f GB/s   %5.1f %% of plain   %.2f of the core "
              "alone (aim >= 0.90)\n",
              median(both) / gb, 100 * median(both_ratio), median(entry_cost));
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
