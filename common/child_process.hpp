// A short-lived child process with a pipe on its standard output and the null device on
// its standard error: the helper programs and the browser check. Its standard input is a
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

  // Whether the child has ended (also when asking fails); reaps it when it has.
  bool exited();
  // The caller has reaped the child itself (waitpid); only the pipes are left.
  void forget() { pid_ = -1; }
  // Kills the child, reaps it and closes the pipes still held here.
  void stop();

 private:
  pid_t pid_ = -1;
  files::UniqueFd input_;
  files::UniqueFd output_;
};

}  // namespace tovrel::process
