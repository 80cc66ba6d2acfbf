// Runs a program as a real child process for tests: arguments, optional standard input,
// captured standard output and error, exit status. The child is killed after `timeout`.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tovrel::testing {

struct ProcessResult {
  int exit_status = -1;  // the exit code, or 128 + signal number
  std::string out;
  std::string err;
};

// A child started on three pipes: `in` writes to its standard input, `out` and `err`
// read its output; the caller closes them and reaps `pid`.
struct PipedChild {
  int pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};
// Starts `program` with `args` and the environment `envp`; throws when it cannot start.
PipedChild spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args, char** envp);
// Reads the child's standard error to its end into `errors`, reaps it and marks it reaped
// (pid -1); its exit code, or 128 + the signal that ended it.
int reap(PipedChild& child, std::string& errors);

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::string& input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tovrel::testing
