// A short-lived child process with a pipe on its standard output and the null device (or a
// second pipe) on its standard error: the helper programs and the browser check. Its standard input is a
// pipe, the null device or a descriptor handed over; its environment is the app's or
// empty; its working folder is the app's. Stopping it kills and reaps it.
// Thread-safety: one owner at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace tovrel::process {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Stops the child when it still runs.
  ~ChildProcess();

  struct Options {
    enum class Input : std::uint8_t { Pipe, Null, Given };
    Input input = Input::Pipe;
    int given_input = -1;  // Given: dup'ed onto standard input; the caller still owns it
    bool empty_environment = false;
    bool capture_errors = false;  // standard error to a pipe of its own instead of the null device
    bool own_group = false;       // a process group of its own, which `kill_group` ends whole
  };

  // Starts `program` with `args`; the error is the system's text.
  static std::expected<ChildProcess, std::string> spawn(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args, Options options);
  static std::expected<ChildProcess, std::string> spawn(const std::filesystem::path& program) {
    return spawn(program, {}, Options{});
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  files::UniqueFd& input() { return input_; }
  files::UniqueFd& output() { return output_; }
  files::UniqueFd& errors() { return errors_; }

  // Whether the child has ended (also when asking fails); reaps it when it has.
  bool exited();
  // The child was reaped by `exited` after it ended by itself with status 0.
  bool succeeded() const { return succeeded_; }
  // The caller has reaped the child itself (waitpid); only the pipes are left.
  void forget() { pid_ = -1; }
  // Kills the child, reaps it and closes the pipes still held here.
  void stop();
  // Kills the child's process group (started with `own_group`), so that programs it started
  // let go of its pipes too; `exited` then reaps it.
  void kill_group();

 private:
  pid_t pid_ = -1;
  files::UniqueFd input_;
  files::UniqueFd output_;
  files::UniqueFd errors_;
  bool succeeded_ = false;
};

}  // namespace tovrel::process
