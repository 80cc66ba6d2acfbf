// The paths of Tovrel that no agent-credential request may name, read or run in: the data
// folder, the Keychains, the Tovrel folder in iCloud Drive, the open vault file and its
// backup. Also the small path helpers those checks share.
//
// A Protected set is a plain value, built once per request; safe to read from any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tovrel::broker::agent_items {

struct Protected {
  std::vector<std::filesystem::path> dirs;
  std::vector<std::filesystem::path> files;

  // Whether the path lies inside a protected folder or is (or extends the name of) a
  // protected file, as written, as canonical, or through its canonical parent.
  bool covers(const std::filesystem::path& path) const;
};

// The set for the open vault at `vault_file`.
Protected build_protected(const std::filesystem::path& vault_file);

// "~/x" with HOME set becomes HOME/x; anything else is taken as written.
std::filesystem::path expand_home(std::string_view text);
// The path rebuilt without "." and with ".." applied, without touching the disk.
std::filesystem::path lexical(const std::filesystem::path& path);
// The vault's backup copy: the path's text with ".backup" appended.
std::filesystem::path backup_of(const std::filesystem::path& path);

}  // namespace tovrel::broker::agent_items
