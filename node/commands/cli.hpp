// The node commands' shared pieces: the command error with its exit status, the option
// parser every command declares its options to, the one-line text cleaner and the UTC
// calendar texts. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel_relay::node {

// The program name in every message and usage line.
inline constexpr std::string_view kProgram = "tovrel";
inline constexpr std::string_view kVersion = "0.5.20";
inline constexpr std::size_t kArgumentShown = 80;

// A failed node command: a sentence for the user, a code for machines and the exit status.
struct NodeCliError {
  std::string message;
  std::string_view code;
  std::int32_t exit_code = 1;

  static NodeCliError failed(std::string message) { return {std::move(message), "failed", 1}; }
  static NodeCliError usage(std::string message) { return {std::move(message), "usage", 2}; }
  static NodeCliError not_running(std::string message) { return {std::move(message), "not_running", 3}; }
  static NodeCliError node_error(std::string message) { return {std::move(message), "node_error", 4}; }
};

template <class T>
using CliResult = std::expected<T, NodeCliError>;
// A command's outcome: the exit status after it printed its output, or its error.
using CommandResult = CliResult<std::int32_t>;

struct Options {
  std::vector<std::string> flags;
  std::optional<std::filesystem::path> data_dir;
  std::map<std::string, std::string, std::less<>> values;
  bool json = false;

  bool flag(std::string_view name) const;
  std::optional<std::string_view> value(std::string_view name) const;
  // A decimal number from `min` to `max` without a leading zero; `fallback` when absent.
  CliResult<std::uint64_t> number(std::string_view name, std::uint64_t min, std::uint64_t max,
                                  std::uint64_t fallback) const;
};

// Reads "--name value", "--name=value" and flags; "--data-dir" and "--json" are known to
// every command.
CliResult<Options> parse_options(std::span<const std::string> args, std::span<const std::string_view> value_names,
                                 std::span<const std::string_view> flag_names);

// At most `limit` characters, each control character shown as "?".
std::string printable(std::string_view text, std::size_t limit);
// "YYYY-MM-DD HH:MM:SS UTC".
std::string utc_text(std::uint64_t seconds);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The data directory of a command: "--data-dir", else $XDG_DATA_HOME/tovrel/node, else
// ~/.local/share/tovrel/node.
CliResult<std::filesystem::path> data_dir_of(const Options& options);

// Writes all of `text` to `fd` (standard output or error); a failed write is not reported.
void write_text(int fd, std::string_view text);
inline void print_out(std::string_view text) { write_text(1, text); }
inline void print_err(std::string_view text) { write_text(2, text); }

// `program` in each absolute folder of the search path, in order.
std::vector<std::filesystem::path> on_search_path(std::string_view program);

// The node commands' single entry: the arguments without the program path; the exit status.
std::int32_t main(std::span<const std::string> args);
// The node commands' usage text, which `tovrel help` and every node command's --help print.
std::string usage();
// Whether the main program hands these arguments to `main`: the node words, and "status"
// with a data directory (the owner's own "status" takes none).
bool is_node_command(std::span<const std::string> args);

}  // namespace tovrel_relay::node
