#include "nodes.h"

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace brae::sandbox {
namespace {

using Json = nlohmann::ordered_json;

struct Seed {
  const char* id;
  const char* host;
  const char* region;
};
// The development seed list: the same ids, hosts and port as the program's built-in seeds.
constexpr Seed kSeeds[] = {{"jp-01", "127.0.0.1", "JP"},
                           {"us-01", "127.0.0.2", "US"},
                           {"th-01", "127.0.0.3", "TH"},
                           {"tcn-01", "127.0.0.4", "TH"}};
constexpr int kNodePort = 8443;
constexpr const char* kRealityHost = "127.0.0.5";
constexpr int kGatedPort = 8444;  // where the core serves each node behind its gate
constexpr const char* kServerName = "www.example.com";

std::string base64URL(std::string_view bytes) {
  std::string text = base::Base64Encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (text.ends_with('=')) text.pop_back();
  return text;
}

struct RealityKeys {
  std::string private_key;
  std::string public_key;
};

base::Result<RealityKeys> newRealityKeys() {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"),
                                                                EVP_PKEY_free);
  std::string priv(32, '\0');
  std::string pub(32, '\0');
  std::size_t size = 32;
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(priv.data()), &size) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &size) != 1) {
    return base::Error("sandbox: cannot make an X25519 key");
  }
  return RealityKeys{base64URL(priv), base64URL(pub)};
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return base::HexEncode(raw);
}

std::string newUUID() {
  std::string hex = randomHex(16);
  hex[12] = '4';
  hex[16] = "89ab"[base::HexDigitValue(hex[16]) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

base::Result<NodePlan> PlanNodes(const std::filesystem::path& keys, bool hysteria2) {
  NodePlan plan;
  Json inbounds = Json::array();
  if (hysteria2) {
    for (const Seed& seed : kSeeds) {
      const auto secrets = base::ReadFile(keys / ("node-" + std::string(seed.id) + ".secrets"));
      const auto cert = base::ReadFile(keys / ("node-" + std::string(seed.id) + ".crt"));
      if (!secrets.ok()) return secrets.error();
      if (!cert.ok()) return cert.error();
      const auto lines = base::Split(base::TrimSpace(*secrets), "\n");
      if (lines.size() != 2) return base::Error("sandbox: node-" + std::string(seed.id) + ".secrets needs two lines");
      const std::string password(base::TrimSpace(lines[0]));
      const std::string obfs(base::TrimSpace(lines[1]));
      inbounds.push_back(Json{{"type", "hysteria2"},
                              {"tag", seed.id},
                              {"listen", seed.host},
                              {"listen_port", kGatedPort},
                              {"password", password},
                              {"obfs", {{"type", "salamander"}, {"password", obfs}}},
                              {"tls",
                               {{"certificate_path", (keys / ("node-" + std::string(seed.id) + ".crt")).string()},
                                {"key_path", (keys / ("node-" + std::string(seed.id) + ".key")).string()}}}});
      plan.nodes.push_back(SandboxNode{
          .spec = {.id = seed.id,
                   .entry = std::string(seed.host) + ":" + std::to_string(kNodePort),
                   .region = seed.region,
                   .protocols = {"hy2"},
                   .weight = 0.5},
          .credentials = {.Password = password,
                          .ObfsPassword = obfs,
                          .TLSCert = std::string(base::TrimSpace(*cert))}});
      plan.gated.push_back(
          GatedEntry{.id = seed.id, .host = seed.host, .port = kNodePort, .target_port = kGatedPort, .udp = true});
    }
  }

  auto reality = newRealityKeys();
  if (!reality.ok()) return reality.error();
  const std::string uuid = newUUID();
  const std::string short_id = randomHex(4);
  inbounds.push_back(Json{
      {"type", "vless"},
      {"tag", "sg-01"},
      {"listen", kRealityHost},
      {"listen_port", kGatedPort},
      {"users", {{{"uuid", uuid}, {"flow", "xtls-rprx-vision"}}}},
      {"tls",
       {{"enabled", true},
        {"server_name", kServerName},
        {"reality",
         {{"enabled", true},
          {"private_key", reality->private_key},
          {"short_id", {short_id}},
          // Clients that fail the check are handed to this address; nothing answers there.
          {"handshake", {{"server", "127.0.0.1"}, {"server_port", 9}}}}}}}});
  plan.nodes.push_back(SandboxNode{
      .spec = {.id = "sg-01",
               .entry = std::string(kRealityHost) + ":" + std::to_string(kNodePort),
               .region = "SG",
               .protocols = {"reality"},
               .weight = 0.4},
      .credentials = {.Password = uuid, .PublicKey = reality->public_key, .ShortID = short_id, .SNI = kServerName}});

  plan.gated.push_back(GatedEntry{.id = "sg-01", .host = kRealityHost, .port = kNodePort, .target_port = kGatedPort});

  plan.config = base::EncodeJSON(Json{{"log", {{"level", "warn"}}},
                                      {"inbounds", inbounds},
                                      {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}});
  return plan;
}

}  // namespace brae::sandbox

namespace brae::sandbox {
namespace {

using tcp = asio::ip::tcp;

// Copies one direction until its end, then ends the other side's sending.
void pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buffer{};
  for (;;) {
    asio::error_code err;
    const std::size_t n = from.read_some(asio::buffer(buffer), err);
    if (err) break;
    asio::write(to, asio::buffer(buffer.data(), n), err);
    if (err) break;
  }
  asio::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct EntryGate::State {
  State(std::string gate_host, int gate_port, int gate_target) : host(std::move(gate_host)), port(gate_port), target_port(gate_target) {}

  // One relayed connection. It closes its own sockets when both directions end, so a long run
  // does not pile up descriptors; the accept loop joins the finished ones.
  struct Relay {
    std::shared_ptr<tcp::socket> client;
    std::shared_ptr<tcp::socket> upstream;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  const std::string host;
  const int port;
  const int target_port;
  std::mutex set_mu;  // serialises mode changes
  Mode mode = Mode::kRefuse;

  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accepting;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::socket>> stalled;  // guarded by mu; held open, never read
  std::vector<std::unique_ptr<Relay>> relays;         // guarded by mu

  tcp::endpoint endpoint(int at) const {
    return {asio::ip::make_address_v4(host), static_cast<std::uint16_t>(at)};
  }

  base::Error start() {
    stopping = false;
    try {
      acceptor = std::make_unique<tcp::acceptor>(io);
      acceptor->open(tcp::v4());
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind(endpoint(port));
      acceptor->listen();
    } catch (const std::exception& e) {
      acceptor.reset();
      return base::Errorf("sandbox: gate %s:%d: %s", host, port, e.what());
    }
    accepting = std::thread([this] { acceptLoop(); });
    return {};
  }

  void acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      asio::error_code err;
      acceptor->accept(*socket, err);
      if (stopping || err) return;
      std::lock_guard lock(mu);
      reapFinished();
      if (mode != Mode::kUp) {
        stalled.push_back(std::move(socket));
        continue;
      }
      auto relay = std::make_unique<Relay>();
      relay->client = std::move(socket);
      relay->upstream = std::make_shared<tcp::socket>(io);
      relay->thread = std::thread([this, r = relay.get()] { run(*r); });
      relays.push_back(std::move(relay));
    }
  }

  void run(Relay& relay) {
    asio::error_code connect_err;
    relay.upstream->connect(endpoint(target_port), connect_err);
    if (!connect_err && !stopping) {
      std::thread back([&] { pump(*relay.upstream, *relay.client); });
      pump(*relay.client, *relay.upstream);
      back.join();
    }
    {
      std::lock_guard lock(mu);
      asio::error_code ignored;
      relay.client->close(ignored);
      relay.upstream->close(ignored);
    }
    relay.done = true;
  }

  // Called with mu held; a done relay no longer needs mu, so joining it here cannot deadlock.
  void reapFinished() {
    std::erase_if(relays, [](const std::unique_ptr<Relay>& relay) {
      if (!relay->done) return false;
      relay->thread.join();
      return true;
    });
  }

  void stop() {
    if (!acceptor) return;
    stopping = true;
    {
      // Wakes the blocked accept.
      asio::io_context wake_io;
      tcp::socket wake(wake_io);
      asio::error_code ignored;
      wake.connect(endpoint(port), ignored);
    }
    accepting.join();
    std::vector<std::unique_ptr<Relay>> ending;
    {
      std::lock_guard lock(mu);
      asio::error_code ignored;
      for (const auto& socket : stalled) socket->close(ignored);
      stalled.clear();
      for (const auto& relay : relays) {
        relay->client->shutdown(tcp::socket::shutdown_both, ignored);
        relay->upstream->shutdown(tcp::socket::shutdown_both, ignored);
      }
      ending.swap(relays);
    }
    for (const auto& relay : ending) relay->thread.join();
    asio::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
  }
};

EntryGate::EntryGate(std::string host, int port, int target_port)
    : state_(std::make_unique<State>(std::move(host), port, target_port)) {}

EntryGate::~EntryGate() {
  const std::lock_guard lock(state_->set_mu);
  state_->stop();
}

base::Error EntryGate::Set(Mode mode) {
  const std::lock_guard lock(state_->set_mu);
  state_->stop();
  {
    std::lock_guard state_lock(state_->mu);
    state_->mode = mode;
  }
  if (mode == Mode::kRefuse) return {};
  return state_->start();
}

std::optional<Gate::Mode> Gate::ParseMode(std::string_view text) {
  if (text == "up") return Mode::kUp;
  if (text == "refuse") return Mode::kRefuse;
  if (text == "stall") return Mode::kStall;
  return std::nullopt;
}

using udp = asio::ip::udp;

// One thread runs the gate's sockets; a mode change stops it, closes everything and starts anew.
struct DatagramGate::State {
  State(std::string gate_host, int gate_port, int gate_target)
      : host(std::move(gate_host)), port(gate_port), target_port(gate_target) {}

  struct Back {
    udp::socket socket;
    udp::endpoint client;
    std::array<char, 65536> buffer{};
  };

  const std::string host;
  const int port;
  const int target_port;
  std::mutex set_mu;  // serialises mode changes
  Mode mode = Mode::kRefuse;

  // Touched only on the gate's thread while it runs.
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<udp::socket> front;
  udp::endpoint from;
  std::array<char, 65536> buffer{};
  std::map<udp::endpoint, std::shared_ptr<Back>> backs;
  std::thread running;

  udp::endpoint endpoint(int at) const { return {asio::ip::make_address_v4(host), static_cast<std::uint16_t>(at)}; }

  base::Error start() {
    io = std::make_unique<asio::io_context>();
    try {
      front = std::make_unique<udp::socket>(*io, udp::v4());
      front->set_option(udp::socket::reuse_address(true));
      front->bind(endpoint(port));
    } catch (const std::exception& e) {
      front.reset();
      io.reset();
      return base::Errorf("sandbox: gate udp %s:%d: %s", host, port, e.what());
    }
    receive();
    running = std::thread([this] { io->run(); });
    return {};
  }

  void receive() {
    front->async_receive_from(asio::buffer(buffer), from, [this](const asio::error_code& err, std::size_t n) {
      if (err == asio::error::operation_aborted || !front->is_open()) return;
      if (!err && mode == Mode::kUp) relay(n);
      receive();
    });
  }

  // Sends the client's datagram on towards the node, from the client's own socket.
  void relay(std::size_t n) {
    auto& back = backs[from];
    if (!back) {
      back = std::make_shared<Back>(Back{udp::socket(*io, udp::v4()), from});
      asio::error_code err;
      back->socket.connect(endpoint(target_port), err);
      if (err) {
        backs.erase(from);
        return;
      }
      answer(back);
    }
    asio::error_code ignored;
    back->socket.send(asio::buffer(buffer.data(), n), 0, ignored);
  }

  // Sends the node's datagrams back to the client.
  void answer(const std::shared_ptr<Back>& back) {
    back->socket.async_receive(asio::buffer(back->buffer), [this, back](const asio::error_code& err, std::size_t n) {
      if (err == asio::error::operation_aborted || !back->socket.is_open()) return;
      if (!err) {
        asio::error_code ignored;
        front->send_to(asio::buffer(back->buffer.data(), n), back->client, 0, ignored);
      }
      answer(back);
    });
  }

  void stop() {
    if (!io) return;
    asio::post(*io, [this] {
      asio::error_code ignored;
      front->close(ignored);
      for (auto& [client, back] : backs) back->socket.close(ignored);
    });
    running.join();
    backs.clear();
    front.reset();
    io.reset();
  }
};

DatagramGate::DatagramGate(std::string host, int port, int target_port)
    : state_(std::make_unique<State>(std::move(host), port, target_port)) {}

DatagramGate::~DatagramGate() {
  const std::lock_guard lock(state_->set_mu);
  state_->stop();
}

base::Error DatagramGate::Set(Mode mode) {
  const std::lock_guard lock(state_->set_mu);
  state_->stop();
  state_->mode = mode;
  if (mode == Mode::kRefuse) return {};
  return state_->start();
}

std::unique_ptr<Gate> MakeGate(const GatedEntry& entry) {
  if (entry.udp) return std::make_unique<DatagramGate>(entry.host, entry.port, entry.target_port);
  return std::make_unique<EntryGate>(entry.host, entry.port, entry.target_port);
}

}  // namespace brae::sandbox
