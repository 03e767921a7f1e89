// Single-stream TCP throughput through the TUN forwarder against the same path through the
// entry port without it, in one run.
//
//   tun_bench [--mib=N] [--rounds=N]
//
// Root only: it creates two network namespaces joined by a veth pair. In the program's
// namespace run the entry listener and a core whose direct outbound is bound to the veth (the
// node side); a source in the other namespace sends N MiB on every connection. The two ways:
//   entry   the client makes a SOCKS5 CONNECT to the entry port
//   tun     the client connects to the source's address; the forwarder carries it to the
//           entry port
// Each round runs both; medians are reported, with tun as a share of entry.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "entry/dial.h"
#include "tunfwd/forwarder.h"
#include "tunfwd/netns_rig_test.h"

namespace {

using namespace brae;
using Clock = std::chrono::steady_clock;

constexpr int kSourcePort = 9000;
constexpr std::size_t kBufferSize = 256 * 1024;

// Sends `bytes` on every accepted connection, then closes it; in the remote namespace.
class Source {
 public:
  Source(const std::string& ns, std::size_t bytes) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, ns, bytes, &ready] {
      const tunfwd::testing::InNamespace inside(ns);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kSourcePort);
      const bool bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         ::listen(fd_, 8) == 0;
      ready = inside.entered() && bound ? 1 : -1;
      if (ready < 0) return;
      const std::vector<char> chunk(kBufferSize, 'x');
      while (true) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        for (std::size_t sent = 0; sent < bytes;) {
          const auto n = ::send(conn, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(conn);
      }
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok_ = ready > 0;
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Reads a connection to its end; MB/s, or a negative number when it fell short.
double direct(std::size_t bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSourcePort);
  ::inet_pton(AF_INET, tunfwd::testing::kRemoteAddress.c_str(), &to.sin_addr);
  const auto start = Clock::now();
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::vector<char> buffer(kBufferSize);
    while (true) {
      const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  const std::chrono::duration<double> took = Clock::now() - start;
  return got == bytes ? static_cast<double>(bytes) / 1e6 / took.count() : -1;
}

double throughEntry(int port, std::size_t bytes) {
  const auto start = Clock::now();
  auto stream = entry::DialStream(base::Context::Background(), port,
                                  tunfwd::testing::kRemoteAddress + ":" + std::to_string(kSourcePort));
  if (!stream.ok()) return -1;
  std::vector<std::uint8_t> buffer(kBufferSize);
  std::size_t got = 0;
  while (true) {
    auto n = stream->Read(buffer);
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  return got == bytes ? static_cast<double>(bytes) / 1e6 / took.count() : -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int argument(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(name + "=", 0) == 0) return std::atoi(arg.c_str() + name.size() + 1);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const auto bytes = static_cast<std::size_t>(argument(argc, argv, "--mib", 512)) << 20;
  const int rounds = argument(argc, argv, "--rounds", 5);
  tunfwd::testing::Namespaces ns;
  if (const auto why = ns.Create(); !why.empty()) {
    std::fprintf(stderr, "tun_bench: %s\n", why.c_str());
    return 1;
  }
  const Source source(ns.remote, bytes);
  const tunfwd::testing::InNamespace inside(ns.tun);
  tunfwd::testing::NodeSide node;
  if (!source.ok() || !inside.entered() || !node.Start(ns.physical).empty()) {
    std::fprintf(stderr, "tun_bench: the namespaces could not be set up\n");
    return 1;
  }
  const int port = node.listener->Port();
  std::vector<double> entry_rates;
  std::vector<double> tun_rates;
  for (int round = 0; round < rounds; ++round) {
    entry_rates.push_back(throughEntry(port, bytes));
    auto forwarder = tunfwd::Forwarder::Open(port, {});
    if (!forwarder.ok()) {
      std::fprintf(stderr, "tun_bench: %s\n", forwarder.error().Text().c_str());
      return 1;
    }
    tun_rates.push_back(direct(bytes));
    [[maybe_unused]] auto closed = (*forwarder)->Close();
    std::printf("round %d: entry %.0f MB/s, tun %.0f MB/s\n", round + 1, entry_rates.back(), tun_rates.back());
  }
  const double entry_median = median(entry_rates);
  const double tun_median = median(tun_rates);
  std::printf("%zu MiB single stream, medians of %d: entry %.0f MB/s, tun %.0f MB/s (%.0f %%)\n", bytes >> 20,
              rounds, entry_median, tun_median, entry_median > 0 ? 100 * tun_median / entry_median : 0);
  return 0;
}
