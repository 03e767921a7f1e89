// The local development service: plays the outside world on 127.0.0.1 for a development build.
// One loopback HTTP server carries the control plane ("/v1/..."), the payment pages it links
// to, and, given a sealed configuration blob, the mirror at "/brae.bin".
//
//   brae-sandbox [-blob brae.bin] [-port 0] [-policy-key policy-signing.pem]
//
// Prints its origin on standard output and runs until interrupted.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "base/chan.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "control_plane.h"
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

}  // namespace

int main(int argc, char** argv) {
  std::string blob_path;
  std::string port_text;
  std::string policy_key_path;
  brae::base::FlagSet flags(argc > 0 ? argv[0] : "brae-sandbox");
  flags.String(&blob_path, "blob", "", "a sealed configuration blob to serve at /brae.bin");
  flags.String(&port_text, "port", "0", "the port on 127.0.0.1; 0 picks a free one");
  flags.String(&policy_key_path, "policy-key", "", "the Ed25519 key (PEM) that signs policy packs; none: no packs");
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
  brae::sandbox::ControlPlane plane({}, "", [] { return std::chrono::system_clock::now(); }, std::move(policy_seed));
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
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  plane.SetPublicBase(origin);
  std::cout << "api: " << origin << '\n';
  if (!blob_path.empty()) std::cout << "mirror: " << origin << "/brae.bin" << '\n';
  std::cout << std::flush;
  std::thread serving([&server] { server.listen_after_bind(); });

  const auto signals = std::make_shared<brae::base::Chan<int>>(1);
  auto notifier = brae::platform::SignalNotifier::Start(signals);
  if (notifier.ok()) signals->Recv();
  server.stop();
  serving.join();
  return 0;
}
