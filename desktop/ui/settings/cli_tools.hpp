// The command-line tool links: "tovrel", "tovrel-mcp", "tovrel-hook" and "tovrel-sandbox"
// as symbolic links in ~/.local/bin to the programs beside the running main program.
// `place` tells whether all four are in place; `install` makes the missing ones, never
// replacing a file it did not make, and undoes its own links when one of them fails.
//
// Thread-safety: any thread; the functions touch only the file system.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

namespace tovrel::desktop::ui::cli_tools {

inline constexpr std::array<std::string_view, 4> kTools = {"tovrel", "tovrel-mcp", "tovrel-hook", "tovrel-sandbox"};

enum class Place : bool { NotInstalled = false, Installed = true };

// Where the tools are and where their links go.
struct Folders {
  std::filesystem::path tools;  // the canonical folder of the running main program
  std::filesystem::path links;  // HOME/.local/bin
};

// The folders for `program` (the running main program, made canonical here) and `home`;
// the reason as the install reports it when one cannot be found.
std::expected<Folders, std::string> folders_for(const std::optional<std::filesystem::path>& program,
                                                const std::optional<std::filesystem::path>& home);

// Makes one symbolic link at `link` pointing to `target`; tests put in a failing one.
using LinkMaker = std::function<void(const std::filesystem::path& target, const std::filesystem::path& link,
                                     std::error_code& ec)>;

Place place(const Folders& folders);
std::expected<void, std::string> install(const Folders& folders, const LinkMaker& make_link = {});

// The same for the running program and the environment's HOME.
Place place();
std::expected<void, std::string> install();

}  // namespace tovrel::desktop::ui::cli_tools
