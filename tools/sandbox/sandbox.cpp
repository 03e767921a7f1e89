// The local development service: plays the outside world on 127.0.0.1 for a development build.
// So far it is a configuration mirror that serves a sealed document at "/brae.bin".
//
//   brae-sandbox -blob brae.bin [-mirror-port 0]
//
// Prints the mirror's URL on standard output and runs until interrupted.

#include <httplib.h>

#include <iostream>
#include <memory>

#include "base/chan.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::string blob_path;
  std::string port_text;
  brae::base::FlagSet flags(argc > 0 ? argv[0] : "brae-sandbox");
  flags.String(&blob_path, "blob", "", "the sealed configuration blob the mirror serves");
  flags.String(&port_text, "mirror-port", "0", "the mirror's port on 127.0.0.1; 0 picks a free one");
  const auto parsed = flags.Parse({argv + std::min(argc, 1), argv + argc});
  if (parsed.outcome != brae::base::FlagSet::Outcome::kOk || blob_path.empty()) {
    if (parsed.outcome == brae::base::FlagSet::Outcome::kError) std::cerr << parsed.error << '\n';
    std::cerr << flags.Usage();
    return parsed.outcome == brae::base::FlagSet::Outcome::kHelp ? 0 : 2;
  }

  httplib::Server mirror;
  // Read at every request, so a document published again is served at once.
  mirror.Get("/brae.bin", [&blob_path](const httplib::Request&, httplib::Response& res) {
    const auto blob = brae::base::ReadFile(blob_path);
    if (!blob.ok()) {
      res.status = 404;
      return;
    }
    res.set_content(*blob, "application/octet-stream");
  });
  const int wanted = std::atoi(port_text.c_str());
  const int port = wanted > 0 && mirror.bind_to_port("127.0.0.1", wanted) ? wanted : mirror.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    brae::base::Diag("sandbox: no port for the mirror");
    return 1;
  }
  std::cout << "mirror: http://127.0.0.1:" << port << "/brae.bin" << std::endl;
  std::thread serving([&mirror] { mirror.listen_after_bind(); });

  const auto signals = std::make_shared<brae::base::Chan<int>>(1);
  auto notifier = brae::platform::SignalNotifier::Start(signals);
  if (notifier.ok()) signals->Recv();
  mirror.stop();
  serving.join();
  return 0;
}
