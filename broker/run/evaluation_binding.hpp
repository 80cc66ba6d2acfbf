// Binds a remembered evaluation permission to what a command really runs: the resolved
// program file, the way it was found (PATH), the folders, and the content of the script
// it runs. A later run matches the permission only when its binding is equal, so a
// remembered "curl ..." cannot be pointed at another program through PATH or a symlink.
//
// Pure apart from reading the file system; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace tovrel::broker::evaluation_binding {

inline constexpr std::string_view kBindingLabel = "tovrel-evaluation-binding-v1";
inline constexpr std::string_view kDefaultSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::size_t kMaxScriptBytes = 1048576;

// "sha256:" and 64 lower-case hex digits.
struct Binding {
  std::string text;
  friend bool operator==(const Binding&, const Binding&) = default;
};
// A native program from a system program folder: needs no file binding.
struct Unbound {
  friend bool operator==(const Unbound&, const Unbound&) = default;
};
// Why the command cannot carry a remembered permission.
struct Refused {
  std::string message;
  friend bool operator==(const Refused&, const Refused&) = default;
};

using CommandBinding = std::variant<Binding, Unbound, Refused>;

CommandBinding command_binding(std::span<const std::string> argv, const std::filesystem::path& cwd,
                               const std::filesystem::path& project_dir, bool kind_certain,
                               const std::optional<std::string>& search_path);

// The program file that `program` names from `cwd`, found in `search_path` (the default
// search path when absent), with its links resolved; nothing when it cannot be found.
std::optional<std::filesystem::path> resolved_program(const std::string& program, const std::filesystem::path& cwd,
                                                      const std::optional<std::string>& search_path);

// The stored form of a result: the binding text, "" for no binding, none for a refusal.
std::optional<std::string> stored_form(const CommandBinding& binding);

}  // namespace tovrel::broker::evaluation_binding
