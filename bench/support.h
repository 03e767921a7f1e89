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
// this goes, and the kernel kills it if the thread that made it ends first: make it on the
// main thread.
class ChildProcess {
 public:
  // `netns`, when not -1, is a network namespace (an open descriptor) the child runs in.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log, int netns = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for it to end: its exit status, or -1 when it did not exit normally.
  int Wait();
  // User plus system time spent so far, from /proc/PID/stat; 0 once it has gone.
  double CpuSeconds() const;
  // The last `count` lines of its output, each on a line of its own, indented.
  std::string LogTail(std::size_t count = 4) const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::filesystem::path log_;
};

// A delayed, lossy link for the wide-area runs (root only). This process moves into a network
// namespace of its own and a second one is made for the far side (the servers and the sink);
// a veth pair joins them, and netem on both ends delays and drops packets each way. Nothing
// outlives the process: both namespaces, and the link with them, go when it ends.
class NetemLink {
 public:
  // Call before any thread starts: the threads made later stay in this process's namespace.
  // `netem` are the arguments after "netem" for both ends, e.g. {"delay", "25ms", "loss", "0.5%"}.
  static base::Result<std::unique_ptr<NetemLink>> Make(const std::filesystem::path& logs,
                                                       const std::vector<std::string>& netem);
  ~NetemLink();
  NetemLink(const NetemLink&) = delete;
  NetemLink& operator=(const NetemLink&) = delete;

  // The far side's address, as this process reaches it.
  static constexpr const char* kFarAddress = "10.77.0.2";
  // The far namespace, for ChildProcess.
  int farNamespace() const { return far_; }
  // Runs `work` on a thread inside the far namespace and waits: the sockets it opens stay there.
  void InFar(const std::function<void()>& work) const;

 private:
  NetemLink(int far, std::unique_ptr<ChildProcess> holder) : far_(far), holder_(std::move(holder)) {}
  int far_;
  // A process parked in the far namespace: `ip link set ... netns` names a namespace by a PID.
  std::unique_ptr<ChildProcess> holder_;
};

// Where the servers and the sink run: on this machine's loopback, or across a NetemLink.
struct FarSide {
  // Made before any thread starts (the link moves this process into a namespace of its own);
  // `netem` false: loopback.
  static base::Result<FarSide> Make(bool netem, const std::filesystem::path& logs);

  std::unique_ptr<NetemLink> link;
  std::string host = "127.0.0.1";  // the far side's address, as this process reaches it
  int netns = -1;                  // the far namespace for ChildProcess, or -1
  // Runs `work` on the far side: the sockets it opens stay there.
  void Run(const std::function<void()>& work) const {
    if (link) link->InFar(work);
    else work();
  }
};

// Waits, polling /proc/PID/net for at most `bound`, until a socket in `child`'s network
// namespace listens on TCP `port` (or holds UDP `port`). False once the bound passes or the
// child has exited.
bool WaitForTcpPort(ChildProcess& child, std::uint16_t port,
                    std::chrono::milliseconds bound = std::chrono::seconds(10));
bool WaitForUdpPort(ChildProcess& child, std::uint16_t port,
                    std::chrono::milliseconds bound = std::chrono::seconds(10));

// For a slow (delayed, lossy) link: `mib` 32 and `rounds` 1 unless the command line set them.
void SmallTransfersUnlessTold(int argc, char** argv, std::size_t& mib, int& rounds);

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

// Runs `work` on one of `io`'s threads and waits for it: objects that live on an io_context
// are closed there, never beside its threads.
void RunOn(asio::io_context& io, const std::function<void()>& work);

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

struct Sample {
  double seconds = 0;
  double cpu = 0;
};

// One path through the benchmark and what it gave.
struct Path {
  using Dial = std::function<asio::awaitable<base::Result<std::unique_ptr<core::Stream>>>()>;
  std::string name;
  // The path this one is held against (the reference pair), empty for none.
  std::string reference;
  // Opens a stream to the sink; empty when the path cannot run, `note` says why.
  Dial dial;
  // The child processes the path goes through: their CPU time joins this process's.
  std::vector<ChildProcess*> children;
  // A failure here ends the run; on other paths it is noted and the path left out from then on.
  bool essential = false;
  std::vector<Sample> samples;
  std::string note;
};

// Runs every path once per round, in order, so noise from the rest of the machine spreads over
// all of them. `io` is run by other threads. The error of an essential path's failure.
base::Error RunRounds(asio::io_context& io, std::vector<Path>& paths, int rounds, std::size_t bytes);

// Prints the medians of each path: MiB/s, the ratio to the path named `plain`, the ratio to its
// reference, and CPU seconds per GiB. A path without samples prints its note instead.
void PrintTable(const std::vector<Path>& paths, std::size_t bytes, const std::string& plain);

}  // namespace brae::bench
