// Bulk TCP throughput through VLESS with Reality, with and without Vision: our client and
// server, the reference implementation on either side or both, and plain loopback TCP, all in
// one run.
//
//   vless_bench [--mib=N] [--rounds=N] [--netem]
//
// Loopback only, or with --netem (root) over a link with 25 ms delay and 0.5 % loss each way
// (50 ms round trip, about 1 % loss) between two network namespaces it makes: the servers, the
// site and the sink on the far side, the clients here; 32 MiB in one round unless told.
//
// This process holds our client (on two threads, as the product's runtime has at least two),
// our server and the sink that discards what arrives (on one more). The reference
// implementation (scripts/install-test-peers.sh) runs as child processes: a server in front of
// `openssl s_server` (the site its Reality handshakes borrow) that relays to the sink, and
// clients with a SOCKS5 port this process dials. Each round runs every path once. CPU time per
// GiB counts this process and the children a path goes through. Paths, "vless/" without a flow
// and "vision/" with "xtls-rprx-vision" (client -> server):
//   plain        one loopback TCP connection to the sink
//   ours->ours   our client, our server
//   ours->ref    our client, the reference server
//   ref->ref     the reference pair, the figure the aims are held against
//   ref->ours    the reference client, our server

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io_runtime.h"
#include "core/vless/crypto.h"
#include "core/vless/reality.h"
#include "core/vless/vless.h"
#include "nodedial/test_certs.h"
#include "support.h"

namespace {

using namespace brae;
using asio::ip::tcp;
using nlohmann::json;
using StreamResult = base::Result<std::unique_ptr<core::Stream>>;
constexpr const char* kServerName = "www.example.com";
constexpr const char* kShortId = "ab";
constexpr const char* kVision = "xtls-rprx-vision";

// One user per flow, on both servers.
struct Flow {
  const char* label;  // the path names' prefix
  const char* user;
  const char* flow;
};
constexpr Flow kFlows[] = {{"vless", "b831381d-6324-4d53-ad4f-8cda48b30811", ""},
                           {"vision", "00000000-0000-0000-0000-000000000001", kVision}};

struct Options {
  std::size_t mib = 512;
  int rounds = 5;
  bool netem = false;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0) options.mib = std::stoul(arg.substr(6));
    else if (arg.rfind("--rounds=", 0) == 0) options.rounds = std::stoi(arg.substr(9));
    else if (arg == "--netem") options.netem = true;
    else return std::nullopt;
  }
  if (options.netem) {
    bench::SmallTransfersUnlessTold(argc, argv, options.mib, options.rounds);
  }
  if (options.mib == 0 || options.rounds < 1) return std::nullopt;
  return options;
}

tcp::endpoint Loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

json OurServerConfig(const std::string& host, std::uint16_t port, const core::vless::X25519Pair& keys,
                     std::uint16_t site) {
  json users = json::array();
  for (const auto& flow : kFlows) users.push_back({{"uuid", flow.user}, {"flow", flow.flow}});
  return {{"listen", host},
          {"listen_port", port},
          {"users", users},
          {"tls",
           {{"enabled", true},
            {"reality",
             {{"enabled", true},
              {"private_key", core::vless::reality::EncodeKey(keys.private_key)},
              {"short_id", {kShortId}},
              {"handshake", {{"server", "127.0.0.1"}, {"server_port", site}}}}}}}};
}

json OurClientConfig(const std::string& host, std::uint16_t port, const core::vless::X25519Pair& keys,
                     const Flow& flow) {
  return {{"server", host},
          {"server_port", port},
          {"uuid", flow.user},
          {"flow", flow.flow},
          {"tls",
           {{"enabled", true},
            {"server_name", kServerName},
            {"reality",
             {{"enabled", true},
              {"public_key", core::vless::reality::EncodeKey(keys.public_key)},
              {"short_id", kShortId}}}}}};
}

json ReferenceServerConfig(const std::string& host, std::uint16_t port, const core::vless::X25519Pair& keys,
                           std::uint16_t site) {
  json clients = json::array();
  for (const auto& flow : kFlows) clients.push_back({{"id", flow.user}, {"flow", flow.flow}});
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", host},
             {"port", port},
             {"protocol", "vless"},
             {"settings", {{"clients", clients}, {"decryption", "none"}}},
             {"streamSettings",
              {{"network", "tcp"},
               {"security", "reality"},
               {"realitySettings",
                {{"dest", "127.0.0.1:" + std::to_string(site)},
                 {"serverNames", {kServerName}},
                 {"privateKey", core::vless::reality::EncodeKey(keys.private_key)},
                 {"shortIds", {kShortId}}}}}}}}},
          {"outbounds", {{{"protocol", "freedom"}}}}};
}

// A client with a SOCKS5 port on `socks` that sends everything to the server at `host`:`port`.
json ReferenceClientConfig(std::uint16_t socks, const std::string& host, std::uint16_t port,
                           const core::vless::X25519Pair& keys, const Flow& flow) {
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", socks},
             {"protocol", "socks"},
             {"settings", {{"auth", "noauth"}, {"udp", false}}}}}},
          {"outbounds",
           {{{"protocol", "vless"},
             {"settings",
              {{"vnext",
                {{{"address", host},
                  {"port", port},
                  {"users", {{{"id", flow.user}, {"flow", flow.flow}, {"encryption", "none"}}}}}}}}},
             {"streamSettings",
              {{"network", "tcp"},
               {"security", "reality"},
               {"realitySettings",
                {{"serverName", kServerName},
                 {"fingerprint", "chrome"},
                 {"publicKey", core::vless::reality::EncodeKey(keys.public_key)},
                 {"shortId", kShortId}}}}}}}}};
}

// A child process that is up, or the reason it is not.
struct Started {
  std::unique_ptr<bench::ChildProcess> child;
  std::string problem;
};

// `netns`: the network namespace it runs in, -1 for this one.
Started Start(const bench::ScratchDir& dir, const std::string& name, std::vector<std::string> argv,
              std::uint16_t port, int netns = -1) {
  std::string file = name;
  std::replace(file.begin(), file.end(), ' ', '-');
  auto child = std::make_unique<bench::ChildProcess>(argv, dir.path() / (file + ".log"), netns);
  if (!bench::WaitForTcpPort(*child, port)) {
    return {nullptr, "the " + name + " did not come up:" + child->LogTail()};
  }
  return {std::move(child), ""};
}

Started StartReference(const bench::ScratchDir& dir, const std::string& name, const json& config,
                       std::uint16_t port, int netns = -1) {
  std::string file = name;
  std::replace(file.begin(), file.end(), ' ', '-');
  const auto config_file = dir.Write(file + ".json", config.dump(2));
  return Start(dir, "reference " + name,
               {bench::ReferenceBinary().string(), "run", "-c", config_file.string()}, port, netns);
}

asio::awaitable<StreamResult> DialThrough(core::Outbound& client, core::Address target) {
  co_return co_await client.DialStream(target);
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = ParseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "usage: vless_bench [--mib=N] [--rounds=N] [--netem]\n");
    return 2;
  }
  const Options options = *parsed;
  const std::size_t bytes = options.mib * 1024 * 1024;
  const bench::ScratchDir dir("brae-vless-bench-");
  // Before any thread: the delayed link moves this process into a namespace of its own.
  auto farSide = bench::FarSide::Make(options.netem, dir.path());
  if (!farSide) {
    std::fprintf(stderr, "vless_bench: %s\n", farSide.error().Text().c_str());
    return 1;
  }
  const std::string& host = farSide->host;
  const int farNetns = farSide->netns;
  const auto onFarSide = [&farSide](const std::function<void()>& work) { farSide->Run(work); };
  // The far side (our server and the sink) has a thread of its own: our server is written for
  // one. Our clients run as in the product, on two.
  base::IoRuntime farRuntime(1);
  base::IoRuntime runtime(2);
  auto& far = farRuntime.context();
  auto& io = runtime.context();
  const core::Environment env{io.get_executor(), nullptr, ""};

  // Across the link the sink listens on every address of its side: the servers beside it
  // reach it on loopback, the plain path from here.
  std::optional<tcp::acceptor> sink;
  const auto sinkListens = asio::ip::make_address(farSide->link ? "0.0.0.0" : "127.0.0.1");
  onFarSide([&] { sink.emplace(far, tcp::endpoint(sinkListens, 0)); });
  asio::co_spawn(far, bench::ServeSink(*sink), asio::detached);
  const tcp::endpoint sinkAt(asio::ip::make_address(host), sink->local_endpoint().port());
  // Where the servers beside the sink reach it.
  const core::Address sinkAddress{"127.0.0.1", sinkAt.port()};
  const tcp::endpoint sinkBeside = Loopback(sinkAt.port());
  const auto keys = core::vless::X25519Generate();

  // Our server never reaches its handshake site for a client that authenticates: the sink's
  // port stands in for it.
  const std::uint16_t ourPort = bench::FreeTcpPort();
  const core::Environment farEnv{far.get_executor(), nullptr, ""};
  auto inbound = core::vless::InboundType().create(OurServerConfig(host, ourPort, keys, sinkAt.port()), farEnv,
                                                   bench::MakeSinkHandler());
  base::Error startError = inbound ? base::Error{} : inbound.error();
  if (inbound) onFarSide([&] { startError = (*inbound)->Start(); });
  if (startError) {
    std::fprintf(stderr, "vless_bench: our server does not start\n");
    return 1;
  }

  // The reference processes; without them their paths say why.
  std::string absent;
  const auto openssl = bench::FindProgram("openssl");
  if (!std::filesystem::exists(bench::ReferenceBinary())) {
    absent = "the reference implementation is not installed at " + bench::ReferenceBinary().string() +
             " (scripts/install-test-peers.sh installs it)";
  } else if (openssl.empty()) {
    absent = "the openssl command, the site behind the reference server, is not on PATH";
  }
  Started site, refServer;
  const std::uint16_t refPort = bench::FreeTcpPort();
  if (absent.empty()) {
    dir.Write("site-cert.pem",
              nodedial::testing::MakeCert({.cn = kServerName, .alt = {"DNS:www.example.com"}}));
    dir.Write("site-key.pem", nodedial::testing::MakeKeyPEM());
    const std::uint16_t sitePort = bench::FreeTcpPort();
    site = Start(dir, "site",
                 {openssl.string(), "s_server", "-accept", "127.0.0.1:" + std::to_string(sitePort), "-cert",
                  (dir.path() / "site-cert.pem").string(), "-key", (dir.path() / "site-key.pem").string(),
                  "-tls1_3", "-www", "-quiet"},
                 sitePort, farNetns);
    if (site.child) {
      refServer = StartReference(dir, "server", ReferenceServerConfig(host, refPort, keys, sitePort), refPort,
                                 farNetns);
    } else {
      refServer.problem = site.problem;
    }
  }

  std::vector<bench::Path> paths{
      {.name = "plain", .dial = [sinkAt] { return bench::DialTcp(sinkAt); }, .essential = true}};
  // Everything a flow's paths need, kept until the end of the run.
  struct FlowPeers {
    std::unique_ptr<core::Outbound> ours, oursToRef;
    Started refClient, refClientToOurs;
  };
  std::vector<FlowPeers> peers(std::size(kFlows));
  for (std::size_t i = 0; i < std::size(kFlows); ++i) {
    const Flow& flow = kFlows[i];
    FlowPeers& peer = peers[i];
    const std::string label = flow.label;
    auto ours = core::vless::OutboundType().create(OurClientConfig(host, ourPort, keys, flow), env);
    if (!ours) {
      std::fprintf(stderr, "vless_bench: %s\n", ours.error().Text().c_str());
      return 1;
    }
    peer.ours = std::move(*ours);
    std::string oursToRefProblem = absent.empty() ? refServer.problem : absent;
    if (refServer.child) {
      auto made = core::vless::OutboundType().create(OurClientConfig(host, refPort, keys, flow), env);
      if (made) peer.oursToRef = std::move(*made);
      else oursToRefProblem = made.error().Text();
    }
    const std::uint16_t socks = bench::FreeTcpPort();
    const std::uint16_t socksToOurs = bench::FreeTcpPort();
    if (refServer.child) {
      peer.refClient =
          StartReference(dir, label + " client", ReferenceClientConfig(socks, host, refPort, keys, flow), socks);
    }
    if (absent.empty()) {
      peer.refClientToOurs = StartReference(dir, label + " client to ours",
                                            ReferenceClientConfig(socksToOurs, host, ourPort, keys, flow),
                                            socksToOurs);
    }
    const std::string reference = label + "/ref->ref";
    auto path = [&](const std::string& name, bool ready, const std::string& problem, bench::Path::Dial dial,
                    std::vector<bench::ChildProcess*> children) {
      bench::Path made{label + "/" + name, label + "/" + name == reference ? "" : reference, nullptr,
                       std::move(children)};
      if (ready) made.dial = std::move(dial);
      else made.note = absent.empty() ? problem : absent;
      paths.push_back(std::move(made));
    };
    core::Outbound* oursClient = peer.ours.get();
    core::Outbound* oursToRef = peer.oursToRef.get();
    paths.push_back({.name = label + "/ours->ours",
                     .reference = reference,
                     .dial = [oursClient, sinkAddress] { return DialThrough(*oursClient, sinkAddress); },
                     .essential = true});
    path("ours->ref", oursToRef != nullptr, oursToRefProblem,
         [oursToRef, sinkAddress] { return DialThrough(*oursToRef, sinkAddress); },
         {refServer.child.get(), site.child.get()});
    path("ref->ref", peer.refClient.child != nullptr,
         refServer.child ? peer.refClient.problem : refServer.problem,
         [sinkBeside, socks] { return bench::DialSocks5(Loopback(socks), sinkBeside); },
         {peer.refClient.child.get(), refServer.child.get(), site.child.get()});
    path("ref->ours", peer.refClientToOurs.child != nullptr, peer.refClientToOurs.problem,
         [sinkBeside, socksToOurs] { return bench::DialSocks5(Loopback(socksToOurs), sinkBeside); },
         {peer.refClientToOurs.child.get()});
  }

  if (auto err = bench::RunRounds(io, paths, options.rounds, bytes)) {
    std::fprintf(stderr, "vless_bench: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("bulk upload of %zu MiB, median of %d rounds%s\n", options.mib, options.rounds,
              farSide->link ? ", over a link with 25 ms delay and 0.5 % loss each way" : "");
  bench::PrintTable(paths, bytes, "plain");

  bench::RunOn(io, [&] {
    for (auto& peer : peers) {
      if (peer.ours) peer.ours->Close();
      if (peer.oursToRef) peer.oursToRef->Close();
    }
  });
  bench::RunOn(far, [&] {
    (*inbound)->Close();
    std::error_code ignored;
    sink->close(ignored);
  });
  return 0;
}
