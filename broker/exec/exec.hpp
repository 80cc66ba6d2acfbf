// The exec folder holds how a run's command is started and watched: the supervised child
// process tree, the escaped forms of secret values, and the masking of its output.
//
// Running an agent's command: a child with a clean environment plus the run's secret
// variables, optionally confined, in its own process group, under a time limit. At most
// 64 KiB of each output stream is kept, and every secret that shows up in the output, in
// any common escaped form, is replaced by "[tovrel:NAME]" before anything leaves here.
// `capture` is the plain form without secrets for the broker's item commands.
//
// Thread-safety: the functions are reentrant; each run blocks its calling thread and uses
// two reader threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/exec/child.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel::broker::exec {

inline constexpr std::size_t kOutputLimit = 65536;   // bytes kept per output stream
inline constexpr std::size_t kReadChunk = 8192;      // bytes per pipe read
inline constexpr std::size_t kShortestMaskable = 4;  // shorter secrets cannot be masked safely
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::seconds kReaderWait{2};
inline constexpr std::string_view kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// Copied from the broker's environment when set there, in this order.
inline constexpr std::string_view kPassThrough[] = {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG"};

inline constexpr std::string_view kShortSecretRefusal =
    "A secret is shorter than four bytes, so its output cannot be safely masked. The command was not started.";

// One secret of a run: the process variable and its value.
struct SecretEnv {
  std::string name;
  SecretText value;
  SecretEnv clone() const { return SecretEnv{name, value.clone()}; }
};

// A one-time code variable: its code is computed at the moment of the start.
struct CodeEnv {
  std::string name;
  std::uint64_t period = 30;  // seconds
  // The code of the period that contains the Unix time; none when it cannot be made.
  std::function<std::optional<SecretText>(std::uint64_t unix_time)> code_at;
};

// What builds a confined command: program, arguments, working directory, PATH value and
// the pass-through environment in; the whole command line out, or the refusal.
struct ConfineInput {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::string path;
  std::vector<std::pair<std::string, std::string>> passthrough;
};
using Confine = std::function<Result<std::vector<std::string>>(const ConfineInput&)>;

// The network side of a run: extra environment for the child (proxy address, trust
// files), an optional sandbox profile text, and an optional confinement that builds the
// whole command itself.
struct ChildNetwork {
  std::vector<std::pair<std::string, SecretText>> env;  // the proxy address carries the run's proxy password
  std::optional<std::string> sandbox_profile;
  Confine linux_net;
};

// Runs right before the start, under the session's fence; may add variables.
using PreStart = std::function<std::expected<void, StartError>(PreparedCommand&)>;
// Starts the prepared command (after running the pre-start step), or refuses.
using StartCallback = std::function<std::expected<Child, StartError>(PreparedCommand&, const PreStart&)>;

// The start without a session: the pre-start step, then the spawn.
StartCallback plain_start();

struct RunInputs {
  std::vector<std::string> command;  // the first element is the program
  std::filesystem::path cwd;
  std::optional<std::string> path;  // the run's PATH value
  std::vector<SecretEnv> secrets;   // set in the child and masked
  std::vector<SecretEnv> masks;     // only masked (real values behind placeholders)
  std::vector<CodeEnv> codes;
  ChildNetwork network;
  std::chrono::milliseconds time_limit{std::chrono::seconds(300)};
  StartCallback start;  // plain_start() when empty
};

struct RunOutput {
  std::string standard_output;  // masked
  std::string standard_error;   // masked
  std::optional<std::int32_t> exit_code;
  bool truncated = false;
  bool timed_out = false;
};

// Starts the command and blocks until it ends or is stopped and its output is collected.
[[nodiscard]] std::expected<RunOutput, StartError> run_with_codes_spawn(RunInputs inputs);

// The text of a refused confinement inside a start error, if any.
std::optional<std::string> sandbox_refusal(const StartError& error);

struct Captured {
  std::vector<std::uint8_t> standard_output;  // unmasked, at most 64 KiB
  std::optional<std::int32_t> exit_code;
  bool truncated = false;
  bool timed_out = false;
};

// A plain run with output capture; standard error is drained and discarded.
[[nodiscard]] std::expected<Captured, StartError> capture(std::vector<std::string> argv,
                                                           const std::filesystem::path& cwd,
                                                           std::optional<std::string> path,
                                                           std::chrono::milliseconds time_limit);

// Kills the child's process group and then the child.
void stop_group(Child& child);

// Output bytes as UTF-8 (invalid sequences become U+FFFD), masked with `mask_all`.
std::string mask_output(std::span<const std::uint8_t> bytes, std::span<const SecretEnv* const> secrets,
                        bool truncated);
// Replaces every secret (raw or escaped) by "[tovrel:NAME]"; in a truncated text also a
// tail that is the start of a secret. The longest match wins, then the earliest secret.
std::string mask_all(std::string_view text, std::span<const SecretEnv* const> secrets, bool truncated);

// The mask of one process variable.
std::string mask_of(std::string_view name);

}  // namespace tovrel::broker::exec
