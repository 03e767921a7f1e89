#pragma once
// What the node protocol benchmarks share: the reference implementation run as a child process
// on loopback, a SOCKS5 dial to reach its client side, one bulk transfer protocol for every
// path, and the table the results are printed in.
//
// The transfer: the sender writes the bulk's length (8 bytes, big-endian) and waits for the
// sink's one-byte answer, so connection setup and handshakes stay out of the figure; then it
// starts the clock, sends the bulk and stops the clock when the sink's one-byte receipt
// arrives. No half-close: not every relay carries one through.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/adapter.h"

namespace brae::bench {

// Where scripts/install-test-peers.sh puts the reference implementation ($BRAE_TEST_PEERS
// overrides the folder).
std::filesystem::path ReferenceBinary();

// The first `name` on $PATH that can be run, or empty.
std::filesystem::path FindProgram(const std::string& name);

// A child process started without a shell, its output in `log`. It is killed and reaped when
// this goes, and the kernel kills it if the benchmark dies first.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // User plus system time spent so far, from /proc/PID/stat; 0 once it has gone.
  double CpuSeconds() const;
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::filesystem::path log_;
};

// Waits, polling for at most `bound`, until `child` answers on a TCP port of 127.0.0.1 (or
// holds a UDP one, which a second bind then finds taken). False once the bound passes or the
// child has exited.
bool WaitForTcpPort(ChildProcess& child, std::uint16_t port,
                    std::chrono::milliseconds bound = std::chrono::seconds(10));
bool WaitForUdpPort(ChildProcess& child, std::uint16_t port,
                    std::chrono::milliseconds bound = std::chrono::seconds(10));

// A free port on 127.0.0.1 at the time of asking.
std::uint16_t FreeTcpPort();
std::uint16_t FreeUdpPort();

// A private folder under the temporary directory, removed with everything in it when this goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to `name` in the folder and returns the file's path.
  std::filesystem::path Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// A stream to `target` through a SOCKS5 proxy without authentication.
asio::awaitable<base::Result<std::unique_ptr<core::Stream>>> DialSocks5(
    asio::ip::tcp::endpoint proxy, asio::ip::tcp::endpoint target);
// A plain TCP stream to `target`.
asio::awaitable<base::Result<std::unique_ptr<core::Stream>>> DialTcp(asio::ip::tcp::endpoint target);

// The sink's side of the transfer on any stream.
asio::awaitable<void> Drain(core::Stream& stream);
// Serves the sink side on every connection `acceptor` takes, until it is closed.
asio::awaitable<void> ServeSink(asio::ip::tcp::acceptor& acceptor);
// A Handler for our servers that drains every stream whatever its destination.
std::shared_ptr<core::Handler> MakeSinkHandler();

// The sender's side: the seconds the bulk of `bytes` took, or an error.
asio::awaitable<base::Result<double>> Push(core::Stream& stream, std::size_t bytes);

// One path through the benchmark: how to open a stream to the sink, and which child processes
// carry it (their CPU time joins this process's).
struct Path {
  std::string name;
  std::function<asio::awaitable<base::Result<std::unique_ptr<core::Stream>>>()> dial;
  std::vector<ChildProcess*> children;
};

struct Sample {
  double seconds = 0;
  double cpu = 0;
};

// Runs one transfer over `path` on `io` (run by other threads) and measures wall and CPU time.
base::Result<Sample> Measure(asio::io_context& io, const Path& path, std::size_t bytes);

// A path's samples, empty when it was not run (`note` says why), and the name of the row
// with the reference pair it is held against (empty for none).
struct Row {
  std::string name;
  std::string reference;
  std::vector<Sample> samples;
  std::string note;
};

// Prints the medians of each row: MiB/s, the ratio to the row named `plain`, the ratio to its
// reference pair's row, and CPU seconds per GiB. A row without samples prints its note instead.
void PrintTable(const std::vector<Row>& rows, std::size_t bytes, const std::string& plain);

}  // namespace brae::bench
