#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <sys/types.h>
#endif

namespace brae::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

#ifndef _WIN32

TEST(RunHidden, ExitCodeAndOutput) {
  struct Case {
    std::vector<std::string> args;
    int want_code;
    std::string want_output;
  };
  const std::vector<Case> cases = {
      {{"-c", "printf 'a b'; exit 3"}, 3, "a b"},
      {{"-c", "echo out; echo err >&2"}, 0, "out\n"},  // standard error is not collected
      {{"-c", "cat; echo read-nothing"}, 0, "read-nothing\n"},  // standard input is empty
      {{"-c", "kill -9 $$"}, -1, ""},
  };
  for (const auto& c : cases) {
    const auto run = RunHidden("sh", c.args, 10s);
    ASSERT_TRUE(run.ok()) << run.error().Text();
    EXPECT_EQ(run->exit_code, c.want_code) << c.args[1];
    EXPECT_EQ(run->output, c.want_output) << c.args[1];
  }
}

TEST(RunHidden, ArgumentsArriveVerbatim) {
  const std::vector<std::string> args = {"%s|\n", "two words", "it's \"quoted\"", "", "$HOME", "*", "a\\b",
                                         "; rm -rf /", "以太网"};
  const auto run = RunHidden("printf", args, 10s);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  std::string want;
  for (std::size_t i = 1; i < args.size(); ++i) want += args[i] + "|\n";
  EXPECT_EQ(run->output, want);
}

TEST(RunHidden, LargeOutputIsReadWhole) {
  const auto run = RunHidden("head", {"-c", "1000000", "/dev/zero"}, 20s);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(run->output.size(), 1000000u);
}

TEST(RunHidden, MissingProgramFails) {
  const auto run = RunHidden("brae-no-such-program", {}, 5s);
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().Text().find("brae-no-such-program"), std::string::npos);
}

bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunHidden, TimeoutKillsTheChildAndWhatItStarted) {
  const auto dir = std::filesystem::temp_directory_path() / ("brae-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pid_file = dir / "grandchild";
  const auto started = steady_clock::now();
  const auto run = RunHidden("sh", {"-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"}, 300ms);
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().Text().find("i/o timeout"), std::string::npos) << run.error().Text();
  EXPECT_LT(steady_clock::now() - started, 30s);

  std::ifstream in(pid_file);
  int grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  const auto deadline = steady_clock::now() + 30s;
  while (!ProcessGone(grandchild) && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ProcessGone(grandchild));
  std::filesystem::remove_all(dir);
}

TEST(RunHidden, EndsWithTheChildEvenWhenItsOutputStaysOpen) {
  // The background sleep keeps the pipe open after the shell has ended.
  const auto started = steady_clock::now();
  const auto run = RunHidden("sh", {"-c", "sleep 60 & echo $$"}, 50s);
  const auto took = steady_clock::now() - started;
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(run->exit_code, 0);
  const int group = std::stoi(run->output);
  ::kill(-group, SIGKILL);
  EXPECT_LT(took, 40s);
}

#else

TEST(RunHidden, ExitCodeAndOutput) {
  const auto echo = RunHidden("cmd", {"/c", "echo", "hidden"}, 60s);
  ASSERT_TRUE(echo.ok()) << echo.error().Text();
  EXPECT_EQ(echo->exit_code, 0);
  EXPECT_EQ(echo->output.substr(0, 6), "hidden");
  const auto exit = RunHidden("cmd", {"/c", "exit", "3"}, 60s);
  ASSERT_TRUE(exit.ok()) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, 3);
}

TEST(RunHidden, MissingProgramFails) { EXPECT_FALSE(RunHidden("brae-no-such-program", {}, 5s).ok()); }

#endif

}  // namespace
}  // namespace brae::platform
