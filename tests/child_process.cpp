/*
 * Starts a program with posix_spawn, with standard input from /dev/null and standard output and
 * error each sent into a pipe whose read end the object keeps. ReadLine pulls output into a buffer
 * in chunks and hands it out one line at a time. Wait polls waitpid without blocking and drains
 * the error pipe between polls. The exit status is cached in status_, which Stderr and the
 * destructor both consult.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brae::testing {
namespace {

// Entries go through a sorted map so that an override replaces a key rather than duplicating it;
// entries without '=' are dropped. For example, PATH=/a with override PATH=/b yields the single
// entry PATH=/b.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : overrides) merged[key] = value;
  std::vector<std::string> result;
  for (const auto& [key, value] : merged) result.push_back(key + "=" + value);
  return result;
}

// The pointers alias each string's storage and end in nullptr, as argv and envp require, so
// `texts` must stay alive and unchanged while they are used.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto env_texts = MergedEnvironment(env);
  auto argv = Pointers(argv_texts);
  auto envp = Pointers(env_texts);
  // Not the PATH-searching variant, so `program` must be a usable path.
  const int failure = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent closes its write ends so that a read reaches end of file once the child closes its
  // own.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  if (failure != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(failure));
}

// A child not yet reaped is killed and then waited for, so it is not left behind as a zombie.
ChildProcess::~ChildProcess() {
  if (!status_) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  ::close(stdout_fd_);
  ::close(stderr_fd_);
}

// Makes one poll and at most one read of up to 4096 bytes; it returns false on timeout, error or
// end of file.
bool ChildProcess::Fill(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
  std::array<char, 4096> chunk{};
  const auto got = ::read(fd, chunk.data(), chunk.size());
  if (got <= 0) return false;
  buffer.append(chunk.data(), static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Text after the last newline stays buffered until its newline arrives.
    if (const auto newline = stdout_buffer_.find('\n'); newline != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, newline);
      stdout_buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(stdout_fd_, stdout_buffer_, left)) return std::nullopt;
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child killed by SIGKILL (9) reports 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Keep the pipes drained so the child never blocks on a full pipe.
    Fill(stderr_fd_, stderr_buffer_, std::chrono::milliseconds(20));
  }
  return status_;
}

void ChildProcess::Signal(int signal_number) const { ::kill(pid_, signal_number); }

std::string ChildProcess::Stderr() {
  // Before exit, only data that is already waiting is taken; after exit, each read may wait up to
  // 200 ms, up to end of file.
  while (Fill(stderr_fd_, stderr_buffer_, std::chrono::milliseconds(status_ ? 200 : 0))) {
  }
  return stderr_buffer_;
}

}  // namespace brae::testing
