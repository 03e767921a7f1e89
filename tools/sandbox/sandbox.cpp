// The local development service: plays the outside world on 127.0.0.1 for a development build.
// One loopback HTTP server carries the control plane ("/v1/..."), the payment pages it links
// to, and, given a sealed configuration blob, the mirror at "/brae.bin". Given the development
// keys, real nodes run too: the seed nodes (Hysteria2) and one Reality node, on 127.0.0.1-5.
//
//   brae-sandbox [-blob brae.bin] [-port 0] [-policy-key policy-signing.pem] [-keys dir] [-origins N]
//
// Prints its origin on standard output and runs until interrupted. With -origins, the same
// control plane also answers on N more ports ("origin: <n> <url>" lines, last), each of which
// "POST /sandbox/origin?n=<n>&up=0|1" switches off and on. "POST /sandbox/node?id=&mode=" makes
// the Reality node's entry refuse, stall or serve; "POST /sandbox/policy" changes the policy
// pack's bypass ranges, weights and preference.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/chan.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "control_plane.h"
#include "core/core.h"
#include "corehost/platform.h"
#include "nodes.h"
#include "platform/platform.h"

namespace {

void mountMirror(httplib::Server& server, const std::string& blob_path) {
  // Read at every request, so a document published again is served at once.
  server.Get("/brae.bin", [blob_path](const httplib::Request&, httplib::Response& res) {
    const auto blob = brae::base::ReadFile(blob_path);
    if (!blob.ok()) {
      res.status = 404;
      return;
    }
    res.set_content(*blob, "application/octet-stream");
  });
}

// The 32-byte seed of an Ed25519 private key in PEM form.
brae::base::Result<std::string> readSeed(const std::string& path) {
  const auto pem = brae::base::ReadFile(path);
  if (!pem.ok()) return pem.error();
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                      BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::string seed(32, '\0');
  std::size_t size = seed.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &size) != 1 ||
      size != 32) {
    return brae::base::Error("sandbox: " + path + " is not an Ed25519 private key");
  }
  return seed;
}

#ifdef BRAE_SANDBOX_HYSTERIA2
constexpr bool kHysteria2 = true;
#else
constexpr bool kHysteria2 = false;
#endif
constexpr int kProbePort = 19790;

// One proxy-core service that runs every node; its work directory is a fresh temporary one.
brae::base::Result<std::unique_ptr<brae::nodedial::Service>> startNodes(const std::string& config) {
  auto core = std::make_shared<brae::core::Core>();
  const auto work = std::filesystem::temp_directory_path() / ("brae-sandbox-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(work, ec);
  if (auto err = core->Setup({.basePath = work.string(), .workingPath = work.string(), .tempPath = work.string()})) {
    return err;
  }
  auto service = core->NewService(config, std::make_shared<brae::corehost::Platform>(true));
  if (!service.ok()) return service.error();
  if (auto err = (*service)->Start()) return err;
  return std::move(*service);
}

// One more origin of the same control plane, on its own loopback port, that can be switched
// off (its port then refuses connections) and on again at run time.
class ExtraOrigin {
 public:
  explicit ExtraOrigin(brae::sandbox::ControlPlane& plane) : plane_(plane) {}
  ExtraOrigin(const ExtraOrigin&) = delete;
  ExtraOrigin& operator=(const ExtraOrigin&) = delete;
  ~ExtraOrigin() { Switch(false); }

  // Starts serving; the first start picks a free port, later ones reuse it.
  bool Switch(bool up) {
    const std::lock_guard lock(mu_);
    if (up == (server_ != nullptr)) return true;
    if (!up) {
      server_->stop();
      serving_.join();
      server_.reset();
      return true;
    }
    auto server = std::make_unique<httplib::Server>();
    server->set_keep_alive_timeout(1);
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      const std::lock_guard count_lock(count_mu_);
      ++requests_[req.path];
      return httplib::Server::HandlerResponse::Unhandled;
    });
    plane_.Mount(*server);
    if (port_ == 0) {
      port_ = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port_)) {
      return false;
    }
    if (port_ <= 0) return false;
    server_ = std::move(server);
    serving_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether it serves, and how many requests it received by path.
  nlohmann::ordered_json Describe() {
    nlohmann::ordered_json requests = nlohmann::ordered_json::object();
    {
      const std::lock_guard count_lock(count_mu_);
      for (const auto& [path, count] : requests_) requests[path] = count;
    }
    const std::lock_guard lock(mu_);
    return {{"origin", Origin()}, {"up", server_ != nullptr}, {"requests", requests}};
  }

 private:
  brae::sandbox::ControlPlane& plane_;
  std::mutex mu_;
  int port_ = 0;                             // guarded by mu_
  std::unique_ptr<httplib::Server> server_;  // guarded by mu_; none while switched off
  std::thread serving_;
  std::mutex count_mu_;
  std::map<std::string, int> requests_;  // guarded by count_mu_
};

}  // namespace

int main(int argc, char** argv) {
  std::string blob_path;
  std::string port_text;
  std::string policy_key_path;
  std::string keys_dir;
  brae::base::FlagSet flags(argc > 0 ? argv[0] : "brae-sandbox");
  flags.String(&blob_path, "blob", "", "a sealed configuration blob to serve at /brae.bin");
  flags.String(&port_text, "port", "0", "the port on 127.0.0.1; 0 picks a free one");
  flags.String(&keys_dir, "keys", "", "the development keys (tools/sandbox/keys); none: no nodes run");
  flags.String(&policy_key_path, "policy-key", "", "the Ed25519 key (PEM) that signs policy packs; none: no packs");
  std::string origins_text;
  flags.String(&origins_text, "origins", "0",
               "more origins of the control plane on their own ports, each switchable off at run time");
  const auto parsed = flags.Parse({argv + std::min(argc, 1), argv + argc});
  if (parsed.outcome != brae::base::FlagSet::Outcome::kOk) {
    if (parsed.outcome == brae::base::FlagSet::Outcome::kError) std::cerr << parsed.error << '\n';
    std::cerr << flags.Usage();
    return parsed.outcome == brae::base::FlagSet::Outcome::kHelp ? 0 : 2;
  }

  std::string policy_seed;
  if (!policy_key_path.empty()) {
    auto seed = readSeed(policy_key_path);
    if (!seed.ok()) {
      brae::base::Diag(seed.error().Text());
      return 1;
    }
    policy_seed = std::move(*seed);
  }
  brae::sandbox::NodePlan nodes;
  std::unique_ptr<brae::nodedial::Service> node_service;
  if (!keys_dir.empty()) {
    auto planned = brae::sandbox::PlanNodes(keys_dir, kHysteria2);
    if (!planned.ok()) {
      brae::base::Diag("sandbox: " + planned.error().Text());
      return 1;
    }
    nodes = std::move(*planned);
    auto started = startNodes(nodes.config);
    if (!started.ok()) {
      brae::base::Diag("sandbox: nodes: " + started.error().Text());
      return 1;
    }
    node_service = std::move(*started);
  }
  std::map<std::string, std::unique_ptr<brae::sandbox::Gate>> gates;
  for (const auto& gated : nodes.gated) {
    auto gate = brae::sandbox::MakeGate(gated);
    if (auto err = gate->Set(brae::sandbox::Gate::Mode::kUp)) {
      brae::base::Diag(err.Text());
      return 1;
    }
    gates.emplace(gated.id, std::move(gate));
  }
  brae::sandbox::ControlPlane plane(nodes.nodes, "", [] { return std::chrono::system_clock::now(); },
                                    std::move(policy_seed));
  httplib::Server server;
  server.set_keep_alive_timeout(1);
  plane.Mount(server);
  if (!blob_path.empty()) mountMirror(server, blob_path);

  const int wanted = std::atoi(port_text.c_str());
  const int port = wanted > 0 ? (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1)
                              : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    brae::base::Diag("sandbox: no port on 127.0.0.1 (" + port_text + ")");
    return 1;
  }
  // The development provisioning probes nodes with this address; a node answers through it.
  httplib::Server probe;
  probe.set_keep_alive_timeout(1);
  probe.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  const bool probing = probe.bind_to_port("127.0.0.1", kProbePort);
  if (!probing) brae::base::Diag("sandbox: 127.0.0.1:" + std::to_string(kProbePort) + " is taken; node probes fail");
  std::thread probe_serving([&probe, probing] {
    if (probing) probe.listen_after_bind();
  });

  std::vector<std::unique_ptr<ExtraOrigin>> extra;
  for (int i = 0; i < std::clamp(std::atoi(origins_text.c_str()), 0, 16); ++i) {
    extra.push_back(std::make_unique<ExtraOrigin>(plane));
    if (!extra.back()->Switch(true)) {
      brae::base::Diag("sandbox: no port on 127.0.0.1 for another origin");
      return 1;
    }
  }
  // Sandbox only: "POST /sandbox/origin?n=1&up=0" switches the first extra origin off.
  server.Post("/sandbox/origin", [&extra](const httplib::Request& req, httplib::Response& res) {
    const int n = std::atoi(req.get_param_value("n").c_str());
    if (n < 1 || n > static_cast<int>(extra.size())) {
      res.status = 404;
      return;
    }
    const bool up = req.get_param_value("up") != "0";
    res.status = extra[static_cast<std::size_t>(n - 1)]->Switch(up) ? 204 : 500;
  });
  // Sandbox only: "GET /sandbox/origin?n=1" tells whether that origin serves and what it got.
  server.Get("/sandbox/origin", [&extra](const httplib::Request& req, httplib::Response& res) {
    const int n = std::atoi(req.get_param_value("n").c_str());
    if (n < 1 || n > static_cast<int>(extra.size())) {
      res.status = 404;
      return;
    }
    res.set_content(extra[static_cast<std::size_t>(n - 1)]->Describe().dump(), "application/json");
  });

  // Sandbox only: "POST /sandbox/node?id=sg-01&mode=refuse" stops the node: its entry refuses
  // connections (TCP) or answers "port unreachable" (UDP); "stall" takes everything and never
  // answers (for a Hysteria2 node: its UDP is blocked); "up" serves again.
  server.Post("/sandbox/node", [&gates](const httplib::Request& req, httplib::Response& res) {
    const auto gate = gates.find(req.get_param_value("id"));
    const auto mode = brae::sandbox::Gate::ParseMode(req.get_param_value("mode"));
    if (gate == gates.end() || !mode) {
      res.status = 404;
      return;
    }
    res.status = gate->second->Set(*mode) ? 500 : 204;
  });

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  plane.SetPublicBase(origin);
  std::cout << "api: " << origin << '\n';
  if (!blob_path.empty()) std::cout << "mirror: " << origin << "/brae.bin" << '\n';
  for (const auto& node : nodes.nodes) {
    std::cout << "node: " << node.spec.id << " " << node.spec.protocols.front() << " " << node.spec.entry << '\n';
  }
  for (std::size_t i = 0; i < extra.size(); ++i) std::cout << "origin: " << i + 1 << " " << extra[i]->Origin() << '\n';
  std::cout << std::flush;
  std::thread serving([&server] { server.listen_after_bind(); });

  const auto signals = std::make_shared<brae::base::Chan<int>>(1);
  auto notifier = brae::platform::SignalNotifier::Start(signals);
  if (notifier.ok()) signals->Recv();
  server.stop();
  serving.join();
  extra.clear();
  if (probing) probe.stop();
  probe_serving.join();
  gates.clear();
  if (node_service) (void)node_service->Close();
  return 0;
}
