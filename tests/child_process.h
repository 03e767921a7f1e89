#pragma once
// A child process with captured standard output and error, for tests of the real program.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brae::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` entries are added to (or replace) the environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output, or nullopt at its end or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for the exit status (or 128 + signal); nullopt when it runs past `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int signal_number) const;
  int Pid() const { return pid_; }
  // Everything written to standard error so far (after Wait, all of it).
  std::string Stderr();

 private:
  bool Fill(int fd, std::string& buffer, std::chrono::milliseconds timeout);

  int pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buffer_;
  std::string stderr_buffer_;
  std::optional<int> status_;
};

}  // namespace brae::testing
