#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "base/threads.h"
#include "platform/platform.h"

extern char** environ;

namespace brae::platform {
namespace {

// Whether `name` is an executable on $PATH (or, with a slash, at that path).
bool OnSearchPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  for (const auto& dir : base::Split(Getenv("PATH"), ":")) {
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The write end of the signal pipe; the handler may touch only this.
std::atomic<int> signal_pipe_write{-1};

void OnSignal(int signal_number) {
  const int saved_errno = errno;
  const int fd = signal_pipe_write.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

class PipeSignalNotifier final : public SignalNotifier {
 public:
  PipeSignalNotifier(int read_fd, int write_fd, std::shared_ptr<base::Chan<int>> signals)
      : read_fd_(read_fd), write_fd_(write_fd) {
    signal_pipe_write.store(write_fd_);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    watcher_ = std::jthread([this, signals = std::move(signals)] { Watch(*signals); });
  }

  ~PipeSignalNotifier() override {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    signal_pipe_write.store(-1);
    ::close(write_fd_);  // ends the watcher's read
    watcher_.join();
    ::close(read_fd_);
  }

 private:
  static constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};

  void Watch(base::Chan<int>& signals) const {
    base::NameThread("signals");
    unsigned char byte = 0;
    while (true) {
      const auto got = ::read(read_fd_, &byte, 1);
      if (got == 1) {
        signals.TrySend(byte);
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }

  int read_fd_;
  int write_fd_;
  std::array<struct sigaction, kSignals.size()> previous_{};
  std::jthread watcher_;
};

// Whether the process has ended and waits for its parent: state Z in /proc/<pid>/stat, the
// first letter after the parenthesised command name.
bool Zombie(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

std::string_view Name() { return "linux"; }

// Linux needs no relaunch: the tunnel works when the process has CAP_NET_ADMIN and the system
// proxy route is used otherwise.
void EnsureDesktopPrivilege(const std::vector<std::string>& /*args*/) {}

bool Elevated() { return true; }

base::Result<int> RunElevated(const std::vector<std::string>& /*args*/, std::chrono::milliseconds /*timeout*/) {
  return base::Error("platform: no elevation prompt on this platform");
}

std::int64_t ProcessID() { return ::getpid(); }

base::Result<bool> WaitForProcessEnd(std::int64_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return base::Errorf("platform: no process %d", pid);
  // No handle to wait on for a process that is not our child: look until it is gone.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
      if (errno == ESRCH) return true;
      return base::Errorf("platform: watch process %d: %s", pid, std::strerror(errno));
    }
    if (Zombie(pid)) return true;  // ended; only its parent has not looked yet
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

base::Error StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child gets its own session so that a terminal's interrupt does not reach it, and
  // quiet standard streams so that its chatter does not mix with ours.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failure = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) return base::Errorf("exec %s: %s", program, std::strerror(failure));

  // Reap the child in the background so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::vector<std::string> AppWindowBrowsers() {
  std::vector<std::string> found;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    if (OnSearchPath(name)) found.emplace_back(name);
  }
  return found;
}

void OpenWithDefaultHandler(const std::string& url) {
  [[maybe_unused]] const auto ignored = StartDetached("xdg-open", {url});
}

base::Result<std::unique_ptr<SignalNotifier>> SignalNotifier::Start(
    std::shared_ptr<base::Chan<int>> signals) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return base::Errorf("signals: pipe: %s", std::strerror(errno));
  }
  std::unique_ptr<SignalNotifier> notifier =
      std::make_unique<PipeSignalNotifier>(fds[0], fds[1], std::move(signals));
  return notifier;
}

}  // namespace brae::platform
