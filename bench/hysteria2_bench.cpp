// Bulk TCP throughput through Hysteria2 on loopback: our client and server, the reference
// implementation on either side or both, and plain loopback TCP, all in one run.
//
//   hysteria2_bench [--mib=N] [--rounds=N] [--obfs] [--netem | --lossy]
//
// Loopback only, or with --netem (root) over a link with 25 ms delay and 0.5 % loss each way
// (50 ms round trip, about 1 % loss) between two network namespaces it makes: the servers and
// the sink on the far side, the clients here; 32 MiB in one round unless told. --lossy makes
// the same link in user space, for kernels without netem: a relay in this process holds and
// drops the datagrams between each client and each server (the plain path stays direct).
//
// This process holds our client, our server and the sink that discards what arrives. The
// reference implementation (scripts/install-test-peers.sh) runs as child processes: a server
// that relays to the sink, and clients with a SOCKS5 port this process dials. Each round runs
// every path once, so noise from the rest of the machine spreads over all of them. CPU time
// per GiB counts this process and the children a path goes through.
// Paths (client -> server):
//   plain        one loopback TCP connection to the sink
//   ours->ours   our client, our server
//   ours->ref    our client, the reference server
//   ref->ref     the reference pair, the figure the aims are held against
//   ref->ours    the reference client, our server

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io_runtime.h"
#include "core/hysteria2/hysteria2.h"
#include "nodedial/test_certs.h"
#include "lossy_udp.h"
#include "support.h"

namespace {

using namespace brae;
using asio::ip::tcp;
using nlohmann::json;
using StreamResult = base::Result<std::unique_ptr<core::Stream>>;
constexpr const char* kPassword = "bench";
constexpr const char* kObfsPassword = "bench mask";
constexpr const char* kServerName = "node.example";

struct Options {
  std::size_t mib = 512;
  int rounds = 3;
  bool obfs = false;
  bool netem = false;
  bool lossy = false;  // the same link made in user space
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0) options.mib = std::stoul(arg.substr(6));
    else if (arg.rfind("--rounds=", 0) == 0) options.rounds = std::stoi(arg.substr(9));
    else if (arg == "--obfs") options.obfs = true;
    else if (arg == "--netem") options.netem = true;
    else if (arg == "--lossy") options.lossy = true;
    else return std::nullopt;
  }
  if (options.netem && options.lossy) return std::nullopt;
  if (options.netem || options.lossy) {
    bench::SmallTransfersUnlessTold(argc, argv, options.mib, options.rounds);
  }
  if (options.mib == 0 || options.rounds < 1) return std::nullopt;
  return options;
}

json OurClientConfig(const std::string& host, std::uint16_t port, const std::string& cert, bool obfs) {
  json config{{"type", "hysteria2"},
              {"server", host},
              {"server_port", port},
              {"password", kPassword},
              {"tls",
               {{"enabled", true},
                {"server_name", kServerName},
                {"alpn", {"h3"}},
                {"certificate", {cert}}}}};
  if (obfs) config["obfs"] = {{"type", "salamander"}, {"password", kObfsPassword}};
  return config;
}

// The reference implementation's transport settings, shared by its server and clients.
json ReferenceStream(json tls, bool obfs) {
  json stream{{"network", "hysteria"},
              {"security", "tls"},
              {"tlsSettings", std::move(tls)},
              {"hysteriaSettings", {{"version", 2}, {"auth", kPassword}}}};
  if (obfs) {
    stream["finalmask"] = {{"udp", {{{"type", "salamander"}, {"settings", {{"password", kObfsPassword}}}}}}};
  }
  return stream;
}

json ReferenceServerConfig(const std::string& host, std::uint16_t port, const bench::ScratchDir& dir,
                           bool obfs) {
  const json tls{{"alpn", {"h3"}},
                 {"certificates",
                  {{{"certificateFile", (dir.path() / "cert.pem").string()},
                    {"keyFile", (dir.path() / "key.pem").string()}}}}};
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", host},
             {"port", port},
             {"protocol", "hysteria"},
             // Its clients are listed under "clients"; "users" would be ignored without a word.
             {"settings", {{"version", 2}, {"clients", {{{"auth", kPassword}}}}}},
             {"streamSettings", ReferenceStream(tls, obfs)}}}},
          {"outbounds", {{{"protocol", "freedom"}}}}};
}

// A client with a SOCKS5 port on `socksPort` that sends everything to the server at `host`:`port`.
json ReferenceClientConfig(std::uint16_t socksPort, const std::string& host, std::uint16_t port,
                           const bench::ScratchDir& dir, bool obfs) {
  const json tls{{"serverName", kServerName},
                 {"alpn", {"h3"}},
                 {"certificates",
                  {{{"usage", "verify"}, {"certificateFile", (dir.path() / "cert.pem").string()}}}}};
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", socksPort},
             {"protocol", "socks"},
             {"settings", {{"auth", "noauth"}, {"udp", false}}}}}},
          {"outbounds",
           {{{"protocol", "hysteria"},
             {"settings", {{"version", 2}, {"address", host}, {"port", port}}},
             {"streamSettings", ReferenceStream(tls, obfs)}}}}};
}

// A reference process that is up, or the reason it is not.
struct Started {
  std::unique_ptr<bench::ChildProcess> child;
  std::string problem;
};

// `netns`: the network namespace it runs in, -1 for this one.
Started StartReference(const bench::ScratchDir& dir, const std::string& name, const json& config,
                       std::uint16_t port, bool udp, int netns = -1) {
  const auto file = dir.Write(name + ".json", config.dump(2));
  auto child = std::make_unique<bench::ChildProcess>(
      std::vector<std::string>{bench::ReferenceBinary().string(), "run", "-c", file.string()},
      dir.path() / (name + ".log"), netns);
  const bool up = udp ? bench::WaitForUdpPort(*child, port) : bench::WaitForTcpPort(*child, port);
  if (!up) return {nullptr, "the reference " + name + " did not come up:" + child->LogTail()};
  return {std::move(child), ""};
}

asio::awaitable<StreamResult> DialThrough(core::Outbound& client, core::Address target) {
  co_return co_await client.DialStream(target);
}

tcp::endpoint Loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = ParseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "usage: hysteria2_bench [--mib=N] [--rounds=N] [--obfs] [--netem | --lossy]\n");
    return 2;
  }
  const Options options = *parsed;
  const std::size_t bytes = options.mib * 1024 * 1024;
  const bench::ScratchDir dir("brae-hy2-bench-");
  // Before any thread: the delayed link moves this process into a namespace of its own.
  auto farSide = bench::FarSide::Make(options.netem, dir.path());
  if (!farSide) {
    std::fprintf(stderr, "hysteria2_bench: %s\n", farSide.error().Text().c_str());
    return 1;
  }
  const std::string& host = farSide->host;
  const int farNetns = farSide->netns;
  const auto onFarSide = [&farSide](const std::function<void()>& work) { farSide->Run(work); };
  base::IoRuntime runtime(2);
  auto& io = runtime.context();
  const core::Environment env{io.get_executor(), nullptr, ""};

  // Across the link the sink listens on every address of its side: the servers beside it
  // reach it on loopback, the plain path from here.
  std::optional<tcp::acceptor> sink;
  const auto sinkListens = asio::ip::make_address(farSide->link ? "0.0.0.0" : "127.0.0.1");
  onFarSide([&] { sink.emplace(io, tcp::endpoint(sinkListens, 0)); });
  asio::co_spawn(io, bench::ServeSink(*sink), asio::detached);
  const tcp::endpoint sinkAt(asio::ip::make_address(host), sink->local_endpoint().port());
  // Where the servers beside the sink reach it.
  const core::Address sinkAddress{"127.0.0.1", sinkAt.port()};
  const tcp::endpoint sinkBeside = Loopback(sinkAt.port());

  const std::string cert = nodedial::testing::MakeCert({.cn = kServerName, .alt = {"DNS:node.example"}});
  const std::string key = nodedial::testing::MakeKeyPEM();
  dir.Write("cert.pem", cert);
  dir.Write("key.pem", key);

  const std::uint16_t ourPort = bench::FreeUdpPort();
  // With --lossy the clients reach each server through a lossy relay of its own.
  std::vector<std::unique_ptr<bench::LossyUdpLink>> lossyLinks;
  auto clientPort = [&](std::uint16_t serverPort) {
    if (!options.lossy) return serverPort;
    const asio::ip::udp::endpoint server(asio::ip::make_address(host), serverPort);
    lossyLinks.push_back(std::make_unique<bench::LossyUdpLink>(server, std::chrono::milliseconds(25), 0.005));
    return lossyLinks.back()->Port();
  };
  const std::uint16_t ourPortForClients = clientPort(ourPort);
  json server{{"listen", host},
              {"listen_port", ourPort},
              {"password", kPassword},
              {"tls", {{"certificate", cert}, {"key", key}}}};
  if (options.obfs) server["obfs"] = {{"type", "salamander"}, {"password", kObfsPassword}};
  auto inbound = core::hysteria2::InboundType().create(server, env, bench::MakeSinkHandler());
  base::Error startError = inbound ? base::Error{} : inbound.error();
  if (inbound) onFarSide([&] { startError = (*inbound)->Start(); });
  if (startError) {
    std::fprintf(stderr, "hysteria2_bench: our server does not start\n");
    return 1;
  }
  auto ourClient =
      core::hysteria2::OutboundType().create(OurClientConfig(host, ourPortForClients, cert, options.obfs), env);
  if (!ourClient) {
    std::fprintf(stderr, "hysteria2_bench: %s\n", ourClient.error().Text().c_str());
    return 1;
  }

  // The reference processes; without the binary their rows say so.
  std::string absent;
  Started refServer, refClient, refClientToOurs;
  std::unique_ptr<core::Outbound> ourClientToRef;
  const std::uint16_t refPort = bench::FreeUdpPort();  // ours is taken by now
  const std::uint16_t refPortForClients = clientPort(refPort);
  const std::uint16_t socks = bench::FreeTcpPort();
  const std::uint16_t socksToOurs = bench::FreeTcpPort();
  if (!std::filesystem::exists(bench::ReferenceBinary())) {
    absent = "the reference implementation is not installed at " + bench::ReferenceBinary().string() +
             " (scripts/install-test-peers.sh installs it)";
  } else {
    refServer = StartReference(dir, "server", ReferenceServerConfig(host, refPort, dir, options.obfs),
                               refPort, true, farNetns);
    if (refServer.child) {
      refClient = StartReference(dir, "client",
                                 ReferenceClientConfig(socks, host, refPortForClients, dir, options.obfs),
                                 socks, false);
      auto made = core::hysteria2::OutboundType().create(
          OurClientConfig(host, refPortForClients, cert, options.obfs), env);
      if (made) ourClientToRef = std::move(*made);
      else refServer.problem = made.error().Text();
    }
    refClientToOurs = StartReference(dir, "client-to-ours",
                                     ReferenceClientConfig(socksToOurs, host, ourPortForClients, dir, options.obfs),
                                     socksToOurs, false);
  }

  auto reference = [&absent](const Started& started, const std::string& name, bool ready,
                             bench::Path::Dial dial, std::vector<bench::ChildProcess*> children) {
    bench::Path path{name, name == "ref->ref" ? "" : "ref->ref", nullptr, std::move(children)};
    if (ready) path.dial = std::move(dial);
    else path.note = absent.empty() ? started.problem : absent;
    return path;
  };
  std::vector<bench::Path> paths{
      {.name = "plain", .dial = [sinkAt] { return bench::DialTcp(sinkAt); }, .essential = true},
      {.name = "ours->ours",
       .reference = "ref->ref",
       .dial = [&, sinkAddress] { return DialThrough(**ourClient, sinkAddress); },
       .essential = true},
      reference(refServer, "ours->ref", refServer.child && ourClientToRef,
                [&, sinkAddress] { return DialThrough(*ourClientToRef, sinkAddress); },
                {refServer.child.get()}),
      reference(refServer.child ? refClient : refServer, "ref->ref", refServer.child && refClient.child,
                [sinkBeside, socks] { return bench::DialSocks5(Loopback(socks), sinkBeside); },
                {refClient.child.get(), refServer.child.get()}),
      reference(refClientToOurs, "ref->ours", refClientToOurs.child != nullptr,
                [sinkBeside, socksToOurs] { return bench::DialSocks5(Loopback(socksToOurs), sinkBeside); },
                {refClientToOurs.child.get()})};
  if (auto err = bench::RunRounds(io, paths, options.rounds, bytes)) {
    std::fprintf(stderr, "hysteria2_bench: %s\n", err.Text().c_str());
    return 1;
  }

  std::printf("bulk upload of %zu MiB, median of %d rounds%s%s\n", options.mib, options.rounds,
              options.obfs ? ", salamander on" : "",
              farSide->link ? ", over a link with 25 ms delay and 0.5 % loss each way"
              : options.lossy ? ", through a user-space relay with 25 ms delay and 0.5 % loss each way"
                              : "");
  bench::PrintTable(paths, bytes, "plain");

  bench::RunOn(io, [&] {
    if (ourClientToRef) ourClientToRef->Close();
    (*ourClient)->Close();
    (*inbound)->Close();
    std::error_code ignored;
    sink->close(ignored);
  });
  return 0;
}
