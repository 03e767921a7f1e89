// The local development service: plays the outside world on 127.0.0.1 for a development build.
// One loopback HTTP server carries the control plane ("/v1/..."), the payment pages it links
// to, and, given a sealed configuration blob, the mirror at "/brae.bin".
//
//   brae-sandbox [-blob brae.bin] [-port 0]
//
// Prints its origin on standard output and runs until interrupted.

#include <httplib.h>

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

}  // namespace

int main(int argc, char** argv) {
  std::string blob_path;
  std::string port_text;
  brae::base::FlagSet flags(argc > 0 ? argv[0] : "brae-sandbox");
  flags.String(&blob_path, "blob", "", "a sealed configuration blob to serve at /brae.bin");
  flags.String(&port_text, "port", "0", "the port on 127.0.0.1; 0 picks a free one");
  const auto parsed = flags.Parse({argv + std::min(argc, 1), argv + argc});
  if (parsed.outcome != brae::base::FlagSet::Outcome::kOk) {
    if (parsed.outcome == brae::base::FlagSet::Outcome::kError) std::cerr << parsed.error << '\n';
    std::cerr << flags.Usage();
    return parsed.outcome == brae::base::FlagSet::Outcome::kHelp ? 0 : 2;
  }

  brae::sandbox::ControlPlane plane({}, "", [] { return std::chrono::system_clock::now(); });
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
