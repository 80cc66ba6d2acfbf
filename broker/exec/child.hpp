// A command's child process together with everything it starts.
//
// Each child is started under a small supervisor process of its own that is the
// "subreaper" of the command: a descendant that leaves the command's process group, or
// whose parent dies, is re-parented to the supervisor instead of escaping to init. Ending
// the child's tree makes the supervisor kill the process group and then every process
// that is still below it, until nothing is left. So no descendant keeps running with a
// run's secrets after the run, also one that called setsid().
//
// Thread-safety: a PreparedCommand and a Child belong to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel::broker::exec {

// Why a child could not start. `kind` is one of the kinds below; `text` a sentence or
// the system's text of the failure.
enum class StartErrorKind : std::uint8_t { InvalidInput, PermissionDenied, Interrupted, NotFound, Other };

struct SandboxRefused {
  std::string text;
  // The debug form of the refusal.
  std::string debug() const { return "SandboxRefused(" + text + ")"; }
};

struct StartError {
  StartErrorKind kind = StartErrorKind::Other;
  std::string text;
  std::optional<SandboxRefused> sandbox;  // set for a refused confinement
};

std::string_view kind_name(StartErrorKind kind);

class Child;

// A command ready to start: program and arguments, working directory and the whole
// environment of the child (names and values; values are wiped when dropped).
class PreparedCommand {
 public:
  PreparedCommand(std::vector<std::string> argv, std::filesystem::path cwd);

  // Sets a variable; a later value for the same name replaces the earlier one.
  void set_env(std::string_view name, SecretText value);
  const std::vector<std::string>& argv() const { return argv_; }
  // The PATH the program is looked up in when its name has no "/".
  std::optional<std::string_view> path_value() const;

  // Sends both outputs to `fd` (for example a log file) instead of pipes; the caller
  // keeps `fd`, the child gets its own copies.
  void output_to(int fd) { output_fd_ = fd; }

  // Starts the supervisor and, under it, the program as leader of a new process group,
  // with standard input from the null device and both outputs to pipes (or `output_to`).
  [[nodiscard]] std::expected<Child, StartError> spawn();

 private:
  std::vector<std::string> argv_;
  std::filesystem::path cwd_;
  std::vector<std::pair<std::string, SecretText>> env_;
  int output_fd_ = -1;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends the tree (see end_tree).
  ~Child();

  // The program's process id, which is also its process group id.
  int pid() const { return pid_; }
  // The read ends of the two output pipes; the caller takes them over (-1 afterwards).
  int take_stdout();
  int take_stderr();

  // Waits up to `timeout_ms` (0: just asks) for the program to end; true when it has.
  bool wait_for(int timeout_ms);
  bool exited() const { return exited_; }
  // The program's exit code when it exited normally; none after a signal or when its
  // status is unavailable.
  std::optional<std::int32_t> exit_code() const { return exit_code_; }

  // Kills the program's process group and then the program itself.
  void kill_group();
  // Has the supervisor kill everything still below it and waits for it. Idempotent.
  void end_tree();

 private:
  friend class PreparedCommand;
  Child() = default;
  void close_all();

  int pid_ = -1;
  int supervisor_ = -1;
  int status_fd_ = -1;
  int control_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool exited_ = false;
  std::optional<std::int32_t> exit_code_;
};

}  // namespace tovrel::broker::exec
