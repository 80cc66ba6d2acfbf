// A program started as a real child for tests that talk to it as they go: write to its
// standard input piece by piece, read its output lines with a time limit, close its input,
// and wait for its exit status. Standard error is collected on the side. The child is
// killed and reaped when the object is dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::testing {

class ChildProcess {
 public:
  // `env` holds variables to set (a value) or remove (nullopt) on top of this process's own.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the child no longer reads.
  bool write(std::string_view bytes);
  void close_input();
  // The next line of standard output without its line feed; nothing at its end or after
  // `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Raw bytes of standard output, up to `count`, within `limit`.
  std::string read_bytes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The exit code, or 128 + the signal; -1 when it has not ended within `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Standard error so far (all of it once the child has ended and `wait` returned).
  std::string error_output();
  pid_t pid() const { return pid_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  void drain_error(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
  std::string error_;
  std::optional<int> status_;
};

}  // namespace tovrel::testing
