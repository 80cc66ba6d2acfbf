// The parts of the desktop app that other subsystems fill in: the updater, the vault list
// and the browser and AutoFill hosts. Each is an interface here, so the app core starts,
// runs and stops them in its fixed order while their own code lives elsewhere; a slot
// left empty is Off and every step that uses it is skipped.
//
// Thread-safety: every slot is owned and called by the GUI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_app/window_context.hpp"
#include "app/registry.hpp"
#include "common/error.hpp"

namespace tovrel::desktop {

namespace update {

// What the restart-to-update step needs of the app; the app implements it.
class RestartHost;

struct StartupNotice {
  bool error = false;
  std::string message;
};

// The self-updater as the frame loop and shutdown drive it.
class UpdaterSlot {
 public:
  virtual ~UpdaterSlot() = default;
  // A notice of the start, taken once.
  virtual std::optional<StartupNotice> take_startup_notice() = 0;
  // One frame's restart-to-update step; `host.busy()` says whether runs or requests are in flight.
  virtual void frame(WindowContext& ctx, RestartHost& host) = 0;
  virtual void stop() = 0;
  // Starts the installer of an update staged for the quit, when one was asked for.
  virtual void install_at_quit() = 0;
};

using UpdaterStart = std::function<std::unique_ptr<UpdaterSlot>(const std::filesystem::path& data_dir, SharedContext)>;

}  // namespace update

namespace vault_list {

struct VaultEntry {
  std::string id;
  std::string name;
  std::filesystem::path path;
  std::int64_t last_opened_at = 0;
};

// The vault list ("vaults.json") as the app core uses it.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::vector<VaultEntry> entries() const = 0;
  virtual std::optional<std::string> last_used() const = 0;
  virtual std::optional<VaultEntry> find(std::string_view id) const = 0;
  virtual std::optional<VaultEntry> find_path(const std::filesystem::path& path) const = 0;
  // Fails when the id is not listed.
  virtual Status mark_opened(std::string_view id, std::uint64_t now) = 0;
  virtual Status save(const std::filesystem::path& data_dir) = 0;
  // The trimmed name when a vault with this name and file may be added; else the text why not.
  virtual std::expected<std::string, std::string> check_new(std::string_view name, const std::filesystem::path& path) const = 0;
  virtual std::expected<std::string, std::string> add(std::string_view name, const std::filesystem::path& path,
                                                      std::uint64_t now) = 0;
  virtual std::expected<VaultEntry, std::string> remove(std::string_view id) = 0;
  virtual std::expected<void, std::string> rename(std::string_view id, std::string_view name) = 0;
  virtual std::string free_name(std::string_view wanted) const = 0;
  virtual std::filesystem::path new_vault_path(const std::filesystem::path& data_dir, std::string_view name) const = 0;
  // The entry's sync link is usable.
  virtual bool syncs(std::string_view id) const = 0;
  // The entry's sync link as recorded, usable or not; none without an entry or a link.
  virtual std::optional<vaults::SyncLink> sync_link(std::string_view id) const = 0;
  // Replaces (or, with none, removes) the entry's sync link; fails when the id is not listed.
  virtual Status set_sync_link(std::string_view id, std::optional<vaults::SyncLink> link) = 0;
  // A number that changes with every change of the list, unique across lists; none when the list
  // cannot tell (its readers then read it again each time).
  virtual std::optional<std::uint64_t> revision() const { return std::nullopt; }
};

// A vault name from a file name.
std::string name_from_path(const std::filesystem::path& path);

struct Loaded {
  std::unique_ptr<Registry> registry;
  std::optional<std::string> note;  // set when the list had to be repaired or could not be saved
};

using RegistryLoad = std::function<Loaded(const std::filesystem::path& data_dir)>;

// A list that holds nothing and saves nowhere, until the vault list is loaded.
std::unique_ptr<Registry> empty_registry();

}  // namespace vault_list

}  // namespace tovrel::desktop
