// The child process of one helper call or of the long-lived lifecycle session: started
// with pipes on standard input and output and the null device on standard error, the
// app's environment and working folder unchanged. Stopping it kills and reaps it.
// Thread-safety: one owner at a time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace tovrel::native {

class HelperProcess {
 public:
  HelperProcess() = default;
  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&& other) noexcept;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Stops the child when it still runs.
  ~HelperProcess();

  // Starts `program` with `args`; the error is the system's text.
  static std::expected<HelperProcess, std::string> spawn(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args = {});

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  files::UniqueFd& input() { return input_; }
  files::UniqueFd& output() { return output_; }

  // Whether the child has ended (also when asking fails); reaps it when it has.
  bool exited();
  // Kills the child, reaps it and closes the pipes still held here.
  void stop();

 private:
  pid_t pid_ = -1;
  files::UniqueFd input_;
  files::UniqueFd output_;
};

}  // namespace tovrel::native
