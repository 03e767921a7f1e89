#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/format.h"
#include "platform/process.h"

extern char** environ;

namespace brae::platform {
namespace {

using std::chrono::steady_clock;

// Output beyond this is read and dropped, so a chatty child cannot fill our memory.
constexpr std::size_t kMaxOutput = 4 << 20;
// Without a process descriptor the child's end is looked for this often.
constexpr int kExitPollMillis = 10;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

int OpenProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;  // ended by a signal
}

// Waits for the child without limit; used once it has been killed.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitCodeOf(status);
}

// Appends what is readable now; false at the end of the stream or on an error.
bool ReadAvailable(int fd, std::string& output) {
  std::array<char, 4096> buffer{};
  while (true) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      const auto room = kMaxOutput - std::min(kMaxOutput, output.size());
      output.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

base::Result<ProcessResult> RunHidden(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  std::vector<std::string> argv_storage;
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  for (const auto& arg : argv_storage) {
    if (arg.find('\0') != std::string::npos) return base::Errorf("platform: run %q: argument holds a NUL", program);
  }
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("platform: run %q: pipe: %s", program, std::strerror(errno));
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  // The child's end blocks as usual; only our end is non-blocking.
  ::fcntl(write_end.get(), F_SETFL, ::fcntl(write_end.get(), F_GETFL) & ~O_NONBLOCK);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Its own process group, so a timeout ends whatever it started too; default signal
  // dispositions and an empty mask, whatever this process has set for itself.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) {
    sigaddset(&defaults, signal_number);
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int failure =
      ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (failure != 0) return base::Errorf("platform: run %q: %s", program, std::strerror(failure));
  write_end.Close();
  const Fd process_fd(OpenProcessFd(pid));

  ProcessResult result;
  bool stream_open = true;
  bool exited = false;
  int status = 0;
  while (!exited) {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (remaining.count() <= 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      Reap(pid);
      return base::Errorf("platform: run %q: i/o timeout after %v", program, timeout);
    }
    std::array<pollfd, 2> watched{};
    nfds_t count = 0;
    if (stream_open) watched[count++] = {read_end.get(), POLLIN, 0};
    if (process_fd.get() >= 0) watched[count++] = {process_fd.get(), POLLIN, 0};
    int wait_ms = static_cast<int>(std::min<std::int64_t>(remaining.count(), 60'000));
    if (process_fd.get() < 0) wait_ms = std::min(wait_ms, kExitPollMillis);
    if (::poll(watched.data(), count, wait_ms) < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      Reap(pid);
      return base::Errorf("platform: run %q: poll: %s", program, std::strerror(errno));
    }
    if (stream_open) stream_open = ReadAvailable(read_end.get(), result.output);
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) exited = true;
    if (done < 0 && errno != EINTR) {
      return base::Errorf("platform: run %q: wait: %s", program, std::strerror(errno));
    }
  }
  // The child is gone; take what it left in the pipe but do not wait for anything it started.
  if (stream_open) ReadAvailable(read_end.get(), result.output);
  result.exit_code = ExitCodeOf(status);
  return result;
}

}  // namespace brae::platform
