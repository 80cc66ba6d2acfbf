// The paths of Tovrel that no agent-credential request may name, read or run in: the data
// folder, the Secret Service's keyrings, the system Keychains, the Tovrel folder in iCloud
// Drive, the open vault file and its backup, and every vault file the app's registry lists
// with its backup and sync copy.
// Also the small path helpers those checks share.
//
// A Protected set is a plain value, built once per request; safe to read from any thread.
// The registered vaults are read through the source the app installs, from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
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

// A vault file of the app's registry, and the file its sync copy is written to.
struct RegisteredVault {
  std::filesystem::path path;
  std::optional<std::filesystem::path> sync_file;
};

// The vault files the app knows of. The registry is the app's and sits above the broker,
// so the app installs its reader at start-up. Called from broker connection threads.
class RegisteredVaults {
 public:
  RegisteredVaults() = default;
  RegisteredVaults(const RegisteredVaults&) = delete;
  RegisteredVaults& operator=(const RegisteredVaults&) = delete;
  virtual ~RegisteredVaults() = default;

  // The listed vaults, read afresh; empty when the list cannot be read or holds nothing.
  virtual std::vector<RegisteredVault> read() const = 0;
};

// Every later protected set adds the vaults `source` lists; null installs none.
void install_registered_vaults(std::shared_ptr<const RegisteredVaults> source);

// The set for the open vault at `vault_file`, with the installed registered vaults.
Protected build_protected(const std::filesystem::path& vault_file);

// "~/x" with HOME set becomes HOME/x; anything else is taken as written.
std::filesystem::path expand_home(std::string_view text);
// The path rebuilt without "." and with ".." applied, without touching the disk.
std::filesystem::path lexical(const std::filesystem::path& path);
// The vault's backup copy: the path's text with ".backup" appended.
std::filesystem::path backup_of(const std::filesystem::path& path);

}  // namespace tovrel::broker::agent_items
