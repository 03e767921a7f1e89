#pragma once
// Hidden child processes whose standard output the caller reads: no console window on Windows,
// no shell in between (arguments go to the program as a list, never through a command line
// that a shell would interpret).

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace brae::platform {

struct ProcessResult {
  int exit_code = 0;
  std::string output;  // everything the child wrote to its standard output
};

// Runs `program` (a path, or a name looked up on the search path) with `args`, waits at most
// `timeout` (then kills it and fails with "i/o timeout" in the text), and returns its exit code
// and standard output. Standard input is empty; standard error is discarded.
base::Result<ProcessResult> RunHidden(const std::string& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout);

}  // namespace brae::platform
