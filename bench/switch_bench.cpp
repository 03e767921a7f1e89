// The time of a line switch through the real client and the real proxy core, from the call the
// line watch makes once it has decided that the live line stalled to the first answer through
// the new line, in one run:
//   warm   automatic mode after the pre-warming: a spare of another node is ready
//   cold   a line chosen by hand, which is never pre-warmed: the switch dials afresh
//
//   switch_bench [--rounds=N] [--nodes=N]
//
// Each round uses a new client, so no spare outlives its round. The nodes are Reality nodes of
// the same core on loopback; an echo server stands for the site. Medians in milliseconds.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "client/client.h"
#include "core/core.h"
#include "corehost/platform.h"
#include "engine/engine.h"
#include "engine/node_json.h"

namespace {

using namespace brae;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr const char* kServerName = "www.example.com";
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "switch_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string base64URL(std::string_view bytes) {
  std::string text = base::Base64Encode(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  while (text.ends_with('=')) text.pop_back();
  return text;
}

struct RealityKeys {
  std::string privateKey, publicKey;
};

RealityKeys newKeys() {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"),
                                                                EVP_PKEY_free);
  std::string priv(32, '\0'), pub(32, '\0');
  std::size_t size = 32;
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(priv.data()), &size) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &size) != 1) {
    die("no X25519 key");
  }
  return {base64URL(priv), base64URL(pub)};
}

int freePort() {
  asio::io_context io;
  const tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Echoes every connection on its own thread; lives as long as the program.
int startEcho() {
  auto io = std::make_shared<asio::io_context>();
  auto acceptor = std::make_shared<tcp::acceptor>(*io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const int port = acceptor->local_endpoint().port();
  std::thread([io, acceptor] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(*io);
      asio::error_code err;
      acceptor->accept(*socket, err);
      if (err) return;
      std::thread([socket] {
        std::array<char, 4096> buffer{};
        for (;;) {
          asio::error_code e;
          const std::size_t n = socket->read_some(asio::buffer(buffer), e);
          if (e) return;
          asio::write(*socket, asio::buffer(buffer.data(), n), e);
          if (e) return;
        }
      }).detach();
    }
  }).detach();
  return port;
}

// One round trip through the entry port's SOCKS5 to the echo server.
bool echoThrough(int entryPort, int echoPort) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::error_code err;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(entryPort)}, err);
  const std::array<std::uint8_t, 3> greet{5, 1, 0};
  std::array<std::uint8_t, 2> method{};
  const std::array<std::uint8_t, 10> request{5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(echoPort >> 8),
                                             static_cast<std::uint8_t>(echoPort & 0xff)};
  std::array<std::uint8_t, 10> reply{};
  std::array<char, 4> back{};
  if (!err) asio::write(socket, asio::buffer(greet), err);
  if (!err) asio::read(socket, asio::buffer(method), err);
  if (!err) asio::write(socket, asio::buffer(request), err);
  if (!err) asio::read(socket, asio::buffer(reply), err);
  if (!err && reply[1] == 0) asio::write(socket, asio::buffer(std::string("ping")), err);
  if (!err && reply[1] == 0) asio::read(socket, asio::buffer(back), err);
  return !err && reply[1] == 0 && std::string_view(back.data(), back.size()) == "ping";
}

struct Fleet {
  std::string nodes;        // JSON node list
  std::string credentials;  // JSON credentials map
  std::unique_ptr<nodedial::Service> service;
};

Fleet startNodes(int count, const std::filesystem::path& work) {
  Json inbounds = Json::array();
  Json nodes = Json::array();
  Json creds = Json::object();
  for (int i = 0; i < count; ++i) {
    const auto keys = newKeys();
    const std::string id = "n" + std::to_string(i);
    const int port = freePort();
    inbounds.push_back({{"type", "vless"},
                        {"tag", id},
                        {"listen", "127.0.0.1"},
                        {"listen_port", port},
                        {"users", {{{"uuid", kUser}, {"flow", "xtls-rprx-vision"}}}},
                        {"tls",
                         {{"enabled", true},
                          {"server_name", kServerName},
                          {"reality",
                           {{"enabled", true},
                            {"private_key", keys.privateKey},
                            {"short_id", {"ab"}},
                            {"handshake", {{"server", "127.0.0.1"}, {"server_port", 9}}}}}}}});
    nodes.push_back({{"id", id}, {"entry", "127.0.0.1:" + std::to_string(port)}, {"region", "JP"},
                     {"protocols", {"reality"}}, {"weight", 0.5}});
    creds[id] = {{"password", kUser}, {"public_key", keys.publicKey}, {"short_id", "ab"}, {"sni", kServerName}};
  }
  std::filesystem::create_directories(work);
  auto core = std::make_shared<core::Core>();
  if (auto err = core->Setup({.basePath = work.string(), .workingPath = work.string(), .tempPath = work.string()})) {
    die(err.Text());
  }
  const Json config{{"log", {{"level", "warn"}}}, {"inbounds", inbounds}, {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}};
  auto service = core->NewService(base::EncodeJSON(config), std::make_shared<corehost::Platform>(true));
  if (!service.ok()) die(service.error().Text());
  if (auto err = (*service)->Start()) die(err.Text());
  return {base::EncodeJSON(nodes), base::EncodeJSON(creds), std::move(*service)};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Timing {
  double switchMs = 0;  // the switch call alone
  double carryMs = 0;   // the switch and the first answer through the new line
};

// One round: a new client, connected (automatically when `warm`, by hand otherwise), switched.
Timing round(bool warm, const Fleet& fleet, const provisioning::Values& values, int echoPort,
             const std::filesystem::path& work) {
  client::Options options;
  options.dialer.workDir = (work / "client").string();
  const auto c = client::Client::New(values, std::make_shared<core::Core>(), options);
  if (auto err = c->SetCredentials(fleet.credentials)) die(err.Text());
  if (auto err = c->SeedNodes(fleet.nodes)) die(err.Text());
  const auto [entryPort, listenErr] = c->ListenEntry();
  if (listenErr) die(listenErr.Text());
  const auto [status, err] = c->ConnectLine(warm ? "" : "n0");
  if (err) die("connect: " + err.Text() + " " + status);
  if (warm) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (base::DecodeJSON(c->Status())->value("warm_pool", Json::array()).empty()) {
      if (Clock::now() > deadline) die("no warm spare within 20 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what a pre-warming would have had
  }
  if (!echoThrough(entryPort, echoPort)) die("no echo through the first line");

  const auto start = Clock::now();
  const auto switched = c->SwitchToAnotherNode("");
  const auto afterSwitch = Clock::now();
  if (switched.second) die("switch: " + switched.second.Text());
  if (!echoThrough(entryPort, echoPort)) die("no echo through the new line");
  const auto carried = Clock::now();
  (void)c->Disconnect();
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  return {ms(afterSwitch - start), ms(carried - start)};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int nodeCount = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(arg.substr(9).data()));
    else if (arg.starts_with("--nodes=")) nodeCount = std::clamp(std::atoi(arg.substr(8).data()), 2, 16);
    else die("usage: switch_bench [--rounds=N] [--nodes=N]");
  }
  const auto work = std::filesystem::temp_directory_path() / ("brae-switch-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);

  httplib::Server probe;
  probe.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  const int probePort = probe.bind_to_any_port("127.0.0.1");
  std::thread probing([&] { probe.listen_after_bind(); });
  const int echoPort = startEcho();
  const Fleet fleet = startNodes(nodeCount, work / "nodes");

  provisioning::Values values;
  values.probe_url = "http://127.0.0.1:" + std::to_string(probePort) + "/generate_204";
  values.server_name = kServerName;

  std::printf("switch_bench: %d Reality nodes on loopback, %d rounds each, medians\n", nodeCount, rounds);
  for (const bool warm : {true, false}) {
    std::vector<double> switchMs, carryMs;
    for (int i = 0; i < rounds; ++i) {
      const Timing t = round(warm, fleet, values, echoPort, work);
      switchMs.push_back(t.switchMs);
      carryMs.push_back(t.carryMs);
    }
    std::printf("%-5s switch %8.2f ms   switch and first answer %8.2f ms\n", warm ? "warm" : "cold", median(switchMs),
                median(carryMs));
  }
  probe.stop();
  probing.join();
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return 0;
}
