/*
 * Shared machinery of the throughput benches: child processes with their own log and optional
 * network namespace, port probing, a netem link between two namespaces, and the measured transfer.
 * A transfer follows a small protocol: the dialer sends an 8-byte big-endian length, waits for a
 * one-byte go-ahead from Drain, pushes that many bytes, then waits for a one-byte receipt.
 * DialAndPush times only the part between the two answers. Measure runs one transfer on the
 * io_context and adds this process's CPU time to that of the path's children; RunRounds repeats
 * this over all paths, and PrintTable reports medians.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/tcp_stream.h"

namespace brae::bench {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using StreamResult = base::Result<std::unique_ptr<core::Stream>>;
// Errors come back in a tuple instead of being thrown, so each step turns them into a base::Error.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// 256 KiB is both the write unit of the sender and the read buffer of the sink.
constexpr std::size_t kChunk = 256 * 1024;
constexpr double kMiB = 1024.0 * 1024;

// Sums user and system time of every thread of this process. Children are not included, which is
// why Measure adds them by hand.
double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Takes the upper middle for an even count: for {1, 2, 3, 4} it returns 3. The input must not be
  // empty.
  return values[values.size() / 2];
}

// Whether some socket in the child's network namespace holds `port` (listens on it, for TCP).
bool PortHeld(pid_t pid, const char* table, std::uint16_t port, bool listening) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
  std::string line;
  std::getline(in, line);  // the header
  char wanted[8];
  // The local address field ends in the port as four uppercase hex digits: port 8080 gives
  // ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (!local.ends_with(wanted)) continue;
    // "0A" is the TCP LISTEN state in the kernel's table; for UDP any bound socket counts.
    if (!listening || state == "0A") return true;
  }
  return false;
}

bool WaitForPort(ChildProcess& child, const char* table, std::uint16_t port, bool listening,
                 std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    // A child that has died ends the wait at once instead of running out the bound.
    if (!child.Running()) return false;
    if (PortHeld(child.pid(), table, port, listening)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Asks the kernel for a free loopback port by binding to port 0, then closes the socket so the
// caller can bind the port itself. Returns 0 if any step fails.
std::uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

StreamResult WrapSocket(std::shared_ptr<tcp::socket> socket, const tcp::endpoint& peer) {
  std::error_code ignored;
  // Turns off Nagle so the one-byte answers of the protocol are not held back; a failure to set it
  // is ignored.
  socket->set_option(tcp::no_delay(true), ignored);
  std::ostringstream name;
  name << peer;
  return std::unique_ptr<core::Stream>(std::make_unique<core::TcpStream>(std::move(socket), name.str()));
}

asio::awaitable<base::Result<double>> DialAndPush(const Path& path, std::size_t bytes,
                                                  std::function<void()> started) {
  auto stream = co_await path.dial();
  if (!stream) co_return stream.error();
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  std::array<std::uint8_t, 8> header{};
  for (std::size_t i = 0; i < header.size(); ++i) {
    // Big-endian: i = 0 takes bits 56 to 63, so 32 MiB (0x2000000) is sent as 00 00 00 00 02 00 00
    // 00.
    header[i] = static_cast<std::uint8_t>(bytes >> (56 - 8 * i));
  }
  std::uint8_t answer = 0;
  if (auto err = co_await (*stream)->WriteAll(header)) co_return base::Error::Wrap("sending the length", err);
  if (auto ready = co_await (*stream)->ReadSome(std::span(&answer, 1)); !ready) {
    co_return base::Error::Wrap("waiting for the sink", ready.error());
  }
  // CPU time is sampled here, after the dial and the handshake, so it covers the same span as the
  // clock.
  started();
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    // The last chunk may be short: 300 KiB goes out as 256 KiB, then 44 KiB.
    const std::size_t size = std::min(kChunk, bytes - sent);
    if (auto err = co_await (*stream)->WriteAll(std::span(chunk.data(), size))) {
      co_return base::Error::Wrap("sending", err);
    }
  }
  // Stopping the clock only at the sink's receipt counts bytes still in flight, not only those
  // handed to the stream.
  if (auto done = co_await (*stream)->ReadSome(std::span(&answer, 1)); !done) {
    co_return base::Error::Wrap("waiting for the sink's receipt", done.error());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (*stream)->Close();
  co_return seconds;
}

asio::awaitable<void> DrainOwned(std::unique_ptr<core::Stream> stream) {
  co_await Drain(*stream);
}

// use_future needs a default-constructible result.
asio::awaitable<std::optional<base::Result<double>>> Boxed(asio::awaitable<base::Result<double>> inner) {
  co_return co_await std::move(inner);
}

// The error's text with the texts of its causes.
std::string FullText(const base::Error& error) {
  std::string text = error.Text();
  for (auto cause = error.Cause(); cause; cause = cause.Cause()) {
    // A cause whose text already appears in the message is left out, so wrapped errors do not
    // repeat themselves.
    if (text.find(cause.Text()) == std::string::npos) text += ": " + cause.Text();
  }
  return text;
}

base::Result<Sample> Measure(asio::io_context& io, const Path& path, std::size_t bytes) {
  auto cpu = [&path] {
    double total = SelfCpuSeconds();
    // A null child, one that was never started, adds nothing.
    for (const ChildProcess* child : path.children) total += child != nullptr ? child->CpuSeconds() : 0;
    return total;
  };
  double before = 0;
  // Blocks this thread on the future until the coroutine has finished on one of io's threads.
  auto seconds = *asio::co_spawn(io, Boxed(DialAndPush(path, bytes, [&] { before = cpu(); })),
                                 asio::use_future)
                      .get();
  if (!seconds) return seconds.error();
  // The CPU difference spans from the go-ahead to just after the receipt.
  return Sample{*seconds, cpu() - before};
}

class SinkHandler final : public core::Handler {
 public:
  asio::awaitable<void> HandleStream(std::unique_ptr<core::Stream> client, core::Address) override {
    // Runs the same Drain protocol as the plain sink, so a path through our server answers the
    // dialer the same way.
    co_await Drain(*client);
    client->Close();
  }
  // Datagram sessions are accepted and dropped at once.
  asio::awaitable<void> HandlePackets(std::unique_ptr<core::PacketConn>) override { co_return; }
};

}  // namespace

fs::path ReferenceBinary() {
  const char* peers = std::getenv("BRAE_TEST_PEERS");
  // BRAE_TEST_PEERS overrides the install root; the binary is looked for under its bin directory.
  return fs::path(peers != nullptr ? peers : "/opt/brae-test-peers") / "bin" / "xray";
}

fs::path FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  // Empty PATH entries are skipped and the first executable match wins; an empty path means no
  // match was found.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& log, int netns)
    : log_(log) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  // The pointers refer into the copy `args`, which lives past fork, so execv gets NUL-terminated
  // strings that stay valid.
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const std::string logPath = log.string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // quits at once.
    if (::getppid() != parent) ::_exit(127);
    // Joins the given namespace before exec, so the program and every socket it binds live there;
    // exit code 126 marks a failed setns.
    if (netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) ::_exit(126);
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The dup2 copies do not keep O_CLOEXEC, so the log stays open as stdout and stderr after
    // exec, while the original descriptor closes.
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // A child that has already been reaped is not signalled or waited for again.
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  // WNOHANG reaps the child if it has exited, without blocking; after that, exited_ keeps later
  // calls from touching the pid.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

int ChildProcess::Wait() {
  if (pid_ <= 0 || exited_) return -1;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, 0);
  exited_ = true;
  // Returns the exit code for a normal exit, and -1 for a signal, a failed wait or a child already
  // reaped.
  return done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double ChildProcess::CpuSeconds() const {
  if (pid_ <= 0 || exited_) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  double ticks = 0;
  // The fields after ')' start at number 3, the state. utime and stime are fields 14 and 15,
  // counted in clock ticks.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14 || index == 15) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
  }
  // Dividing by the tick rate gives seconds: 250 ticks at 100 per second are 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string ChildProcess::LogTail(std::size_t count) const {
  std::ifstream in(log_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string tail;
  // With 30 lines and a count of 10, this starts at index 20; when there are fewer lines than the
  // count, all are kept.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    tail += "\n    | " + lines[i];
  }
  return tail;
}

base::Result<std::unique_ptr<NetemLink>> NetemLink::Make(const fs::path& logs,
                                                        const std::vector<std::string>& netem) {
  // Checked first, so a run without root fails with a message before any namespace is changed.
  if (::geteuid() != 0) return base::Error("the delayed link needs root (network namespaces, tc)");
  const fs::path ip = FindProgram("ip");
  const fs::path tc = FindProgram("tc");
  const fs::path sleep = FindProgram("sleep");
  if (ip.empty() || tc.empty() || sleep.empty()) {
    return base::Error("the delayed link needs ip, tc and sleep on PATH");
  }
  // Moves the calling thread into a fresh network namespace, which becomes the near side; threads
  // and children it makes afterwards start there too.
  if (::unshare(CLONE_NEWNET) != 0) return base::Error("unshare(CLONE_NEWNET) failed");
  // The far namespace is made on a thread of its own, so this one stays where it is.
  int far = -1;
  // The helper thread unshares again and opens a descriptor to its new namespace; the descriptor
  // keeps that namespace alive after the thread ends.
  std::thread([&far] {
    if (::unshare(CLONE_NEWNET) == 0) far = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  if (far < 0) return base::Error("no namespace for the far side");
  // A sleeping process in the far namespace gives `ip link set ... netns` a pid to move the veth
  // end to.
  auto holder = std::make_unique<ChildProcess>(std::vector<std::string>{sleep.string(), "infinity"},
                                               logs / "holder.log", far);
  std::unique_ptr<NetemLink> link(new NetemLink(far, std::move(holder)));

  // Builds, for example, "tc qdisc add dev brae-near root netem delay 25ms loss 0.5%" from the
  // given netem arguments.
  auto qdisc = [&](const char* device) {
    std::vector<std::string> argv{tc.string(), "qdisc", "add", "dev", device, "root", "netem"};
    argv.insert(argv.end(), netem.begin(), netem.end());
    return argv;
  };
  const std::string holderPid = std::to_string(link->holder_->pid());
  struct Step {
    std::vector<std::string> argv;
    bool far;
  };
  // Order matters here. The veth pair is made on the near side and its far end is moved by pid
  // before the far steps address it and bring it up. Netem goes on both ends, so each direction
  // gets the delay and the loss.
  const std::vector<Step> steps{
      {{ip.string(), "link", "set", "lo", "up"}, false},
      {{ip.string(), "link", "add", "brae-near", "type", "veth", "peer", "name", "brae-far"}, false},
      {{ip.string(), "link", "set", "brae-far", "netns", holderPid}, false},
      {{ip.string(), "addr", "add", "10.77.0.1/24", "dev", "brae-near"}, false},
      {{ip.string(), "link", "set", "brae-near", "up"}, false},
      {{ip.string(), "link", "set", "lo", "up"}, true},
      {{ip.string(), "addr", "add", std::string(kFarAddress) + "/24", "dev", "brae-far"}, true},
      {{ip.string(), "link", "set", "brae-far", "up"}, true},
      {qdisc("brae-near"), false},
      {qdisc("brae-far"), true}};
  for (const auto& step : steps) {
    // Each step opens the log with truncation, so on failure the log holds only that step's
    // output.
    ChildProcess command(step.argv, logs / "link.log", step.far ? far : -1);
    // The first step that does not exit with 0 ends setup, reporting its command line and log
    // tail; the partly built link is destroyed with `link`.
    if (command.Wait() != 0) {
      std::string text;
      for (const auto& arg : step.argv) text += (text.empty() ? "" : " ") + arg;
      return base::Error(text + " failed:" + command.LogTail());
    }
  }
  return link;
}

// Closing the descriptor drops this process's hold on the far namespace.
NetemLink::~NetemLink() { ::close(far_); }

void NetemLink::InFar(const std::function<void()>& work) const {
  // A short-lived thread joins the far namespace and runs `work` there, so sockets it creates
  // belong to that namespace while the calling thread stays on the near side.
  std::thread([&] {
    // Running `work` in the wrong namespace would measure the wrong link, so a failed setns
    // aborts.
    if (::setns(far_, CLONE_NEWNET) != 0) std::abort();
    work();
  }).join();
}

bool WaitForTcpPort(ChildProcess& child, std::uint16_t port, std::chrono::milliseconds bound) {
  // The port table is read through the child's own /proc entry: that is its network namespace.
  return WaitForPort(child, "tcp", port, true, bound);
}

bool WaitForUdpPort(ChildProcess& child, std::uint16_t port, std::chrono::milliseconds bound) {
  // For UDP a socket bound to the port is enough, since there is no listening state.
  return WaitForPort(child, "udp", port, false, bound);
}

std::uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }
std::uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }

ScratchDir::ScratchDir(const std::string& prefix)
    : path_(fs::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
  fs::create_directories(path_);
  // Only the owner may enter the directory, which holds the private key.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Errors are swallowed so the destructor never throws.
  fs::remove_all(path_, ignored);
}

fs::path ScratchDir::Write(const std::string& name, const std::string& text) const {
  const fs::path file = path_ / name;
  // The temporary stream flushes and closes at the end of the statement, so the file is complete
  // when its path is returned.
  std::ofstream(file) << text;
  return file;
}

void RunOn(asio::io_context& io, const std::function<void()>& work) {
  std::promise<void> done;
  // The caller blocks until `work` has run on one of io's threads. The promise and `work` are
  // captured by reference, which holds because the wait does not return earlier.
  asio::post(io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

asio::awaitable<StreamResult> DialTcp(tcp::endpoint target) {
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  auto [ec] = co_await socket->async_connect(target, kNoThrow);
  if (ec) co_return base::Error("connect: " + ec.message());
  co_return WrapSocket(std::move(socket), target);
}

asio::awaitable<StreamResult> DialSocks5(tcp::endpoint proxy, tcp::endpoint target) {
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  auto [ec] = co_await socket->async_connect(proxy, kNoThrow);
  if (ec) co_return base::Error("socks5: connect: " + ec.message());
  // Version 5, one method offered, method 0.
  const std::array<std::uint8_t, 3> greeting{5, 1, 0};  // one method: no authentication
  std::array<std::uint8_t, 2> method{};
  std::tie(ec, std::ignore) = co_await asio::async_write(*socket, asio::buffer(greeting), kNoThrow);
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(*socket, asio::buffer(method), kNoThrow);
  if (ec || method[0] != 5 || method[1] != 0) co_return base::Error("socks5: no method agreed");

  // Only IPv4 targets work here: to_v4 throws for any other address.
  const auto ip = target.address().to_v4().to_bytes();
  // The CONNECT request is version 5, command 1, reserved 0, address type 1, four address bytes,
  // then the port in network order.
  const std::array<std::uint8_t, 10> request{5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3],
                                             static_cast<std::uint8_t>(target.port() >> 8),
                                             static_cast<std::uint8_t>(target.port() & 0xff)};
  std::array<std::uint8_t, 4> head{};
  std::tie(ec, std::ignore) = co_await asio::async_write(*socket, asio::buffer(request), kNoThrow);
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(*socket, asio::buffer(head), kNoThrow);
  if (ec || head[0] != 5 || head[1] != 0) co_return base::Error("socks5: CONNECT refused");
  // The bound address that ends the reply is of no use here.
  std::size_t rest = 0;
  // After the 4-byte head, the bound address follows by type: 1 is IPv4 (4 bytes), 4 is IPv6 (16
  // bytes), and 3 is a length byte followed by a name. Each type adds a 2-byte port. For an
  // unknown type, nothing more is read.
  if (head[3] == 1) rest = 4 + 2;
  else if (head[3] == 4) rest = 16 + 2;
  else if (head[3] == 3) {
    std::uint8_t length = 0;
    std::tie(ec, std::ignore) = co_await asio::async_read(*socket, asio::buffer(&length, 1), kNoThrow);
    rest = std::size_t{length} + 2;
  }
  // 257 bytes fit the longest case, a 255-byte name plus the port.
  std::array<std::uint8_t, 257> bound{};
  if (!ec) {
    std::tie(ec, std::ignore) = co_await asio::async_read(*socket, asio::buffer(bound.data(), rest), kNoThrow);
  }
  if (ec) co_return base::Error("socks5: reply: " + ec.message());
  // The stream is named after the proxy, not the final target.
  co_return WrapSocket(std::move(socket), proxy);
}

asio::awaitable<void> Drain(core::Stream& stream) {
  std::vector<std::uint8_t> buffer(kChunk);
  std::array<std::uint8_t, 8> header{};
  // A failed read before the full header ends the drain without an answer.
  for (std::size_t got = 0; got < header.size();) {
    auto n = co_await stream.ReadSome(std::span(header).subspan(got));
    if (!n) co_return;
    got += *n;
  }
  std::uint64_t length = 0;
  // Big-endian, the inverse of DialAndPush's header.
  for (const std::uint8_t byte : header) length = (length << 8) | byte;
  const std::uint8_t ready = 1;
  if (co_await stream.WriteAll(std::span(&ready, 1))) co_return;
  for (std::uint64_t got = 0; got < length;) {
    // Reads at most one buffer at a time and never past the announced length, so the receipt goes
    // out right after the last byte.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - got));
    auto n = co_await stream.ReadSome(std::span(buffer.data(), want));
    if (!n) co_return;
    got += *n;
  }
  // 2 marks the receipt; DialAndPush accepts any single byte.
  const std::uint8_t done = 2;
  if (co_await stream.WriteAll(std::span(&done, 1))) co_return;
  // The sender closes once it has the receipt; nothing more is read.
  while ((co_await stream.ReadSome(buffer)).ok()) {
  }
}

asio::awaitable<void> ServeSink(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    // Returns when accepting fails, as when the acceptor is closed at shutdown.
    if (ec) co_return;
    const auto peer = socket.remote_endpoint(ec);
    auto stream = WrapSocket(std::make_shared<tcp::socket>(std::move(socket)), peer);
    // Each connection is drained in its own detached coroutine, so the loop goes straight back to
    // accepting.
    asio::co_spawn(acceptor.get_executor(), DrainOwned(std::move(*stream)), asio::detached);
  }
}

std::shared_ptr<core::Handler> MakeSinkHandler() { return std::make_shared<SinkHandler>(); }

base::Error RunRounds(asio::io_context& io, std::vector<Path>& paths, int rounds, std::size_t bytes) {
  for (int round = 0; round < rounds; ++round) {
    for (auto& path : paths) {
      // A path with a note and no samples never started and is skipped. A path that failed after
      // some rounds has its dial cleared but keeps its samples.
      if (!path.dial || (!path.note.empty() && path.samples.empty())) continue;
      auto sample = Measure(io, path, bytes);
      if (sample) {
        path.samples.push_back(*sample);
        continue;
      }
      // A failure on an essential path ends the whole run. Any other failure is recorded along
      // with its children's log tails, and the path is skipped in later rounds.
      if (path.essential) return base::Error::Wrap(path.name, sample.error());
      path.note = "failed: " + FullText(sample.error());
      for (const auto* child : path.children) path.note += child != nullptr ? child->LogTail() : "";
      path.dial = nullptr;
    }
  }
  return {};
}

void PrintTable(const std::vector<Path>& paths, std::size_t bytes, const std::string& plain) {
  const double mib = static_cast<double>(bytes) / kMiB;
  // The rate is size over median time: 32 MiB in a median of 0.5 s gives 64.0 MiB/s.
  auto rate = [&](const std::string& name) -> std::optional<double> {
    for (const auto& path : paths) {
      if (path.name != name || path.samples.empty()) continue;
      std::vector<double> seconds;
      for (const auto& sample : path.samples) seconds.push_back(sample.seconds);
      return mib / Median(seconds);
    }
    return std::nullopt;
  };
  auto ratio = [](std::optional<double> value, std::optional<double> base) {
    char text[32] = "-";
    // Prints "-" when either side has no samples, for example when the reference pair did not run.
    if (value && base && *base > 0) std::snprintf(text, sizeof text, "%.3f", *value / *base);
    return std::string(text);
  };
  std::printf("%-20s %10s %9s %12s %10s\n", "path", "MiB/s", "vs plain", "vs ref pair", "CPU s/GiB");
  for (const auto& path : paths) {
    if (path.samples.empty()) {
      std::printf("%-20s not run: %s\n", path.name.c_str(), path.note.c_str());
      continue;
    }
    std::vector<double> cpu;
    for (const auto& sample : path.samples) cpu.push_back(sample.cpu);
    const auto mine = rate(path.name);
    // CPU s/GiB scales the median CPU seconds to 1 GiB: 0.1 s for 32 MiB gives 0.1 / (32 / 1024) =
    // 3.20.
    std::printf("%-20s %10.1f %9s %12s %10.2f\n", path.name.c_str(), *mine,
                ratio(mine, rate(plain)).c_str(), ratio(mine, rate(path.reference)).c_str(),
                Median(cpu) / (mib / 1024));
    // A path that failed after some rounds shows its results and then why it stopped.
    if (!path.note.empty()) std::printf("%-20s   (then %s)\n", "", path.note.c_str());
  }
}

void SmallTransfersUnlessTold(int argc, char** argv, std::size_t& mib, int& rounds) {
  bool sized = false, counted = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    sized = sized || arg.starts_with("--mib=");
    counted = counted || arg.starts_with("--rounds=");
  }
  // Only values the caller did not set are lowered: "--rounds=5" keeps 5 rounds but still gets 32
  // MiB.
  if (!sized) mib = 32;
  if (!counted) rounds = 1;
}

base::Result<FarSide> FarSide::Make(bool netem, const std::filesystem::path& logs) {
  FarSide far;
  // Without netem, the default FarSide is returned and nothing is built.
  if (!netem) return far;
  auto made = NetemLink::Make(logs, {"delay", "25ms", "loss", "0.5%"});
  if (!made) return made.error();
  far.link = std::move(*made);
  far.host = NetemLink::kFarAddress;
  // Callers pass this descriptor on so that children can be started in the far namespace.
  far.netns = far.link->farNamespace();
  return far;
}

}  // namespace brae::bench
