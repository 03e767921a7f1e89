// The time of POST "/api/connect" until the answer says connected, through the real program
// against the local sandbox service and its real nodes (the program as scripts/run.sh starts
// it, with the system proxy kept in a private GNOME keyfile), in two kinds of rounds:
//   cold   a fresh program with a fresh data folder, signed in as a guest, nothing warm
//   warm   one program: disconnect, wait until its spare connections are ready, connect
// Each figure is broken down by the phases the program reports in its connect answer. Then the
// footprint (resident memory and threads, by name): idle before the first connect, connected,
// and with many flows open through the live node.
//
//   connect_bench [--rounds=N] [--cold=N] [--flows=N] [--brae=PATH]
//
// --brae runs another build of the program (an older one, to compare) against this sandbox.
// The sandbox's ports are fixed: never run it beside another sandbox, e2e or kill test.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;
using brae::testing::ChildProcess;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;

// Thrown to end the run: the destructors stop the program and the sandbox on the way out.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string& what) { throw Failure(what); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A file descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Echoes every connection, all of them on one thread; stops with its owner.
class Echo {
 public:
  Echo() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM, 0));
    const int yes = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr = loopback(0);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4096) != 0) {
      die("echo: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;
  int port() const { return port_; }

 private:
  void run() {
    std::vector<Fd> conns;
    std::array<char, 4096> buffer{};
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
      for (const Fd& conn : conns) fds.push_back({conn.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        if (const int fd = ::accept(listener_.get(), nullptr, nullptr); fd >= 0) conns.emplace_back(fd);
      }
      std::vector<int> ended;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const auto got = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (got <= 0 || ::write(fds[i].fd, buffer.data(), static_cast<std::size_t>(got)) != got) ended.push_back(fds[i].fd);
      }
      std::erase_if(conns, [&](const Fd& conn) { return std::find(ended.begin(), ended.end(), conn.get()) != ended.end(); });
    }
  }

  Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool readExactly(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    const auto r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A flow through the program's SOCKS5 entry to the echo server, checked with one round trip.
std::optional<Fd> openFlow(int entryPort, int echoPort) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in addr = loopback(entryPort);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const std::string greet{5, 1, 0};
  const std::string request{5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(echoPort >> 8), static_cast<char>(echoPort & 0xff)};
  std::array<char, 10> reply{};
  if (!sendAll(fd.get(), greet) || !readExactly(fd.get(), reply.data(), 2)) return std::nullopt;
  if (!sendAll(fd.get(), request) || !readExactly(fd.get(), reply.data(), 10) || reply[1] != 0) return std::nullopt;
  std::array<char, 4> back{};
  if (!sendAll(fd.get(), "ping") || !readExactly(fd.get(), back.data(), back.size())) return std::nullopt;
  if (std::string_view(back.data(), back.size()) != "ping") return std::nullopt;
  return fd;
}

struct Footprint {
  long rssKB = 0, anonKB = 0, fileKB = 0, pssKB = 0;
  std::map<std::string, int> threads;  // name -> count
  int threadCount() const {
    int n = 0;
    for (const auto& [name, count] : threads) n += count;
    return n;
  }
};

Footprint footprintOf(int pid) {
  Footprint out;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    const auto value = [&line] { return std::atol(line.c_str() + line.find(':') + 1); };
    if (line.starts_with("VmRSS:")) out.rssKB = value();
    if (line.starts_with("RssAnon:")) out.anonKB = value();
    if (line.starts_with("RssFile:")) out.fileKB = value();
  }
  // Shared libraries' pages count in full in VmRSS; their proportional share is the Pss.
  std::ifstream rollup(proc / "smaps_rollup");
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) out.pssKB = std::atol(line.c_str() + 4);
  }
  std::error_code err;
  for (const auto& task : fs::directory_iterator(proc / "task", err)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++out.threads[name];
  }
  return out;
}

std::string threadList(const Footprint& f) {
  std::string text;
  for (const auto& [name, count] : f.threads) {
    if (!text.empty()) text += ", ";
    text += count > 1 ? name + " x" + std::to_string(count) : name;
  }
  return text;
}

// The files every run needs, the sandbox and its published configuration.
struct Setup {
  fs::path work;
  std::unique_ptr<ChildProcess> sandbox;
  std::string origin;

  Setup() = default;
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup() {
    sandbox.reset();
    std::error_code ignored;
    if (!work.empty()) fs::remove_all(work, ignored);
  }
};

std::map<std::string, std::string> envFor(const fs::path& home, const fs::path& bin) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"GSETTINGS_BACKEND", "keyfile"},
          {"PATH", bin.string()}};
}

void startSandbox(Setup& setup) {
  const fs::path keys = BRAE_SANDBOX_KEYS;
  setup.sandbox = std::make_unique<ChildProcess>(
      BRAE_SANDBOX,
      std::vector<std::string>{"-blob", (setup.work / "brae.bin").string(), "-keys", keys.string(), "-policy-key",
                               (keys / "policy-signing.pem").string()},
      envFor(setup.work / "sandbox-home", setup.work / "bin"));
  const auto announced = setup.sandbox->ReadLine(kBound);
  if (!announced || !announced->starts_with("api: ")) die("the sandbox did not start: " + setup.sandbox->Stderr());
  setup.origin = announced->substr(5);
  // The mirror's document, as scripts/run.sh publishes it.
  const Json doc{{"api", "https://api.brae.invalid"}, {"invite", setup.origin + "/i/"}, {"mirrors", Json::array()},
                 {"notice", "bench"}, {"serial", 1}};
  std::ofstream(setup.work / "doc.json") << doc.dump();
  ChildProcess publish(BRAE_PUBLISH,
                       {"-doc", (setup.work / "doc.json").string(), "-key", (keys / "config-signing-a.pem").string(),
                        "-blob-key", (keys / "blob.key").string(), "-out", (setup.work / "brae.bin").string()});
  if (publish.Wait(kBound) != 0) die("brae-publish failed: " + publish.Stderr());
}

// One running program and its control port.
class Program {
 public:
  Program(const Setup& setup, const fs::path& home, const std::string& binary)
      : home_(home), bin_(setup.work / "bin") {
    fs::create_directories(home / ".config");
    started_ = Clock::now();
    child_ = std::make_unique<ChildProcess>(
        binary, std::vector<std::string>{"-window=false", "-api", setup.origin, "-mirror", setup.origin + "/brae.bin"},
        envFor(home, bin_));
    const auto url = child_->ReadLine(kBound);
    if (!url || !url->starts_with("http://127.0.0.1:")) die("the program did not start: " + child_->Stderr());
    listening_ = Clock::now();
    port_ = std::atoi(url->c_str() + std::string_view("http://127.0.0.1:").size());
  }
  ~Program() {
    (void)post("/api/quit");
    if (!child_->Wait(kBound)) child_->Signal(SIGKILL);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int pid() const { return child_->Pid(); }
  Clock::duration untilListening() const { return listening_ - started_; }
  Clock::time_point started() const { return started_; }

  Json post(const std::string& path) const {
    httplib::Client control("127.0.0.1", port_);
    control.set_read_timeout(60, 0);
    const auto res = control.Post(path, {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}, "{}", "application/json");
    if (!res) return {};
    return Json::parse(res->body, nullptr, false);
  }

  Json state() const {
    httplib::Client control("127.0.0.1", port_);
    const auto res = control.Get("/api/state");
    if (!res || res->status != 200) return {};
    return Json::parse(res->body, nullptr, false);
  }

  // Polls the state until `pred` holds; the time it first held.
  Clock::time_point waitFor(const std::function<bool(const Json&)>& pred, const std::string& what,
                            std::chrono::seconds bound = 60s) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      const Json s = state();
      if (!s.is_discarded() && s.is_object() && pred(s)) return Clock::now();
      drainStderr();
      std::this_thread::sleep_for(5ms);
    }
    die("no " + what + " within the bound: " + state().dump() + "\n" + child_->Stderr());
  }

  // Keeps the program's standard error pipe from filling.
  void drainStderr() { (void)child_->Stderr(); }
  std::string stderrText() { return child_->Stderr(); }

  int entryPort() const {
    ChildProcess get("/usr/bin/gsettings", {"get", "org.gnome.system.proxy.socks", "port"}, envFor(home_, bin_));
    const auto line = get.ReadLine(kBound);
    (void)get.Wait(kBound);
    return line ? std::atoi(line->c_str()) : 0;
  }

 private:
  fs::path home_, bin_;
  std::unique_ptr<ChildProcess> child_;
  Clock::time_point started_, listening_;
  int port_ = 0;
};

// The phases of one connect: its answer's timings and the round trip the client saw.
struct Sample {
  double request = 0;
  Json timings;
};

Sample connectOnce(Program& program) {
  const auto start = Clock::now();
  const Json answer = program.post("/api/connect");
  const auto end = Clock::now();
  if (!answer.is_object() || !answer.value("ok", false)) {
    die("connect failed: " + answer.dump() + "\n" + program.stderrText());
  }
  return {ms(end - start), answer.value("timings", Json::object())};
}

bool signedIn(const Json& s) { return s.value("signed_in", false) && s.contains("lines") && !s["lines"].empty(); }

int sparesOf(const Json& s) { return s.contains("status") ? s["status"].value("spares", 0) : 0; }

void printRow(const char* label, const std::vector<Sample>& samples) {
  const auto med = [&samples](const char* key) {
    std::vector<double> values;
    for (const Sample& s : samples) values.push_back(s.timings.value(key, 0.0));
    return median(values);
  };
  std::vector<double> requests;
  int spares = 0;
  for (const Sample& s : samples) {
    requests.push_back(s.request);
    spares += s.timings.value("spare", false) ? 1 : 0;
  }
  std::printf("%-5s %8.2f %8.2f | %7.2f %7.2f %7.2f %7.2f %7.2f | %5.0f %6.0f %6.0f | %d/%zu\n", label, median(requests),
              med("total_ms"), med("prepare_ms"), med("entry_ms"), med("line_ms"), med("route_ms"), med("session_ms"),
              med("build_ms"), med("listen_ms"), med("first_answer_ms"), spares, samples.size());
}

void printFootprint(const char* label, const Footprint& f) {
  std::printf("%-24s %6.1f MB (anon %5.1f, file %5.1f; pss %5.1f)  %2d threads: %s\n", label, f.rssKB / 1024.0,
              f.anonKB / 1024.0, f.fileKB / 1024.0, f.pssKB / 1024.0, f.threadCount(), threadList(f).c_str());
}

}  // namespace

int run(int argc, char** argv) {
  int rounds = 7;
  int coldRounds = 5;
  int flows = 1000;
  std::string binary = BRAE_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(arg.substr(9).data()));
    else if (arg.starts_with("--cold=")) coldRounds = std::max(1, std::atoi(arg.substr(7).data()));
    else if (arg.starts_with("--flows=")) flows = std::max(0, std::atoi(arg.substr(8).data()));
    else if (arg.starts_with("--brae=")) binary = arg.substr(7);
    else die("usage: connect_bench [--rounds=N] [--cold=N] [--flows=N] [--brae=PATH]");
  }
  if (::access("/usr/bin/gsettings", X_OK) != 0) die("gsettings is not installed (the system proxy is GNOME's)");

  Setup setup;
  setup.work = fs::temp_directory_path() / ("brae-connect-bench-" + std::to_string(::getpid()));
  fs::remove_all(setup.work);
  fs::create_directories(setup.work / "bin");
  fs::create_directories(setup.work / "sandbox-home" / ".config");
  // Only gsettings on the program's PATH: nothing opens a window.
  fs::create_symlink("/usr/bin/gsettings", setup.work / "bin" / "gsettings");
  startSandbox(setup);

  std::printf("connect_bench: %s against the local sandbox (Hysteria2 seed nodes on 127.0.0.1-4), medians\n",
              binary.c_str());

  // Cold: a fresh program and data folder each round.
  std::vector<Sample> cold;
  std::vector<double> listening, ready;
  Footprint idle, connected;
  for (int i = 0; i < coldRounds; ++i) {
    Program program(setup, setup.work / ("cold-" + std::to_string(i)), binary);
    const auto signedAt = program.waitFor(signedIn, "guest session");
    listening.push_back(ms(program.untilListening()));
    ready.push_back(ms(signedAt - program.started()));
    // Settled: what the start fetched in the background is over, as when a person clicks.
    std::this_thread::sleep_for(2s);
    if (i == 0) idle = footprintOf(program.pid());
    cold.push_back(connectOnce(program));
    if (i == 0) connected = footprintOf(program.pid());
    program.drainStderr();
  }

  // Warm: one program; each round waits for its spares after a disconnect.
  {
  Program program(setup, setup.work / "warm", binary);
  program.waitFor(signedIn, "guest session");
  // The program warms spares after a connect, at most once in 20 s: a round whose pool ran dry
  // first connects again once that time has passed, untimed, and waits for the spares.
  // A program that does not report its spares (an older build) is given the time they take.
  constexpr auto kRefillGap = 21s;
  constexpr auto kWarmUp = 3s;
  const bool reportsSpares = connectOnce(program).timings.contains("spare");
  auto primed = Clock::now();
  const auto hasSpare = [reportsSpares](const Json& s) { return !reportsSpares || sparesOf(s) >= 1; };
  std::vector<Sample> warm;
  for (int i = 0; i < rounds; ++i) {
    if (!reportsSpares) {
      if (i > 0) {
        (void)program.post("/api/disconnect");
        std::this_thread::sleep_until(primed + kRefillGap);
        (void)connectOnce(program);
        primed = Clock::now();
      }
      std::this_thread::sleep_for(kWarmUp);
    } else if (sparesOf(program.state()) == 0) {
      (void)program.post("/api/disconnect");
      std::this_thread::sleep_until(primed + kRefillGap);
      (void)connectOnce(program);
      primed = Clock::now();
    }
    program.waitFor(hasSpare, "warm spare", 60s);
    (void)program.post("/api/disconnect");
    warm.push_back(connectOnce(program));
  }

  std::printf("\nconnect (ms)  request    total |  prepare   entry    line   route session | build listen  first | spare\n");
  printRow("cold", cold);
  printRow("warm", warm);
  std::printf("aims: warm < 50 ms, cold < 100 ms (request: POST to answer as the client saw it)\n");
  std::printf("phases: prepare = checks, kill switch, running stops; entry = the local entry listener;\n"
              "  line = racing nodes until one answers through its line (a spare: the take and its check);\n"
              "  route = the adapter or the system proxy (here gsettings processes); session = saving it.\n"
              "  build/listen/first = the winning dial's own phases (a spare's are of its earlier dial)\n");
  std::printf("program start: control port %.1f ms, signed in as a guest %.1f ms\n", median(listening), median(ready));

  std::printf("\nfootprint: VmRSS (its anonymous and file-backed parts; the proportional set size)\n");
  printFootprint("idle, before connect", idle);
  printFootprint("connected", connected);
  if (!reportsSpares || sparesOf(program.state()) == 0) {
    std::this_thread::sleep_until(primed + kRefillGap);
    (void)program.post("/api/disconnect");
    (void)connectOnce(program);
    if (!reportsSpares) std::this_thread::sleep_for(kWarmUp);
  }
  program.waitFor(hasSpare, "warm spare", 60s);
  printFootprint("connected, spares warm", footprintOf(program.pid()));
  if (flows > 0) {
    Echo echo;
    const int entry = program.entryPort();
    if (entry <= 0) die("no entry port in the proxy settings");
    std::vector<Fd> open;
    open.reserve(static_cast<std::size_t>(flows));
    for (int i = 0; i < flows; ++i) {
      auto flow = openFlow(entry, echo.port());
      if (!flow) break;
      open.push_back(std::move(*flow));
      if (i % 100 == 0) program.drainStderr();
    }
    const std::string label = std::to_string(open.size()) + " flows open";
    printFootprint(label.c_str(), footprintOf(program.pid()));
    if (static_cast<int>(open.size()) < flows) std::printf("  (only %zu of %d flows opened)\n", open.size(), flows);
    open.clear();
  }
  std::printf("aims: idle < 15 MB; < 30 MB with 1,000 flows\n");
  program.drainStderr();
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "connect_bench: %s\n", failure.what());
    return 1;
  }
}
