// Capture commands: the checks that refuse a command before it runs, the table of known
// token commands that run without asking the owner, how the program is found, how it is
// run and its output turned into text, how a value is picked out of an output or a file,
// and how a command is shown to the owner.
//
// Pure functions apart from `run_capture` (which runs the program on the calling thread
// and its reader threads) and the file checks of `executable` and `find_program`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/wire.hpp"
#include "broker/actions/protected_paths.hpp"
#include "common/secret.hpp"

namespace tovrel::broker::capture {

using agent::wire::WireResponse;

inline constexpr std::size_t kMaxArguments = 64;
inline constexpr std::size_t kMaxArgumentBytes = 4096;
inline constexpr std::size_t kMaxOutput = 65536;
inline constexpr std::string_view kKnownPath = "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";
inline constexpr std::string_view kDefaultSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::string_view kTrustedFolders[] = {"/usr/bin", "/bin", "/usr/sbin", "/opt/homebrew/bin",
                                                       "/usr/local/bin"};

struct Pattern {
  enum class Kind { Word, Any, Prefix };
  Kind kind = Kind::Word;
  std::string_view text;
};

struct KnownCommand {
  std::vector<std::string_view> names;
  std::vector<Pattern> positional;
  std::vector<std::string_view> value_flags;
  std::vector<std::string_view> plain_flags;
  std::vector<std::string_view> required_flags;

  // Whether the arguments after the program name fit this row.
  bool matches(std::span<const std::string> args) const;
};

// The fourteen rows, first match wins.
const std::vector<KnownCommand>& known_commands();

// A regular file with an execute bit.
bool executable(const std::filesystem::path& path);

// A capture_refused failure with `message`.
WireResponse refused(std::string message);

// The checks before anything runs; `cwd` is the request's checked folder, if any.
std::expected<void, WireResponse> check_command(const std::optional<std::filesystem::path>& cwd,
                                                std::span<const std::string> command,
                                                const agent_items::Protected& protected_set);

struct Program {
  std::filesystem::path path;
  bool known = false;                     // runs without asking the owner
  std::optional<std::string> path_value;  // the PATH the program gets
};

// Finds the program of a checked command.
std::expected<Program, WireResponse> find_program(std::span<const std::string> command,
                                                  const std::filesystem::path& cwd,
                                                  const std::optional<std::string>& agent_path);

// Runs the program (after marking the operation's effect) and gives its output as text.
std::expected<SecretText, WireResponse> run_capture(std::chrono::milliseconds timeout, const Program& program,
                                                    std::span<const std::string> command,
                                                    const std::filesystem::path& cwd);

// The bytes as trimmed UTF-8 text, or "The output is not UTF-8 text.". Wipes the bytes.
std::expected<SecretText, std::string> into_text(std::vector<std::uint8_t>& bytes);

// The value picked out of a text by `extract` (the whole text without one).
std::expected<SecretText, WireResponse> extract(const SecretText& text,
                                                const std::optional<agent::wire::Extract>& extract);

// The command as the owner sees it.
std::string shown(std::span<const std::string> command);

}  // namespace tovrel::broker::capture
